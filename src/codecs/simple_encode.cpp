// The simple key=value output of described records: one line per value, keys
// spelling the path to it (door_name, doors_0_name, tags_2), values escaped
// the way form encoding does.  The answer of simple-format requests and the
// body of simple-format client calls.  Runs on the thread that holds the
// request; the key prefix is one pool buffer per top-level call, extended
// and cut back in place during the recursion.
#include "apiutil.h"
#include "codecs/text_codecs.h"
#include "types/types.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

constexpr int kSimpleMaxDepth = 21;
constexpr int32_t kSimplePrefixSize = 1024;
constexpr char kHexLower[] = "0123456789abcdef";

// Bytes that travel as %xx: controls, bytes above 0x7E and the characters
// that delimit or escape values.
constexpr std::array<bool, 256> kSimpleEscaped = [] {
    std::array<bool, 256> t{};
    for (int i = 0; i < 256; i++)
        t[i] = i < 0x20 || i > 0x7E;
    t['&'] = t['"'] = t['='] = t['+'] = t['%'] = true;
    return t;
}();

size_t _simple_encode_escaped_length(const unsigned char *text, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        n += kSimpleEscaped[text[i]] ? 3 : 1;
    return n;
}

bool _simple_encode_hidden(const apireq *req, uint32_t type)
{
    return type_hidden(type) && !(req->encode_flags & API_ENCODE_HIDDEN);
}

std::string_view _simple_encode_prefix(const simple_key_prefix *kp)
{
    return {kp->text, static_cast<size_t>(kp->length)};
}

// Appends sep (when the prefix is not empty) and part to the key prefix,
// growing its pool buffer when the path would not fit.  Returns the length
// to cut back to, or -1 after marking the request out of memory.
int32_t _simple_encode_push(apireq *req, simple_key_prefix *kp, std::string_view part)
{
    int32_t before = kp->length;
    std::string_view sep = before > 0 && kp->separator ? kp->separator : "";
    int64_t need = static_cast<int64_t>(before) + sep.size() + part.size() + 1;
    if (need > kp->capacity) {
        if (need > INT32_MAX / 2) {
            req->api_error = API_ERR_NOMEM;
            return -1;
        }
        int64_t capacity = std::max<int64_t>(need, 2 * static_cast<int64_t>(kp->capacity));
        auto *grown =
            static_cast<char *>(nb_realloc(&req->mem, kp->text, static_cast<size_t>(capacity)));
        if (!grown) {
            req->api_error = API_ERR_NOMEM;
            return -1;
        }
        kp->text = grown;
        kp->capacity = static_cast<int32_t>(capacity);
    }
    char *p = kp->text + before;
    p = put(p, sep);
    p = put(p, part);
    *p = '\0';
    kp->length = static_cast<int32_t>(p - kp->text);
    return before;
}

void _simple_encode_pop(simple_key_prefix *kp, int32_t length)
{
    kp->length = length;
    kp->text[length] = '\0';
}

// The key "prefix_name=" (or "name=" under an empty prefix), with an
// optional "_index" after the name.
char *_simple_encode_key(char *p, const simple_key_prefix *kp, std::string_view name, int64_t index)
{
    std::string_view prefix = _simple_encode_prefix(kp);
    p = put(p, prefix);
    if (!prefix.empty()) p = put(p, '_');
    p = put(p, name);
    if (index >= 0) {
        p = put(p, '_');
        p = put_int(p, index);
    }
    return put(p, '=');
}

size_t _simple_encode_key_room(const simple_key_prefix *kp, std::string_view name)
{
    return static_cast<size_t>(kp->length) + name.size() + kIntTextMax + 4;
}

// An escaped, quoted value (or null) followed by a line feed, after an
// optional key.
void _simple_encode_text_line(apireq *req, const simple_key_prefix *kp, std::string_view name,
                              int64_t index, bool key, const char *text, size_t len)
{
    size_t value =
        text ? _simple_encode_escaped_length(reinterpret_cast<const unsigned char *>(text), len) + 2
             : 4;
    char *p = resp_reserve(req, (key ? _simple_encode_key_room(kp, name) : 0) + value + 2);
    if (!p) return;
    if (key) p = _simple_encode_key(p, kp, name, index);
    if (!text) {
        p = put(p, "null");
    } else {
        p = put(p, '"');
        for (size_t i = 0; i < len; i++) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c == ' ') {
                *p++ = '+';
            } else if (kSimpleEscaped[c]) {
                *p++ = '%';
                *p++ = kHexLower[c >> 4];
                *p++ = kHexLower[c & 15];
            } else {
                *p++ = static_cast<char>(c);
            }
        }
        p = put(p, '"');
    }
    resp_commit(req, put(p, '\n'));
}

