// The connections a server holds, from the accept to the release, and the
// workers that take them.
//
// A server's workers wait in its waiting set (an epoll set) on two things:
// its listener, armed for one taker at a time, and the doorbell of its ready
// list.  The worker that the kernel wakes for a new connection accepts it
// (or receives the transfer message), arms the listener again for the next
// waiter, and reads, runs and answers the request on its own thread; then it
// waits again.  Idle, a server keeps one worker waiting; more start while
// connections keep coming (up to the smaller of the thread limit and the
// process's CPUs, beyond that only while every worker is held up in an
// action), and the extra ones end after a few idle seconds.
//
// The main loop keeps what must wait: requests whose peer is slow to send
// them or to take their answer (parked: a descriptor and a little memory,
// never a thread), closes that linger, the write time of kept requests, and
// making room at the bound of connections.  A parked request whose bytes
// are all in, a kept request handed back, and a request pushed in from
// outside go to the ready list, and its doorbell wakes a waiting worker.
//
// A request its handler kept stays in the server's books until its holder
// releases it or hands it back: it costs a descriptor, never a thread,
// counts toward the bound of connections, is never closed to make room, and
// is answered with the 500 page when its write time or its server ends with
// nothing sent.  Every request has an overall time to arrive and one to be
// answered, counted from its accept.  The server holds a bounded number of
// connections, making room by closing the parked one that has moved the
// fewest bytes a second since its accept; and a bounded amount of unsent
// answers, making room by closing the parked writer whose peer takes its
// answer slowest.  A parked answer is copied to a block of its own size and
// its request's pool let go, so it costs what is left to send.
//
// The life of a connection (conn_state; [list] the list it is in):
//
//   accepted by a worker ............................ reading    [running]
//   pushed in from outside .......................... fresh      [ready]
//   fresh        -> reading     a worker takes it
//   reading      -> running     its request is whole (or refused by the reader)
//                -> parked_read more must come: the main loop reads it [parked]
//                -> (closed)    its peer is gone, or it waited past its read time
//   parked_read <-> parked_muted a trickling peer is looked at every 40 ms
//   parked_read  -> read        whole, or its wait ended      [ready]
//                -> lingering   its read time ran out after its head came (400)
//                -> (closed)    its read time ran out, or it made room
//   read         -> running     a worker takes it
//   running      -> kept        its handler kept it           [kept]
//                -> parked_write the peer has not taken all of the answer [parked]
//                -> lingering   answered, the peer may still be sending [parked]
//                -> (closed)    answered
//   kept         -> handed_back its holder pushed it back     [ready]
//                -> (closed)    its holder released it
//   handed_back  -> running     a worker takes it
//   parked_write -> lingering | (closed)  the peer took it all, or its write time ran out
//   lingering    -> (closed)    the peer's end, a quiet wait, or two seconds
// When the server ends: fresh -> (500 page); parked_read, parked_muted ->
// read with the read side shut; parked_write -> ending_write; lingering ->
// ending_close; each of those goes to a worker, which finishes it within the
// grace time.  running and reading have their read side shut.
//
// Locks, in the order they are taken:
//   g_kept_lock   the books of kept requests (g_kept) and conn::keep
//   g_cores_lock  the registry of cores by server (g_cores)
//   core->lock    a core's lists, counts and each of its conns' state; the
//                 descriptor of a conn in the core's lists stays open while
//                 it is held (releases forget a conn under it, then close)
// No write to a peer and no log line under a core's lock: its holders only
// move conns between lists, shut a descriptor's read side, change the
// workers' sets, ring the doorbell and start a thread.  A request's own data
// belong to whoever holds its
// state: the worker (reading, running, and the ready states once taken), the
// main loop (parked and lingering, dispatching outside the lock), or the
// holder (kept).
#include "server/server.h"

#include "faults/faults.h"
#include "foundation/common.h"
#include "listener/listener.h"
#include "request/request.h"

#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>

