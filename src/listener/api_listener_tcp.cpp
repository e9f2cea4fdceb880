// The TCP listener: plain HTTP or the raw request protocol on a port, bound
// to the host its address names (every IPv4 interface for an empty host, "*"
// or 0.0.0.0; an IPv6 address written in brackets, "[::1]"; a name, by its
// IPv4 address or, when it has none, its IPv6 address), or adopted from the
// service manager.  Set-up runs on the
// thread that builds the server; accepts run on the main-loop thread.
#include "listener/listener.h"

#include "foundation/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

using namespace apiutil;

namespace
{

// Open and close reach the instance through this check. Prepare and destroy test for null
// themselves, since they answer it with -1 and with nothing to do.
api_listener_tcp *_api_listener_tcp_cast(void *ptr)
{
    API_LISTENER_REQUIRE(ptr);
    return static_cast<api_listener_tcp *>(ptr);
}

constexpr uint32_t kMaxPort = 65535;

// Digits after the last colon; conversion stops at the first non-digit and
// saturates, so that a huge number cannot wrap round to a valid port.
uint32_t _api_listener_tcp_port_digits(std::string_view text)
{
    // Text without a leading digit leaves 0, which the parser rejects as a port.
    uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Testing after every digit keeps port at 65535 or less before the next multiplication, so
        // the largest intermediate value is 655359 and fits easily.
        if (port > kMaxPort) return kMaxPort + 1;
    }
    return port;
}

bool _api_listener_tcp_wildcard(std::string_view host)
{
    return host.empty() || host == "*" || host == "0.0.0.0";
}

// Succeeds only when the kernel filled the whole int, so callers never act on a partly written
// value.
bool _api_listener_tcp_int_option(int fd, int name, int *value)
{
    socklen_t len = sizeof(*value);
    return getsockopt(fd, SOL_SOCKET, name, value, &len) == 0 && len == sizeof(*value);
}

} // namespace

namespace apiutil
{

bool _api_listener_tcp_parse_address(const char *address, uint32_t default_port,
                                     tcp_bind_target *out, const char **host_error)
{
    *host_error = nullptr;
    memset(out, 0, sizeof(*out));
    if (!address) {
        errno = EINVAL;
        return false;
    }
    std::string_view text(address);
    size_t first = text.find(':');
    // Without a colon there is no scheme: nothing says what to listen on.
    if (first == std::string_view::npos) {
        errno = EINVAL;
        return false;
    }
    std::string_view rest = text.substr(first + 1);
    // "scheme://host" and "scheme:host" name the same host.
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    uint32_t port = default_port;
    std::string_view host;
    bool bracketed = !rest.empty() && rest[0] == '[';
    if (bracketed) {
        // An IPv6 address holds colons of its own: the brackets end it, and
        // only a colon right after them brings a port.
        size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            errno = EINVAL;
            return false;
        }
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after[0] == ':') {
            port = _api_listener_tcp_port_digits(after.substr(1));
        } else if (!after.empty() && after[0] != '/') {
            errno = EINVAL;
            return false;
        }
    } else {
        size_t last = text.rfind(':');
        host = rest;
        if (last != first) {
            port = _api_listener_tcp_port_digits(text.substr(last + 1));
            host = text.substr(first + 1, last - first - 1);
            if (host.substr(0, 2) == "//") host.remove_prefix(2);
        }
        // A path after the host is not part of it.
        host = host.substr(0, host.find('/'));
    }
    if (port == 0 || port > kMaxPort) {
        errno = EINVAL;
        return false;
    }
    const auto net_port = htons(static_cast<uint16_t>(port));
    gchars_ptr name(g_strndup(host.data(), host.size()));

    if (bracketed) {
        out->addr.in6.sin6_family = AF_INET6;
        out->addr.in6.sin6_port = net_port;
        out->len = sizeof(out->addr.in6);
        if (inet_pton(AF_INET6, name.get(), &out->addr.in6.sin6_addr) != 1) {
            errno = EINVAL;
            return false;
        }
        out->named_host = !IN6_IS_ADDR_UNSPECIFIED(&out->addr.in6.sin6_addr);
        return true;
    }
    out->addr.in.sin_family = AF_INET;
    out->addr.in.sin_port = net_port;
    out->len = sizeof(out->addr.in);
    if (_api_listener_tcp_wildcard(host)) {
        out->addr.in.sin_addr.s_addr = htonl(INADDR_ANY);
        out->named_host = false;
        return true;
    }
    out->named_host = true;
    if (inet_pton(AF_INET, name.get(), &out->addr.in.sin_addr) == 1) return true;
    // A name listens where its IPv4 address is, as it always has; a name
    // that has none listens on its IPv6 address.
    int rc = EAI_NONAME;
    for (int family : {AF_INET, AF_INET6}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        rc = getaddrinfo(name.get(), nullptr, &hints, &found);
        if (rc == 0 && found) {
            memcpy(&out->addr, found->ai_addr, found->ai_addrlen);
            out->len = found->ai_addrlen;
            if (family == AF_INET)
                out->addr.in.sin_port = net_port;
            else
                out->addr.in6.sin6_port = net_port;
            freeaddrinfo(found);
            return true;
        }
        if (found) freeaddrinfo(found);
        // A resolver that fails outright will not do better for IPv6.
        if (rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_ADDRFAMILY) break;
    }
    *host_error = rc == EAI_SYSTEM ? g_strerror(errno) : gai_strerror(rc);
    errno = EINVAL;
    return false;
}

