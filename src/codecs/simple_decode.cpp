// Reading the simple key=value format into a described record: request
// bodies of form-encoded pairs (joined by "&" or line feeds), the options
// text of every request, multipart/form-data uploads and faults returned by
// other daemons.  Decoding works in place: NUL bytes end every pair and key,
// values are unescaped where they stand and text fields point into the text,
// so the text must live as long as the record.  Everything else the record
// needs comes from the request's pool.  Runs on the thread that holds the
// request.
//
// The text comes from the network, so every scan is bounded by the end of
// the text, nesting is bounded, and the memory that a text can make the
// decoder allocate is bounded in proportion to its length.
#include "apiutil.h"
#include "codecs/text_codecs.h"
#include "types/types.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

// Deeper than any key the encoder writes; guards the stack against keys
// such as a_a_a_..._a=1 on a record that contains itself.
constexpr int kSimpleMaxNesting = 64;
// Largest array index a key may name: the count stays a small positive
// number and index * element size cannot overflow.
constexpr int64_t kSimpleMaxIndex = 1 << 20;
// What a text of n bytes may make the decoder allocate (nested records,
// arrays, copies, boxed values): a fixed allowance plus a generous factor
// of n, so that a few bytes such as doors_900000_x=1 cannot claim a large
// part of the device's memory.
constexpr size_t kSimpleBudgetBase = 1 << 20;
constexpr size_t kSimpleBudgetFactor = 256;
constexpr size_t kSimpleBudgetMax = size_t{256} << 20;

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kFilename = "filename=\"";

struct simple_multipart_state {
    const char *boundary; // the boundary line inside the body, null until found
    uint32_t boundary_length;
    char *text_end; // just past the text
};

// Capacities of the arrays this call allocated, so that arrays grow
// geometrically rather than by one element per pair.  Keyed by the array's
// block; arrays the call did not allocate are taken to hold exactly their
// count.
struct _simple_decode_capacity {
    const void *base;
    uint32_t capacity;
};

struct _simple_decode_decoder {
    apireq *req;
    simple_multipart_state mp;
    const char *start; // beginning of the decoded text, for positions
    size_t budget;     // bytes the decoder may still allocate
    _simple_decode_capacity *caps;
    uint32_t caps_size; // slots, a power of two (0 before the first array)
    uint32_t caps_used; // live and deleted slots
    // The options text: a key that names no field stops the pass like
    // anywhere else, but its caller clears the error at once, so no message
    // is built for it.
    bool options;
};

const void *const kSlotDeleted = reinterpret_cast<const void *>(1);

inline bool _simple_decode_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool _simple_decode_digit(char c)
{
    return c >= '0' && c <= '9';
}

char *_simple_decode_skip_space(const _simple_decode_decoder &d, char *p)
{
    while (p < d.mp.text_end && _simple_decode_space(*p))
        p++;
    return p;
}

// The first c at or after p within the current text (ended by a NUL or the
// end of the text), or null.
char *_simple_decode_find(const _simple_decode_decoder &d, char *p, char c)
{
    while (p < d.mp.text_end && *p && *p != c)
        p++;
    return p < d.mp.text_end && *p == c ? p : nullptr;
}

// A remembered search for c: from any position up to `limit` the first c
// is `hit` (null: none before the NUL or the end at limit).  Pairs are cut
// only behind the position the next search starts from, so one scan over
// the text serves every pair of a long body.
struct _simple_decode_search {
    char c;
    char *hit = nullptr;
    char *limit = nullptr;

    char *find(const _simple_decode_decoder &d, char *p)
    {
        if (limit && p <= limit && (!hit || p <= hit)) return hit;
        char *q = p;
        while (q < d.mp.text_end && *q && *q != c)
            q++;
        hit = q < d.mp.text_end && *q == c ? q : nullptr;
        limit = q;
        return hit;
    }

    // The byte at p has become a NUL.
    void cut(char *p)
    {
        hit = nullptr;
        limit = p;
    }
};

// The first c in [p, limit) before any NUL, or null.
char *_simple_decode_find_before(char *p, char *limit, char c)
{
    while (p < limit && *p && *p != c)
        p++;
    return p < limit && *p == c ? p : nullptr;
}

char *_simple_decode_text_end(const _simple_decode_decoder &d, char *p)
{
    while (p < d.mp.text_end && *p)
        p++;
    return p;
}

bool _simple_decode_nomem(_simple_decode_decoder &d)
{
    if (d.req->api_error == API_ERR_NONE) d.req->api_error = API_ERR_NOMEM;
    return false;
}

bool _simple_decode_charge(_simple_decode_decoder &d, size_t n)
{
    if (n > d.budget) return _simple_decode_nomem(d);
    d.budget -= n;
    return true;
}

void *_simple_decode_alloc0(_simple_decode_decoder &d, size_t n)
{
    if (!_simple_decode_charge(d, n)) return nullptr;
    void *p = nb_malloc0(&d.req->mem, n ? n : 1);
    if (!p) _simple_decode_nomem(d);
    return p;
}

// Records the parse error and, when it is the request's first error, the
// code that goes with the message.
void _simple_decode_fail(_simple_decode_decoder &d, const api_struct_info *info, const char *msg,
                         const char *pos, int32_t code = API_ERR_WELL_FORMED)
{
    bool first = d.req->api_error == API_ERR_NONE;
    simple_parse_error(d.req, info, msg, pos, d.start);
    if (first && d.req->api_error == API_ERR_WELL_FORMED) d.req->api_error = code;
}

