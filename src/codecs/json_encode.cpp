// Writes described records as indented JSON into a request's response
// buffer: two blanks per level, one member per line, a newline after every
// value.  Room is reserved once per piece and the text is formatted in place
// at resp_end.  The first error recorded on the request stops the writer.
// Runs on the thread that holds the request.
#include "codecs/codecs.h"
#include "types/types.h"

#include <cstring>

using namespace apiutil;

namespace
{

// Records nested this deep are not written; a member that would hold one is
// written as null so the text stays valid JSON.
constexpr int kJsonMaxDepth = 21;

// How a byte is written inside a JSON string: 0 copied, 'u' as \u00xx, '8'
// checked as the start of a UTF-8 sequence, anything else as a backslash and
// that character.
constexpr auto kJsonEscape = [] {
    struct {
        char v[256];
    } t{};
    // The five short forms below overwrite this 'u', so they must come after the loop. Tab ends up
    // as 't', while 0x1F keeps 'u'.
    for (int c = 0; c < 0x20; c++)
        t.v[c] = 'u';
    t.v[0x08] = 'b';
    t.v[0x09] = 't';
    t.v[0x0A] = 'n';
    t.v[0x0C] = 'f';
    t.v[0x0D] = 'r';
    t.v[static_cast<unsigned char>('"')] = '"';
    t.v[static_cast<unsigned char>('\\')] = '\\';
    t.v[static_cast<unsigned char>('/')] = '/';
    for (int c = 0x80; c < 0x100; c++)
        t.v[c] = '8';
    return t;
}();

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Ends the text at p with a NUL that is not counted as output: the next piece overwrites it. Every
// reservation therefore needs one byte beyond the text it will hold.
inline void _json_commit(apireq *req, char *p)
{
    *p = '\0';
    req->resp_end = p;
}

// Room for n bytes, or null once the request carries any error.
inline char *_json_room(apireq *req, size_t n)
{
    char *p = out_room(req, n);
    // Any recorded error stops the caller here, not just a lack of memory. _json_string is less
    // strict and tests for API_ERR_NOMEM alone.
    if (!p || req->api_error != API_ERR_NONE) return nullptr;
    return p;
}

inline char *_json_put(char *p, const char *s, size_t n)
{
    memcpy(p, s, n);
    return p + n;
}

inline char *_json_blanks(char *p, int n)
{
    if (n <= 0) return p;
    memset(p, ' ', static_cast<size_t>(n));
    return p + n;
}

// Depth is signed and may be negative. Clamping it keeps the conversion to size_t from turning a
// small negative number into a huge request for room.
inline size_t _json_nonneg(long v)
{
    return v < 0 ? 0 : static_cast<size_t>(v);
}

// Whether 8 bytes are plain ASCII that needs no escape: none below 0x20 or
// from 0x80 up, no ", \ or /.
inline bool _json_word_plain(uint64_t w)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    // Subtracting one from a zero byte borrows into its top bit, and ~x drops bytes that had that
    // bit set already. A borrow can mark a neighbour too, but just when a real zero lies below it,
    // so the yes or no answer holds.
    auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    // Bytes below 0x20 among bytes below 0x80.
    uint64_t low = (w - ones * 0x20) & ~w & highs;
    // The xor turns each byte equal to the wanted character into zero: '/' is 0x2F, and 0x2F ^
    // 0x2F is 0. Bytes from 0x80 up count as not plain because they need the UTF-8 check.
    return ((w & highs) | low) == 0 && !has_zero(w ^ (ones * '"')) &&
           !has_zero(w ^ (ones * '\\')) && !has_zero(w ^ (ones * '/'));
}

