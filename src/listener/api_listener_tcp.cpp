// The TCP listener: plain HTTP or the raw request protocol on an IPv4 port,
// bound to the host its address names (every interface for an empty host,
// "*" or 0.0.0.0), or adopted from the service manager.  Set-up runs on the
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
    // With a single colon both searches find the same one, and what follows is the host:
    // "tcp:8080" names a host "8080" on the default port.
    size_t last = text.rfind(':');
    uint32_t port = default_port;
    std::string_view host = text.substr(first + 1);
    if (last != first) {
        port = _api_listener_tcp_port_digits(text.substr(last + 1));
        host = text.substr(first + 1, last - first - 1);
    }
    // "scheme://host" and "scheme:host" name the same host; a path after
    // the host is not part of it.
    if (host.substr(0, 2) == "//") host.remove_prefix(2);
    host = host.substr(0, host.find('/'));
    // The default port is checked here too. A negative one became a huge unsigned number in the
    // create function and is refused as too large.
    if (port == 0 || port > kMaxPort) {
        errno = EINVAL;
        return false;
    }

    out->addr.sin_family = AF_INET;
    out->addr.sin_port = htons(static_cast<uint16_t>(port));
    if (_api_listener_tcp_wildcard(host)) {
        out->addr.sin_addr.s_addr = htonl(INADDR_ANY);
        out->named_host = false;
        return true;
    }
    out->named_host = true;
    // The view ends inside the address text without a terminator, and both conversions below need
    // a C string.
    gchars_ptr name(g_strndup(host.data(), host.size()));
    // A numeric address is settled here, without a lookup that might wait on a name server.
    if (inet_pton(AF_INET, name.get(), &out->addr.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(name.get(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        *host_error = rc == EAI_SYSTEM ? g_strerror(errno) : gai_strerror(rc);
        if (found) freeaddrinfo(found);
        errno = EINVAL;
        return false;
    }
    // Only the first result is used; the AF_INET hint is what makes the cast to sockaddr_in valid.
    out->addr.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// Returns the first passed descriptor that is a listening IPv4 stream socket on the wanted port,
// or -1, upon which prepare makes its own socket.
int _api_listener_tcp_fd_from_systemd(const sockaddr_in &want, bool match_address)
{
    int first, count;
    if (!_api_listener_systemd_fds(&first, &count)) return -1;
    for (int i = 0; i < count; i++) {
        int fd = first + i;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in addr;
        socklen_t len = sizeof(addr);
        // For a longer address, such as an IPv6 one, the kernel cuts the copy to the buffer but
        // still fills in the family, so the family test rejects it.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || len < sizeof(addr) ||
            addr.sin_family != AF_INET)
            continue;
        int type = 0, listening = 0;
        // A socket that does not listen would make every accept fail.
        if (!_api_listener_tcp_int_option(fd, SO_TYPE, &type) || type != SOCK_STREAM ||
            !_api_listener_tcp_int_option(fd, SO_ACCEPTCONN, &listening) || !listening)
            continue;
        if (addr.sin_port != want.sin_port) continue;
        // For a wildcard host the port alone decides, so a passed socket bound to one particular
        // interface is accepted as well.
        if (match_address && addr.sin_addr.s_addr != want.sin_addr.s_addr) continue;
        int fd_flags = fcntl(fd, F_GETFD);
        int fl_flags = fcntl(fd, F_GETFL);
        // The new flags are added to those already set. Without O_NONBLOCK an accept with no
        // connection waiting could stall the main loop; FD_CLOEXEC keeps the socket out of
        // programs started later.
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

// Tries three sources in order: a descriptor passed for the address text, a passed socket matching
// the parsed address, then a new socket.
int _api_listener_tcp_prepare(void *ptr, GError **error)
{
    auto *inst = static_cast<api_listener_tcp *>(ptr);
    if (!inst) return -1;
    const char *address = inst->address ? inst->address : "";

    tcp_bind_target target;
    const char *host_error = nullptr;
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialisation
    // into its scope.
    unique_fd sock;
    int fd = get_fd_from_systemd(inst->address);
    if (fd >= 0) goto created;
    if (!_api_listener_tcp_parse_address(inst->address, inst->default_port, &target, &host_error))
        goto fail;
    fd = _api_listener_tcp_fd_from_systemd(target.addr, target.named_host);
    if (fd >= 0) goto created;

    sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) goto fail;
    {
        int on = 1;
        // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
        // The result is ignored, as a real conflict shows up in bind.
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&target.addr), sizeof(target.addr)) != 0)
        goto fail;
    if (listen(sock.get(), SOMAXCONN) != 0) goto fail;
    // Ownership moves to the instance; otherwise sock would close the descriptor on return.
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
