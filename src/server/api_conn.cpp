// The connections a server holds, from the accept to the release: queued for
// the pool, handled by a worker, or parked on the main loop while the peer is
// slow to send its request or to take its answer.  A parked request costs a
// descriptor and a little memory, never a thread: the main loop reads the
// bytes that arrive into its buffers and hands it back to the pool once its
// head or body is whole (or a bound is reached), and an answer is finished
// from the main loop as the peer takes it.  A connection whose peer may still
// be sending when it is answered lingers on the main loop before the close,
// reading and discarding, so that the close is no reset that destroys the
// answer unread.  A request its handler kept stays in the server's books
// until its holder releases it or hands it back: it costs a descriptor,
// never a thread, counts toward the bound of connections, is never closed to
// make room, and is answered with the 500 page when its write time or its
// server ends with nothing sent.  Every request has an overall time to
// arrive and one to be answered, counted from its accept.  The server holds a bounded number of
// connections, making room by closing the parked one that has moved the
// fewest bytes a second since its accept; and a bounded amount of unsent
// answers, making room by closing the parked writer whose peer takes its
// answer slowest.  A parked answer is copied to a block of its own size and
// its request's pool let go, so it costs what is left to send.  The lock of
// the core guards the lists, counts and states; a request's own data belong
// to whoever holds its state (worker, or main loop while parked).
#include "server/server.h"

#include "faults/faults.h"
#include "foundation/common.h"
#include "listener/listener.h"
#include "request/request.h"

