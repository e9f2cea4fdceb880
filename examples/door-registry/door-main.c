/* door-registry: the door registry daemon of an access-control device.
 *
 * Publishes the "door" service on three listeners at once: the transfer
 * socket through which the web server and other daemons hand over
 * connections, a Unix socket that speaks HTTP/1.0, and a TCP port (loopback
 * by default).  Each can be moved or switched off on the command line, and
 * the Unix sockets can come from the service manager (socket activation).
 * With --admin-group, only root and that group may change doors.
 * SIGINT and SIGTERM stop the main loop; waiting requests are answered
 * before the servers are torn down.
 */
#include "door-registry.h"

#include <glib-unix.h>
#include <glib.h>
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef DOOR_REGISTRY_VERSION
#define DOOR_REGISTRY_VERSION "0"
#endif

typedef struct door_options {
    gchar *transfer_socket;
    gchar *http_socket;
    gchar *listen;
    gchar *raw_listen;
    gchar *url_path;
    gchar *user;
    gchar *group;
    gchar *admin_group;
    gint threads;
    gint max_body;
    gboolean version;
} door_options;

static gboolean door_on_signal(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}

/* Sends one state datagram to the service manager named in NOTIFY_SOCKET
 * (a leading @ names the abstract namespace): "READY=1" once the listeners
 * are up, "STATUS=..." lines after.  Never blocks: a manager that does not
 * read misses states rather than holding the daemon.  FALSE when the
 * datagram could not be sent. */
gboolean door_notify(const char *state)
{
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || !*path) return TRUE;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    size_t len = strlen(path);
    if (len >= sizeof addr.sun_path) return FALSE;
    memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FALSE;
    gboolean sent =
        sendto(fd, state, strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT, (struct sockaddr *)&addr,
               (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len)) >= 0;
    close(fd);
    return sent;
}

/* Tells a service manager of Type=notify that the listeners are up. */
static void door_notify_ready(void)
{
    if (!door_notify("READY=1"))
        g_warning("Could not notify the service manager: %s", g_strerror(errno));
}

/* The group id of --admin-group: a group name, or a number. */
static gboolean door_admin_gid(const char *name, int64_t *gid)
{
    char *end = NULL;
    errno = 0;
    unsigned long long n = strtoull(name, &end, 10);
    if (*name >= '0' && *name <= '9' && end && *end == '\0' && errno == 0 && n < 0xffffffffull) {
        *gid = (int64_t)n;
        return TRUE;
    }
    struct group *g = getgrnam(name);
    if (!g) return FALSE;
    *gid = (int64_t)g->gr_gid;
    return TRUE;
}

/* With --admin-group, the actions that change doors run only for root and
 * for callers whose group is the admin group; reads stay open to everyone
 * who can reach a socket.  A caller without credentials (a TCP peer) only
 * reads.  The table is copied by each server. */
static void door_restrict_writes(api_servergroup *group, int64_t admin_gid)
{
    const api_access_rule rules[] = {
        {"SetDoor", 0, admin_gid},
        {"DeleteDoor", 0, admin_gid},
        {"UploadDoorImage", 0, admin_gid},
        {NULL, -1, -1},
    };
    for (GList *l = group->servers; l; l = l->next)
        api_server_set_access(l->data, rules);
}

static gboolean door_add_server(api_servergroup *group, api_server *server, const char *what,
                                const char *where)
{
    if (!server) {
        g_printerr("door-registry: cannot listen on %s %s\n", what, where);
        return FALSE;
    }
    api_servergroup_server_add(group, server);
    return TRUE;
}