void _simple_decode_fail_unhandled(_simple_decode_decoder &d, const api_struct_info *info,
                                   const char *key, const char *pos)
{
    if (d.req->api_error != API_ERR_NONE) return;
    if (d.options) {
        d.req->api_error = API_ERR_TAG_MISMATCH;
        return;
    }
    size_t n = strlen(key) + 24;
    auto *msg = static_cast<char *>(nb_malloc(&d.req->mem, n));
    if (!msg) {
        _simple_decode_nomem(d);
        return;
    }
    g_snprintf(msg, n, "Unhandled field: '%s'", key);
    _simple_decode_fail(d, info, msg, pos, API_ERR_TAG_MISMATCH);
}

// --- capacities of arrays ------------------------------------------------

uint32_t _simple_decode_slot(const _simple_decode_decoder &d, const void *base)
{
    auto h = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(base) >> 4) * 2654435761u);
    return h & (d.caps_size - 1);
}

uint32_t _simple_decode_capacity_of(const _simple_decode_decoder &d, const void *base,
                                    int32_t count);

// The slot holding base, or null.
_simple_decode_capacity *_simple_decode_entry(const _simple_decode_decoder &d, const void *base)
{
    if (!d.caps_size || !base) return nullptr;
    for (uint32_t i = _simple_decode_slot(d, base), n = 0; n < d.caps_size;
         i = (i + 1) & (d.caps_size - 1), n++) {
        if (!d.caps[i].base) return nullptr;
        if (d.caps[i].base == base) return &d.caps[i];
    }
    return nullptr;
}

void _simple_decode_insert(_simple_decode_decoder &d, const void *base, uint32_t capacity)
{
    if (_simple_decode_capacity *e = _simple_decode_entry(d, base)) {
        e->capacity = capacity;
        return;
    }
    uint32_t i = _simple_decode_slot(d, base);
    while (d.caps[i].base && d.caps[i].base != kSlotDeleted)
        i = (i + 1) & (d.caps_size - 1);
    if (!d.caps[i].base) d.caps_used++;
    d.caps[i] = {base, capacity};
}

