// Encodes a request's output record in the request's format and writes it
// back behind an HTTP/1.0 head.  Runs on the thread that owns the request;
// every wait on the connection is bounded so a peer that stops reading cannot
// hold a worker for longer than one wait at a time, and a peer that has gone
// away never raises SIGPIPE in the daemon.
#include "request/request.h"

#include "foundation/common.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

// The scope of the request this thread runs for a server, if any.
thread_local request_scope *t_scope;

// Stands in for a missing descriptor so that every encoder sees a record
// without fields instead of a null table.
constexpr api_struct_info kNoFields = {"", nullptr, 0, 0, nullptr};

// write() for descriptors that are not sockets: SIGPIPE is held back in this
// thread for the call, and a signal the call raised is taken off the pending
// set again, so a reader that went away shows as EPIPE only.
ssize_t _response_write_plain(int fd, const void *bytes, size_t len)
{
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) != 0) return ::write(fd, bytes, len);

    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = ::write(fd, bytes, len);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

// JSON-RPC carries a failure in the answer's error object: its clients take
// any status but 200 for a broken transport and never show that object, so
// a JSON-RPC fault goes out as 200 like any other answer.  Out of memory
// may have cut the text short, which no status 200 should vouch for.
const char *_response_status(const apireq *req)
{
    if (req->api_error == API_ERR_NONE) return "200 OK";
    if (req->response_format == API_FORMAT_JSONRPC && req->api_error != API_ERR_NOMEM)
        return "200 OK";
    return "400 Bad Request";
}

// The text types name their charset: every encoder writes UTF-8 (bytes
// that are not become U+FFFD), and a client that is told nothing may read
// text/* as ISO-8859-1.
const char *_response_content_type(uint32_t format)
{
    switch (format) {
    case API_FORMAT_JSON:
    case API_FORMAT_GOOGLEJSON:
        return "application/json";
    case API_FORMAT_JSONRPC:
        return "application/json-rpc";
    case API_FORMAT_XML:
        return "text/xml; charset=utf-8";
    case API_FORMAT_SOAP:
        return "application/soap+xml";
    case API_FORMAT_CSV:
        return "text/csv; charset=utf-8";
    default:
        return "text/plain; charset=utf-8";
    }
}

// Hands bytes to the request's send function, or writes them to its fd.
int _response_hand_on(apireq *req, const char *bytes, int len)
{
    if (req->send_func) return req->send_func(req, req->send_data, bytes, len);
    return write_timed(req->fd, bytes, len);
}

