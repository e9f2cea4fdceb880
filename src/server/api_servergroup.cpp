// Server groups (the same handlers and runner on every place a daemon listens,
// started and torn down together) and the per-request sleep/wake-up queue
// that lets an action block its worker until another thread signals it.
// Group operations run on the set-up thread and take no lock; wake-up and
// sleep may run on different threads at once (the GLib queue is thread-safe).
#include "foundation/common.h"
#include "server/server.h"

#include <glib.h>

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
    // Checked once for the group, so that a table's problem is logged once.
    if (group->servers && !apiutil::server_handler_data_sound(path, function, handler_data)) return;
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
    return g_async_queue_pop(req->sleep_queue);
}

int api_thread_wakeup(apireq *req)
{
    if (!req->sleep_queue) return 0;
    g_async_queue_push(req->sleep_queue, req);
    return 1;
}

} // extern "C"
