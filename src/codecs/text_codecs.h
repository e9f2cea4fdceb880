// Writing pieces of text straight into a request's response buffer, shared by
// the XML, CSV and simple-format encoders.  A writer reserves room for the
// whole piece once, formats in place and commits the new end; nothing is
// assembled in temporary strings.  Private to the codecs.
#pragma once

#include "apiutil.h"
#include "codecs/codecs.h"
#include "types/types.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace apiutil
{

// A date-time of time_t_to_dateTimestr, terminator included.
inline constexpr size_t kDateTimeBuffer = 32;

// The write position after making room for n more bytes (and the NUL), or
// null when the buffer could not grow or the request already carries an
// error: encoders write nothing once a request has failed.
inline char *resp_reserve(apireq *req, size_t n)
{
    if (req->api_error != API_ERR_NONE) return nullptr;
    // Grows geometrically, so a long text of small pieces is not moved for
    // every piece.
    char *p = out_room(req, n);
    if (!p || req->api_error != API_ERR_NONE) return nullptr;
    return p;
}

// Ends a piece written from resp_end to end.
inline void resp_commit(apireq *req, char *end)
{
    *end = '\0';
    req->resp_end = end;
}

inline char *put(char *p, std::string_view s)
{
    if (s.empty()) return p; // an empty view may have no data pointer at all
    memcpy(p, s.data(), s.size());
    return p + s.size();
}

inline char *put(char *p, char c)
{
    *p = c;
    return p + 1;
}

// printf's "%*s" with an empty text: the absolute width in blanks.
inline char *put_blanks(char *p, int n)
{
    size_t count = static_cast<size_t>(n < 0 ? -static_cast<int64_t>(n) : n);
    memset(p, ' ', count);
    return p + count;
}

inline size_t blank_count(int n)
{
    return static_cast<size_t>(n < 0 ? -static_cast<int64_t>(n) : n);
}

// At most kIntTextMax bytes.
inline char *put_int(char *p, int64_t v)
{
    return format_int64(p, v);
}

// Bytes identical to "%f" in the C locale; at most kDoubleTextMax bytes.
inline char *put_double(char *p, double v)
{
    return format_double(p, v);
}

// A date-time in UTC form (ending in Z), as the other encoders write it.
inline char *put_datetime(char *p, datetime_t t)
{
    char text[kDateTimeBuffer];
    time_t_to_dateTimestr(static_cast<time_t>(t), 1, text);
    return put(p, std::string_view(text));
}

inline bool is_empty_array(const void *p)
{
    return p == API_EMPTY_ARRAY;
}

// A pointer stored in a record that may be dereferenced: API_EMPTY_ARRAY
// marks an array that arrived empty and never points at anything.
inline const void *readable(const void *p)
{
    return is_empty_array(p) ? nullptr : p;
}

inline size_t text_length(const char *s)
{
    return s ? strlen(s) : 0;
}

} // namespace apiutil
