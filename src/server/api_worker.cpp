// The request worker: what a server's thread pool runs for every request.
// Reads and splits the head of an HTTP request in place in the request's pool,
// finds the handler chain for the path (or for a shorter path whose removed
// segment names the action), calls it, and turns the handler's result into a
// response, a canned page or nothing.  Runs on a pool thread; every wait is
// bounded so a slow peer cannot hold a worker for long, and the head and body
// are bounded so a peer cannot make it allocate without limit.
#include "server/server.h"

#include "faults/faults.h"
#include "foundation/common.h"
#include "request/request.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

// One read into buf[0..room); the byte count, or 0 when reading should stop
// (end of stream, time-out, error or hang-up event).
size_t _api_worker_read_some(int fd, char *buf, size_t room, int wait_ms = kReadWaitMs)
{
    // The request usually arrives together with the connection: take what is
    // there before paying for a wait.
    ssize_t k = recv(fd, buf, room, MSG_DONTWAIT);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK))
        return 0;
    k = read_timed(fd, buf, room, wait_ms);
    return k > 0 ? static_cast<size_t>(k) : 0;
}

// The wait left before deadline (a g_get_monotonic_time value), at most one
// read wait; 0 once it has passed.
int _api_worker_wait_left(gint64 deadline)
{
    gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) return 0;
    return left_ms < kReadWaitMs ? static_cast<int>(left_ms) : kReadWaitMs;
}

// Parses a Content-Length value: decimal digits with optional blanks around
// them.  -1 when it is no such number; values above limit come back as
// limit + 1 so that no overflow is possible.
long long _api_worker_parse_length(const char *value, size_t limit)
{
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    if (v.empty()) return -1;
    unsigned long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > limit) n = limit + 1;
    }
    return static_cast<long long>(n);
}

// Splits the header lines in [line, head_end) in place and returns the
// content length (-1 without one), or -2 for an unusable Content-Length.
// head_end is the NUL written over the CR of the empty line.
long long _api_worker_split_headers(char *line, char *head_end, size_t body_limit)
{
    long long length = -1;
    while (line < head_end) {
        auto *cr = static_cast<char *>(memchr(line, '\r', head_end - line));
        if (!cr) break;
        *cr = '\0';
        char *next = cr + 1;
        bool lf = *next == '\n'; // *head_end is NUL, so this stays inside the head
        if (lf) ++next;
        auto *colon = static_cast<char *>(memchr(line, ':', cr - line));
        if (!colon) {
            // Stored as a name with an empty value (the line feed becomes its
            // NUL) so that the lines after it still pair up as name and value.
            // A bare CR leaves no byte for that: the header list ends here.
            if (lf)
                next[-1] = '\0';
            else {
                *line = '\0';
                break;
            }
        } else {
            *colon = '\0';
            if (g_ascii_strcasecmp(line, "Content-Length") == 0) {
                long long n = _api_worker_parse_length(colon + 1, body_limit);
                // Two different lengths make the body's end ambiguous.
                if (n < 0 || (length >= 0 && n != length)) return -2;
                length = n;
            }
        }
        line = next;
    }
    return length;
}

// Reads the rest of a body of `length` bytes into a block of its own.
void _api_worker_read_body(apireq *req, const char *got_text, size_t got, size_t length)
{
    auto *body = static_cast<char *>(nb_malloc(&req->mem, length + 1));
    if (!body) {
        req->request_buf = const_cast<char *>(got_text);
        req->request_len = static_cast<int32_t>(got);
        return;
    }
    memcpy(body, got_text, got);
    body[got] = '\0';
    // Each read is bounded by the declared length: bytes beyond it are not
    // part of this request.
    while (got < length) {
        size_t k = _api_worker_read_some(req->fd, body + got, length - got);
        if (k == 0) break;
        got += k;
        body[got] = '\0';
    }
    req->request_buf = body;
    req->request_len = static_cast<int32_t>(got);
}

} // namespace

head_status read_http_head(apireq *req)
{
    return read_http_head(req, kHeadDeadlineMs);
}

