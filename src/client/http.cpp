// HTTP client calls: sends a built request to an explicit endpoint, an
// HTTP/1.0 server on a Unix socket ("unix:"), one over TCP ("http://"), or a
// raw TCP peer that takes the request text unchanged ("tcp:"), and reads the
// answer into the request's output buffer.  TCP hosts are names, IPv4
// addresses or IPv6 addresses in brackets ("http://[::1]:8080").
//
// Runs on the caller's thread on its own socket.  Endpoint texts and socket
// paths are bounded and checked before any connection is made; writes wait
// at most the request's timeout for room and a TCP connection as long to be
// made, so a peer that stops reading or answering cannot hold the caller.

#include "client/client.h"

#include "foundation/common.h"

#include <glib.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

using apiutil::unique_fd;

constexpr std::string_view kTcpScheme = "tcp:";
constexpr std::string_view kUnixScheme = "unix:";
constexpr std::string_view kHttpScheme = "http://";

// The head is formatted into one pool block of this size.
constexpr size_t kHeadBlock = 1024;

constexpr int kDefaultPort = 80;

// A request text that already starts with one of these is a complete HTTP
// request and goes to a "unix:" endpoint unchanged.
constexpr std::string_view kMethods[] = {"GET ", "POST ", "PUT ", "DELETE ", "PATCH "};

enum class _http_form { tcp, unix_socket, http };

void _http_fail(apireq *req, const char *msg)
{
    if (req->api_error != API_ERR_NONE) return;
    req->api_error = API_ERR_ACTION_SENDER;
    if (msg) req->error_msg = const_cast<char *>(msg);
}

unique_fd _http_connect_unix(apireq *req, std::string_view path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Checked by the caller: the path fits sun_path (Linux takes a path of
    // the full 108 bytes without a terminator when the length says so).
    memcpy(addr.sun_path, path.data(), path.size());
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        _http_fail(req, "Failed to connect");
        return unique_fd();
    }
    return fd;
}

// Connects within wait_ms: a host that drops the handshake would otherwise
// hold the caller for the kernel's whole retry time.  The socket is blocking
// again afterwards.
bool _http_connect_bounded(int fd, const sockaddr *addr, socklen_t addr_len, int wait_ms)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    int rc = connect(fd, addr, addr_len);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, wait_ms);
        } while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof(err);
        if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
    return rc == 0 && fcntl(fd, F_SETFL, flags) == 0;
}

// Decimal port digits: 1 to 65535, or -1.
int _http_port(std::string_view digits)
{
    long value = 0;
    if (digits.empty() || digits.size() > 5) return -1;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : -1;
}

// The first address of host for a stream connection: a name by its IPv4
// address, as it always was, or by its IPv6 address when it has none; an
// address written in brackets is IPv6 and taken as written.
bool _http_resolve(const char *host, bool bracketed, sockaddr_storage *out, socklen_t *out_len)
{
    for (int family : {AF_INET, AF_INET6}) {
        if (bracketed && family == AF_INET) continue;
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        if (bracketed) hints.ai_flags = AI_NUMERICHOST;
        addrinfo *found = nullptr;
        int rc = getaddrinfo(host, nullptr, &hints, &found);
        if (rc == 0 && found && found->ai_addrlen <= sizeof(*out)) {
            memcpy(out, found->ai_addr, found->ai_addrlen);
            *out_len = found->ai_addrlen;
            freeaddrinfo(found);
            return true;
        }
        if (found) freeaddrinfo(found);
        // A resolver that fails outright will not do better for IPv6.
        if (rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_ADDRFAMILY) return false;
    }
    return false;
}

// host_text is host[:port], or [IPv6 address][:port]; the port follows the
// last colon (after the closing bracket).
unique_fd _http_connect_tcp(apireq *req, std::string_view host_text)
{
    char host[apiutil::kEndpointMax + 1];
    int port = kDefaultPort;
    std::string_view name = host_text;
    std::string_view port_text;
    bool has_port = false;
    const bool bracketed = host_text.starts_with('[');
    if (bracketed) {
        size_t close = host_text.find(']');
        std::string_view after =
            close == std::string_view::npos ? host_text : host_text.substr(close + 1);
        if (close == std::string_view::npos || (!after.empty() && after[0] != ':')) {
            _http_fail(req, "Failed to resolve");
            return unique_fd();
        }
        name = host_text.substr(1, close - 1);
        has_port = !after.empty();
        if (has_port) port_text = after.substr(1);
    } else if (size_t colon = host_text.rfind(':'); colon != std::string_view::npos) {
        name = host_text.substr(0, colon);
        has_port = true;
        port_text = host_text.substr(colon + 1);
    }
    if (has_port) {
        port = _http_port(port_text);
        if (port < 0) {
            _http_fail(req, "Failed to resolve");
            return unique_fd();
        }
    }
    memcpy(host, name.data(), name.size());
    host[name.size()] = '\0';

    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (host[0] == '\0' || !_http_resolve(host, bracketed, &addr, &addr_len)) {
        _http_fail(req, "Failed to resolve");
        return unique_fd();
    }
    const auto net_port = htons(static_cast<uint16_t>(port));
    if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = net_port;
    else
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = net_port;

    unique_fd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        _http_fail(req, "Failed to connect");
        return unique_fd();
    }
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (!_http_connect_bounded(fd.get(), reinterpret_cast<const sockaddr *>(&addr), addr_len,
                               apiutil::client_wait_ms(req))) {
        _http_fail(req, "Failed to connect");
        return unique_fd();
    }
    return fd;
}

