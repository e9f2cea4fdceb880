// The access rules of the servers: which callers may run which actions.  A
// server's table is set on the set-up thread and read by every worker that
// resolves an action, so the tables live in one process-wide map under a
// lock, found by the server's address; a table is never changed once set,
// and one that a later call replaces is kept until the server is done, so a
// worker may go on reading what it looked up.  Daemons that set no rules
// never take the lock.
#include "server/server.h"

#include "foundation/access.h"
#include "foundation/common.h"

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace apiutil
{
namespace
{

// One copy of a caller's table, its texts in the same block.
struct access_table {
    api_access_rule *rows; // ended by a row with a null action
    access_table *replaced;
};

// Guards g_access; taken for a look-up or a change only, never while
// anything else is held or done.
pthread_mutex_t g_access_lock = PTHREAD_MUTEX_INITIALIZER;
GHashTable *g_access; // api_server * -> access_table *, the newest
// Servers with a table; while none has one, workers skip the look-up.
std::atomic<unsigned> g_access_servers{0};

void _api_access_free(access_table *t)
{
    while (t) {
        access_table *older = t->replaced;
        g_free(t->rows);
        g_free(t);
        t = older;
    }
}

// A copy of rules (null: none) in one block.
api_access_rule *_api_access_copy(const api_access_rule *rules, size_t count)
{
    size_t text = 0;
    for (size_t i = 0; i < count; i++)
        text += strlen(rules[i].action) + 1;
    const size_t head = (count + 1) * sizeof(api_access_rule);
    auto *rows = static_cast<api_access_rule *>(g_malloc0(head + text));
    char *at = reinterpret_cast<char *>(rows) + head;
    for (size_t i = 0; i < count; i++) {
        size_t n = strlen(rules[i].action) + 1;
        memcpy(at, rules[i].action, n);
        rows[i] = api_access_rule{at, rules[i].uid, rules[i].gid};
        at += n;
    }
    rows[count] = api_access_rule{nullptr, -1, -1};
    return rows;
}

void _api_access_refuse(apireq *req, const char *ns, const char *action, const api_peer *peer)
{
    if (peer)
        g_log(nullptr, kLogDebug, "api: Function %s:%s not allowed for pid %lld uid %lld gid %lld",
              ns, action, static_cast<long long>(peer->pid), static_cast<long long>(peer->uid),
              static_cast<long long>(peer->gid));
    else
        g_log(nullptr, kLogDebug,
              "api: Function %s:%s not allowed for a caller without credentials", ns, action);
    req->api_error = API_ERR_NOT_AUTHORIZED;
    size_t size = strlen(action) + sizeof kAccessRefusedMsg;
    auto *msg = static_cast<char *>(nb_malloc(&req->mem, size));
    if (msg) snprintf(msg, size, kAccessRefusedMsg, action);
    req->error_msg = msg;
}

} // namespace

const api_access_rule *server_access_rules(const api_server *server)
{
    if (!server || g_access_servers.load(std::memory_order_acquire) == 0) return nullptr;
    pthread_mutex_lock(&g_access_lock);
    auto *t =
        g_access ? static_cast<access_table *>(g_hash_table_lookup(g_access, server)) : nullptr;
    pthread_mutex_unlock(&g_access_lock);
    return t ? t->rows : nullptr;
}

bool access_admits(apireq *req, apireq *caller, const api_server *server, const char *ns,
                   const char *action)
{
    const api_access_rule *rules = server_access_rules(server);
    if (!rules) return true;
    bool named = false;
    bool asked = false;
    bool known = false;
    api_peer peer;
    for (const api_access_rule *r = rules; r->action; ++r) {
        if (!access_rule_names(*r, action)) continue;
        named = true;
        if (access_rule_matches_all(*r)) return true;
        // Read only once a rule needs them.
        if (!asked) {
            known = apireq_get_peer(caller, &peer) == 0;
            asked = true;
        }
        if (known && access_rule_matches(*r, peer)) return true;
    }
    if (!named) return true;
    _api_access_refuse(req, ns, action, known ? &peer : nullptr);
    return false;
}

void access_forget(const api_server *server)
{
    pthread_mutex_lock(&g_access_lock);
    access_table *t = nullptr;
    if (g_access) {
        t = static_cast<access_table *>(g_hash_table_lookup(g_access, server));
        if (t) {
            g_hash_table_remove(g_access, server);
            g_access_servers.fetch_sub(1, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&g_access_lock);
    _api_access_free(t);
}

} // namespace apiutil

using namespace apiutil;

extern "C" void api_server_set_access(api_server *server, const api_access_rule *rules)
{
    g_assert_nonnull(server);
    size_t count = 0;
    for (const api_access_rule *r = rules; r && r->action; ++r)
        ++count;
    auto *t = g_new0(access_table, 1);
    t->rows = _api_access_copy(rules, count);
    pthread_mutex_lock(&g_access_lock);
    if (!g_access) g_access = g_hash_table_new(g_direct_hash, g_direct_equal);
    t->replaced = static_cast<access_table *>(g_hash_table_lookup(g_access, server));
    // No rules where there were none: nothing to look up.  Where there were,
    // an empty table replaces them, and they stay readable until the server
    // is done.
    const bool keep = count > 0 || t->replaced;
    if (keep) g_hash_table_insert(g_access, server, t);
    if (keep && !t->replaced) g_access_servers.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&g_access_lock);
    if (!keep) _api_access_free(t);
}