// The value of a number-like field and its line feed.
void _simple_encode_scalar(apireq *req, const api_field_info &f, const char *value)
{
    uint32_t code = type_code(f.type);
    const char *enum_name = nullptr;
    if (code == API_TYPE_ENUM)
        enum_name = api_enum_to_string(static_cast<const api_enum_entry *>(f.ref),
                                       field_get<int32_t>(value, 0));
    char *p = resp_reserve(req, kDoubleTextMax + text_length(enum_name) + 8);
    if (!p) return;
    switch (code) {
    case API_TYPE_INT:
        if (type_datetime(f.type)) {
            p = put(p, '"');
            p = put_datetime(p, field_get<datetime_t>(value, 0));
            p = put(p, '"');
        } else {
            p = put_int(p, field_get<int32_t>(value, 0));
        }
        break;
    case API_TYPE_ENUM:
        // Enumeration names are written as they are, without escapes.
        p = put(p, '"');
        if (enum_name) {
            p = put(p, std::string_view(enum_name));
        } else {
            p = put_int(p, field_get<int32_t>(value, 0));
            p = put(p, '?');
        }
        p = put(p, '"');
        break;
    case API_TYPE_BOOL:
        p = put(p, field_get<int32_t>(value, 0) ? "true" : "false");
        break;
    case API_TYPE_DOUBLE:
        p = put_double(p, field_get<double>(value, 0));
        break;
    case API_TYPE_INT64:
        p = put_int(p, field_get<int64_t>(value, 0));
        break;
    default:
        break;
    }
    resp_commit(req, put(p, '\n'));
}

// "key=null" for an array that arrived present and empty.
void _simple_encode_null_line(apireq *req, std::string_view key_prefix, const simple_key_prefix *kp,
                              std::string_view name)
{
    char *p = resp_reserve(req, key_prefix.size() + _simple_encode_key_room(kp, name) + 8);
    if (!p) return;
    p = name.empty() ? put(put(p, key_prefix), '=') : _simple_encode_key(p, kp, name, -1);
    resp_commit(req, put(p, "null\n"));
}

void _simple_encode_array(apireq *req, const void *rec, const api_struct_info *info,
                          const api_field_info &f, int32_t n, const simple_key_prefix *kp)
{
    uint32_t code = type_code(f.type);
    std::string_view name = f.name;
    const void *stored = readable(field_ptr(rec, f.offset));
    if (code == API_TYPE_HEXBLOB) {
        // Blobs behind the pointer when optional, otherwise in the record
        // from the field on (never more than the record holds).
        const api_blob *blobs;
        if (type_optional(f.type)) {
            blobs = static_cast<const api_blob *>(stored);
        } else {
            blobs = reinterpret_cast<const api_blob *>(field_addr(rec, f.offset));
            n = blobs_in_record(info, f.offset, n);
        }
        for (int32_t i = 0; i < n && req->api_error == API_ERR_NONE; i++) {
            api_blob blob = {};
            if (blobs) memcpy(&blob, blobs + i, sizeof blob);
            _simple_encode_text_line(req, kp, name, i, true,
                                     reinterpret_cast<const char *>(blob.data), blob.len);
        }
        return;
    }
    auto items = static_cast<char *const *>(stored);
    for (int32_t i = 0; i < n && req->api_error == API_ERR_NONE; i++) {
        const char *item = items ? items[i] : nullptr;
        _simple_encode_text_line(req, kp, name, i, true, item, text_length(item));
    }
}

} // namespace
} // namespace apiutil

using namespace apiutil;

