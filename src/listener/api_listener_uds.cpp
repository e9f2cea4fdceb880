// The Unix-socket HTTP listener: a stream socket in a directory of its own,
// through which the device's web server passes requests on.  Also the owner
// and group change that the transfer listener shares.  Set-up runs on the
// thread that builds the server; accepts run on the main-loop thread.
#include "listener/listener.h"

#include "foundation/common.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace apiutil;

namespace
{

// The password and group records can exceed any fixed buffer; grow until
// they fit, within reason.
constexpr size_t kNssBufferStart = 4096;
constexpr size_t kNssBufferMax = 1 << 20;

bool _api_listener_uds_lookup_uid(const char *user, uid_t *uid)
{
    for (size_t size = kNssBufferStart; size <= kNssBufferMax; size *= 2) {
        gchars_ptr buf(static_cast<char *>(g_malloc(size)));
        passwd pw, *found = nullptr;
        int rc = getpwnam_r(user, &pw, buf.get(), size, &found);
        if (rc == ERANGE) continue;
        if (rc != 0 || !found) return false;
        *uid = found->pw_uid;
        return true;
    }
    return false;
}

bool _api_listener_uds_lookup_gid(const char *group, gid_t *gid)
{
    for (size_t size = kNssBufferStart; size <= kNssBufferMax; size *= 2) {
        gchars_ptr buf(static_cast<char *>(g_malloc(size)));
        struct group gr, *found = nullptr;
        int rc = getgrnam_r(group, &gr, buf.get(), size, &found);
        if (rc == ERANGE) continue;
        if (rc != 0 || !found) return false;
        *gid = found->gr_gid;
        return true;
    }
    return false;
}

api_listener_uds *_api_listener_uds_cast(void *ptr)
{
    API_LISTENER_REQUIRE(ptr);
    return static_cast<api_listener_uds *>(ptr);
}

// Logs the failure of one set-up step and passes it on with the kind's
// prefix; every step that passes an error on adds its own.
void _api_listener_uds_fail(GError **error, GError *local, const char *log_format)
{
    g_log(nullptr, kLogInternal, log_format, kLogPrefix, local->message);
    g_propagate_prefixed_error(error, local, "UDS: ");
}

} // namespace

namespace apiutil
{
namespace
{

// Resolves the names to ids; -1 stands for "unchanged".
bool _api_listener_owner_ids(const char *user, const char *group, uid_t *uid, gid_t *gid,
                             GQuark domain, GError **error)
{
    *uid = static_cast<uid_t>(-1);
    *gid = static_cast<gid_t>(-1);
    if (user && *user && !_api_listener_uds_lookup_uid(user, uid)) {
        g_set_error(error, domain, -4, "Couldn't get uid for user \"%s\".\n", user);
        return false;
    }
    if (group && *group && !_api_listener_uds_lookup_gid(group, gid)) {
        g_set_error(error, domain, -5, "Couldn't get gid for group \"%s\".\n", group);
        return false;
    }
    return true;
}

void _api_listener_chown_failed(const char *path, const char *user, const char *group,
                                GQuark domain, GError **error)
{
    g_set_error(error, domain, -6, "Couldn't chown %s to %s:%s", path, user ? user : "",
                group ? group : "");
}

// How long the check of a socket found at a path may take: a live server
// answers a local connect at once, or its backlog is full.
constexpr int kLiveProbeMs = 1000;

enum class probe_result { stale, live, unknown };

// Connects to the socket file at path with a socket of type: refused means
// nobody listens there any more.
probe_result _api_listener_probe_socket(const char *path, int type, int *err)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    unique_fd probe(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        *err = errno;
        return probe_result::unknown;
    }
    int rc;
    do {
        rc = connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return probe_result::live;
    *err = errno;
    switch (errno) {
    case ECONNREFUSED:
    case ENOENT:
        return probe_result::stale;
    case EAGAIN:     // a listener whose backlog is full
    case EPROTOTYPE: // a live socket of the other type
    case EINPROGRESS: {
        pollfd p{probe.get(), POLLOUT, 0};
        if (*err == EINPROGRESS && poll(&p, 1, kLiveProbeMs) == 1) {
            int so = 0;
            socklen_t len = sizeof so;
            getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &so, &len);
            if (so == ECONNREFUSED) return probe_result::stale;
        }
        *err = EADDRINUSE;
        return probe_result::live;
    }
    default:
        return probe_result::unknown;
    }
}

} // namespace

