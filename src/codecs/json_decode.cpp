// Reads one JSON object into a described record, in place: strings are
// decoded where they stand, NULs are written after names and raw values, and
// only field texts are copied into the request's pool.  Strict: a member
// that names no field is an error, and the first error stops decoding and is
// recorded once, with its position, on the request.  Runs on the thread that
// holds the request; the text must be writable and NUL-terminated.
#include "codecs/codecs.h"
#include "foundation/common.h"
#include "types/types.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cfloat>
#include <locale.h>
#include <stdlib.h>

using namespace apiutil;

// Shared by the JSON and simple-format readers (declared in codecs.h).
double apiutil::strtod_c(char *p, char **end)
{
    static locale_t c_locale;
    if (g_once_init_enter(&c_locale)) g_once_init_leave(&c_locale, newlocale(LC_ALL_MASK, "C", 0));
    return strtod_l(p, end, c_locale);
}

namespace
{

// Small pieces (texts, boxed scalars, short arrays, single nested records)
// are carved out of larger pool blocks: one heap allocation per chunk instead
// of one per text.  They are released with the request like any other pool
// memory.  A chunk's first bytes are never handed out, so no piece starts
// where its chunk's block starts: nb_realloc on a piece then moves that piece
// alone to a block of its own instead of resizing (and moving) the chunk
// under its neighbours.
struct json_chunks {
    char *pos = nullptr;
    size_t left = 0;
    size_t next = 512; // doubles up to kChunkMax
};

constexpr size_t kChunkMax = 64 * 1024;

struct json_level {
    apireq *req;
    json_chunks *chunks;
    const api_struct_info *info;
    char *start; // where this record's decoding began (error positions)
    void *rec;
    int depth;
};

// Records the first error; a more specific code replaces the generic one.
void _json_fail(const json_level &l, const char *msg, const char *pos,
                int32_t code = API_ERR_WELL_FORMED)
{
    if (l.req->api_error != API_ERR_NONE) return;
    JSON_parse_error(l.req, l.info, msg, pos, l.start);
    if (code != API_ERR_WELL_FORMED && l.req->api_error == API_ERR_WELL_FORMED)
        l.req->api_error = code;
}

inline void _json_nomem(apireq *req)
{
    if (req->api_error == API_ERR_NONE) req->api_error = API_ERR_NOMEM;
}

// n bytes aligned for any record field, or null (API_ERR_NOMEM).  *own
// (when asked) tells whether the piece is a pool block of its own.
void *_json_piece(const json_level &l, size_t n, bool zero, bool *own = nullptr)
{
    if (own) *own = false;
    json_chunks *c = l.chunks;
    constexpr size_t align = alignof(std::max_align_t);
    size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(c->pos)) & (align - 1);
    if (!c->pos || pad + n > c->left) {
        size_t size = n > c->next / 2 ? n : c->next;
        // A shared chunk has room for its unused head besides its pieces.
        size_t head = size == n ? 0 : align;
        auto *chunk = static_cast<char *>(nb_malloc(&l.req->mem, size + head));
        if (!chunk) {
            _json_nomem(l.req);
            return nullptr;
        }
        if (c->next < kChunkMax) c->next *= 2;
        if (size == n) {
            // A piece too large to share a chunk keeps a block of its own.
            if (zero) memset(chunk, 0, n);
            if (own) *own = true;
            return chunk;
        }
        c->pos = chunk + head;
        c->left = size;
        pad = 0;
    }
    char *p = c->pos + pad;
    c->pos = p + n;
    c->left -= pad + n;
    if (zero) memset(p, 0, n);
    return p;
}

// A value of width bytes, boxed in a pool block for an optional field.
bool _json_store(const json_level &l, const api_field_info &f, const void *v, size_t width)
{
    if (!type_optional(f.type)) {
        memcpy(field_addr(l.rec, f.offset), v, width);
        return true;
    }
    void *box = _json_piece(l, width, false);
    if (!box) return false;
    memcpy(box, v, width);
    field_set(l.rec, f.offset, box);
    return true;
}

// A pool copy of a decoded text of len bytes; nb_empty_string for "".
bool _json_copy_text(const json_level &l, const char *s, size_t len, char **out)
{
    if (len == 0) {
        *out = empty_text();
        return true;
    }
    json_chunks *c = l.chunks;
    char *copy;
    if (c->pos && len + 1 <= c->left) {
        copy = c->pos;
        c->pos += len + 1;
        c->left -= len + 1;
    } else {
        copy = static_cast<char *>(_json_piece(l, len + 1, false));
        if (!copy) return false;
    }
    memcpy(copy, s, len);
    copy[len] = '\0';
    *out = copy;
    return true;
}