int _api_listener_tcp_fd_from_systemd(const tcp_bind_target &want, bool match_address)
{
    int first, count;
    if (!_api_listener_systemd_fds(&first, &count)) return -1;
    const int family = want.addr.sa.sa_family;
    for (int i = 0; i < count; i++) {
        int fd = first + i;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
            addr.ss_family != family || len < want.len)
            continue;
        int type = 0, listening = 0;
        // A socket that does not listen would make every accept fail.
        if (!_api_listener_tcp_int_option(fd, SO_TYPE, &type) || type != SOCK_STREAM ||
            !_api_listener_tcp_int_option(fd, SO_ACCEPTCONN, &listening) || !listening)
            continue;
        if (family == AF_INET) {
            const auto &got = reinterpret_cast<const sockaddr_in &>(addr);
            if (got.sin_port != want.addr.in.sin_port) continue;
            if (match_address && got.sin_addr.s_addr != want.addr.in.sin_addr.s_addr) continue;
        } else {
            const auto &got = reinterpret_cast<const sockaddr_in6 &>(addr);
            if (got.sin6_port != want.addr.in6.sin6_port) continue;
            if (match_address &&
                memcmp(&got.sin6_addr, &want.addr.in6.sin6_addr, sizeof got.sin6_addr) != 0)
                continue;
        }
        int fd_flags = fcntl(fd, F_GETFD);
        int fl_flags = fcntl(fd, F_GETFL);
        if (fd_flags < 0 || fl_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
            fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != 0)
            return -1;
        return fd;
    }
    return -1;
}

} // namespace apiutil

extern "C" api_listener *api_listener_tcp_create(const char *address, int default_port,
                                                 uint32_t flags, api_listener_callbacks *cbs)
{
    auto *inst = g_new0(api_listener_tcp, 1);
    inst->callbacks = cbs;
    inst->address = g_strdup(address);
    inst->default_port = static_cast<uint32_t>(default_port);
    inst->flags = flags;
    // Zeroed memory would mean descriptor 0, which is a valid one; -1 marks that there is none.
    inst->fd = -1;
    // The watch state holds pointers to fields of this same instance, so the instance must stay at
    // its address until it is destroyed.
    inst->sw = stream_watch{cbs,
                            flags,
                            &inst->fd,
                            &inst->channel,
                            &inst->watch,
                            &inst->retry,
                            "%sFailed to open tcp listener: %s",
                            _api_listener_tcp_quark,
                            "TCP: ",
                            false,
                            false};
    return api_listener_create_internal(_api_listener_tcp_prepare, _api_listener_tcp_open,
                                        _api_listener_tcp_close, inst, _api_listener_tcp_destroy);
}

namespace apiutil
{

int _api_listener_tcp_prepare(void *ptr, GError **error)
{
    auto *inst = static_cast<api_listener_tcp *>(ptr);
    if (!inst) return -1;
    const char *address = inst->address ? inst->address : "";

    tcp_bind_target target;
    const char *host_error = nullptr;
    unique_fd sock;
    int fd = get_fd_from_systemd(inst->address);
    if (fd >= 0) goto created;
    if (!_api_listener_tcp_parse_address(inst->address, inst->default_port, &target, &host_error))
        goto fail;
    fd = _api_listener_tcp_fd_from_systemd(target, target.named_host);
    if (fd >= 0) goto created;

    sock.reset(socket(target.addr.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) goto fail;
    {
        int on = 1;
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    if (bind(sock.get(), &target.addr.sa, target.len) != 0) goto fail;
    if (listen(sock.get(), SOMAXCONN) != 0) goto fail;
    fd = sock.release();

created:
    inst->fd = fd;
    g_log(nullptr, kLogMessage, "%sCreated server fd %i for %s", kLogPrefix, fd, address);
    return 0;

fail : {
    // The reason is taken before sock is reset, because closing the descriptor may overwrite
    // errno.
    const char *reason = host_error ? host_error : g_strerror(errno);
    sock.reset();
    inst->fd = -1;
    GError *local = g_error_new(_api_listener_tcp_quark(), -1, "Could not create socket %s: %s\n",
                                address, reason);
    // Logging comes before the propagation, which takes over local and frees it when the caller
    // passed no error pointer.
    g_log(nullptr, kLogInternal, "%sFailed to create tcpserver: %s", kLogPrefix, local->message);
    g_propagate_prefixed_error(error, local, "TCP: ");
    return -1;
}
}

int _api_listener_tcp_open(void *ptr, GError **error)
{
    return _api_listener_stream_open(&_api_listener_tcp_cast(ptr)->sw, error);
}

int _api_listener_tcp_close(void *ptr, GError **error)
{
    (void)error;
    return _api_listener_stream_close(&_api_listener_tcp_cast(ptr)->sw);
}

void _api_listener_tcp_destroy(void *ptr)
{
    auto *inst = static_cast<api_listener_tcp *>(ptr);
    if (!inst) return;
    // This must come before anything is freed, since the watch state lies inside the instance and
    // points to its fields.
    _api_listener_stream_close(&inst->sw);
    // A descriptor that was prepared but never opened has no channel to
    // close it; it would leak with the instance.
    if (inst->fd >= 0) close(inst->fd);
    g_free(inst->address);
    api_listener_callbacks_destroy(&inst->callbacks);
    g_free(inst);
}

} // namespace apiutil
