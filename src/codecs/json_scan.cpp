// Scanners over NUL-terminated JSON text: a string decoded in place, a
// member name, and a checked skip over any value.  They allocate nothing and
// never read past the NUL that ends the text.  Skipping is bounded in depth
// so that no input, however deeply nested, can exhaust a worker's stack.
#include "codecs/codecs.h"

#include <cstring>

using namespace apiutil;

namespace
{

// Setting bit 0x20 folds A-F onto a-f: 'C' (0x43) becomes 0x63 and gives 12. NUL is no digit, and
// *v is left alone on failure.
inline bool _json_hex_digit(char c, unsigned *v)
{
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9')
        *v = u - '0';
    else if ((u | 0x20) >= 'a' && (u | 0x20) <= 'f')
        *v = (u | 0x20) - 'a' + 10;
    else
        return false;
    return true;
}

// How many of the four characters at p are there before the text ends (4
// when all are), and their value when all four are hexadecimal digits.
inline int _json_hex4(const char *p, unsigned *unit, bool *all_hex)
{
    unsigned v = 0;
    *all_hex = true;
    for (int k = 0; k < 4; k++) {
        // Stopping at the NUL keeps the scan inside the text; *unit stays unset then, so callers
        // must look at the count first.
        if (!p[k]) return k;
        unsigned d = 0;
        if (!_json_hex_digit(p[k], &d)) *all_hex = false;
        v = v << 4 | d;
    }
    *unit = v;
    return 4;
}

// Decoding in place relies on the output being no longer than its escape: U+20AC takes six
// characters escaped and three bytes (E2 82 AC) here, and a twelve-character surrogate pair
// becomes four bytes.
inline char *_json_utf8(char *w, uint32_t cp)
{
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | cp >> 6);
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | cp >> 12);
        *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | cp >> 18);
        *w++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

// Bytes that end a plain run inside a string: NUL, " and \.
constexpr auto kJsonStringStop = [] {
    struct {
        bool v[256];
    } t{};
    t.v[0] = t.v[static_cast<unsigned char>('"')] = t.v[static_cast<unsigned char>('\\')] = true;
    return t;
}();

char *_json_skip_string(char *p, char **errpos);

// Returns the position after the value; on failure the return value and *errpos are the same
// position. Nothing here clears *errpos, and the container loop takes a non-null value as a
// failure, so it must be null on entry.
char *_json_skip_value(char *p, char **errpos, int depth)
{
    p = json_skip_space(p);
    char c = *p;
    switch (c) {
    case '\0':
        *errpos = p;
        return p;
    case 'n':
    case 't':
        // strncmp stops at the first difference, so a text that ends inside the word is not read
        // past its NUL.
        if (strncmp(p, c == 'n' ? "null" : "true", 4) == 0) return p + 4;
        *errpos = p;
        return p;
    case 'f':
        if (strncmp(p, "false", 5) == 0) return p + 5;
        *errpos = p;
        return p;
    case '{':
    case '[': {
        // The outermost value has depth 0, so kJsonMaxNesting open containers are accepted and the
        // next one inside fails at its bracket.
        if (depth >= kJsonMaxNesting) {
            *errpos = p;
            return p;
        }
        char close = c == '{' ? '}' : ']';
        p++;
        for (;;) {
            p = json_skip_space(p);
            // Tested before each element, so this ends an empty container and also one whose last
            // element is followed by a comma, such as [1,].
            if (*p == close) return p + 1;
            if (c == '{') {
                if (*p != '"') {
                    *errpos = p;
                    return p;
                }
                p = _json_skip_string(p, errpos);
                if (*errpos) return p;
                p = json_skip_space(p);
                if (*p != ':') {
                    *errpos = p;
                    return p;
                }
                p++;
            }
            p = _json_skip_value(p, errpos, depth + 1);
            if (*errpos) return p;
            p = json_skip_space(p);
            if (*p == ',') {
                p++;
                continue;
            }
            if (*p == close) return p + 1;
            *errpos = p;
            return p;
        }
    }
    case '"':
        return _json_skip_string(p, errpos);
    default:
        break;
    }
    // A number.
    if (*p == '+' || *p == '-') p++;
    if (!json_is_digit(*p)) {
        *errpos = p;
        return p;
    }
    // A zero may not lead other digits: for 012 the error position is the 1.
    if (*p == '0' && json_is_digit(p[1])) {
        *errpos = p + 1;
        return p + 1;
    }
    while (json_is_digit(*p))
        p++;
    if (*p == '.') {
        p++;
        while (json_is_digit(*p))
            p++;
    }
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-') p++;
        while (json_is_digit(*p))
            p++;
    }
    c = *p;
    // A number has no closing mark of its own, so the next character must be one that can follow a
    // value; 12x fails at the x.
    if (c && !json_is_space(c) && c != ',' && c != ']' && c != '}') *errpos = p;
    return p;
}

