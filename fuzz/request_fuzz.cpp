// Feeds request texts through the whole pipeline of one request: the request
// parser (short and counted transfer layouts, or an HTTP query and body),
// the decoding of options and text into a record that uses every type code,
// and the response or fault in the detected format.  The request has no
// descriptor, so the parser never waits on one.
//
// Input: the first byte selects the transport (even: transfer message, odd:
// HTTP); for a transfer message the rest is the request data as the listener
// hands it over; for HTTP the rest is the query, a line feed, then the body.
#include "apiutil.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

struct fuzz_item {
    int32_t id;
    char *name;
};
constexpr api_field_info kItemFields[] = {
    {"id", offsetof(fuzz_item, id), API_TYPE_INT, nullptr},
    {"name", offsetof(fuzz_item, name), API_TYPE_STRING | API_MAXLENGTH(16), nullptr},
};
constexpr api_struct_info kItemInfo = {"Item", nullptr, sizeof(fuzz_item), 2, kItemFields};

struct fuzz_every {
    int32_t i;
    int32_t e;
    char *s;
    int32_t n_list;
    char **list;
    int32_t b;
    double d;
    fuzz_item *sub;
    int64_t i64;
    api_blob blob;
    char *raw;
    int32_t n_items;
    fuzz_item *items;
    int32_t *opt_i;
    char *when;
};
constexpr api_enum_entry kColours[] = {{0, "red"}, {1, "green"}, {0, nullptr}};
constexpr api_field_info kEveryFields[] = {
    {"i", offsetof(fuzz_every, i), API_TYPE_INT, nullptr},
    {"e", offsetof(fuzz_every, e), API_TYPE_ENUM, kColours},
    {"s", offsetof(fuzz_every, s), API_TYPE_STRING, nullptr},
    {"n_list", offsetof(fuzz_every, n_list), API_TYPE_COUNT, nullptr},
    {"list", offsetof(fuzz_every, list), API_TYPE_STRINGLIST | API_FIELD_OPTIONAL, nullptr},
    {"b", offsetof(fuzz_every, b), API_TYPE_BOOL, nullptr},
    {"d", offsetof(fuzz_every, d), API_TYPE_DOUBLE, nullptr},
    {"sub", offsetof(fuzz_every, sub), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kItemInfo},
    {"i64", offsetof(fuzz_every, i64), API_TYPE_INT64, nullptr},
    {"blob", offsetof(fuzz_every, blob), API_TYPE_HEXBLOB, nullptr},
    {"raw", offsetof(fuzz_every, raw), API_TYPE_RAWJSON | API_FIELD_OPTIONAL, nullptr},
    {"n_items", offsetof(fuzz_every, n_items), API_TYPE_COUNT, nullptr},
    {"items", offsetof(fuzz_every, items), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kItemInfo},
    {"opt_i", offsetof(fuzz_every, opt_i), API_TYPE_INT | API_FIELD_OPTIONAL, nullptr},
    {"when", offsetof(fuzz_every, when),
     API_TYPE_STRING | API_SUBTYPE_DATETIME | API_FIELD_OPTIONAL, nullptr},
};
constexpr api_struct_info kEveryInfo = {
    "Every", nullptr, sizeof(fuzz_every),
    static_cast<int32_t>(sizeof kEveryFields / sizeof kEveryFields[0]), kEveryFields};

void quiet(const char *, GLogLevelFlags, const char *, gpointer) {}

// A pool block holding exactly the given bytes, as the transfer listener
// copies request data (no terminator added).
char *pool_bytes(apireq *req, const uint8_t *data, size_t size)
{
    auto *p = static_cast<char *>(nb_malloc(&req->mem, size ? size : 1));
    if (p && size)
        std::memcpy(p, data, size);
    else if (p)
        p[0] = '\0';
    return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(quiet, nullptr);
    // Small enough that the counted layout's limit path is reachable.
    api_set_limits(0, 1 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768) return 0;
    const bool http = data[0] & 1;
    ++data;
    --size;

    apireq req;
    apireq_init(&req);
    req.fd = -1; // no descriptor: nothing is ever waited for
    if (http) {
        const uint8_t *lf = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
        size_t query_len = lf ? static_cast<size_t>(lf - data) : 0;
        size_t body_at = lf ? query_len + 1 : 0;
        if (lf) {
            char *query = static_cast<char *>(nb_malloc(&req.mem, query_len + 1));
            std::memcpy(query, data, query_len);
            query[query_len] = '\0';
            req.http_env = query;
            req.http_env_len = static_cast<int32_t>(strnlen(query, query_len));
        }
        size_t body_len = size - body_at;
        char *body = static_cast<char *>(nb_malloc(&req.mem, body_len + 1));
        std::memcpy(body, data + body_at, body_len);
        body[body_len] = '\0';
        req.request_buf = body;
        req.request_len = static_cast<int32_t>(body_len);
        req.conn_flags = API_CONN_HTTP;
    } else {
        char *copy = pool_bytes(&req, data, size);
        req.request_buf = req.http_env = copy;
        req.request_len = req.http_env_len = static_cast<int32_t>(size);
    }

    char action[API_ACTION_LEN];
    char ns[API_NAMESPACE_LEN];
    apireq_parse_req(&req, action, ns);
    if (std::strlen(action) >= API_ACTION_LEN || std::strlen(ns) >= API_NAMESPACE_LEN)
        __builtin_trap();

    fuzz_every rec = {};
    if (!req.api_error && req.request_buf)
        api_parse_request(&req, req.request_buf, &rec, &kEveryInfo);
    if (req.api_error)
        api_gen_error(&req);
    else
        api_build_response(&req, &rec, &kEveryInfo, kEveryInfo.name);
    if (req.resp_start && *req.resp_end != '\0') __builtin_trap();

    req.fd = 0;
    apireq_done(&req);
    return 0;
}
