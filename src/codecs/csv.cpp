// CSV output of described records for spreadsheets: one header line naming
// the columns, then one row per record, arrays of records spread over rows.
// The header and each row are assembled in heap scratch buffers that live
// for one CSV_encode call; every finished line reaches the response buffer
// in one append.  Runs on the thread that holds the request.
#include "apiutil.h"
#include "codecs/text_codecs.h"
#include "foundation/foundation.h"
#include "types/types.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

constexpr std::string_view kCsvJsonOption = "&csvtype=json&";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Scratch sizes; the buffers grow in KiB steps when a line needs more.
constexpr size_t kCsvHeaderSize = 256;
constexpr size_t kCsvPrefixSize = 128;
constexpr size_t kCsvRowSize = 1024;

// Room for n more bytes at b->pos, or null after the request has been
// marked out of memory.
char *_csv_reserve(csv_ctx *ctx, buf *b, size_t n)
{
    if (n >= static_cast<size_t>(INT32_MAX) / 2) {
        if (ctx->req) ctx->req->api_error = API_ERR_NOMEM;
        return nullptr;
    }
    if (static_cast<int64_t>(n) < b->end - b->pos) return b->pos;
    // Ask for as much again as the line holds, so that a long header or row
    // is not moved for every cell.
    size_t used = static_cast<size_t>(b->pos - b->start);
    auto room =
        static_cast<int32_t>(std::min(std::max(n, used), static_cast<size_t>(INT32_MAX) / 2));
    bool ok = buf_make_room(b, room) == 0 ||
              (room != static_cast<int32_t>(n) && buf_make_room(b, static_cast<int32_t>(n)) == 0);
    if (!ok && ctx->req) ctx->req->api_error = API_ERR_NOMEM;
    return ok ? b->pos : nullptr;
}

void _csv_commit(buf *b, char *p)
{
    *p = '\0';
    b->pos = p;
}

void _csv_put(csv_ctx *ctx, buf *b, std::string_view text)
{
    char *p = _csv_reserve(ctx, b, text.size());
    if (p) _csv_commit(b, put(p, text));
}

std::string_view _csv_prefix(const csv_ctx *ctx)
{
    if (!ctx->name_prefix.start) return {};
    return {ctx->name_prefix.start,
            static_cast<size_t>(ctx->name_prefix.pos - ctx->name_prefix.start)};
}

std::string_view _csv_separator(const csv_ctx *ctx)
{
    return ctx->separator ? ctx->separator : "";
}

// One header cell: lead, the name prefix and a dot when it is not empty,
// open, the name, close, suffix.
char *_csv_column(csv_ctx *ctx, std::string_view lead, bool dot, std::string_view open,
                  std::string_view name, std::string_view close, std::string_view suffix)
{
    std::string_view prefix = _csv_prefix(ctx);
    char *p = _csv_reserve(ctx, &ctx->header,
                           lead.size() + prefix.size() + open.size() + name.size() + close.size() +
                               suffix.size() + 2);
    if (!p) return ctx->header.pos;
    p = put(p, lead);
    p = put(p, prefix);
    if (dot && !prefix.empty()) p = put(p, '.');
    p = put(p, open);
    p = put(p, name);
    p = put(p, close);
    p = put(p, suffix);
    _csv_commit(&ctx->header, p);
    return p;
}

// Adds ".name" (or "name" to an empty prefix); returns the length to cut
// back to.
size_t _csv_push_prefix(csv_ctx *ctx, std::string_view name)
{
    size_t before = _csv_prefix(ctx).size();
    char *p = _csv_reserve(ctx, &ctx->name_prefix, name.size() + 2);
    if (!p) return before;
    if (before) p = put(p, '.');
    _csv_commit(&ctx->name_prefix, put(p, name));
    return before;
}

void _csv_pop_prefix(csv_ctx *ctx, size_t length)
{
    if (ctx->name_prefix.start) _csv_commit(&ctx->name_prefix, ctx->name_prefix.start + length);
}

bool _csv_hidden(const apireq *req, uint32_t type)
{
    return type_hidden(type) && !(req->encode_flags & API_ENCODE_HIDDEN);
}

