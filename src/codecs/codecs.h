// What the codec units share: the simple-format quoted writer the fault
// writer uses, number formatting that matches the printf formats byte for
// byte without going through printf, and reservation of room in the
// response buffer.  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// The SSE2 scanner paths; a build may turn them off (APIUTIL_NO_SSE2) so the
// portable word-at-a-time paths are tested on a host that has SSE2.
#if defined(__SSE2__) && !defined(APIUTIL_NO_SSE2)
#define APIUTIL_SSE2 1
#include <emmintrin.h>
#endif

namespace apiutil
{

// Simple format: name="text"\n (text unescaped), or name=null\n for a null
// text.  Out of memory drops the rest of the line (api_error NOMEM).
void api_out_str_quoted(apireq *req, const char *name, const char *text);

// simple_decode_struct for one pass over a request's options text: a key
// that names no field stops the pass with API_ERR_TAG_MISMATCH but builds no
// message, since the options pass clears the error before the next pass.
char *simple_decode_options(apireq *req, char *text, void *rec, const api_struct_info *info);

// strtod in the C locale, whatever locale the daemon has set, so that a
// decoder reads the "1.500000" the encoders write under a comma-decimal
// locale too.
double strtod_c(char *p, char **end);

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

// The well-formed UTF-8 sequence at s (whose first byte is 0x80 or above)
// among the left bytes: its length, or 0 when it is ill-formed, with *bad
// set to the length of its longest well-formed start (at least 1), which a
// writer replaces by one U+FFFD.  Overlong forms, surrogates and values past
// U+10FFFF are ill-formed.
inline unsigned utf8_sequence(const unsigned char *s, size_t left, unsigned *bad)
{
    unsigned c = s[0];
    unsigned need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    unsigned k = 1;
    for (; k <= need && k < left; k++) {
        if (s[k] < lo || s[k] > hi) break;
        lo = 0x80;
        hi = 0xBF;
    }
    if (k == need + 1) return k;
    *bad = k;
    return 0;
}

inline constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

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

inline bool json_is_space(char c)
{
    return kJsonSpace.v[static_cast<unsigned char>(c)];
}
inline bool json_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Eight bytes at p when they lie in p's page, so that reading past the NUL
// that ends a text can never touch the next page.  The bytes after the NUL
// are only compared, never used; the read is invisible to the address and
// thread sanitizers for that reason, as in the C library's own string
// functions (bytes past a text's end may belong to a block another thread
// uses, which is no race on anything this reads for).
inline constexpr uintptr_t kJsonPage = 4096;
#define API_JSON_PAST_END __attribute__((no_sanitize("address", "thread")))

API_JSON_PAST_END inline bool json_load8(const char *p, uint64_t *w)
{
    if ((reinterpret_cast<uintptr_t>(p) & (kJsonPage - 1)) > kJsonPage - 8) return false;
    memcpy(w, p, 8);
    return true;
}

inline constexpr uint64_t kJsonOnes = 0x0101010101010101ull;
inline constexpr uint64_t kJsonLow7 = 0x7f7f7f7f7f7f7f7full;
inline constexpr uint64_t kJsonHighs = 0x8080808080808080ull;

// The high bit of every byte of w that equals c (exact: no borrow between
// bytes).
inline uint64_t json_eq_mask(uint64_t w, unsigned char c)
{
    uint64_t t = w ^ (kJsonOnes * c);
    return ~(((t & kJsonLow7) + kJsonLow7) | t) & kJsonHighs;
}

// Index of the first byte whose high bit is set in a non-zero mask.
inline unsigned json_first_byte(uint64_t mask)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<unsigned>(__builtin_ctzll(mask)) >> 3;
#else
    return static_cast<unsigned>(__builtin_clzll(mask)) >> 3;
#endif
}

// Bit index of the first byte of w that is neither a blank nor a newline
// (64 when there is none).
inline unsigned json_not_blank_bits(uint64_t w)
{
    uint64_t other = ~(json_eq_mask(w, ' ') | json_eq_mask(w, '\n')) & kJsonHighs;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<unsigned>(std::countr_zero(other));
#else
    return static_cast<unsigned>(std::countl_zero(other));
#endif
}

// The byte of w at a bit index from json_not_blank_bits.
inline char json_byte_at(uint64_t w, unsigned bits)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The index names the byte's high bit (8k + 7); the byte starts at 8k.
    return static_cast<char>(w >> (bits & ~7u));
#else
    return static_cast<char>(w >> (56 - bits));
#endif
}

API_JSON_PAST_END inline bool json_load16(const char *p, uint64_t *w1, uint64_t *w2)
{
    if ((reinterpret_cast<uintptr_t>(p) & (kJsonPage - 1)) > kJsonPage - 16) return false;
    memcpy(w1, p, 8);
    memcpy(w2, p + 8, 8);
    return true;
}

#if defined(APIUTIL_SSE2)
// Sixteen bytes at p when they lie in p's page (see json_load8).
API_JSON_PAST_END inline bool json_load_v16(const char *p, __m128i *v)
{
    if ((reinterpret_cast<uintptr_t>(p) & (kJsonPage - 1)) > kJsonPage - 16) return false;
    *v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return true;
}

// One bit per byte of v that is white space: a blank, or 9 to 13.
inline unsigned json_space_bits(__m128i v)
{
    __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    __m128i ctl = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
    __m128i four = _mm_set1_epi8(4);
    __m128i in_range = _mm_cmpeq_epi8(_mm_max_epu8(ctl, four), four);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, in_range)));
}

