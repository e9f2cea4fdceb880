// The half of a call that both senders share: taking over the built request
// text, writing it with bounded waits, reading the HTTP/1.0 answer into the
// request's output buffer, and recognising a fault answer.  Used by the
// transfer call and the HTTP client.
//
// Runs on the caller's thread and touches only its request and the
// descriptor it is given; every wait is bounded by the request's timeout, and
// an answer by the body size limit, so a peer that never answers or never
// stops cannot hold the caller or exhaust its memory.

#include "client/client.h"

#include "foundation/common.h"
#include "request/request.h"

#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

namespace
{

using apiutil::kLogInternal;
using apiutil::kLogPrefix;

// The response buffer starts at this capacity and grows by it.
constexpr int32_t kResponseStep = 4096;

// Interrupted waits tolerated while reading one response.
constexpr int kMaxInterruptedWaits = 3;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kContentLength = "Content-Length";

// How a fault answer in the simple format begins.  A JSON fault is told by
// its members instead (see _exchange_json_fault).
constexpr std::string_view kSimpleFault = "Fault=\"";
static_assert(kSimpleFault.size() == 7);

// The decimal value of the Content-Length header of head (the status line
// and the header lines, without the blank line), or -1 when the head
// announces none (or an unusable one).  Only a header name counts: a line
// that begins with the name in any case and a colon, so that a header such
// as X-Original-Content-Length, or the text in a value, cannot end the read
// early.  The first such line decides.
long _exchange_content_length(std::string_view head)
{
    size_t at = head.find('\n'); // the status line is no header
    while (at != std::string_view::npos) {
        std::string_view line = head.substr(at + 1);
        size_t eol = line.find('\n');
        at = eol == std::string_view::npos ? eol : at + 1 + eol;
        line = line.substr(0, eol);
        if (line.size() <= kContentLength.size() || line[kContentLength.size()] != ':' ||
            g_ascii_strncasecmp(line.data(), kContentLength.data(), kContentLength.size()) != 0)
            continue;
        long value = 0;
        bool digits = false;
        size_t i = kContentLength.size() + 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c < '0' || c > '9') break;
            digits = true;
            if (value > (LONG_MAX - 9) / 10) return LONG_MAX; // more than any body bound
            value = value * 10 + (c - '0');
        }
        return digits ? value : -1;
    }
    return -1;
}

// The members of a fault in the order every writer puts them.
constexpr std::string_view kFaultMembers[] = {"Fault", "FaultCode", "FaultSubCode", "FaultReason",
                                              "FaultMsg"};
static_assert(std::size(kFaultMembers) == sizeof(api__APIFault) / sizeof(char *));

// Reads a fault in the exact layout the fault writer uses for the simple
// format: five lines Member="value" or Member=null, in member order, with the
// values written as they are, not escaped.  A value may therefore hold any
// byte, a double quote or a line feed included (parse error messages end in
// one), which a key=value decoder cannot read back; here a value ends where
// the next member's line begins.  Values are terminated in place.  False,
// with the text untouched, when the text is not in that layout.
bool _exchange_read_simple_fault(char *text, size_t len, api__APIFault *out)
{
    std::string_view all(text, len);
    char *values[std::size(kFaultMembers)] = {};
    char *ends[std::size(kFaultMembers)] = {};
    size_t pos = 0;
    for (size_t i = 0; i < std::size(kFaultMembers); ++i) {
        std::string_view name = kFaultMembers[i];
        if (all.substr(pos, name.size()) != name || all.substr(pos + name.size(), 1) != "=")
            return false;
        pos += name.size() + 1;
        const bool last = i + 1 == std::size(kFaultMembers);
        std::string_view rest = all.substr(pos);
        if (rest.starts_with("null") && (rest.size() == 4 || rest[4] == '\n')) {
            pos += rest.size() == 4 ? 4 : 5;
            continue;
        }
        if (!rest.starts_with("\"")) return false;
        size_t close;
        if (!last) {
            // The closing quote stands right before the next member's line.
            std::string_view next = kFaultMembers[i + 1];
            close = std::string_view::npos;
            for (size_t at = all.find("\"\n", pos + 1); at != std::string_view::npos;
                 at = all.find("\"\n", at + 1)) {
                std::string_view after = all.substr(at + 2);
                if (after.starts_with(next) && after.substr(next.size(), 1) == "=") {
                    close = at;
                    break;
                }
            }
            if (close == std::string_view::npos) return false;
        } else {
            // The last quote of the text, followed by white space only.
            close = all.find_last_of('"');
            if (close == std::string_view::npos || close <= pos ||
                all.find_first_not_of(" \t\r\n", close + 1) != std::string_view::npos)
                return false;
        }
        values[i] = text + pos + 1;
        ends[i] = text + close;
        pos = close + 2;
    }
    if (pos < len && all.find_first_not_of(" \t\r\n", pos) != std::string_view::npos) return false;
    for (size_t i = 0; i < std::size(kFaultMembers); ++i)
        if (ends[i]) *ends[i] = '\0';
    out->Fault = values[0];
    out->FaultCode = values[1];
    out->FaultSubCode = values[2];
    out->FaultReason = values[3];
    out->FaultMsg = values[4];
    return true;
}

