// The listener object and its callback set, the error domains of the kinds,
// the lookup of sockets passed by the service manager, and the accept
// handler that the stream kinds share.  Set-up and teardown run on the thread
// that builds the server; the accept handler runs on the main-loop thread.
#include "listener/listener.h"

#include "foundation/common.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using namespace apiutil;

namespace
{

// Complete base-10 parse of an environment value into a signed 32-bit int.
bool _api_listener_env_int(const char *name, int *out)
{
    const char *text = getenv(name);
    if (!text) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool _api_listener_set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Errors after which an immediate retry would fail the same way; the
// listener then stops watching for a moment instead of spinning.
bool _api_listener_accept_should_pause(int err)
{
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

gboolean _api_listener_stream_on_event(GIOChannel *channel, GIOCondition condition, gpointer data);

// Accept failures for want of descriptors or memory come in floods while
// they last: one line a second at most, with the count of the ones not
// reported.  Other failures are reported each.
bool _api_listener_is_exhaustion(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void _api_listener_log_accept_failed(int err)
{
    static once_a_second limit;
    if (!_api_listener_is_exhaustion(err)) {
        g_log(nullptr, kLogInternal, "%saccept failed", kLogPrefix);
        return;
    }
    unsigned more = 0;
    if (!limit.due(&more)) return;
    if (more == 0)
        g_log(nullptr, kLogInternal, "%saccept failed", kLogPrefix);
    else
        g_log(nullptr, kLogInternal, "%saccept failed (and %u more times since the last report)",
              kLogPrefix, more);
}

// Watches the listening socket on the default context.  The source may
// recurse: otherwise GLib takes the socket out of its poll set before every
// dispatch and puts it back afterwards, waking its own loop both times (two
// writes and a read of the loop's wake-up descriptor and one more turn of
// the loop for every event).  The handler itself refuses to nest.
unsigned _api_listener_stream_watch(stream_watch *sw)
{
    GSource *source =
        g_io_create_watch(*sw->channel, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_can_recurse(source, TRUE);
    g_source_set_callback(source, G_SOURCE_FUNC(_api_listener_stream_on_event), sw, nullptr);
    unsigned id = g_source_attach(source, nullptr);
    g_source_unref(source);
    return id;
}

gboolean _api_listener_stream_resume(gpointer data)
{
    auto *sw = static_cast<stream_watch *>(data);
    *sw->retry = 0;
    if (*sw->channel) *sw->watch = _api_listener_stream_watch(sw);
    return G_SOURCE_REMOVE;
}

void _api_listener_stream_reopen(void *ctx)
{
    auto *sw = static_cast<stream_watch *>(ctx);
    if (*sw->channel && *sw->watch == 0 && *sw->retry == 0)
        *sw->watch = _api_listener_stream_watch(sw);
}

gboolean _api_listener_stream_on_event(GIOChannel *channel, GIOCondition condition, gpointer data)
{
    (void)condition;
    auto *sw = static_cast<stream_watch *>(data);
    // An incfunc that runs a nested main loop sees this source as ready
    // again; the outer call still owns the watch and its pause.
    if (sw->in_event) return TRUE;
    const int fd = g_io_channel_unix_get_fd(channel);
    // A burst of connections is taken in one wake-up; the first accept of an
    // event reports an empty socket as before, the end of a batch is silent.
    // The first requests of a burst go on at once, each waking a worker;
    // the rest is handed on after the batch, so that the woken workers find
    // it queued and take it without sleeping again, instead of every request
    // waking a thread of its own.
    // After an event that found a lone connection the next one takes one and
    // does not look for more: at a low rate that look only finds the socket
    // empty, one system call per request.  The event after it batches again,
    // so a burst is still taken in batches.
    const unsigned limit = sw->batch && !sw->lone ? kAcceptBatch : 1;
    apireq *ready[kAcceptBatch];
    unsigned n = 0;
    unsigned i = 0;
    unsigned taken = 0;
    sw->in_event = true;
    accept_outcome outcome = accept_outcome::delivered;
    bool held_back = false;
    for (; i < limit && i < kAcceptAtOnce && outcome == accept_outcome::delivered; i++) {
        if (sw->gate && !sw->gate->admit(sw->gate, 0)) {
            held_back = true;
            break;
        }
        apireq *req = nullptr;
        unsigned made = 0;
        outcome = _api_listener_accept(fd, sw->flags, i > 0, &req, &made);
        if (!made) continue;
        if (sw->gate) sw->gate->accepted(sw->gate, 0);
        sw->callbacks->incfunc(req, sw->callbacks->user_data);
        ++taken;
    }
    for (; !held_back && i < limit && outcome == accept_outcome::delivered; i++) {
        if (sw->gate && !sw->gate->admit(sw->gate, n)) {
            held_back = true;
            break;
        }
        const unsigned before = n;
        outcome = _api_listener_accept(fd, sw->flags, true, &ready[n], &n);
        if (n > before && sw->gate) sw->gate->accepted(sw->gate, before);
    }
    for (unsigned k = 0; k < n; k++)
        sw->callbacks->incfunc(ready[k], sw->callbacks->user_data);
    sw->in_event = false;
    sw->lone = limit > 1 && taken + n == 1 && outcome == accept_outcome::empty;
    if (held_back) {
        // New connections wait in the backlog until the owner makes room.
        *sw->watch = 0;
        sw->gate->reopen = _api_listener_stream_reopen;
        sw->gate->reopen_ctx = sw;
        return FALSE;
    }
    if (outcome != accept_outcome::pause) return TRUE;
    // The pending connection stays in the backlog and would make the socket
    // ready again at once: look again a little later instead.
    *sw->watch = 0;
    *sw->retry = g_timeout_add(kAcceptPauseMs, _api_listener_stream_resume, sw);
    return FALSE;
}

} // namespace

extern "C" {

GQuark _api_listener_transfer_quark(void)
{
    return g_quark_from_static_string("TRANSFER");
}
GQuark _api_listener_uds_quark(void)
{
    return g_quark_from_static_string("RPROXY");
}
GQuark _api_listener_tcp_quark(void)
{
    return g_quark_from_static_string("TCP");
}

api_listener_callbacks *api_listener_callbacks_create(void (*incfunc)(apireq *req, void *user_data),
                                                      void *user_data,
                                                      void (*user_data_destroy)(void *user_data))
{
    API_LISTENER_REQUIRE(incfunc);
    auto *cbs = g_new0(api_listener_callbacks, 1);
    cbs->incfunc = incfunc;
    cbs->user_data = user_data;
    cbs->user_data_destroy = user_data_destroy;
    return cbs;
}

void api_listener_callbacks_destroy(api_listener_callbacks **cbspp)
{
    API_LISTENER_REQUIRE(cbspp);
    api_listener_callbacks *cbs = *cbspp;
    API_LISTENER_REQUIRE(cbs);
    if (cbs->user_data && cbs->user_data_destroy) cbs->user_data_destroy(cbs->user_data);
    g_free(cbs);
    *cbspp = nullptr;
}

api_listener *api_listener_create_internal(int (*prepare)(void *priv, GError **error),
                                           int (*open)(void *priv, GError **error),
                                           int (*close)(void *priv, GError **error), void *priv,
                                           void (*destroy)(void *priv))
{
    auto *listener = g_new0(api_listener, 1);
    listener->listener_prepare_func = prepare;
    listener->listener_open_func = open;
    listener->listener_close_func = close;
    listener->priv = priv;
    listener->listener_destroy_func = destroy;
    return listener;
}

int api_listener_prepare(api_listener *listener, GError **error)
{
    API_LISTENER_REQUIRE(listener);
    return listener->listener_prepare_func(listener->priv, error);
}

int api_listener_open(api_listener *listener, GError **error)
{
    API_LISTENER_REQUIRE(listener);
    return listener->listener_open_func(listener->priv, error);
}

int api_listener_close(api_listener *listener, GError **error)
{
    API_LISTENER_REQUIRE(listener);
    return listener->listener_close_func(listener->priv, error);
}

void api_listener_destroy(api_listener **listenerpp)
{
    API_LISTENER_REQUIRE(listenerpp);
    api_listener *listener = *listenerpp;
    API_LISTENER_REQUIRE(listener);
    if (listener->priv && listener->listener_destroy_func)
        listener->listener_destroy_func(listener->priv);
    g_free(listener);
    *listenerpp = nullptr;
}

int get_fd_from_systemd(const char *path)
{
    // An empty path would match an abstract-namespace name, which is not
    // supported.
    if (!path || !*path) return -1;
    int first, count;
    if (!_api_listener_systemd_fds(&first, &count)) return -1;
    size_t path_len = strlen(path);
    for (int i = 0; i < count; i++) {
        int fd = first + i;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_un addr;
        static_assert(sizeof(addr) == 110);
        socklen_t len = sizeof(addr);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) continue;
        if (len < sizeof(sa_family_t) || addr.sun_family != AF_UNIX) continue;
        if (len < path_len + 3 || path_len + 1 > sizeof(addr.sun_path)) continue;
        if (memcmp(addr.sun_path, path, path_len + 1) != 0) continue;
        return _api_listener_set_cloexec(fd) ? fd : -1;
    }
    return -1;
}

gboolean api_listener_socket_on_iowatch(GIOChannel *channel, GIOCondition condition,
                                        api_listener_callbacks *cbs, uint32_t flags)
{
    (void)condition;
    _api_listener_accept(g_io_channel_unix_get_fd(channel), cbs, flags);
    return TRUE;
}

} // extern "C"

namespace apiutil
{

bool _api_listener_systemd_fds(int *first, int *count)
{
    int pid, fds;
    if (!_api_listener_env_int("LISTEN_PID", &pid) || pid < 0 || pid != getpid()) return false;
    if (!_api_listener_env_int("LISTEN_FDS", &fds) || fds < 1) return false;
    // No descriptor can be numbered at or above the hard limit, so a larger
    // count is bogus; the bound also keeps 3 + count from overflowing.
    long long bound = INT_MAX - 3;
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY &&
        static_cast<long long>(lim.rlim_max) - 3 < bound)
        bound = static_cast<long long>(lim.rlim_max) - 3;
    if (bound < 1) return false;
    *first = 3;
    *count = static_cast<int>(fds < bound ? fds : bound);
    return true;
}

accept_outcome _api_listener_accept(int listen_fd, api_listener_callbacks *cbs, uint32_t flags,
                                    bool quiet_when_empty)
{
    apireq *req = nullptr;
    unsigned made = 0;
    accept_outcome outcome = _api_listener_accept(listen_fd, flags, quiet_when_empty, &req, &made);
    if (made) cbs->incfunc(req, cbs->user_data);
    return outcome;
}

accept_outcome _api_listener_accept(int listen_fd, uint32_t flags, bool quiet_when_empty,
                                    apireq **out, unsigned *made)
{
    // The peer's address is not used: not asking for it spares the kernel
    // looking it up and copying it out on the main-loop thread.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!quiet_when_empty) g_log(nullptr, kLogInternal, "%saccept failed", kLogPrefix);
            return accept_outcome::empty;
        }
        _api_listener_log_accept_failed(err);
        return _api_listener_accept_should_pause(err) ? accept_outcome::pause
                                                      : accept_outcome::failed;
    }
    fd = _api_listener_fd_off_zero(fd);
    if (fd < 0) {
        g_log(nullptr, kLogInternal, "%saccept failed", kLogPrefix);
        return accept_outcome::pause;
    }
    apireq *req = apireq_new();
    if (!req) {
        close(fd);
        g_log(nullptr, kLogInternal, "%sNo memory for a new request", kLogPrefix);
        return accept_outcome::pause;
    }
    req->fd = fd;
    req->conn_flags = flags;
    if ((flags & 0xff) == API_CONN_RAW) {
        req->path = nb_strdup(&req->mem, "tcp:");
        if (!req->path) {
            apireq_free(req);
            g_log(nullptr, kLogInternal, "%sNo memory for a new request", kLogPrefix);
            return accept_outcome::pause;
        }
    }
    *out = req;
    ++*made;
    return accept_outcome::delivered;
}

int _api_listener_stream_open(stream_watch *sw, GError **error)
{
    GIOChannel *channel = *sw->fd >= 0 ? g_io_channel_unix_new(*sw->fd) : nullptr;
    if (!channel) {
        gerror_ptr local(g_error_new_literal(sw->domain(), -5, "Failed to open io channel"));
        g_log(nullptr, kLogInternal, sw->open_failed_log, kLogPrefix, local->message);
        g_propagate_prefixed_error(error, local.release(), "%s", sw->prefix);
        return -1;
    }
    // A second open without a close keeps the first channel and watch.
    if (*sw->channel) {
        g_io_channel_unref(channel);
        return 0;
    }
    // Accepted connections do not inherit the mode: they stay blocking.
    const int fl = fcntl(*sw->fd, F_GETFL);
    sw->batch = fl >= 0 && ((fl & O_NONBLOCK) || fcntl(*sw->fd, F_SETFL, fl | O_NONBLOCK) == 0);
    *sw->channel = channel;
    // Takers need a socket that does not block; without one the main loop
    // accepts.
    if (!sw->batch) sw->fed = false;
    if (!sw->fed) *sw->watch = _api_listener_stream_watch(sw);
    return 0;
}

int _api_listener_stream_close(stream_watch *sw)
{
    if (*sw->watch) {
        g_source_remove(*sw->watch);
        *sw->watch = 0;
    }
    if (*sw->retry) {
        g_source_remove(*sw->retry);
        *sw->retry = 0;
    }
    if (*sw->channel) {
        g_io_channel_shutdown(*sw->channel, FALSE, nullptr);
        g_io_channel_unref(*sw->channel);
        *sw->channel = nullptr;
        *sw->fd = -1;
    }
    return 0;
}

namespace
{

stream_watch *_api_listener_stream_of(const api_listener *listener)
{
    if (!listener || !listener->priv) return nullptr;
    if (listener->listener_open_func == _api_listener_uds_open)
        return &static_cast<api_listener_uds *>(listener->priv)->sw;
    if (listener->listener_open_func == _api_listener_tcp_open)
        return &static_cast<api_listener_tcp *>(listener->priv)->sw;
    return nullptr;
}

api_listener_transfer *_api_listener_transfer_of(const api_listener *listener)
{
    if (!listener || !listener->priv || listener->listener_open_func != _api_listener_transfer_open)
        return nullptr;
    return static_cast<api_listener_transfer *>(listener->priv);
}

} // namespace

void _api_listener_set_gate(api_listener *listener, accept_gate *gate)
{
    if (stream_watch *sw = _api_listener_stream_of(listener))
        sw->gate = gate;
    else if (api_listener_transfer *t = _api_listener_transfer_of(listener))
        t->gate = gate;
}

void _api_listener_set_fed(api_listener *listener)
{
    if (stream_watch *sw = _api_listener_stream_of(listener))
        sw->fed = true;
    else if (api_listener_transfer *t = _api_listener_transfer_of(listener))
        t->fed = true;
}

int _api_listener_fed_fd(const api_listener *listener)
{
    if (stream_watch *sw = _api_listener_stream_of(listener))
        return sw->fed && *sw->channel ? *sw->fd : -1;
    if (api_listener_transfer *t = _api_listener_transfer_of(listener))
        return t->fed && t->channel ? t->fd : -1;
    return -1;
}

accept_outcome _api_listener_take(api_listener *listener, apireq **out)
{
    *out = nullptr;
    if (stream_watch *sw = _api_listener_stream_of(listener)) {
        unsigned made = 0;
        accept_outcome outcome = _api_listener_accept(*sw->fd, sw->flags, true, out, &made);
        return made ? accept_outcome::delivered
                    : (outcome == accept_outcome::delivered ? accept_outcome::empty : outcome);
    }
    if (api_listener_transfer *t = _api_listener_transfer_of(listener))
        return _api_listener_transfer_take(t, out);
    return accept_outcome::empty;
}

void _api_listener_watch_as_well(api_listener *listener)
{
    if (stream_watch *sw = _api_listener_stream_of(listener)) {
        if (*sw->channel && *sw->watch == 0 && *sw->retry == 0)
            *sw->watch = _api_listener_stream_watch(sw);
    } else if (api_listener_transfer *t = _api_listener_transfer_of(listener)) {
        _api_listener_transfer_rewatch(t);
    }
}

void _api_listener_gate_reopen(accept_gate *gate)
{
    void (*reopen)(void *) = gate->reopen;
    void *ctx = gate->reopen_ctx;
    gate->reopen = nullptr;
    gate->reopen_ctx = nullptr;
    if (reopen) reopen(ctx);
}

int _api_listener_fd_off_zero(int fd)
{
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

} // namespace apiutil
