// The process-wide trace mask and its initialisation from the environment.
#include "foundation/debug.h"

#include <cstdlib>

namespace apiutil
{

void set_debug_mask(uint32_t mask)
{
    std::atomic_ref<uint32_t>(api_debug_mask).store(mask, std::memory_order_relaxed);
}

uint32_t parse_debug_mask(const char *text)
{
    return static_cast<uint32_t>(strtoul(text, nullptr, 0));
}

void debug_mask_init()
{
    // A function-local static is initialised once, and every other caller
    // waits for that to finish, so the environment is read by one thread.
    static const bool read = [] {
        const char *env = getenv("API_DEBUG_MASK");
        if (env) set_debug_mask(parse_debug_mask(env));
        return true;
    }();
    (void)read;
}

} // namespace apiutil

extern "C" {

uint32_t api_debug_mask = 0;

} // extern "C"