bool _exchange_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether a JSON answer is a fault, told by its members as an envelope is:
// an object with a top-level "Fault" member, in any place and with any
// spacing.  Its other members are the decoder's to judge.  The text is only
// read.
bool _exchange_json_fault(const char *text)
{
    const char *p = text;
    while (_exchange_json_space(*p))
        ++p;
    if (*p != '{') return false;
    ++p;
    for (;;) {
        while (_exchange_json_space(*p))
            ++p;
        if (*p != '"') return false;
        char *err = nullptr;
        // The scanner reads only; it takes a writable pointer for its
        // callers that decode.
        char *name_end = json_skip_json_value(const_cast<char *>(p), &err);
        if (err || name_end - p < 2) return false;
        if (std::string_view(p + 1, static_cast<size_t>(name_end - p - 2)) == kFaultMembers[0])
            return true;
        p = name_end;
        while (_exchange_json_space(*p))
            ++p;
        if (*p != ':') return false;
        p = json_skip_json_value(const_cast<char *>(p + 1), &err);
        if (err) return false;
        while (_exchange_json_space(*p))
            ++p;
        if (*p != ',') return false;
        ++p;
    }
}

// Whether a simple-format fault is in the escaped layout the fault writer
// uses: five lines Member="value" or Member=null in member order, each value
// on its line, no double quote inside.  Such a fault is read with the
// format's decoder, which undoes the escapes.
bool _exchange_escaped_simple_fault(std::string_view all)
{
    size_t pos = 0;
    for (std::string_view name : kFaultMembers) {
        size_t eol = all.find('\n', pos);
        std::string_view line =
            all.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (!line.starts_with(name) || line.substr(name.size(), 1) != "=") return false;
        std::string_view value = line.substr(name.size() + 1);
        bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
                      value.substr(1, value.size() - 2).find('"') == std::string_view::npos;
        if (value != "null" && !quoted) return false;
        if (eol == std::string_view::npos) return name == kFaultMembers[4];
        pos = eol + 1;
    }
    return all.find_first_not_of(" \t\r\n", pos) == std::string_view::npos;
}

constexpr std::string_view kHttpVersion = "HTTP/";

constexpr char kNoAnswer[] = "No API response";
constexpr char kCutAnswer[] = "Incomplete API response";

// A status line longer than this is cut in the message that quotes it.
constexpr size_t kStatusLineMax = 200;

// Reads the status line at the start of head: "HTTP/x.y NNN reason".  The
// code, or 0 when the line is no status line; the line (without its line
// end, cut to kStatusLineMax bytes) goes to a pool copy in *line.
int _exchange_status(apireq *req, std::string_view head, char **line)
{
    size_t eol = head.find_first_of("\r\n");
    std::string_view first = head.substr(0, eol);
    if (!first.starts_with(kHttpVersion)) return 0;
    size_t space = first.find(' ');
    if (space == std::string_view::npos || first.size() < space + 4) return 0;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        char c = first[i];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    if (first.size() > space + 4 && first[space + 4] != ' ') return 0;
    if (first.size() > kStatusLineMax) first = first.substr(0, kStatusLineMax);
    if (auto *copy = static_cast<char *>(nb_malloc(&req->mem, first.size() + 1))) {
        std::memcpy(copy, first.data(), first.size());
        copy[first.size()] = '\0';
        *line = copy;
    }
    return code;
}

