// The Unix-socket listener end to end on real sockets in a temporary
// directory, with the default main loop running; curl is the HTTP client.
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

namespace
{

using namespace listener_test;
using apiutil::api_listener_uds;

// Reads the mask by setting it and putting it back, as there is no call that just reports it. Not
// for use while another thread creates files.
mode_t current_umask()
{
    mode_t m = umask(022);
    umask(m);
    return m;
}

// Returns a connected descriptor that the caller closes, or -1. With nonblocking set, a full
// backlog makes connect fail at once instead of waiting for an accept.
int connect_unix(const std::string &where, bool nonblocking = false)
{
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most 107 bytes; the zeroed struct supplies the final NUL. A longer path is cut
    // silently, so callers pass the name that was really bound.
    strncpy(a.sun_path, where.c_str(), sizeof(a.sun_path) - 1);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// What bind reports for a socket node on procfs, read off the kernel.
int bind_errno_on_proc()
{
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, "/proc/apiutil-test.sock", sizeof(a.sun_path) - 1);
    int rc = bind(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    // Saved before close, which may change errno. The expected message is built from this value,
    // so the test does not depend on which error the kernel picks.
    int err = rc == 0 ? 0 : errno;
    close(c);
    return err;
}

// Holds at most one listener at a time together with the collector that receives its requests. The
// flags given to Create are what the tests expect to find on those requests.
class Uds : public TempDirTest
{
  protected:
    // Covers tests that stop early with a live listener. Close removes a watch if there is one,
    // destroy then releases the descriptor, and the collector is emptied once nothing can add to
    // it.
    void TearDown() override
    {
        if (listener_) {
            api_listener_close(listener_, nullptr);
            api_listener_destroy(&listener_);
        }
        collector_.clear();
        TempDirTest::TearDown();
    }
    // Only valid while listener_ is set; used to check the stored descriptor.
    api_listener_uds *inst() { return static_cast<api_listener_uds *>(listener_->priv); }
    // Any earlier listener must be destroyed first, since the pointer is simply replaced. The
    // ASSERT ends this helper, not the test that called it.
    void Create(const std::string &dir, const std::string &sock, const char *user = nullptr,
                const char *group = nullptr, uint32_t flags = API_CONN_HTTP)
    {
        listener_ = api_listener_uds_create(dir.c_str(), sock.c_str(), user, group, flags,
                                            collector_.callbacks());
        ASSERT_NE(listener_, nullptr);
    }

    Collector collector_;
    api_listener *listener_ = nullptr;
};

TEST_F(Uds, AcceptedConnectionsBecomeRequestsWithTheListenersFlags)
{
    struct Row {
        const char *name;
        uint32_t flags;
        const char *path; // null: left for the request reader
    };
    // The flags have to arrive on the request unchanged, in combination too. API_CONN_RAW is the
    // case where the path is filled in at accept, with "tcp:"; no head has been read at that
    // point, so for HTTP it is still null.
    static constexpr Row rows[] = {
        {"http", API_CONN_HTTP, nullptr},
        {"raw with no head and shutdown", API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN,
         "tcp:"},
        {"http with no head", API_CONN_HTTP | API_CONN_NO_HEAD, nullptr},
    };
    std::string dir = path("run/uds");
    std::string sock = dir + "/http.sock";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Create(dir, sock, nullptr, nullptr, row.flags);
        GError *err = nullptr;
        ASSERT_EQ(api_listener_prepare(listener_, &err), 0) << (err ? err->message : "");
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        // The first row creates the directory and its parents, the later ones find it in place, so
        // prepare must accept an existing directory. With a umask of 022 the mode is 0750.
        EXPECT_EQ(st.st_mode & 07777, 0770 & ~current_umask());
        ASSERT_EQ(stat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Exact whatever the umask is, unlike the directory's mode.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_EQ(api_listener_open(listener_, nullptr), 0);

        // Connects before the main loop has run. The kernel completes the connection from the
        // backlog, so a single thread can be client and server here; the accept happens inside
        // run_until.
        int c = connect_unix(sock);
        ASSERT_GE(c, 0);
        ASSERT_TRUE(run_until([&] { return !collector_.requests.empty(); }));
        apireq *r = collector_.requests.back();
        EXPECT_EQ(r->conn_flags, row.flags);
        if (row.path)
            EXPECT_STREQ(r->path, row.path);
        else
            EXPECT_EQ(r->path, nullptr);
        // Nothing has been read from the connection yet, so there is no data to point at.
        EXPECT_EQ(r->http_env, nullptr);
        EXPECT_EQ(r->request_buf, nullptr);
        // The descriptor is the accepted connection, blocking and private.
        EXPECT_EQ(fcntl(r->fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(r->fd, F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(write(c, "ping", 4), 4);
        char got[4];
        ASSERT_EQ(read(r->fd, got, 4), 4);
        EXPECT_EQ(std::string(got, 4), "ping");
        apireq_free(r);
        collector_.requests.pop_back();
        char byte;
        // The end of the stream shows that apireq_free closed the accepted descriptor and that the
        // listener kept no copy of it.
        EXPECT_EQ(read(c, &byte, 1), 0);
        close(c);
        // Done inside the loop, as the next Create would otherwise overwrite a live listener.
        api_listener_close(listener_, nullptr);
        api_listener_destroy(&listener_);
    }
}

// curl runs as a child process while this one runs the main loop, takes the request and plays the
// worker that answers it.
TEST_F(Uds, CurlGetsTheAnswerWrittenToTheRequest)
{
    if (!g_file_test("/usr/bin/curl", G_FILE_TEST_IS_EXECUTABLE))
        GTEST_SKIP() << "curl is not installed";
    std::string sock = path("http.sock");
    Create(dir_, sock);
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    ASSERT_EQ(api_listener_open(listener_, nullptr), 0);

    // The host in the URL only fills the Host header, because --unix-socket decides where curl
    // connects. The time limit makes curl exit even if no answer comes, so the reads and the wait
    // below come to an end.
    const char *argv[] = {"/usr/bin/curl",
                          "-s",
                          "--max-time",
                          "20",
                          "--unix-socket",
                          sock.c_str(),
                          "http://localhost/api/doors?format=json",
                          nullptr};
    GPid pid;
    int out_fd = -1;
    GError *err = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would take care of the exit status itself, and the
    // waitpid below would have no child to report on.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                         &out_fd, nullptr, &err))
        << err->message;
    ASSERT_TRUE(run_until([&] { return !collector_.requests.empty(); }));
    apireq *r = collector_.requests.back();
    // Read the head as the worker would, then answer.
    std::string head;
    char buf[1024];
    // A stream read may return any part of the head, so the pieces are collected until the blank
    // line. A result of 0 or less means curl gave up, and the ASSERT ends the test instead of
    // looping.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(r->fd, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        head.append(buf, static_cast<size_t>(n));
    }
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(head.rfind("GET /api/doors?format=json HTTP/1.1\r\n", 0), 0u) << head;
    // The length 11 counts the body {"ok":true}: 2 braces, 4 for "ok" with its quotes, 1 colon and
    // 4 for true. The writes below use sizeof minus 1 to leave out the literal's NUL.
    const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    ASSERT_EQ(write(r->fd, answer, sizeof(answer) - 1), static_cast<ssize_t>(sizeof(answer) - 1));
    apireq_free(r);
    collector_.requests.pop_back();

    std::string out;
    // Reads to the end of the pipe before waiting for the child. The other order could hang if
    // curl had more output than the pipe holds.
    for (;;) {
        ssize_t n = read(out_fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(out_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    EXPECT_EQ(out, "{\"ok\":true}");
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The error gains one "UDS: " at each level it passes through on its way up, and the two log lines
// show it at different depths.
TEST_F(Uds, PrepareFailuresStackTheirPrefixes)
{
    std::string file = path("plain");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "x", 1, nullptr));
    std::string busy = path("busy");
    ASSERT_EQ(g_mkdir(busy.c_str(), 0700), 0);
    ASSERT_TRUE(g_file_set_contents((busy + "/inside").c_str(), "x", 1, nullptr));
    std::string sock = path("u.sock");
    struct Row {
        const char *name;
        std::string dir, sock;
        const char *user, *group;
        int code;
        std::string message; // without prefixes
        // Failures of the directory, the stale file and the bind pass two levels. The owner step
        // is a call further down, so its errors carry a third prefix.
        int prefixes;
    };
    const Row rows[] = {
        {"directory under a file", file + "/sub", file + "/sub/u.sock", nullptr, nullptr, -1,
         "Could not create directory \"" + file + "/sub\": Not a directory", 2},
        {"stale path is a directory", dir_, busy, nullptr, nullptr, -2,
         "Could not remove file '" + busy + "': Is a directory", 2},
        // procfs refuses socket nodes even to root; the daemon must get an
        // error back instead of ending in the mode change.
        {"bind refused", "/proc", "/proc/apiutil-test.sock", nullptr, nullptr, -3,
         "Could not create uds socket /proc/apiutil-test.sock: " +
             std::string(g_strerror(bind_errno_on_proc())) + "\n",
         2},
        {"unknown user", dir_, sock, "no-such-user-x", "", -4,
         "Couldn't get uid for user \"no-such-user-x\".\n", 3},
        {"unknown group", dir_, sock, nullptr, "no-such-group-x", -5,
         "Couldn't get gid for group \"no-such-group-x\".\n", 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log_recorder log;
        // Counted before Create, so the comparison at the end of the row covers whatever creating
        // and preparing the listener opened.
        int fds = open_fd_count();
        Create(row.dir, row.sock, row.user, row.group);
        GError *err = nullptr;
        EXPECT_EQ(api_listener_prepare(listener_, &err), -1);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->domain, g_quark_from_string("RPROXY"));
        EXPECT_EQ(err->domain, _api_listener_uds_quark());
        EXPECT_EQ(err->code, row.code);
        std::string prefix;
        for (int i = 0; i < row.prefixes; i++)
            prefix += "UDS: ";
        EXPECT_EQ(std::string(err->message), prefix + row.message);
        // Each "UDS: " is 5 characters, so 10 cuts off two of them. Two prefixes leave an empty
        // string, three leave "UDS: ". A row with fewer than two would make substr throw.
        std::string inner = prefix.substr(10); // what create_unixsocket received
        EXPECT_TRUE(log.has(kLevelInternal, "Failed to prepare listener: " + inner + row.message));
        EXPECT_TRUE(
            log.has(kLevelInternal, "Failed to prepare uds listener: UDS: " + inner + row.message));
        // Also true for the owner rows, where the socket did exist for a while. The transfer
        // listener differs here: it keeps its descriptor after such a failure.
        EXPECT_EQ(inst()->fd, -1);
        // The socket made before the owner step is closed again.
        EXPECT_EQ(open_fd_count(), fds);
        g_error_free(err);
        api_listener_destroy(&listener_);
    }
}

TEST_F(Uds, SocketCreationFailureIsCodeMinusThree)
{
    std::string sock = path("u.sock");
    // Run in a child because the lowered limit would break later work in the test process. The
    // checks are returned as numbers: 1 for no failure reported, 2 for a wrong code, 3 for a wrong
    // message.
    int rc = run_in_child([&] {
        log_recorder log;
        // No descriptor left for the socket.
        rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        // A limit of 0 leaves the open descriptors usable but makes the next socket call fail with
        // EMFILE. The hard limit is passed back as it was.
        lim.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &lim);
        GError *err = nullptr;
        int fd = api_listener_create_unixsocket(dir_.c_str(), sock.c_str(), nullptr, nullptr, &err);
        if (fd != -1 || !err) return 1;
        if (err->code != -3) return 2;
        // One prefix, since the function is called directly and no listener level adds its own.
        std::string want = "UDS: Could not create uds socket " + sock + ": Too many open files\n";
        if (want != err->message) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// The function reports through the error alone, so a null error is its success. Null and empty
// names both mean "leave this id as it is".
TEST_F(Uds, FileOwnerChanges)
{
    std::string file = path("f");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "x", 1, nullptr));
    std::string missing = path("missing");
    struct Row {
        const char *name;
        std::string path;
        const char *user, *group;
        int code; // 0 = no error
        std::string message;
    };
    // The missing file shows that chown is called even when both names are empty: it has nothing
    // to change but still fails. Its message ends in "to :", the colon between two empty names.
    const Row rows[] = {
        {"null names", file, nullptr, nullptr, 0, ""},
        {"empty names", file, "", "", 0, ""},
        {"own user by name", file, getpwuid(geteuid())->pw_name, nullptr, 0, ""},
        {"unknown user", file, "no-such-user-x", nullptr, -4,
         "UDS: Couldn't get uid for user \"no-such-user-x\".\n"},
        {"unknown group", file, "", "no-such-group-x", -5,
         "UDS: Couldn't get gid for group \"no-such-group-x\".\n"},
        {"missing file", missing, "", "", -6, "UDS: Couldn't chown " + missing + " to :"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log_recorder log;
        GError *err = nullptr;
        api_file_set_owner(row.path.c_str(), row.user, row.group, &err);
        if (row.code == 0) {
            EXPECT_EQ(err, nullptr) << err->message;
        } else {
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->domain, _api_listener_uds_quark());
            EXPECT_EQ(err->code, row.code);
            EXPECT_EQ(std::string(err->message), row.message);
            g_error_free(err);
        }
        // The function leaves logging to its callers, even when it fails.
        EXPECT_TRUE(log.lines().empty());
        struct stat st;
        // Looks at the real file and not at row.path, which does not exist in the last row.
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

// Root may change any owner, so the refusal can be seen only after giving up root, and that has to
// happen in a child because it cannot be undone.
TEST_F(Uds, RefusedChownIsCodeMinusSix)
{
    passwd *pw = getpwnam("nobody");
    if (geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the nobody user";
    uid_t nobody = pw->pw_uid;
    gid_t nobody_gid = pw->pw_gid;
    std::string file = path("f");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "x", 1, nullptr));
    int rc = run_in_child([&] {
        // The group goes first: after setuid the process would no longer be allowed to change it.
        // The result 9 keeps a failed setup apart from a failed check.
        if (setgid(nobody_gid) != 0 || setuid(nobody) != 0) return 9;
        GError *err = nullptr;
        // Both names resolve, so the lookups pass and the error comes from chown itself. The
        // message holds no errno text, so it is the same whether the file or a directory above it
        // denies access.
        api_file_set_owner(file.c_str(), "root", "root", &err);
        if (!err || err->code != -6) return 1;
        return std::string(err->message) == "UDS: Couldn't chown " + file + " to root:root" ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

// sun_path has 108 bytes, one of them for the NUL. This listener shortens the path, while the
// transfer listener reports a long one as an error.
TEST_F(Uds, LongPathIsBoundUnderItsFirst107Bytes)
{
    std::string sock = dir_ + "/";
    // Pads the whole path to 120 bytes. The directory has to be shorter than 107 bytes, so that
    // the cut falls among the p's and the node still lands in the temporary directory.
    sock += std::string(120 - sock.size(), 'p');
    ASSERT_EQ(sock.size(), 120u);
    std::string bound = sock.substr(0, 107);
    Create(dir_, sock);
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(bound.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mode has to be set under the shortened name as well; a chmod on the full path would find
    // no file.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(api_listener_open(listener_, nullptr), 0);
    int c = connect_unix(bound);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(run_until([&] { return !collector_.requests.empty(); }));
    // The request stays in the collector and is left for TearDown to clear.
    close(c);
}

// Prepare alone already listens, so clients can connect before the listener is opened.
TEST_F(Uds, BacklogHoldsManyWaitingConnections)
{
    std::string sock = path("busy.sock");
    Create(dir_, sock);
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    // Not watched: nothing accepts.  A backlog of 4 would refuse the sixth.
    std::vector<int> clients;
    for (int i = 0; i < 64; i++) {
        // Nonblocking, because with nobody accepting, a blocking connect on a full backlog would
        // hang the test instead of failing it.
        int c = connect_unix(sock, true);
        EXPECT_GE(c, 0) << "connection " << i << ": " << strerror(errno);
        if (c >= 0) clients.push_back(c);
    }
    for (int c : clients)
        close(c);
}

// Close undoes only what open did; the socket from prepare stays with the instance until destroy.
// The count is taken after Create, so the one extra descriptor is the socket.
TEST_F(Uds, CloseOfAPreparedListenerKeepsTheDescriptorUntilDestroy)
{
    Create(dir_, path("u.sock"));
    int fds = open_fd_count();
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    int fd = inst()->fd;
    EXPECT_EQ(api_listener_close(listener_, nullptr), 0);
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    EXPECT_EQ(open_fd_count(), fds + 1);
    api_listener_destroy(&listener_);
    EXPECT_EQ(open_fd_count(), fds);
}

// Open does not prepare by itself: with no descriptor stored it fails. The caller's error has one
// prefix and the log line has none.
TEST_F(Uds, OpenWithoutADescriptorFails)
{
    Create(path("x"), path("x/u.sock"));
    log_recorder log;
    GError *err = nullptr;
    EXPECT_EQ(api_listener_open(listener_, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->domain, _api_listener_uds_quark());
    EXPECT_EQ(err->code, -5);
    EXPECT_STREQ(err->message, "UDS: Failed to open io channel");
    EXPECT_TRUE(log.has(kLevelInternal, "Failed to open uds listener: Failed to open io channel"));
    g_error_free(err);
}

// Calls the watch function directly, without a main loop or a listener. It has to return true
// after a failure, since GLib removes a watch whose function returns false and one bad accept
// would then end the listening.
TEST_F(Uds, FailedAcceptIsLoggedAndMakesNoRequest)
{
    // A socket that does not listen: every accept fails.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    GIOChannel *ch = g_io_channel_unix_new(s);
    log_recorder log;
    // No listener takes over these callbacks, so the test destroys them itself further down.
    api_listener_callbacks *cbs = collector_.callbacks();
    EXPECT_TRUE(api_listener_socket_on_iowatch(ch, G_IO_IN, cbs, API_CONN_HTTP));
    // A hang-up is handled like readiness: an accept is tried, which accounts for the second log
    // line.
    EXPECT_TRUE(api_listener_socket_on_iowatch(ch, G_IO_HUP, cbs, API_CONN_HTTP));
    EXPECT_EQ(log.count(kLevelInternal, "accept failed"), 2);
    EXPECT_TRUE(collector_.requests.empty());
    api_listener_callbacks_destroy(&cbs);
    // A channel made from a descriptor does not close it when released unless told to, so the
    // socket is closed separately afterwards.
    g_io_channel_unref(ch);
    close(s);
}

} // namespace
