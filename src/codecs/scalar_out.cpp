// Single named values written straight into a request's response, one per
// line, in the simple key=value format or plain JSON; and the number
// formatting every encoder uses.  Called from the thread that holds the
// request.
#include "codecs/codecs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace apiutil
{
namespace
{

constexpr char kDigitPairs[] = "00010203040506070809"
                               "10111213141516171819"
                               "20212223242526272829"
                               "30313233343536373839"
                               "40414243444546474849"
                               "50515253545556575859"
                               "60616263646566676869"
                               "70717273747576777879"
                               "80818283848586878889"
                               "90919293949596979899";

char *_scalar_out_u64(char *out, uint64_t v)
{
    char tmp[kIntTextMax];
    char *t = tmp + sizeof tmp;
    while (v >= 100) {
        unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        t -= 2;
        memcpy(t, kDigitPairs + 2 * r, 2);
    }
    if (v >= 10) {
        t -= 2;
        memcpy(t, kDigitPairs + 2 * v, 2);
    } else {
        *--t = static_cast<char>('0' + v);
    }
    size_t n = static_cast<size_t>(tmp + sizeof tmp - t);
    memcpy(out, t, n);
    return out + n;
}

// Six decimals, zero-padded.  Used only where the compiler has 128-bit
// integers (not on 32-bit ARM).
[[maybe_unused]] char *_scalar_out_frac6(char *out, uint32_t v)
{
    memcpy(out + 4, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
    memcpy(out + 2, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
    memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 6;
}

} // namespace

char *format_int32(char *out, int32_t v)
{
    return format_int64(out, v);
}

char *format_int64(char *out, int64_t v)
{
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
        *out++ = '-';
        u = 0 - u;
    }
    return _scalar_out_u64(out, u);
}

char *format_double(char *out, double v)
{
#if defined(__SIZEOF_INT128__)
    // Exact "%f" for |v| < 2^63: v = m * 2^e, so v * 10^6 is an integer
    // shifted by e, rounded half to even as printf does.
    if (std::isfinite(v)) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        bool neg = bits >> 63;
        int biased = static_cast<int>((bits >> 52) & 0x7ff);
        uint64_t m = bits & ((uint64_t{1} << 52) - 1);
        int e;
        if (biased == 0) {
            e = -1074;
        } else {
            m |= uint64_t{1} << 52;
            e = biased - 1075;
        }
        int bitlen = m ? 64 - __builtin_clzll(m) : 0;
        if (e < 0 || bitlen + e <= 63) {
            using u128 = unsigned __int128;
            u128 scaled = static_cast<u128>(m) * 1000000u;
            u128 q;
            if (e >= 0) {
                q = scaled << e;
            } else if (-e >= 100) {
                q = 0; // below 2^-26 * 10^-6: rounds to zero
            } else {
                int s = -e;
                q = scaled >> s;
                u128 rem = scaled & ((static_cast<u128>(1) << s) - 1);
                u128 half = static_cast<u128>(1) << (s - 1);
                if (rem > half || (rem == half && (q & 1))) q++;
            }
            if (neg) *out++ = '-';
            out = _scalar_out_u64(out, static_cast<uint64_t>(q / 1000000u));
            *out++ = '.';
            return _scalar_out_frac6(out, static_cast<uint32_t>(q % 1000000u));
        }
    }
#endif
    int n = snprintf(out, kDoubleTextMax + 1, "%f", v);
    return out + (n < 0 ? 0 : n);
}

char *out_room(apireq *req, size_t n)
{
    int64_t used = req->resp_end - req->resp_start;
    int64_t left = static_cast<int64_t>(req->resp_capacity) - used;
    if (static_cast<int64_t>(n) < left && req->resp_start) return req->resp_end;
    if (n >= static_cast<size_t>(INT32_MAX) / 2) {
        req->api_error = API_ERR_NOMEM;
        return nullptr;
    }
    int32_t want = static_cast<int32_t>(n);
    int32_t saved = req->api_error;
    // Ask for as much again as the buffer holds; fall back to the exact need
    // when that much cannot be had.
    if (req->resp_capacity > want && req->resp_capacity < INT32_MAX / 4 &&
        api_make_room(req, req->resp_capacity) == 0)
        return req->resp_end;
    req->api_error = saved;
    if (api_make_room(req, want) != 0) return nullptr;
    return req->resp_end;
}

void api_out_str_quoted(apireq *req, const char *name, const char *text)
{
    if (!name) name = "";
    api_outbuf(req, name, static_cast<uint32_t>(strlen(name)));
    if (!text) {
        api_outbuf(req, "=null\n", 6);
        return;
    }
    if (api_make_room(req, 3) == 0) {
        memcpy(req->resp_end, "=\"", 3);
        req->resp_end += 2;
    }
    api_outbuf(req, text, static_cast<uint32_t>(strlen(text)));
    if (api_make_room(req, 3) == 0) {
        memcpy(req->resp_end, "\"\n", 3);
        req->resp_end += 2;
    }
}

} // namespace apiutil

