// The Unix-socket HTTP listener: a stream socket in a directory of its own,
// through which the device's web server passes requests on.  Also the owner
// and group change that the transfer listener shares.  Set-up runs on the
// thread that builds the server; accepts run on the main-loop thread.
#include "listener/listener.h"

#include "foundation/common.h"

#include <glib/gstdio.h>
#include <grp.h>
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

bool _api_listener_set_owner(const char *path, const char *user, const char *group, GQuark domain,
                             GError **error)
{
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (user && *user && !_api_listener_uds_lookup_uid(user, &uid)) {
        g_set_error(error, domain, -4, "Couldn't get uid for user \"%s\".\n", user);
        return false;
    }
    if (group && *group && !_api_listener_uds_lookup_gid(group, &gid)) {
        g_set_error(error, domain, -5, "Couldn't get gid for group \"%s\".\n", group);
        return false;
    }
    if (chown(path, uid, gid) != 0) {
        g_set_error(error, domain, -6, "Couldn't chown %s to %s:%s", path, user ? user : "",
                    group ? group : "");
        return false;
    }
    return true;
}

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
    int fd = get_fd_from_systemd(path);
    if (fd >= 0) return fd;

    GError *local = nullptr;
    unique_fd sock;
    sockaddr_un addr;
    if (g_mkdir_with_parents(dir, 0770) != 0) {
        int err = errno;
        g_set_error(&local, _api_listener_uds_quark(), -1, "Could not create directory \"%s\": %s",
                    dir, g_strerror(err));
        goto fail;
    }
    if (g_unlink(path) != 0 && errno != ENOENT) {
        int err = errno;
        g_set_error(&local, _api_listener_uds_quark(), -2, "Could not remove file '%s': %s", path,
                    g_strerror(err));
        goto fail;
    }
    sock.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        int err = errno;
        g_set_error(&local, _api_listener_uds_quark(), -3, "Could not create uds socket %s: %s\n",
                    path, g_strerror(err));
        goto fail;
    }

    // A longer path is bound under its first 107 bytes, so the terminator
    // always fits; the mode and owner then go to that name, the one that
    // exists.
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    g_unlink(addr.sun_path);
    // A failed bind is reported like a socket that could not be made: left
    // unchecked, Linux would auto-bind the socket to an abstract name on
    // listen and the mode change would then end the whole daemon.
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        g_set_error(&local, _api_listener_uds_quark(), -3, "Could not create uds socket %s: %s\n",
                    path, g_strerror(err));
        goto fail;
    }
    if (listen(sock.get(), SOMAXCONN) != 0)
        g_log(nullptr, kLogError, "%sCannot listen to fd %d", kLogPrefix, sock.get());
    if (chmod(addr.sun_path, 0660) != 0)
        g_log(nullptr, kLogError, "%sCannot chmod %s", kLogPrefix, addr.sun_path);

    api_file_set_owner(addr.sun_path, user, group, &local);
    if (local) goto fail;
    return sock.release();

fail:
    _api_listener_uds_fail(error, local, "%sFailed to prepare listener: %s");
    return -1;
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

int _api_listener_uds_prepare(void *ptr, GError **error)
{
    api_listener_uds *inst = _api_listener_uds_cast(ptr);
    GError *local = nullptr;
    inst->fd =
        api_listener_create_unixsocket(inst->dir, inst->path, inst->user, inst->group, &local);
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
    g_free(inst->dir);
    g_free(inst->path);
    g_free(inst->user);
    g_free(inst->group);
    api_listener_callbacks_destroy(&inst->callbacks);
    g_free(inst);
}

} // namespace apiutil