// Read as strtol/strtoll read base 10: white space and a sign first, values
// out of range clamped.  Returns p when no digit was read.
char *_json_read_integer(char *p, int64_t lo, int64_t hi, int64_t *out)
{
    char *s = p;
    while (json_is_space(*s))
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    if (!json_is_digit(*s)) {
        *out = 0;
        return p;
    }
    uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
    uint64_t v = 0;
    // Eighteen digits cannot overflow; only longer numbers are checked digit
    // by digit.
    char *digits = s;
    while (json_is_digit(*s) && s - digits < 18)
        v = v * 10 + static_cast<unsigned>(*s++ - '0');
    bool over = false;
    for (; json_is_digit(*s); s++) {
        unsigned d = static_cast<unsigned>(*s - '0');
        if (over || v > (limit - d) / 10)
            over = true;
        else
            v = v * 10 + d;
    }
    if (over || v > limit) v = limit;
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return s;
}

// The fast path below relies on each operation being rounded to double once.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must not use wider intermediates");

// Powers of ten that a double holds exactly.
constexpr double kJsonExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Read as strtod reads in the C locale.  A decimal number of at most
// nineteen significant digits whose value and power of ten a double holds
// exactly is one correctly rounded multiplication or division; anything
// else (more digits, large exponents, hexadecimal, inf, nan, a plus sign)
// goes to strtod itself.
char *_json_read_double(char *p, double *out)
{
    char *s = p;
    bool neg = *s == '-';
    s += neg;
    if (json_is_digit(*s) || (*s == '.' && json_is_digit(s[1]))) {
        uint64_t w = 0;
        int digits = 0; // significant digits in w
        int scale = 0;  // power of ten applied to w
        bool lost = false;
        char *start = s;
        for (; json_is_digit(*s); s++) {
            if (digits < 19) {
                w = w * 10 + static_cast<unsigned>(*s - '0');
                digits += w != 0;
            } else {
                lost = true;
                scale++;
            }
        }
        bool hex = s - start == 1 && *start == '0' && (*s == 'x' || *s == 'X');
        if (*s == '.') {
            for (s++; json_is_digit(*s); s++) {
                if (digits < 19) {
                    w = w * 10 + static_cast<unsigned>(*s - '0');
                    digits += w != 0;
                    scale--;
                } else {
                    lost = true;
                }
            }
        }
        if (*s == 'e' || *s == 'E') {
            char *x = s + 1;
            bool xneg = *x == '-';
            x += *x == '+' || *x == '-';
            if (json_is_digit(*x)) {
                int exp = 0;
                for (; json_is_digit(*x); x++)
                    if (exp < 100000) exp = exp * 10 + (*x - '0');
                scale += xneg ? -exp : exp;
                s = x;
            }
        }
        constexpr uint64_t kExact = uint64_t{1} << 53;
        if (!hex && !lost && w <= kExact && scale >= -22 && scale <= 22) {
            double v = static_cast<double>(w);
            v = scale < 0 ? v / kJsonExactTens[-scale] : v * kJsonExactTens[scale];
            *out = neg ? -v : v;
            return s;
        }
    }
    char *end;
    *out = strtod_c(p, &end);
    return end;
}

inline bool _json_name_is(const char *field, const char *name, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (field[i] != name[i] || !field[i]) return false;
    return field[len] == '\0';
}

int32_t _json_find_field(const api_struct_info *info, const char *name, size_t len)
{
    const api_field_info *fields = info->fields;
    char first = name[0];
    if (first == '@') {
        for (int32_t i = 0; i < info->field_count; i++) {
            const char *fn = fields[i].name;
            if (fn && (_json_name_is(fn, name, len) || ((fields[i].type & API_FIELD_ATTRIBUTE) &&
                                                        _json_name_is(fn, name + 1, len - 1))))
                return i;
        }
    } else {
        for (int32_t i = 0; i < info->field_count; i++) {
            const char *fn = fields[i].name;
            if (fn && fn[0] == first && _json_name_is(fn, name, len)) return i;
        }
    }
    const char *colon = static_cast<const char *>(memchr(name, ':', len));
    if (!colon) return -1;
    const char *rest = colon + 1;
    size_t rest_len = len - static_cast<size_t>(rest - name);
    for (int32_t i = 0; i < info->field_count; i++)
        if (fields[i].name && _json_name_is(fields[i].name, rest, rest_len)) return i;
    return -1;
}