// The path sent in a built head, without its leading "/", or null after the
// prefix was refused.
const char *_http_request_path(apireq *req, const char *candidate, const char *prefix)
{
    if (!candidate || !*candidate) return "";
    // The head adds the "/" itself; one already there would make it "//".
    if (!prefix) return *candidate == '/' ? candidate + 1 : candidate;
    const api_transfer_path *row = apiutil::client_find_prefix(prefix);
    if (!row) {
        apiutil::client_prefix_not_supported(req, prefix);
        return nullptr;
    }
    const char *path = req->path ? req->path : row->url_path;
    if (!path) return "";
    return *path == '/' ? path + 1 : path;
}

} // namespace

namespace apiutil
{

void client_call_device(apireq *req, const char *endpoint, const char *prefix, answer_head *answer)
{
    *answer = answer_head{};
    apiutil::client_take_request_text(req);

    if (!endpoint) {
        _http_fail(req, nullptr);
        return;
    }
    // Refused rather than cut: a shortened endpoint would reach another peer.
    std::string_view ep(endpoint, strnlen(endpoint, kEndpointMax + 1));
    if (ep.size() > kEndpointMax) {
        _http_fail(req, "Endpoint longer than 127 characters");
        return;
    }

    _http_form form;
    std::string_view rest;
    if (ep.starts_with(kTcpScheme)) {
        form = _http_form::tcp;
        rest = ep.substr(kTcpScheme.size());
    } else if (ep.starts_with(kUnixScheme)) {
        form = _http_form::unix_socket;
        rest = ep.substr(kUnixScheme.size());
        if (rest.size() > kUnixPathMax) {
            _http_fail(req, "Unix socket path longer than 108 characters");
            return;
        }
    } else if (ep.starts_with(kHttpScheme)) {
        form = _http_form::http;
        rest = ep.substr(kHttpScheme.size());
    } else {
        _http_fail(req, nullptr);
        return;
    }

    const char *text = req->request_buf;
    const size_t text_len = text ? static_cast<size_t>(req->request_len) : 0;
    std::string_view request(text ? text : "", text_len);

    // Which head, if any, and for which path.
    bool build_head = false;
    const char *path = "";
    char endpoint_path[kEndpointMax + 1];
    std::string_view host = "localhost";
    switch (form) {
    case _http_form::tcp:
        req->conn_flags = (req->conn_flags & ~static_cast<uint32_t>(API_CONN_KIND_MASK)) |
                          API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN;
        break;
    case _http_form::unix_socket:
        req->conn_flags =
            (req->conn_flags & ~static_cast<uint32_t>(API_CONN_KIND_MASK)) | API_CONN_HTTP;
        build_head = true;
        for (std::string_view m : kMethods)
            if (request.starts_with(m)) build_head = false;
        if (build_head) {
            path = _http_request_path(req, req->path, prefix);
            if (!path) return;
        }
        break;
    case _http_form::http: {
        req->conn_flags =
            (req->conn_flags & ~static_cast<uint32_t>(API_CONN_KIND_MASK)) | API_CONN_HTTP;
        build_head = true;
        size_t slash = rest.find('/');
        const char *candidate = nullptr;
        if (slash != std::string_view::npos) {
            std::string_view p = rest.substr(slash + 1);
            memcpy(endpoint_path, p.data(), p.size());
            endpoint_path[p.size()] = '\0';
            candidate = endpoint_path;
            rest = rest.substr(0, slash);
        }
        host = rest;
        path = _http_request_path(req, candidate, prefix);
        if (!path) return;
        break;
    }
    }

    char *head = nullptr;
    size_t head_len = 0;
    if (build_head) {
        head = static_cast<char *>(nb_malloc(&req->mem, kHeadBlock));
        if (!head) {
            if (req->api_error == API_ERR_NONE) req->api_error = API_ERR_NOMEM;
            return;
        }
        const char *method = req->method ? req->method : "POST";
        char length_line[40] = "";
        const char *type_line = "";
        if (strcmp(method, "GET") != 0) {
            snprintf(length_line, sizeof(length_line), "Content-Length: %li\r\n",
                     static_cast<long>(text_len));
            type_line = "Content-Type: application/json\r\n";
        }
        int n = snprintf(head, kHeadBlock, "%s /%s HTTP/1.0\r\nHost: %.*s\r\n%s%s\r\n", method,
                         path, static_cast<int>(host.size()), host.data(), length_line, type_line);
        // A cut head would be a different, broken request: refuse it.
        if (n < 0 || static_cast<size_t>(n) >= kHeadBlock) {
            _http_fail(req, "Request head longer than 1023 bytes");
            return;
        }
        head_len = static_cast<size_t>(n);
    }

    unique_fd fd = form == _http_form::unix_socket ? _http_connect_unix(req, rest)
                                                   : _http_connect_tcp(req, rest);
    if (!fd) return;

    // A failed write is not an error of its own: the answer is read anyway
    // and is then usually empty.
    const int wait_ms = client_wait_ms(req);
    bool written = true;
    if (head_len) written = client_write_all(fd.get(), head, head_len, wait_ms);
    if (written && text_len) written = client_write_all(fd.get(), text, text_len, wait_ms);
    if (text_len && (req->conn_flags & API_CONN_SHUTDOWN)) shutdown(fd.get(), SHUT_WR);

    if (head_len || text_len) {
        client_read_answer(req, fd.get(), answer);
        // The library's servers answer a failed call with a fault body; it
        // means the same here as on a transfer call.
        client_check_answer(req, *answer);
    }
}

} // namespace apiutil

extern "C" void api_client_call_device(apireq *req, const char *endpoint, const char *prefix)
{
    apiutil::answer_head head;
    apiutil::client_call_device(req, endpoint, prefix, &head);
    apiutil::client_check_status(req, head);
}
