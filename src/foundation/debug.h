// The process-wide trace mask: its bits, how library code reads it, and its
// one-time initialisation from the environment.  Any thread may read or set
// the mask at any time, so every access inside the library is a relaxed
// atomic operation on the exported integer.  Private to the library.
#pragma once

#include "apiutil.h"

#include <atomic>
#include <cstdint>

namespace apiutil
{

// Debug-mask bits.
inline constexpr uint32_t kTraceJsonSplit = 1;
inline constexpr uint32_t kTraceRequest = 2;
inline constexpr uint32_t kTraceTransfer = 4;
inline constexpr uint32_t kTracePool = 8;

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(alignof(uint32_t) >= std::atomic_ref<uint32_t>::required_alignment);

// The mask as it stands; a trace decision needs no ordering with anything
// else, so the load is relaxed.
inline uint32_t debug_mask()
{
    return std::atomic_ref<uint32_t>(api_debug_mask).load(std::memory_order_relaxed);
}

// True when any of bits is set in the mask.
inline bool debug_on(uint32_t bits)
{
    return (debug_mask() & bits) != 0;
}

// Replaces the mask (relaxed store).
void set_debug_mask(uint32_t mask);

// Reads "API_DEBUG_MASK" into api_debug_mask the first time it is called in
// the process; later calls do nothing.  When the variable is not set the
// mask keeps what the program assigned.  Safe from any number of threads at
// once: exactly one of them reads the environment.
void debug_mask_init();

// The mask value of an "API_DEBUG_MASK" text: decimal, hexadecimal after 0x,
// octal after a leading zero.
uint32_t parse_debug_mask(const char *text);

} // namespace apiutil