// An array being decoded.  It starts in a chunk with room for a few
// elements (up to 256 bytes), so short arrays cost no allocation of their
// own; it moves to a pool block of its own when it outgrows that, and then
// doubles with nb_realloc.
struct json_array {
    char *data = nullptr;
    int32_t capacity = 0;
    bool own = false;
};

bool _json_array_start(const json_level &l, json_array *a, size_t width)
{
    size_t n = 256 / width;
    a->capacity = n < 1 ? 1 : n > 8 ? 8 : static_cast<int32_t>(n);
    a->data = static_cast<char *>(
        _json_piece(l, width * static_cast<size_t>(a->capacity), true, &a->own));
    return a->data != nullptr;
}

// Room for one more element; the new slot is zeroed.  False (API_ERR_NOMEM)
// when the pool refuses.
bool _json_array_grow(const json_level &l, json_array *a, int32_t used, size_t width)
{
    if (used < a->capacity) {
        memset(a->data + static_cast<size_t>(used) * width, 0, width);
        return true;
    }
    if (a->capacity > INT32_MAX / 2) {
        _json_nomem(l.req);
        return false;
    }
    int32_t cap = a->capacity * 2;
    // Where size_t has 32 bits the product can pass it: the pool refuses
    // SIZE_MAX, as it refuses any block past its 32-bit size word.
    size_t bytes =
        static_cast<size_t>(cap) > SIZE_MAX / width ? SIZE_MAX : width * static_cast<size_t>(cap);
    char *grown;
    if (a->own) {
        grown = static_cast<char *>(nb_realloc(&l.req->mem, a->data, bytes));
    } else {
        grown = static_cast<char *>(nb_malloc(&l.req->mem, bytes));
        if (grown) memcpy(grown, a->data, width * static_cast<size_t>(used));
    }
    if (!grown) {
        _json_nomem(l.req);
        return false;
    }
    memset(grown + static_cast<size_t>(used) * width, 0, width * static_cast<size_t>(cap - used));
    a->data = grown;
    a->capacity = cap;
    a->own = true;
    return true;
}

char *_json_decode(apireq *req, json_chunks *chunks, char *text, void *rec,
                   const api_struct_info *info, int depth);

char *_json_string_list(const json_level &l, const api_field_info &f, int32_t index, char *q)
{
    apireq *req = l.req;
    if (!follows_count(l.info, index)) {
        _json_fail(l, "Strange stringlist", q);
        return q;
    }
    uint32_t count_offset = l.info->fields[index - 1].offset;
    if (*q != '[') {
        _json_fail(l, "Missing [", q);
        return q;
    }
    char *p = json_skip_space(q + 1);
    if (*p == ']') {
        field_set<int32_t>(l.rec, count_offset, 0);
        field_set(l.rec, f.offset, type_optional(f.type) ? API_EMPTY_ARRAY : nullptr);
        return p + 1;
    }
    json_array list;
    if (!_json_array_start(l, &list, sizeof(char *))) return p;
    field_set(l.rec, f.offset, list.data);
    uint32_t maxlength = API_FIELD_MAXLENGTH(f.type);
    int32_t slots = 1;
    if (*p && *p != '}' && req->api_error == API_ERR_NONE) {
        for (;;) {
            int len, consumed, error;
            char *s = json_decode_string_fast(p, &len, &consumed, &error);
            if (error) {
                _json_fail(l, "String parse error", p);
                return p;
            }
            if (maxlength && static_cast<uint32_t>(len) > maxlength) {
                _json_fail(l, "String maxlength exceeded", p + consumed, API_ERR_INVALID_ARG_VAL);
                return p + consumed;
            }
            char *copy = nullptr;
            if (s && !_json_copy_text(l, s, static_cast<size_t>(len), &copy)) return p;
            memcpy(list.data + static_cast<size_t>(slots - 1) * sizeof(char *), &copy, sizeof copy);
            field_set<int32_t>(l.rec, count_offset, slots);
            p = json_skip_space(p + consumed);
            if (*p == ',') {
                p = json_skip_space(p + 1);
                if (*p != '"' && strncmp(p, "null", 4) != 0) {
                    _json_fail(l, "Missing string after ,", p);
                    return p;
                }
                if (!_json_array_grow(l, &list, slots, sizeof(char *))) return p;
                field_set(l.rec, f.offset, list.data);
                slots++;
                field_set<int32_t>(l.rec, count_offset, slots);
                continue;
            }
            if (*p == ']') break;
            _json_fail(l, "Missing , or ]", p);
            return p;
        }
    }
    if (*p != ']') {
        _json_fail(l, "Missing ]", p);
        return p;
    }
    return p + 1;
}