// The string body and its closing quote, at resp_end, which has room for
// len + 32 bytes.  Room is checked again before every escape and every
// U+FFFD, so a text of control characters (six bytes each) or of stray bytes
// (three each) still fits.
void _json_string_body(apireq *req, const char *s, size_t len)
{
    char *p = req->resp_end;
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        // Skips plain text eight bytes at a time. A word with anything special in it ends this
        // loop, and the byte loop after it finds the exact place. The bound keeps the read inside
        // s, and memcpy allows any alignment.
        while (j + 8 <= len) {
            uint64_t w;
            memcpy(&w, s + j, 8);
            if (!_json_word_plain(w)) break;
            j += 8;
        }
        while (j < len && !kJsonEscape.v[static_cast<unsigned char>(s[j])])
            j++;
        // The run is copied without a room check: each plain byte uses one byte of room and
        // shortens the remaining input by one, so the reserve for what follows stays the same.
        p = _json_put(p, s + i, j - i);
        i = j;
        if (i == len) break;
        // Counts the input bytes that one U+FFFD replaces. Starting at 1 means the loop moves
        // forward even if utf8_sequence leaves it alone.
        unsigned bad = 1;
        if (kJsonEscape.v[static_cast<unsigned char>(s[i])] == '8') {
            // Well-formed UTF-8 is copied as it is; it takes no more room
            // than its bytes.
            unsigned n =
                utf8_sequence(reinterpret_cast<const unsigned char *>(s + i), len - i, &bad);
            if (n) {
                p = _json_put(p, s + i, n);
                i += n;
                continue;
            }
        }
        // The rest of the input plus 32 spare bytes for this escape, the closing quote and the
        // NUL. With 10 bytes left, still is 42; if left is 43, a six-byte escape goes in unchecked
        // and leaves 37. The next escape needs 41 and so asks for room again.
        size_t still = len - i + 32;
        int64_t left = static_cast<int64_t>(req->resp_capacity) - (p - req->resp_start);
        if (static_cast<int64_t>(still) >= left) {
            // The bytes written so far must be committed before asking for room, since out_room
            // works from the request and knows nothing of p. Afterwards p is read back from
            // resp_end. On failure the closing quote is missing, and callers learn of it through
            // api_error.
            _json_commit(req, p);
            if (!out_room(req, still)) return;
            p = req->resp_end;
        }
        unsigned char c = static_cast<unsigned char>(s[i++]);
        char e = kJsonEscape.v[c];
        if (e == '8') {
            // An ill-formed sequence would make the whole text unreadable
            // to a strict parser: it becomes one U+FFFD.
            p = _json_put(p, kReplacement, 3);
            // One byte was already consumed when c was read, so bad - 1 more makes bad in total.
            i += bad - 1;
            continue;
        }
        *p++ = '\\';
        if (e == 'u') {
            p = _json_put(p, "u00", 3);
            *p++ = kHexLower[c >> 4];
            *p++ = kHexLower[c & 15];
        } else {
            *p++ = e;
        }
    }
    *p++ = '"';
    _json_commit(req, p);
}

// A quoted string at resp_end; false when the room could not be had.
bool _json_string(apireq *req, const char *s, size_t len)
{
    // Goes on writing when the request already carries an error other than API_ERR_NOMEM. Callers
    // that must stop on any error have to test api_error themselves.
    char *p = out_room(req, len + 32);
    if (!p || req->api_error == API_ERR_NOMEM) return false;
    *p++ = '"';
    req->resp_end = p;
    _json_string_body(req, s, len);
    return req->api_error != API_ERR_NOMEM;
}

// Writes two upper-case digits per byte, so 0x3F becomes 3F. Missing data gives null, but a zero
// length with a data pointer gives an empty string. The caller must have reserved
// _json_hex_size(b) bytes plus whatever it adds after the value.
char *_json_hex(char *p, const api_blob *b)
{
    if (!b || !b->data) return _json_put(p, "null", 4);
    *p++ = '"';
    for (uint32_t k = 0; k < b->len; k++) {
        *p++ = kHexUpper[b->data[k] >> 4];
        *p++ = kHexUpper[b->data[k] & 15];
    }
    *p++ = '"';
    return p;
}