namespace apiutil
{

enum class conn_state : uint8_t {
    fresh,        // ready: pushed in from outside, nothing read yet
    reading,      // a worker reads it
    parked_read,  // the main loop reads what arrives
    parked_muted, // parked_read, its descriptor left out of the poll a while
    read,         // ready: whole, or its wait ended, back from a park
    handed_back,  // ready: handed back by the holder of a kept request, read long ago
    running,      // a worker runs its handler and answers
    kept,         // its handler kept it: its holder answers
    parked_write, // the main loop writes what is left of its answer
    lingering,    // answered: the main loop reads and discards before the close
    ending_write, // ready: a parked answer that a worker finishes as the server ends
    ending_close, // ready: a lingering close that a worker makes as the server ends
};

// Where the answer of a kept request stands.
enum class keep_phase : uint8_t {
    waiting,  // nothing sent yet: the server answers it at its write time
    sending,  // its holder is sending an answer now
    answered, // an answer (or its beginning) went out
    ended,    // the server gave it the 500 page or cut it off: nothing more goes
};

// A plain POSIX lock: thread checkers see it (they do not see inside GLib's),
// and it needs no C++ runtime.  It spins a moment before it sleeps: two
// workers take and release a core's lock twice a request each, for a few
// list moves, and a sleep and wake-up cost far more than the wait.
// A thread that waits for what the lock guards to change (a test, through
// core_census_wait) counts itself in watchers: while one does, every unlock
// tells it.
struct plain_lock {
    pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    std::atomic<unsigned> watchers{0};
    pthread_cond_t *changed = nullptr; // set where watchers may come
    void lock() { pthread_mutex_lock(&m); }
    void unlock()
    {
        pthread_mutex_unlock(&m);
        if (watchers.load(std::memory_order_relaxed) != 0) pthread_cond_broadcast(changed);
    }
};

// One piece of an answer the peer has not taken yet.
struct out_piece {
    const char *bytes;
    size_t len;
    out_piece *next;
};

struct conn {
    request_scope scope; // first: the scope's address is the conn's
    server_core *core;
    apireq *req;
    // req's descriptor, for other threads to shut under the lock: the
    // thread that holds the request rewrites the request (letting its pool
    // go) without it.
    int fd = -1;
    std::atomic<conn_state> state{conn_state::reading};
    bool dispatching = false;  // the main loop works on it outside the lock
    GList all_link{};          // in core->all
    GList park_link{};         // in core->parked while parked or lingering
    GList ready_link{};        // in core->ready while waiting for a worker
    GList run_link{};          // in core->running while a worker has it
    int64_t taken_at = 0;      // when a worker took it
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
};

struct server_core {
    std::atomic<int> refs{1};
    plain_lock lock;
    pthread_cond_t changed; // lock.changed: census waits, on the monotonic clock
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
    std::atomic<unsigned> held{0}; // every conn in all; changed under the lock
    GQueue all = G_QUEUE_INIT;
    GQueue parked = G_QUEUE_INIT; // oldest park first
    // The gate of a listener that the main loop watches (a server with no
    // waiting set, or with no thread to take with).
    accept_gate gate;
    bool paused = false;        // the gate said no
    bool reopen_queued = false; // an idle call will reopen it
    // Requests waiting for a worker (ready_len mirrors the length for a look
    // without the lock), and those that workers have.
    GQueue ready = G_QUEUE_INIT;
    std::atomic<unsigned> ready_len{0};
    GQueue running = G_QUEUE_INIT; // oldest take first
    // The doorbell of the ready list (-1: none could be made; workers then
    // only drain the list, and the main loop accepts), and the waiting
    // workers' sets.
    int doorbell = -1;
    GQueue sets = G_QUEUE_INIT;
    // The listener the workers take from.  feed_open is cleared before the
    // listener closes; a taker raises in_take before it looks at it, and the
    // closing side waits for in_take to fall to 0 after clearing it.
    api_listener *listener = nullptr;
    int feed_fd = -1;
    std::atomic<bool> feed_open{false};
    std::atomic<int> in_take{0};
    bool take_paused = false;  // the listener is out of the sets: at the bound, or no descriptors
    bool room_asked = false;   // the main loop will close a parked one to make room
    bool retry_queued = false; // the main loop arms the listener after a pause
    // Workers: shifts started (or queued in the pool), those of them waiting
    // for work, the number that may run without being held up, and the
    // pool's thread limit.
    unsigned workers = 0;
    std::atomic<unsigned> waiting{0};
    unsigned fast_max = 1;
    unsigned worker_max = 1;
    bool stall_armed = false; // the main loop checks for workers held up
    unsigned stall_ticks = 0; // checks in a row that found work waiting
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
// Work left waiting this long while every worker is in a request gets one
// more worker (all of them held up in actions that wait).
constexpr int64_t kStallUs = 1000;
constexpr guint kStallCheckMs = 1;
// A worker that has waited this long without work ends while another waits.
constexpr int kIdleEndMs = 3000;
// Workers that start as soon as none is left waiting.  More start only once
// work has waited through two of the main loop's checks: a burst that two
// workers see through in a moment does not leave a pool of idle threads
// behind, while a steady load brings one more every couple of milliseconds,
// up to one per CPU.
constexpr unsigned kEagerWorkers = 2;
constexpr unsigned kStallTicks = 2;
// The waiting set's tags.
constexpr uint32_t kTagListener = 1;
constexpr uint32_t kTagDoorbell = 2;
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
// Connections waiting in the listener's backlog when the server ends are
// told so, up to this many.
constexpr unsigned kBacklogPagesMax = 4096;

bool _conn_parked(conn_state s)
{
    return s == conn_state::parked_read || s == conn_state::parked_muted ||
           s == conn_state::parked_write || s == conn_state::lingering;
}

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
    if (core->doorbell >= 0) close(core->doorbell);
    pthread_cond_destroy(&core->changed);
    core->~server_core();
    g_free(core);
}

void _conn_core_ref(server_core *core)
{
    core->refs.fetch_add(1, std::memory_order_relaxed);
}

// Has the main loop call fn(core) once idle, or every ms milliseconds while
// fn says so; the core lives until then.  Any thread.
void _conn_on_main_loop(server_core *core, GSourceFunc fn, guint ms = 0)
{
    _conn_core_ref(core);
    if (ms == 0)
        g_idle_add_full(G_PRIORITY_DEFAULT, fn, core,
                        reinterpret_cast<GDestroyNotify>(_conn_core_unref));
    else
        g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fn, core,
                           reinterpret_cast<GDestroyNotify>(_conn_core_unref));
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
void _conn_write_page(conn *c, canned_page page)
{
    request_scope *outer = request_scope_of(c->req->fd);
    enter_request_scope(&c->scope);
    write_canned_page(c->req, page, page_wait::bounded);
    enter_request_scope(outer);
}

// One try at the page without any wait: the peer is being dropped.
void _conn_page_at_once(conn *c, canned_page page)
{
    if (c->scope.write_failed) return;
    write_canned_page(c->req, page, page_wait::none);
}

// ---- the waiting set -------------------------------------------------------

// A waiting worker's own set: the listener and the doorbell, each added
// exclusive, so that a new connection or a ring wakes one idle worker and
// not every one.  In core->sets while the shift runs.
struct worker_set {
    int epfd = -1;
    bool listening = false; // the listener is in the set
    GList link{};
};

// Puts the listener in w's set or takes it out (lock held).
void _conn_set_listen_locked(server_core *core, worker_set *w, bool on)
{
    if (on == w->listening || w->epfd < 0) return;
    if (on) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u32 = kTagListener;
        w->listening = epoll_ctl(w->epfd, EPOLL_CTL_ADD, core->feed_fd, &ev) == 0;
    } else {
        epoll_ctl(w->epfd, EPOLL_CTL_DEL, core->feed_fd, nullptr);
        w->listening = false;
    }
}

// The workers stop or go on taking from the listener (lock held).
void _conn_listen_all_locked(server_core *core, bool on)
{
    for (GList *l = core->sets.head; l; l = l->next)
        _conn_set_listen_locked(core, static_cast<worker_set *>(l->data), on);
}

void _conn_pause_takes_locked(server_core *core)
{
    if (core->take_paused) return;
    core->take_paused = true;
    _conn_listen_all_locked(core, false);
}

// Whether one more connection may be taken (lock held): there is room, or a
// parked request can make it (one at a time).
bool _conn_room_for_one_locked(server_core *core)
{
    return core->held < core->cap || (core->parked.head && !core->room_asked);
}

