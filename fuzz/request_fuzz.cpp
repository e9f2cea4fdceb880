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
#include "../tests/support/every_type.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

// The record every text is decoded into: a field of every type code, shared
// with the tests.
using apiutil_test::every_type;
using apiutil_test::kEveryInfo;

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

    every_type rec = {};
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