inline size_t _json_hex_size(const api_blob *b)
{
    // Must match what _json_hex writes: three bytes take 8 characters with the quotes, and null
    // takes 4. The length is widened first so that doubling it cannot wrap at 32 bits.
    return b && b->data ? 2 * size_t{b->len} + 2 : 4;
}

// Whether the field writes a member (count fields never do).
inline bool _json_writes(const apireq *req, const void *rec, const api_field_info &f)
{
    if (type_hidden(f.type) && !(req->encode_flags & API_ENCODE_HIDDEN)) return false;
    if (!type_has_value(f.type) || type_code(f.type) == API_TYPE_COUNT) return false;
    // An optional field with a null pointer is left out altogether, whereas a plain string field
    // that is null still gets a member with the value null.
    return !type_optional(f.type) || field_ptr(rec, f.offset) != nullptr;
}

// What the value writers need to frame one member: the head before the value and the separator
// after it. The struct owns nothing; name and sep must outlive it, and sep is empty for the last
// member written.
struct json_member {
    apireq *req;
    const char *name;
    size_t name_len;
    int depth;
    const char *sep; // "," or ""
    size_t sep_len;
};

// Room for the member head, extra bytes for its value and the separator;
// writes the head and returns the position after it.
char *_json_head(const json_member &m, size_t extra)
{
    // The spare 32 bytes cover the quotes, colon, separator, newline and NUL, so callers pass just
    // the size of their value as extra. For the name id at depth 0 this asks for 42 bytes plus
    // extra, and the head uses 8 of them.
    size_t room = m.name_len + 8 * _json_nonneg(m.depth + 1L) + 32 + extra;
    char *p = _json_room(m.req, room);
    if (!p) return nullptr;
    p = _json_blanks(p, 2 * (m.depth + 1));
    *p++ = '"';
    // The name is copied as it stands, without escaping. The head is not committed: the caller
    // must finish through _json_end_value or commit p before another writer runs.
    p = _json_put(p, m.name, m.name_len);
    p = _json_put(p, "\": ", 3);
    return p;
}

// Reserves nothing itself. It relies on the room its caller took, which must still hold the
// separator, a newline and the NUL.
inline void _json_end_value(const json_member &m, char *p)
{
    p = _json_put(p, m.sep, m.sep_len);
    *p++ = '\n';
    _json_commit(m.req, p);
}

// Separator and newline after a value written by another writer.
void _json_end_value(const json_member &m)
{
    // The other writer may have used up the room taken with the head, so the two extra bytes for
    // newline and NUL are reserved afresh.
    char *p = _json_room(m.req, m.sep_len + 2);
    if (p) _json_end_value(m, p);
}

void _json_word(const json_member &m, const char *word, size_t n)
{
    char *p = _json_head(m, n);
    if (p) _json_end_value(m, _json_put(p, word, n));
}

// One element of a text list: a JSON string, raw JSON, or null.
bool _json_list_element(apireq *req, const char *text, bool raw)
{
    // A null entry is written as null rather than skipped, so the later elements keep their
    // positions.
    if (!text) {
        api_outbuf(req, "null", 4);
        return req->api_error == API_ERR_NONE;
    }
    size_t n = strlen(text);
    if (raw) {
        api_outbuf(req, text, static_cast<uint32_t>(n));
        return req->api_error == API_ERR_NONE;
    }
    // _json_string reports failure for lack of memory alone, so the second test is what stops the
    // list on other errors.
    return _json_string(req, text, n) && req->api_error == API_ERR_NONE;
}