// Kinds that take the length of a pending count.
bool _csv_array_kind(uint32_t code)
{
    return code == API_TYPE_STRING || code == API_TYPE_RAWJSON || code == API_TYPE_HEXBLOB ||
           code == API_TYPE_STRINGLIST || code == API_TYPE_STRUCT;
}

// The options may already have been decoded, which cuts them at every "&"
// and "=" with a NUL; such a cut still counts as the separator it replaced.
bool _csv_json_mode(const apireq *req)
{
    if (!req->http_env) return false;
    size_t len =
        req->http_env_len > 0 ? static_cast<size_t>(req->http_env_len) : strlen(req->http_env);
    const char *env = req->http_env;
    size_t n = kCsvJsonOption.size();
    for (size_t i = 0; i + n <= len; i++) {
        size_t k = 0;
        for (; k < n; k++) {
            char want = kCsvJsonOption[k];
            char have = env[i + k];
            if (have == want || (have == '\0' && (want == '&' || want == '='))) continue;
            break;
        }
        if (k == n) return true;
    }
    return false;
}

// "%i%s" into the row.
void _csv_int_cell(csv_ctx *ctx, int64_t value, std::string_view suffix)
{
    char *p = _csv_reserve(ctx, &ctx->row, kIntTextMax + suffix.size());
    if (p) _csv_commit(&ctx->row, put(put_int(p, value), suffix));
}

void _csv_datetime_cell(csv_ctx *ctx, datetime_t t, std::string_view suffix)
{
    char *p = _csv_reserve(ctx, &ctx->row, kDateTimeBuffer + suffix.size() + 2);
    if (!p) return;
    p = put(p, '"');
    p = put_datetime(p, t);
    p = put(p, '"');
    _csv_commit(&ctx->row, put(p, suffix));
}

// A date-time text as date, blank, time; a text too short to hold a time
// part goes in unchanged.
void _csv_datetime_text(csv_ctx *ctx, const char *text)
{
    size_t len = strlen(text);
    if (len < 12) {
        buf_out_str_CSV(ctx, &ctx->row, text, static_cast<int32_t>(len));
        return;
    }
    char cell[24];
    size_t time_len = std::min<size_t>(len - 11, 10);
    memcpy(cell, text, 10);
    cell[10] = ' ';
    memcpy(cell + 11, text + 11, time_len);
    buf_out_str_CSV(ctx, &ctx->row, cell, static_cast<int32_t>(11 + time_len));
}

// A blob as uppercase hexadecimal, quoted by the same rules as a text.
void _csv_blob(csv_ctx *ctx, const api_blob *blob)
{
    if (!blob || !blob->data) return;
    size_t len = blob->len;
    char *p = _csv_reserve(ctx, &ctx->row, 4 * len + 32);
    if (!p) return;
    char sep = ctx->separator ? ctx->separator[0] : '\0';
    bool digits = ctx->text_number && len > 0;
    bool quote = false;
    for (size_t i = 0; i < len; i++) {
        const unsigned nibbles[2] = {static_cast<unsigned>(blob->data[i] >> 4),
                                     static_cast<unsigned>(blob->data[i] & 15)};
        for (unsigned nibble : nibbles) {
            if (nibble > 9 && nibble != 14) digits = false;
            if (sep && kHexUpper[nibble] == sep) quote = true;
        }
    }
    if (digits)
        p = put(p, "\"=\"\"");
    else if (quote)
        p = put(p, '"');
    for (size_t i = 0; i < len; i++) {
        *p++ = kHexUpper[blob->data[i] >> 4];
        *p++ = kHexUpper[blob->data[i] & 15];
    }
    if (digits)
        p = put(p, "\"\"\"");
    else if (quote)
        p = put(p, '"');
    _csv_commit(&ctx->row, p);
}

// Appends a finished line to the response in one piece.  The response
// grows geometrically: a table of many rows must not move the whole text
// for every row.
void _csv_append(apireq *req, const char *data, size_t len)
{
    if (req->api_error == API_ERR_NOMEM) return;
    char *p = out_room(req, len);
    if (p) resp_commit(req, put(p, std::string_view(data, len)));
}

void _csv_end_row(apireq *req, csv_ctx *ctx)
{
    _csv_put(ctx, &ctx->row, ctx->row_end ? ctx->row_end : "");
    if (ctx->row.start) {
        _csv_append(req, ctx->row.start, static_cast<size_t>(ctx->row.pos - ctx->row.start));
        _csv_commit(&ctx->row, ctx->row.start);
    }
}

