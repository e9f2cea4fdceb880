// Descriptor passing over a Unix datagram socket: each call carries one
// message and at most one descriptor in an SCM_RIGHTS control message, and
// on the receiving side, when it asks, the sender's credentials.
// Called by the transfer listener on the main-loop thread (receiving side)
// and by client calls on worker threads (sending side); no shared state.
#include "handover/handover.h"

#include "foundation/common.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

using apiutil::unique_fd;

// Room for several descriptors, so that a sender that passes more than one
// still gets them all delivered here and closed, rather than relying on
// what the kernel does with descriptors that do not fit.
constexpr size_t kMaxPassedFds = 8;

// Bounds how long a sender waits for room in a busy receiver's queue, so a
// stalled service cannot hold a caller's thread forever.
constexpr time_t kSendTimeoutSeconds = 30;

// Fills addr with path; false (errno ENAMETOOLONG or EINVAL) when the path
// is empty or does not fit with its terminator.  Abstract names are not
// supported: an empty path would denote one.
bool _handover_make_address(const char *path, sockaddr_un *addr, socklen_t *len)
{
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    size_t n = strlen(path);
    if (n >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path, n + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// Closes every descriptor carried by the control messages of msg, except
// the first one, which is returned (or -1 when none came).
int _handover_take_first_fd(msghdr *msg)
{
    int first = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t bytes = c->cmsg_len - CMSG_LEN(0);
        size_t count = bytes / sizeof(int);
        const unsigned char *data = CMSG_DATA(c);
        for (size_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof(int));
            if (fd < 0) continue;
            if (first < 0)
                first = fd;
            else
                close(fd);
        }
    }
    return first;
}

// The sender's credentials among the control messages of msg, when the
// kernel added them.
void _handover_take_sender(msghdr *msg, handover_sender *sender)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
            c->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
        ucred cred;
        memcpy(&cred, CMSG_DATA(c), sizeof cred);
        *sender = handover_sender{cred.pid, cred.uid, cred.gid};
        return;
    }
}

} // namespace

extern "C" int handover_server_socket(const char *path, mode_t mode)
{
    sockaddr_un addr;
    socklen_t len;
    if (!_handover_make_address(path, &addr, &len)) return -1;
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -1;
    // bind makes the file with the socket's own mode less the umask: set
    // first, it is never more open than mode, not even for a moment.
    if (fchmod(fd.get(), mode) < 0) return -1;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) < 0) return -1;
    // What the umask took away goes back on through a handle of the file
    // bound here, so a name swapped in the meantime is never changed.
    unique_fd node(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    bool ok = node && fstat(node.get(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (ok && (st.st_mode & 07777) != mode) {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", node.get());
        ok = chmod(self, mode) == 0;
    }
    if (!ok) {
        int saved = errno;
        if (node) unlink(path);
        errno = saved ? saved : EEXIST;
        return -1;
    }
    return fd.release();
}

extern "C" int handover_pass_credentials(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

extern "C" ssize_t handover_recv(int fd, void *buf, size_t size, int *passed_fd)
{
    return handover_recv_from(fd, buf, size, passed_fd, nullptr);
}

extern "C" ssize_t handover_recv_from(int fd, void *buf, size_t size, int *passed_fd,
                                      handover_sender *sender)
{
    if (passed_fd) *passed_fd = -1;
    if (sender) *sender = handover_sender{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    // Room for the descriptors and for the sender's credentials, which the
    // kernel adds once the socket asks for them.
    alignas(cmsghdr) unsigned char
        control[CMSG_SPACE(kMaxPassedFds * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;

    int first = _handover_take_first_fd(&msg);
    if (sender) _handover_take_sender(&msg, sender);
    // The kernel stores what fits of a longer message and flags it as cut;
    // such a message is reported as filling the buffer, which is how the
    // caller recognises (and drops) it.
    if (msg.msg_flags & MSG_TRUNC) n = static_cast<ssize_t>(size);
    if (passed_fd)
        *passed_fd = first;
    else if (first >= 0)
        close(first);
    return n;
}

extern "C" int handover_client_socket(const char *path)
{
    sockaddr_un addr;
    socklen_t len;
    if (!_handover_make_address(path, &addr, &len)) return -1;
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    timeval tv{kSendTimeoutSeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    return fd.release();
}

extern "C" int handover_send(int fd, const struct iovec *iov, int iovcnt, int passed_fd)
{
    if (iovcnt < 0 || (iovcnt > 0 && !iov)) {
        errno = EINVAL;
        return 0;
    }
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;

    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    if (passed_fd >= 0) {
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
    }

    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return 0;
    // A datagram goes whole or not at all; anything else is a failure.
    if (static_cast<size_t>(n) != total) {
        errno = EMSGSIZE;
        return 0;
    }
    return 1;
}
