// The few C++ runtime entry points that header-only code of the standard
// library still reaches (a range check in std::string_view), defined here so
// that the library needs no C++ runtime library at run time: a daemon that
// links it loads GLib and the C library only.  The checks they back never
// fire on the library's own paths; if one does, the process ends as an
// uncaught exception would end it.
#include <cstdlib>

#include <glib.h>

namespace std
{

[[noreturn]] __attribute__((visibility("hidden"))) void __throw_out_of_range_fmt(const char *fmt,
                                                                                 ...)
{
    g_critical("%s", fmt);
    abort();
}

} // namespace std