// The layout follows the count: none gives [], one stays on the member's line, and more put each
// element on a line of its own. At depth 0 the brackets of a longer list stand at 4 blanks and its
// elements at 6. A null list with a positive count yields that many nulls.
void _json_list(const json_member &m, char *const *list, int32_t n, bool raw)
{
    apireq *req = m.req;
    int d = m.depth;
    // API_EMPTY_ARRAY is a marker compared by address, so this test must come before list[0] is
    // read.
    if (n < 1 || list == API_EMPTY_ARRAY) {
        _json_word(m, "[]", 2);
        return;
    }
    char *p = _json_head(m, 2 * _json_nonneg(d + 2L) + 4);
    if (!p) return;
    if (n == 1) {
        *p++ = '[';
        // The element writer appends at resp_end, so the bracket has to be committed first and p
        // fetched again afterwards.
        _json_commit(req, p);
        if (!_json_list_element(req, list ? list[0] : nullptr, raw)) return;
        p = _json_room(req, m.sep_len + 3);
        if (p) {
            *p++ = ']';
            _json_end_value(m, p);
        }
        return;
    }
    *p++ = '\n';
    p = _json_blanks(p, 2 * (d + 2));
    p = _json_put(p, "[\n", 2);
    _json_commit(req, p);
    for (int32_t k = 0; k < n; k++) {
        p = _json_room(req, 2 * _json_nonneg(d + 3L) + 8);
        if (!p) return;
        _json_commit(req, _json_blanks(p, 2 * (d + 3)));
        if (!_json_list_element(req, list ? list[k] : nullptr, raw)) return;
        // Enough for a comma, a newline and the NUL. Any pointer held from before the element was
        // written is out of date.
        p = _json_room(req, 4);
        if (!p) return;
        if (k + 1 < n) *p++ = ',';
        *p++ = '\n';
        _json_commit(req, p);
    }
    p = _json_room(req, 2 * _json_nonneg(d + 2L) + m.sep_len + 4);
    if (!p) return;
    p = _json_blanks(p, 2 * (d + 2));
    *p++ = ']';
    _json_end_value(m, p);
}

// Declared ahead because the two are mutually recursive: _json_records writes each record with
// _json_encode, which calls _json_records for counted struct fields.
void _json_encode(apireq *req, const void *rec, const api_struct_info *info, int d,
                  const char *suffix, size_t suffix_len);

void _json_records(const json_member &m, const char *recs, int32_t n, const api_struct_info *ref)
{
    apireq *req = m.req;
    int d = m.depth;
    // Tested before the null pointer, so a null array with a count of zero is written as [] and
    // not as null.
    if (n < 1 || recs == API_EMPTY_ARRAY) {
        _json_word(m, "[]", 2);
        return;
    }
    // The records cannot be read, or would lie too deep to be written.
    if (!recs || !ref || d + 3 >= kJsonMaxDepth) {
        // The records would be written at d + 3. At depth 17 they land on 20 and are written; at
        // depth 18 they would land on 21, where _json_encode writes nothing, so the whole array
        // becomes null.
        _json_word(m, "null", 4);
        return;
    }
    char *p = _json_head(m, 2 * _json_nonneg(d + 2L) + 4);
    if (!p) return;
    *p++ = '\n';
    p = _json_blanks(p, 2 * (d + 2));
    p = _json_put(p, "[\n", 2);
    _json_commit(req, p);
    for (int32_t k = 0; k < n; k++) {
        bool last = k + 1 == n;
        // The records lie one after another, ref->size bytes apart. Each writes its own
        // indentation, because the output ends in a newline here, and puts its comma after the
        // closing brace through the suffix.
        _json_encode(req, recs + static_cast<size_t>(k) * ref->size, ref, d + 3, last ? "" : ",",
                     last ? 0 : 1);
        if (req->api_error != API_ERR_NONE) return;
    }
    p = _json_room(req, 2 * _json_nonneg(d + 2L) + m.sep_len + 4);
    if (!p) return;
    p = _json_blanks(p, 2 * (d + 2));
    *p++ = ']';
    _json_end_value(m, p);
}

