// Single named values written straight into a request's response, one per
// line, in the simple key=value format or plain JSON; and the number
// formatting every encoder uses.  Called from the thread that holds the
// request.
#include "codecs/codecs.h"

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

// Builds the digits from the right in tmp because their number is unknown until the end: 12345
// yields 45, then 23, then 1. Zero gives a single 0. No NUL is written; the returned pointer marks
// the end.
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

// Six decimals, zero-padded.
char *_scalar_out_frac6(char *out, uint32_t v)
{
    // v must be below 1000000, or the last lookup would run off the table. 1234 is laid down as
    // 34, then 12, then 00, giving 001234.
    memcpy(out + 4, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
    memcpy(out + 2, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
    memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 6;
}

// m * 2^s in decimal, for values too large for 64 bits: limbs of nine
// digits, least significant first, doubled up to thirty bits at a time.
// The largest double has 309 integer digits.
char *_scalar_out_big(char *out, uint64_t m, int s)
{
    constexpr uint32_t kBase = 1000000000u;
    uint32_t limb[36];
    int n = 0;
    for (; m; m /= kBase)
        limb[n++] = static_cast<uint32_t>(m % kBase);
    while (s > 0) {
        // A limb is below 10^9, so shifted by 30 bits and with the carry added it still fits 64
        // bits.
        int k = s < 30 ? s : 30;
        s -= k;
        uint64_t carry = 0;
        for (int i = 0; i < n; i++) {
            uint64_t x = (static_cast<uint64_t>(limb[i]) << k) + carry;
            limb[i] = static_cast<uint32_t>(x % kBase);
            carry = x / kBase;
        }
        while (carry) {
            limb[n++] = static_cast<uint32_t>(carry % kBase);
            carry /= kBase;
        }
    }
    // The top limb is printed without padding and the rest with all nine digits: limbs 7 and 1
    // give 1000000007. m must not be zero, or there would be no top limb.
    out = _scalar_out_u64(out, limb[n - 1]);
    for (int i = n - 2; i >= 0; i--) {
        uint32_t x = limb[i];
        for (int d = 8; d >= 0; d--) {
            out[d] = static_cast<char>('0' + x % 10);
            x /= 10;
        }
        out += 9;
    }
    return out;
}

// m / 2^s (s > 0) with six decimals, rounded half to even as printf rounds
// the exact binary value.  m * 10^6 needs up to 73 bits, held in two words
// so that no 128-bit arithmetic (and no helper library) is needed; any s
// above 74 leaves less than half a millionth, which rounds to zero.
char *_scalar_out_fixed6(char *out, uint64_t m, int s)
{
    constexpr uint64_t kScale = 1000000u;
    uint64_t hi, lo;
    {
        uint64_t p_lo = (m & 0xffffffffu) * kScale;
        uint64_t p_hi = (m >> 32) * kScale;
        lo = p_lo + (p_hi << 32);
        // The sum in lo wraps when it passes 2^64; a result smaller than p_lo reveals that, and
        // the lost carry goes to hi.
        hi = (p_hi >> 32) + (lo < p_lo);
    }
    uint64_t q_hi = 0, q_lo = 0;
    if (s < 75) {
        bool above, exact;
        if (s < 64) {
            // What the shift drops is compared with half of 2^s. 1/128 scales to 7812.5, a tie
            // that stays at the even 7812; 3/128 scales to 23437.5 and goes up to 23438.
            uint64_t rem = lo & ((uint64_t{1} << s) - 1);
            uint64_t half = uint64_t{1} << (s - 1);
            above = rem > half;
            exact = rem == half;
            q_lo = (lo >> s) | (s ? hi << (64 - s) : 0);
            q_hi = hi >> s;
        } else {
            int t = s - 64;
            uint64_t rem_hi = hi & ((uint64_t{1} << t) - 1);
            uint64_t half_hi = t ? uint64_t{1} << (t - 1) : 0;
            // With s at 64 the remainder is exactly lo. Above that the half bit lies in hi, and lo
            // only tells a tie from a larger remainder.
            if (t == 0) {
                above = lo > (uint64_t{1} << 63);
                exact = lo == (uint64_t{1} << 63);
            } else {
                above = rem_hi > half_hi || (rem_hi == half_hi && lo > 0);
                exact = rem_hi == half_hi && lo == 0;
            }
            q_lo = hi >> t;
        }
        if (above || (exact && (q_lo & 1))) {
            q_lo++;
            q_hi += q_lo == 0;
        }
    }
    // Integer part and six decimals: (q_hi:q_lo) / 10^6 by 32-bit limbs.
    uint32_t limbs[3] = {static_cast<uint32_t>(q_hi), static_cast<uint32_t>(q_lo >> 32),
                         static_cast<uint32_t>(q_lo)};
    uint64_t r = 0;
    // r stays below 10^6, so cur / kScale fits a limb; after the last limb r holds the six
    // decimals.
    for (uint32_t &l : limbs) {
        uint64_t cur = (r << 32) | l;
        l = static_cast<uint32_t>(cur / kScale);
        r = cur % kScale;
    }
    uint64_t whole = (static_cast<uint64_t>(limbs[1]) << 32) | limbs[2];
    out = _scalar_out_u64(out, whole);
    *out++ = '.';
    return _scalar_out_frac6(out, static_cast<uint32_t>(r));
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
        // Unsigned negation is well defined for the lowest value too, whose magnitude
        // 9223372036854775808 does not fit int64_t.
        u = 0 - u;
    }
    return _scalar_out_u64(out, u);
}

// Works on the IEEE 754 bits with integers alone, so neither locale nor rounding mode affects the
// result. 0.5 has m = 2^52 and e = -53, and comes out as 0.500000.
char *format_double(char *out, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    // Taken from the bit rather than by comparison, so negative zero keeps its sign and prints
    // -0.000000.
    if (bits >> 63) *out++ = '-';
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    if (biased == 0x7ff) {
        memcpy(out, m ? "nan" : "inf", 3);
        return out + 3;
    }
    // v = m * 2^e exactly.
    int e;
    // Subnormals and zero have no implied leading bit and share one exponent; other values get bit
    // 52 set. 1075 is the bias 1023 plus 52 mantissa bits.
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t{1} << 52;
        e = biased - 1075;
    }
    if (m == 0) e = 0;
    // m has at most 53 bits, so a shift of up to 11 still fits 64; larger exponents need the
    // limbs.
    if (e >= 0) {
        // An integer: no fraction to round.
        if (e <= 11)
            out = _scalar_out_u64(out, m << e);
        else
            out = _scalar_out_big(out, m, e);
        memcpy(out, ".000000", 7);
        return out + 7;
    }
    return _scalar_out_fixed6(out, m, -e);
}