head_status read_http_head(apireq *req, int deadline_ms)
{
    const size_t head_limit = max_head_size();
    size_t cap = head_limit < kHeadStep ? head_limit : kHeadStep;
    auto *buf = static_cast<char *>(nb_malloc(&req->mem, cap + 1));
    if (!buf) return head_status::malformed;
    buf[0] = '\0';

    size_t len = 0;
    char *blank = nullptr; // the CR LF CR LF that ends the head
    // Each wait is bounded, and so is the whole head: a peer that trickles a
    // byte now and then cannot hold the worker for long.
    const gint64 deadline = g_get_monotonic_time() + gint64{deadline_ms} * 1000;
    for (;;) {
        if (len >= head_limit) return head_status::too_large;
        int wait_ms = _api_worker_wait_left(deadline);
        if (wait_ms == 0) return head_status::malformed;
        size_t k = _api_worker_read_some(req->fd, buf + len, cap - len, wait_ms);
        if (k == 0) return head_status::malformed;
        // A blank line split across two reads begins up to 3 bytes back.
        size_t from = len >= 3 ? len - 3 : 0;
        len += k;
        buf[len] = '\0';
        blank = static_cast<char *>(memmem(buf + from, len - from, "\r\n\r\n", 4));
        if (blank) break;
        if (cap - len < kHeadMinFree && cap < head_limit) {
            size_t grown = cap + kHeadStep > head_limit ? head_limit : cap + kHeadStep;
            auto *p = static_cast<char *>(nb_realloc(&req->mem, buf, grown + 1));
            if (!p) return head_status::malformed;
            buf = p;
            cap = grown;
        }
    }

    char *head_end = blank + 2; // the CR of the empty line
    *head_end = '\0';
    char *body = blank + 4;
    size_t got = len - static_cast<size_t>(body - buf);

    // Request line: method SP target SP version CR LF.
    auto *sp1 = static_cast<char *>(memchr(buf, ' ', head_end - buf));
    if (!sp1) return head_status::malformed;
    *sp1 = '\0';
    req->method = buf;
    char *target = sp1 + 1;
    auto *sp2 = static_cast<char *>(memchr(target, ' ', head_end - target));
    char *headers = nullptr;
    if (sp2) {
        *sp2 = '\0';
        auto *lf = static_cast<char *>(memchr(sp2 + 1, '\n', head_end - (sp2 + 1)));
        if (lf) headers = lf + 1;
    } else {
        // No version: the target still ends with the request line.
        target[strcspn(target, "\r\n")] = '\0';
    }
    req->path = target;
    if (char *q = strchr(target, '?')) {
        *q = '\0';
        req->http_env = q + 1;
        req->http_env_len = static_cast<int32_t>(strlen(q + 1));
    }

    long long length = -1;
    if (headers) length = _api_worker_split_headers(headers, head_end, max_body_size());
    if (length == -2) return head_status::bad_length;
    if (length > static_cast<long long>(max_body_size())) return head_status::too_large;

    if (length >= 0 && got < static_cast<size_t>(length)) {
        _api_worker_read_body(req, body, got, static_cast<size_t>(length));
    } else {
        req->request_buf = body;
        req->request_len = static_cast<int32_t>(got);
    }
    return head_status::ok;
}