// Takes from the listener again once the bound leaves room (lock held):
// when the takes were paused and there is room now, or a parked request can
// make it.
void _conn_rearm_check_locked(server_core *core)
{
    if (!core->take_paused || core->closing || !core->feed_open.load() || core->retry_queued)
        return;
    if (!_conn_room_for_one_locked(core)) return;
    core->take_paused = false;
    _conn_listen_all_locked(core, true);
}

// Rings the doorbell: a waiting worker wakes for the ready list (lock held).
// Each ring wakes one.
void _conn_ring_locked(server_core *core)
{
    if (core->doorbell < 0) return;
    const uint64_t one = 1;
    ssize_t n = write(core->doorbell, &one, sizeof one);
    (void)n; // a full counter is still readable
}

// Takes the ring back once the ready list is empty (lock held).
void _conn_unring_locked(server_core *core)
{
    if (core->doorbell < 0) return;
    uint64_t count;
    ssize_t n = read(core->doorbell, &count, sizeof count);
    (void)n; // nothing to take back is fine
}

// Starts one more worker shift (lock held, so that teardown, which marks the
// core closing under it before it frees the pool, never meets a push).  The
// failure, to be logged once the lock is let go, or null.
GError *_conn_spawn_locked(server_core *core)
{
    ++core->workers;
    core->waiting.fetch_add(1);
    GError *error = nullptr;
    // GLib queues the shift even when it cannot start a thread for it; it
    // runs once a thread of the pool is free.
    if (!g_thread_pool_push(core->pool, core, &error) && !error)
        error = g_error_new_literal(G_THREAD_ERROR, G_THREAD_ERROR_AGAIN, "unknown error");
    return error;
}

void _conn_warn_spawn(GError *error)
{
    if (!error) return;
    warn_thread_start(error->message, false);
    g_error_free(error);
}

gboolean _conn_stall_check(gpointer data);

// A worker has left the wait for work, or work came while none waits (lock
// held): a second worker starts at once when none is left waiting; beyond
// that the main loop looks whether work keeps waiting, or the ones at work
// are held up.
GError *_conn_more_workers_locked(server_core *core)
{
    if (core->dead || !core->pool || core->waiting.load() > 0) return nullptr;
    if (core->workers < core->fast_max && core->workers < kEagerWorkers)
        return _conn_spawn_locked(core);
    if (!core->stall_armed && !core->closing) {
        core->stall_armed = true;
        _conn_on_main_loop(core, _conn_stall_check, kStallCheckMs);
    }
    return nullptr;
}