bool _api_listener_set_owner(const char *path, const char *user, const char *group, GQuark domain,
                             GError **error)
{
    uid_t uid;
    gid_t gid;
    if (!_api_listener_owner_ids(user, group, &uid, &gid, domain, error)) return false;
    if (lchown(path, uid, gid) != 0) {
        _api_listener_chown_failed(path, user, group, domain, error);
        return false;
    }
    return true;
}

bool _api_listener_claim_socket_path(const char *path, int type, GQuark domain, int bind_code,
                                     const char *what, GError **error)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        int err = errno;
        g_set_error(error, domain, -2, "Could not remove file '%s': %s", path, g_strerror(err));
        return false;
    }
    if (S_ISSOCK(st.st_mode)) {
        int err = 0;
        probe_result probe = _api_listener_probe_socket(path, type, &err);
        if (probe != probe_result::stale) {
            // Taking the path would leave the server that answers there
            // running but unreachable.
            g_set_error(error, domain, bind_code, "Could not create %s %s: %s\n", what, path,
                        probe == probe_result::live ? "in use by a running server"
                                                    : g_strerror(err));
            return false;
        }
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        int err = errno;
        g_set_error(error, domain, -2, "Could not remove file '%s': %s", path, g_strerror(err));
        return false;
    }
    return true;
}

bool _api_listener_finish_socket_file(const char *path, mode_t mode, const char *user,
                                      const char *group, GQuark domain, socket_file *made,
                                      GError **error)
{
    // Every change below goes through this handle of the file itself, so
    // a name swapped in the meantime (a link, another file) is never
    // changed in its place.
    unique_fd node(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!node || fstat(node.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        g_set_error(error, domain, -6, "Couldn't chown %s to %s:%s: not the socket bound there",
                    path, user ? user : "", group ? group : "");
        return false;
    }
    if (made) {
        made->path = g_strdup(path);
        made->dev = st.st_dev;
        made->ino = st.st_ino;
    }
    uid_t uid;
    gid_t gid;
    if (!_api_listener_owner_ids(user, group, &uid, &gid, domain, error)) return false;
    if ((st.st_mode & 07777) != mode) {
        // bind gave the socket its mode less the umask; what is missing
        // goes on by the handle (an O_PATH descriptor takes no fchmod).
        char self[64];
        g_snprintf(self, sizeof self, "/proc/self/fd/%d", node.get());
        if (chmod(self, mode) != 0)
            g_log(nullptr, kLogWarning, "%sCannot chmod %s: %s", kLogPrefix, path,
                  g_strerror(errno));
    }
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        fchownat(node.get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
        _api_listener_chown_failed(path, user, group, domain, error);
        return false;
    }
    return true;
}

void _api_listener_remove_socket_file(socket_file *made)
{
    if (!made->path) return;
    struct stat st;
    if (lstat(made->path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == made->dev &&
        st.st_ino == made->ino)
        unlink(made->path);
    g_free(made->path);
    made->path = nullptr;
}

// Makes the listening stream socket at path; the file is recorded in *made
// when made is not null.
int _api_listener_uds_socket(const char *dir, const char *path, const char *user, const char *group,
                             socket_file *made, GError **error);

} // namespace apiutil

extern "C" {

void api_file_set_owner(const char *path, const char *user, const char *group, GError **error)
{
    GError *local = nullptr;
    if (!_api_listener_set_owner(path, user, group, _api_listener_uds_quark(), &local))
        g_propagate_prefixed_error(error, local, "UDS: ");
}

int api_listener_create_unixsocket(const char *dir, const char *path, const char *user,
                                   const char *group, GError **error)
{
    return _api_listener_uds_socket(dir, path, user, group, nullptr, error);
}

api_listener *api_listener_uds_create(const char *dir, const char *path, const char *user,
                                      const char *group, uint32_t flags,
                                      api_listener_callbacks *cbs)
{
    auto *inst = g_new0(api_listener_uds, 1);
    inst->dir = g_strdup(dir);
    inst->path = g_strdup(path);
    inst->user = g_strdup(user);
    inst->group = g_strdup(group);
    inst->flags = flags;
    inst->callbacks = cbs;
    inst->fd = -1;
    inst->sw = stream_watch{cbs,
                            flags,
                            &inst->fd,
                            &inst->channel,
                            &inst->watch,
                            &inst->retry,
                            "%sFailed to open uds listener: %s",
                            _api_listener_uds_quark,
                            "UDS: ",
                            false,
                            false};
    return api_listener_create_internal(_api_listener_uds_prepare, _api_listener_uds_open,
                                        _api_listener_uds_close, inst, _api_listener_uds_destroy);
}

} // extern "C"

namespace apiutil
{

int _api_listener_uds_socket(const char *dir, const char *path, const char *user, const char *group,
                             socket_file *made, GError **error)
{
    int fd = get_fd_from_systemd(path);
    if (fd >= 0) return fd;

    constexpr mode_t kMode = 0660;
    GQuark domain = _api_listener_uds_quark();
    GError *local = nullptr;
    unique_fd sock;
    sockaddr_un addr;
    // A longer path is bound under its first 107 bytes, so the terminator
    // always fits; the checks, mode and owner then go to that name, the one
    // that exists.
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    if (g_mkdir_with_parents(dir, 0770) != 0) {
        int err = errno;
        g_set_error(&local, domain, -1, "Could not create directory \"%s\": %s", dir,
                    g_strerror(err));
        goto fail;
    }
    if (!_api_listener_claim_socket_path(addr.sun_path, SOCK_STREAM, domain, -3, "uds socket",
                                         &local))
        goto fail;
    sock.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        int err = errno;
        g_set_error(&local, domain, -3, "Could not create uds socket %s: %s\n", path,
                    g_strerror(err));
        goto fail;
    }
    // The socket file takes the socket's mode (less the umask) when bind
    // makes it, so it is never more open than 0660, not even for a moment.
    if (fchmod(sock.get(), kMode) != 0)
        g_log(nullptr, kLogWarning, "%sCannot chmod socket for %s: %s", kLogPrefix, path,
              g_strerror(errno));
    // A failed bind is reported like a socket that could not be made: left
    // unchecked, Linux would auto-bind the socket to an abstract name on
    // listen and the mode change would then end the whole daemon.
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        g_set_error(&local, domain, -3, "Could not create uds socket %s: %s\n", path,
                    g_strerror(err));
        goto fail;
    }
    {
        socket_file file{};
        if (!_api_listener_finish_socket_file(addr.sun_path, kMode, user, group, domain, &file,
                                              &local)) {
            _api_listener_remove_socket_file(&file);
            // Owner failures carry the prefix of the owner change, as
            // api_file_set_owner reports them.
            g_prefix_error(&local, "UDS: ");
            goto fail;
        }
        // Connections are taken only once mode and owner are final.
        if (listen(sock.get(), SOMAXCONN) != 0)
            g_log(nullptr, kLogError, "%sCannot listen to fd %d", kLogPrefix, sock.get());
        if (made)
            *made = file;
        else
            g_free(file.path);
    }
    return sock.release();

fail:
    _api_listener_uds_fail(error, local, "%sFailed to prepare listener: %s");
    return -1;
}