#include <glib.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace apiutil
{

enum class conn_state : uint8_t { queued, running, parked_read, parked_write, lingering, kept };

// Where the answer of a kept request stands.
enum class keep_phase : uint8_t {
    waiting,  // nothing sent yet: the server answers it at its write time
    sending,  // its holder is sending an answer now
    answered, // an answer (or its beginning) went out
    ended,    // the server gave it the 500 page or cut it off: nothing more goes
};

// A plain POSIX lock: thread checkers see it (they do not see inside GLib's),
// and it needs no C++ runtime.
struct plain_lock {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

// One piece of an answer the peer has not taken yet.
struct out_piece {
    const char *bytes;
    size_t len;
    out_piece *next;
};

struct conn {
    request_scope scope; // first: the scope's address is the conn's
    // Written before every push into the pool and read first by the worker:
    // orders what the pushing thread did before the worker's reads, also
    // for thread checkers that do not see inside GLib's queue.
    std::atomic<unsigned> handoff{0};
    server_core *core;
    apireq *req;
    conn_state state = conn_state::queued;
    bool resumed = false;      // back from a park, not a new arrival
    bool writing = false;      // the answer is being written
    bool muted = false;        // parked_read: its descriptor is left out of the poll a while
    bool ending = false;       // lingering (or was): only the close is left
    GList all_link{};          // in core->all
    GList park_link{};         // in core->parked while parked
    GList ready_link{};        // in core->ready while waiting for a worker
    GList run_link{};          // in core->running while a worker has it
    int64_t taken_at = 0;      // when a worker took it from the ready list
    int64_t linger_end = 0;    // lingering: when the close comes at the latest
    int64_t heard_at = 0;      // parked: when its wait began or bytes last came
    GSource *source = nullptr; // the park's watch
    http_reader rd;
    out_piece *out = nullptr; // the unsent rest, in order
    out_piece *out_tail = nullptr;
    size_t out_done = 0;     // bytes of the first piece already written
    int64_t accepted_at = 0; // when the server took it
    int64_t out_began = 0;   // when the first byte of an answer was handed on
    size_t out_taken = 0;    // answer bytes the peer has taken
    // A parked answer's rest, copied out of the request's pool: out points
    // at kept, whose bytes lie in [kept_base, kept_base + kept_size) (mapped
    // for large rests, the pages already sent given back as it goes).
    out_piece kept{};
    char *kept_base = nullptr;
    size_t kept_size = 0;
    bool kept_mapped = false;
    size_t counted = 0; // bytes of kept in the core's unsent count
    // A request its handler kept: in core->kept and the books of kept
    // requests until its holder releases it or hands it back.
    GList kept_link{};
    keep_phase keep = keep_phase::waiting;
    // What the holder did while the handler that kept it was still returning.
    bool holder_pushed = false;
    bool holder_released = false;
    bool holder_answered = false;
    // Handed back by the holder of a kept request: read whole long ago, so
    // its read deadline no longer applies.
    bool handed_back = false;
};

struct server_core {
    std::atomic<int> refs{1};
    plain_lock lock;
    pthread_cond_t drained = PTHREAD_COND_INITIALIZER;
    api_server *server;
    GThreadPool *pool = nullptr;
    std::atomic<bool> closing{false}; // written under the lock; read without it too
    bool dead = false;
    int64_t grace_end = 0;
    unsigned max_setting = kDefaultMaxConnections;
    std::atomic<unsigned> cap{kDefaultMaxConnections};
    size_t max_unsent = kDefaultMaxUnsent;
    // Bytes of parked answers not yet taken.  Raised under the lock; lowered
    // by the thread that holds a conn as its peer takes the bytes.
    std::atomic<size_t> unsent{0};
    bool trim_queued = false;      // an idle call will close writers over the bound
    std::atomic<unsigned> held{0}; // queued, running and parked; changed under the lock
    // Between conn_enter and core_entered.  Raised under the lock; lowered
    // without it, which teardown (closing set, then a look at this count,
    // both under the lock) sees through the pair of sequentially consistent
    // operations on each side.
    std::atomic<unsigned> entering{0};
    GQueue all = G_QUEUE_INIT;
    GQueue parked = G_QUEUE_INIT; // oldest park first
    accept_gate gate;
    bool paused = false;        // the gate said no
    bool reopen_queued = false; // an idle call will reopen it
    // Requests waiting for a worker, and the workers taking them one after
    // the other (woken ones included).  A worker that is awake takes the next
    // request without being signalled; only up to drain_max workers are woken
    // for new requests, as many as the process has CPUs to run them (beyond
    // two, only while requests wait).
    GQueue ready = G_QUEUE_INIT;
    GQueue running = G_QUEUE_INIT; // taken by a worker, oldest take first
    unsigned drainers = 0;
    unsigned drain_max = 1;
    std::atomic<int64_t> last_take{0}; // when a worker last took a request
    bool watch_armed = false;          // the stall check runs on the main loop
    // Requests that handlers kept, oldest first, and the main loop's timer
    // for the earliest write time among them (0: not armed).
    GQueue kept = G_QUEUE_INIT;
    GSource *kept_timer = nullptr;
    int64_t kept_due = 0;
};

namespace
{

static_assert(offsetof(conn, scope) == 0);

// How long a worker waits for the first bytes of a new connection before it
// parks the request.
constexpr int kFirstWaitMs = 2;
// Requests left waiting this long while no worker takes one (all of them
// busy in actions that wait) get a worker of their own.
constexpr int64_t kDrainStallUs = 1000;
constexpr guint kDrainCheckMs = 1;
// Takers woken for every new request while fewer are at work.
constexpr unsigned kEagerTakers = 2;
// A lingering close reads and discards for this long at most, and closes
// once a wait of kLingerWaitMs passes without a byte.
constexpr int kLingerMs = 2000;
constexpr int kLingerWaitMs = 500;
// What the main loop reads for one connection per event, so that a fast
// peer does not hold it from the others.
constexpr size_t kMainLoopReadBudget = 256 * 1024;
// A parked request that brings fewer than kTrickleBytes within two mutes of
// its last bytes is trickling: its descriptor is left out of the poll for
// kTrickleMuteUs, and what came meanwhile is read in one go.  Each of its
// segments would otherwise cost a wake-up and a read; this way it costs at
// most one every kTrickleMuteUs.
constexpr uint64_t kTrickleBytes = 512;
constexpr int64_t kTrickleMuteUs = 40 * 1000;
// A parked rest of this size or more gets pages of its own, which go back to
// the system as the peer takes them and at the release, whatever the heap
// keeps.
constexpr size_t kMapRestMin = 64 * 1024;

struct park_source {
    GSource base;
    conn *c;
    gpointer tag;
};

// Servers by address, the done ones too (their cores marked dead) until the
// address is reused.
plain_lock g_cores_lock;
GHashTable *g_cores; // api_server * -> server_core *

void _conn_core_unref(server_core *core)
{
    if (core->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    pthread_cond_destroy(&core->drained);
    core->~server_core();
    g_free(core);
}

void _conn_core_ref(server_core *core)
{
    core->refs.fetch_add(1, std::memory_order_relaxed);
}

int64_t _conn_min(int64_t a, int64_t b)
{
    return a == 0 ? b : (b == 0 || a < b ? a : b);
}

void _conn_lower(std::atomic<int64_t> &end, int64_t to)
{
    end.store(_conn_min(end.load(std::memory_order_relaxed), to), std::memory_order_relaxed);
}

// Writes a canned page with what is left of the request's write time on this
// thread; a failed write before keeps it silent.
void _conn_write_page(conn *c, int result)
{
    if (c->scope.write_failed) return;
    request_scope *outer = request_scope_of(c->req->fd);
    enter_request_scope(&c->scope);
    if (write_timed(c->req->fd, api_error_pages[result], api_error_page_lengths[result]) < 0)
        g_log(nullptr, kLogWarning, "Could not write %d response", result);
    enter_request_scope(outer);
}

// One try at the page without any wait: the peer is being dropped.
void _conn_page_at_once(conn *c, int result)
{
    if (c->scope.write_failed) return;
    if (send(c->req->fd, api_error_pages[result], api_error_page_lengths[result],
             MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno == ENOTSOCK) {
        struct pollfd pfd = {c->req->fd, POLLOUT, 0};
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT))
            write_nosignal(c->req->fd, api_error_pages[result], api_error_page_lengths[result]);
    }
}

// Drops the source of a parked conn (lock held).
void _conn_unpark_locked(conn *c)
{
    if (c->source) {
        g_source_destroy(c->source);
        g_source_unref(c->source);
        c->source = nullptr;
    }
    if (c->park_link.data) {
        g_queue_unlink(&c->core->parked, &c->park_link);
        c->park_link.data = nullptr;
    }
}

gboolean _conn_reopen(gpointer data)
{
    auto *core = static_cast<server_core *>(data);
    core->lock.lock();
    core->reopen_queued = false;
    bool reopen = core->paused && !core->closing && (core->held < core->cap || core->parked.head);
    if (reopen) core->paused = false;
    core->lock.unlock();
    if (reopen) _api_listener_gate_reopen(&core->gate);
    return G_SOURCE_REMOVE;
}

// Has the listener look again once the gate would say yes (lock held).
void _conn_reopen_soon_locked(server_core *core)
{
    if (!core->paused || core->reopen_queued || core->closing) return;
    core->reopen_queued = true;
    _conn_core_ref(core);
    g_idle_add_full(G_PRIORITY_DEFAULT, _conn_reopen, core,
                    reinterpret_cast<GDestroyNotify>(_conn_core_unref));
}

// Takes c off the running list when a worker had it (lock held).
void _conn_leave_running_locked(conn *c)
{
    if (!c->run_link.data) return;
    g_queue_unlink(&c->core->running, &c->run_link);
    c->run_link.data = nullptr;
}

// Forgets c (lock held); the listener may accept again.
void _conn_forget_locked(conn *c)
{
    server_core *core = c->core;
    core->unsent.fetch_sub(c->counted);
    c->counted = 0;
    _conn_leave_running_locked(c);
    g_queue_unlink(&core->all, &c->all_link);
    --core->held;
    if (core->held < core->cap) _conn_reopen_soon_locked(core);
}

void _conn_destroy(conn *c)
{
    if (c->kept_mapped)
        munmap(c->kept_base, c->kept_size);
    else
        g_free(c->kept_base);
    c->~conn();
    g_free(c);
}

// Frees what forget left: the request and the record.
void _conn_free(conn *c)
{
    server_core *core = c->core;
    release_request(c->req);
    _conn_destroy(c);
    _conn_core_unref(core);
}

void _conn_release(conn *c)
{
    c->core->lock.lock();
    _conn_forget_locked(c);
    c->core->lock.unlock();
    _conn_free(c);
}

// Closes a request whose time ran out (or that makes room): the 400 page
// when its head had arrived, nothing otherwise.  Lock held; c is forgotten
// and must be freed by the caller.
void _conn_drop_locked(conn *c)
{
    _conn_unpark_locked(c);
    if (c->state == conn_state::parked_read && c->rd.head_read)
        _conn_page_at_once(c, API_RESULT_BAD_REQUEST);
    _conn_forget_locked(c);
}

// The peer took k more bytes of the answer.
void _conn_took(conn *c, size_t k)
{
    c->out_taken += k;
    const size_t counted = k < c->counted ? k : c->counted;
    if (counted == 0) return;
    c->counted -= counted;
    c->core->unsent.fetch_sub(counted);
}

// Gives the whole pages of a mapped rest that the peer has taken back to the
// system.
void _conn_give_back_sent(conn *c)
{
    if (!c->kept_mapped || c->out != &c->kept) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const char *next = c->kept.bytes + c->out_done;
    const size_t done = static_cast<size_t>(next - c->kept_base) / page * page;
    if (done == 0) return;
    munmap(c->kept_base, done);
    c->kept_base += done;
    c->kept_size -= done;
}

// Bytes a second over the time since `since`; a moment too short to
// measure counts as a microsecond.
double _conn_rate(size_t bytes, int64_t since, int64_t now)
{
    const int64_t span = since > 0 && now > since ? now - since : 1;
    return static_cast<double>(bytes) * 1e6 / static_cast<double>(span);
}

// The parked request that has moved the fewest bytes a second since its
// accept (head, body and answer alike), or among the parked writers the one
// whose peer has taken its answer slowest since the answer began; of equals
// the one parked longest.  Null when none is parked (lock held).
conn *_conn_slowest_locked(server_core *core, bool writers, int64_t now)
{
    conn *slowest = nullptr;
    double lowest = 0;
    for (GList *l = core->parked.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        if (writers && c->state != conn_state::parked_write) continue;
        const double rate = writers ? _conn_rate(c->out_taken, c->out_began, now)
                                    : _conn_rate(c->rd.taken + c->out_taken, c->accepted_at, now);
        if (!slowest || rate < lowest) {
            slowest = c;
            lowest = rate;
        }
    }
    return slowest;
}

// Writes what the peer takes at once: 1 all written, 0 it takes no more now,
// -1 the write failed.
int _conn_flush(conn *c)
{
    const int fd = c->req->fd;
    while (c->out) {
        struct iovec iov[8];
        int n = 0;
        size_t skip = c->out_done;
        for (out_piece *p = c->out; p && n < 8; p = p->next, skip = 0)
            iov[n++] = {const_cast<char *>(p->bytes) + skip, p->len - skip};
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t k = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == ENOTSOCK) {
            // A passed pipe or file: only write what it takes without a wait.
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, 0) != 1) return 0;
            if (pfd.revents & (POLLERR | POLLHUP)) return -1;
            k = write_nosignal(fd, iov[0].iov_base, iov[0].iov_len);
        }
        if (k < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return 0;
            g_log(nullptr, kLogWarning, "%sWrite %lu@%lu/%lu to fd %i failed: %s", kLogPrefix,
                  static_cast<unsigned long>(iov[0].iov_len), 0ul,
                  static_cast<unsigned long>(iov[0].iov_len), fd, g_strerror(err));
            c->scope.write_failed = true;
            return -1;
        }
        _conn_took(c, static_cast<size_t>(k));
        size_t left = static_cast<size_t>(k);
        while (c->out && left >= c->out->len - c->out_done) {
            left -= c->out->len - c->out_done;
            c->out = c->out->next;
            c->out_done = 0;
        }
        if (c->out) c->out_done += left;
        _conn_give_back_sent(c);
        if (k == 0) return 0;
    }
    c->out_tail = nullptr;
    return 1;
}

