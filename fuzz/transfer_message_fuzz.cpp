// Sends transfer messages, as a client of the device would, to a transfer
// listener and parses each request it makes: the split of path and data,
// cut messages, messages without a descriptor or with several, descriptors
// that are not connections, and the short and counted request layouts with
// the rest of a long text streamed through the passed connection.  Every
// descriptor that came with a message must be closed once its request is
// released or the message dropped.
//
// Input: byte 0 holds flags (bits 0-1: descriptors to pass; bit 2: the
// first is a descriptor that is no connection (/dev/null); bit 3: the path is
// preceded by enough bytes to cut the message); bytes 1-2 the length of the
// message (little-endian, bounded by what follows); then the message, then
// what the client streams through the connection before it closes its end.
#include "apiutil.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr size_t kCutPadding = 32768; // the listener's receive size
constexpr int kMaxFds = 3;

std::string g_dir;
std::string g_path;
api_listener *g_listener;
int g_sender = -1;
unsigned g_made; // requests the listener handed on

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void on_request(apireq *req, void *)
{
    g_made++;
    char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
    req->timeout = 1;
    apireq_parse_req(req, action, ns);
    if (strnlen(action, sizeof action) == sizeof action) abort();
    if (strnlen(ns, sizeof ns) == sizeof ns) abort();
    apireq_free(req);
}

void cleanup()
{
    if (g_sender >= 0) close(g_sender);
    if (g_listener) api_listener_destroy(&g_listener);
    unlink(g_path.c_str());
    rmdir(g_dir.c_str());
}

// True when every copy of the other end of peer is closed.  The kernel may
// finish releasing a socket that travelled in a message a moment after the
// last close returns, so the hang-up is waited for (a copy left open keeps
// it away for good).
bool other_end_closed(int peer)
{
    pollfd p{peer, 0, 0};
    return poll(&p, 1, 2000) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// Descriptors this process has open.
int open_fds()
{
    GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
    if (!dir) abort();
    int n = 0;
    while (g_dir_read_name(dir))
        n++;
    g_dir_close(dir);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(quiet, nullptr);
    api_set_limits(0, 1 << 20);
    char tmpl[] = "/tmp/apiutil-fuzz-transfer.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = tmpl;
    g_path = g_dir + "/t.sock";
    g_listener =
        api_listener_transfer_create(g_dir.c_str(), g_path.c_str(), nullptr, nullptr,
                                     api_listener_callbacks_create(on_request, nullptr, nullptr));
    if (!g_listener || api_listener_prepare(g_listener, nullptr) != 0 ||
        api_listener_open(g_listener, nullptr) != 0)
        abort();
    atexit(cleanup);

    g_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, g_path.c_str(), g_path.size() + 1);
    int sndbuf = 1 << 20;
    setsockopt(g_sender, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (connect(g_sender, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) abort();
    // Whatever the main context opens on its first use is open before the
    // first count.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 65536) return 0;
    const unsigned flags = data[0];
    const int nfds = static_cast<int>(flags & 3);
    const bool other_kind = flags & 4;
    const bool cut = flags & 8;
    size_t msg_len = std::min<size_t>(data[1] | (static_cast<size_t>(data[2]) << 8), size - 3);
    const char *msg = reinterpret_cast<const char *>(data + 3);
    const char *tail = msg + msg_len;
    const size_t tail_len = size - 3 - msg_len;

    const int fds_before = open_fds();
    std::string message;
    if (cut) message.assign(kCutPadding, 'a');
    message.append(msg, msg_len);

    // The passed ends go with the message; this side keeps the peers to
    // feed the stream and to see when the library has closed its copies.
    int passed[kMaxFds], peers[kMaxFds];
    for (int i = 0; i < nfds; i++) {
        int pair[2];
        if (i == 0 && other_kind) {
            passed[i] = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (passed[i] < 0) abort();
            peers[i] = -1;
        } else {
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
            passed[i] = pair[0];
            peers[i] = pair[1];
            if (i == 0) {
                int buf = 1 << 20;
                setsockopt(peers[i], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
                if (tail_len > 0) {
                    ssize_t n = send(peers[i], tail, tail_len, MSG_DONTWAIT | MSG_NOSIGNAL);
                    (void)n;
                }
            }
            shutdown(peers[i], SHUT_WR);
        }
    }

    iovec iov{message.data(), message.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxFds * sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (nfds > 0) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        memcpy(CMSG_DATA(c), passed, nfds * sizeof(int));
    }
    if (sendmsg(g_sender, &mh, MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) abort();
    for (int i = 0; i < nfds; i++)
        close(passed[i]);

    // One message makes one request at most; a message left unread would
    // show below as descriptors still open.
    // The fuzzer's own time-out alarm is held back meanwhile: a poll it
    // interrupted would end the loop with the message still unread.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    unsigned before = g_made;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (g_made > before + 1) abort();

    for (int i = 0; i < nfds; i++) {
        if (peers[i] < 0) continue;
        if (!other_end_closed(peers[i])) abort();
        close(peers[i]);
    }
    if (open_fds() != fds_before) abort();
    return 0;
}