// The cells of one scalar field.  A null record gives an empty cell; an
// absent optional value is written as if it were zero.
void _csv_scalar(csv_ctx *ctx, const void *rec, const api_field_info &f, std::string_view x)
{
    uint32_t code = type_code(f.type);
    if (!rec) {
        _csv_put(ctx, &ctx->row, x);
        return;
    }
    const char *value = scalar_addr(rec, f);
    auto i32 = [&] { return value ? field_get<int32_t>(value, 0) : 0; };
    switch (code) {
    case API_TYPE_INT:
        if (type_datetime(f.type))
            _csv_datetime_cell(ctx, value ? field_get<datetime_t>(value, 0) : 0, x);
        else
            _csv_int_cell(ctx, i32(), x);
        break;
    case API_TYPE_INT64:
        _csv_int_cell(ctx, value ? field_get<int64_t>(value, 0) : 0, x);
        break;
    case API_TYPE_DOUBLE: {
        char *p = _csv_reserve(ctx, &ctx->row, kDoubleTextMax + x.size());
        if (p)
            _csv_commit(&ctx->row,
                        put(put_double(p, value ? field_get<double>(value, 0) : 0.0), x));
        break;
    }
    case API_TYPE_BOOL:
        _csv_put(ctx, &ctx->row, i32() ? "true" : "false");
        _csv_put(ctx, &ctx->row, x);
        break;
    case API_TYPE_ENUM: {
        int32_t v = i32();
        const char *name = api_enum_to_string(static_cast<const api_enum_entry *>(f.ref), v);
        if (name) {
            buf_out_str_CSV(ctx, &ctx->row, name, static_cast<int32_t>(strlen(name)));
            _csv_put(ctx, &ctx->row, x);
        } else {
            char *p = _csv_reserve(ctx, &ctx->row, kIntTextMax + x.size() + 1);
            if (p) _csv_commit(&ctx->row, put(put(put_int(p, v), '?'), x));
        }
        break;
    }
    default:
        break;
    }
}

// Texts of a list in one cell, joined by the item separator.
void _csv_joined_texts(csv_ctx *ctx, char *const *items, int32_t n)
{
    for (int32_t k = 0; k < n; k++) {
        if (k > 0) _csv_put(ctx, &ctx->row, ctx->item_separator ? ctx->item_separator : "");
        const char *item = items ? items[k] : nullptr;
        if (item) buf_out_str_CSV(ctx, &ctx->row, item, static_cast<int32_t>(strlen(item)));
    }
}

void _csv_string_list(apireq *req, csv_ctx *ctx, const void *rec, const api_field_info &f,
                      int32_t n, std::string_view x)
{
    std::string_view sep = _csv_separator(ctx);
    auto items = rec ? static_cast<char *const *>(readable(field_ptr(rec, f.offset))) : nullptr;
    ctx->array_level++;
    if (ctx->array_level == 2 && !ctx->json_mode) {
        // A list inside an element of a top-level array shows one item per
        // row of that element.
        ctx->expansion_count = std::max(ctx->expansion_count, n);
        int32_t k = ctx->expansion_row;
        if (k < n) {
            _csv_int_cell(ctx, k, sep);
            const char *item = items ? items[k] : nullptr;
            if (item) buf_out_str_CSV(ctx, &ctx->row, item, static_cast<int32_t>(strlen(item)));
        } else {
            _csv_put(ctx, &ctx->row, sep);
        }
    } else {
        _csv_joined_texts(ctx, items, n);
    }
    _csv_put(ctx, &ctx->row, x);
    ctx->array_level--;
    (void)req;
}

// Elements of a nested array as one-line JSON objects in one cell.  The JSON
// encoder writes at the end of the response buffer, which is cut back after
// the text has been copied into the row.
void _csv_json_cell(apireq *req, csv_ctx *ctx, const char *base, const api_struct_info *nested,
                    int32_t n)
{
    for (int32_t j = 0; j < n && req->api_error == API_ERR_NONE; j++) {
        size_t mark = req->resp_start ? static_cast<size_t>(req->resp_end - req->resp_start) : 0;
        const void *element = base ? base + static_cast<size_t>(j) * nested->size : nullptr;
        JSON_encode(req, element, nested, 0, j + 1 < n ? "," : "");
        if (!req->resp_start) return;
        const char *text = req->resp_start + mark;
        size_t len = static_cast<size_t>(req->resp_end - text);
        char *p = _csv_reserve(ctx, &ctx->row, len);
        if (p) {
            for (size_t i = 0; i < len; i++)
                *p++ = text[i] == '\n' ? ' ' : text[i];
            _csv_commit(&ctx->row, p);
        }
        req->resp_end = req->resp_start + mark;
        *req->resp_end = '\0';
    }
}

