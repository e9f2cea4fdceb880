// Reading a request off its connection: a reader that takes what the
// descriptor holds without ever waiting (so that a request whose peer is slow
// can wait on the main loop instead of holding a worker), the in-place
// splitter of an HTTP head, and the blocking loops around the reader for
// callers that may wait: the worker called directly, and the request parser
// reading the rest of a raw stream or of a counted transfer body.  Every
// byte of a request that comes off a descriptor is read here.  Each call of
// the reader runs on the thread that owns the request at the time; its
// state lives in the request's pool between calls.  Head and body are
// bounded by the configured limits.
#include "request/reader.h"

#include "foundation/common.h"
#include "request/request.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

// A raw stream (kRawCapacity first) grows by kRawGrow, or by a quarter of
// its size when that is more, so that a large stream is not copied thousands
// of times, once fewer than kRawSlack bytes are free.
constexpr size_t kRawGrow = 8192;
constexpr size_t kRawSlack = 4096;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A body that did not come with the head gets room for what came plus this
// much, and grows by a quarter (at least this much) whenever it is full, up
// to its declared length: an announced length costs the peer nothing to
// send, so it buys no memory, and a body that arrives whole is copied only
// a few dozen times however large it is.
constexpr size_t kBodyStep = 16 * 1024;
// A body block with this much room left over is cut to its size when it is
// whole, so that the pool's wipe at release touches only pages that held
// bytes.
constexpr size_t kBodyTrim = 4096;

// What one read without waiting brought.
constexpr ssize_t kBlocked = -1; // nothing there yet
constexpr ssize_t kFailed = -2;  // an error: reading stops

ssize_t _api_reader_read(int fd, char *buf, size_t room)
{
    for (;;) {
        ssize_t k = recv(fd, buf, room, MSG_DONTWAIT);
        if (k >= 0) return k;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kBlocked;
        if (errno != ENOTSOCK) return kFailed;
        // A passed pipe or file: look before reading, its mode is not ours
        // to change.
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) errno = EAGAIN; // for the trace: nothing there yet
        if (rc <= 0) return rc == 0 ? kBlocked : kFailed;
        k = read(fd, buf, room);
        if (k >= 0) return k;
        if (errno == EINTR) continue;
        return errno == EAGAIN ? kBlocked : kFailed;
    }
}

// _api_reader_read, counting what it brought, traced as the reader asks
// (r->len and r->cap are the text's length and room: the parser's reads are
// of raw streams only).
ssize_t _api_reader_take(http_reader *r, int fd, char *buf, size_t room)
{
    const bool traced = r->traced != http_reader::trace::none && debug_on(kTraceRequest);
    if (traced && r->traced == http_reader::trace::announced)
        g_log(nullptr, kLogMessage, "%sapireq_parse_req: read fd %i %li@%i", kLogPrefix, fd,
              static_cast<long>(room), static_cast<int>(r->len));
    ssize_t k = _api_reader_read(fd, buf, room);
    if (traced) {
        const int err = k < 0 ? errno : 0;
        g_log(nullptr, kLogMessage, "%sread: got %li at %i/%li errno=%i %s\n", kLogPrefix,
              static_cast<long>(k < 0 ? -1 : k), static_cast<int>(r->len),
              static_cast<long>(r->cap), err, g_strerror(err));
    }
    if (k > 0) r->taken += static_cast<size_t>(k);
    return k;
}

// Parses a Content-Length value: decimal digits with optional blanks around
// them.  -1 when it is no such number; values above limit come back as
// limit + 1 so that no overflow is possible.
long long _api_reader_parse_length(const char *value, size_t limit)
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

// A header value without the blanks around it, compared without case.
bool _api_reader_value_is(const char *value, std::string_view want)
{
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v.size() == want.size() && g_ascii_strncasecmp(v.data(), want.data(), v.size()) == 0;
}

// The next room for a body of `length` bytes that has `cap` now.
size_t _api_reader_grown(size_t cap, size_t length)
{
    const size_t step = cap / 4 > kBodyStep ? cap / 4 : kBodyStep;
    return length - cap <= step ? length : cap + step;
}

