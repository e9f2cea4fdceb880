// The request object: life cycle, error state, plain accessors, header
// lookup in the split HTTP head.  A request is used by one thread at a time;
// nothing here takes a lock.
#include "foundation/common.h"
#include "foundation/foundation.h"
#include "request/request.h"

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

// The next NUL-terminated text after s, or null when s does not end before
// limit: a head without its terminators must not send the scan past its block.
const char *_apireq_next_text(const char *s, const char *limit)
{
    if (s >= limit) return nullptr;
    auto *nul = static_cast<const char *>(memchr(s, '\0', static_cast<size_t>(limit - s)));
    return nul ? nul + 1 : nullptr;
}

const char *_apireq_skip_space(const char *s)
{
    while (g_ascii_isspace(*s))
        s++;
    return s;
}

std::atomic<const kept_hooks *> g_kept_hooks{nullptr};

// A server that kept the request forgets it before its descriptor closes.
void _apireq_tell_release(apireq *req)
{
    if (const kept_hooks *hooks = g_kept_hooks.load(std::memory_order_acquire))
        hooks->released(req);
}

void _apireq_done_unkept(apireq *req)
{
    peer_forget(req);
    if (req->fd != 0) {
        if (close(req->fd) != 0)
            g_log(nullptr, kLogWarning, "Could not close fd: %s", g_strerror(errno));
        req->fd = 0;
    }
    if (req->sleep_queue) {
        g_async_queue_unref(req->sleep_queue);
        // A second release must not drop a reference it no longer holds.
        req->sleep_queue = nullptr;
    }
    nbmem_done(&req->mem);
}

} // namespace

void set_kept_hooks(const kept_hooks *hooks)
{
    g_kept_hooks.store(hooks, std::memory_order_release);
}

const kept_hooks *kept_hooks_now()
{
    return g_kept_hooks.load(std::memory_order_acquire);
}

void free_unkept_request(apireq *req)
{
    _apireq_done_unkept(req);
    free(req);
}

} // namespace apiutil

using namespace apiutil;

extern "C" {

void apireq_init(apireq *req)
{
    debug_mask_init();
    memset(req, 0, sizeof *req);
}

apireq *apireq_new(void)
{
    debug_mask_init();
    return static_cast<apireq *>(calloc(1, sizeof(apireq)));
}

void apireq_done(apireq *req)
{
    _apireq_tell_release(req);
    _apireq_done_unkept(req);
}

void apireq_free(apireq *req)
{
    apireq_done(req);
    free(req);
}

nbmem *apireq_mem(apireq *req)
{
    return &req->mem;
}

void apireq_clear_error(apireq *req)
{
    req->api_error = API_ERR_NONE;
    req->parse_error_pos = 0;
    req->error_msg = nullptr;
    req->fault = api__APIFault{};
}

void apireq_set_simple_error(apireq *req, int code, const char *msg)
{
    req->api_error = code;
    // Stored by pointer: a literal or a pool text, never written through.
    req->error_msg = const_cast<char *>(msg);
}

int apireq_get_api_error(apireq *req, const char **msg)
{
    if (msg) *msg = req->error_msg;
    return req->api_error;
}

int apireq_get_parse_error_pos(apireq *req)
{
    return req->parse_error_pos;
}

int apireq_get_fd(apireq *req)
{
    return req->fd;
}
char *apireq_get_path(apireq *req)
{
    return req->path;
}
void apireq_set_path(apireq *req, char *path)
{
    req->path = path;
}
char *apireq_get_method(apireq *req)
{
    return req->method;
}
void apireq_set_method(apireq *req, char *method)
{
    req->method = method;
}

char *apireq_get_request_buf(apireq *req, int *len)
{
    if (len) *len = req->request_len;
    return req->request_buf;
}

void apireq_set_request_buf(apireq *req, char *text, int len)
{
    req->request_buf = text;
    req->request_len = len;
}

char *apireq_get_resp_start(apireq *req)
{
    return req->resp_start;
}
char *apireq_get_resp_end(apireq *req)
{
    return req->resp_end;
}

void apireq_set_resp_start_end(apireq *req, char *start, char *end)
{
    req->resp_start = start;
    req->resp_end = end;
}

void apireq_set_response_format(apireq *req, uint32_t format)
{
    req->response_format = format;
}
void *apireq_get_user_data(apireq *req)
{
    return req->user_data;
}
void apireq_set_user_data(apireq *req, void *data)
{
    req->user_data = data;
}
const api_struct_info *apireq_get_request_info(apireq *req)
{
    return req->request_info;
}
void apireq_set_request_info(apireq *req, const api_struct_info *info)
{
    req->request_info = info;
}
void *apireq_get_request_data(apireq *req)
{
    return req->request_data;
}
void apireq_set_request_data(apireq *req, void *data)
{
    req->request_data = data;
}
const api_struct_info *apireq_get_response_info(apireq *req)
{
    return req->response_info;
}
void apireq_set_response_info(apireq *req, const api_struct_info *info)
{
    req->response_info = info;
}
void *apireq_get_response_data(apireq *req)
{
    return req->response_data;
}
void apireq_set_response_data(apireq *req, void *data)
{
    req->response_data = data;
}
void apireq_set_timeout(apireq *req, int seconds)
{
    req->timeout = seconds;
}

// The worker splits an HTTP head in place: method NUL path NUL [options NUL]
// rest-of-request-line CR LF, then per header line name NUL value NUL LF, and
// NUL LF before the body.  Only the pool block that holds the path is
// scanned, and never past the body, so a head that the sender filled with
// stray NUL bytes cannot lead the scan out of its buffer.  The options text
// of the head stays where it was when the worker names the action of a
// path in new options elsewhere: the head is still found behind it.
const char *apireq_get_header(apireq *req, const char *name)
{
    if (!req->path || !name) return nullptr;
    char *block;
    size_t size;
    if (!nbmem_find_block(&req->mem, req->path, &block, &size)) return nullptr;
    const char *limit = block + size;
    if (req->request_buf > req->path && req->request_buf < limit) limit = req->request_buf;

    constexpr std::string_view kVersion = "HTTP/";
    auto is_version = [limit, kVersion](const char *t) {
        return static_cast<size_t>(limit - t) >= kVersion.size() &&
               std::string_view(t, kVersion.size()) == kVersion;
    };
    const char *q = _apireq_next_text(req->path, limit);
    if (!q) return nullptr;
    if (req->http_env == q) {
        // Stepped over whole: an empty options text ("/path?") is not the
        // end of the head.
        q = _apireq_next_text(q, limit);
        if (!q) return nullptr;
    } else if (!is_version(q)) {
        // Options replaced since the split: the head's own options text
        // lies between the path and the rest of the request line.
        q = _apireq_next_text(q, limit);
        if (!q || !is_version(q)) return nullptr;
    }

    // The header list begins after the line feed that ends the request line.
    const char *p = q;
    for (;;) {
        const char *next = _apireq_next_text(p, limit);
        if (!next || *p == '\0') return nullptr;
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(next - p)));
        if (lf) {
            p = lf + 1;
            break;
        }
        p = next;
    }

    for (;;) {
        const char *value = _apireq_next_text(p, limit);
        if (!value) return nullptr;
        const char *n = _apireq_skip_space(p);
        if (*n == '\0') return nullptr;
        const char *after = _apireq_next_text(value, limit);
        if (!after) return nullptr;
        if (g_ascii_strcasecmp(n, name) == 0) return _apireq_skip_space(value);
        p = after;
    }
}

} // extern "C"