char *_json_record_array(const json_level &l, const api_field_info &f, int32_t index, char *q)
{
    apireq *req = l.req;
    const auto *ref = static_cast<const api_struct_info *>(f.ref);
    uint32_t count_offset = l.info->fields[index - 1].offset;
    if (*q != '[') {
        _json_fail(l, "Missing [", q);
        return q;
    }
    char *p = json_skip_space(q + 1);
    if (*p == ']') {
        field_set<int32_t>(l.rec, count_offset, 0);
        field_set(l.rec, f.offset, type_optional(f.type) ? API_EMPTY_ARRAY : nullptr);
        return p + 1;
    }
    // A record of size 0 still needs a block to point at.
    size_t width = ref->size ? ref->size : 1;
    json_array array;
    if (!_json_array_start(l, &array, width)) return p;
    field_set(l.rec, f.offset, array.data);
    int32_t n = 0;
    for (;;) {
        p = json_skip_space(p);
        if (!*p || *p == '}') {
            _json_fail(l, "Missing ]", p);
            return p;
        }
        if (*p == ']') break;
        char *e = _json_decode(req, l.chunks, p, array.data + static_cast<size_t>(n) * width, ref,
                               l.depth + 1);
        if (req->api_error != API_ERR_NONE) return e;
        if (e == p) {
            _json_fail(l, "List parse error", p);
            return p;
        }
        n++;
        field_set<int32_t>(l.rec, count_offset, n);
        p = json_skip_space(e);
        if (*p == ',') {
            p = json_skip_space(p + 1);
            if (*p != '{') {
                _json_fail(l, "Missing { after ,", p);
                return p;
            }
            if (!_json_array_grow(l, &array, n, width)) return p;
            field_set(l.rec, f.offset, array.data);
            continue;
        }
        if (*p == ']') break;
        _json_fail(l, "Missing , or ]", p);
        return p;
    }
    return p + 1;
}

// One blob from a hexadecimal string (or null), converted where it stands.
char *_json_blob(const json_level &l, const api_field_info &f, char *p, api_blob *b)
{
    int len, consumed, error;
    char *s = JSON_decode_string(p, &len, &consumed, &error);
    uint32_t n = 0;
    if (s) {
        n = static_cast<uint32_t>(len) / 2;
        auto *bytes = reinterpret_cast<unsigned char *>(s);
        for (uint32_t k = 0; k < n; k++)
            bytes[k] = static_cast<unsigned char>(parse_hex_digit(s[2 * k]) << 4 |
                                                  parse_hex_digit(s[2 * k + 1]));
    }
    b->data = reinterpret_cast<unsigned char *>(s);
    b->len = n;
    uint32_t maxlength = API_FIELD_MAXLENGTH(f.type);
    if (maxlength && maxlength < n) {
        _json_fail(l, "String maxlength exceeded", p, API_ERR_INVALID_ARG_VAL);
        return p;
    }
    if (error) {
        _json_fail(l, "String parse error", p, API_ERR_INVALID_ARG_VAL);
        return p;
    }
    return p + consumed;
}

char *_json_blob_value(const json_level &l, const api_field_info &f, char *q)
{
    api_blob *b;
    if (type_optional(f.type)) {
        b = static_cast<api_blob *>(field_ptr(l.rec, f.offset));
        if (!b || b == API_EMPTY_ARRAY) {
            b = static_cast<api_blob *>(_json_piece(l, sizeof(api_blob), true));
            if (!b) return q;
            field_set(l.rec, f.offset, b);
        }
    } else {
        b = reinterpret_cast<api_blob *>(field_addr(l.rec, f.offset));
    }
    return _json_blob(l, f, q, b);
}

