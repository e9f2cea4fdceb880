// Value conversions shared by the codecs and offered to daemons: XML Schema
// date-times and durations, booleans, enumeration names, URL escapes and hex
// digits.  Stateless and reentrant (the _r time functions), no allocation;
// callable from any thread.
#include "foundation/common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace apiutil
{
namespace
{

// The date-time written by time_t_to_dateTimestr is 20 characters and its
// NUL for years 0..9999; the caller's buffer holds exactly that.
constexpr size_t kDateTimeText = 21;

// Reads one decimal number as strtol does and checks its range; p moves to
// the end of the digits.
bool _convert_number(const char *&p, long lo, long hi, long *out)
{
    char *e = nullptr;
    long v = strtol(p, &e, 10);
    p = e;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Separators are skipped as one character of any kind; the terminator is not
// a separator, so a text cut short never sends the scan past its end.
bool _convert_skip_separator(const char *&p)
{
    if (*p == '\0') return false;
    p++;
    return true;
}

int _convert_time_of_day(const char *p, struct tm *tm, int *utc)
{
    long v;
    if (!_convert_number(p, 0, 23, &v)) return -1;
    tm->tm_hour = static_cast<int>(v);
    if (!_convert_skip_separator(p) || !_convert_number(p, 0, 59, &v)) return -1;
    tm->tm_min = static_cast<int>(v);
    if (!_convert_skip_separator(p) || !_convert_number(p, 0, 60, &v)) return -1;
    tm->tm_sec = static_cast<int>(v);
    // Fraction digits are not looked at; without a Z after them the time is
    // local.
    if (*p == '.') {
        if (strchr(p, 'Z')) *utc = 1;
        return 0;
    }
    // A numeric offset after the seconds is neither read nor rejected: such a
    // time counts as local time.
    if (*p == 'Z') *utc = 1;
    return 0;
}

int _convert_date_time(const char *text, struct tm *tm, int *utc)
{
    const char *p = text;
    if (*p == 'T') return _convert_time_of_day(p + 1, tm, utc);
    long v;
    if (!_convert_number(p, 1900, 9999, &v)) return -1;
    tm->tm_year = static_cast<int>(v - 1900);
    if (!_convert_skip_separator(p) || !_convert_number(p, 1, 12, &v)) return -1;
    tm->tm_mon = static_cast<int>(v - 1);
    // The day is not checked against the month's length: mktime carries an
    // excess day into the next month.
    if (!_convert_skip_separator(p) || !_convert_number(p, 1, 31, &v)) return -1;
    tm->tm_mday = static_cast<int>(v);
    if (*p != 'T') return -1;
    return _convert_time_of_day(p + 1, tm, utc);
}

// Days from 1970-01-01 to the first day of a month of the proleptic
// Gregorian calendar (month 1..12), in 400-year eras of 146097 days.
int64_t _convert_days_to_month(int64_t year, int month)
{
    if (month <= 2) year--;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The UTC instant of the fields read from a text, by the calendar alone: no
// zone is involved, and a day past the month's end or second 60 carry over
// as mktime would carry them.  Every text the grammar accepts gives a value
// well inside 64 bits.
int64_t _convert_utc_seconds(const struct tm &tm)
{
    const int64_t days =
        _convert_days_to_month(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1) + tm.tm_mday - 1;
    return days * 86400 + int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Whether an instant can be held in this build's time_t (32 bits on a
// target without 64-bit time: 1901-12-13T20:45:52Z to 2038-01-19T03:14:07Z).
bool _convert_fits_time_t(int64_t seconds)
{
    return seconds >= static_cast<int64_t>(std::numeric_limits<time_t>::min()) &&
           seconds <= static_cast<int64_t>(std::numeric_limits<time_t>::max());
}

// Unit letters of a duration, with the bound below which a number is
// accepted (so the product fits in 32 bits) and its length in seconds.
struct _convert_duration_unit {
    char letter;
    bool after_t; // M means minutes after the T, months before it
    long bound;
    int32_t seconds;
};

constexpr _convert_duration_unit kDurationUnits[] = {
    {'Y', false, 69, 31536000}, {'M', false, 829, 2592000}, {'M', true, 35791395, 60},
    {'D', false, 24856, 86400}, {'H', false, 596524, 3600}, {'S', false, INT32_MAX, 1},
};

const _convert_duration_unit *_convert_find_unit(char c, bool in_time)
{
    for (const auto &u : kDurationUnits) {
        if (u.letter != c) continue;
        if (c == 'M' && u.after_t != in_time) continue;
        return &u;
    }
    return nullptr;
}

constexpr int32_t kDurationOverflow = INT32_MAX;

} // namespace
} // namespace apiutil

using namespace apiutil;

extern "C" {

int str_to_bool(const char *text)
{
    return text[0] == 't' ? 1 : 0;
}

char *time_t_to_dateTimestr(time_t t, int utc, char *out)
{
    struct tm tm = {};
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    // Bounded to the 21 bytes the caller provides: a year beyond 9999 is cut
    // short rather than written past the buffer.
    char text[64];
    snprintf(text, sizeof text, "%04i-%02i-%02iT%02i:%02i:%02i%s", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, utc ? "Z" : "");
    g_strlcpy(out, text, kDateTimeText);
    return out;
}

int xs_dateTime2tm(const char *text, struct tm *tm, int *utc)
{
    *utc = 0;
    int rc = _convert_date_time(text, tm, utc);
    if (!*utc) tm->tm_isdst = -1;
    return rc;
}

int xs_dateTime2time_t(const char *text, time_t *out)
{
    struct tm tm = {};
    int utc;
    if (xs_dateTime2tm(text, &tm, &utc) != 0) return -1;
    time_t t;
    if (utc) {
        // Converted without the local zone, so the instant is exact in every
        // zone and season and cannot overflow on the way.
        int64_t seconds = _convert_utc_seconds(tm);
        if (!_convert_fits_time_t(seconds)) return -1;
        t = static_cast<time_t>(seconds);
    } else {
        // A local time beyond the range of time_t is refused by mktime with
        // EOVERFLOW; -1 is otherwise a valid instant (one second before the
        // epoch).  The caller's errno is left as it was.
        int saved = errno;
        errno = 0;
        t = mktime(&tm);
        bool overflow = t == static_cast<time_t>(-1) && errno == EOVERFLOW;
        errno = saved;
        if (overflow) return -1;
    }
    *out = t;
    return 0;
}

int32_t durationstr2long(const char *text, const char **end)
{
    const char *dummy;
    if (!end) end = &dummy;
    if (!text) {
        *end = nullptr;
        return 0;
    }
    const char *p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    if (*p != 'P') {
        *end = text;
        return 0;
    }
    p++;
    if (*p == '\0') {
        *end = p;
        return 0;
    }

    int64_t sum = 0;
    bool in_time = false;
    for (;;) {
        char *e;
        long num = strtol(p, &e, 10);
        // Numbers are 32-bit on the device: one that fills (or passes) that
        // width is saturated there.
        bool saturated = num >= INT32_MAX || num <= INT32_MIN;
        char c = *e;
        if (c == 'T') {
            in_time = true;
            p = e + 1;
            continue;
        }
        const _convert_duration_unit *unit = nullptr;
        if (c != '\0') {
            unit = _convert_find_unit(c, in_time);
            if (!unit) {
                *end = e;
                return 0;
            }
        }
        int64_t add = static_cast<int64_t>(num) * (unit ? unit->seconds : 1);
        if (saturated || (unit && num >= unit->bound) || add < 0 || sum + add > INT32_MAX) {
            *end = e;
            return kDurationOverflow;
        }
        sum += add;
        int32_t result = static_cast<int32_t>(negative ? -sum : sum);
        if (c == '\0') {
            *end = nullptr;
            return result;
        }
        p = e + 1;
        if (*p == '\0') {
            *end = p;
            return result;
        }
    }
}

int32_t api_parse_enum_noreq(const api_enum_entry *table, const char *name)
{
    if (!table || !name) return -1;
    for (; table->name; table++)
        if (strcmp(table->name, name) == 0) return table->value;
    return -1;
}

int32_t api_parse_enum(apireq *req, const api_enum_entry *table, const char *name)
{
    int32_t v = api_parse_enum_noreq(table, name);
    if (v == -1) req->enum_errors++;
    return v;
}

const char *api_enum_to_string(const api_enum_entry *table, int32_t value)
{
    if (!table) return nullptr;
    for (; table->name; table++)
        if (table->value == value) return table->name;
    return nullptr;
}

int url_decode(char *text)
{
    if (!text) return 0;
    const char *r = text;
    char *w = text;
    while (*r) {
        if (*r == '+') {
            *w++ = ' ';
            r++;
        } else if (*r == '%' && g_ascii_isxdigit(r[1]) && g_ascii_isxdigit(r[2])) {
            *w++ = static_cast<char>(parse_hex_digit(r[1]) * 16 + parse_hex_digit(r[2]));
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    return static_cast<int>(w - text);
}

int parse_hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

} // extern "C"
