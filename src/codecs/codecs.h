// What the codec units share: the simple-format quoted writer the fault
// writer uses, number formatting that matches the printf formats byte for
// byte without going through printf, and reservation of room in the
// response buffer.  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace apiutil {

// Simple format: name="text"\n (text unescaped), or name=null\n for a null
// text.  Out of memory drops the rest of the line (api_error NOMEM).
void api_out_str_quoted(apireq *req, const char *name, const char *text);

// Longest texts of the formatters below, terminator not included.
inline constexpr size_t kIntTextMax = 20;
inline constexpr size_t kDoubleTextMax = 330;

// "%i", "%lli" and "%f" (fixed point, six decimals, C locale).  Each writes
// at out without a terminator and returns the end.
char *format_int32(char *out, int32_t v);
char *format_int64(char *out, int64_t v);
char *format_double(char *out, double v);

// Makes sure more than n bytes are free at resp_end and returns resp_end, or
// null when the buffer cannot grow (api_error is then API_ERR_NOMEM).  Grows
// geometrically so that a long text built from many small pieces is not
// reallocated for each piece.
char *out_room(apireq *req, size_t n);

// JSON text scanning.  White space is what isspace() marks in the C locale:
// blank, tab, newline, vertical tab, form feed, carriage return.
inline constexpr auto kJsonSpace = [] {
    struct {
        bool v[256];
    } t{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        t.v[c] = true;
    return t;
}();

inline bool json_is_space(char c) { return kJsonSpace.v[static_cast<unsigned char>(c)]; }
inline bool json_is_digit(char c) { return c >= '0' && c <= '9'; }

inline char *json_skip_space(char *p)
{
    while (json_is_space(*p))
        p++;
    return p;
}

// Deepest nesting of objects and arrays that the scanners and the record
// decoder follow; the bracket that would go deeper is an error.
inline constexpr int kJsonMaxNesting = 512;

} // namespace apiutil