// Makes room for more of the body in *block (`extra` bytes kept in front of
// it, one after it for a NUL): false when the pool refuses.
bool _api_reader_grow(apireq *req, char **block, size_t extra, size_t *cap, size_t length)
{
    const size_t grown = _api_reader_grown(*cap, length);
    auto *p = static_cast<char *>(nb_realloc(&req->mem, *block, extra + grown + 1));
    if (!p) return false;
    *block = p;
    *cap = grown;
    return true;
}

// Splits the header lines in [line, head_end) in place, noting the content
// length (-1 without one) and the framing headers in out.  head_end is the
// NUL written over the CR of the empty line.
head_status _api_reader_split_headers(char *line, char *head_end, size_t body_limit,
                                      head_split *out)
{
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
            const char *value = colon + 1;
            if (g_ascii_strcasecmp(line, "Content-Length") == 0) {
                long long n = _api_reader_parse_length(value, body_limit);
                // Two different lengths make the body's end ambiguous.
                if (n < 0 || (out->length >= 0 && n != out->length)) return head_status::bad_length;
                out->length = n;
            } else if (g_ascii_strcasecmp(line, "Transfer-Encoding") == 0) {
                // A chunked (or otherwise coded) body would be taken for data.
                if (!_api_reader_value_is(value, "identity")) return head_status::bad_framing;
            } else if (g_ascii_strcasecmp(line, "Expect") == 0) {
                out->expect_continue = _api_reader_value_is(value, "100-continue");
            }
        }
        line = next;
    }
    return head_status::ok;
}

} // namespace

head_split split_http_head(apireq *req, char *buf, size_t len)
{
    head_split out;
    auto *blank = static_cast<char *>(memmem(buf, len, "\r\n\r\n", 4));
    if (!blank) return out;
    char *head_end = blank + 2; // the CR of the empty line
    // A NUL inside the head would end its texts early and hide what follows.
    if (memchr(buf, '\0', static_cast<size_t>(head_end - buf))) return out;
    *head_end = '\0';
    out.body = blank + 4;
    out.got = len - static_cast<size_t>(out.body - buf);

    // Request line: method SP target SP version CR LF.
    auto *sp1 = static_cast<char *>(memchr(buf, ' ', head_end - buf));
    if (!sp1) return out;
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
    out.status = head_status::ok;
    if (headers) out.status = _api_reader_split_headers(headers, head_end, max_body_size(), &out);
    if (out.status == head_status::ok && out.length > static_cast<long long>(max_body_size()))
        out.status = head_status::too_large;
    return out;
}

namespace
{
void _api_reader_begin_transfer(apireq *req, http_reader *r);
} // namespace

void reader_begin(apireq *req, http_reader *r)
{
    *r = http_reader{};
    const uint32_t kind = req->conn_flags & API_CONN_KIND_MASK;
    if (!req->path && kind == API_CONN_HTTP) {
        const size_t head_limit = max_head_size();
        r->cap = head_limit < kHeadStep ? head_limit : kHeadStep;
        r->buf = static_cast<char *>(nb_malloc(&req->mem, r->cap + 1));
        if (!r->buf) {
            r->status = head_status::malformed;
            return;
        }
        r->buf[0] = '\0';
        r->ph = http_reader::phase::head;
    } else if (req->request_buf && kind == API_CONN_TRANSFER && req->fd > 0 &&
               req->request_len > 0) {
        _api_reader_begin_transfer(req, r);
    } else if (!req->request_buf && kind == API_CONN_RAW && req->fd > 0) {
        r->cap = kRawCapacity;
        r->buf = static_cast<char *>(nb_malloc(&req->mem, r->cap + 1));
        if (!r->buf) return; // the parser reads it then, as it always could
        r->buf[0] = '\0';
        r->ph = http_reader::phase::raw;
    }
}