namespace
{

void _api_worker_trace_check(const apireq *req)
{
    if (debug_on(kTraceRequest))
        g_log(nullptr, kLogMessage, "%sCheck: path: %s options: %s len: %i\n", kLogPrefix,
              req->path, req->http_env ? req->http_env : "(null)", req->http_env_len);
}

// Writes the options that name the action: format= (when given) stays first,
// then action=, then what followed the format option (or the old options).
void _api_worker_name_action(apireq *req, const char *action)
{
    const char *env = req->http_env ? req->http_env : "";
    size_t env_len = strlen(env);
    if (req->http_env_len > 0 && static_cast<size_t>(req->http_env_len) > env_len)
        env_len = static_cast<size_t>(req->http_env_len);
    size_t size = env_len + strlen(action) + 10;
    auto *text = static_cast<char *>(nb_malloc(&req->mem, size));
    if (!text) return;
    int n;
    const char *format = find_option_key(env, "format=");
    // The options before "format=" are dropped, unless they name another
    // action than the path: then all stay, for the parser to refuse.
    if (format && *action && !option_actions_agree(env, format, action)) format = nullptr;
    if (format) {
        if (const char *amp = strchr(format, '&'))
            n = snprintf(text, size, "%.*s&action=%s&%s", static_cast<int>(amp - format), format,
                         action, amp + 1);
        else
            n = snprintf(text, size, "%s&action=%s&", format, action);
    } else {
        n = snprintf(text, size, "action=%s&%s", action, env);
    }
    req->http_env = text;
    req->http_env_len = n < 0 ? 0 : static_cast<int32_t>(strlen(text));
    // The parser holds the request to this action (a front end may have
    // authorised it by the path).
    if (*action) req->conn_flags |= kConnActionFromPath;
}

} // namespace

api_handler_entry *route_request(apireq *req, GHashTable *handlers)
{
    if (!handlers || !req->path) return nullptr;
    auto *chain = static_cast<api_handler_entry *>(g_hash_table_lookup(handlers, req->path));
    if (chain) return chain;

    _api_worker_trace_check(req);
    // Cut the path one segment at a time.  The candidate action is the single
    // segment after the prefix: the cut before it stays NUL to end it, and a
    // cut two steps back is restored.
    char *cut_prev = nullptr;  // ends the current candidate
    char *cut_older = nullptr; // restored on the next cut
    char *cut = nullptr;
    for (;;) {
        cut = strrchr(req->path, '/');
        if (!cut) break;
        if (cut_older) *cut_older = '/';
        cut_older = cut_prev;
        cut_prev = cut;
        *cut = '\0';
        chain = static_cast<api_handler_entry *>(g_hash_table_lookup(handlers, req->path));
        _api_worker_trace_check(req);
        if (chain) break;
    }
    if (chain) _api_worker_name_action(req, cut + 1);
    if (cut_older) *cut_older = '/';
    if (cut_prev) *cut_prev = '/';
    if (chain && (debug_on(kTraceRequest)))
        g_log(nullptr, kLogMessage, "%sFound function in path: %s options: %s len: %i\n",
              kLogPrefix, req->path, req->http_env, req->http_env_len);
    return chain;
}

namespace
{

// Describes a record without fields; answers a request whose action has no
// output record.
constexpr api_struct_info kNoOutput = {"Response", nullptr, 0, 0, nullptr};
constexpr char kNoRecord[1] = {};

bool _api_worker_declined(const apireq *req)
{
    return req->api_error == API_ERR_ACTION_SENDER && req->fault.FaultCode &&
           strcmp(req->fault.FaultCode, "ter:UnknownAction") == 0;
}

// Calls the chain; a handler that declines the action with
// "ter:UnknownAction" passes the request, as it arrived, to the next one.
int _api_worker_call_chain(apireq *req, api_server *server, api_handler_entry *link)
{
    char *saved = nullptr;
    int32_t saved_len = req->request_len;
    char *saved_env = req->http_env;
    int32_t saved_env_len = req->http_env_len;
    ptrdiff_t env_offset = -1; // options inside the request text (transfer requests)
    // What a parse derives from the text goes back with it: a stale envelope
    // would point into the text released below.
    uint32_t saved_format = req->response_format;
    api__JSONRPC *saved_envelope = req->envelope;
    if (link->next && req->request_buf) {
        size_t n = req->request_len > 0 ? static_cast<size_t>(req->request_len) : 0;
        saved = static_cast<char *>(nb_malloc(&req->mem, n + 1));
        if (saved) {
            memcpy(saved, req->request_buf, n);
            saved[n] = '\0';
            if (req->http_env >= req->request_buf && req->http_env <= req->request_buf + n)
                env_offset = req->http_env - req->request_buf;
        }
    }

    int result = link->function(req, server, link->handler_data);
    while (result == API_RESULT_RESPOND && link->next && _api_worker_declined(req)) {
        link = link->next;
        apireq_clear_error(req);
        if (req->request_buf != saved) nb_free(&req->mem, req->request_buf);
        if (saved) {
            // Hand the next handler a fresh copy too, so it can decline in
            // turn without spoiling the text for the one after it.
            size_t n = saved_len > 0 ? static_cast<size_t>(saved_len) : 0;
            auto *fresh = static_cast<char *>(nb_malloc(&req->mem, n + 1));
            char *text = fresh ? fresh : saved;
            if (fresh) memcpy(fresh, saved, n + 1);
            req->request_buf = text;
            req->http_env = env_offset >= 0 ? text + env_offset : saved_env;
        } else {
            req->request_buf = nullptr;
            req->http_env = saved_env;
        }
        req->request_len = saved_len;
        req->http_env_len = saved_env_len;
        req->response_format = saved_format;
        req->envelope = saved_envelope;
        result = link->function(req, server, link->handler_data);
    }
    return result;
}

void _api_worker_write_page(apireq *req, int result)
{
    if (write_timed(req->fd, api_error_pages[result], api_error_page_lengths[result]) < 0)
        g_log(nullptr, kLogWarning, "Could not write %d response", result);
}

} // namespace