void _csv_record_array(apireq *req, csv_ctx *ctx, const void *rec, const api_field_info &f,
                       int32_t n, int depth, std::string_view x)
{
    if (n < 0) return;
    std::string_view sep = _csv_separator(ctx);
    auto nested = static_cast<const api_struct_info *>(f.ref);
    auto base = rec ? static_cast<const char *>(readable(field_ptr(rec, f.offset))) : nullptr;
    auto element = [&](int32_t j) -> const void * {
        return base && j < n ? base + static_cast<size_t>(j) * nested->size : nullptr;
    };
    ctx->array_level++;
    if (ctx->array_level == 1) {
        int32_t passes = std::max(n, 1);
        for (int32_t j = 0; j < passes && req->api_error == API_ERR_NONE; j++) {
            _csv_int_cell(ctx, j, sep);
            ctx->expansion_row = 0;
            ctx->expansion_count = 0;
            CSV_encode_rec(req, ctx, element(j), nested, depth + 1, "");
            _csv_put(ctx, &ctx->row, x);
            if (depth == 0) _csv_end_row(req, ctx);
            if (ctx->json_mode) continue;
            for (int32_t r = 1; r < ctx->expansion_count && req->api_error == API_ERR_NONE; r++) {
                ctx->expansion_row = r;
                _csv_int_cell(ctx, j, sep);
                CSV_encode_rec(req, ctx, element(j), nested, depth + 1, "");
                _csv_put(ctx, &ctx->row, x);
                if (depth == 0) _csv_end_row(req, ctx);
            }
        }
    } else if (ctx->json_mode) {
        _csv_json_cell(req, ctx, base, nested, n);
        _csv_put(ctx, &ctx->row, x);
    } else if (ctx->array_level == 2) {
        ctx->expansion_count = std::max(ctx->expansion_count, n);
        int32_t k = ctx->expansion_row;
        if (k < n) {
            _csv_int_cell(ctx, k, sep);
            CSV_encode_rec(req, ctx, element(k), nested, depth + 1, "");
        } else {
            _csv_put(ctx, &ctx->row, sep);
            CSV_encode_rec(req, ctx, nullptr, nested, depth + 1, "");
        }
        _csv_put(ctx, &ctx->row, x);
    } else {
        char *p = _csv_reserve(ctx, &ctx->row, kIntTextMax + sep.size() + 8);
        if (p) _csv_commit(&ctx->row, put(put(put_int(p, n), " (TBD)"), sep));
        _csv_put(ctx, &ctx->row, x);
    }
    ctx->array_level--;
}

} // namespace
} // namespace apiutil

using namespace apiutil;