char *_json_blob_array(const json_level &l, const api_field_info &f, int32_t index, char *q)
{
    apireq *req = l.req;
    uint32_t count_offset = l.info->fields[index - 1].offset;
    if (*q != '[') {
        _json_fail(l, "Missing [", q);
        return q;
    }
    char *p = json_skip_space(q + 1);
    if (*p == ']') {
        field_set<int32_t>(l.rec, count_offset, 0);
        return p + 1;
    }
    bool boxed = type_optional(f.type);
    json_array array;
    if (boxed) {
        if (!_json_array_start(l, &array, sizeof(api_blob))) return p;
        field_set(l.rec, f.offset, array.data);
    } else {
        array.data = field_addr(l.rec, f.offset);
        array.capacity = 1;
    }
    int32_t n = 0;
    for (;;) {
        p = _json_blob(l, f, p, reinterpret_cast<api_blob *>(array.data) + n);
        if (req->api_error != API_ERR_NONE) return p;
        n++;
        field_set<int32_t>(l.rec, count_offset, n);
        p = json_skip_space(p);
        if (*p == ',') {
            // A blob array inside the record has room for its first blob
            // only; what lies after it belongs to other fields.
            if (!boxed) {
                _json_fail(l, "Missing ]", p);
                return p;
            }
            p = json_skip_space(p + 1);
            if (!_json_array_grow(l, &array, n, sizeof(api_blob))) return p;
            field_set(l.rec, f.offset, array.data);
            continue;
        }
        if (*p == ']') break;
        _json_fail(l, "Missing , or ]", p);
        return p;
    }
    return p + 1;
}

char *_json_int(const json_level &l, const api_field_info &f, char *q)
{
    if (type_datetime(f.type)) {
        int len, consumed, error;
        char *s = JSON_decode_string(q, &len, &consumed, &error);
        if (error) {
            _json_fail(l, "String parse error", q);
            return q;
        }
        char *after = q + consumed;
        if (!s) return after;
        if (len == 0) {
            if (!type_optional(f.type))
                _json_fail(l, "Empty non-optional xs:dateTime string", after,
                           API_ERR_INVALID_ARG_VAL);
            return after;
        }
        time_t when;
        if (xs_dateTime2time_t(s, &when) != 0) {
            _json_fail(l, "Invalid xs:dateTime string", after, API_ERR_INVALID_ARG_VAL);
            return after;
        }
        datetime_t v = when;
        _json_store(l, f, &v, sizeof v);
        return after;
    }
    int64_t v;
    char *e = _json_read_integer(q, INT32_MIN, INT32_MAX, &v);
    if (e == q) {
        _json_fail(l, "Integer parse error", q);
        return q;
    }
    if (*e && *e != ',' && *e != '}' && !json_is_space(*e)) {
        _json_fail(l, "Integer parse error", e);
        return e;
    }
    int32_t value = static_cast<int32_t>(v);
    _json_store(l, f, &value, sizeof value);
    return e;
}

char *_json_int64(const json_level &l, const api_field_info &f, char *q)
{
    int64_t v;
    char *e = _json_read_integer(q, INT64_MIN, INT64_MAX, &v);
    if (e == q) {
        _json_fail(l, "Integer parse error", q);
        return q;
    }
    if (*e && *e != ',' && *e != '}' && !json_is_space(*e)) {
        _json_fail(l, "Integer parse error", e);
        return e;
    }
    _json_store(l, f, &v, sizeof v);
    return e;
}

char *_json_enum(const json_level &l, const api_field_info &f, char *q)
{
    int len, consumed, error;
    char *s = JSON_decode_string(q, &len, &consumed, &error);
    if (error) s = nullptr;
    const auto *table = static_cast<const api_enum_entry *>(f.ref);
    int32_t v;
    if (table) {
        v = api_parse_enum(l.req, table, s);
    } else {
        v = -1;
        l.req->enum_errors++;
    }
    if (!_json_store(l, f, &v, sizeof v)) return q;
    if (v == -1) {
        _json_fail(l, "Unhandled enum", q, API_ERR_INVALID_ARG_VAL);
        return q;
    }
    return q + consumed;
}