// Unlike the other lists, an empty one still gets its brackets on separate lines, and the hex
// strings are not indented. A null pointer with a positive count writes null for each blob.
void _json_blobs(const json_member &m, const api_blob *blobs, int32_t n)
{
    apireq *req = m.req;
    int d = m.depth;
    if (blobs == API_EMPTY_ARRAY) n = 0;
    char *p = _json_head(m, 2 * _json_nonneg(d + 1L) + 4);
    if (!p) return;
    *p++ = '\n';
    p = _json_blanks(p, 2 * (d + 1));
    p = _json_put(p, "[\n", 2);
    _json_commit(req, p);
    for (int32_t k = 0; k < n; k++) {
        const api_blob *b = blobs ? &blobs[k] : nullptr;
        p = _json_room(req, _json_hex_size(b) + 4);
        if (!p) return;
        p = _json_hex(p, b);
        if (k + 1 < n) *p++ = ',';
        *p++ = '\n';
        _json_commit(req, p);
    }
    p = _json_room(req, 2 * _json_nonneg(d + 1L) + m.sep_len + 4);
    if (!p) return;
    // The closing bracket's position depends on the count. At depth 1 the opening bracket stands
    // at 4 blanks; the closing one stands at 4 for a single blob and at 2 for several.
    p = _json_blanks(p, n < 2 ? 2 * (d + 1) : 2 * d);
    *p++ = ']';
    _json_end_value(m, p);
}