// One bit per byte of v that ends a plain run in a string: NUL, " and \.
inline unsigned json_string_stop_bits(__m128i v)
{
    __m128i q = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    __m128i b = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    __m128i z = _mm_cmpeq_epi8(v, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(q, b), z)));
}
#endif

inline char *json_skip_space(char *p)
{
    if (!json_is_space(*p)) return p;
#if defined(APIUTIL_SSE2)
    // Sixteen bytes classified at once; the run's length is found without a
    // branch per byte.
    __m128i v;
    while (json_load_v16(p, &v)) {
        unsigned other = ~json_space_bits(v) & 0xFFFFu;
        if (other) return p + __builtin_ctz(other);
        p += 16;
    }
#else
    // Indentation: a newline and up to fifteen blanks, measured in two
    // words without a branch on the run's length; the byte that ends the
    // run is taken from the word rather than read again.
    uint64_t w1, w2;
    while (json_load16(p, &w1, &w2)) {
        unsigned z1 = json_not_blank_bits(w1);
        unsigned z2 = json_not_blank_bits(w2);
        bool second = z1 == 64;
        unsigned z = second ? 64 + z2 : z1;
        char c = json_byte_at(second ? w2 : w1, z & 63);
        p += z >> 3;
        if (z == 128) continue;
        if (!json_is_space(c)) return p;
        break;
    }
#endif
    while (json_is_space(*p))
        p++;
    return p;
}

// Writes the first n (< 8) bytes of word at w and nothing after them: two
// overlapping stores taken from the register, so the length costs no loop.
inline void json_put_head(char *w, uint64_t word, unsigned n)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n >= 4) {
        uint32_t a = static_cast<uint32_t>(word);
        uint32_t b = static_cast<uint32_t>(word >> (8 * (n - 4)));
        memcpy(w, &a, 4);
        memcpy(w + n - 4, &b, 4);
    } else if (n >= 2) {
        uint16_t a = static_cast<uint16_t>(word);
        uint16_t b = static_cast<uint16_t>(word >> (8 * (n - 2)));
        memcpy(w, &a, 2);
        memcpy(w + n - 2, &b, 2);
    } else if (n == 1) {
        *w = static_cast<char>(word);
    }
#else
    const char *bytes = reinterpret_cast<const char *>(&word);
    for (unsigned k = 0; k < n; k++)
        w[k] = bytes[k];
#endif
}

// JSON_decode_string from the middle of a string: r reads, w writes, the
// error flag already cleared.
char *json_decode_string_rest(char *text, char *r, char *w, int *len, int *consumed, int *error);

#if defined(APIUTIL_SSE2)
// Writes the first n (< 16) bytes of v at w and nothing after them.
inline void json_put_head16(char *w, __m128i v, unsigned n)
{
    uint64_t lo, hi;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(&lo), v);
    if (n < 8) {
        json_put_head(w, lo, n);
        return;
    }
    memcpy(w, &lo, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(&hi), _mm_unpackhi_epi64(v, v));
    json_put_head(w + 8, hi, n - 8);
}
#endif

// Copies the plain bytes at r to w up to the first quote, backslash or NUL
// (which it leaves unread and unwritten) and returns that stop, with *w
// advanced.  The output trails the input by at least one byte, so a block
// is read before it is overwritten, and nothing past the stop is written.
inline char *json_copy_plain(char *r, char **wp)
{
    char *w = *wp;
#if defined(APIUTIL_SSE2)
    __m128i v;
    while (json_load_v16(r, &v)) {
        unsigned stop = json_string_stop_bits(v);
        if (!stop) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
            w += 16;
            r += 16;
            continue;
        }
        unsigned n = static_cast<unsigned>(__builtin_ctz(stop));
        json_put_head16(w, v, n);
        *wp = w + n;
        return r + n;
    }
#else
    uint64_t word;
    while (json_load8(r, &word)) {
        uint64_t stop = json_eq_mask(word, '"') | json_eq_mask(word, '\\') | json_eq_mask(word, 0);
        if (!stop) {
            memcpy(w, &word, 8);
            w += 8;
            r += 8;
            continue;
        }
        unsigned n = json_first_byte(stop);
        json_put_head(w, word, n);
        *wp = w + n;
        return r + n;
    }
#endif
    // The last bytes of a page, one at a time.
    for (char c; (c = *r) != '"' && c != '\\' && c; r++)
        *w++ = c;
    *wp = w;
    return r;
}

// JSON_decode_string, with a string that has no escape decoded inline: the
// decoders call it for every name and text.
inline char *json_decode_string_fast(char *text, int *len, int *consumed, int *error)
{
    if (*text != '"') return JSON_decode_string(text, len, consumed, error);
    *error = 0;
    char *w = text;
    char *r = json_copy_plain(text + 1, &w);
    if (*r == '"') {
        *w = '\0';
        *len = static_cast<int>(w - text);
        *consumed = static_cast<int>(r + 1 - text);
        return text;
    }
    return json_decode_string_rest(text, r, w, len, consumed, error);
}

// Deepest nesting of objects and arrays that the scanners and the record
// decoder follow; the bracket that would go deeper is an error.
inline constexpr int kJsonMaxNesting = 512;

} // namespace apiutil