int main(int argc, char **argv)
{
    /* GOption replaces a string without freeing what was there, so the
     * defaults go in after parsing. */
    door_options opt = {.threads = 8};
    const GOptionEntry entries[] = {
        {"transfer-socket", 't', 0, G_OPTION_ARG_FILENAME, &opt.transfer_socket,
         "Transfer socket (default /run/apiutil/doord.sock, \"\" for none)", "PATH"},
        {"http-socket", 's', 0, G_OPTION_ARG_FILENAME, &opt.http_socket,
         "Unix socket speaking HTTP/1.0 (default /run/apiutil/doord-http.sock, \"\" for none)",
         "PATH"},
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &opt.listen,
         "HTTP over TCP (default http://127.0.0.1:8470, \"\" for none)", "URI"},
        {"raw-listen", 'r', 0, G_OPTION_ARG_STRING, &opt.raw_listen,
         "Raw requests over TCP, e.g. tcp:127.0.0.1:8471 (off by default)", "URI"},
        {"url-path", 'p', 0, G_OPTION_ARG_STRING, &opt.url_path,
         "URL path of the API (default /api/door)", "PATH"},
        {"user", 'u', 0, G_OPTION_ARG_STRING, &opt.user, "Owner of the socket files", "USER"},
        {"group", 'g', 0, G_OPTION_ARG_STRING, &opt.group, "Group of the socket files", "GROUP"},
        {"admin-group", 'a', 0, G_OPTION_ARG_STRING, &opt.admin_group,
         "SetDoor, DeleteDoor and UploadDoorImage only for root and this group (name or id)",
         "GROUP"},
        {"threads", 'j', 0, G_OPTION_ARG_INT, &opt.threads,
         "Worker threads per listener (default 8)", "N"},
        {"max-body", 0, 0, G_OPTION_ARG_INT, &opt.max_body,
         "Largest request body in bytes (default 16 MiB)", "BYTES"},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &opt.version, "Print the version and exit", NULL},
        {NULL, 0, 0, 0, NULL, NULL, NULL},
    };

    GError *error = NULL;
    GOptionContext *ctx = g_option_context_new("- door registry service");
    g_option_context_set_summary(
        ctx, "Keeps the doors of an access-control device and publishes them as the \"door\"\n"
             "service: ListDoors, GetDoor, SetDoor, DeleteDoor, UploadDoorImage, GetDoorImage\n"
             "WaitForChange and GetStatus.");
    g_option_context_add_main_entries(ctx, entries, NULL);
    gboolean parsed = g_option_context_parse(ctx, &argc, &argv, &error);
    g_option_context_free(ctx);
    if (!opt.transfer_socket) opt.transfer_socket = g_strdup("/run/apiutil/doord.sock");
    if (!opt.http_socket) opt.http_socket = g_strdup("/run/apiutil/doord-http.sock");
    if (!opt.listen) opt.listen = g_strdup("http://127.0.0.1:8470");
    if (!opt.url_path) opt.url_path = g_strdup("/api/door");
    int status = 0;
    int64_t admin_gid = -1;
    if (!parsed) {
        g_printerr("door-registry: %s\n", error->message);
        g_clear_error(&error);
        status = 2;
    } else if (opt.version) {
        printf("door-registry %s\n", DOOR_REGISTRY_VERSION);
    } else if (argc > 1) {
        g_printerr("door-registry: unexpected argument '%s'\n", argv[1]);
        status = 2;
    } else if (opt.threads < 2 || opt.threads > 256) {
        g_printerr("door-registry: --threads must be 2 to 256\n");
        status = 2;
    } else if (opt.max_body < 0) {
        g_printerr("door-registry: --max-body must not be negative\n");
        status = 2;
    } else if (!opt.url_path || opt.url_path[0] != '/') {
        g_printerr("door-registry: --url-path must start with '/'\n");
        status = 2;
    } else if (opt.admin_group && !door_admin_gid(opt.admin_group, &admin_gid)) {
        g_printerr("door-registry: no such group '%s'\n", opt.admin_group);
        status = 2;
    }
    if (status != 0 || opt.version) goto out;

    api_set_limits(0, (size_t)opt.max_body);
    /* A WaitForChange keeps its request for up to DOOR_WAIT_MAX seconds, and
     * a kept request still has the server's write time: make room for the
     * longest wait (answers to peers that stop reading are cut off then). */
    api_set_deadlines(0, (DOOR_WAIT_MAX + 30) * 1000u);
    /* Waiters cost no thread: they are bounded by the connections the
     * servers hold. */
    door_registry_init(DOOR_WAITERS_MAX);

    api_servergroup *group = api_servergroup_create();
    gboolean ok = TRUE;
    if (ok && opt.transfer_socket && *opt.transfer_socket) {
        gchar *dir = g_path_get_dirname(opt.transfer_socket);
        ok = door_add_server(
            group, api_transfer_server_create(dir, opt.transfer_socket, opt.user, opt.group, NULL),
            "transfer socket", opt.transfer_socket);
        g_free(dir);
    }
    if (ok && opt.http_socket && *opt.http_socket) {
        gchar *dir = g_path_get_dirname(opt.http_socket);
        ok = door_add_server(
            group, api_uds_http_server_create(dir, opt.http_socket, opt.user, opt.group, NULL),
            "HTTP socket", opt.http_socket);
        g_free(dir);
    }
    if (ok && opt.listen && *opt.listen) {
        if (!g_str_has_prefix(opt.listen, "http:")) {
            g_printerr("door-registry: --listen takes an http: URI\n");
            ok = FALSE;
        } else {
            ok = door_add_server(group, api_uri_server_create(opt.listen, NULL), "TCP", opt.listen);
        }
    }
    if (ok && opt.raw_listen && *opt.raw_listen) {
        if (!g_str_has_prefix(opt.raw_listen, "tcp:")) {
            g_printerr("door-registry: --raw-listen takes a tcp: URI\n");
            ok = FALSE;
        } else {
            ok = door_add_server(group, api_uri_server_create(opt.raw_listen, NULL), "raw TCP",
                                 opt.raw_listen);
        }
    }
    if (ok && !group->servers) {
        g_printerr("door-registry: no listener left to serve on\n");
        ok = FALSE;
    }

    if (ok) {
        if (opt.admin_group) door_restrict_writes(group, admin_gid);
        /* One path for the service; /api/door/SetDoor reaches it too, with
         * the last segment as the action. */
        api_servergroup_request_add_handler(group, opt.url_path, api_default_service_handler,
                                            (void *)&door_service);
        /* Its descriptions at exact paths beside it, which win over the
         * action fallback: <path>/openapi.json and <path>/openrpc.json. */
        static const api_action_table *const door_tables[] = {&door_service, NULL};
        const api_service_description description = {opt.url_path, door_tables};
        gchar *openapi_path = g_strconcat(opt.url_path, "/openapi.json", NULL);
        gchar *openrpc_path = g_strconcat(opt.url_path, "/openrpc.json", NULL);
        api_servergroup_request_add_handler(group, openapi_path, api_openapi_handler,
                                            (void *)&description);
        api_servergroup_request_add_handler(group, openrpc_path, api_openrpc_handler,
                                            (void *)&description);
        g_free(openapi_path);
        g_free(openrpc_path);
        /* Raw TCP requests carry no path; the listener names them "tcp:". */
        if (opt.raw_listen && *opt.raw_listen)
            api_servergroup_request_add_handler(group, "tcp:", api_default_service_handler,
                                                (void *)&door_service);
        api_servergroup_start(group, opt.threads);

        GMainLoop *loop = g_main_loop_new(NULL, FALSE);
        guint sigint = g_unix_signal_add(SIGINT, door_on_signal, loop);
        guint sigterm = g_unix_signal_add(SIGTERM, door_on_signal, loop);
        printf("door-registry: ready\n");
        fflush(stdout);
        door_notify_ready();

        g_main_loop_run(loop);

        g_source_remove(sigint);
        g_source_remove(sigterm);
        door_registry_close();
        api_servergroup_destroy(&group);
        g_main_loop_unref(loop);
        printf("door-registry: stopped\n");
    } else {
        status = 1;
        api_servergroup_destroy(&group);
    }
    door_registry_free();

out:
    g_free(opt.transfer_socket);
    g_free(opt.http_socket);
    g_free(opt.listen);
    g_free(opt.raw_listen);
    g_free(opt.url_path);
    g_free(opt.user);
    g_free(opt.group);
    g_free(opt.admin_group);
    return status;
}
