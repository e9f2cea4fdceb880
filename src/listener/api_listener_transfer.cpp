// The transfer listener: receives already-open connections, each with the
// request path and text, over a local datagram socket, and turns every
// message into a request.  Set-up runs on the thread that builds the server;
// messages are received on the main-loop thread, one per readiness event,
// each with its sender's credentials, which decide whether the passed
// descriptor's own credentials stand for the request's caller.
#include "listener/listener.h"

#include "foundation/common.h"
#include "handover/handover.h"
#include "request/request.h"

#include <glib/gstdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace apiutil;

namespace
{

api_listener_transfer *_api_listener_transfer_cast(void *ptr)
{
    API_LISTENER_REQUIRE(ptr);
    return static_cast<api_listener_transfer *>(ptr);
}

// Removes the watch and shuts the channel down, which closes the socket.
void _api_listener_transfer_unwatch(api_listener_transfer *inst)
{
    if (inst->watch) {
        g_source_remove(inst->watch);
        inst->watch = 0;
    }
    if (inst->channel) {
        g_io_channel_shutdown(inst->channel, FALSE, nullptr);
        g_io_channel_unref(inst->channel);
        inst->channel = nullptr;
        inst->fd = -1;
    }
}

// Every message then comes with its sender's credentials, which the kernel
// vouches for.  Without them no transfer request has a peer: the safe side.
void _api_listener_transfer_ask_sender(int fd)
{
    if (handover_pass_credentials(fd) != 0)
        g_log(nullptr, kLogInternal, "%sTransfer socket cannot tell senders: %s", kLogPrefix,
              g_strerror(errno));
}

// Whether the sender of a message fails to vouch for the credentials of the
// descriptor it passed.  It vouches when it is the process at the socket's
// other end (the socket pair a client call makes), or root, which could
// claim any credentials anyway.  Anyone else could pass a socket connected
// to a process more privileged than itself; a descriptor without
// credentials has nothing to borrow.
bool _api_listener_transfer_distrusted(int fd, const handover_sender &sender)
{
    if (sender.pid > 0 && sender.uid == 0) return false;
    api_peer peer;
    if (!socket_peer_credentials(fd, &peer)) return false;
    return sender.pid <= 0 || peer.pid != sender.pid;
}

} // namespace

extern "C" api_listener *api_listener_transfer_create(const char *dir, const char *socket_path,
                                                      const char *user, const char *group,
                                                      api_listener_callbacks *cbs)
{
    auto *inst = g_new0(api_listener_transfer, 1);
    inst->dir = g_strdup(dir);
    inst->socket_path = g_strdup(socket_path);
    inst->user = g_strdup(user);
    inst->group = g_strdup(group);
    inst->callbacks = cbs;
    inst->fd = -1;
    return api_listener_create_internal(_api_listener_transfer_prepare, _api_listener_transfer_open,
                                        _api_listener_transfer_close, inst,
                                        _api_listener_transfer_destroy);
}

namespace apiutil
{

int _api_listener_transfer_prepare(void *ptr, GError **error)
{
    api_listener_transfer *inst = _api_listener_transfer_cast(ptr);
    GQuark domain = _api_listener_transfer_quark();
    GError *local = nullptr;

    int fd = get_fd_from_systemd(inst->socket_path);
    if (fd >= 0) {
        inst->fd = fd;
        _api_listener_transfer_ask_sender(fd);
        return 0;
    }
    if (g_mkdir_with_parents(inst->dir, 0770) != 0) {
        int err = errno;
        g_set_error(&local, domain, -1, "Could not create directory \"%s\": %s", inst->dir,
                    g_strerror(err));
    } else if (!_api_listener_claim_socket_path(inst->socket_path, SOCK_DGRAM, domain, -3, "socket",
                                                &local)) {
    } else if ((inst->fd = handover_server_socket(inst->socket_path, 0660)) < 0) {
        int err = errno;
        inst->fd = -1;
        g_set_error(&local, domain, -3, "Could not create socket %s: %s\n", inst->socket_path,
                    g_strerror(err));
    } else {
        _api_listener_transfer_ask_sender(inst->fd);
        // The socket stays recorded when only the owner change fails.
        _api_listener_finish_socket_file(inst->socket_path, 0660, inst->user, inst->group, domain,
                                         &inst->made, &local);
    }
    if (!local) return 0;
    g_log(nullptr, kLogInternal, "%sFailed to prepare transfer listener: %s", kLogPrefix,
          local->message);
    g_propagate_prefixed_error(error, local, "Transfer: ");
    return -1;
}

void _api_listener_transfer_rewatch(void *ctx)
{
    auto *inst = static_cast<api_listener_transfer *>(ctx);
    if (inst->channel && inst->watch == 0)
        inst->watch =
            g_io_add_watch(inst->channel, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                           _api_listener_transfer_handle_handover, inst);
}

int _api_listener_transfer_open(void *ptr, GError **error)
{
    api_listener_transfer *inst = _api_listener_transfer_cast(ptr);
    GIOChannel *channel = inst->fd >= 0 ? g_io_channel_unix_new(inst->fd) : nullptr;
    if (!channel) {
        GError *local =
            g_error_new_literal(_api_listener_transfer_quark(), -5, "Failed to open io channel");
        g_log(nullptr, kLogInternal, "%sFailed to open transfer listener: %s", kLogPrefix,
              local->message);
        g_propagate_prefixed_error(error, local, "Transfer: ");
        return -1;
    }
    // A second open without a close keeps the first channel and watch.
    if (inst->channel) {
        g_io_channel_unref(channel);
        return 0;
    }
    inst->channel = channel;
    if (!inst->fed)
        inst->watch =
            g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                           _api_listener_transfer_handle_handover, inst);
    return 0;
}