using namespace apiutil;

namespace
{

// name=<value>\n or "name": <value>\n; a value written by format().
template <typename F> void _scalar_out_line(apireq *req, const char *name, F format)
{
    char text[kDoubleTextMax + 8];
    char *end = format(text);
    if (!name) name = "";
    if (req->response_format == API_FORMAT_SIMPLE) {
        api_outbuf(req, name, static_cast<uint32_t>(strlen(name)));
        api_outbuf(req, "=", 1);
    } else if (req->response_format == API_FORMAT_JSON) {
        api_out_str_JSON(req, name, static_cast<int32_t>(strlen(name)));
        api_outbuf(req, ": ", 2);
    } else {
        return;
    }
    *end++ = '\n';
    api_outbuf(req, text, static_cast<uint32_t>(end - text));
}

} // namespace

extern "C" {

void api_out_str(apireq *req, const char *name, const char *text)
{
    if (req->response_format == API_FORMAT_SIMPLE) {
        api_out_str_quoted(req, name, text);
    } else if (req->response_format == API_FORMAT_JSON) {
        if (name) {
            api_out_str_JSON(req, name, static_cast<int32_t>(strlen(name)));
            api_outbuf(req, ": ", 2);
        }
        api_out_str_JSON(req, text, text ? static_cast<int32_t>(strlen(text)) : 0);
        api_outbuf(req, "\n", 1);
    }
}

void api_out_int(apireq *req, const char *name, int32_t value)
{
    _scalar_out_line(req, name, [value](char *p) { return format_int32(p, value); });
}

void api_out_int64(apireq *req, const char *name, int64_t value)
{
    _scalar_out_line(req, name, [value](char *p) { return format_int64(p, value); });
}

void api_out_double(apireq *req, const char *name, double value)
{
    _scalar_out_line(req, name, [value](char *p) { return format_double(p, value); });
}

void api_out_bool(apireq *req, const char *name, int value)
{
    _scalar_out_line(req, name, [value](char *p) {
        const char *word = value ? "true" : "false";
        size_t n = value ? 4 : 5;
        memcpy(p, word, n);
        return p + n;
    });
}

void api_out_enum(apireq *req, const char *name, int32_t value, const api_enum_entry *table)
{
    if (req->response_format != API_FORMAT_SIMPLE && req->response_format != API_FORMAT_JSON)
        return;
    if (!name) name = "";
    const char *text = table ? api_enum_to_string(table, value) : nullptr;
    char missing[kIntTextMax + 2];
    size_t len;
    if (text) {
        len = strlen(text);
    } else {
        char *end = format_int32(missing, value);
        *end++ = '?';
        *end = '\0';
        text = missing;
        len = static_cast<size_t>(end - missing);
    }
    if (req->response_format == API_FORMAT_SIMPLE) {
        api_outbuf(req, name, static_cast<uint32_t>(strlen(name)));
        api_outbuf(req, "=", 1);
        api_outbuf(req, text, static_cast<uint32_t>(len));
    } else {
        api_out_str_JSON(req, name, static_cast<int32_t>(strlen(name)));
        api_outbuf(req, ": ", 2);
        api_out_str_JSON(req, text, static_cast<int32_t>(len));
    }
    api_outbuf(req, "\n", 1);
}

} // extern "C"
