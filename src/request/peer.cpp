// Who is at the other end of a request's connection: the credentials the
// kernel recorded for a Unix socket's peer when it connected (SO_PEERCRED).
// Read on demand by the thread that asks, and kept in the scope of the
// connection the server lends that thread, so a request pays for the read
// only when an access rule or an action wants to know, and only once.  Also
// the marks the transfer listener leaves beside requests whose sender does
// not vouch for the passed socket, which then have no peer.
#include "request/request.h"

#include "foundation/common.h"

#include <glib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>

namespace apiutil
{
namespace
{

void _peer_none(api_peer *peer)
{
    peer->pid = 0;
    peer->uid = -1;
    peer->gid = -1;
}

// The transfer requests the listener distrusts, usually none.  The lock
// guards the set and is taken only while it is not empty (the count says
// so), for one look-up or change, never with anything else held.
pthread_mutex_t g_distrust_lock = PTHREAD_MUTEX_INITIALIZER;
GHashTable *g_distrusted; // apireq *
std::atomic<unsigned> g_distrust_count{0};

bool _peer_distrusted(const apireq *req)
{
    if (g_distrust_count.load(std::memory_order_acquire) == 0) return false;
    pthread_mutex_lock(&g_distrust_lock);
    bool found = g_distrusted && g_hash_table_contains(g_distrusted, req);
    pthread_mutex_unlock(&g_distrust_lock);
    return found;
}

// Whether the descriptor's credentials belong to whoever sent the request.
// A transfer request's descriptor came from the sender of the message, which
// could pass a socket connected to anybody: one the listener distrusts does
// not count.
bool _peer_trusted(const apireq *req)
{
    if (req->fd <= 0) return false;
    const uint32_t kind = req->conn_flags & API_CONN_KIND_MASK;
    return kind != API_CONN_TRANSFER || !_peer_distrusted(req);
}

} // namespace

void peer_distrust(const apireq *req)
{
    pthread_mutex_lock(&g_distrust_lock);
    if (!g_distrusted) g_distrusted = g_hash_table_new(g_direct_hash, g_direct_equal);
    if (g_hash_table_add(g_distrusted, const_cast<apireq *>(req)))
        g_distrust_count.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&g_distrust_lock);
}

void peer_forget(const apireq *req)
{
    if (g_distrust_count.load(std::memory_order_acquire) == 0) return;
    pthread_mutex_lock(&g_distrust_lock);
    if (g_distrusted && g_hash_table_remove(g_distrusted, req))
        g_distrust_count.fetch_sub(1, std::memory_order_release);
    pthread_mutex_unlock(&g_distrust_lock);
}

bool socket_peer_credentials(int fd, api_peer *out)
{
    if (fd < 0) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    // Sockets of other families (and a Unix socket without a peer) report no
    // credentials as uid and gid -1.
    if (cred.uid == static_cast<uid_t>(-1) || cred.gid == static_cast<gid_t>(-1)) return false;
    out->pid = cred.pid;
    out->uid = cred.uid;
    out->gid = cred.gid;
    return true;
}

} // namespace apiutil

using namespace apiutil;

extern "C" int apireq_get_peer(apireq *req, api_peer *peer)
{
    g_assert(req);
    g_assert(peer);
    if (!_peer_trusted(req)) {
        _peer_none(peer);
        return -1;
    }
    request_scope *scope = request_scope_of(req->fd);
    if (scope && scope->req != req) scope = nullptr;
    if (scope) {
        uint8_t state = scope->peer_state.load(std::memory_order_acquire);
        if (state == kPeerUnread && scope->peer_state.compare_exchange_strong(
                                        state, kPeerReading, std::memory_order_acq_rel)) {
            api_peer got;
            const bool known = socket_peer_credentials(req->fd, &got);
            if (known) scope->peer = got;
            scope->peer_state.store(known ? kPeerKnown : kPeerNone, std::memory_order_release);
            state = known ? kPeerKnown : kPeerNone;
        }
        if (state == kPeerKnown) {
            *peer = scope->peer;
            return 0;
        }
        if (state == kPeerNone) {
            _peer_none(peer);
            return -1;
        }
        // Another thread is reading it this moment: read it here as well.
    }
    if (socket_peer_credentials(req->fd, peer)) return 0;
    _peer_none(peer);
    return -1;
}