// Whether a connection waits in the listener (lock held: the listener stays
// open while feed_open is set, which is cleared under it).
bool _conn_listener_pending_locked(server_core *core)
{
    if (!core->feed_open.load() || core->take_paused) return false;
    struct pollfd pfd = {core->feed_fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

void _conn_take_into_ready(server_core *core);

// On the main loop, while no worker waits: when work waits and the workers
// at work are held up in requests taken more than a moment ago (actions
// that wait), one more starts; when none may start, the main loop takes the
// waiting connections into the ready list itself, so that their deadlines
// run and the server's end answers them, as for any request that waits for
// a worker.
gboolean _conn_stall_check(gpointer data)
{
    auto *core = static_cast<server_core *>(data);
    GError *error = nullptr;
    bool take = false;
    core->lock.lock();
    if (core->closing || core->dead || !core->pool || core->waiting.load() > 0) {
        core->stall_armed = false;
        core->stall_ticks = 0;
        core->lock.unlock();
        return G_SOURCE_REMOVE;
    }
    const bool listener = _conn_listener_pending_locked(core);
    if (core->ready.head || listener) {
        // The running list is in the order of the takes: the count stops at
        // the first recent one.
        const int64_t now = g_get_monotonic_time();
        unsigned held_up = 0;
        for (GList *l = core->running.head; l; l = l->next) {
            if (now - static_cast<conn *>(l->data)->taken_at < kStallUs) break;
            ++held_up;
        }
        if (core->workers < core->worker_max && core->workers < core->fast_max + held_up) {
            if (++core->stall_ticks >= kStallTicks) {
                core->stall_ticks = 0;
                error = _conn_spawn_locked(core);
            }
        } else if (listener && held_up >= core->workers) {
            take = true;
        }
    } else {
        core->stall_ticks = 0;
    }
    core->lock.unlock();
    _conn_warn_spawn(error);
    if (take) _conn_take_into_ready(core);
    return G_SOURCE_CONTINUE;
}

// Queues c for the workers (lock held), its state set by the caller.  The
// failure of a worker start, to be logged once the lock is let go, or null.
GError *_conn_ready_locked(server_core *core, conn *c)
{
    c->ready_link.data = c;
    g_queue_push_tail_link(&core->ready, &c->ready_link);
    core->ready_len.store(core->ready.length, std::memory_order_relaxed);
    _conn_ring_locked(core);
    return _conn_more_workers_locked(core);
}

// ---- parks, lingering closes, the bounds -------------------------------------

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

// Has a listener that the main loop watches look again once the gate would
// say yes, and arms the workers' listener again (lock held).
void _conn_reopen_soon_locked(server_core *core)
{
    _conn_rearm_check_locked(core);
    if (!core->paused || core->reopen_queued || core->closing) return;
    core->reopen_queued = true;
    _conn_on_main_loop(core, _conn_reopen);
}

// Takes c off the running list when a worker had it (lock held).
void _conn_leave_running_locked(conn *c)
{
    if (!c->run_link.data) return;
    g_queue_unlink(&c->core->running, &c->run_link);
    c->run_link.data = nullptr;
}

// Forgets c (lock held); the listener may take again.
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

// Closes a parked request to make room: unparked and forgotten (lock held).
// The caller then gives it the 400 page when this says so (its head had
// arrived) and frees it.
bool _conn_drop_locked(conn *c)
{
    const bool page =
        (c->state == conn_state::parked_read || c->state == conn_state::parked_muted) &&
        c->rd.head_read;
    _conn_unpark_locked(c);
    _conn_forget_locked(c);
    return page;
}

void _conn_free_dropped(conn *c, bool page)
{
    if (page) _conn_page_at_once(c, canned_page::bad_request);
    _conn_free(c);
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
// the one parked longest.  Null when none is parked (lock held).  One the
// main loop works on right now is passed over.
conn *_conn_slowest_locked(server_core *core, bool writers, int64_t now)
{
    conn *slowest = nullptr;
    double lowest = 0;
    for (GList *l = core->parked.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        if (c->dispatching) continue;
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
    const int64_t now = g_get_monotonic_time();
    c->linger_end = now + int64_t{kLingerMs} * 1000;
    return _conn_park_unless_ending(c, conn_state::lingering, G_IO_IN,
                                    now + int64_t{kLingerWaitMs} * 1000);
}

// The same for a request parked on source, from its dispatch: the source
// then watches for input until the close.
bool _conn_begin_linger_parked(conn *c, park_source *ps, int64_t now)
{
    if (shutdown(c->req->fd, SHUT_WR) != 0) return false;
    _conn_shed(c);
    c->linger_end = now + int64_t{kLingerMs} * 1000;
    g_source_modify_unix_fd(&ps->base, ps->tag,
                            static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_ready_time(&ps->base, now + int64_t{kLingerWaitMs} * 1000);
    return true;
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
    _conn_on_main_loop(core, _conn_trim);
}

// On the main loop: a worker took a connection at the bound, and the parked
// request that has moved the fewest bytes a second since its accept makes
// room for it.
gboolean _conn_make_room(gpointer data)
{
    auto *core = static_cast<server_core *>(data);
    conn *dropped = nullptr;
    bool page = false;
    core->lock.lock();
    // Owed to the connection taken over the bound, even when that one has
    // already been answered: as when the accept itself made room.
    const bool owed = core->room_asked;
    core->room_asked = false;
    if (!core->closing && owed) {
        dropped = _conn_slowest_locked(core, false, g_get_monotonic_time());
        if (dropped) page = _conn_drop_locked(dropped);
    }
    _conn_rearm_check_locked(core);
    core->lock.unlock();
    if (dropped) _conn_free_dropped(dropped, page);
    return G_SOURCE_REMOVE;
}

// Has the main loop make room (lock held).
void _conn_make_room_soon_locked(server_core *core)
{
    if (core->room_asked || core->closing) return;
    core->room_asked = true;
    _conn_on_main_loop(core, _conn_make_room);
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

// ---- the main loop's side of a parked conn ------------------------------------

// What a dispatch of a parked conn comes to.
enum class park_step {
    stay,   // it waits on
    heard,  // it waits on, heard from just now: to the back of the parked list
    linger, // answered or refused: it lingers now
    push,   // whole, or its wait ended: a worker takes it on
    close,  // done with: closed and freed
};

// Lingering: reads and discards what came.  stay while the close may wait
// for more (no end of stream or error, a byte within the last wait, and
// time left), close otherwise.
park_step _conn_linger_io(conn *c, GIOCondition got, GSource *source, int64_t now)
{
    if (!got) return park_step::close;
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
        return park_step::close;
    }
    if (now >= c->linger_end) return park_step::close;
    g_source_set_ready_time(source, _conn_min(c->linger_end, now + int64_t{kLingerWaitMs} * 1000));
    return park_step::stay;
}

// A parked answer: writes what the peer takes now.
park_step _conn_write_io(conn *c, park_source *ps, GIOCondition got, int64_t now)
{
    int rc = got ? _conn_flush(c) : -1;
    if (rc == 0) {
        const int64_t end = c->scope.write_end.load(std::memory_order_relaxed);
        if (end == 0 || now < end) {
            g_source_set_ready_time(&ps->base, _conn_wait_end(c->scope.write_end, kWriteWaitMs));
            // Waited for longest now: goes to the back.
            return park_step::heard;
        }
        rc = -1;
    }
    if (rc < 0 && !got) g_log(nullptr, kLogInfo, "%sSession time out", kLogPrefix);
    if (rc > 0 && _conn_wants_linger(c) && _conn_begin_linger_parked(c, ps, now))
        return park_step::linger;
    if (rc > 0) _conn_finish_write(c);
    return park_step::close;
}

// Waiting to read.  What arrived is read here, without waiting, so that a
// peer that trickles costs a read and not a round through a worker.  *next
// is the parked state to wait on in.
park_step _conn_read_io(conn *c, park_source *ps, GIOCondition got, int64_t now, bool muted,
                        conn_state *next)
{
    GSource *source = &ps->base;
    const int64_t end = c->scope.read_end.load(std::memory_order_relaxed);
    const bool overdue = end != 0 && now >= end;
    if ((got || muted) && !overdue) {
        const uint64_t before = c->rd.taken;
        if (reader_step(c->req, &c->rd, kMainLoopReadBudget) == read_step::blocked) {
            const uint64_t came = c->rd.taken - before;
            const bool trickle =
                came > 0 && came < kTrickleBytes && now - c->heard_at < 2 * kTrickleMuteUs;
            park_step step = park_step::stay;
            if (came > 0) {
                // The single wait now counts from here.
                c->heard_at = now;
                step = park_step::heard;
            }
            if (trickle) {
                if (!muted) g_source_modify_unix_fd(source, ps->tag, static_cast<GIOCondition>(0));
                *next = conn_state::parked_muted;
                g_source_set_ready_time(source, _conn_min(end, now + kTrickleMuteUs));
            } else if (muted) {
                g_source_modify_unix_fd(source, ps->tag,
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
                *next = conn_state::parked_read;
                g_source_set_ready_time(source,
                                        _conn_min(end, c->heard_at + int64_t{kReadWaitMs} * 1000));
            }
            // Otherwise the ready time is left as it is (setting it wakes
            // the main loop once more) and moved on when it comes.
            return step;
        }
        return park_step::push;
    }
    const int64_t wait_end = c->heard_at + int64_t{kReadWaitMs} * 1000;
    if (now < wait_end && !overdue) {
        // Bytes came since the wait was set: it runs on from them.
        g_source_set_ready_time(source, _conn_min(end, wait_end));
        return park_step::stay;
    }
    if (overdue) {
        g_log(nullptr, kLogInfo, "%sRequest not read in time, closing", kLogPrefix);
        // A known request whose body stops coming is refused where the
        // peer can still read it; a head that never ended gets nothing.
        const bool known = c->rd.head_read || c->rd.ph == http_reader::phase::transfer_rest;
        if (known && !peer_gone(c->req->fd)) {
            _conn_page_at_once(c, canned_page::bad_request);
            if (_conn_begin_linger_parked(c, ps, now)) return park_step::linger;
        }
        return park_step::close;
    }
    // The single wait ended without a byte: finish with what arrived.
    reader_stop(c->req, &c->rd);
    return park_step::push;
}

// The server ends: a parked conn goes to a worker, which finishes it within
// the grace time (lock held; the caller has lowered its deadlines).
GError *_conn_end_parked_locked(conn *c)
{
    _conn_unpark_locked(c);
    conn_state next = conn_state::read;
    switch (c->state) {
    case conn_state::parked_write:
        next = conn_state::ending_write;
        [[fallthrough]];
    case conn_state::parked_read:
    case conn_state::parked_muted:
        // A read that waits returns at once; the request goes on with what
        // arrived.
        shutdown(c->fd, SHUT_RD);
        break;
    default:
        next = conn_state::ending_close;
        break;
    }
    c->state = next;
    return _conn_ready_locked(c->core, c);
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
    // The main loop works on it without the lock: teardown leaves it alone
    // meanwhile, and nothing else touches a parked conn.
    c->dispatching = true;
    const conn_state was = c->state;
    core->lock.unlock();

    conn_state next = was;
    park_step step = was == conn_state::lingering ? _conn_linger_io(c, got, source, now)
                     : was == conn_state::parked_write
                         ? _conn_write_io(c, ps, got, now)
                         : _conn_read_io(c, ps, got, now, was == conn_state::parked_muted, &next);
    GError *error = nullptr;
    core->lock.lock();
    c->dispatching = false;
    if (core->closing && step != park_step::push && step != park_step::close) {
        // The server began to end meanwhile: finished by a worker, as its
        // teardown does with the others.
        if (step == park_step::linger) c->state = conn_state::lingering;
        error = _conn_end_parked_locked(c);
        core->lock.unlock();
        _conn_warn_spawn(error);
        return G_SOURCE_REMOVE;
    }
    switch (step) {
    case park_step::linger:
        next = conn_state::lingering;
        [[fallthrough]];
    case park_step::heard:
        g_queue_unlink(&core->parked, &c->park_link);
        g_queue_push_tail_link(&core->parked, &c->park_link);
        [[fallthrough]];
    case park_step::stay:
        c->state = next;
        core->lock.unlock();
        return G_SOURCE_CONTINUE;
    case park_step::push:
        _conn_unpark_locked(c);
        c->state = conn_state::read;
        error = _conn_ready_locked(core, c);
        core->lock.unlock();
        _conn_warn_spawn(error);
        return G_SOURCE_REMOVE;
    case park_step::close:
        break;
    }
    _conn_unpark_locked(c);
    _conn_forget_locked(c);
    core->lock.unlock();
    _conn_free(c);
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

// A listener the main loop watches: whether one more connection may be
// accepted (there is room, or a parked request can make it).  Closes
// nothing: the accept may find no connection.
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

// A connection was accepted on the main loop: at the bound, the parked
// request that has moved the fewest bytes a second since its accept makes
// room for it.
void _conn_accepted(accept_gate *gate, unsigned pending)
{
    server_core *core = _conn_core_of_gate(gate);
    if (core->held.load(std::memory_order_relaxed) + pending < core->cap) return;
    conn *dropped = nullptr;
    bool page = false;
    core->lock.lock();
    if (core->held + pending >= core->cap && !core->closing) {
        dropped = _conn_slowest_locked(core, false, g_get_monotonic_time());
        if (dropped) page = _conn_drop_locked(dropped);
    }
    core->lock.unlock();
    if (dropped) _conn_free_dropped(dropped, page);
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
    if (page) _conn_page_at_once(c, canned_page::server_error);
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
// accept.  *error: a worker start that failed, to be logged once the lock is
// let go.
bool _conn_requeue_locked(conn *c, GError **error)
{
    server_core *core = c->core;
    if (core->closing || core->dead) return false;
    c->keep = keep_phase::waiting;
    c->holder_pushed = c->holder_answered = false;
    c->scope.send = _conn_send;
    c->scope.answering = false;
    c->scope.library_handler = false;
    c->state = conn_state::handed_back;
    *error = _conn_ready_locked(core, c);
    return true;
}

// The handler kept c's request: into the books of kept requests, unless its
// holder released or handed it back meanwhile.  Runs on the worker.
void _conn_keep(conn *c)
{
    server_core *core = c->core;
    bool gone = false, requeued = false, refused = false, page = false;
    GError *error = nullptr;
    g_kept_lock.lock();
    core->lock.lock();
    _conn_leave_running_locked(c);
    if (c->holder_released) {
        // Nothing of the request is touched: it is gone.
        _conn_forget_locked(c);
        gone = true;
    } else if (c->holder_pushed) {
        requeued = _conn_requeue_locked(c, &error);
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
        _conn_warn_spawn(error);
    } else if (refused) {
        // Handed back to a server that is ending.
        _conn_page_at_once(c, canned_page::server_error);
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
    bool requeued = false;
    GError *error = nullptr;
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
    if (!ended && core == target) requeued = _conn_requeue_locked(c, &error);
    if (!requeued) _conn_forget_locked(c);
    core->lock.unlock();
    g_kept_lock.unlock();
    if (requeued) {
        _conn_warn_spawn(error);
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

// A conn record for a request just taken in: its deadlines count from now.
conn *_conn_new(server_core *core, apireq *req)
{
    auto *c = new (g_malloc0(sizeof(conn))) conn;
    c->core = core;
    c->req = req;
    c->fd = req->fd;
    c->scope.req = req;
    c->scope.send = _conn_send;
    const int64_t now = g_get_monotonic_time();
    c->accepted_at = now;
    c->scope.read_end.store(now + int64_t{read_deadline_ms()} * 1000, std::memory_order_relaxed);
    c->scope.write_end.store(now + int64_t{write_deadline_ms()} * 1000, std::memory_order_relaxed);
    c->all_link.data = c;
    _conn_core_ref(core);
    return c;
}

// Puts a new conn in the core's books (lock held).
void _conn_enter_locked(server_core *core, conn *c)
{
    g_queue_push_tail_link(&core->all, &c->all_link);
    ++core->held;
}

// A worker takes c at now (lock held): on the running list from then.
void _conn_take_locked(server_core *core, conn *c, int64_t now)
{
    c->taken_at = now;
    c->run_link.data = c;
    g_queue_push_tail_link(&core->running, &c->run_link);
    core->waiting.fetch_sub(1);
}

// ---- the worker -----------------------------------------------------------

// The answer is out, or the request is dropped: closes the connection, or
// first lingers when the peer may still be sending.
void _conn_close(conn *c)
{
    if (_conn_wants_linger(c) && _conn_linger(c)) return;
    _conn_finish_write(c);
    _conn_release(c);
}

// Handles c on this worker, which took it in state `was`: reads it (parking
// it when its peer is slow), runs it and answers it.
void _conn_run(conn *c, conn_state was, bool closing, api_server *server)
{
    const bool fresh = was == conn_state::fresh || was == conn_state::reading;
    if (was == conn_state::ending_close) {
        // Lingering when the server began to end: only the close was left.
        _conn_release(c);
        return;
    }
    if (was == conn_state::ending_write) {
        // Parked with an answer when the server began to end.
        _conn_flush_here(c);
        _conn_finish_write(c);
        _conn_release(c);
        return;
    }
    if (closing && fresh) {
        // Taken when the server began to end: told so, not left hanging.
        _conn_write_page(c, canned_page::server_error);
        _conn_release(c);
        return;
    }

    const int64_t read_end = c->scope.read_end.load(std::memory_order_relaxed);
    if (was != conn_state::handed_back && read_end != 0 && g_get_monotonic_time() >= read_end) {
        // Taken after its read deadline (every worker was held up): its
        // peer has been kept past its bound and may have given up long
        // ago.  Told so where it can still read, never run.
        g_log(nullptr, kLogInfo, "%sRequest waited past its read deadline, closing", kLogPrefix);
        if ((c->req->conn_flags & API_CONN_KIND_MASK) != API_CONN_RAW && !peer_gone(c->req->fd))
            _conn_page_at_once(c, canned_page::server_error);
        // Its request lies unread: the page must not be lost to a reset.
        if (!_conn_linger(c)) {
            _conn_finish_write(c);
            _conn_release(c);
        }
        return;
    }

    enter_request_scope(&c->scope);
    if (fresh) reader_begin(c->req, &c->rd);
    read_step step = reader_step(c->req, &c->rd);
    if (step == read_step::blocked && fresh) {
        // A connection is often taken before its request arrives; a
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

    // Only this worker changes it now; the others read it under the lock.
    c->state.store(conn_state::running, std::memory_order_relaxed);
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

// What a worker does next.
enum class shift_step { work, wait, end };

// What a worker takes with a conn: the state it was in, and the server as
// it stood.
struct taken {
    conn *c = nullptr;
    conn_state was = conn_state::fresh;
    bool closing = false;
    api_server *server = nullptr;
};

// Ends a shift (lock held): out of the counts and the sets.
void _conn_end_shift_locked(server_core *core, worker_set *w)
{
    --core->workers;
    core->waiting.fetch_sub(1);
    if (w->link.data) g_queue_unlink(&core->sets, &w->link);
    w->link.data = nullptr;
}

// The next request of the ready list, or what to do without one: wait, or
// end (the server is ending, or this worker has no set to wait in).
shift_step _conn_next_ready(server_core *core, worker_set *w, taken *t)
{
    if (core->ready_len.load(std::memory_order_relaxed) == 0 &&
        !core->closing.load(std::memory_order_relaxed) && w->epfd >= 0)
        return shift_step::wait;
    core->lock.lock();
    GList *link = g_queue_pop_head_link(&core->ready);
    if (!link) {
        const bool end = core->closing || w->epfd < 0;
        if (end) _conn_end_shift_locked(core, w);
        core->lock.unlock();
        return end ? shift_step::end : shift_step::wait;
    }
    core->ready_len.store(core->ready.length, std::memory_order_relaxed);
    if (!core->ready.head && !core->closing) _conn_unring_locked(core);
    auto *c = static_cast<conn *>(link->data);
    link->data = nullptr;
    t->c = c;
    t->was = c->state;
    if (t->was == conn_state::fresh)
        c->state = conn_state::reading;
    else if (t->was == conn_state::read || t->was == conn_state::handed_back)
        c->state = conn_state::running;
    _conn_take_locked(core, c, g_get_monotonic_time());
    t->closing = core->closing;
    t->server = core->server;
    GError *error = _conn_more_workers_locked(core);
    core->lock.unlock();
    _conn_warn_spawn(error);
    return shift_step::work;
}

gboolean _conn_retry_take(gpointer data)
{
    auto *core = static_cast<server_core *>(data);
    core->lock.lock();
    core->retry_queued = false;
    _conn_rearm_check_locked(core);
    core->lock.unlock();
    return G_SOURCE_REMOVE;
}

// Takes one connection (or message) from the listener as a new conn, not
// yet in the books; null when none was taken (*outcome tells why).  The
// listener stays open while a take is under way (core_unfeed waits for it).
conn *_conn_take_one(server_core *core, accept_outcome *outcome)
{
    apireq *req = nullptr;
    *outcome = accept_outcome::empty;
    core->in_take.fetch_add(1);
    if (core->feed_open.load()) *outcome = _api_listener_take(core->listener, &req);
    core->in_take.fetch_sub(1);
    return req ? _conn_new(core, req) : nullptr;
}

// Takes one connection (or message) from the listener for this worker:
// true with t set, false when none was pending or the bound holds it back.
bool _conn_take_new(server_core *core, taken *t)
{
    // At the bound a connection is taken only when a parked one can make
    // room for it; otherwise the workers stop taking until there is room.
    // The common case needs no lock.
    if (core->held.load(std::memory_order_relaxed) >= core->cap.load(std::memory_order_relaxed)) {
        core->lock.lock();
        const bool may =
            core->held < core->cap || (!core->closing && _conn_room_for_one_locked(core));
        if (!may) _conn_pause_takes_locked(core);
        core->lock.unlock();
        if (!may) return false;
    }
    accept_outcome outcome;
    conn *c = _conn_take_one(core, &outcome);
    GError *error = nullptr;
    core->lock.lock();
    if (c) {
        _conn_enter_locked(core, c);
        c->state = conn_state::reading;
        _conn_take_locked(core, c, c->accepted_at);
        // Over the bound: the main loop closes the slowest parked one.
        if (core->held > core->cap) _conn_make_room_soon_locked(core);
        t->c = c;
        t->was = conn_state::reading;
        t->closing = core->closing;
        t->server = core->server;
        error = _conn_more_workers_locked(core);
    }
    if (outcome == accept_outcome::pause) {
        // Out of descriptors or memory: taking again at once would fail the
        // same way.  The main loop lets the workers take again a little
        // later.
        if (!core->retry_queued && !core->closing) {
            _conn_pause_takes_locked(core);
            core->retry_queued = true;
            _conn_on_main_loop(core, _conn_retry_take, kAcceptPauseMs);
        }
    } else if (c && !_conn_room_for_one_locked(core)) {
        _conn_pause_takes_locked(core);
    }
    core->lock.unlock();
    _conn_warn_spawn(error);
    return c != nullptr;
}

// On the main loop, every worker held up and none to start: takes what
// waits in the listener into the ready list, within the bound (a parked
// request makes room for each one over it, as for a worker's take).
void _conn_take_into_ready(server_core *core)
{
    for (unsigned i = 0; i < kAcceptBatch; i++) {
        core->lock.lock();
        const bool may = !core->closing && core->feed_open.load() && !core->take_paused &&
                         _conn_room_for_one_locked(core);
        core->lock.unlock();
        if (!may) return;
        accept_outcome outcome;
        conn *c = _conn_take_one(core, &outcome);
        if (outcome == accept_outcome::failed) continue;
        if (!c) return;
        core->lock.lock();
        _conn_enter_locked(core, c);
        if (core->held > core->cap) _conn_make_room_soon_locked(core);
        c->state = conn_state::fresh;
        GError *error = _conn_ready_locked(core, c);
        core->lock.unlock();
        _conn_warn_spawn(error);
    }
}

// A worker that waited long without work ends while another waits; every
// one ends once the server does.
bool _conn_idle_end(server_core *core, worker_set *w)
{
    core->lock.lock();
    const bool end = !core->ready.head && (core->closing || core->waiting.load() > 1);
    if (end) _conn_end_shift_locked(core, w);
    core->lock.unlock();
    return end;
}

// Makes this shift's set and enters it in the core's (no set: the shift
// only works off the ready list).
void _conn_begin_shift(server_core *core, worker_set *w)
{
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u32 = kTagDoorbell;
    if (w->epfd >= 0 &&
        (core->doorbell < 0 || epoll_ctl(w->epfd, EPOLL_CTL_ADD, core->doorbell, &ev) != 0)) {
        close(w->epfd);
        w->epfd = -1;
    }
    if (w->epfd < 0) return;
    core->lock.lock();
    w->link.data = w;
    g_queue_push_tail_link(&core->sets, &w->link);
    if (core->feed_open.load() && !core->take_paused) _conn_set_listen_locked(core, w, true);
    core->lock.unlock();
}

// A direct take after a request is tried while the last one found a
// connection waiting, and every so many requests anyway: under load the
// listener's backlog is seldom empty, and a take without the wait saves a
// system call per request.
constexpr unsigned kTryTakeEvery = 16;

} // namespace

void conn_work(gpointer data, gpointer userdata)
{
    auto *core = static_cast<server_core *>(userdata);
    // A shift is pushed with its core as its data; anything else pushed
    // into the pool by hand is not one, and is left alone.
    if (data != core) return;
    worker_set w;
    _conn_begin_shift(core, &w);
    bool hot = true;
    unsigned since_try = 0;
    auto run = [core](const taken &t) {
        _conn_run(t.c, t.was, t.closing, t.server);
        core->waiting.fetch_add(1);
    };
    for (;;) {
        taken t;
        shift_step step = _conn_next_ready(core, &w, &t);
        if (step == shift_step::end) break;
        if (step == shift_step::work) {
            run(t);
            continue;
        }
        if ((hot || ++since_try >= kTryTakeEvery) && w.listening) {
            since_try = 0;
            hot = _conn_take_new(core, &t);
            if (hot) {
                run(t);
                continue;
            }
        }
        epoll_event ev[2];
        const int n = epoll_wait(w.epfd, ev, 2, kIdleEndMs);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // Idle, or not a set to wait in any more: end as an idle worker
            // would.
            if (_conn_idle_end(core, &w)) break;
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (ev[i].data.u32 != kTagListener) continue;
            if (_conn_take_new(core, &t)) run(t);
        }
    }
    if (w.epfd >= 0) close(w.epfd);
}

server_core *core_create(api_server *server)
{
    auto *core = new (g_malloc0(sizeof(server_core))) server_core;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&core->changed, &attr);
    pthread_condattr_destroy(&attr);
    core->lock.changed = &core->changed;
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
    _conn_rearm_check_locked(core);
    core->lock.unlock();
}

void core_set_max_unsent(server_core *core, size_t bytes)
{
    core->lock.lock();
    core->max_unsent = bytes ? bytes : kDefaultMaxUnsent;
    if (core->unsent.load() > core->max_unsent && core->parked.head) _conn_trim_soon_locked(core);
    core->lock.unlock();
}

namespace
{

core_census _conn_census_locked(server_core *core)
{
    core_census census;
    census.held = core->held;
    for (GList *l = core->parked.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        if (c->state == conn_state::parked_write) {
            ++census.parked_write;
            // The main loop may be letting the pool go right now.
            if (!c->dispatching)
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
    census.workers = core->workers;
    census.waiting = core->waiting.load();
    return census;
}

} // namespace

core_census core_census_of(const api_server *server)
{
    server_core *core = core_of(server);
    if (!core) return core_census{};
    core->lock.lock();
    core_census census = _conn_census_locked(core);
    core->lock.unlock();
    return census;
}

bool core_census_wait(const api_server *server, bool (*done)(const core_census &, void *ctx),
                      void *ctx, int timeout_ms)
{
    server_core *core = core_of(server);
    if (!core) return done(core_census{}, ctx);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    core->lock.lock();
    core->lock.watchers.fetch_add(1);
    bool met = done(_conn_census_locked(core), ctx);
    while (!met && pthread_cond_timedwait(&core->changed, &core->lock.m, &until) != ETIMEDOUT)
        met = done(_conn_census_locked(core), ctx);
    if (!met) met = done(_conn_census_locked(core), ctx);
    core->lock.watchers.fetch_sub(1);
    core->lock.unlock();
    return met;
}

void core_start(server_core *core, GThreadPool *pool)
{
    core->lock.lock();
    core->pool = pool;
    core->cap = _conn_effective_cap(core->max_setting);
    // More workers at once than CPUs to run them only add wake-ups.
    cpu_set_t cpus;
    int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int limit = pool ? g_thread_pool_get_max_threads(pool) : -1;
    core->worker_max = limit > 0 ? static_cast<unsigned>(limit) : UINT_MAX;
    if (limit > 0 && ncpu > limit) ncpu = limit;
    core->fast_max = ncpu > 0 ? static_cast<unsigned>(ncpu) : 1;
    if (pool && core->doorbell < 0) core->doorbell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a doorbell no worker can wait: the main loop accepts, and
    // workers only work off the ready list.
    const bool fed = core->doorbell >= 0;
    core->lock.unlock();
    if (core->server && core->server->listener) {
        _api_listener_set_gate(core->server->listener, &core->gate);
        if (fed) _api_listener_set_fed(core->server->listener);
    }
}

void core_feed(server_core *core, api_listener *listener)
{
    const int fd = listener && core->doorbell >= 0 ? _api_listener_fed_fd(listener) : -1;
    if (fd < 0) return;
    GError *error = nullptr;
    bool alone = false;
    core->lock.lock();
    core->listener = listener;
    core->feed_fd = fd;
    core->feed_open = true;
    _conn_listen_all_locked(core, true);
    // One worker waits from the start.
    if (core->pool && core->workers == 0) {
        error = _conn_spawn_locked(core);
        alone = error && g_thread_pool_get_num_threads(core->pool) == 0;
    }
    core->lock.unlock();
    _conn_warn_spawn(error);
    // No thread can take: the main loop accepts, and answers what no
    // thread can take with the 500 page.
    if (alone) _api_listener_watch_as_well(listener);
}

void core_unfeed(server_core *core)
{
    core->lock.lock();
    const bool fed = core->feed_open.load();
    core->feed_open = false;
    if (fed) _conn_listen_all_locked(core, false);
    core->lock.unlock();
    if (!fed) return;
    // A take under way finishes before the listener may close.
    while (core->in_take.load() != 0)
        sched_yield();
    // What waits in the backlog would be reset by the close: told that the
    // server is going instead, as a request queued for a worker is.
    for (unsigned i = 0; i < kBacklogPagesMax; i++) {
        apireq *req = nullptr;
        accept_outcome outcome = _api_listener_take(core->listener, &req);
        if (outcome != accept_outcome::delivered) {
            if (outcome == accept_outcome::failed) continue;
            break;
        }
        if ((req->conn_flags & API_CONN_KIND_MASK) != API_CONN_RAW) {
            const bool sent = write_canned_page(req, canned_page::server_error, page_wait::none);
            drain_before_close(req->fd, sent);
        }
        release_request(req);
    }
    core->lock.lock();
    core->listener = nullptr;
    core->feed_fd = -1;
    core->lock.unlock();
}

void core_begin_close(server_core *core)
{
    GError *error = nullptr;
    core->lock.lock();
    core->closing = true;
    core->grace_end = g_get_monotonic_time() + int64_t{kShutdownGraceMs} * 1000;
    for (GList *l = core->all.head; l; l = l->next) {
        auto *c = static_cast<conn *>(l->data);
        _conn_lower(c->scope.read_end, core->grace_end);
        _conn_lower(c->scope.write_end, core->grace_end);
        const conn_state state = c->state;
        if (state == conn_state::reading || state == conn_state::running) {
            // A read that waits returns at once; the request goes on with
            // what arrived.
            shutdown(c->fd, SHUT_RD);
        } else if (_conn_parked(state) && !c->dispatching) {
            // One the main loop works on right now is ended by it.
            GError *more = _conn_end_parked_locked(c);
            if (more && !error)
                error = more;
            else if (more)
                g_error_free(more);
        }
    }
    // The waiting workers wake (a ring each) and end once the ready list is
    // worked off.
    for (unsigned i = 0; i < core->workers; i++)
        _conn_ring_locked(core);
    core->lock.unlock();
    _conn_warn_spawn(error);
    _conn_end_all_kept(core);
}

void core_pool_gone(server_core *core)
{
    core->lock.lock();
    core->pool = nullptr;
    core->lock.unlock();
}

void core_dead(server_core *core)
{
    core->lock.lock();
    core->dead = true;
    core->server = nullptr;
    core->pool = nullptr;
    // No worker is left to wait for the doorbell.
    if (core->doorbell >= 0) close(core->doorbell);
    core->doorbell = -1;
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

bool conn_enter(server_core *core, apireq *req)
{
    core->lock.lock();
    const bool gone = core->closing || core->dead;
    core->lock.unlock();
    if (gone) {
        // The server is gone or going: answer here, within a second.
        request_scope scope;
        scope.req = req;
        scope.write_end.store(g_get_monotonic_time() + int64_t{kShutdownGraceMs} * 1000);
        enter_request_scope(&scope);
        write_canned_page(req, canned_page::server_error, page_wait::bounded);
        enter_request_scope(nullptr);
        release_request(req);
        return false;
    }
    conn *c = _conn_new(core, req);
    core->lock.lock();
    if (core->closing || core->dead) {
        // Ended meanwhile: it never entered.
        core->lock.unlock();
        _conn_destroy(c);
        _conn_core_unref(core);
        return conn_enter(core, req);
    }
    _conn_enter_locked(core, c);
    c->state = conn_state::fresh;
    GError *error = _conn_ready_locked(core, c);
    core->lock.unlock();
    _conn_warn_spawn(error);
    return true;
}

} // namespace apiutil