// Writes the rest with bounded waits on this thread (teardown, or a request
// leaving the server's hands).
void _conn_flush_here(conn *c)
{
    for (;;) {
        int rc = _conn_flush(c);
        if (rc != 0) return;
        int wait_ms =
            wait_left_ms(c->scope.write_end.load(std::memory_order_relaxed), kWriteWaitMs);
        struct pollfd pfd = {c->req->fd, POLLOUT, 0};
        int got = wait_ms > 0 ? poll(&pfd, 1, wait_ms) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || (pfd.revents & (POLLERR | POLLHUP))) {
            if (got == 0) g_log(nullptr, kLogInfo, "%sSession time out", kLogPrefix);
            c->scope.write_failed = true;
            return;
        }
    }
}

void _conn_finish_write(conn *c)
{
    if (!c->scope.write_failed && (c->req->conn_flags & API_CONN_SHUTDOWN))
        shutdown(c->req->fd, SHUT_RDWR);
}

gboolean _conn_on_ready(GSource *source, GSourceFunc, gpointer);

GSourceFuncs kParkFuncs = {nullptr, nullptr, _conn_on_ready, nullptr, nullptr, nullptr};

// Parks c on the main loop until its descriptor is ready for `cond` or the
// wait ends at `end` (lock held).
void _conn_park_locked(conn *c, conn_state state, GIOCondition cond, int64_t end)
{
    server_core *core = c->core;
    _conn_leave_running_locked(c);
    c->state = state;
    c->heard_at = g_get_monotonic_time();
    c->muted = false;
    auto *ps = reinterpret_cast<park_source *>(g_source_new(&kParkFuncs, sizeof(park_source)));
    ps->c = c;
    ps->tag = g_source_add_unix_fd(&ps->base, c->req->fd,
                                   static_cast<GIOCondition>(cond | G_IO_ERR | G_IO_HUP));
    // GLib takes a source's descriptors out of the poll for each dispatch
    // unless it may recurse, and wakes the loop twice to do so: for a peer
    // that trickles that doubles the cost of every byte.  The dispatch never
    // runs a loop of its own.
    g_source_set_can_recurse(&ps->base, TRUE);
    g_source_set_ready_time(&ps->base, end);
    c->source = &ps->base;
    c->park_link.data = c;
    g_queue_push_tail_link(&core->parked, &c->park_link);
    g_source_attach(&ps->base, nullptr);
    // A full server can make room again: by closing this one if need be.
    _conn_reopen_soon_locked(core);
}

// Parks c on the main loop unless the server is ending; false then, and the
// worker finishes the request itself.
bool _conn_park_unless_ending(conn *c, conn_state state, GIOCondition cond, int64_t end)
{
    server_core *core = c->core;
    core->lock.lock();
    const bool park = !core->closing;
    if (park) _conn_park_locked(c, state, cond, end);
    core->lock.unlock();
    return park;
}