uint32_t _simple_decode_capacity_of(const _simple_decode_decoder &d, const void *base,
                                    int32_t count)
{
    if (const _simple_decode_capacity *e = _simple_decode_entry(d, base)) return e->capacity;
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

// An array block that is released must not lend its capacity to a later
// block at the same address.
void _simple_decode_forget(_simple_decode_decoder &d, const void *base)
{
    if (_simple_decode_capacity *e = _simple_decode_entry(d, base)) e->base = kSlotDeleted;
}

// Moves the entry of old_base (if any) to new_base with a new capacity.
void _simple_decode_remember(_simple_decode_decoder &d, const void *old_base, const void *new_base,
                             uint32_t capacity)
{
    _simple_decode_forget(d, old_base);
    if (2 * (d.caps_used + 1) > d.caps_size) {
        uint32_t size = d.caps_size ? 2 * d.caps_size : 16;
        auto *slots = static_cast<_simple_decode_capacity *>(
            nb_malloc0(&d.req->mem, size * sizeof(_simple_decode_capacity)));
        if (!slots) {
            // Without room for the entry the array is simply grown again
            // next time; a stale entry must not survive though.
            return;
        }
        _simple_decode_capacity *old = d.caps;
        uint32_t old_size = d.caps_size;
        d.caps = slots;
        d.caps_size = size;
        d.caps_used = 0;
        // The old table stays in the pool until the request ends: releasing
        // a block counts as an event of the pool, which daemons watch.
        for (uint32_t i = 0; i < old_size; i++)
            if (old[i].base && old[i].base != kSlotDeleted)
                _simple_decode_insert(d, old[i].base, old[i].capacity);
    }
    _simple_decode_insert(d, new_base, capacity);
}

// Makes the array in *slot (count elements of size bytes in use) hold at
// least index + 1 elements; elements from count to index are zero.  Returns
// the array, or null after marking the request out of memory.
char *_simple_decode_grow(_simple_decode_decoder &d, void **slot, int32_t count, int64_t index,
                          size_t size)
{
    void *base = *slot;
    bool fresh = !base || base == API_EMPTY_ARRAY;
    int32_t used = fresh ? 0 : std::max(count, 0);
    uint32_t capacity = fresh ? 0 : _simple_decode_capacity_of(d, base, used);
    size = size ? size : 1;
    if (index >= static_cast<int64_t>(capacity)) {
        auto want =
            static_cast<uint64_t>(std::max<int64_t>(index + 1, 2 * static_cast<int64_t>(capacity)));
        want = std::max<uint64_t>(want, 4);
        uint64_t bytes = want * size;
        if (bytes > UINT32_MAX ||
            !_simple_decode_charge(d, static_cast<size_t>(bytes - capacity * size))) {
            _simple_decode_nomem(d);
            return nullptr;
        }
        void *grown = nb_realloc(&d.req->mem, fresh ? nullptr : base, static_cast<size_t>(bytes));
        if (!grown) {
            _simple_decode_nomem(d);
            return nullptr;
        }
        _simple_decode_remember(d, fresh ? nullptr : base, grown, static_cast<uint32_t>(want));
        base = grown;
        *slot = grown;
    }
    auto *array = static_cast<char *>(base);
    if (index >= used)
        memset(array + static_cast<size_t>(used) * size, 0,
               static_cast<size_t>(index + 1 - used) * size);
    return array;
}

// --- values --------------------------------------------------------------

unsigned char _simple_decode_hex_pair(const char *p);

// A value as text: unescaped in place in a pair, raw bytes in a multipart
// part.  pos is where the input after the value continues.
struct _simple_decode_text {
    char *s; // null for the literal null
    size_t len;
    char *pos;
};

struct _simple_decode_value {
    char *text;           // the value's first character
    char *raw_end;        // multipart: end of the raw bytes (a NUL stands there); else null
    const char *filename; // multipart: the part's file name, or null
};

_simple_decode_text _simple_decode_read_text(const _simple_decode_value &v)
{
    if (v.raw_end) return {v.text, static_cast<size_t>(v.raw_end - v.text), v.raw_end};
    int len = 0, consumed = 0, flag = 0;
    char *s = simple_decode_string(v.text, &len, &consumed, &flag);
    return {s, static_cast<size_t>(len), v.text + consumed};
}

bool _simple_decode_too_long(uint32_t type, size_t len)
{
    uint32_t max = API_FIELD_MAXLENGTH(type);
    return max != 0 && len > max;
}

// Where a scalar goes: the field itself, or a new pool block whose pointer
// the field receives when the field is optional.
char *_simple_decode_scalar_slot(_simple_decode_decoder &d, void *rec, const api_field_info &f,
                                 size_t size)
{
    if (!type_optional(f.type)) return field_addr(rec, f.offset);
    void *box = _simple_decode_alloc0(d, size);
    if (box) field_set<void *>(rec, f.offset, box);
    return static_cast<char *>(box);
}

bool _simple_decode_number_end(char c)
{
    return c == ',' || c == '}' || c == '\0' || _simple_decode_space(c);
}

char *_simple_decode_integer(_simple_decode_decoder &d, const api_struct_info *info, void *rec,
                             const api_field_info &f, char *value, bool wide)
{
    char *end = value;
    errno = 0;
    long long v = strtoll(value, &end, 10);
    if (end == value) {
        _simple_decode_fail(d, info, "Integer parse error", value);
        return value;
    }
    if (!_simple_decode_number_end(*end)) {
        _simple_decode_fail(d, info, "Integer parse error", end);
        return end;
    }
    if (wide) {
        if (char *slot = _simple_decode_scalar_slot(d, rec, f, sizeof(int64_t)))
            field_set<int64_t>(slot, 0, static_cast<int64_t>(v));
        return end;
    }
    // A 32-bit field saturates like strtol does where long has 32 bits.
    auto v32 = static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    if (char *slot = _simple_decode_scalar_slot(d, rec, f, sizeof(int32_t)))
        field_set<int32_t>(slot, 0, v32);
    return end;
}

char *_simple_decode_bool(_simple_decode_decoder &d, const api_struct_info *info, void *rec,
                          const api_field_info &f, char *value)
{
    int32_t v;
    size_t n;
    if (strncmp(value, "true", 4) == 0) {
        v = 1;
        n = 4;
    } else if (strncmp(value, "false", 5) == 0) {
        v = 0;
        n = 5;
    } else {
        _simple_decode_fail(d, info, "Not a boolean value", value);
        return value;
    }
    char next = value[n];
    if (!(next == ',' || next == '}' || next == ']' || next == '\0' ||
          _simple_decode_space(next))) {
        _simple_decode_fail(d, info, "Unexpected after boolean value", value);
        return value;
    }
    if (char *slot = _simple_decode_scalar_slot(d, rec, f, sizeof(int32_t)))
        field_set<int32_t>(slot, 0, v);
    return value + n;
}

char *_simple_decode_double(_simple_decode_decoder &d, void *rec, const api_field_info &f,
                            char *value)
{
    char *end = value;
    double v = strtod_c(value, &end);
    if (char *slot = _simple_decode_scalar_slot(d, rec, f, sizeof(double)))
        field_set<double>(slot, 0, v);
    return end;
}

char *_simple_decode_datetime_int(_simple_decode_decoder &d, const api_struct_info *info, void *rec,
                                  const api_field_info &f, const _simple_decode_value &value)
{
    _simple_decode_text t = _simple_decode_read_text(value);
    if (!t.s) return t.pos;
    if (t.len == 0 || !t.s[0]) {
        if (!type_optional(f.type))
            _simple_decode_fail(d, info, "Empty non-optional xs:dateTime string", t.pos,
                                API_ERR_INVALID_ARG_VAL);
        return t.pos;
    }
    time_t when;
    if (xs_dateTime2time_t(t.s, &when) != 0) {
        _simple_decode_fail(d, info, "Invalid xs:dateTime string", t.pos, API_ERR_INVALID_ARG_VAL);
        return t.pos;
    }
    if (char *slot = _simple_decode_scalar_slot(d, rec, f, sizeof(datetime_t)))
        field_set<datetime_t>(slot, 0, static_cast<datetime_t>(when));
    return t.pos;
}

char *_simple_decode_enum(_simple_decode_decoder &d, const api_struct_info *info, void *rec,
                          const api_field_info &f, const _simple_decode_value &value,
                          const char *after_key)
{
    _simple_decode_text t = _simple_decode_read_text(value);
    int32_t v = api_parse_enum(d.req, static_cast<const api_enum_entry *>(f.ref), t.s);
    if (v == -1) {
        _simple_decode_fail(d, info, "Unhandled enum", after_key, API_ERR_INVALID_ARG_VAL);
        return t.pos;
    }
    if (char *slot = _simple_decode_scalar_slot(d, rec, f, sizeof(int32_t)))
        field_set<int32_t>(slot, 0, v);
    return t.pos;
}

// A text value's checks: its length limit and, for date-time texts, that
// it parses.
bool _simple_decode_text_ok(_simple_decode_decoder &d, const api_struct_info *info,
                            const api_field_info &f, const _simple_decode_text &t,
                            const char *after_key)
{
    if (t.s && _simple_decode_too_long(f.type, t.len)) {
        _simple_decode_fail(d, info, "String maxlength exceeded", after_key,
                            API_ERR_INVALID_ARG_VAL);
        return false;
    }
    if (type_code(f.type) != API_TYPE_STRING || !type_datetime(f.type)) return true;
    if (!t.s || !t.s[0]) {
        if (type_optional(f.type)) return true;
        _simple_decode_fail(d, info, "Empty non-optional xs:dateTime string", after_key,
                            API_ERR_INVALID_ARG_VAL);
        return false;
    }
    time_t when;
    if (xs_dateTime2time_t(t.s, &when) != 0) {
        _simple_decode_fail(d, info, "Invalid xs:dateTime string", after_key,
                            API_ERR_INVALID_ARG_VAL);
        return false;
    }
    return true;
}

// The index a key names after its underscore ("tags_3"), or -1 for none.
// Sets *rest to the first character after the digits.
int64_t _simple_decode_index(char *p, bool has_index, char **rest)
{
    *rest = p;
    if (!has_index || !_simple_decode_digit(*p)) return -1;
    int64_t v = 0;
    while (_simple_decode_digit(*p)) {
        v = std::min<int64_t>(v * 10 + (*p - '0'), kSimpleMaxIndex + 1);
        p++;
    }
    *rest = p;
    return v;
}

// How many blobs an array stored in the record can hold: the room from the
// field to the next field in memory (or the end of the record).
int64_t _simple_decode_inline_blobs(const api_struct_info *info, int32_t index)
{
    uint32_t from = info->fields[index].offset;
    uint32_t to = info->size;
    for (int32_t i = 0; i < info->field_count; i++) {
        uint32_t at = info->fields[i].offset;
        if (at > from && at < to) to = at;
    }
    return from < to ? (to - from) / sizeof(api_blob) : 0;
}

// The file name of a multipart blob goes to a following attribute field
// named filename.
void _simple_decode_filename(void *rec, const api_struct_info *info, int32_t index,
                             const char *filename)
{
    if (!filename || index + 1 >= info->field_count) return;
    const api_field_info &next = info->fields[index + 1];
    if ((next.type & API_FIELD_ATTRIBUTE) && type_code(next.type) == API_TYPE_STRING &&
        strcmp(next.name, "filename") == 0)
        field_set<const char *>(rec, next.offset, filename);
}

char *_simple_decode_pairs(_simple_decode_decoder &d, char *p, void *rec,
                           const api_struct_info *info, int depth);
char *_simple_decode_part(_simple_decode_decoder &d, void *rec, const api_struct_info *info,
                          char *key, char *rest, const _simple_decode_value &value, int depth);

// Decodes into a nested record: one pair at text in a pair body, the rest
// of the part name in a multipart body.
char *_simple_decode_nested(_simple_decode_decoder &d, char *text, void *rec,
                            const api_struct_info *info, int depth,
                            const _simple_decode_value &value)
{
    if (!value.raw_end) return _simple_decode_pairs(d, text, rec, info, depth);
    char *key = text;
    char *cut = key;
    while (*cut && *cut != '_')
        cut++;
    char *rest = cut;
    if (*cut) {
        *cut = '\0';
        rest = cut + 1;
    }
    _simple_decode_part(d, rec, info, key, rest, value, depth);
    return value.raw_end;
}

// Stores the value of field index of rec.  after_key is the text after the
// key (an index, a nested key, or the value itself when "=" ended the key);
// has_index tells whether an underscore ended the key.  Returns where the
// input continues.
char *_simple_decode_field(_simple_decode_decoder &d, void *rec, const api_struct_info *info,
                           int32_t index, char *after_key, bool has_index,
                           const _simple_decode_value &value, int depth)
{
    const api_field_info &f = info->fields[index];
    uint32_t code = type_code(f.type);
    bool array = follows_count(info, index);
    const api_field_info *count_field = array ? &info->fields[index - 1] : nullptr;
    auto count = [&] { return field_get<int32_t>(rec, count_field->offset); };
    auto set_count = [&](int32_t n) { field_set<int32_t>(rec, count_field->offset, n); };

    if (!type_has_value(f.type) || code == API_TYPE_COUNT) {
        // Nothing is read for these; the value is passed over.
        return value.raw_end ? value.raw_end : _simple_decode_text_end(d, value.text);
    }

    if (array && code != API_TYPE_STRUCT && code != API_TYPE_STRINGLIST &&
        (code == API_TYPE_STRING || code == API_TYPE_RAWJSON || code == API_TYPE_HEXBLOB)) {
        char *rest;
        int64_t at = _simple_decode_index(after_key, has_index, &rest);
        if (at > kSimpleMaxIndex) {
            _simple_decode_fail(d, info, "List parse error", after_key);
            return after_key;
        }
        _simple_decode_text t = _simple_decode_read_text(value);
        if (!_simple_decode_text_ok(d, info, f, t, after_key)) return t.pos;
        int32_t n = count();
        void *stored = field_ptr(rec, f.offset);
        if (!stored || stored == API_EMPTY_ARRAY) n = 0;
        if (at < 0) at = std::max(n, 0);
        if (code == API_TYPE_HEXBLOB && !type_optional(f.type)) {
            // These blobs lie in the record itself: only as many as fit
            // before the next field, so that input cannot overwrite others.
            if (at >= _simple_decode_inline_blobs(info, index)) {
                _simple_decode_fail(d, info, "List parse error", after_key);
                return t.pos;
            }
            api_blob blob = {reinterpret_cast<unsigned char *>(t.s),
                             t.s ? static_cast<uint32_t>(t.len) : 0};
            field_set<api_blob>(rec, f.offset + static_cast<uint32_t>(at) * sizeof(api_blob), blob);
            set_count(static_cast<int32_t>(std::max<int64_t>(std::max(count(), 0), at + 1)));
            if (value.raw_end) _simple_decode_filename(rec, info, index, value.filename);
            return t.pos;
        }
        size_t size = code == API_TYPE_HEXBLOB ? sizeof(api_blob) : sizeof(char *);
        void *slot = stored;
        char *array_base = _simple_decode_grow(d, &slot, n, at, size);
        if (!array_base) return t.pos;
        field_set<void *>(rec, f.offset, slot);
        if (code == API_TYPE_HEXBLOB) {
            api_blob blob = {reinterpret_cast<unsigned char *>(t.s),
                             t.s ? static_cast<uint32_t>(t.len) : 0};
            memcpy(array_base + static_cast<size_t>(at) * size, &blob, sizeof blob);
        } else {
            memcpy(array_base + static_cast<size_t>(at) * size, &t.s, sizeof t.s);
        }
        set_count(static_cast<int32_t>(std::max<int64_t>(n, at + 1)));
        return t.pos;
    }

    switch (code) {
    case API_TYPE_INT:
        if (type_datetime(f.type)) return _simple_decode_datetime_int(d, info, rec, f, value);
        return _simple_decode_integer(d, info, rec, f, value.text, false);
    case API_TYPE_INT64:
        return _simple_decode_integer(d, info, rec, f, value.text, true);
    case API_TYPE_DOUBLE:
        return _simple_decode_double(d, rec, f, value.text);
    case API_TYPE_BOOL:
        return _simple_decode_bool(d, info, rec, f, value.text);
    case API_TYPE_ENUM:
        return _simple_decode_enum(d, info, rec, f, value, after_key);
    case API_TYPE_STRING:
    case API_TYPE_RAWJSON: {
        _simple_decode_text t = _simple_decode_read_text(value);
        if (_simple_decode_text_ok(d, info, f, t, after_key)) field_set<char *>(rec, f.offset, t.s);
        return t.pos;
    }
    case API_TYPE_HEXBLOB: {
        _simple_decode_text t = _simple_decode_read_text(value);
        if (!_simple_decode_text_ok(d, info, f, t, after_key)) return t.pos;
        api_blob blob = {reinterpret_cast<unsigned char *>(t.s),
                         t.s ? static_cast<uint32_t>(t.len) : 0};
        char *target = field_addr(rec, f.offset);
        if (type_optional(f.type)) {
            void *box = field_ptr(rec, f.offset);
            if (!box || box == API_EMPTY_ARRAY) {
                box = _simple_decode_alloc0(d, sizeof(api_blob));
                if (!box) return t.pos;
                field_set<void *>(rec, f.offset, box);
            }
            target = static_cast<char *>(box);
        }
        memcpy(target, &blob, sizeof blob);
        if (value.raw_end) _simple_decode_filename(rec, info, index, value.filename);
        return t.pos;
    }
    case API_TYPE_STRINGLIST: {
        if (!array) {
            _simple_decode_fail(d, info, "Strange stringlist", after_key);
            return after_key;
        }
        char *rest;
        int64_t at = _simple_decode_index(after_key, has_index, &rest);
        if (at > kSimpleMaxIndex) {
            _simple_decode_fail(d, info, "List parse error", after_key);
            return after_key;
        }
        _simple_decode_text t = _simple_decode_read_text(value);
        void *stored = field_ptr(rec, f.offset);
        int32_t n = stored && stored != API_EMPTY_ARRAY ? std::max(count(), 0) : 0;
        if (!t.s && at < 0) {
            // null without an index: the list arrived empty.
            if (stored && stored != API_EMPTY_ARRAY) {
                _simple_decode_forget(d, stored);
                nb_free(&d.req->mem, stored);
            }
            field_set<void *>(rec, f.offset, API_EMPTY_ARRAY);
            set_count(0);
            return t.pos;
        }
        if (t.s && _simple_decode_too_long(f.type, t.len)) {
            _simple_decode_fail(d, info, "String maxlength exceeded", after_key,
                                API_ERR_INVALID_ARG_VAL);
            return t.pos;
        }
        char *copy = nullptr;
        if (t.s) {
            if (!_simple_decode_charge(d, t.len + 1)) return t.pos;
            copy = nb_strdup(&d.req->mem, t.s);
            if (!copy) {
                _simple_decode_nomem(d);
                return t.pos;
            }
        }
        if (at < 0) at = n;
        void *slot = stored;
        char *items = _simple_decode_grow(d, &slot, n, at, sizeof(char *));
        if (!items) return t.pos;
        field_set<void *>(rec, f.offset, slot);
        memcpy(items + static_cast<size_t>(at) * sizeof(char *), &copy, sizeof copy);
        set_count(static_cast<int32_t>(std::max<int64_t>(n, at + 1)));
        return t.pos;
    }
    case API_TYPE_STRUCT: {
        auto nested = static_cast<const api_struct_info *>(f.ref);
        if (!array) {
            if (strncmp(after_key, "null", 4) == 0) {
                field_set<void *>(rec, f.offset, nullptr);
                return value.raw_end ? value.raw_end : after_key + 4;
            }
            void *target = field_ptr(rec, f.offset);
            if (!target || target == API_EMPTY_ARRAY) {
                target = _simple_decode_alloc0(d, nested->size);
                if (!target) return after_key;
                field_set<void *>(rec, f.offset, target);
            }
            return _simple_decode_nested(d, after_key, target, nested, depth + 1, value);
        }
        char *rest;
        int64_t at = _simple_decode_index(after_key, has_index, &rest);
        char *element_text = after_key;
        if (at >= 0 && *rest == '_') {
            element_text = rest + 1;
        } else {
            at = -1;
            if (!value.raw_end && strcmp(value.text, "null") == 0) {
                field_set<void *>(rec, f.offset, API_EMPTY_ARRAY);
                set_count(0);
                return value.text + 4;
            }
        }
        if (at > kSimpleMaxIndex) {
            _simple_decode_fail(d, info, "List parse error", after_key);
            return after_key;
        }
        void *stored = field_ptr(rec, f.offset);
        int32_t n = stored && stored != API_EMPTY_ARRAY ? std::max(count(), 0) : 0;
        if (at < 0) at = n;
        void *slot = stored;
        char *elements = _simple_decode_grow(d, &slot, n, at, nested->size);
        if (!elements) return after_key;
        field_set<void *>(rec, f.offset, slot);
        char *element = elements + static_cast<size_t>(at) * nested->size;
        char *pos = _simple_decode_nested(d, element_text, element, nested, depth + 1, value);
        // Elements are expected in ascending order, as the encoder writes
        // them: the count follows the element just read.
        set_count(static_cast<int32_t>(at + 1));
        if (pos == element_text) _simple_decode_fail(d, info, "List parse error", after_key);
        return pos;
    }
    default:
        return value.raw_end ? value.raw_end : _simple_decode_text_end(d, value.text);
    }
}

// Keys as browsers and HTTP libraries write them, rewritten in place into
// the keys this format reads: %-escapes and "+" decoded as in values (an
// escape of "=", "&", a line feed or NUL stays as written, since those bytes
// delimit pairs and keys), then "name[member]" read as "name_member" and
// "name[]" as "name" (an item appended to the list), to any depth.  A key
// without "%", "+" or "[" is left alone, so every key the encoder writes
// keeps its meaning.  Works on [key, end) and returns the new length; the
// result starts at key and is never longer.
size_t _simple_decode_form_key(char *key, char *end)
{
    char *w = key;
    bool brackets = false;
    for (char *r = key; r < end;) {
        char c = *r;
        if (c == '%' && end - r >= 3) {
            auto byte = static_cast<char>(_simple_decode_hex_pair(r + 1));
            if (byte != '=' && byte != '&' && byte != '\n' && byte != '\0') {
                brackets = brackets || byte == '[';
                *w++ = byte;
                r += 3;
                continue;
            }
        }
        brackets = brackets || c == '[';
        *w++ = c == '+' ? ' ' : c;
        ++r;
    }
    if (!brackets) return static_cast<size_t>(w - key);
    char *out = key;
    for (char *r = key; r < w;) {
        if (*r != '[') {
            *out++ = *r++;
            continue;
        }
        char *close = static_cast<char *>(memchr(r, ']', static_cast<size_t>(w - r)));
        if (!close) {
            // No bracket closes after this one: the rest stays as written
            // (one scan, however many brackets open).
            memmove(out, r, static_cast<size_t>(w - r));
            out += w - r;
            break;
        }
        // "[]" adds nothing: the list's next item.
        if (close > r + 1) {
            *out++ = '_';
            memmove(out, r + 1, static_cast<size_t>(close - r - 1));
            out += close - r - 1;
        }
        r = close + 1;
    }
    return static_cast<size_t>(out - key);
}

// The key of the pair at p (up to its "=" or its end) in the form above,
// moved to end where it ended, so the value does not move.  Returns where
// the key now begins.
char *_simple_decode_pair_key(const _simple_decode_decoder &d, char *p)
{
    char *end = p;
    bool plain = true;
    while (end < d.mp.text_end && *end && *end != '=') {
        plain = plain && *end != '%' && *end != '+' && *end != '[';
        ++end;
    }
    if (plain) return p;
    size_t n = _simple_decode_form_key(p, end);
    memmove(end - n, p, n);
    return end - n;
}

// The field a key names: its exact name, an attribute's name after an at
// sign, or the name after a namespace prefix.
int32_t _simple_decode_lookup(const api_struct_info *info, const char *key)
{
    for (int32_t i = 0; i < info->field_count; i++)
        if (strcmp(info->fields[i].name, key) == 0) return i;
    if (key[0] == '@')
        for (int32_t i = 0; i < info->field_count; i++)
            if ((info->fields[i].type & API_FIELD_ATTRIBUTE) &&
                strcmp(info->fields[i].name, key + 1) == 0)
                return i;
    if (const char *colon = strchr(key, ':'))
        for (int32_t i = 0; i < info->field_count; i++)
            if (strcmp(info->fields[i].name, colon + 1) == 0) return i;
    return -1;
}

// A text without pairs: every field that must be present is missing.
char *_simple_decode_required(_simple_decode_decoder &d, char *pos, const api_struct_info *info)
{
    for (int32_t i = 0; i < info->field_count; i++) {
        const api_field_info &f = info->fields[i];
        uint32_t code = type_code(f.type);
        const api_field_info *missing = nullptr;
        if (code != API_TYPE_COUNT && !type_optional(f.type))
            missing = &f;
        else if (code == API_TYPE_COUNT && (f.type & API_FIELD_REQUIRED))
            missing = i + 1 < info->field_count ? &info->fields[i + 1] : &f;
        if (!missing) continue;
        if (d.req->api_error != API_ERR_NONE) return pos;
        simple_parse_error(d.req, info, "Missing =", pos, d.start);
        if (d.req->api_error != API_ERR_WELL_FORMED) return pos;
        d.req->api_error = API_ERR_INVALID_ARGS;
        size_t n = strlen(missing->name) + 16;
        auto *msg = static_cast<char *>(nb_malloc(&d.req->mem, n));
        if (!msg) {
            d.req->api_error = API_ERR_NOMEM;
            return pos;
        }
        g_snprintf(msg, n, "%s missing.", missing->name);
        d.req->error_msg = msg;
        return pos;
    }
    return pos;
}

// One multipart part's value, named by key (and rest, after an underscore
// of the part name), into rec.
char *_simple_decode_part(_simple_decode_decoder &d, void *rec, const api_struct_info *info,
                          char *key, char *rest, const _simple_decode_value &value, int depth)
{
    if (depth > kSimpleMaxNesting) {
        _simple_decode_fail(d, info, "Nesting too deep", key);
        return value.raw_end;
    }
    if (!key[0] && info->field_count > 0) {
        _simple_decode_fail(d, info, "Struct name", rest);
        return value.raw_end;
    }
    int32_t index = _simple_decode_lookup(info, key);
    if (index < 0) {
        _simple_decode_fail_unhandled(d, info, key, rest);
        return value.raw_end;
    }
    bool has_index = rest != key + strlen(key);
    _simple_decode_field(d, rec, info, index, rest, has_index, value, depth);
    return value.raw_end;
}

bool _simple_decode_at_boundary(const _simple_decode_decoder &d, const char *p)
{
    return static_cast<size_t>(d.mp.text_end - p) >= d.mp.boundary_length &&
           memcmp(p, d.mp.boundary, d.mp.boundary_length) == 0;
}

// The next boundary at or after p that begins a line (the byte before it
// is a line feed).
char *_simple_decode_next_boundary(const _simple_decode_decoder &d, char *p)
{
    while (p < d.mp.text_end) {
        auto *hit = static_cast<char *>(
            memmem(p, static_cast<size_t>(d.mp.text_end - p), d.mp.boundary, d.mp.boundary_length));
        if (!hit) return nullptr;
        if (hit > d.start && hit[-1] == '\n') return hit;
        p = hit + 1;
    }
    return nullptr;
}

// The parts of a multipart body, from cur (the line feed after the first
// boundary line).
char *_simple_decode_multipart(_simple_decode_decoder &d, char *cur, void *rec,
                               const api_struct_info *info)
{
    for (;;) {
        // Every scan stays within the part, which ends at the next boundary.
        bool at_boundary = _simple_decode_at_boundary(d, cur);
        char *head = at_boundary ? cur + d.mp.boundary_length : cur;
        char *next = _simple_decode_next_boundary(d, head);
        char *limit = next ? next : d.mp.text_end;
        char *eq = _simple_decode_find_before(cur, limit, '=');
        if (!eq && !next) {
            // Only the closing boundary (and its dashes) may follow the last part.
            if (!at_boundary) {
                _simple_decode_fail(d, info, "Expected boundary", cur);
                return cur;
            }
            cur += d.mp.boundary_length;
            while (cur < d.mp.text_end && *cur == '-')
                cur++;
            return _simple_decode_skip_space(d, cur);
        }
        if (!next) {
            // A part must be closed by a boundary; a body cut short is refused.
            _simple_decode_fail(d, info, "Expected boundary", cur);
            return cur;
        }
        if (!eq) {
            _simple_decode_fail(d, info, "Could not find value", cur);
            return cur;
        }
        char *colon = _simple_decode_find_before(cur, eq, ':');
        char *name = colon && colon < eq ? eq + 1 : cur;
        if (*name == '"') name++;
        char *quote = name < next
                          ? static_cast<char *>(memchr(name, '"', static_cast<size_t>(next - name)))
                          : nullptr;
        if (!quote) {
            _simple_decode_fail(d, info, "Could not find value", cur);
            return cur;
        }
        *quote = '\0';
        name[_simple_decode_form_key(name, quote)] = '\0';

        // The header of a file part names the file after the part name.
        const char *filename = nullptr;
        char *h = quote + 1;
        while (h < next && (*h == ';' || *h == ' '))
            h++;
        if (static_cast<size_t>(next - h) > kFilename.size() &&
            memcmp(h, kFilename.data(), kFilename.size()) == 0) {
            char *fname = h + kFilename.size();
            char *fend = fname;
            while (fend < next && *fend != '"' && *fend != '\r' && *fend != '\n')
                fend++;
            if (fend < next && *fend == '"') {
                *fend = '\0';
                filename = fname;
            }
        }

        // The value follows the part's blank line and ends before the line
        // break in front of the next boundary.  A part without a blank line
        // of its own carries no value and is passed over.
        char *blank = static_cast<char *>(memmem(quote + 1, static_cast<size_t>(next - (quote + 1)),
                                                 kBlankLine.data(), kBlankLine.size()));
        if (blank) {
            char *vs = blank + kBlankLine.size();
            char *ve = next - 1; // the line feed before the boundary
            if (ve > vs && ve[-1] == '\r') ve--;
            if (vs > ve) vs = ve; // the blank line's own line feed ends an empty value
            *ve = '\0';
            char *key = name;
            char *cut = key;
            while (*cut && *cut != '_')
                cut++;
            char *rest = cut;
            if (*cut) {
                *cut = '\0';
                rest = cut + 1;
            }
            _simple_decode_value value = {vs, ve, filename};
            _simple_decode_part(d, rec, info, key, rest, value, 0);
            if (d.req->api_error != API_ERR_NONE) return cur;
        }
        cur = next;
    }
}

char *_simple_decode_pairs(_simple_decode_decoder &d, char *p, void *rec,
                           const api_struct_info *info, int depth)
{
    if (depth > kSimpleMaxNesting) {
        _simple_decode_fail(d, info, "Nesting too deep", p);
        return p;
    }
    p = _simple_decode_skip_space(d, p);
    if (d.mp.boundary) {
        // Within a multipart body the parts decode themselves; a pair body
        // never gets here with a boundary.
        if (!memmem(p, static_cast<size_t>(d.mp.text_end - p), d.mp.boundary,
                    d.mp.boundary_length)) {
            fputs("## Failed to find boundary!\n", stdout);
            return _simple_decode_required(d, p, info);
        }
        return _simple_decode_multipart(d, p, rec, info);
    }
    char *eq = _simple_decode_find(d, p, '=');
    if (!eq) return _simple_decode_required(d, p, info);

    bool first = true;
    _simple_decode_search lines{'\n'};
    _simple_decode_search amps{'&'};
    for (;;) {
        char *lf = lines.find(d, p);
        char *amp = amps.find(d, p);
        if (first && depth == 0 && lf && (!eq || lf < eq)) {
            // A first line without "=" is the boundary of a multipart body.
            char *line_end = lf > p && lf[-1] == '\r' ? lf - 1 : lf;
            d.mp.boundary = p;
            d.mp.boundary_length = static_cast<uint32_t>(line_end - p);
            return _simple_decode_multipart(d, lf, rec, info);
        }
        first = false;

        char *sep = nullptr;
        if (lf) {
            *lf = '\0';
            lines.cut(lf);
        }
        if (amp && (!lf || amp < lf)) {
            *amp = '\0';
            amps.cut(amp);
            sep = amp;
        } else if (lf) {
            sep = lf;
        }

        // The whole key is in the format's form once, before its first part
        // is read; nested reads see the rest of it as written here.
        if (depth == 0) p = _simple_decode_pair_key(d, p);
        char *k = p;
        while (k < d.mp.text_end && *k && *k != '_' && *k != '=')
            k++;
        char ended_by = k < d.mp.text_end ? *k : '\0';
        char *after_key = k;
        if (ended_by) {
            *k = '\0';
            after_key = k + 1;
        }
        char *value = after_key;
        if (ended_by != '=') {
            char *v = _simple_decode_find(d, after_key, '=');
            value = v ? v + 1 : _simple_decode_text_end(d, after_key);
        }
        if (k == p && info->field_count > 0) {
            _simple_decode_fail(d, info, "Struct name", after_key);
            return after_key;
        }
        int32_t index = _simple_decode_lookup(info, p);
        if (index < 0) {
            _simple_decode_fail_unhandled(d, info, p, after_key);
            return after_key;
        }
        _simple_decode_value v = {value, nullptr, nullptr};
        char *pos = _simple_decode_field(d, rec, info, index, after_key, ended_by == '_', v, depth);
        if (d.req->api_error != API_ERR_NONE) return pos;

        pos = _simple_decode_skip_space(d, pos);
        if (depth > 0) return pos;
        if (sep && pos == sep) pos++;
        if (pos < d.mp.text_end && *pos == '\n') pos++;
        pos = _simple_decode_skip_space(d, pos);
        if (pos >= d.mp.text_end || !*pos) return pos;
        p = pos;
        eq = nullptr;
    }
}

// One %xx escape: the two characters read as strtoul reads a base-16
// number, low 8 bits kept.
unsigned char _simple_decode_hex_pair(const char *p)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = hex(p[0]), lo = hex(p[1]);
    if (hi >= 0 && lo >= 0) return static_cast<unsigned char>(hi * 16 + lo);
    char pair[3] = {p[0], p[1], '\0'};
    return static_cast<unsigned char>(strtoul(pair, nullptr, 16) & 0xff);
}

