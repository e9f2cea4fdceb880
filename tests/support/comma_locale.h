// A locale whose decimal separator is a comma, for tests that show a reader
// of numbers is not led by the locale of the daemon: de_DE.UTF-8 as
// installed, or else built with localedef from the C library's locale
// sources into a temporary folder that LOCPATH then names for the rest of
// the process (the C library looks locales up there).  When neither works,
// the locale is null and why says what is missing, for the test's skip.
#pragma once

#include "support/temp_tree.h"

#include <glib.h>
#include <locale.h>

#if defined(__SANITIZE_ADDRESS__)
#define APIUTIL_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define APIUTIL_TEST_LSAN 1
#endif
#endif
#ifdef APIUTIL_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

namespace apiutil_test
{

// While a locale is loaded from LOCPATH: the C library keeps its copy of
// the LOCPATH list for the life of the process through no pointer that the
// leak checker sees, so that one allocation is not reported.
struct locale_load_guard {
    locale_load_guard()
    {
#ifdef APIUTIL_TEST_LSAN
        __lsan_disable();
#endif
    }
    ~locale_load_guard()
    {
#ifdef APIUTIL_TEST_LSAN
        __lsan_enable();
#endif
    }
    locale_load_guard(const locale_load_guard &) = delete;
    locale_load_guard &operator=(const locale_load_guard &) = delete;
};

struct comma_locale {
    locale_t loc = nullptr;
    const char *name = "de_DE.UTF-8"; // for setlocale, once loc is not null
    std::string why;
};

inline bool comma_locale_usable(locale_t loc)
{
    locale_t old = uselocale(loc);
    char text[16];
    snprintf(text, sizeof text, "%.1f", 1.5);
    uselocale(old);
    return std::string(text) == "1,5";
}

inline const comma_locale &comma_decimal_locale()
{
    static comma_locale made = [] {
        comma_locale c;
        c.loc = newlocale(LC_ALL_MASK, c.name, nullptr);
        if (c.loc && comma_locale_usable(c.loc)) return c;
        if (c.loc) freelocale(c.loc);
        c.loc = nullptr;
        static temp_tree dir("apiutil-locale");
        const std::string target = dir.file(c.name);
        gchar *out = nullptr;
        gchar *err = nullptr;
        int status = -1;
        const gchar *argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
        if (dir.path.empty()) {
            c.why = "no temporary folder for a built locale";
        } else if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                 nullptr, nullptr, &out, &err, &status, nullptr) ||
                   !g_file_test((target + "/LC_NUMERIC").c_str(), G_FILE_TEST_EXISTS)) {
            c.why = "de_DE.UTF-8 is not installed and localedef -i de_DE -f UTF-8 could not "
                    "build it (wait status " +
                    std::to_string(status) + "; the locales package provides both)";
        } else {
            setenv("LOCPATH", dir.path.c_str(), 1);
            locale_load_guard guard;
            c.loc = newlocale(LC_ALL_MASK, c.name, nullptr);
            if (!c.loc || !comma_locale_usable(c.loc)) {
                if (c.loc) freelocale(c.loc);
                c.loc = nullptr;
                c.why = "the de_DE.UTF-8 that localedef built does not load here";
            }
        }
        g_free(out);
        g_free(err);
        return c;
    }();
    return made;
}

} // namespace apiutil_test