// Whether the close must linger: the peer may still be sending (its request
// was refused before it had all arrived, or bytes beyond it came or wait
// unread), and a close with input unread is a reset that can destroy the
// answer before the peer reads it.  A request whose last read found the
// socket empty needs no look (the common case: no system call).
bool _conn_wants_linger(conn *c)
{
    if (c->scope.write_failed) return false;
    if (c->rd.status != head_status::ok || c->rd.overrun) return true;
    if (c->rd.drained) return false;
    char b;
    return recv(c->req->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void _conn_shed(conn *c);

// Shuts the sending side and leaves the connection to the main loop to
// linger, the request's pool let go: what is left of it is a descriptor to
// drain.  False when it cannot (not a socket, or the server is ending):
// then the caller closes it.
bool _conn_linger(conn *c)
{
    if (shutdown(c->req->fd, SHUT_WR) != 0) return false;
    _conn_shed(c);
    c->ending = true;
    const int64_t now = g_get_monotonic_time();
    c->linger_end = now + int64_t{kLingerMs} * 1000;
    return _conn_park_unless_ending(c, conn_state::lingering, G_IO_IN,
                                    now + int64_t{kLingerWaitMs} * 1000);
}

// The same for a request parked on source, from its dispatch (lock held).
bool _conn_linger_parked_locked(conn *c, park_source *ps, int64_t now)
{
    if (shutdown(c->req->fd, SHUT_WR) != 0) return false;
    _conn_shed(c);
    c->ending = true;
    c->state = conn_state::lingering;
    c->linger_end = now + int64_t{kLingerMs} * 1000;
    g_source_modify_unix_fd(&ps->base, ps->tag,
                            static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_ready_time(&ps->base, now + int64_t{kLingerWaitMs} * 1000);
    g_queue_unlink(&c->core->parked, &c->park_link);
    g_queue_push_tail_link(&c->core->parked, &c->park_link);
    return true;
}

// Reads and discards what a lingering connection got (lock held).  True
// while the close may wait for more: no end of stream or error, a byte
// within the last wait, and time left.
bool _conn_linger_step_locked(conn *c, GIOCondition got, GSource *source, int64_t now)
{
    if (!got) return false;
    char sink[16384];
    size_t taken = 0;
    while (taken < kMainLoopReadBudget) {
        ssize_t k = recv(c->req->fd, sink, sizeof sink, MSG_DONTWAIT);
        if (k > 0) {
            taken += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (now >= c->linger_end) return false;
    g_source_set_ready_time(source, _conn_min(c->linger_end, now + int64_t{kLingerWaitMs} * 1000));
    return true;
}

// Unparks and forgets c (lock held); the caller frees it.
void _conn_close_locked(conn *c)
{
    _conn_unpark_locked(c);
    _conn_forget_locked(c);
}

int64_t _conn_wait_end(const std::atomic<int64_t> &overall, int wait_ms)
{
    return _conn_min(overall.load(std::memory_order_relaxed),
                     g_get_monotonic_time() + int64_t{wait_ms} * 1000);
}

// On the main loop: closes the parked writers whose peers take their
// answers slowest until the unsent answers are within the server's bound.
gboolean _conn_trim(gpointer data)
{
    auto *core = static_cast<server_core *>(data);
    GSList *dropped = nullptr;
    unsigned closed = 0;
    core->lock.lock();
    core->trim_queued = false;
    const int64_t now = g_get_monotonic_time();
    while (!core->closing && core->unsent.load() > core->max_unsent) {
        conn *c = _conn_slowest_locked(core, true, now);
        if (!c) break;
        _conn_drop_locked(c);
        dropped = g_slist_prepend(dropped, c);
        ++closed;
    }
    const size_t bound = core->max_unsent;
    core->lock.unlock();
    for (GSList *l = dropped; l; l = l->next)
        _conn_free(static_cast<conn *>(l->data));
    g_slist_free(dropped);
    static once_a_second limit;
    unsigned more = 0;
    if (closed && limit.due(&more))
        g_log(nullptr, kLogInfo,
              "%sUnsent answers over %lu bytes: %u slowest readers closed (%u times more since)",
              kLogPrefix, static_cast<unsigned long>(bound), closed, more);
    return G_SOURCE_REMOVE;
}

// Has the main loop close writers while the unsent answers are over the
// bound (lock held).  The main loop, since it may be dispatching the very
// park it would free.
void _conn_trim_soon_locked(server_core *core)
{
    if (core->trim_queued || core->closing) return;
    core->trim_queued = true;
    _conn_core_ref(core);
    g_idle_add_full(G_PRIORITY_DEFAULT, _conn_trim, core,
                    reinterpret_cast<GDestroyNotify>(_conn_core_unref));
}

// Copies the unsent rest (rest bytes) into a block of its own size: pages of
// its own for a large rest, the heap for a small one.  False without memory.
bool _conn_keep_rest(conn *c, size_t rest)
{
    if (rest == 0) return false;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const bool mapped = rest >= kMapRestMin;
    const size_t size = mapped ? (rest + page - 1) / page * page : rest;
    char *block;
    if (mapped) {
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        block = static_cast<char *>(m);
    } else {
        block = static_cast<char *>(g_try_malloc(size));
        if (!block) return false;
    }
    size_t at = 0;
    size_t skip = c->out_done;
    for (out_piece *p = c->out; p; p = p->next, skip = 0) {
        memcpy(block + at, p->bytes + skip, p->len - skip);
        at += p->len - skip;
    }
    c->kept = {block, rest, nullptr};
    c->out = &c->kept;
    c->out_tail = &c->kept;
    c->out_done = 0;
    c->kept_base = block;
    c->kept_size = size;
    c->kept_mapped = mapped;
    return true;
}

// Lets the request's pool go once its answer has been copied out: a parked
// writer needs only the descriptor, the flags and the wake-up queue (which a
// late waker may still hold).
void _conn_shed(conn *c)
{
    apireq *req = c->req;
    const int32_t fd = req->fd;
    const uint32_t flags = req->conn_flags;
    GAsyncQueue *queue = req->sleep_queue;
    nbmem_done(&req->mem);
    *req = apireq{};
    req->fd = fd;
    req->conn_flags = flags;
    req->sleep_queue = queue;
    // What the rate counts, and what the close needs to know of the read
    // (whether the peer may still be sending), stay.
    http_reader kept;
    kept.taken = c->rd.taken;
    kept.status = c->rd.status;
    kept.overrun = c->rd.overrun;
    kept.drained = c->rd.drained;
    c->rd = kept;
}

// Parks the rest of the worker's answer on the main loop, copied to a block
// of its size with the request's pool let go, and has the slowest writers
// closed when the unsent answers pass the server's bound.  False when the
// worker is to write it itself: the server is ending, the rest alone is over
// the bound, or there is no memory for it.
bool _conn_park_answer(conn *c)
{
    server_core *core = c->core;
    size_t rest = 0;
    for (out_piece *p = c->out; p; p = p->next)
        rest += p->len;
    rest -= c->out_done;
    core->lock.lock();
    const bool fits = !core->closing && rest <= core->max_unsent;
    core->lock.unlock();
    if (!fits || !_conn_keep_rest(c, rest)) return false;
    _conn_shed(c);
    core->lock.lock();
    const bool park = !core->closing;
    if (park) {
        c->counted = rest;
        core->unsent.fetch_add(rest);
        _conn_park_locked(c, conn_state::parked_write, G_IO_OUT,
                          _conn_wait_end(c->scope.write_end, kWriteWaitMs));
        if (core->unsent.load() > core->max_unsent) _conn_trim_soon_locked(core);
    }
    core->lock.unlock();
    return park;
}

// Wakes (or starts) one more worker for the ready requests.
void _conn_wake(server_core *core, GThreadPool *pool)
{
    gerror_ptr error;
    // GLib queues the item even when it cannot start a thread for it; the
    // running threads take it.
    if (!g_thread_pool_push(pool, core, error.out()))
        warn_thread_start(error ? error->message : "unknown error", false);
}

gboolean _conn_stall_check(gpointer data)
{
    auto *core = static_cast<server_core *>(data);
    core->lock.lock();
    if (!core->ready.head || core->closing || core->dead || !core->pool) {
        core->watch_armed = false;
        core->lock.unlock();
        return G_SOURCE_REMOVE;
    }
    // Workers in a request taken more than a moment ago are held up by it
    // (an action that waits); the ready requests need a worker of their own
    // only when the takers left are fewer than the main loop would wake.
    // The running list is in the order of the takes: the count stops at the
    // first recent one.
    const int64_t now = g_get_monotonic_time();
    if (now - core->last_take.load(std::memory_order_relaxed) >= kDrainStallUs) {
        unsigned held_up = 0;
        for (GList *l = core->running.head; l; l = l->next) {
            if (now - static_cast<conn *>(l->data)->taken_at < kDrainStallUs) break;
            ++held_up;
        }
        if (core->drainers < core->drain_max + held_up) {
            ++core->drainers;
            core->last_take.store(now, std::memory_order_relaxed);
            // Under the lock: teardown, which may run on another thread,
            // marks the core closing under it before it frees the pool.
            _conn_wake(core, core->pool);
        }
    }
    core->lock.unlock();
    return G_SOURCE_CONTINUE;
}

// Queues c for the workers (lock held).  True when a worker must be woken
// for it (then counted as draining already); otherwise a worker that is
// awake takes it, and a check on the main loop adds a worker should all of
// them be held up by actions that wait.
bool _conn_ready_locked(server_core *core, conn *c)
{
    c->handoff.fetch_add(1, std::memory_order_release);
    c->ready_link.data = c;
    // Up to two takers are woken as requests come; more only when requests
    // already wait, the takers not keeping up: on a machine of many CPUs
    // waking a sleeping thread is the dearest step of the hand-off, and a
    // taker that is busy comes to the next request soon.
    const bool backlog = core->ready.length > 0;
    g_queue_push_tail_link(&core->ready, &c->ready_link);
    if (core->drainers < core->drain_max && (core->drainers < kEagerTakers || backlog)) {
        ++core->drainers;
        return true;
    }
    if (!core->watch_armed && !core->closing) {
        core->watch_armed = true;
        _conn_core_ref(core);
        g_timeout_add_full(G_PRIORITY_DEFAULT, kDrainCheckMs, _conn_stall_check, core,
                           reinterpret_cast<GDestroyNotify>(_conn_core_unref));
    }
    return false;
}

void _conn_push(server_core *core, conn *c)
{
    core->lock.lock();
    bool wake = _conn_ready_locked(core, c);
    GThreadPool *pool = core->pool;
    core->lock.unlock();
    if (wake) _conn_wake(core, pool);
}

gboolean _conn_on_ready(GSource *source, GSourceFunc, gpointer)
{
    auto *ps = reinterpret_cast<park_source *>(source);
    conn *c = ps->c;
    server_core *core = c->core;
    const GIOCondition got = g_source_query_unix_fd(source, ps->tag);
    const int64_t now = g_get_monotonic_time();
    core->lock.lock();
    if (c->source != source) {
        // Taken over by teardown or to make room.
        core->lock.unlock();
        return G_SOURCE_REMOVE;
    }
    if (c->state == conn_state::lingering) {
        if (_conn_linger_step_locked(c, got, source, now)) {
            core->lock.unlock();
            return G_SOURCE_CONTINUE;
        }
        _conn_close_locked(c);
        core->lock.unlock();
        _conn_free(c);
        return G_SOURCE_REMOVE;
    }
    if (c->state == conn_state::parked_write) {
        int rc = got ? _conn_flush(c) : -1;
        if (rc == 0) {
            int64_t end = c->scope.write_end.load(std::memory_order_relaxed);
            if (end != 0 && now >= end) {
                rc = -1;
            } else {
                g_source_set_ready_time(source, _conn_wait_end(c->scope.write_end, kWriteWaitMs));
                // Waited for longest now: goes to the back.
                g_queue_unlink(&core->parked, &c->park_link);
                g_queue_push_tail_link(&core->parked, &c->park_link);
                core->lock.unlock();
                return G_SOURCE_CONTINUE;
            }
        }
        if (rc < 0 && !got) g_log(nullptr, kLogInfo, "%sSession time out", kLogPrefix);
        if (rc > 0 && _conn_wants_linger(c) && _conn_linger_parked_locked(c, ps, now)) {
            core->lock.unlock();
            return G_SOURCE_CONTINUE;
        }
        if (rc > 0) _conn_finish_write(c);
        _conn_close_locked(c);
        core->lock.unlock();
        _conn_free(c);
        return G_SOURCE_REMOVE;
    }
    // Waiting to read.  What arrived is read here, without waiting, so that
    // a peer that trickles costs a read and not a round through a worker.
    const int64_t end = c->scope.read_end.load(std::memory_order_relaxed);
    const bool overdue = end != 0 && now >= end;
    if ((got || c->muted) && !overdue) {
        const uint64_t before = c->rd.taken;
        if (reader_step(c->req, &c->rd, kMainLoopReadBudget) == read_step::blocked) {
            const uint64_t came = c->rd.taken - before;
            const bool trickle =
                came > 0 && came < kTrickleBytes && now - c->heard_at < 2 * kTrickleMuteUs;
            if (came > 0) {
                // The single wait now counts from here.
                c->heard_at = now;
                // Heard from just now: goes to the back.
                g_queue_unlink(&core->parked, &c->park_link);
                g_queue_push_tail_link(&core->parked, &c->park_link);
            }
            if (trickle) {
                if (!c->muted)
                    g_source_modify_unix_fd(source, ps->tag, static_cast<GIOCondition>(0));
                c->muted = true;
                g_source_set_ready_time(source, _conn_min(end, now + kTrickleMuteUs));
            } else if (c->muted) {
                g_source_modify_unix_fd(source, ps->tag,
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
                c->muted = false;
                g_source_set_ready_time(source,
                                        _conn_min(end, c->heard_at + int64_t{kReadWaitMs} * 1000));
            }
            // Otherwise the ready time is left as it is (setting it wakes
            // the main loop once more) and moved on when it comes.
            core->lock.unlock();
            return G_SOURCE_CONTINUE;
        }
    } else {
        const int64_t wait_end = c->heard_at + int64_t{kReadWaitMs} * 1000;
        if (now < wait_end && !overdue) {
            // Bytes came since the wait was set: it runs on from them.
            g_source_set_ready_time(source, _conn_min(end, wait_end));
            core->lock.unlock();
            return G_SOURCE_CONTINUE;
        }
        if (overdue) {
            g_log(nullptr, kLogInfo, "%sRequest not read in time, closing", kLogPrefix);
            // A known request whose body stops coming is refused where the
            // peer can still read it; a head that never ended gets nothing.
            const bool known = c->rd.head_read || c->rd.ph == http_reader::phase::transfer_rest;
            if (known && !peer_gone(c->req->fd)) {
                _conn_page_at_once(c, API_RESULT_BAD_REQUEST);
                if (_conn_linger_parked_locked(c, ps, now)) {
                    core->lock.unlock();
                    return G_SOURCE_CONTINUE;
                }
            }
            _conn_close_locked(c);
            core->lock.unlock();
            _conn_free(c);
            return G_SOURCE_REMOVE;
        }
        // The single wait ended without a byte: finish with what arrived.
        reader_stop(c->req, &c->rd);
    }
    // Whole, or refused by the reader: a worker takes it on.
    _conn_unpark_locked(c);
    c->state = conn_state::queued;
    c->resumed = true;
    core->lock.unlock();
    _conn_push(core, c);
    return G_SOURCE_REMOVE;
}

// Writes the rest of head and body (of which sent bytes went out already) on
// this thread with bounded waits.  Like a bounded write of each piece, it
// fails only when no byte of a piece went out.
int _conn_send_here(conn *c, const char *const pieces[2], const size_t lens[2], size_t sent)
{
    for (int i = 0; i < 2; i++) {
        const size_t skip = sent < lens[i] ? sent : lens[i];
        sent -= skip;
        if (skip == lens[i]) continue;
        int k = write_timed(c->req->fd, pieces[i] + skip, static_cast<int>(lens[i] - skip));
        if (k > 0) _conn_took(c, static_cast<size_t>(k));
        if (k < 0 && skip == 0) return -1;
    }
    return 0;
}

// The request's scope sender: writes what the peer takes at once.  The
// server's own answer (answering) leaves the rest for the main loop, pointing
// into the request's pool, which nothing changes any more; a send from inside
// a handler or an action writes everything before it returns, since its
// caller may change or free the buffer, or hand the request on, right after.
int _conn_send(request_scope *scope, const char *head, size_t head_len, const char *body,
               size_t body_len)
{
    auto *c = reinterpret_cast<conn *>(scope);
    if (scope->write_failed) return -1;
    if (c->out_began == 0) c->out_began = g_get_monotonic_time();
    const char *pieces[2] = {head, body};
    const size_t lens[2] = {head_len, body_len};
    const bool had_rest = c->out != nullptr;
    if (had_rest && !scope->answering) {
        _conn_flush_here(c);
        if (scope->write_failed) return -1;
    }
    size_t sent = 0;
    if (!c->out) {
        // Most answers fit the socket buffer: one call, nothing kept.
        struct iovec iov[2];
        size_t n = 0;
        if (head_len) iov[n++] = {const_cast<char *>(head), head_len};
        if (body_len) iov[n++] = {const_cast<char *>(body), body_len};
        if (n == 0) return 0;
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t k;
        do {
            k = sendmsg(c->req->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (k < 0 && errno == EINTR);
        if (k >= 0) {
            sent = static_cast<size_t>(k);
            _conn_took(c, sent);
            if (sent == head_len + body_len) return 0;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) {
            int err = errno;
            g_log(nullptr, kLogWarning, "%sWrite %lu@%lu/%lu to fd %i failed: %s", kLogPrefix,
                  static_cast<unsigned long>(head_len + body_len), 0ul,
                  static_cast<unsigned long>(head_len + body_len), c->req->fd, g_strerror(err));
            scope->write_failed = true;
            return -1;
        }
    }
    if (!scope->answering) return _conn_send_here(c, pieces, lens, sent);
    // Keep the rest.  The head lives on the caller's stack and is copied;
    // the body stays in the request's pool until the answer parks.
    nbmem *mem = &c->req->mem;
    for (int i = 0; i < 2; i++) {
        size_t skip = sent < lens[i] ? sent : lens[i];
        sent -= skip;
        const size_t len = lens[i] - skip;
        if (len == 0) continue;
        const bool copy = i == 0;
        auto *p = static_cast<out_piece *>(nb_malloc(mem, sizeof(out_piece) + (copy ? len : 0)));
        if (!p) return -1;
        if (copy) {
            memcpy(p + 1, pieces[i] + skip, len);
            p->bytes = reinterpret_cast<const char *>(p + 1);
        } else {
            p->bytes = pieces[i] + skip;
        }
        p->len = len;
        p->next = nullptr;
        if (c->out)
            c->out_tail->next = p;
        else
            c->out = p;
        c->out_tail = p;
    }
    c->writing = true;
    int rc = _conn_flush(c);
    if (rc < 0) return had_rest ? 0 : -1;
    if (rc == 0 && c->core->closing.load(std::memory_order_relaxed)) {
        _conn_flush_here(c);
        return c->scope.write_failed ? -1 : 0;
    }
    return rc > 0 ? 0 : 1;
}

// Makes the effective bound: the setting, within what the descriptor limit
// leaves once the descriptors open now and a reserve are counted.
unsigned _conn_effective_cap(unsigned setting)
{
    constexpr unsigned kReserve = 16;
    constexpr unsigned kFloor = 8;
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return setting;
    unsigned open_now = 0;
    if (GDir *d = g_dir_open("/proc/self/fd", 0, nullptr)) {
        while (g_dir_read_name(d))
            ++open_now;
        g_dir_close(d);
    }
    rlim_t room = lim.rlim_cur > open_now + kReserve ? lim.rlim_cur - open_now - kReserve : 0;
    if (room < kFloor) room = kFloor;
    return room < setting ? static_cast<unsigned>(room) : setting;
}

server_core *_conn_core_of_gate(accept_gate *gate)
{
    return reinterpret_cast<server_core *>(reinterpret_cast<char *>(gate) -
                                           offsetof(server_core, gate));
}

// Whether one more connection may be accepted: there is room, or a parked
// request can make it.  Closes nothing: the accept may find no connection.
bool _conn_admit(accept_gate *gate, unsigned pending)
{
    server_core *core = _conn_core_of_gate(gate);
    // The common case needs no lock: the count only falls behind the main
    // loop's back.
    if (core->held.load(std::memory_order_relaxed) + pending < core->cap) return true;
    core->lock.lock();
    const bool admit = core->held + pending < core->cap || (!core->closing && core->parked.head);
    if (!admit) core->paused = true;
    core->lock.unlock();
    return admit;
}

// A connection was accepted: at the bound, the parked request that has
// moved the fewest bytes a second since its accept makes room for it.
void _conn_accepted(accept_gate *gate, unsigned pending)
{
    server_core *core = _conn_core_of_gate(gate);
    if (core->held.load(std::memory_order_relaxed) + pending < core->cap) return;
    conn *dropped = nullptr;
    core->lock.lock();
    if (core->held + pending >= core->cap && !core->closing) {
        dropped = _conn_slowest_locked(core, false, g_get_monotonic_time());
        if (dropped) _conn_drop_locked(dropped);
    }
    core->lock.unlock();
    if (dropped) _conn_free(dropped);
}

// ---- kept requests ---------------------------------------------------------
//
// A request that its handler kept stays in the books of its server: it counts
// toward the bound of connections, its write time still runs, and the server
// answers it with the 500 page when that time passes or the server ends with
// nothing sent.  Its descriptor stays its holder's: the server shuts it down
// but never closes it, so that the holder's later answer fails instead of
// reaching another connection, and the holder's release closes it.  The books
// are found by request, since the holder calls back with nothing else.  Their
// lock comes before any core's (and before g_cores_lock); a server writes to
// a kept request's descriptor only under it and without a wait, so a
// holder's release, which takes it, never closes a descriptor being written.

plain_lock g_kept_lock;
GHashTable *g_kept; // apireq * -> conn *, the kept requests of every server;
                    // conn::keep is guarded by g_kept_lock too

struct kept_timer_source {
    GSource base;
    server_core *core;
};

// The end of a kept request's answer, on its descriptor (kept lock held):
// the 500 page when nothing was sent, then both directions shut down.
void _conn_end_kept(conn *c, bool page)
{
    if (page) _conn_page_at_once(c, API_RESULT_SERVER_ERROR);
    c->scope.write_failed = true;
    shutdown(c->req->fd, SHUT_RDWR);
}

void _conn_log_kept_ended(unsigned count, const char *why)
{
    static once_a_second limit;
    unsigned more = 0;
    if (count && limit.due(&more))
        g_log(nullptr, kLogInfo, "%s%u kept requests answered with 500: %s (%u times more since)",
              kLogPrefix, count, why, more);
}

// On the main loop: the kept requests whose write time has passed with
// nothing sent get the 500 page.
gboolean _conn_kept_due(GSource *source, GSourceFunc, gpointer)
{
    server_core *core = reinterpret_cast<kept_timer_source *>(source)->core;
    GSList *ended = nullptr;
    unsigned count = 0;
    g_kept_lock.lock();
    core->lock.lock();
    const int64_t now = g_get_monotonic_time();
    int64_t next = 0;
    for (GList *l = core->kept.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        if (c->keep != keep_phase::waiting) continue;
        const int64_t end = c->scope.write_end.load(std::memory_order_relaxed);
        if (end != 0 && now >= end) {
            c->keep = keep_phase::ended;
            ended = g_slist_prepend(ended, c);
            ++count;
        } else {
            next = _conn_min(next, end);
        }
    }
    core->kept_due = next;
    g_source_set_ready_time(source, next ? next : -1);
    core->lock.unlock();
    for (GSList *l = ended; l; l = l->next)
        _conn_end_kept(static_cast<conn *>(l->data), true);
    g_kept_lock.unlock();
    g_slist_free(ended);
    _conn_log_kept_ended(count, "not answered within the write time");
    return G_SOURCE_CONTINUE;
}

void _conn_kept_timer_finalize(GSource *source)
{
    _conn_core_unref(reinterpret_cast<kept_timer_source *>(source)->core);
}

GSourceFuncs kKeptTimerFuncs = {nullptr, nullptr, _conn_kept_due, _conn_kept_timer_finalize,
                                nullptr, nullptr};

// Has the main loop look at the kept requests by end (lock held).
void _conn_arm_kept_locked(server_core *core, int64_t end)
{
    if (end == 0 || core->closing) return;
    if (core->kept_due != 0 && core->kept_due <= end) return;
    core->kept_due = end;
    if (core->kept_timer) {
        g_source_set_ready_time(core->kept_timer, end);
        return;
    }
    auto *ts = reinterpret_cast<kept_timer_source *>(
        g_source_new(&kKeptTimerFuncs, sizeof(kept_timer_source)));
    ts->core = core;
    _conn_core_ref(core);
    core->kept_timer = &ts->base;
    g_source_set_ready_time(&ts->base, end);
    g_source_attach(&ts->base, nullptr);
}

// Marks the request that a worker of some server has right now, when req is
// one: flag tells what its holder did before the handler had returned (kept
// lock held).  False when no worker has it.
bool _conn_mark_running(apireq *req, bool conn::*flag)
{
    bool found = false;
    g_cores_lock.lock();
    if (g_cores) {
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, g_cores);
        while (!found && g_hash_table_iter_next(&it, &key, &value)) {
            auto *core = static_cast<server_core *>(value);
            core->lock.lock();
            for (GList *l = core->running.head; l; l = l->next) {
                auto *c = static_cast<conn *>(l->data);
                if (c->req != req) continue;
                c->*flag = true;
                found = true;
                break;
            }
            core->lock.unlock();
        }
    }
    g_cores_lock.unlock();
    return found;
}

// The kept request of req, taken out of the books by request (kept lock
// held); null when req is not kept.
conn *_conn_kept_take_locked(apireq *req)
{
    auto *c = g_kept ? static_cast<conn *>(g_hash_table_lookup(g_kept, req)) : nullptr;
    if (c) g_hash_table_remove(g_kept, req);
    return c;
}

// Takes c off its core's list of kept requests (lock held).
void _conn_unkeep_locked(conn *c)
{
    if (!c->kept_link.data) return;
    g_queue_unlink(&c->core->kept, &c->kept_link);
    c->kept_link.data = nullptr;
}

// Puts c back in the queue of its core for the workers (lock held; false
// when the core no longer takes requests).  Its deadlines run on from its
// accept.  *wake as for conn_enter; core_entered follows.
bool _conn_requeue_locked(conn *c, bool *wake, GThreadPool **pool)
{
    server_core *core = c->core;
    if (core->closing || core->dead) return false;
    c->state = conn_state::queued;
    c->resumed = true;
    c->handed_back = true;
    c->keep = keep_phase::waiting;
    c->holder_pushed = c->holder_answered = false;
    c->scope.send = _conn_send;
    c->scope.answering = false;
    c->scope.library_handler = false;
    *pool = core->pool;
    *wake = _conn_ready_locked(core, c);
    core->entering.fetch_add(1);
    return true;
}

// The handler kept c's request: into the books of kept requests, unless its
// holder released or handed it back meanwhile.  Runs on the worker.
void _conn_keep(conn *c)
{
    server_core *core = c->core;
    bool gone = false, requeued = false, refused = false, page = false, wake = false;
    GThreadPool *pool = nullptr;
    g_kept_lock.lock();
    core->lock.lock();
    _conn_leave_running_locked(c);
    if (c->holder_released) {
        // Nothing of the request is touched: it is gone.
        _conn_forget_locked(c);
        gone = true;
    } else if (c->holder_pushed) {
        requeued = _conn_requeue_locked(c, &wake, &pool);
        refused = !requeued;
    } else {
        c->state = conn_state::kept;
        c->keep =
            c->out_began != 0 || c->holder_answered ? keep_phase::answered : keep_phase::waiting;
        c->holder_answered = false;
        c->scope.send = nullptr;
        c->scope.answering = false;
        c->scope.library_handler = false;
        c->kept_link.data = c;
        g_queue_push_tail_link(&core->kept, &c->kept_link);
        if (!g_kept) g_kept = g_hash_table_new(g_direct_hash, g_direct_equal);
        g_hash_table_insert(g_kept, c->req, c);
        if (c->keep == keep_phase::waiting) {
            if (core->closing) {
                c->keep = keep_phase::ended;
                page = true;
            } else {
                _conn_arm_kept_locked(core, c->scope.write_end.load(std::memory_order_relaxed));
            }
        }
    }
    core->lock.unlock();
    if (page) _conn_end_kept(c, true);
    g_kept_lock.unlock();
    if (page) _conn_log_kept_ended(1, "the server is ending");
    if (gone) {
        _conn_destroy(c);
        _conn_core_unref(core);
    } else if (requeued) {
        if (wake) _conn_wake(core, pool);
        core_entered(core);
    } else if (refused) {
        // Handed back to a server that is ending.
        _conn_page_at_once(c, API_RESULT_SERVER_ERROR);
        drain_before_close(c->req->fd, true);
        _conn_release(c);
    }
}

// The holder answers outside any scope: the scope of its kept request.
request_scope *_conn_kept_send_begin(apireq *req, bool *refused)
{
    *refused = false;
    request_scope *scope = nullptr;
    g_kept_lock.lock();
    auto *c = g_kept ? static_cast<conn *>(g_hash_table_lookup(g_kept, req)) : nullptr;
    if (!c) {
        _conn_mark_running(req, &conn::holder_answered);
    } else if (c->keep == keep_phase::ended || c->scope.write_failed) {
        *refused = true;
    } else {
        c->keep = keep_phase::sending;
        scope = &c->scope;
    }
    g_kept_lock.unlock();
    return scope;
}

void _conn_kept_send_end(request_scope *scope)
{
    auto *c = reinterpret_cast<conn *>(scope);
    g_kept_lock.lock();
    if (c->keep == keep_phase::sending) c->keep = keep_phase::answered;
    g_kept_lock.unlock();
}

// The holder releases req: out of the books before its descriptor closes.
void _conn_kept_released(apireq *req)
{
    g_kept_lock.lock();
    conn *c = _conn_kept_take_locked(req);
    if (!c) {
        _conn_mark_running(req, &conn::holder_released);
        g_kept_lock.unlock();
        return;
    }
    server_core *core = c->core;
    core->lock.lock();
    _conn_unkeep_locked(c);
    _conn_forget_locked(c);
    core->lock.unlock();
    g_kept_lock.unlock();
    _conn_destroy(c);
    _conn_core_unref(core);
}

constexpr kept_hooks kKeptHooks = {_conn_kept_send_begin, _conn_kept_send_end, _conn_kept_released};

// The server ends: its kept requests with nothing sent get the 500 page,
// answers being sent get what is left of the grace time.
void _conn_end_all_kept(server_core *core)
{
    GSList *ended = nullptr;
    unsigned count = 0;
    g_kept_lock.lock();
    core->lock.lock();
    for (GList *l = core->kept.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        if (c->keep == keep_phase::waiting) {
            c->keep = keep_phase::ended;
            ended = g_slist_prepend(ended, c);
            ++count;
        } else if (c->keep == keep_phase::sending) {
            _conn_lower(c->scope.write_end, core->grace_end);
        }
    }
    if (core->kept_timer) {
        g_source_destroy(core->kept_timer);
        g_source_unref(core->kept_timer);
        core->kept_timer = nullptr;
        core->kept_due = 0;
    }
    core->lock.unlock();
    for (GSList *l = ended; l; l = l->next)
        _conn_end_kept(static_cast<conn *>(l->data), true);
    g_kept_lock.unlock();
    g_slist_free(ended);
    _conn_log_kept_ended(count, "the server is ending");
}

} // namespace

bool conn_take_back(server_core *target, apireq *req)
{
    bool wake = false, requeued = false;
    GThreadPool *pool = nullptr;
    g_kept_lock.lock();
    conn *c = _conn_kept_take_locked(req);
    if (!c) {
        // Handed back before the worker saw that the handler kept it: the
        // worker queues it again.
        const bool running = _conn_mark_running(req, &conn::holder_pushed);
        g_kept_lock.unlock();
        return running;
    }
    server_core *core = c->core;
    const bool ended = c->keep == keep_phase::ended;
    core->lock.lock();
    _conn_unkeep_locked(c);
    if (!ended && core == target) requeued = _conn_requeue_locked(c, &wake, &pool);
    if (!requeued) _conn_forget_locked(c);
    core->lock.unlock();
    g_kept_lock.unlock();
    if (requeued) {
        if (wake) _conn_wake(core, pool);
        core_entered(core);
        return true;
    }
    _conn_destroy(c);
    _conn_core_unref(core);
    if (!ended) return false;
    // Its peer has had the 500 page: nothing is left to answer.
    release_request(req);
    return true;
}

namespace
{
} // namespace

server_core *core_create(api_server *server)
{
    auto *core = new (g_malloc0(sizeof(server_core))) server_core;
    core->server = server;
    core->gate.admit = _conn_admit;
    core->gate.accepted = _conn_accepted;
    set_kept_hooks(&kKeptHooks);
    g_cores_lock.lock();
    if (!g_cores)
        g_cores = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                        reinterpret_cast<GDestroyNotify>(_conn_core_unref));
    g_hash_table_replace(g_cores, server, core);
    g_cores_lock.unlock();
    return core;
}

server_core *core_of(const api_server *server)
{
    g_cores_lock.lock();
    auto *core =
        g_cores ? static_cast<server_core *>(g_hash_table_lookup(g_cores, server)) : nullptr;
    g_cores_lock.unlock();
    return core;
}

void core_set_max(server_core *core, unsigned max)
{
    core->lock.lock();
    core->max_setting = max ? max : kDefaultMaxConnections;
    core->cap = core->max_setting;
    core->lock.unlock();
}

void core_set_max_unsent(server_core *core, size_t bytes)
{
    core->lock.lock();
    core->max_unsent = bytes ? bytes : kDefaultMaxUnsent;
    if (core->unsent.load() > core->max_unsent && core->parked.head) _conn_trim_soon_locked(core);
    core->lock.unlock();
}

core_census core_census_of(const api_server *server)
{
    core_census census;
    server_core *core = core_of(server);
    if (!core) return census;
    core->lock.lock();
    census.held = core->held;
    for (GList *l = core->parked.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        if (c->state == conn_state::parked_write) {
            ++census.parked_write;
            census.parked_pool_blocks += static_cast<unsigned>(c->req->mem.allocs);
        } else if (c->state == conn_state::lingering) {
            ++census.lingering;
        } else {
            ++census.parked_read;
        }
    }
    census.unsent = core->unsent.load();
    census.queued = core->ready.length;
    census.running = core->running.length;
    census.kept = core->kept.length;
    census.takers = core->drainers;
    core->lock.unlock();
    return census;
}

void core_start(server_core *core, GThreadPool *pool)
{
    core->lock.lock();
    core->pool = pool;
    core->cap = _conn_effective_cap(core->max_setting);
    // More awake workers than CPUs to run them only add wake-ups.
    cpu_set_t cpus;
    int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int limit = pool ? g_thread_pool_get_max_threads(pool) : -1;
    if (limit > 0 && ncpu > limit) ncpu = limit;
    core->drain_max = ncpu > 0 ? static_cast<unsigned>(ncpu) : 1;
    core->lock.unlock();
    if (core->server && core->server->listener)
        _api_listener_set_gate(core->server->listener, &core->gate);
}

void core_begin_close(server_core *core)
{
    GSList *resume = nullptr;
    core->lock.lock();
    core->closing = true;
    core->grace_end = g_get_monotonic_time() + int64_t{kShutdownGraceMs} * 1000;
    while (core->entering.load() != 0)
        pthread_cond_wait(&core->drained, &core->lock.m);
    for (GList *l = core->all.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        _conn_lower(c->scope.read_end, core->grace_end);
        _conn_lower(c->scope.write_end, core->grace_end);
        switch (c->state) {
        case conn_state::queued:
        case conn_state::kept:
            break;
        case conn_state::running:
            // A read that waits returns at once; the request goes on with
            // what arrived.
            shutdown(c->req->fd, SHUT_RD);
            break;
        case conn_state::parked_read:
        case conn_state::parked_write:
            _conn_unpark_locked(c);
            shutdown(c->req->fd, SHUT_RD);
            c->state = conn_state::queued;
            c->resumed = true;
            resume = g_slist_prepend(resume, c);
            break;
        case conn_state::lingering:
            // Closed by a worker, as the parked ones are ended.
            _conn_unpark_locked(c);
            c->state = conn_state::queued;
            c->resumed = true;
            resume = g_slist_prepend(resume, c);
            break;
        }
    }
    core->lock.unlock();
    for (GSList *l = resume; l; l = l->next)
        _conn_push(core, static_cast<conn *>(l->data));
    g_slist_free(resume);
    _conn_end_all_kept(core);
}

void core_dead(server_core *core)
{
    core->lock.lock();
    core->dead = true;
    core->server = nullptr;
    core->pool = nullptr;
    core->lock.unlock();
}

bool server_is_closing(const api_server *server)
{
    server_core *core = core_of(server);
    if (!core) return false;
    core->lock.lock();
    bool closing = core->closing && !core->dead;
    core->lock.unlock();
    return closing;
}

bool conn_enter(server_core *core, apireq *req, GThreadPool **pool, gpointer *wake, conn **entered)
{
    *wake = nullptr;
    *entered = nullptr;
    core->lock.lock();
    if (core->closing || core->dead) {
        core->lock.unlock();
        // The server is gone or going: answer here, within a second.
        request_scope scope;
        scope.req = req;
        scope.write_end.store(g_get_monotonic_time() + int64_t{kShutdownGraceMs} * 1000);
        enter_request_scope(&scope);
        if (write_timed(req->fd, api_error_pages[API_RESULT_SERVER_ERROR],
                        api_error_page_lengths[API_RESULT_SERVER_ERROR]) < 0)
            g_log(nullptr, kLogWarning, "Could not write %d response", API_RESULT_SERVER_ERROR);
        enter_request_scope(nullptr);
        release_request(req);
        return false;
    }
    auto *c = new (g_malloc0(sizeof(conn))) conn;
    c->core = core;
    c->req = req;
    c->scope.req = req;
    c->scope.send = _conn_send;
    const int64_t now = g_get_monotonic_time();
    c->accepted_at = now;
    c->scope.read_end.store(now + int64_t{read_deadline_ms()} * 1000, std::memory_order_relaxed);
    c->scope.write_end.store(now + int64_t{write_deadline_ms()} * 1000, std::memory_order_relaxed);
    c->all_link.data = c;
    g_queue_push_tail_link(&core->all, &c->all_link);
    ++core->held;
    core->entering.fetch_add(1);
    _conn_core_ref(core);
    *pool = core->pool;
    if (_conn_ready_locked(core, c)) *wake = core;
    *entered = c;
    core->lock.unlock();
    return true;
}

void conn_refuse(conn *c, bool woke)
{
    server_core *core = c->core;
    core->lock.lock();
    const bool waiting = c->ready_link.data != nullptr;
    if (waiting) {
        g_queue_unlink(&core->ready, &c->ready_link);
        c->ready_link.data = nullptr;
        // Nobody was woken for it after all.
        if (woke) --core->drainers;
    }
    core->lock.unlock();
    if (!waiting) {
        // A worker took it meanwhile: it is answered there.
        core_entered(core);
        return;
    }
    _conn_page_at_once(c, API_RESULT_SERVER_ERROR);
    drain_before_close(c->req->fd, true);
    _conn_release(c);
    core_entered(core);
}

void core_entered(server_core *core)
{
    // The common case takes no lock: only a teardown waiting for the count
    // needs telling.
    if (core->entering.fetch_sub(1) == 1 && core->closing.load()) {
        core->lock.lock();
        pthread_cond_broadcast(&core->drained);
        core->lock.unlock();
    }
}

namespace
{

// The answer is out, or the request is dropped: closes the connection, or
// first lingers when the peer may still be sending.
void _conn_close(conn *c)
{
    if (_conn_wants_linger(c) && _conn_linger(c)) return;
    _conn_finish_write(c);
    _conn_release(c);
}

void _conn_run(conn *c, bool closing, api_server *server)
{
    c->handoff.load(std::memory_order_acquire);

    if (closing && !c->resumed) {
        // Queued when the server began to end: told so, not left hanging.
        _conn_write_page(c, API_RESULT_SERVER_ERROR);
        _conn_release(c);
        return;
    }
    if (c->ending) {
        // Lingering when the server began to end: only the close was left.
        _conn_release(c);
        return;
    }
    if (c->writing) {
        // Parked with an answer when the server began to end.
        _conn_flush_here(c);
        _conn_finish_write(c);
        _conn_release(c);
        return;
    }

    const int64_t read_end = c->scope.read_end.load(std::memory_order_relaxed);
    if (!c->handed_back && read_end != 0 && g_get_monotonic_time() >= read_end) {
        // Taken after its read deadline (every worker was held up): its
        // peer has been kept past its bound and may have given up long
        // ago.  Told so where it can still read, never run.
        g_log(nullptr, kLogInfo, "%sRequest waited past its read deadline, closing", kLogPrefix);
        if ((c->req->conn_flags & API_CONN_KIND_MASK) != API_CONN_RAW && !peer_gone(c->req->fd))
            _conn_page_at_once(c, API_RESULT_SERVER_ERROR);
        // Its request lies unread: the page must not be lost to a reset.
        if (!_conn_linger(c)) {
            _conn_finish_write(c);
            _conn_release(c);
        }
        return;
    }

    enter_request_scope(&c->scope);
    // The reader (and its head buffer) is set up here rather than at the
    // accept: the main loop is the one thread every request passes.
    if (!c->resumed) reader_begin(c->req, &c->rd);
    read_step step = reader_step(c->req, &c->rd);
    if (step == read_step::blocked && !c->resumed) {
        // A connection is often accepted before its request arrives; a
        // moment's wait here is far cheaper than a round through the main
        // loop.  Only once per connection, so a slow peer gets it only once.
        struct pollfd pfd = {c->req->fd, POLLIN, 0};
        if (poll(&pfd, 1, kFirstWaitMs) > 0) step = reader_step(c->req, &c->rd);
    }
    if (step == read_step::blocked) {
        enter_request_scope(nullptr);
        if (_conn_park_unless_ending(c, conn_state::parked_read, G_IO_IN,
                                     _conn_wait_end(c->scope.read_end, kReadWaitMs)))
            return;
        // Ending: wait here for what is left of the grace time.
        enter_request_scope(&c->scope);
        read_request_blocking(c->req, &c->rd, c->scope.read_end.load());
    }
    if (peer_gone(c->req->fd)) {
        // Reset or closed before it ran: nobody reads the answer, and its
        // side effects would be for a client long gone.
        enter_request_scope(nullptr);
        g_log(nullptr, kLogInfo, "%sPeer gone before its request ran, closing", kLogPrefix);
        _conn_release(c);
        return;
    }

    int result = run_request(c->req, server, c->rd.status);
    enter_request_scope(nullptr);

    if (result == API_RESULT_KEPT) {
        // The handler's now, and maybe released or handed back already:
        // nothing of the request is read here.  Whatever the handler sent
        // went out before its send returned, so no rest of it is left.
        _conn_keep(c);
        return;
    }
    if (c->out && !c->scope.write_failed) {
        if (_conn_park_answer(c)) return;
        _conn_flush_here(c);
    }
    _conn_close(c);
}

} // namespace

void conn_work(gpointer, gpointer userdata)
{
    auto *core = static_cast<server_core *>(userdata);
    // Takes ready requests until there are none; the next one needs no
    // wake-up while this worker is at it.
    for (;;) {
        core->lock.lock();
        GList *link = g_queue_pop_head_link(&core->ready);
        if (!link) {
            --core->drainers;
            core->lock.unlock();
            return;
        }
        auto *c = static_cast<conn *>(link->data);
        link->data = nullptr;
        c->state = conn_state::running;
        c->taken_at = g_get_monotonic_time();
        c->run_link.data = c;
        g_queue_push_tail_link(&core->running, &c->run_link);
        const bool closing = core->closing;
        api_server *server = core->server;
        core->lock.unlock();
        core->last_take.store(c->taken_at, std::memory_order_relaxed);
        _conn_run(c, closing, server);
    }
}

} // namespace apiutil
