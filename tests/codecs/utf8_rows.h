// Texts with well-formed and ill-formed UTF-8 that the JSON and XML writers
// share: each ill-formed part becomes one U+FFFD (the longest well-formed
// start of a sequence counts as one part, as strict decoders count it), and
// everything well-formed passes unchanged.
#pragma once

#include <string_view>

namespace utf8_rows
{

#define FFFD "\xEF\xBF\xBD"

struct row {
    const char *name;
    std::string_view text;
    std::string_view expected; // the string's content as written
};

inline constexpr row kRows[] = {
    {"two-, three- and four-byte letters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"stray continuation byte", "a\x80z", "a" FFFD "z"},
    {"byte that never starts a sequence", "\xFF\xFE", FFFD FFFD},
    {"overlong two-byte form", "\xC0\xAF", FFFD FFFD},
    {"overlong three-byte form", "\xE0\x80\xAF", FFFD FFFD FFFD},
    {"encoded surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"past U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"sequence cut by an ASCII byte", "\xE2\x82x", FFFD "x"},
    {"sequence cut by the end", "ok\xF0\x9F\x98", "ok" FFFD},
    {"two cut sequences in a row", "\xE2\x82\xE2\x82", FFFD FFFD},
    {"bad byte after a plain word", "abcdefgh\xC3(ijklmnop", "abcdefgh" FFFD "(ijklmnop"},
    {"last byte of a long plain run", "abcdefghijklmnopqrstuvwxyz\xC3",
     "abcdefghijklmnopqrstuvwxyz" FFFD},
    {"U+FFFD itself", FFFD, FFFD},
};

#undef FFFD

} // namespace utf8_rows
