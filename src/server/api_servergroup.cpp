// Server groups (the same handlers and runner on every place a daemon listens,
// started and torn down together) and the per-request sleep/wake-up queue
// that lets an action block its worker until another thread signals it.
// Group operations run on the set-up thread and take no lock; wake-up and
// sleep may run on different threads at once (the GLib queue is thread-safe).
//
// A sleep of a request that a server's worker runs is listed with that
// server while it lasts, so that ending the server can wake it: an action
// whose wake-up would come from a main-loop timer, or from a peer, would
// otherwise hold the teardown for ever.  Once a server ends, a sleep of its
// requests returns at once.  The list's lock is a leaf: under it only the
// wake-up queues are pushed, which take GLib's own lock.
#include "server/server.h"

#include "foundation/common.h"

#include <glib.h>
#include <pthread.h>

namespace apiutil
{
namespace
{

// One request asleep in api_thread_sleep, on the sleeper's stack.
struct _servergroup_sleeper {
    apireq *req;
    const api_server *server;
    bool woken = false;
    GList link{};
};

pthread_mutex_t g_sleep_lock = PTHREAD_MUTEX_INITIALIZER;
GQueue g_sleepers = G_QUEUE_INIT; // _servergroup_sleeper, in the order they fell asleep
GHashTable *g_ending;             // const api_server * of servers being ended

// The server whose request this thread is running, if any.
thread_local const api_server *t_sleep_server;

bool _servergroup_ending_locked(const api_server *server)
{
    return g_ending && g_hash_table_contains(g_ending, server);
}

} // namespace

const api_server *sleep_scope_enter(const api_server *server)
{
    const api_server *outer = t_sleep_server;
    t_sleep_server = server;
    return outer;
}

void sleepers_wake(const api_server *server)
{
    pthread_mutex_lock(&g_sleep_lock);
    if (!g_ending) g_ending = g_hash_table_new(g_direct_hash, g_direct_equal);
    g_hash_table_add(g_ending, const_cast<api_server *>(server));
    for (GList *l = g_sleepers.head; l; l = l->next) {
        auto *s = static_cast<_servergroup_sleeper *>(l->data);
        if (s->server != server || s->woken) continue;
        // The wake-up a time-out of the action's own would give.
        s->woken = true;
        g_async_queue_push(s->req->sleep_queue, s->req);
    }
    pthread_mutex_unlock(&g_sleep_lock);
}

void sleepers_forget(const api_server *server)
{
    pthread_mutex_lock(&g_sleep_lock);
    if (g_ending) g_hash_table_remove(g_ending, server);
    pthread_mutex_unlock(&g_sleep_lock);
}

} // namespace apiutil

using namespace apiutil;

extern "C" {

api_servergroup *api_servergroup_create(void)
{
    return g_new0(api_servergroup, 1);
}

void api_servergroup_server_add(api_servergroup *group, api_server *server)
{
    g_assert_nonnull(group);
    g_assert_nonnull(server);
    group->servers = g_list_append(group->servers, server);
}

void api_servergroup_set_action_runner(api_servergroup *group, api_action_runner runner,
                                       void *runner_data)
{
    g_assert_nonnull(group);
    for (GList *l = group->servers; l; l = l->next)
        api_server_set_action_runner(static_cast<api_server *>(l->data), runner, runner_data);
}

void api_servergroup_request_add_handler(api_servergroup *group, const char *path,
                                         api_request_handler function, void *handler_data)
{
    g_assert_nonnull(group);
    for (GList *l = group->servers; l; l = l->next)
        api_request_add_handler(static_cast<api_server *>(l->data), path, function, handler_data);
}

int api_servergroup_start(api_servergroup *group, int max_threads)
{
    g_assert_nonnull(group);
    for (GList *l = group->servers; l; l = l->next) {
        l->data = api_server_start(static_cast<api_server *>(l->data), max_threads);
        g_assert_nonnull(l->data);
    }
    return 0;
}

void api_servergroup_destroy(api_servergroup **grouppp)
{
    g_assert_nonnull(grouppp);
    api_servergroup *group = *grouppp;
    g_assert_nonnull(group);
    // Every sleeper of the group is woken before the first server ends, so
    // that a sleeper of a later server is not left asleep while the earlier
    // ones end.
    for (GList *l = group->servers; l; l = l->next)
        sleepers_wake(static_cast<api_server *>(l->data));
    for (GList *l = group->servers; l; l = l->next)
        api_server_done(static_cast<api_server *>(l->data));
    g_list_free(group->servers);
    g_free(group);
    *grouppp = nullptr;
}

void api_thread_prepare_sleep(apireq *req)
{
    if (!req->sleep_queue) req->sleep_queue = g_async_queue_new();
}

void *api_thread_sleep(apireq *req)
{
    // Without a queue nobody can wake this thread: return at once rather than
    // block forever.
    if (!req->sleep_queue) return nullptr;
    const api_server *server = t_sleep_server;
    if (!server) return g_async_queue_pop(req->sleep_queue);

    _servergroup_sleeper me{req, server};
    me.link.data = &me;
    pthread_mutex_lock(&g_sleep_lock);
    if (_servergroup_ending_locked(server)) {
        pthread_mutex_unlock(&g_sleep_lock);
        // A wake-up already queued is taken as usual; none is waited for.
        void *item = g_async_queue_try_pop(req->sleep_queue);
        return item ? item : req;
    }
    g_queue_push_tail_link(&g_sleepers, &me.link);
    pthread_mutex_unlock(&g_sleep_lock);
    void *item = g_async_queue_pop(req->sleep_queue);
    pthread_mutex_lock(&g_sleep_lock);
    g_queue_unlink(&g_sleepers, &me.link);
    pthread_mutex_unlock(&g_sleep_lock);
    return item;
}

int api_thread_wakeup(apireq *req)
{
    if (!req->sleep_queue) return 0;
    g_async_queue_push(req->sleep_queue, req);
    return 1;
}

} // extern "C"
