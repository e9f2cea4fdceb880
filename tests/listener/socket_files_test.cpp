// The socket files of the Unix listeners: their mode whatever the umask, a
// path where a server still answers refused, a stale file replaced, the
// files removed by destroy (and only those), owner changes that never follow
// a link, and the example daemon started twice on the same paths.
#include "support.h"

#include "emulator.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace listener_test;

enum class kind { uds, transfer };

struct kind_row {
    const char *name;
    kind k;
    int type;
    const char *what; // the socket's name in the refusal
    const char *prefix;
};

constexpr kind_row kKinds[] = {
    {"uds", kind::uds, SOCK_STREAM, "Could not create uds socket ", "UDS: "},
    {"transfer", kind::transfer, SOCK_DGRAM, "Could not create socket ", "Transfer: "},
};

api_listener *make(const kind_row &row, const std::string &dir, const std::string &path,
                   Collector &c, const char *user = nullptr, const char *group = nullptr)
{
    if (row.k == kind::uds)
        return api_listener_uds_create(dir.c_str(), path.c_str(), user, group, API_CONN_HTTP,
                                       c.callbacks());
    return api_listener_transfer_create(dir.c_str(), path.c_str(), user, group, c.callbacks());
}

bool answers(const std::string &path, int type)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A socket file nobody listens on: bound, then closed.
void make_stale(const std::string &path, int type)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
}

class SocketFiles : public TempDirTest
{
};

// bind masks the socket's mode with the umask; the file still ends up
// 0660 exactly, with 0 as with masks that take bits away.
TEST_F(SocketFiles, ModeIsExactWhateverTheUmask)
{
    for (const kind_row &row : kKinds) {
        for (mode_t mask : {0000, 0022, 0077}) {
            SCOPED_TRACE(std::string(row.name) + " umask " + std::to_string(mask));
            Collector c;
            std::string p = path(std::string(row.name) + ".sock");
            mode_t old = umask(mask);
            api_listener *l = make(row, dir_, p, c);
            int rc = api_listener_prepare(l, nullptr);
            umask(old);
            ASSERT_EQ(rc, 0);
            struct stat st;
            ASSERT_EQ(lstat(p.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0660u);
            api_listener_destroy(&l);
        }
    }
}

// A second listener on the path of a running one fails with the kind's
// bind code and names the path; the first keeps its file and answers.
TEST_F(SocketFiles, PathOfALiveSocketIsRefused)
{
    for (const kind_row &row : kKinds) {
        SCOPED_TRACE(row.name);
        Collector c1, c2;
        std::string p = path(std::string(row.name) + ".sock");
        api_listener *first = make(row, dir_, p, c1);
        ASSERT_EQ(api_listener_prepare(first, nullptr), 0);
        ASSERT_EQ(api_listener_open(first, nullptr), 0);
        ino_t before = inode_of(p);

        log_recorder log;
        api_listener *second = make(row, dir_, p, c2);
        GError *err = nullptr;
        EXPECT_NE(api_listener_prepare(second, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->code, -3);
        EXPECT_NE(std::string(err->message).find(row.what + p + ": "), std::string::npos)
            << err->message;
        EXPECT_EQ(std::string(err->message).rfind(row.prefix, 0), 0u) << err->message;
        g_error_free(err);
        api_listener_destroy(&second);

        // The refused listener removed nothing of the running one's.
        EXPECT_EQ(inode_of(p), before);
        EXPECT_TRUE(answers(p, row.type));
        api_listener_destroy(&first);
    }
}

// What a crashed server left, a socket file nobody listens on, is taken
// over, as is any other file that is not a directory; destroy then removes
// the file the listener made.
TEST_F(SocketFiles, StaleFilesAreReplacedAndMadeFilesRemoved)
{
    for (const kind_row &row : kKinds) {
        for (bool socket_file : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (socket_file ? " stale socket" : " plain file"));
            std::string p = path(std::string(row.name) + ".sock");
            if (socket_file) {
                make_stale(p, row.type);
            } else {
                ASSERT_TRUE(g_file_set_contents(p.c_str(), "x", 1, nullptr));
            }
            Collector c;
            api_listener *l = make(row, dir_, p, c);
            ASSERT_EQ(api_listener_prepare(l, nullptr), 0);
            ASSERT_EQ(api_listener_open(l, nullptr), 0);
            EXPECT_TRUE(answers(p, row.type));
            api_listener_close(l, nullptr);
            api_listener_destroy(&l);
            EXPECT_FALSE(g_file_test(p.c_str(), G_FILE_TEST_EXISTS));
        }
    }
}

// Destroy removes its own file only: one that took the name since stays.
TEST_F(SocketFiles, DestroyLeavesAFileThatReplacedItsOwn)
{
    for (const kind_row &row : kKinds) {
        SCOPED_TRACE(row.name);
        std::string p = path(std::string(row.name) + ".sock");
        Collector c;
        api_listener *l = make(row, dir_, p, c);
        ASSERT_EQ(api_listener_prepare(l, nullptr), 0);
        ASSERT_EQ(unlink(p.c_str()), 0);
        make_stale(p, row.type);
        api_listener_destroy(&l);
        EXPECT_TRUE(g_file_test(p.c_str(), G_FILE_TEST_EXISTS));
        unlink(p.c_str());
    }
}

// Whoever may write the socket's directory can put a link where the
// socket file is expected; the owner change must never reach through it.
class OwnerLinks : public TempDirTest
{
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
        passwd *pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody";
        nobody_ = pw->pw_uid;
        target_ = path("target");
        ASSERT_TRUE(g_file_set_contents(target_.c_str(), "secret", 6, nullptr));
    }
    uid_t owner_of(const std::string &p, bool follow) const
    {
        struct stat st;
        int rc = follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st);
        return rc == 0 ? st.st_uid : static_cast<uid_t>(-2);
    }
    uid_t nobody_ = 0;
    std::string target_;
};