void build_response_or_fault(apireq *req)
{
    if (req->api_error) {
        api_gen_error(req);
    } else if (req->response_info) {
        api_build_response(req, req->response_data, req->response_info, req->response_info->name);
    } else {
        api_build_response(req, kNoRecord, &kNoOutput, kNoOutput.name);
    }
}

} // namespace apiutil

using namespace apiutil;

extern "C" void api_handle_request(gpointer data, gpointer userdata)
{
    g_assert(data);
    g_assert(userdata);
    auto *req = static_cast<apireq *>(data);
    auto *server = static_cast<api_server *>(userdata);

    // A server being torn down releases what is still queued without
    // handling it.
    if (server_is_closing(server)) {
        release_request(req);
        return;
    }

    timeval start;
    gettimeofday(&start, nullptr);
    req->user_data = server->runner_data;

    int result = API_RESULT_BAD_REQUEST;
    head_status head = head_status::ok;
    if (!req->path && (req->conn_flags & API_CONN_KIND_MASK) == API_CONN_HTTP)
        head = read_http_head(req);
    if (head == head_status::too_large) {
        g_log(nullptr, kLogWarning, "%sRequest too large, returning HTTP 400", kLogPrefix);
    } else if (head == head_status::bad_length) {
        g_log(nullptr, kLogWarning, "%sInvalid Content-Length, returning HTTP 400", kLogPrefix);
    } else if (!req->path) {
        g_log(nullptr, kLogWarning,
              "%sRequest malformed. Unable to determine request path, returning HTTP 400",
              kLogPrefix);
    } else if (api_handler_entry *chain = route_request(req, server->handlers)) {
        result = _api_worker_call_chain(req, server, chain);
    }

    timeval end;
    gettimeofday(&end, nullptr);
    long sec = end.tv_sec - start.tv_sec;
    long usec = end.tv_usec - start.tv_usec;
    if (usec < 0) {
        --sec;
        usec += 1000000;
    }

    if (result == API_RESULT_KEPT) return;
    if (debug_on(kTraceRequest))
        g_log(nullptr, kLogMessage, "%sRequest: %s took %lu.%06lus\n", kLogPrefix,
              req->path ? req->path : "(null)", static_cast<unsigned long>(sec),
              static_cast<unsigned long>(usec));

    switch (result) {
    case API_RESULT_RESPOND:
        build_response_or_fault(req);
        if (apireq_send_response(req) == -1) _api_worker_write_page(req, API_RESULT_BAD_REQUEST);
        break;
    case API_RESULT_SEND:
        if (apireq_send_response(req) == -1) _api_worker_write_page(req, API_RESULT_BAD_REQUEST);
        break;
    case API_RESULT_DONE:
        break;
    case API_RESULT_BAD_REQUEST:
    case API_RESULT_SERVER_ERROR:
        _api_worker_write_page(req, result);
        break;
    default:
        g_assert_not_reached();
    }
    release_request(req);
}