char *_simple_decode_start(apireq *req, char *text, void *rec, const api_struct_info *info,
                           int depth, bool options)
{
    if (req->api_error != API_ERR_NONE || !text) return text;
    _simple_decode_decoder d = {};
    d.req = req;
    d.start = text;
    d.options = options;
    if (text == req->request_buf && req->request_len >= 1)
        d.mp.text_end = text + req->request_len;
    else
        d.mp.text_end = text + strlen(text);
    size_t length = static_cast<size_t>(d.mp.text_end - text);
    d.budget = std::min(kSimpleBudgetBase + kSimpleBudgetFactor * length, kSimpleBudgetMax);
    return _simple_decode_pairs(d, text, rec, info, depth);
}

} // namespace

char *simple_decode_options(apireq *req, char *text, void *rec, const api_struct_info *info)
{
    return _simple_decode_start(req, text, rec, info, 0, true);
}

} // namespace apiutil

using namespace apiutil;

extern "C" {

char *simple_decode_string(char *text, int *len, int *consumed, int *flag)
{
    if (flag) *flag = 0;
    if (strncmp(text, "null", 4) == 0) {
        *len = 0;
        *consumed = 4;
        return nullptr;
    }
    char *out = text;
    const char *in = text;
    bool quoted = *in == '"';
    if (quoted) in++;
    while (*in) {
        char c = *in;
        if (quoted && c == '"') {
            in++;
            break;
        }
        if (c == '%') {
            // An escape cut short by the end of the text ends the value; the
            // stray characters are dropped.
            if (!in[1] || !in[2]) {
                in += in[1] ? 2 : 1;
                break;
            }
            *out++ = static_cast<char>(_simple_decode_hex_pair(in + 1));
            in += 3;
            continue;
        }
        *out++ = c == '+' ? ' ' : c;
        in++;
    }
    *out = '\0';
    *len = static_cast<int>(out - text);
    *consumed = static_cast<int>(in - text);
    return text;
}

void simple_parse_error(apireq *req, const api_struct_info *info, const char *msg, const char *pos,
                        const char *start)
{
    if (req->api_error != API_ERR_NONE) return;
    req->api_error = API_ERR_WELL_FORMED;
    const char *base = req->request_buf ? req->request_buf : start;
    long offset =
        static_cast<long>(reinterpret_cast<intptr_t>(pos) - reinterpret_cast<intptr_t>(base));
    req->parse_error_pos = static_cast<int32_t>(offset);
    // The context is the word in front of the position.
    const char *word_end = pos;
    const char *word = pos;
    if (start && pos >= start) {
        while (word_end > start && _simple_decode_space(word_end[-1]))
            word_end--;
        word = word_end;
        while (word > start && !_simple_decode_space(word[-1]))
            word--;
    }
    const char *name = info && info->name ? info->name : "";
    const char *format = "simple parse error: %s - %s at pos %li %.*s %.8s\n";
    int n = snprintf(nullptr, 0, format, name, msg, offset, static_cast<int>(word_end - word), word,
                     pos);
    auto *text =
        n >= 0 ? static_cast<char *>(nb_malloc(&req->mem, static_cast<size_t>(n) + 1)) : nullptr;
    if (!text) {
        req->api_error = API_ERR_NOMEM;
        return;
    }
    snprintf(text, static_cast<size_t>(n) + 1, format, name, msg, offset,
             static_cast<int>(word_end - word), word, pos);
    req->error_msg = text;
}

char *simple_decode_struct(apireq *req, char *text, void *rec, const api_struct_info *info,
                           int flags)
{
    return _simple_decode_start(req, text, rec, info, flags, false);
}

} // extern "C"
