// Internals of the request object that neighbours use: the read-once trace
// mask.  Private to the library.
#pragma once

#include <cstdint>

namespace apiutil
{

// Reads "API_DEBUG_MASK" into api_debug_mask the first time it is called in
// the process; later calls do nothing.  When the variable is not set the
// mask keeps what the program assigned.
void debug_mask_init();

// The mask value of an "API_DEBUG_MASK" text: decimal, hexadecimal after 0x,
// octal after a leading zero.
uint32_t parse_debug_mask(const char *text);

} // namespace apiutil