// Writes one record: the opening brace, the fields in table order, then the closing brace with the
// suffix and a newline. A count field is held back and handed to the field after it. On an error
// the text stops where it is, with the brace left open.
void _json_encode(apireq *req, const void *rec, const api_struct_info *info, int d,
                  const char *suffix, size_t suffix_len)
{
    // Nothing is written here, not even the suffix. The writers that have already put out a member
    // name therefore test the depth first and write null themselves.
    if (d >= kJsonMaxDepth) return;
    // info is read before rec is tested, so it must be valid even for a null record.
    char *p = _json_room(req, 2 * (_json_nonneg(2L * d + info->size + 16)) + suffix_len);
    if (!p) return;
    if (!rec) {
        p = _json_put(p, "null", 4);
        p = _json_put(p, suffix, suffix_len);
        *p++ = '\n';
        _json_commit(req, p);
        return;
    }
    // Indents just at the start of a line. An array element follows a newline and gets its blanks;
    // a nested struct follows its member name, so its brace stays on that line. The resp_start
    // test keeps p[-1] inside the buffer.
    if (d > 0 && p > req->resp_start && p[-1] == '\n') p = _json_blanks(p, 2 * d);
    p = _json_put(p, "{\n", 2);
    _json_commit(req, p);

    const api_field_info *fields = info->fields;
    int32_t last = -1;
    // Finds the last field that yields a member, so that no comma is left before the closing
    // brace. With id, name and an absent optional phone, last is 1: id gets a comma and name does
    // not. It stays -1 when nothing is written.
    for (int32_t i = info->field_count - 1; i >= 0; i--)
        if (_json_writes(req, rec, fields[i])) {
            last = i;
            break;
        }

    // Set when a count has been read and not yet used; count is meaningful just while this is true
    // or has been passed on as after_count.
    bool pending = false;
    int32_t count = 0;
    for (int32_t i = 0; i < info->field_count; i++) {
        const api_field_info &f = fields[i];
        uint32_t t = f.type;
        uint32_t code = type_code(t);
        if (type_hidden(t) && !(req->encode_flags & API_ENCODE_HIDDEN)) continue;
        if (!type_has_value(t)) continue;
        if (code == API_TYPE_COUNT) {
            count = field_get<int32_t>(rec, f.offset);
            pending = true;
            continue;
        }
        if (type_optional(t) && !field_ptr(rec, f.offset)) {
            // An absent array uses up its count, which would otherwise turn the next field into an
            // array.
            pending = false;
            continue;
        }
        json_member m{req, f.name, strlen(f.name), d, i < last ? "," : "", i < last ? 1u : 0u};
        // The count applies to this field alone, so it is taken over and cleared before the value
        // is written.
        bool after_count = pending;
        pending = false;
        switch (code) {
        case API_TYPE_INT: {
            const char *v = scalar_addr(rec, f);
            // A date and time field holds a datetime_t and is written as quoted text; other fields
            // of this type hold a 32-bit number, written bare.
            if (type_datetime(t)) {
                datetime_t when;
                memcpy(&when, v, sizeof when);
                char text[64];
                time_t_to_dateTimestr(static_cast<time_t>(when), 1, text);
                size_t n = strnlen(text, sizeof text - 1);
                if (!(p = _json_head(m, n + 4))) return;
                *p++ = '"';
                p = _json_put(p, text, n);
                *p++ = '"';
            } else {
                int32_t value;
                memcpy(&value, v, sizeof value);
                if (!(p = _json_head(m, kIntTextMax))) return;
                p = format_int32(p, value);
            }
            _json_end_value(m, p);
            break;
        }
        case API_TYPE_ENUM: {
            int32_t value;
            memcpy(&value, scalar_addr(rec, f), sizeof value);
            const char *name =
                f.ref ? api_enum_to_string(static_cast<const api_enum_entry *>(f.ref), value)
                      : nullptr;
            size_t n = name ? strlen(name) : 0;
            if (!(p = _json_head(m, n + kIntTextMax + 4))) return;
            *p++ = '"';
            if (name) {
                p = _json_put(p, name, n);
            } else {
                // A value without a name is kept readable as its number and a question mark, in
                // quotes: 7 becomes "7?".
                p = format_int32(p, value);
                *p++ = '?';
            }
            *p++ = '"';
            _json_end_value(m, p);
            break;
        }
        case API_TYPE_STRING:
        case API_TYPE_RAWJSON: {
            bool raw = code == API_TYPE_RAWJSON;
            // After a count the field holds a list of texts (simple format).
            if (after_count) {
                _json_list(m, field_get<char **>(rec, f.offset), count, raw);
                break;
            }
            const char *text = field_get<const char *>(rec, f.offset);
            if (!text) {
                _json_word(m, "null", 4);
                break;
            }
            size_t n = strlen(text);
            // The 32 spare bytes are what _json_string_body counts on for its first escape, the
            // closing quote and the NUL.
            if (!(p = _json_head(m, n + 32))) return;
            if (raw) {
                // Raw JSON goes out without quotes or escapes, so the field must already hold a
                // valid JSON value.
                _json_end_value(m, _json_put(p, text, n));
                break;
            }
            *p++ = '"';
            req->resp_end = p;
            _json_string_body(req, text, n);
            if (req->api_error != API_ERR_NONE) return;
            _json_end_value(m);
            break;
        }
        case API_TYPE_STRINGLIST:
            // A list without a count before it has no known length and is written as [].
            _json_list(m, field_get<char **>(rec, f.offset), after_count ? count : 0, false);
            break;
        case API_TYPE_BOOL: {
            int32_t value;
            memcpy(&value, scalar_addr(rec, f), sizeof value);
            _json_word(m, value ? "true" : "false", value ? 4 : 5);
            break;
        }
        case API_TYPE_DOUBLE: {
            double value;
            memcpy(&value, scalar_addr(rec, f), sizeof value);
            if (!(p = _json_head(m, kDoubleTextMax))) return;
            _json_end_value(m, format_double(p, value));
            break;
        }
        case API_TYPE_INT64: {
            int64_t value;
            memcpy(&value, scalar_addr(rec, f), sizeof value);
            if (!(p = _json_head(m, kIntTextMax))) return;
            _json_end_value(m, format_int64(p, value));
            break;
        }
        case API_TYPE_STRUCT: {
            const auto *ref = static_cast<const api_struct_info *>(f.ref);
            const char *sub = static_cast<const char *>(field_ptr(rec, f.offset));
            if (after_count) {
                _json_records(m, sub, count, ref);
                break;
            }
            // The nested record would be written at d + 1, so a struct field at depth 20 becomes
            // null.
            if (!sub || !ref || sub == API_EMPTY_ARRAY || d + 1 >= kJsonMaxDepth) {
                _json_word(m, "null", 4);
                break;
            }
            if (!(p = _json_head(m, 0))) return;
            _json_commit(req, p);
            // The separator travels as the suffix, so the nested record writes the comma and
            // newline after its own brace and _json_end_value must not follow.
            _json_encode(req, sub, ref, d + 1, m.sep, m.sep_len);
            break;
        }
        case API_TYPE_HEXBLOB: {
            if (after_count) {
                // An optional array is reached through the pointer stored in the field. Otherwise
                // the blobs begin at the field's own address inside the record, and
                // blobs_in_record settles how many are read.
                if (type_optional(t))
                    _json_blobs(m, static_cast<const api_blob *>(field_ptr(rec, f.offset)), count);
                else
                    _json_blobs(m, reinterpret_cast<const api_blob *>(field_addr(rec, f.offset)),
                                blobs_in_record(info, f.offset, count));
                break;
            }
            api_blob b;
            memcpy(&b, scalar_addr(rec, f), sizeof b);
            if (!(p = _json_head(m, _json_hex_size(&b)))) return;
            _json_end_value(m, _json_hex(p, &b));
            break;
        }
        default:
            break;
        }
        // The value writers return nothing, so an error inside one of them shows up here and ends
        // the record before the next member.
        if (req->api_error != API_ERR_NONE) return;
    }

    p = _json_room(req, 2 * _json_nonneg(d + 16L) + suffix_len);
    if (!p) return;
    p = _json_blanks(p, 2 * d);
    *p++ = '}';
    p = _json_put(p, suffix, suffix_len);
    *p++ = '\n';
    _json_commit(req, p);
}

} // namespace