TEST_F(OwnerLinks, OwnerChangeOfALinkLeavesItsTarget)
{
    std::string link = path("link");
    ASSERT_EQ(symlink(target_.c_str(), link.c_str()), 0);
    GError *err = nullptr;
    api_file_set_owner(link.c_str(), "nobody", nullptr, &err);
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    g_clear_error(&err);
    EXPECT_EQ(owner_of(target_, true), 0u);
    EXPECT_EQ(owner_of(link, false), nobody_);
}

// A link where a socket file was bound: the completion refuses it and
// changes nothing; a link at the path before prepare is removed, not
// followed, and the socket takes its place.
TEST_F(OwnerLinks, SocketCompletionRefusesALink)
{
    std::string link = path("bound.sock");
    ASSERT_EQ(symlink(target_.c_str(), link.c_str()), 0);
    apiutil::socket_file made{};
    GError *err = nullptr;
    EXPECT_FALSE(apiutil::_api_listener_finish_socket_file(
        link.c_str(), 0660, "nobody", nullptr, g_quark_from_static_string("test"), &made, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, -6);
    g_error_free(err);
    EXPECT_EQ(made.path, nullptr);
    EXPECT_EQ(owner_of(target_, true), 0u);
    struct stat st;
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0660u);

    for (const kind_row &row : kKinds) {
        SCOPED_TRACE(row.name);
        std::string p = path(std::string(row.name) + ".sock");
        ASSERT_EQ(symlink(target_.c_str(), p.c_str()), 0);
        Collector c;
        api_listener *l = make(row, dir_, p, c, "nobody", nullptr);
        ASSERT_EQ(api_listener_prepare(l, nullptr), 0);
        EXPECT_EQ(owner_of(target_, true), 0u);
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, nobody_);
        api_listener_destroy(&l);
    }
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(target_.c_str(), &text, nullptr, nullptr));
    EXPECT_STREQ(text, "secret");
    g_free(text);
}

// The example daemon started a second time on the sockets of a running
// one: it names the path it cannot have and ends with a failure, and the
// first keeps serving.  After the first stops its files are gone.
class SecondDaemon : public TempDirTest
{
  protected:
    static std::string daemon_path()
    {
        const char *env = g_getenv("APIUTIL_BINARY_DIR");
        return std::string(env && *env ? env : APIUTIL_BINARY_DIR) +
               "/examples/door-registry/door-registry";
    }

    // Starts the daemon; its standard output and error come back on *out.
    GPid spawn(const std::string &transfer, const std::string &http, int *out)
    {
        std::string bin = daemon_path();
        const char *own[] = {bin.c_str(),
                             "--transfer-socket",
                             transfer.c_str(),
                             "--http-socket",
                             http.c_str(),
                             "--listen",
                             "",
                             nullptr};
        std::vector<char *> argv = apiutil_test::target_argv(own);
        GPid pid = 0;
        int err = -1;
        GError *error = nullptr;
        if (!g_spawn_async_with_pipes(
                nullptr, argv.data(), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
                nullptr, &pid, nullptr, out, &err, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return 0;
        }
        // One stream to read: standard error joins standard output.
        err_ = err;
        return pid;
    }

    // Reads fd until want appears or the stream ends; all read so far.
    static std::string read_until(int fd, const std::string &want)
    {
        std::string seen;
        char buf[512];
        for (;;) {
            if (!want.empty() && seen.find(want) != std::string::npos) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        return seen;
    }

    static int wait_exit(GPid pid)
    {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        g_spawn_close_pid(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int err_ = -1;
};

TEST_F(SecondDaemon, IsRefusedWithThePathAndTheFirstKeepsServing)
{
    if (!g_file_test(daemon_path().c_str(), G_FILE_TEST_IS_EXECUTABLE))
        GTEST_SKIP() << "example daemon not built";
    std::string transfer = path("run/doord.sock"), http = path("run/doord-http.sock");
    int out1 = -1;
    GPid first = spawn(transfer, http, &out1);
    ASSERT_NE(first, 0);
    int err1 = err_;
    ASSERT_NE(read_until(out1, "door-registry: ready").find("door-registry: ready"),
              std::string::npos);

    struct row {
        const char *name;
        std::string transfer, http, named;
    };
    const row rows[] = {
        {"same transfer socket", transfer, path("run/other-http.sock"), transfer},
        {"same HTTP socket", path("run/other.sock"), http, http},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int out2 = -1;
        GPid second = spawn(r.transfer, r.http, &out2);
        ASSERT_NE(second, 0);
        int err2 = err_;
        std::string said = read_until(out2, "");
        std::string complained = read_until(err2, "");
        close(out2);
        close(err2);
        int status = wait_exit(second);
        EXPECT_NE(status, 0);
        EXPECT_EQ(said.find("ready"), std::string::npos) << said;
        // The daemon names the path; the library's reason may come on either
        // stream.
        EXPECT_NE(complained.find(r.named), std::string::npos) << complained;
        std::string both = said + complained;
        EXPECT_NE(both.find("in use by a running server"), std::string::npos) << both;
    }
    EXPECT_TRUE(answers(transfer, SOCK_DGRAM));
    EXPECT_TRUE(answers(http, SOCK_STREAM));

    kill(first, SIGTERM);
    read_until(out1, "door-registry: stopped");
    close(out1);
    close(err1);
    EXPECT_EQ(wait_exit(first), 0);
    EXPECT_FALSE(g_file_test(transfer.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(http.c_str(), G_FILE_TEST_EXISTS));
}

} // namespace