extern "C" {

void api_out_str_simple(apireq *req, const char *text, int32_t len)
{
    if (req->api_error == API_ERR_NOMEM) return;
    size_t n = text && len > 0 ? static_cast<size_t>(len) : 0;
    size_t room =
        text ? _simple_encode_escaped_length(reinterpret_cast<const unsigned char *>(text), n) + 2
             : 4;
    char *p = out_room(req, room);
    if (!p) return;
    if (!text) {
        resp_commit(req, put(p, "null"));
        return;
    }
    p = put(p, '"');
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ') {
            *p++ = '+';
        } else if (kSimpleEscaped[c]) {
            *p++ = '%';
            *p++ = kHexLower[c >> 4];
            *p++ = kHexLower[c & 15];
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    resp_commit(req, put(p, '"'));
}

void simple_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                   simple_key_prefix *kp, const char *suffix)
{
    if (depth >= kSimpleMaxDepth || req->api_error != API_ERR_NONE) return;
    if (!rec) {
        std::string_view tail = suffix ? suffix : "";
        char *p = resp_reserve(req, static_cast<size_t>(kp->length) + tail.size() + 8);
        if (!p) return;
        p = put(p, _simple_encode_prefix(kp));
        p = put(p, "=null");
        p = put(p, tail);
        resp_commit(req, put(p, '\n'));
        return;
    }
    bool counted = false; // a count field is pending for the next array field
    int32_t count = 0;
    for (int32_t i = 0; i < info->field_count && req->api_error == API_ERR_NONE; i++) {
        const api_field_info &f = info->fields[i];
        uint32_t code = type_code(f.type);
        std::string_view name = f.name;
        // A count is read even when flagged hidden: it carries no value of
        // its own, and the array after it decides what shows.
        if (code == API_TYPE_COUNT) {
            counted = true;
            count = field_get<int32_t>(rec, f.offset);
            continue;
        }
        if (_simple_encode_hidden(req, f.type)) continue;
        if (type_optional(f.type) && !field_ptr(rec, f.offset)) {
            counted = false;
            continue;
        }
        if (!type_has_value(f.type)) continue;
        switch (code) {
        case API_TYPE_INT:
        case API_TYPE_ENUM:
        case API_TYPE_BOOL:
        case API_TYPE_DOUBLE:
        case API_TYPE_INT64: {
            char *p = resp_reserve(req, _simple_encode_key_room(kp, name));
            if (!p) return;
            resp_commit(req, _simple_encode_key(p, kp, name, -1));
            _simple_encode_scalar(req, f, scalar_addr(rec, f));
            break;
        }
        case API_TYPE_STRING:
        case API_TYPE_RAWJSON:
        case API_TYPE_HEXBLOB:
        case API_TYPE_STRINGLIST: {
            if (counted) {
                counted = false;
                if (count > 0)
                    _simple_encode_array(req, rec, info, f, count, kp);
                else if (code == API_TYPE_STRINGLIST && is_empty_array(field_ptr(rec, f.offset)))
                    _simple_encode_null_line(req, {}, kp, name);
                break;
            }
            if (code == API_TYPE_STRINGLIST) {
                // Without a count a list has no length; only an empty list
                // that arrived as such is written.
                if (is_empty_array(field_ptr(rec, f.offset)))
                    _simple_encode_null_line(req, {}, kp, name);
                break;
            }
            if (code == API_TYPE_HEXBLOB) {
                api_blob blob;
                memcpy(&blob, scalar_addr(rec, f), sizeof blob);
                _simple_encode_text_line(req, kp, name, -1, true,
                                         reinterpret_cast<const char *>(blob.data), blob.len);
                break;
            }
            const char *text = field_get<const char *>(rec, f.offset);
            _simple_encode_text_line(req, kp, name, -1, true, text, text_length(text));
            break;
        }
        case API_TYPE_STRUCT: {
            auto nested = static_cast<const api_struct_info *>(f.ref);
            const void *target = field_ptr(rec, f.offset);
            int32_t keep = _simple_encode_push(req, kp, name);
            if (keep < 0) return;
            if (!counted) {
                simple_encode(req, readable(target), nested, depth + 1, kp, "");
            } else if (count > 0) {
                auto base = static_cast<const char *>(readable(target));
                for (int32_t k = 0; k < count && req->api_error == API_ERR_NONE; k++) {
                    char index[kIntTextMax];
                    char *end = put_int(index, k);
                    int32_t at = _simple_encode_push(req, kp, std::string_view(index, end - index));
                    if (at < 0) return;
                    simple_encode(req,
                                  base ? base + static_cast<size_t>(k) * nested->size : nullptr,
                                  nested, depth + 3, kp, "");
                    _simple_encode_pop(kp, at);
                }
            } else if (is_empty_array(target)) {
                _simple_encode_null_line(req, _simple_encode_prefix(kp), kp, {});
            }
            _simple_encode_pop(kp, keep);
            counted = false;
            break;
        }
        default:
            break;
        }
    }
}

void simple_encode_wrap(apireq *req, const void *rec, const api_struct_info *info, int depth,
                        const char *prefix, const char *suffix)
{
    simple_key_prefix kp = {};
    kp.capacity = kSimplePrefixSize;
    kp.separator = "_";
    size_t len = prefix ? strlen(prefix) : 0;
    if (len + 1 > static_cast<size_t>(kp.capacity)) {
        if (len >= static_cast<size_t>(INT32_MAX) / 2) {
            req->api_error = API_ERR_NOMEM;
            return;
        }
        kp.capacity = static_cast<int32_t>(len + 1);
    }
    kp.text = static_cast<char *>(nb_malloc0(&req->mem, static_cast<size_t>(kp.capacity)));
    if (!kp.text) {
        req->api_error = API_ERR_NOMEM;
        return;
    }
    if (prefix) {
        memcpy(kp.text, prefix, len + 1);
        kp.length = static_cast<int32_t>(len);
        depth++;
    }
    simple_encode(req, rec, info, depth, &kp, suffix ? suffix : "");
}

} // extern "C"