extern "C" {

void api_out_str_JSON(apireq *req, const char *text, int32_t len)
{
    if (!text) {
        char *p = out_room(req, 8);
        if (p && req->api_error != API_ERR_NOMEM) _json_commit(req, _json_put(p, "null", 4));
        return;
    }
    // The text is taken by length and needs no NUL at its end. A negative length counts as zero
    // and gives an empty string.
    _json_string(req, text, len < 0 ? 0 : static_cast<size_t>(len));
}

void JSON_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                 const char *suffix)
{
    if (!suffix) suffix = "";
    _json_encode(req, rec, info, depth, suffix, strlen(suffix));
}

// Wraps the record in an object with a single member, name, and writes it one level deeper on the
// line below the name. The name is not escaped. Without a name this is plain JSON_encode.
void JSON_encode_wrap(apireq *req, const void *rec, const api_struct_info *info, int depth,
                      const char *name, const char *suffix)
{
    if (!name) {
        JSON_encode(req, rec, info, depth, suffix);
        return;
    }
    if (!suffix) suffix = "";
    size_t name_len = strlen(name);
    size_t suffix_len = strlen(suffix);
    char *p = _json_room(req, 8 * _json_nonneg(depth) + 32 + name_len + suffix_len);
    if (!p) return;
    p = _json_blanks(p, 2 * depth);
    p = _json_put(p, "{\n", 2);
    p = _json_blanks(p, 2 * (depth + 1));
    *p++ = '"';
    p = _json_put(p, name, name_len);
    p = _json_put(p, "\":\n", 3);
    // With depth 20 the record would fall on 21, where _json_encode returns at once. The null is
    // written here so that the name still has a value, and the call below then adds nothing.
    if (depth + 1 >= kJsonMaxDepth) {
        p = _json_put(p, "null", 4);
        p = _json_put(p, suffix, suffix_len);
        *p++ = '\n';
    }
    _json_commit(req, p);
    _json_encode(req, rec, info, depth + 1, suffix, suffix_len);
    // After an error in the record no room is given, so the outer brace stays open.
    p = _json_room(req, 2 * _json_nonneg(depth) + 4);
    if (!p) return;
    p = _json_blanks(p, 2 * depth);
    p = _json_put(p, "}\n", 2);
    _json_commit(req, p);
}

} // extern "C"
