// The server: one listener joined to one GLib thread pool whose workers take
// its connections and answer them, plus the table of path handlers and the
// action runner.  Creation, start, registration and teardown run on the
// thread that sets the daemon up; the incoming-request function (requests
// pushed in from outside, or a listener the main loop watches) only queues.
#include "server/server.h"

#include "faults/faults.h"
#include "foundation/common.h"
#include "listener/listener.h"
#include "request/request.h"
#include "types/check.h"

#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace apiutil
{
namespace
{

void _api_server_free_chain(gpointer chain)
{
    auto *link = static_cast<api_handler_entry *>(chain);
    while (link) {
        api_handler_entry *next = link->next;
        g_free(link);
        link = next;
    }
}

} // namespace

bool server_handler_data_sound(const char *path, api_request_handler function, const void *data)
{
    char problem[kCheckProblemSize];
    bool sound = true;
    if (function == api_default_service_handler)
        sound = check_action_table(static_cast<const api_action_table *>(data), problem,
                                   sizeof problem);
    else if (function == api_default_multi_service_handler)
        sound = check_action_tables(static_cast<const api_action_table *const *>(data), problem,
                                    sizeof problem);
    else if (function == api_openapi_handler || function == api_openrpc_handler)
        sound = check_description(static_cast<const api_service_description *>(data), problem,
                                  sizeof problem);
    if (!sound)
        g_log(nullptr, kLogCritical, "%sapi_request_add_handler: %s not registered: %s", kLogPrefix,
              path, problem);
    return sound;
}

namespace
{

enum class listener_kind { transfer, uds, tcp };

api_listener_callbacks *_api_server_callbacks(api_server *server)
{
    return api_listener_callbacks_create(_api_server_on_incoming_request, server, nullptr);
}

// Steps shared by every kind once the listener exists: prepare it, or undo
// everything and report why.
api_server *_api_server_prepare(api_server *api, listener_kind kind)
{
    static constexpr const char *kCreateFailed[] = {
        "%sUnable to create transfer listener : %s",
        "%sUnable to create proxypass listener : %s",
        "%sUnable to create tcp listener : %s",
    };
    if (!api->listener) {
        g_log(nullptr, kLogInternal, kCreateFailed[static_cast<int>(kind)], kLogPrefix,
              "no listener");
    } else {
        gerror_ptr error;
        if (api_listener_prepare(api->listener, error.out()) == 0) return api;
        g_log(nullptr, kLogInternal, "%sUnable to prepare listener : %s", kLogPrefix,
              error ? error->message : "unknown error");
    }
    g_log(nullptr, kLogInternal, "%sUnable to prepare api server", kLogPrefix);
    api_server_done(api);
    return nullptr;
}

// A pool thread that has waited half a second for work leaves its pool for
// GLib's shared set of unused threads, of which only a few are kept by
// default; the rest end.  A server's workers are long shifts that end only
// after idle seconds, and an idle server keeps one waiting: that one is what
// each started server asks the set to keep room for, so that a thread whose
// shift ended is there for the next one without a start, while the threads
// a burst started end with it.  The limit of that set is process-wide: it
// is raised only as far as the started servers ask, never below what the
// program or GLib had, and lowered again as servers are done.  A value the
// program set in the meantime becomes the new floor.
struct idle_threads {
    GMutex lock;
    int floor = -2; // the limit before the first pool asked; -2 = not read yet
    int wanted = 0; // what the started pools ask for together
    int set = -2;   // the value last set here
};
idle_threads g_idle_threads;

// What each started server asks the set to keep: its waiting worker.
constexpr int kIdleShare = 1;

void _api_server_keep_idle_threads(int share)
{
    idle_threads &t = g_idle_threads;
    g_mutex_lock(&t.lock);
    int current = g_thread_pool_get_max_unused_threads();
    if (t.floor == -2 || current != t.set) t.floor = current;
    t.wanted += share;
    if (t.wanted < 0) t.wanted = 0;
    // A floor of -1 (no limit) already keeps every thread.
    int want = t.floor < 0 ? t.floor : std::max(t.floor, t.wanted);
    if (want != current) g_thread_pool_set_max_unused_threads(want);
    t.set = want;
    g_mutex_unlock(&t.lock);
}

// Starting a thread fails when the process is out of address space or
// tasks.  A pool with no thread of its own, and no parked one in GLib's
// set to wake, would leave a request queued with nobody to run it; so there
// a thread is started (and joined) first, as a probe of whether one can be.
bool _api_server_thread_available(GThreadPool *pool, GError **error)
{
    if (g_thread_pool_get_num_threads(pool) > 0 || g_thread_pool_get_num_unused_threads() > 0)
        return true;
    GThread *probe = g_thread_try_new(
        "apiutil-probe", [](gpointer) -> gpointer { return nullptr; }, nullptr, error);
    if (!probe) return false;
    g_thread_join(probe);
    return true;
}

// Whether the pool can work off its queue: GLib's wait for a pool to finish
// never ends while requests are queued and the pool has no thread, so one
// start is tried for them first.
bool _api_server_pool_can_drain(GThreadPool *pool)
{
    if (g_thread_pool_get_num_threads(pool) > 0 || g_thread_pool_unprocessed(pool) == 0)
        return true;
    g_thread_pool_set_max_threads(pool, g_thread_pool_get_max_threads(pool), nullptr);
    return g_thread_pool_get_num_threads(pool) > 0;
}

// Answers a request that no thread can take with the 500 page and releases
// it.  One write that does not wait: the page fits the room of any fresh
// connection, and a peer that does not read must not hold the caller (the
// main-loop thread, as a rule).  A raw stream is closed without a word.
void _api_server_refuse(apireq *req)
{
    if (req->fd > 0 && (req->conn_flags & API_CONN_KIND_MASK) != API_CONN_RAW) {
        ssize_t n = send(req->fd, kServerErrorPage, sizeof kServerErrorPage - 1,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        drain_before_close(req->fd, n > 0);
    }
    release_request(req);
}

// The end of api_server_done: the wait for the pool's work, then the release
// of what the workers use (the handler table, the server).  Runs on a thread
// of its own, which api_server_done waits for only so long: an action that
// goes on past the grace time then finishes on its own, and the server's
// memory goes when it has.  Shared by the two threads; the last one frees it.
struct _api_server_finish {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t finished;
    bool done = false;     // the server is freed
    bool detached = false; // api_server_done went on without waiting
    std::atomic<int> refs{2};
    api_server *server = nullptr;
    server_core *core = nullptr;
    bool drain = true;
};

// Servers left to finish on their own; wait_servers_finished waits for
// them.  Taken after a finish record's lock, never before.
pthread_mutex_t g_finishing_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_finishing_cond = PTHREAD_COND_INITIALIZER;
unsigned g_finishing = 0;

void _api_server_finish_unref(_api_server_finish *f)
{
    if (f->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    pthread_cond_destroy(&f->finished);
    pthread_mutex_destroy(&f->lock);
    f->~_api_server_finish();
    g_free(f);
}

// Frees what is left of a server once no worker can use it.
void _api_server_free(api_server *server, server_core *core)
{
    if (core) core_dead(core);
    access_forget(server);
    if (server->handlers) g_hash_table_destroy(server->handlers);
    sleepers_forget(server);
    g_free(server);
}

gpointer _api_server_finisher(gpointer data)
{
    auto *f = static_cast<_api_server_finish *>(data);
    if (f->core) core_pool_gone(f->core);
    g_thread_pool_free(f->server->pool, !f->drain, TRUE);
    f->server->pool = nullptr;
    _api_server_free(f->server, f->core);
    pthread_mutex_lock(&f->lock);
    f->done = true;
    pthread_cond_signal(&f->finished);
    const bool detached = f->detached;
    pthread_mutex_unlock(&f->lock);
    if (detached) {
        pthread_mutex_lock(&g_finishing_lock);
        --g_finishing;
        pthread_cond_broadcast(&g_finishing_cond);
        pthread_mutex_unlock(&g_finishing_lock);
    }
    _api_server_finish_unref(f);
    return nullptr;
}

// Ends the pool and frees the server, waiting until end (a monotonic time)
// at most; a finish that takes longer goes on on its own thread.
void _api_server_finish_by(api_server *server, server_core *core, bool drain, int64_t end)
{
    auto *f = new (g_malloc0(sizeof(_api_server_finish))) _api_server_finish;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&f->finished, &attr);
    pthread_condattr_destroy(&attr);
    f->server = server;
    f->core = core;
    f->drain = drain;
    GThread *thread = g_thread_try_new("apiutil-done", _api_server_finisher, f, nullptr);
    if (!thread) {
        // No thread to spare: the wait is made here, however long it is.
        f->refs.store(1, std::memory_order_relaxed);
        _api_server_finisher(f);
        return;
    }
    timespec until{static_cast<time_t>(end / G_USEC_PER_SEC),
                   static_cast<long>(end % G_USEC_PER_SEC) * 1000};
    pthread_mutex_lock(&f->lock);
    while (!f->done && pthread_cond_timedwait(&f->finished, &f->lock, &until) != ETIMEDOUT) {
    }
    const bool done = f->done;
    if (!done) {
        f->detached = true;
        pthread_mutex_lock(&g_finishing_lock);
        ++g_finishing;
        pthread_mutex_unlock(&g_finishing_lock);
    }
    pthread_mutex_unlock(&f->lock);
    if (done) {
        g_thread_join(thread);
    } else {
        g_log(nullptr, kLogWarning,
              "%sServer done while actions still run: they finish on their own", kLogPrefix);
        g_thread_unref(thread);
    }
    _api_server_finish_unref(f);
}

api_server *_api_server_new(void *user_data)
{
    auto *api = g_new0(api_server, 1);
    api->runner_data = user_data;
    core_create(api);
    return api;
}

} // namespace

void wait_servers_finished()
{
    pthread_mutex_lock(&g_finishing_lock);
    while (g_finishing != 0)
        pthread_cond_wait(&g_finishing_cond, &g_finishing_lock);
    pthread_mutex_unlock(&g_finishing_lock);
}

void release_request(apireq *req)
{
    free_unkept_request(req);
}

void drain_before_close(int fd, bool page_sent)
{
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && page_sent; i++)
        if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
}

bool peer_gone(int fd)
{
    struct pollfd pfd = {fd, 0, 0};
    if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & (POLLHUP | POLLERR))) return false;
    // A pipe reports the end of its writer as a hang-up too; only a socket
    // says by it that nobody reads.
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// At most one warning a second for failed thread starts, with the count of
// the ones not logged since.
void warn_thread_start(const char *message, bool answered)
{
    static once_a_second limit;
    unsigned skipped = 0;
    if (!limit.due(&skipped)) return;
    g_log(nullptr, kLogWarning, "%sCould not start a request thread: %s (%s; %u more since)",
          kLogPrefix, message, answered ? "answered with 500" : "left queued", skipped);
}

} // namespace apiutil

