// Transfer calls: a daemon calls another daemon's action by handing it one
// end of a fresh socket pair over that daemon's transfer socket, together
// with the URL path and the request text, and reads the HTTP/1.0 answer from
// its own end.  Also the response reader that the HTTP client shares, and the
// recognition of fault answers.
//
// Runs on the caller's thread and touches only its request and its own
// descriptors; every wait is bounded by the request's timeout so a daemon that
// never answers cannot hold the caller for longer.

#include "client/client.h"

#include "foundation/common.h"
#include "handover/handover.h"
#include "request/request.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace
{

using apiutil::kLogInternal;
using apiutil::kLogPrefix;
using apiutil::kLogWarning;

// The receiver reads one message into 32768 bytes; a text up to this many
// bytes travels in the message, the rest of a longer one through the pair.
constexpr int32_t kTransferTextMax = 32000;
constexpr char kCountedLength[] = "32000";
static_assert(sizeof(kCountedLength) == 6);

// The response buffer starts at this capacity and grows by it.
constexpr int32_t kResponseStep = 4096;

// Interrupted waits tolerated while reading one response.
constexpr int kMaxInterruptedWaits = 3;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kContentLength = "Content-Length: ";

// How fault answers begin: the library's own JSON fault layout, the compact
// JSON form, and the simple format.
constexpr std::string_view kJsonFaultIndented = "{\n  \"Fault\":";
constexpr std::string_view kJsonFaultCompact = "{\"Fault\":";
constexpr std::string_view kSimpleFault = "Fault=\"";
static_assert(kJsonFaultIndented.size() == 12 && kJsonFaultCompact.size() == 9 &&
              kSimpleFault.size() == 7);

// The decimal value after "Content-Length: " in the head, or -1 when the
// head announces none (or an unusable one).
long _transfer_content_length(std::string_view head)
{
    size_t at = head.find(kContentLength);
    if (at == std::string_view::npos) return -1;
    long value = 0;
    bool digits = false;
    for (size_t i = at + kContentLength.size(); i < head.size(); ++i) {
        char c = head[i];
        if (c < '0' || c > '9') break;
        digits = true;
        if (value > (LONG_MAX - 9) / 10) return LONG_MAX; // more than any body bound
        value = value * 10 + (c - '0');
    }
    return digits ? value : -1;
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
bool _transfer_read_simple_fault(char *text, size_t len, api__APIFault *out)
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

void _transfer_set_error(apireq *req, int code, const char *msg)
{
    if (req->api_error != API_ERR_NONE) return;
    req->api_error = code;
    req->error_msg = const_cast<char *>(msg);
}

// The service cannot be reached: the caller learns which prefix failed.
void _transfer_not_responding(apireq *req, const char *prefix)
{
    req->api_error = API_ERR_ACTION_RECEIVER;
    req->error_msg = nb_strdup(&req->mem, prefix);
    if (!req->error_msg) req->api_error = API_ERR_NOMEM;
    req->fault.FaultSubCode = const_cast<char *>("ter:ServiceNotResponding");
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

long api_read_response(apireq *req, int fd)
{
    char *block = static_cast<char *>(nb_malloc(&req->mem, kResponseStep + 1));
    if (!block) {
        req->resp_start = req->resp_end = nullptr;
        req->resp_capacity = 0;
        _transfer_set_error(req, API_ERR_NOMEM, nullptr);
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
    int interrupted = 0;

    for (;;) {
        pollfd p{fd, POLLIN | POLLPRI, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0) {
            g_log(nullptr, kLogInternal, "%sapi_read_response: select error %i", kLogPrefix, errno);
            if (errno == EINTR && ++interrupted <= kMaxInterruptedWaits) continue;
            return held;
        }
        if (r == 0) {
            g_log(nullptr, kLogInternal, "%sapi_read_response: timeout %li/%i", kLogPrefix, held,
                  req->resp_capacity);
            return held;
        }
        if (p.revents & POLLPRI)
            g_log(nullptr, kLogInternal, "%sapi_read_response: except!", kLogPrefix);

        ssize_t n = read(fd, req->resp_end, static_cast<size_t>(req->resp_capacity - held));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return held;
        req->resp_end += n;
        *req->resp_end = '\0';
        held += n;

        if (!head_seen) {
            std::string_view text(req->resp_start, static_cast<size_t>(held));
            // Resume a little before the old end: the blank line may straddle
            // two reads.  Keeps a long head from being rescanned every time.
            size_t from = scanned > 3 ? static_cast<size_t>(scanned - 3) : 0;
            size_t end = text.find(kHeadEnd, from);
            scanned = held;
            if (end != std::string_view::npos) {
                head_seen = true;
                content_length = _transfer_content_length(text.substr(0, end));
                size_t body = text.size() - end - kHeadEnd.size();
                memmove(req->resp_start, req->resp_start + end + kHeadEnd.size(), body);
                held = static_cast<long>(body);
                req->resp_end = req->resp_start + held;
                *req->resp_end = '\0';
                if (content_length > limit) {
                    _transfer_set_error(req, API_ERR_ACTION_RECEIVER,
                                        "Response larger than the body size limit");
                    return held;
                }
                if (req->resp_capacity < content_length) {
                    auto *grown = static_cast<char *>(
                        nb_realloc(&req->mem, req->resp_start, content_length + 1));
                    if (!grown) {
                        _transfer_set_error(req, API_ERR_NOMEM, nullptr);
                        return held;
                    }
                    req->resp_start = grown;
                    req->resp_end = grown + held;
                    req->resp_capacity = static_cast<int32_t>(content_length);
                }
            }
        }
        if (content_length >= 0 && held >= content_length) return held;
        if (held >= limit) {
            _transfer_set_error(req, API_ERR_ACTION_RECEIVER,
                                "Response larger than the body size limit");
            return held;
        }
        if (held == req->resp_capacity) {
            long capacity = std::min<long>(held + kResponseStep, limit);
            auto *grown = static_cast<char *>(nb_realloc(&req->mem, req->resp_start, capacity + 1));
            if (!grown) {
                _transfer_set_error(req, API_ERR_NOMEM, nullptr);
                return held;
            }
            req->resp_start = grown;
            req->resp_end = grown + held;
            req->resp_capacity = static_cast<int32_t>(capacity);
        }
    }
}

void client_recognise_fault(apireq *req)
{
    if (req->api_error != API_ERR_NONE || !req->resp_start) return;
    std::string_view text(req->resp_start, static_cast<size_t>(req->resp_end - req->resp_start));
    bool json = text.starts_with(kJsonFaultIndented) || text.starts_with(kJsonFaultCompact);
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
    else if (!_transfer_read_simple_fault(req->resp_start, text.size(), &fault))
        simple_decode_struct(req, req->resp_start, &fault, &api__APIFault_info, 0);
    req->request_buf = saved_buf;
    req->request_len = saved_len;
    if (req->api_error != API_ERR_NONE) return;

    req->fault = fault;
    req->api_error = API_ERR_ACTION;
    req->error_msg = fault.FaultMsg;
}

} // namespace apiutil

extern "C" void api_do_transfer(apireq *req, const char *prefix)
{
    using namespace apiutil;
    timeval started{};
    gettimeofday(&started, nullptr);

    const api_transfer_path *row = client_find_prefix(prefix);
    if (!row) {
        client_prefix_not_supported(req, prefix);
        return;
    }

    unique_fd link(handover_client_socket(row->socket_path));
    if (!link) {
        g_log(nullptr, kLogWarning, "%sapi_do_transfer: path %s not connected!", kLogPrefix,
              row->socket_path);
        _transfer_not_responding(req, prefix);
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        g_log(nullptr, kLogInternal, "%sapi_do_transfer: Failed to create pipe", kLogPrefix);
        _transfer_not_responding(req, prefix);
        return;
    }
    unique_fd mine(pair[0]);
    unique_fd passed(pair[1]);

    client_take_request_text(req);
    static const char kNoText[1] = "";
    char *text = req->request_buf ? req->request_buf : const_cast<char *>(kNoText);
    const int32_t len = req->request_buf ? req->request_len : 0;
    const char *url = row->url_path ? row->url_path : "";
    static const char kNul[1] = "";
    const int wait_ms = client_wait_ms(req);

    // The text's own NUL is sent as a range of its own: the message carries
    // exactly len bytes of the text even if the caller's buffer is not
    // terminated where request_len says.
    bool sent;
    if (len <= kTransferTextMax) {
        iovec ranges[] = {
            {const_cast<char *>(url), strlen(url) + 1},
            {text, static_cast<size_t>(len)},
            {const_cast<char *>(kNul), 1}, // iovec is not const; only read
        };
        sent = handover_send(link.get(), ranges, 3, passed.get()) != 0;
        // The server holds its own copy now; ours must not keep the pair open,
        // or a server that drops the message would leave us waiting the whole
        // time-out instead of reading end of stream.
        passed.reset();
    } else {
        char options[48];
        snprintf(options, sizeof(options), "&&content_length=%d&", len);
        iovec ranges[] = {
            {const_cast<char *>(url), strlen(url) + 1},
            {const_cast<char *>(kCountedLength), sizeof(kCountedLength)},
            {text, static_cast<size_t>(kTransferTextMax)},
            {options, strlen(options) + 1},
        };
        sent = handover_send(link.get(), ranges, 4, passed.get()) != 0;
        // Closed before the rest is written: a server that is gone then makes
        // the write fail at once instead of filling the pair and blocking.
        passed.reset();
        if (sent && !client_write_all(mine.get(), text + kTransferTextMax,
                                      static_cast<size_t>(len - kTransferTextMax), wait_ms))
            g_log(nullptr, kLogWarning,
                  "%sapi_do_transfer: writing %i bytes after the message "
                  "failed: %s",
                  kLogPrefix, len - kTransferTextMax, g_strerror(errno));
    }

    long answer = 0;
    if (!sent) {
        g_log(nullptr, kLogInternal, "%sapi_do_transfer: handover_send %i failed", kLogPrefix, len);
        _transfer_not_responding(req, prefix);
    } else {
        answer = api_read_response(req, mine.get());
        if (answer == 0) g_log(nullptr, kLogWarning, "%sNo API response", kLogPrefix);
        client_recognise_fault(req);
    }
    mine.reset();
    link.reset();

    if (debug_on(kTraceTransfer)) {
        timeval ended{};
        gettimeofday(&ended, nullptr);
        long sec = ended.tv_sec - started.tv_sec;
        long usec = ended.tv_usec - started.tv_usec;
        if (usec < 0) {
            usec += 1000000;
            --sec;
        }
        g_log(nullptr, kLogMessage, "%sapi_do_transfer: %s in:%i out:%li %lu.%06lu s", kLogPrefix,
              prefix, len, answer, static_cast<unsigned long>(sec),
              static_cast<unsigned long>(usec));
    }
}