int _api_listener_uds_prepare(void *ptr, GError **error)
{
    api_listener_uds *inst = _api_listener_uds_cast(ptr);
    GError *local = nullptr;
    inst->fd = _api_listener_uds_socket(inst->dir, inst->path, inst->user, inst->group, &inst->made,
                                        &local);
    if (local) {
        _api_listener_uds_fail(error, local, "%sFailed to prepare uds listener: %s");
        return -1;
    }
    return 0;
}

int _api_listener_uds_open(void *ptr, GError **error)
{
    return _api_listener_stream_open(&_api_listener_uds_cast(ptr)->sw, error);
}

int _api_listener_uds_close(void *ptr, GError **error)
{
    (void)error;
    return _api_listener_stream_close(&_api_listener_uds_cast(ptr)->sw);
}

void _api_listener_uds_destroy(void *ptr)
{
    api_listener_uds *inst = _api_listener_uds_cast(ptr);
    _api_listener_stream_close(&inst->sw);
    // A descriptor that was prepared but never opened has no channel to
    // close it; it would leak with the instance.
    if (inst->fd >= 0) close(inst->fd);
    _api_listener_remove_socket_file(&inst->made);
    g_free(inst->dir);
    g_free(inst->path);
    g_free(inst->user);
    g_free(inst->group);
    api_listener_callbacks_destroy(&inst->callbacks);
    g_free(inst);
}

} // namespace apiutil