using namespace apiutil;

namespace
{

void _api_server_push(apireq *req, api_server *server)
{
    // The request goes with a record of its own; a server that is done (or
    // ending) answers it at once, from what outlives the server.
    server_core *core = core_of(server);
    GThreadPool *pool = server->pool;
    gerror_ptr error;
    // Where no thread can be started for it, the request is answered with
    // the 500 page at once rather than queued with nobody to run it.
    if (!pool || !_api_server_thread_available(pool, error.out())) {
        warn_thread_start(error ? error->message : "no thread pool", true);
        _api_server_refuse(req);
        return;
    }
    if (core) {
        conn_enter(core, req);
        return;
    }
    // A failed start still leaves the request queued, for the threads that
    // run to take when they are free.
    if (!g_thread_pool_push(pool, req, error.out()))
        warn_thread_start(error ? error->message : "unknown error", false);
}

} // namespace

extern "C" {

void _api_server_on_incoming_request(apireq *req, void *user_data)
{
    g_assert_nonnull(user_data);
    // A new connection: in no server's books yet.
    _api_server_push(req, static_cast<api_server *>(user_data));
}

api_server *api_transfer_server_create(const char *dir, const char *socket_path, const char *user,
                                       const char *group, void *user_data)
{
    api_server *api = _api_server_new(user_data);
    api->listener =
        api_listener_transfer_create(dir, socket_path, user, group, _api_server_callbacks(api));
    return _api_server_prepare(api, listener_kind::transfer);
}

api_server *api_uds_http_server_create(const char *dir, const char *path, const char *user,
                                       const char *group, void *user_data)
{
    api_server *api = _api_server_new(user_data);
    api->listener =
        api_listener_uds_create(dir, path, user, group, API_CONN_HTTP, _api_server_callbacks(api));
    return _api_server_prepare(api, listener_kind::uds);
}

api_server *api_uri_server_create(const char *uri, void *user_data)
{
    if (uri && uri[0] == '/') {
        // The socket's directory is the path up to its last "/"; a socket
        // directly under the root lives in "/".
        const char *slash = strrchr(uri, '/');
        gchars_ptr dir(slash == uri ? g_strdup("/") : g_strndup(uri, slash - uri));
        return api_transfer_server_create(dir.get(), uri, nullptr, nullptr, user_data);
    }
    uint32_t flags;
    int default_port;
    if (uri && strncmp(uri, "tcp:", 4) == 0) {
        flags = API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN;
        default_port = 0;
    } else if (uri && strncmp(uri, "http:", 5) == 0) {
        flags = API_CONN_HTTP;
        default_port = 80;
    } else {
        g_log(nullptr, kLogWarning, "%sUnknown uri scheme, cannot determine server type",
              kLogPrefix);
        return nullptr;
    }
    api_server *api = _api_server_new(user_data);
    api->listener = api_listener_tcp_create(uri, default_port, flags, _api_server_callbacks(api));
    return _api_server_prepare(api, listener_kind::tcp);
}

api_server *api_transfer_server_setup(const char *dir, const char *socket_path, const char *user,
                                      const char *group, int max_threads, void *user_data)
{
    return api_server_start(api_transfer_server_create(dir, socket_path, user, group, user_data),
                            max_threads);
}

api_server *api_server_start(api_server *server, int max_threads)
{
    if (!server) return nullptr;
    // The listener is opened together with the pool, once: a second start
    // would add a second watch on the same descriptor.
    if (server->pool) return server;
    gerror_ptr error;
    server_core *core = core_of(server);
    server->pool =
        core ? g_thread_pool_new(conn_work, core, max_threads, FALSE, error.out())
             : g_thread_pool_new(api_handle_request, server, max_threads, FALSE, error.out());
    if (!server->pool)
        g_log(nullptr, kLogError, "Could not initialize thread pool: %s",
              error ? error->message : "unknown error");
    if (server->pool) _api_server_keep_idle_threads(kIdleShare);
    if (core) core_start(core, server->pool);
    if (!server->listener || api_listener_open(server->listener, error.out()) != 0)
        g_log(nullptr, kLogError, "Failed to open io channel : %s",
              error ? error->message : "no listener");
    else if (core && server->pool)
        core_feed(core, server->listener);
    return server;
}

void api_server_push_request(apireq *req, api_server *server)
{
    g_assert_nonnull(server);
    // A kept request goes back to the books it is in.
    if (server_core *core = core_of(server); core && conn_take_back(core, req)) return;
    _api_server_push(req, server);
}

void api_server_done(api_server *server)
{
    if (!server) return;
    server_core *core = core_of(server);
    // No new requests once the listener is closed; the workers stop taking
    // from it first.
    if (core) core_unfeed(core);
    if (server->listener) {
        api_listener_close(server->listener, nullptr);
        api_listener_destroy(&server->listener);
    }
    // Actions asleep are woken as by a time-out of their own: their wake-up
    // may never come now (a main-loop timer, a peer that is gone).
    sleepers_wake(server);
    const int64_t end =
        g_get_monotonic_time() + int64_t{kShutdownGraceMs + kShutdownActionSlackMs} * 1000;
    if (!server->pool) {
        _api_server_free(server, core);
        return;
    }
    // Queued requests get the 500 page, waiting and running ones have their
    // reads cut, answers get the rest of the grace time; the wait covers the
    // actions being run, which may still read the handler table, for a
    // little longer than that.
    if (core) core_begin_close(core);
    _api_server_keep_idle_threads(-kIdleShare);
    // Without a thread to take them, requests still queued could only be
    // waited for forever; they are given up instead.
    bool drain = _api_server_pool_can_drain(server->pool);
    if (!drain)
        g_log(nullptr, kLogWarning, "%s%u queued requests dropped: no thread can be started",
              kLogPrefix, g_thread_pool_unprocessed(server->pool));
    _api_server_finish_by(server, core, drain, end);
}

void api_server_set_max_connections(api_server *server, unsigned max)
{
    g_assert_nonnull(server);
    if (server_core *core = core_of(server)) core_set_max(core, max);
}

void api_server_set_max_unsent_bytes(api_server *server, size_t bytes)
{
    g_assert_nonnull(server);
    if (server_core *core = core_of(server)) core_set_max_unsent(core, bytes);
}

void api_request_add_handler(api_server *server, const char *path, api_request_handler function,
                             void *handler_data)
{
    g_assert_nonnull(server);
    g_assert_nonnull(path);
    if (!server_handler_data_sound(path, function, handler_data)) return;
    auto *link = g_new0(api_handler_entry, 1);
    link->function = function;
    link->handler_data = handler_data;
    if (!server->handlers)
        server->handlers =
            g_hash_table_new_full(g_str_hash, g_str_equal, g_free, _api_server_free_chain);
    auto *chain = static_cast<api_handler_entry *>(g_hash_table_lookup(server->handlers, path));
    if (!chain) {
        g_hash_table_insert(server->handlers, g_strdup(path), link);
        return;
    }
    while (chain->next)
        chain = chain->next;
    chain->next = link;
}

void api_server_set_action_runner(api_server *server, api_action_runner runner, void *runner_data)
{
    g_assert_nonnull(server);
    server->runner = runner;
    server->runner_data = runner_data;
}

api_action_runner api_server_get_action_runner(api_server *server, void **runner_data)
{
    g_assert_nonnull(server);
    if (runner_data) *runner_data = server->runner_data;
    return server->runner;
}

} // extern "C"
