// The process-wide trace mask and its initialisation from the environment.
#include "foundation/debug.h"

#include <glib.h>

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
    // One caller reads the environment; every other one waits until it is
    // done.  (GLib's once rather than a function-local static, whose guard
    // would tie the library to the C++ runtime.)
    static gsize read = 0;
    if (g_once_init_enter(&read)) {
        const char *env = getenv("API_DEBUG_MASK");
        if (env) set_debug_mask(parse_debug_mask(env));
        g_once_init_leave(&read, 1);
    }
}

} // namespace apiutil

extern "C" {

uint32_t api_debug_mask = 0;

} // extern "C"