extern "C" {

void buf_out_str_CSV(csv_ctx *ctx, buf *b, const char *text, int32_t len)
{
    size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    char *p = _csv_reserve(ctx, b, 2 * n + 32);
    if (!p || !text) return;
    std::string_view v(text, n);
    // Digit strings keep their leading zeros and are not read as exponents
    // when they arrive in the text form ="...".
    if (ctx->text_number && !v.empty() &&
        v.find_first_not_of("0123456789Ee") == std::string_view::npos) {
        p = put(p, "\"=\"\"");
        p = put(p, v);
        _csv_commit(b, put(p, "\"\"\""));
        return;
    }
    char sep = ctx->separator ? ctx->separator[0] : '\0';
    bool quote =
        v.find('"') != std::string_view::npos || (sep && v.find(sep) != std::string_view::npos);
    if (!quote) {
        _csv_commit(b, put(p, v));
        return;
    }
    p = put(p, '"');
    for (char c : v) {
        *p++ = c;
        if (c == '"') *p++ = '"';
    }
    _csv_commit(b, put(p, '"'));
}

char *csv_add_field(csv_ctx *ctx, const char *name, int32_t len, const char *suffix)
{
    std::string_view n(name ? name : "",
                       name ? (len >= 0 ? static_cast<size_t>(len) : strlen(name)) : 0);
    return _csv_column(ctx, {}, true, {}, n, {}, suffix ? suffix : "");
}

char *csv_add_field_list(csv_ctx *ctx, const char *name, int32_t len, const char *suffix)
{
    std::string_view n(name ? name : "",
                       name ? (len >= 0 ? static_cast<size_t>(len) : strlen(name)) : 0);
    return _csv_column(ctx, {}, true, "[", n, "]", suffix ? suffix : "");
}

void CSV_build_header(apireq *req, csv_ctx *ctx, const api_struct_info *info, int depth)
{
    if (depth > ctx->max_depth) return;
    std::string_view sep = _csv_separator(ctx);
    bool counted = false;
    for (int32_t i = 0; i < info->field_count; i++) {
        const api_field_info &f = info->fields[i];
        std::string_view x = i + 1 == info->field_count ? std::string_view{} : sep;
        uint32_t code = type_code(f.type);
        if (code == API_TYPE_COUNT) {
            counted = true;
            continue;
        }
        if (_csv_hidden(req, f.type) || !type_has_value(f.type)) continue;
        bool array = counted && _csv_array_kind(code);
        if (_csv_array_kind(code)) counted = false;
        switch (code) {
        case API_TYPE_STRINGLIST:
            // The index column exists only where the rows expand the list:
            // inside an element of a top-level array.
            if (!ctx->json_mode && ctx->array_level == 1)
                _csv_column(ctx, "(", true, "[", f.name, "])", sep);
            _csv_column(ctx, {}, true, "[", f.name, "]", x);
            break;
        case API_TYPE_STRUCT: {
            auto nested = static_cast<const api_struct_info *>(f.ref);
            if (!array) {
                size_t keep = _csv_push_prefix(ctx, f.name);
                CSV_build_header(req, ctx, nested, depth + 1);
                _csv_pop_prefix(ctx, keep);
                _csv_put(ctx, &ctx->header, x);
                break;
            }
            size_t keep = _csv_prefix(ctx).size();
            ctx->array_level++;
            if (ctx->array_level == 1) {
                _csv_column(ctx, {}, true, "[", f.name, "]", x);
                if (x.empty()) _csv_put(ctx, &ctx->header, sep);
                CSV_build_header(req, ctx, nested, depth + 1);
            } else if (!ctx->json_mode) {
                _csv_column(ctx, "(", true, "[", f.name, "])", sep);
                _csv_push_prefix(ctx, f.name);
                CSV_build_header(req, ctx, nested, depth + 1);
            } else {
                _csv_column(ctx, {}, false, "[", f.name, "] JSON", {});
            }
            ctx->array_level--;
            _csv_pop_prefix(ctx, keep);
            _csv_put(ctx, &ctx->header, x);
            break;
        }
        default:
            _csv_column(ctx, {}, true, {}, f.name, {}, x);
            break;
        }
    }
}

void CSV_encode_rec(apireq *req, csv_ctx *ctx, const void *rec, const api_struct_info *info,
                    int depth, const char *suffix)
{
    if (depth > ctx->max_depth || req->api_error != API_ERR_NONE) return;
    std::string_view sep = _csv_separator(ctx);
    std::string_view last = suffix ? suffix : "";
    bool counted = false;
    int32_t count = 0;
    for (int32_t i = 0; i < info->field_count && req->api_error == API_ERR_NONE; i++) {
        const api_field_info &f = info->fields[i];
        std::string_view x = i + 1 == info->field_count ? last : sep;
        uint32_t code = type_code(f.type);
        if (code == API_TYPE_COUNT) {
            counted = true;
            count = rec ? field_get<int32_t>(rec, f.offset) : 0;
            continue;
        }
        if (_csv_hidden(req, f.type) || !type_has_value(f.type)) continue;
        bool array = counted && _csv_array_kind(code);
        int32_t n = array ? count : -1;
        if (_csv_array_kind(code)) counted = false;
        switch (code) {
        case API_TYPE_STRING:
        case API_TYPE_RAWJSON: {
            const char *text = rec ? field_get<const char *>(rec, f.offset) : nullptr;
            if (array) {
                // A text field after a count holds a list of texts.
                _csv_joined_texts(ctx, static_cast<char *const *>(readable(text)), n);
            } else if (text && code == API_TYPE_STRING && type_datetime(f.type)) {
                _csv_datetime_text(ctx, text);
            } else if (text) {
                buf_out_str_CSV(ctx, &ctx->row, text, static_cast<int32_t>(strlen(text)));
            }
            _csv_put(ctx, &ctx->row, x);
            break;
        }
        case API_TYPE_HEXBLOB: {
            if (!rec) {
                _csv_put(ctx, &ctx->row, x);
                break;
            }
            if (!array) {
                _csv_blob(ctx, reinterpret_cast<const api_blob *>(scalar_addr(rec, f)));
                _csv_put(ctx, &ctx->row, x);
                break;
            }
            // Blob arrays: behind the pointer when optional, otherwise in the
            // record from the field on (never more than the record holds).
            const api_blob *blobs;
            if (type_optional(f.type)) {
                blobs = static_cast<const api_blob *>(readable(field_ptr(rec, f.offset)));
            } else {
                blobs = reinterpret_cast<const api_blob *>(field_addr(rec, f.offset));
                n = blobs_in_record(info, f.offset, n);
            }
            for (int32_t k = 0; blobs && k < n; k++) {
                if (k > 0) _csv_put(ctx, &ctx->row, ctx->item_separator ? ctx->item_separator : "");
                api_blob blob;
                memcpy(&blob, blobs + k, sizeof blob);
                _csv_blob(ctx, &blob);
            }
            _csv_put(ctx, &ctx->row, x);
            break;
        }
        case API_TYPE_STRINGLIST:
            _csv_string_list(req, ctx, rec, f, n, x);
            break;
        case API_TYPE_STRUCT:
            if (!array) {
                const void *nested = rec ? readable(field_ptr(rec, f.offset)) : nullptr;
                CSV_encode_rec(req, ctx, nested, static_cast<const api_struct_info *>(f.ref),
                               depth + 1, "");
                _csv_put(ctx, &ctx->row, x);
            } else {
                _csv_record_array(req, ctx, rec, f, n, depth, x);
            }
            break;
        default:
            _csv_scalar(ctx, rec, f, x);
            break;
        }
    }
    if (depth == 0) _csv_end_row(req, ctx);
}

void CSV_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                const char *separator)
{
    (void)depth;
    csv_ctx ctx = {};
    ctx.separator = separator && separator[0] ? separator : ";";
    ctx.item_separator = ",";
    ctx.row_end = "\r\n";
    ctx.text_number = 1;
    ctx.array_level = 0;
    ctx.max_depth = 5;
    ctx.json_mode = _csv_json_mode(req) ? 1 : 0;
    ctx.req = req;
    buf_init_req(req, &ctx.header, kCsvHeaderSize);
    buf_init_req(req, &ctx.name_prefix, kCsvPrefixSize);
    buf_init_req(req, &ctx.row, kCsvRowSize);
    api_make_room(req, 2048);

    // A result that only wraps one record (and perhaps a success flag) is
    // written as that record under a title line.
    const api_field_info *f = info->fields;
    bool wrapper = (info->field_count == 1 && type_code(f[0].type) == API_TYPE_STRUCT) ||
                   (info->field_count == 2 && type_code(f[0].type) == API_TYPE_STRUCT &&
                    type_code(f[1].type) == API_TYPE_BOOL);
    if (wrapper) {
        std::string_view title = f[0].name;
        char *p = resp_reserve(req, title.size() + 1);
        if (p) resp_commit(req, put(put(p, title), '\n'));
        rec = rec ? readable(field_ptr(rec, f[0].offset)) : nullptr;
        info = static_cast<const api_struct_info *>(f[0].ref);
    }

    CSV_build_header(req, &ctx, info, 0);
    _csv_put(&ctx, &ctx.header, "\n");
    if (ctx.header.start)
        _csv_append(req, ctx.header.start, static_cast<size_t>(ctx.header.pos - ctx.header.start));
    CSV_encode_rec(req, &ctx, rec, info, 0, separator ? separator : "");

    buf_done(&ctx.header);
    buf_done(&ctx.name_prefix);
    buf_done(&ctx.row);
}

} // extern "C"