int _api_listener_transfer_close(void *ptr, GError **error)
{
    (void)error;
    _api_listener_transfer_unwatch(_api_listener_transfer_cast(ptr));
    return 0;
}

void _api_listener_transfer_destroy(void *ptr)
{
    api_listener_transfer *inst = _api_listener_transfer_cast(ptr);
    _api_listener_transfer_unwatch(inst);
    // A socket that was prepared but never opened has no channel to close it.
    if (inst->fd >= 0) close(inst->fd);
    _api_listener_remove_socket_file(&inst->made);
    g_free(inst->dir);
    g_free(inst->socket_path);
    g_free(inst->user);
    g_free(inst->group);
    api_listener_callbacks_destroy(&inst->callbacks);
    g_free(inst);
}

gboolean _api_listener_transfer_handle_handover(GIOChannel *channel, GIOCondition condition,
                                                gpointer ptr)
{
    (void)channel;
    (void)condition;
    auto *inst = static_cast<api_listener_transfer *>(ptr);
    if (inst->gate && !inst->gate->admit(inst->gate, 0)) {
        // Messages wait in the socket until the owner makes room.
        inst->watch = 0;
        inst->gate->reopen = _api_listener_transfer_rewatch;
        inst->gate->reopen_ctx = inst;
        return FALSE;
    }
    apireq *req = nullptr;
    if (_api_listener_transfer_take(inst, &req) != accept_outcome::delivered) return TRUE;
    if (inst->gate) inst->gate->accepted(inst->gate, 0);
    inst->callbacks->incfunc(req, inst->callbacks->user_data);
    return TRUE;
}

accept_outcome _api_listener_transfer_take(api_listener_transfer *inst, apireq **out)
{
    *out = nullptr;
    // One byte beyond the receive size for a terminator.
    gchars_ptr buf(static_cast<char *>(g_malloc(MAX_RECV_BUFFER + 1)));
    int passed = -1;
    handover_sender sender;
    ssize_t n = handover_recv_from(inst->fd, buf.get(), MAX_RECV_BUFFER, &passed, &sender);
    // Every path below that makes no request closes the passed connection,
    // so a dropped message leaves nothing open.
    unique_fd conn(passed);
    if (n < 0) {
        // Another reader of the same socket may have taken the message.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return accept_outcome::empty;
        g_log(nullptr, kLogWarning, "Failed to receive file descriptor: %s", g_strerror(errno));
        return accept_outcome::failed;
    }
    if (n >= MAX_RECV_BUFFER) {
        g_log(nullptr, kLogWarning, "handover buffer full (%i) - possibly truncated!",
              MAX_RECV_BUFFER);
        return accept_outcome::failed;
    }
    char *text = buf.get();
    text[n] = '\0';
    const char *nul = static_cast<const char *>(memchr(text, '\0', static_cast<size_t>(n)));
    if (!nul) {
        g_log(nullptr, kLogWarning, "%shandover message of %i bytes without a path end - dropped",
              kLogPrefix, static_cast<int>(n));
        return accept_outcome::failed;
    }
    if (!conn) {
        g_log(nullptr, kLogWarning, "%shandover message without a descriptor - dropped",
              kLogPrefix);
        return accept_outcome::failed;
    }
    size_t path_len = static_cast<size_t>(nul - text);
    g_assert(path_len < MAX_RECV_BUFFER);
    size_t data_len = static_cast<size_t>(n) - path_len - 1;

    int fd = _api_listener_fd_off_zero(conn.release());
    if (fd < 0) return accept_outcome::failed;
    apireq *req = apireq_new();
    if (!req) {
        close(fd);
        g_log(nullptr, kLogWarning, "%shandover message dropped: no memory", kLogPrefix);
        return accept_outcome::failed;
    }
    req->fd = fd;
    if (_api_listener_transfer_distrusted(fd, sender)) peer_distrust(req);
    req->path = nb_strdup(&req->mem, text);
    // The count covers exactly the request data; the extra NUL only stops a
    // reader of a sender that did not end its text with one.
    char *data = static_cast<char *>(nb_malloc(&req->mem, data_len + 1));
    if (!req->path || !data) {
        apireq_free(req);
        g_log(nullptr, kLogWarning, "%shandover message dropped: no memory", kLogPrefix);
        return accept_outcome::failed;
    }
    memcpy(data, nul + 1, data_len);
    data[data_len] = '\0';
    req->http_env = data;
    req->http_env_len = static_cast<int32_t>(data_len);
    req->request_buf = data;
    req->request_len = static_cast<int32_t>(data_len);
    *out = req;
    return accept_outcome::delivered;
}

} // namespace apiutil