// Makes room for n bytes and returns the write position, or null on failure. resp_end is not
// moved; the caller must advance it by what it wrote.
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
    // The failed larger request may have left an error; putting the old one back keeps it from
    // outliving a fallback that succeeds.
    req->api_error = saved;
    if (api_make_room(req, want) != 0) return nullptr;
    return req->resp_end;
}

// Null text goes out as name=null without quotes, which keeps it apart from an empty string,
// written name="".
void api_out_str_quoted(apireq *req, const char *name, const char *text)
{
    if (!name) name = "";
    api_outbuf(req, name, static_cast<uint32_t>(strlen(name)));
    if (!text) {
        api_outbuf(req, "=null\n", 6);
        return;
    }
    if (api_make_room(req, 3) == 0) {
        // Three bytes are copied but resp_end moves by two: the NUL stays just past the end, and
        // the next write covers it.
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
    // format() must return the end of its text and leave room for the newline added below.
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

// A null name in JSON leaves out the name and colon, so the bare value is written; the key=value
// format treats it as an empty name.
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
    // Any nonzero value counts as true. The length is chosen with the word, so no NUL is copied.
    _scalar_out_line(req, name, [value](char *p) {
        const char *word = value ? "true" : "false";
        size_t n = value ? 4 : 5;
        memcpy(p, word, n);
        return p + n;
    });
}

// A value without a text in the table, or a null table, goes out as its number with a question
// mark: 7 becomes 7?, which JSON carries as a string.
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