void _exchange_set_error(apireq *req, int code, const char *msg)
{
    if (req->api_error != API_ERR_NONE) return;
    req->api_error = code;
    req->error_msg = const_cast<char *>(msg);
}

// Grows the answer buffer to capacity bytes (and its NUL), keeping the held
// bytes; false, with the request's error set, when the pool refuses.
bool _exchange_grow(apireq *req, long held, long capacity)
{
    auto *grown = static_cast<char *>(nb_realloc(&req->mem, req->resp_start, capacity + 1));
    if (!grown) {
        _exchange_set_error(req, API_ERR_NOMEM, nullptr);
        return false;
    }
    req->resp_start = grown;
    req->resp_end = grown + held;
    req->resp_capacity = static_cast<int32_t>(capacity);
    return true;
}

} // namespace

namespace apiutil
{

int client_wait_ms(const apireq *req)
{
    int seconds = req->timeout > 0 ? req->timeout : kDefaultClientTimeout;
    // poll takes an int of milliseconds.
    if (seconds > INT_MAX / 1000) seconds = INT_MAX / 1000;
    return seconds * 1000;
}

bool client_write_all(int fd, const char *bytes, size_t len, int timeout_ms)
{
    while (len > 0) {
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = ETIMEDOUT;
        if (r <= 0) return false;
        // An error or hang-up is left to the write below, which reports it
        // (EPIPE for a peer that is gone).
        errno = 0;
        ssize_t n = write_nosignal(fd, bytes, len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bytes += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void client_take_request_text(apireq *req)
{
    if (!req->request_buf && req->resp_start && req->resp_end > req->resp_start) {
        req->request_buf = req->resp_start;
        req->request_len = static_cast<int32_t>(req->resp_end - req->resp_start);
        req->resp_start = nullptr;
        req->resp_end = nullptr;
        req->resp_capacity = 0;
    }
    if (req->request_buf && req->request_len <= 0)
        req->request_len = static_cast<int32_t>(strlen(req->request_buf));
}

long client_read_answer(apireq *req, int fd, answer_head *head)
{
    *head = answer_head{};
    char *block = static_cast<char *>(nb_malloc(&req->mem, kResponseStep + 1));
    if (!block) {
        req->resp_start = req->resp_end = nullptr;
        req->resp_capacity = 0;
        _exchange_set_error(req, API_ERR_NOMEM, nullptr);
        return 0;
    }
    *block = '\0';
    req->resp_start = block;
    req->resp_end = block;
    req->resp_capacity = kResponseStep;

    // A called service is trusted no further than a client is: its body is
    // bounded like a request body, so a runaway peer cannot exhaust memory.
    const long limit = static_cast<long>(max_body_size());
    const int wait_ms = client_wait_ms(req);
    long content_length = -1;
    long held = 0;    // bytes in the buffer: head and body, then body only
    long scanned = 0; // head bytes already searched for the blank line
    bool head_seen = false;
    // A raw TCP peer answers without a head; only an answer that begins
    // like a status line has one there.  A blank line in a raw answer is
    // then body, not the end of a head.
    const bool head_optional = (req->conn_flags & API_CONN_NO_HEAD) != 0;
    int interrupted = 0;
    // The read ended before the answer did: an answer that announced its
    // length and holds less is cut short (the peer closed or went silent),
    // and must not pass for a whole one whose missing fields decode as
    // absent.
    auto stopped = [&] {
        if (head_seen && content_length >= 0 && held < content_length)
            _exchange_set_error(req, API_ERR_ACTION_RECEIVER, kCutAnswer);
        return held;
    };

    for (;;) {
        pollfd p{fd, POLLIN | POLLPRI, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0) {
            g_log(nullptr, kLogInternal, "%sapi_read_response: select error %i", kLogPrefix, errno);
            if (errno == EINTR && ++interrupted <= kMaxInterruptedWaits) continue;
            return stopped();
        }
        if (r == 0) {
            g_log(nullptr, kLogInternal, "%sapi_read_response: timeout %li/%i", kLogPrefix, held,
                  req->resp_capacity);
            return stopped();
        }
        if (p.revents & POLLPRI)
            g_log(nullptr, kLogInternal, "%sapi_read_response: except!", kLogPrefix);

        ssize_t n = read(fd, req->resp_end, static_cast<size_t>(req->resp_capacity - held));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return stopped();
        req->resp_end += n;
        *req->resp_end = '\0';
        held += n;
        head->received += n;

        if (!head_seen && head_optional) {
            std::string_view start(
                req->resp_start, std::min<size_t>(static_cast<size_t>(held), kHttpVersion.size()));
            if (!kHttpVersion.starts_with(start)) head_seen = head->seen = true;
        }
        if (!head_seen) {
            std::string_view text(req->resp_start, static_cast<size_t>(held));
            // Resume a little before the old end: the blank line may straddle
            // two reads.  Keeps a long head from being rescanned every time.
            size_t from = scanned > 3 ? static_cast<size_t>(scanned - 3) : 0;
            size_t end = text.find(kHeadEnd, from);
            scanned = held;
            if (end != std::string_view::npos) {
                head_seen = true;
                head->status = _exchange_status(req, text.substr(0, end), &head->status_line);
                // Without a status line it is no HTTP answer.
                head->seen = head->status != 0;
                content_length = _exchange_content_length(text.substr(0, end));
                size_t body = text.size() - end - kHeadEnd.size();
                memmove(req->resp_start, req->resp_start + end + kHeadEnd.size(), body);
                held = static_cast<long>(body);
                req->resp_end = req->resp_start + held;
                *req->resp_end = '\0';
                if (content_length > limit) {
                    _exchange_set_error(req, API_ERR_ACTION_RECEIVER,
                                        "Response larger than the body size limit");
                    return held;
                }
                if (req->resp_capacity < content_length &&
                    !_exchange_grow(req, held, content_length))
                    return held;
            }
        }
        if (content_length >= 0 && held >= content_length) return held;
        if (held >= limit) {
            _exchange_set_error(req, API_ERR_ACTION_RECEIVER,
                                "Response larger than the body size limit");
            return held;
        }
        if (held == req->resp_capacity &&
            !_exchange_grow(req, held, std::min<long>(held + kResponseStep, limit)))
            return held;
    }
}

long api_read_response(apireq *req, int fd)
{
    answer_head head;
    return client_read_answer(req, fd, &head);
}

void client_check_answer(apireq *req, const answer_head &head)
{
    if (req->api_error != API_ERR_NONE) return;
    if (head.received == 0 || !head.seen) {
        // Silence, a connection dropped before the head was complete, or
        // bytes that are no HTTP answer: the service did not answer.
        req->api_error = API_ERR_ACTION_RECEIVER;
        req->error_msg = const_cast<char *>(kNoAnswer);
        return;
    }
    client_recognise_fault(req);
}

void client_check_status(apireq *req, const answer_head &head)
{
    if (req->api_error != API_ERR_NONE || head.status < 400) return;
    // An envelope carries its own error object, which the decoder reads.
    if (req->resp_start && json_envelope_kind(req->resp_start) != 0) return;
    // An error page, or a fault in a format the client does not read: the
    // call failed, and the status line says how.
    req->api_error = API_ERR_ACTION;
    req->error_msg = head.status_line;
}

void client_recognise_fault(apireq *req)
{
    if (req->api_error != API_ERR_NONE || !req->resp_start) return;
    std::string_view text(req->resp_start, static_cast<size_t>(req->resp_end - req->resp_start));
    bool json = _exchange_json_fault(req->resp_start);
    bool simple = !json && text.starts_with(kSimpleFault);
    if (!json && !simple) return;

    // Decoder positions count from request_buf: point it at the answer while
    // the answer is decoded, so a reported position is one in the answer.
    char *saved_buf = req->request_buf;
    int32_t saved_len = req->request_len;
    req->request_buf = req->resp_start;
    req->request_len = static_cast<int32_t>(text.size());
    api__APIFault fault{};
    if (json)
        JSON_decode_struct(req, req->resp_start, &fault, &api__APIFault_info);
    else if (_exchange_escaped_simple_fault(text) ||
             !_exchange_read_simple_fault(req->resp_start, text.size(), &fault))
        simple_decode_struct(req, req->resp_start, &fault, &api__APIFault_info, 0);
    req->request_buf = saved_buf;
    req->request_len = saved_len;
    if (req->api_error != API_ERR_NONE) return;

    req->fault = fault;
    req->api_error = API_ERR_ACTION;
    req->error_msg = fault.FaultMsg;
}

} // namespace apiutil
