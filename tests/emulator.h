// Programs built for the target (the test programs themselves, the example
// daemon, apiutil-call) cannot be started directly when the tests are
// cross-built: they run through the emulator that CMake was given
// (CMAKE_CROSSCOMPILING_EMULATOR), passed here as APIUTIL_TEST_EMULATOR, a
// command line that is empty in a native build.  Programs of the build
// machine (curl, python3, node, the compiler) are started as they are.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#ifndef APIUTIL_TEST_EMULATOR
#define APIUTIL_TEST_EMULATOR ""
#endif

namespace apiutil_test
{

// The emulator's command line, for a shell script: the words are separated
// by blanks and may be used unquoted ($EMULATOR "$program" ...).
inline const char *emulator_command()
{
    return APIUTIL_TEST_EMULATOR;
}

inline bool emulated()
{
    return emulator_command()[0] != '\0';
}

// The emulator's command line split into words; none in a native build.
inline const std::vector<std::string> &emulator_words()
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        gchar **parsed = nullptr;
        if (emulated() && g_shell_parse_argv(emulator_command(), nullptr, &parsed, nullptr)) {
            for (gchar **p = parsed; *p; p++)
                w.emplace_back(*p);
            g_strfreev(parsed);
        }
        return w;
    }();
    return words;
}

// The argument vector that starts the target program argv[0] with the
// arguments after it: the emulator's words first when there is one.  argv
// ends with a null pointer, and so does the result; the strings are not
// copied.
inline std::vector<char *> target_argv(const char *const *argv)
{
    std::vector<char *> out;
    for (const std::string &w : emulator_words())
        out.push_back(const_cast<char *>(w.c_str()));
    for (; *argv; argv++)
        out.push_back(const_cast<char *>(*argv));
    out.push_back(nullptr);
    return out;
}

} // namespace apiutil_test