// Appends text at out and returns the end.
char *_response_put(char *out, std::string_view text)
{
    memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Writes "HTTP/1.0 <status>\r\nCache-Control: no-cache, no-store,
// max-age=0\r\nContent-Type: <type>\r\nContent-Length: <len>\r\n\r\n" at out
// (room for 212 bytes) and returns its length.  Written piece by piece: this
// runs for every answer, and a formatted print costs more than the rest of
// the head together.
int _response_head(char *out, std::string_view status, std::string_view type, int len)
{
    char *p = _response_put(out, "HTTP/1.0 ");
    p = _response_put(p, status);
    p = _response_put(p, "\r\nCache-Control: no-cache, no-store, max-age=0\r\nContent-Type: ");
    p = _response_put(p, type);
    p = _response_put(p, "\r\nContent-Length: ");
    char digits[12];
    char *d = digits + sizeof digits;
    // Through the unsigned value, so that the most negative int has digits.
    unsigned v = len < 0 ? 0u - static_cast<unsigned>(len) : static_cast<unsigned>(len);
    do {
        *--d = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (len < 0) *--d = '-';
    p = _response_put(p, std::string_view(d, static_cast<size_t>(digits + sizeof digits - d)));
    p = _response_put(p, "\r\n\r\n");
    return static_cast<int>(p - out);
}

// Hands on the rest of one piece of which done bytes are written already.
// Like a bounded write of the whole piece, it fails only when no byte of the
// piece went out.
bool _response_finish(apireq *req, const char *piece, int len, int done)
{
    if (done >= len) return true;
    return _response_hand_on(req, piece + done, len - done) >= 0 || done > 0;
}

// The envelope styles: the record is encoded once and its text moved into the
// envelope's result (JSON-RPC) or data (Google-JSON) member by pointer.
void _response_envelope(apireq *req, const void *rec, const api_struct_info *info)
{
    const bool rpc = req->response_format == API_FORMAT_JSONRPC;
    api__JSONRPC *env = req->envelope;
    if (!env) {
        env = static_cast<api__JSONRPC *>(nb_malloc0(&req->mem, sizeof(api__JSONRPC)));
        if (!env) {
            if (!req->api_error) req->api_error = API_ERR_NOMEM;
            return;
        }
        if (rpc)
            env->jsonrpc = nb_strdup(&req->mem, "2.0");
        else
            env->apiVersion = nb_strdup(&req->mem, "1.0");
    }
    env->method = nullptr;
    env->params = nullptr;

    char *text = nullptr;
    if (info->field_count > 0) {
        // The buffer may move while it grows: remember where the text starts.
        ptrdiff_t start = req->resp_start ? req->resp_end - req->resp_start : 0;
        JSON_encode(req, rec, info, 0, "");
        if (req->resp_start) {
            text = req->resp_start + start;
            if (req->resp_end > text && req->resp_end[-1] == '\n') req->resp_end[-1] = '\0';
        }
        // The text stays in the pool; the buffer starts afresh for the envelope.
        req->resp_start = nullptr;
        req->resp_capacity = 0;
        req->resp_end = nullptr;
    } else {
        text = nb_strdup(&req->mem, "{}");
    }
    if (rpc)
        env->result = text;
    else
        env->data = text;
    JSON_encode(req, env, &api__JSONRPC_info, 0, "");
}

// An answer that the holder of a kept request sends from its own thread:
// in the scope the request's server lends it, for as long as the send lasts.
class kept_send
{
  public:
    explicit kept_send(apireq *req)
    {
        hooks_ = kept_hooks_now();
        if (!hooks_ || request_scope_of(req->fd)) return;
        scope_ = hooks_->send_begin(req, &refused_);
        if (!scope_) return;
        outer_ = t_scope;
        t_scope = scope_;
    }
    ~kept_send()
    {
        if (!scope_) return;
        t_scope = outer_;
        hooks_->send_end(scope_);
    }
    kept_send(const kept_send &) = delete;
    kept_send &operator=(const kept_send &) = delete;
    bool refused() const { return refused_; }

  private:
    const kept_hooks *hooks_ = nullptr;
    request_scope *scope_ = nullptr;
    request_scope *outer_ = nullptr;
    bool refused_ = false;
};

} // namespace

void enter_request_scope(request_scope *scope)
{
    t_scope = scope;
}

void enter_handler(bool library_handler)
{
    if (t_scope) t_scope->library_handler = library_handler;
}

void begin_handler_answer()
{
    if (t_scope && t_scope->library_handler) t_scope->answering = true;
}

void begin_worker_answer()
{
    if (t_scope) t_scope->answering = true;
}

request_scope *request_scope_of(int fd)
{
    request_scope *scope = t_scope;
    return scope && scope->req && scope->req->fd == fd && fd > 0 ? scope : nullptr;
}

int wait_left_ms(int64_t end, int cap)
{
    if (end == 0) return cap;
    int64_t left = (end - g_get_monotonic_time() + 999) / 1000;
    if (left <= 0) return 0;
    return left < cap ? static_cast<int>(left) : cap;
}

ssize_t write_nosignal(int fd, const void *bytes, size_t len)
{
    ssize_t n = ::send(fd, bytes, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) return _response_write_plain(fd, bytes, len);
    return n;
}

wait_result wait_readable(int fd, int timeout_ms)
{
    if (fd < 0) return wait_result::failed;
    // The request's own read time bounds every wait on its descriptor, and
    // an interrupted wait goes on only for the time that is left.
    const request_scope *scope = request_scope_of(fd);
    const int64_t end = g_get_monotonic_time() + int64_t{timeout_ms} * 1000;
    struct pollfd pfd = {fd, POLLIN | POLLERR | POLLHUP, 0};
    int rc;
    do {
        pfd.revents = 0;
        int wait_ms = wait_left_ms(end, timeout_ms);
        if (scope) wait_ms = wait_left_ms(scope->read_end.load(std::memory_order_relaxed), wait_ms);
        rc = wait_ms > 0 ? ::poll(&pfd, 1, wait_ms) : 0;
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        g_log(nullptr, kLogWarning, "%sPolling failed; descriptor considered non-readable",
              kLogPrefix);
        return wait_result::failed;
    }
    if (rc == 0) return wait_result::timeout;
    // A peer that sent its request and closed reports POLLHUP together with
    // POLLIN: the queued bytes are still read, the end of stream follows.
    if ((pfd.revents & POLLIN) && !(pfd.revents & POLLERR)) return wait_result::ready;
    g_log(nullptr, kLogWarning, "%sPoll error event 0x%0x", kLogPrefix,
          static_cast<unsigned>(pfd.revents));
    return wait_result::failed;
}

ssize_t read_timed(int fd, void *bytes, size_t len, int timeout_ms)
{
    for (;;) {
        if (wait_readable(fd, timeout_ms) != wait_result::ready) return -1;
        ssize_t n = ::read(fd, bytes, len);
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
}

} // namespace apiutil

using namespace apiutil;

extern "C" int api_build_response(apireq *req, const void *rec, const api_struct_info *info,
                                  const char *name)
{
    if (!info) info = &kNoFields;
    switch (req->response_format) {
    case API_FORMAT_UNSET:
        req->response_format = API_FORMAT_JSON;
        [[fallthrough]];
    case API_FORMAT_JSON:
        if (info->field_count > 0)
            JSON_encode(req, rec, info, 0, "");
        else
            api_outbuf(req, "{}\n", 3);
        return 0;
    case API_FORMAT_SIMPLE:
        simple_encode_wrap(req, rec, info, 0, "", "");
        return 0;
    case API_FORMAT_JSONRPC:
    case API_FORMAT_GOOGLEJSON:
        _response_envelope(req, rec, info);
        return 0;
    case API_FORMAT_SOAP:
    case API_FORMAT_XML:
        api_soap_response(req, rec, info, 0, name ? name : info->name);
        return 0;
    case API_FORMAT_CSV:
        CSV_encode(req, rec, info, 0, "");
        return 0;
    default:
        return -1;
    }
}

extern "C" void apireq_set_sendfunction(apireq *req, api_send_func f, void *send_data,
                                        uint32_t flags)
{
    req->send_func = f;
    req->send_data = send_data;
    req->conn_flags = flags;
}

extern "C" int apireq_send_response(apireq *req)
{
    int len =
        req->resp_start && req->resp_end ? static_cast<int>(req->resp_end - req->resp_start) : 0;
    // Every status, content type and 32-bit length fits.
    char head[212];
    int head_len = 0;
    if (!(req->conn_flags & API_CONN_NO_HEAD))
        head_len = _response_head(head, _response_status(req),
                                  _response_content_type(req->response_format), len);
    // A HEAD request gets the head alone, with the length GET would get.
    if ((req->conn_flags & kConnHeadOnly) && head_len > 0) len = 0;
    if (request_scope *scope = request_scope_of(req->fd); scope && scope->send && !req->send_func) {
        // The server finishes what the peer does not take at once.
        int rc = scope->send(scope, head, static_cast<size_t>(head_len), req->resp_start,
                             static_cast<size_t>(len));
        if (rc < 0) return -1;
        if (rc == 0 && (req->conn_flags & API_CONN_SHUTDOWN)) ::shutdown(req->fd, SHUT_RDWR);
        return 0;
    }
    // A kept request answered by its holder: within its server's write time,
    // and not at all once the server has answered it.
    kept_send kept(req);
    if (kept.refused()) return -1;
    int head_sent = 0, body_sent = 0;
    if (!req->send_func && req->fd >= 0 && (head_len > 0 || len > 0)) {
        // Head and body in one call: most answers fit the socket buffer, so
        // neither a wait nor a second system call is needed.  What does not
        // go at once (no room, not a socket, a failure) is left to the
        // bounded writes below, which report a failure as they always have.
        struct iovec iov[2];
        size_t n = 0;
        if (head_len > 0) iov[n++] = {head, static_cast<size_t>(head_len)};
        if (len > 0) iov[n++] = {req->resp_start, static_cast<size_t>(len)};
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t k = ::sendmsg(req->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            head_sent = k < head_len ? static_cast<int>(k) : head_len;
            body_sent = static_cast<int>(k - head_sent);
        }
    }
    if (!_response_finish(req, head, head_len, head_sent)) return -1;
    if (!_response_finish(req, req->resp_start, len, body_sent)) return -1;
    if (req->conn_flags & API_CONN_SHUTDOWN) ::shutdown(req->fd, SHUT_RDWR);
    return 0;
}

extern "C" int write_timed(int fd, const char *bytes, int len)
{
    if (len <= 0 || fd < 0) return -1;
    // Nothing more goes to a request's peer once a write to it has failed,
    // and its write time bounds every wait.
    request_scope *scope = request_scope_of(fd);
    if (scope && scope->write_failed) return -1;
    const size_t n = static_cast<size_t>(len);
    size_t sent = 0;
    bool failed = false;
    // A socket with room takes the bytes at once: try before paying for a
    // wait.  Anything else (no room, not a socket, a failure) goes through
    // the bounded wait below, which reports it.
    ssize_t first = ::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (first > 0) sent = static_cast<size_t>(first);
    while (sent < n) {
        struct pollfd pfd = {fd, POLLOUT | POLLERR | POLLHUP, 0};
        const int64_t end = g_get_monotonic_time() + int64_t{kWriteWaitMs} * 1000;
        int rc;
        do {
            pfd.revents = 0;
            int wait_ms = wait_left_ms(end, kWriteWaitMs);
            if (scope)
                wait_ms = wait_left_ms(scope->write_end.load(std::memory_order_relaxed), wait_ms);
            rc = wait_ms > 0 ? ::poll(&pfd, 1, wait_ms) : 0;
        } while (rc < 0 && errno == EINTR);
        failed = true;
        if (rc < 0) {
            g_log(nullptr, kLogWarning, "%sPolling failed; descriptor considered non-writeable",
                  kLogPrefix);
            break;
        }
        if (rc == 0) {
            g_log(nullptr, kLogInfo, "%sSession time out", kLogPrefix);
            break;
        }
        if (pfd.revents & (POLLERR | POLLHUP)) {
            g_log(nullptr, kLogWarning, "%sPoll error event 0x%0x", kLogPrefix,
                  static_cast<unsigned>(pfd.revents));
            break;
        }
        failed = false;
        const size_t rest = n - sent;
        size_t w = 0;
        while (w < rest) {
            ssize_t k = write_nosignal(fd, bytes + sent + w, rest - w);
            if (k > 0) {
                w += static_cast<size_t>(k);
                continue;
            }
            if (k == 0) break; // no progress; wait again rather than spin
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) break;
            g_log(nullptr, kLogWarning, "%sWrite %lu@%lu/%lu to fd %i failed: %s", kLogPrefix,
                  static_cast<unsigned long>(rest - w), static_cast<unsigned long>(w),
                  static_cast<unsigned long>(rest), fd, g_strerror(err));
            if (err != EINTR) {
                failed = true;
                break;
            }
        }
        sent += w;
        if (w == 0 || failed) break;
    }
    if (scope && (failed || sent == 0)) scope->write_failed = true;
    return sent > 0 ? static_cast<int>(sent) : -1;
}