char *_json_text(const json_level &l, const api_field_info &f, char *q)
{
    int len, consumed, error;
    char *s = json_decode_string_fast(q, &len, &consumed, &error);
    uint32_t maxlength = API_FIELD_MAXLENGTH(f.type);
    if (s && maxlength && maxlength < static_cast<uint32_t>(len)) {
        _json_fail(l, "String maxlength exceeded", q, API_ERR_INVALID_ARG_VAL);
        return q;
    }
    if (type_datetime(f.type) && !error) {
        char *after = q + consumed;
        if (!s || len == 0) {
            if (!type_optional(f.type)) {
                _json_fail(l, "Empty non-optional xs:dateTime string", after,
                           API_ERR_INVALID_ARG_VAL);
                return after;
            }
        } else {
            time_t when;
            if (xs_dateTime2time_t(s, &when) != 0) {
                _json_fail(l, "Invalid xs:dateTime string", after, API_ERR_INVALID_ARG_VAL);
                return after;
            }
        }
    }
    // The text is stored even when it did not decode cleanly; the error
    // stops decoding right after.
    char *copy = nullptr;
    if (s && !_json_copy_text(l, s, static_cast<size_t>(len), &copy)) return q;
    field_set(l.rec, f.offset, copy);
    if (error) {
        _json_fail(l, "String parse error", q, API_ERR_INVALID_ARG_VAL);
        return q;
    }
    return q + consumed;
}

char *_json_bool(const json_level &l, const api_field_info &f, char *q)
{
    int32_t v;
    char *e;
    if (strncmp(q, "true", 4) == 0) {
        v = 1;
        e = q + 4;
    } else if (strncmp(q, "false", 5) == 0) {
        v = 0;
        e = q + 5;
    } else {
        _json_fail(l, "Not a boolean value", q);
        return q;
    }
    if (!_json_store(l, f, &v, sizeof v)) return q;
    if (!*e) {
        _json_fail(l, "Missing , or }", e);
        return e;
    }
    if (!json_is_space(*e) && *e != ',' && *e != '}' && *e != ']') {
        _json_fail(l, "Unexpected after boolean value", q);
        return q;
    }
    return e;
}

char *_json_struct(const json_level &l, const api_field_info &f, char *q)
{
    const auto *ref = static_cast<const api_struct_info *>(f.ref);
    if (!ref) return q;
    if (*q == '{') {
        void *sub = _json_piece(l, ref->size ? ref->size : 1, true);
        if (!sub) return q;
        field_set(l.rec, f.offset, sub);
        return _json_decode(l.req, l.chunks, q, sub, ref, l.depth + 1);
    }
    if (strncmp(q, "null", 4) == 0) {
        field_set<void *>(l.rec, f.offset, nullptr);
        return q + 4;
    }
    return q;
}

// The value of field index at q; sets *raw_end for raw JSON, whose text is
// terminated once the separator after it has been read.
char *_json_value(const json_level &l, int32_t index, char *q, char **raw_end)
{
    const api_field_info &f = l.info->fields[index];
    bool after_count = follows_count(l.info, index);
    switch (type_code(f.type)) {
    case API_TYPE_INT:
        return _json_int(l, f, q);
    case API_TYPE_ENUM:
        return _json_enum(l, f, q);
    case API_TYPE_STRING:
        // After a count the field holds a list of texts (simple format).
        return after_count ? _json_string_list(l, f, index, q) : _json_text(l, f, q);
    case API_TYPE_STRINGLIST:
        return _json_string_list(l, f, index, q);
    case API_TYPE_BOOL:
        return _json_bool(l, f, q);
    case API_TYPE_DOUBLE: {
        double v;
        char *e = _json_read_double(q, &v);
        _json_store(l, f, &v, sizeof v);
        return e;
    }
    case API_TYPE_INT64:
        return _json_int64(l, f, q);
    case API_TYPE_STRUCT:
        return after_count && f.ref ? _json_record_array(l, f, index, q) : _json_struct(l, f, q);
    case API_TYPE_HEXBLOB:
        return after_count ? _json_blob_array(l, f, index, q) : _json_blob_value(l, f, q);
    case API_TYPE_RAWJSON: {
        if (after_count) return _json_string_list(l, f, index, q);
        char *err = nullptr;
        char *e = json_skip_json_value(q, &err);
        if (err) {
            _json_fail(l, "Error", err);
            return err;
        }
        field_set(l.rec, f.offset, q);
        *raw_end = e;
        return e;
    }
    default:
        return q;
    }
}