char *_json_skip_string(char *p, char **errpos)
{
    p++;
    for (;;) {
        while (!kJsonStringStop.v[static_cast<unsigned char>(*p)])
            p++;
        if (*p == '"') return p + 1;
        if (!*p) {
            *errpos = p;
            return p;
        }
        // A backslash.
        char e = p[1];
        // If the text ends after the backslash, e is NUL and the default case reports that
        // position.
        switch (e) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            p += 2;
            break;
        case 'u':
            for (int k = 2; k < 6; k++) {
                unsigned d;
                if (!_json_hex_digit(p[k], &d)) {
                    *errpos = p + k;
                    return p + k;
                }
            }
            p += 6;
            break;
        default:
            *errpos = p + 1;
            return p + 1;
        }
    }
}

} // namespace

extern "C" {

// The literal null gives a null pointer with *error 0 and four characters consumed; other text
// without an opening quote gives a null pointer with *error 1 and none consumed.
char *JSON_decode_string(char *text, int *len, int *consumed, int *error)
{
    *error = 0;
    if (text[0] == 'n' && text[1] == 'u' && text[2] == 'l' && text[3] == 'l') {
        *len = 0;
        *consumed = 4;
        return nullptr;
    }
    if (*text != '"') {
        *error = 1;
        *len = 0;
        *consumed = 0;
        return nullptr;
    }
    // Output starts on the opening quote, one byte behind the input: "ab" becomes ab and a NUL,
    // with length 2 and 4 consumed.
    return json_decode_string_rest(text, text + 1, text, len, consumed, error);
}

} // extern "C"

namespace apiutil
{

// r reads and w writes in the same buffer, with w at or behind r, so no unread character is
// overwritten. A bad escape sets *error and is dropped while decoding goes on behind it. *error is
// not cleared here; the caller must do that first.
char *json_decode_string_rest(char *text, char *r, char *w, int *len, int *consumed, int *error)
{
    for (;;) {
        r = json_copy_plain(r, &w);
        if (*r == '"') {
            *w = '\0';
            *len = static_cast<int>(static_cast<uint32_t>(w - text));
            *consumed = static_cast<int>(static_cast<uint32_t>(r + 1 - text));
            return text;
        }
        if (!*r) break;
        // A backslash.
        char e = r[1];
        if (!e) {
            r++;
            break;
        }
        switch (e) {
        case '"':
        case '/':
        case '\\':
            *w++ = e;
            r += 2;
            continue;
        case 'b':
            *w++ = '\b';
            r += 2;
            continue;
        case 'f':
            *w++ = '\f';
            r += 2;
            continue;
        case 'n':
            *w++ = '\n';
            r += 2;
            continue;
        case 'r':
            *w++ = '\r';
            r += 2;
            continue;
        case 't':
            *w++ = '\t';
            r += 2;
            continue;
        case 'u':
            break;
        default:
            *error = 1;
            r += 2;
            continue;
        }
        unsigned unit;
        bool all_hex;
        int have = _json_hex4(r + 2, &unit, &all_hex);
        if (have < 4) {
            r += 2 + have;
            break; // cut short by the end of the text
        }
        if (!all_hex) {
            *error = 1;
            r += 6;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            *error = 1;
            r += 6;
            continue;
        }
        // An escape for zero stores a NUL byte inside the result, so *len, not strlen, gives the
        // length.
        if (unit < 0xD800 || unit > 0xDBFF) {
            w = _json_utf8(w, unit);
            r += 6;
            continue;
        }
        // A high surrogate needs a low one right after it.
        if (r[6] != '\\' || r[7] != 'u') {
            *error = 1;
            r += 6;
            continue;
        }
        unsigned low;
        have = _json_hex4(r + 8, &low, &all_hex);
        if (have < 4) {
            *error = 1;
            r += 8 + have;
            break;
        }
        if (!all_hex || low < 0xDC00 || low > 0xDFFF) {
            *error = 1;
            r += 12;
            continue;
        }
        // The high half supplies the upper ten bits and the low half the lower ten: D83D and DE00
        // give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        w = _json_utf8(w, 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00));
        r += 12;
    }
    // The text ended before the closing quote.
    *error = 1;
    *len = static_cast<int>(static_cast<uint32_t>(w - text));
    *consumed = static_cast<int>(static_cast<uint32_t>(r - text));
    return text;
}

} // namespace apiutil

extern "C" {

// *consumed counts from the returned pointer, not from text, because leading space is skipped
// first. A bare name is left unchanged with no NUL put after it, so callers must use *len: foo: 1
// gives 3.
char *JSON_find_name(char *text, int *len, int *consumed)
{
    char *p = json_skip_space(text);
    char c = *p;
    if (c == '"') {
        int error;
        char *name = JSON_decode_string(p, len, consumed, &error);
        return name ? name : p;
    }
    if (!c || c == '}' || c == ':') {
        *len = 0;
        *consumed = 0;
        return p;
    }
    char *q = p;
    while (*q && !json_is_space(*q) && *q != '}' && *q != ':')
        q++;
    *len = *consumed = static_cast<int>(q - p);
    return p;
}

char *json_skip_json_value(char *text, char **errpos)
{
    return _json_skip_value(text, errpos, 0);
}

} // extern "C"