namespace
{

// A counted transfer message whose total exceeds its count: sets up reading
// the rest.  Anything unusable is left to the request parser, which refuses
// it.
void _api_reader_begin_transfer(apireq *req, http_reader *r)
{
    char *data = req->request_buf;
    const size_t n = static_cast<size_t>(req->request_len);
    const size_t count_len = strnlen(data, n);
    if (count_len + 1 >= n) return; // the text form
    size_t count = 0, total = 0;
    if (!parse_transfer_count({data, count_len}, &count)) return;
    const char *body = data + count_len + 1;
    const char *end = data + n;
    if (count > static_cast<size_t>(end - body)) return;
    const char *opts = body + count;
    constexpr std::string_view kKey = "content_length=";
    const char *hit = find_option_key(opts, end, kKey);
    if (!hit) return; // runs to the end of the stream: left to the parser
    const char *value = hit + kKey.size();
    size_t value_len = 0;
    while (value + value_len < end && value[value_len] != '&' && value[value_len] != '\0')
        ++value_len;
    if (!parse_transfer_count({value, value_len}, &total)) return;
    if (total <= count || total > max_body_size()) return;
    // The block holds the count digits, a NUL, the body as it arrives and,
    // once it is whole, the options text.
    char digits[16];
    int width = snprintf(digits, sizeof digits, "%zu", total);
    const size_t tail_len = static_cast<size_t>(end - opts);
    const size_t room = total - count < kBodyStep ? total : count + kBodyStep;
    auto *block =
        static_cast<char *>(nb_malloc(&req->mem, static_cast<size_t>(width) + 1 + room + 1));
    if (!block) return;
    memcpy(block + width + 1, body, count);
    r->buf = block;
    r->at = static_cast<size_t>(width) + 1;
    r->len = count;
    r->body_cap = room;
    r->length = total;
    r->tail = opts;
    r->tail_len = tail_len;
    r->ph = http_reader::phase::transfer_rest;
}

// The rest arrived whole: lays the message out again, the options text
// after the body.  A rest cut short is never decoded.
void _api_reader_finish_transfer(apireq *req, http_reader *r)
{
    r->ph = http_reader::phase::done;
    if (r->len < r->length) {
        r->status = head_status::truncated;
        return;
    }
    const size_t size = r->at + r->len + r->tail_len;
    auto *block = static_cast<char *>(nb_realloc(&req->mem, r->buf, size + 1));
    if (!block) {
        r->status = head_status::too_large;
        return;
    }
    const int width = static_cast<int>(r->at) - 1;
    snprintf(block, r->at, "%0*zu", width, r->len);
    memcpy(block + r->at + r->len, r->tail, r->tail_len);
    block[size] = '\0';
    r->buf = block;
    req->request_buf = block;
    req->request_len = static_cast<int32_t>(size);
    req->http_env = block;
    req->http_env_len = static_cast<int32_t>(size);
}

// The body arrived whole (or was cut short: then it is never decoded).
void _api_reader_finish_body(apireq *req, http_reader *r)
{
    r->ph = http_reader::phase::done;
    if (r->len < r->length) {
        r->status = head_status::truncated;
        return;
    }
    if (r->body_cap - r->len >= kBodyTrim) {
        if (auto *p = static_cast<char *>(nb_realloc(&req->mem, r->body, r->len + 1))) {
            r->body = p;
            r->body_cap = r->len;
        }
    }
    req->request_buf = r->body;
    req->request_len = static_cast<int32_t>(r->len);
}

// What ended a raw stream.
enum class raw_end { done, limit, nomem };

void _api_reader_finish_raw(apireq *req, http_reader *r, raw_end end)
{
    req->request_buf = r->buf;
    req->request_len = static_cast<int32_t>(r->len);
    r->refused = end != raw_end::done;
    if (end == raw_end::limit && !req->api_error) {
        req->api_error = API_ERR_WELL_FORMED;
        req->error_msg = const_cast<char *>("Request body exceeds the size limit");
    } else if (end == raw_end::nomem && !req->api_error) {
        req->api_error = API_ERR_NOMEM;
    }
    r->ph = http_reader::phase::done;
}

// The head is complete in r->buf: split it and set up the body.
void _api_reader_head_done(apireq *req, http_reader *r)
{
    head_split split = split_http_head(req, r->buf, r->len);
    r->status = split.status;
    r->head_read = req->path != nullptr;
    if (split.status != head_status::ok) {
        r->ph = http_reader::phase::done;
        return;
    }
    if (split.length < 0 || split.got >= static_cast<size_t>(split.length)) {
        // Bytes beyond the declared length are not part of this request;
        // the close takes them in so that they do not make it a reset.
        size_t got = split.got;
        if (split.length >= 0 && got > static_cast<size_t>(split.length)) {
            got = static_cast<size_t>(split.length);
            split.body[got] = '\0';
            r->overrun = true;
        }
        req->request_buf = split.body;
        req->request_len = static_cast<int32_t>(got);
        r->ph = http_reader::phase::done;
        return;
    }
    const size_t length = static_cast<size_t>(split.length);
    const size_t room = length - split.got < kBodyStep ? length : split.got + kBodyStep;
    auto *body = static_cast<char *>(nb_malloc(&req->mem, room + 1));
    if (!body) {
        r->status = head_status::too_large;
        r->ph = http_reader::phase::done;
        return;
    }
    memcpy(body, split.body, split.got);
    body[split.got] = '\0';
    r->body = body;
    r->body_cap = room;
    r->len = split.got;
    r->length = length;
    r->ph = http_reader::phase::body;
    // A client that asked waits for the go-ahead before it sends the body.
    // One try without a wait: this may run on the main loop, and a client
    // that gets no go-ahead sends after a moment anyway.
    if (split.expect_continue && split.got == 0)
        send(req->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

read_step reader_step(apireq *req, http_reader *r, size_t budget)
{
    const size_t start = r->taken;
    for (;;) {
        if (r->taken - start >= budget && r->ph != http_reader::phase::done)
            return read_step::blocked;
        switch (r->ph) {
        case http_reader::phase::done:
            return read_step::done;
        case http_reader::phase::head: {
            if (r->len >= max_head_size()) {
                r->status = head_status::too_large;
                r->ph = http_reader::phase::done;
                continue;
            }
            const size_t room = r->cap - r->len;
            ssize_t k = _api_reader_take(r, req->fd, r->buf + r->len, room);
            if (k == kBlocked) return read_step::blocked;
            r->drained = k < static_cast<ssize_t>(room);
            if (k <= 0) {
                r->status = head_status::malformed;
                r->ph = http_reader::phase::done;
                continue;
            }
            // A blank line split across two reads begins up to 3 bytes back.
            size_t from = r->len >= 3 ? r->len - 3 : 0;
            r->len += static_cast<size_t>(k);
            r->buf[r->len] = '\0';
            if (memmem(r->buf + from, r->len - from, "\r\n\r\n", 4)) {
                _api_reader_head_done(req, r);
                continue;
            }
            const size_t head_limit = max_head_size();
            if (r->cap - r->len < kHeadMinFree && r->cap < head_limit) {
                size_t grown = r->cap + kHeadStep > head_limit ? head_limit : r->cap + kHeadStep;
                auto *p = static_cast<char *>(nb_realloc(&req->mem, r->buf, grown + 1));
                if (!p) {
                    r->status = head_status::malformed;
                    r->ph = http_reader::phase::done;
                    continue;
                }
                r->buf = p;
                r->cap = grown;
            }
            continue;
        }
        case http_reader::phase::body: {
            // Each read is bounded by the declared length: bytes beyond it
            // are not part of this request.
            if (r->len == r->body_cap &&
                !_api_reader_grow(req, &r->body, 0, &r->body_cap, r->length)) {
                r->status = head_status::too_large;
                r->ph = http_reader::phase::done;
                continue;
            }
            const size_t room = r->body_cap - r->len;
            ssize_t k = _api_reader_take(r, req->fd, r->body + r->len, room);
            if (k == kBlocked) return read_step::blocked;
            r->drained = k < static_cast<ssize_t>(room);
            if (k > 0) {
                r->len += static_cast<size_t>(k);
                r->body[r->len] = '\0';
            }
            if (k <= 0 || r->len >= r->length) _api_reader_finish_body(req, r);
            continue;
        }
        case http_reader::phase::transfer_rest: {
            if (r->len == r->body_cap &&
                !_api_reader_grow(req, &r->buf, r->at, &r->body_cap, r->length)) {
                r->status = head_status::too_large;
                r->ph = http_reader::phase::done;
                continue;
            }
            const size_t room = r->body_cap - r->len;
            ssize_t k = _api_reader_take(r, req->fd, r->buf + r->at + r->len, room);
            if (k == kBlocked) return read_step::blocked;
            r->drained = k < static_cast<ssize_t>(room);
            if (k > 0) r->len += static_cast<size_t>(k);
            if (k <= 0 || r->len >= r->length) _api_reader_finish_transfer(req, r);
            continue;
        }
        case http_reader::phase::raw: {
            // One byte beyond the body limit tells a stream of exactly the
            // limit from a longer one; a length stops it at that many.
            const size_t limit = r->length ? r->length : max_body_size() + 1;
            const size_t room = r->cap - r->len;
            if (room == 0) {
                _api_reader_finish_raw(req, r, raw_end::done);
                continue;
            }
            ssize_t k = _api_reader_take(r, req->fd, r->buf + r->len, room);
            if (k == kBlocked) return read_step::blocked;
            r->drained = k < static_cast<ssize_t>(room);
            if (k <= 0) {
                _api_reader_finish_raw(req, r, raw_end::done);
                continue;
            }
            r->len += static_cast<size_t>(k);
            r->buf[r->len] = '\0';
            if (r->length && r->len >= r->length) {
                _api_reader_finish_raw(req, r, raw_end::done);
                continue;
            }
            if (r->len > max_body_size()) {
                _api_reader_finish_raw(req, r, raw_end::limit);
                continue;
            }
            if (r->cap - r->len < kRawSlack && r->cap < limit) {
                const size_t step = r->cap / 4 > kRawGrow ? r->cap / 4 : kRawGrow;
                size_t grown = limit - r->cap > step ? r->cap + step : limit;
                auto *p = static_cast<char *>(nb_realloc(&req->mem, r->buf, grown + 1));
                if (!p) {
                    _api_reader_finish_raw(req, r, raw_end::nomem);
                    continue;
                }
                r->buf = p;
                r->cap = grown;
            }
            continue;
        }
        }
    }
}

void reader_stop(apireq *req, http_reader *r)
{
    switch (r->ph) {
    case http_reader::phase::head:
        r->status = head_status::malformed;
        r->ph = http_reader::phase::done;
        break;
    case http_reader::phase::body:
        _api_reader_finish_body(req, r);
        break;
    case http_reader::phase::raw:
        _api_reader_finish_raw(req, r, raw_end::done);
        break;
    case http_reader::phase::transfer_rest:
        _api_reader_finish_transfer(req, r);
        break;
    case http_reader::phase::done:
        break;
    }
}

head_status read_request_blocking(apireq *req, http_reader *r, int64_t end)
{
    while (reader_step(req, r) == read_step::blocked) {
        int wait_ms = wait_left_ms(end, kReadWaitMs);
        if (wait_ms == 0 || wait_readable(req->fd, wait_ms) != wait_result::ready)
            reader_stop(req, r);
    }
    return r->status;
}

bool read_rest_blocking(apireq *req, size_t capacity, size_t total, bool announce)
{
    http_reader r;
    r.ph = http_reader::phase::raw;
    r.traced = announce ? http_reader::trace::announced : http_reader::trace::reads;
    r.buf = req->request_buf;
    r.cap = capacity;
    r.len = req->request_len > 0 ? static_cast<size_t>(req->request_len) : 0;
    r.length = total;
    // One read after each wait (a budget of one byte a step), as the parser
    // has always read: a peer that hangs up is told by the wait, which also
    // holds every wait to the request's read time.
    if (req->fd > 0) {
        while (wait_readable(req->fd) == wait_result::ready &&
               reader_step(req, &r, 1) == read_step::blocked) {
        }
    }
    reader_stop(req, &r);
    if (debug_on(kTraceRequest))
        g_log(nullptr, kLogMessage, "%sread: done got %i/%li\n", kLogPrefix, req->request_len,
              static_cast<long>(r.cap));
    return !r.refused;
}

head_status read_http_head(apireq *req)
{
    return read_http_head(req, kHeadDeadlineMs);
}

head_status read_http_head(apireq *req, int deadline_ms)
{
    http_reader r;
    reader_begin(req, &r);
    if (r.ph != http_reader::phase::head) return req->path ? r.status : head_status::malformed;
    return read_request_blocking(req, &r, g_get_monotonic_time() + int64_t{deadline_ms} * 1000);
}

} // namespace apiutil