char *_json_decode(apireq *req, json_chunks *chunks, char *text, void *rec,
                   const api_struct_info *info, int depth)
{
    if (req->api_error != API_ERR_NONE) return text;
    json_level l{req, chunks, info, text, rec, depth};
    char *p = json_skip_space(text);
    if (*p != '{') {
        _json_fail(l, "Missing initial {", p);
        return p;
    }
    // Records nest as deep as their descriptors, but a descriptor may refer
    // to itself; bounded like raw values so no text can exhaust the stack.
    if (depth >= kJsonMaxNesting) {
        _json_fail(l, "Struct nesting too deep", p);
        return p;
    }
    if (!p[1]) {
        _json_fail(l, "Struct missing ending }", p + 1);
        return p + 1;
    }
    if (p[1] == '}') return json_skip_space(p + 2);
    p++;
    for (;;) {
        int len, consumed;
        // JSON_find_name, with the common quoted name read directly.
        p = json_skip_space(p);
        char *name;
        if (*p == '"') {
            int error;
            name = json_decode_string_fast(p, &len, &consumed, &error);
        } else {
            name = JSON_find_name(p, &len, &consumed);
        }
        if (len == 0) {
            if (*name == '}') return name + 1;
            _json_fail(l, "Struct missing ending }", name);
            return name;
        }
        char *q = name + consumed;
        if (q[0] == ':' && q[1] == ' ' && q[2] != ':' && !json_is_space(q[2]))
            q += 2; // the usual "name": value
        else
            while (*q == ':' || json_is_space(*q))
                q++;
        name[len] = '\0';
        if (info->field_count > 0 && req->api_error != API_ERR_NONE) return q;
        int32_t index = _json_find_field(info, name, static_cast<size_t>(len));
        if (index < 0) {
            int n = snprintf(nullptr, 0, "Unhandled field: '%s'", name);
            auto *msg = static_cast<char *>(nb_malloc(&req->mem, static_cast<size_t>(n) + 1));
            if (!msg) {
                _json_nomem(req);
                return q;
            }
            snprintf(msg, static_cast<size_t>(n) + 1, "Unhandled field: '%s'", name);
            _json_fail(l, msg, q, API_ERR_TAG_MISMATCH);
            return q;
        }
        char *raw_end = nullptr;
        p = _json_value(l, index, q, &raw_end);
        if (req->api_error != API_ERR_NONE) return p;
        p = json_skip_space(p);
        if (*p != ',' && *p != '}') {
            _json_fail(l, "Missing , or }", p);
            return p;
        }
        char sep = *p++;
        if (raw_end) *raw_end = '\0';
        if (sep == '}') return json_skip_space(p);
        p = json_skip_space(p);
        if (!*p) {
            _json_fail(l, "Struct missing ending }", p);
            return p;
        }
        if (*p == '}') return json_skip_space(p + 1);
    }
}

} // namespace

extern "C" {

char *JSON_decode_struct(apireq *req, char *text, void *rec, const api_struct_info *info)
{
    json_chunks chunks;
    return _json_decode(req, &chunks, text, rec, info, 0);
}

void JSON_parse_error(apireq *req, const api_struct_info *info, const char *msg, const char *errpos,
                      const char *start)
{
    // The context is the word, with the white space before it, that
    // precedes the error.
    const char *c = errpos;
    while (c > start && json_is_space(c[-1]))
        c--;
    if (c > start) {
        c--;
        while (c > start && !json_is_space(*c))
            c--;
    }
    if (req->api_error != API_ERR_NONE) return;
    const char *base = req->request_buf ? req->request_buf : start;
    long pos =
        static_cast<long>(reinterpret_cast<intptr_t>(errpos) - reinterpret_cast<intptr_t>(base));
    int context = static_cast<int>(errpos - c);
    const char *name = info && info->name ? info->name : "";
    const char *fmt = "JSON parse error: %s - %s at pos %li %.*s %.8s\n";
    req->parse_error_pos = static_cast<int32_t>(errpos - start);
    req->api_error = API_ERR_WELL_FORMED;
    int n = snprintf(nullptr, 0, fmt, name, msg, pos, context, c, errpos);
    auto *text =
        n < 0 ? nullptr : static_cast<char *>(nb_malloc(&req->mem, static_cast<size_t>(n) + 1));
    if (!text) {
        req->api_error = API_ERR_NOMEM;
        return;
    }
    snprintf(text, static_cast<size_t>(n) + 1, fmt, name, msg, pos, context, c, errpos);
    req->error_msg = text;
}

} // extern "C"
