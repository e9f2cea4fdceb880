// A server in a process that may start no more threads: requests are still
// answered (by the thread that runs, or with the 500 page when none does),
// and nothing aborts.  The server runs in a fresh copy of this program
// (fork alone would inherit GLib's record of threads the child does not
// have), whose task limit is one: itself.  As root the child first becomes
// nobody, since root is not held to the limit.
#include "apiutil.h"

#include "emulator.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int kStatusFd = 3;  // child -> parent: "r" ready, "h" handling, "q" a start failed
constexpr int kControlFd = 4; // parent -> child: a byte per gated answer; end = stop
constexpr int kWaitMs = 60000;

void limit_tasks()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(20);
    }
    rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(21);
}

void tell_parent(char what)
{
    if (write(kStatusFd, &what, 1) != 1) _exit(22);
}

// A failed start is told once the parent has heard that the child serves:
// one before (the server's first worker) waits until then.  Failures are
// logged on the threads that try the start.
std::atomic<bool> g_told_ready{false};
std::atomic<bool> g_start_failed_early{false};

void on_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    if ((level & G_LOG_LEVEL_ERROR) || (level & G_LOG_LEVEL_CRITICAL)) _exit(23);
    if (!strstr(message, "Could not start a request thread")) return;
    if (g_told_ready.load()) {
        tell_parent('q');
        return;
    }
    g_start_failed_early = true;
    // Ready may have been told meanwhile, without this one.
    if (g_told_ready.load() && g_start_failed_early.exchange(false)) tell_parent('q');
}

void tell_ready()
{
    tell_parent('r');
    g_told_ready = true;
    if (g_start_failed_early.exchange(false)) tell_parent('q');
}

// Answers after the parent lets it; by the first call the right to start
// threads is gone, so this one is the only thread the pool has.
int gated_handler(apireq *req, api_server *, void *data)
{
    bool *first = static_cast<bool *>(data);
    if (*first) {
        *first = false;
        limit_tasks();
        tell_parent('h');
    }
    char byte;
    pollfd p{kControlFd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1 || read(kControlFd, &byte, 1) != 1) return 4;
    write_timed(req->fd, "HTTP/1.0 200 OK\r\n\r\nserved", 25);
    return API_RESULT_DONE;
}

gboolean on_control(GIOChannel *, GIOCondition, gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return FALSE;
}

// The child: serves path until the parent closes the control pipe.
// "none": no thread can ever start; "one": the first request's thread runs.
[[noreturn]] void child_main(const char *mode)
{
    std::string dir = getenv("APIUTIL_THREAD_DIR");
    std::string path = dir + "/http.sock";
    g_log_set_default_handler(on_log, nullptr);
    bool one = strcmp(mode, "one") == 0;
    api_server *server =
        api_uds_http_server_create(dir.c_str(), path.c_str(), nullptr, nullptr, nullptr);
    if (!server) _exit(24);
    static bool first = true;
    api_request_add_handler(server, "/gate", gated_handler, &first);
    // "none": not even the worker that a server starts to wait for its
    // first connection can start; otherwise that one runs, and no other.
    if (!one && strcmp(mode, "stuck") != 0) limit_tasks();
    if (!api_server_start(server, 4)) _exit(25);
    limit_tasks();
    if (strcmp(mode, "stuck") == 0) {
        // A request that got into the queue while no thread could start
        // (what a start that fails after the probe succeeded leaves).
        tell_ready();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(26);
        apireq *req = apireq_new();
        req->fd = sv[0];
        req->conn_flags = API_CONN_HTTP;
        if (g_thread_pool_push(server->pool, req, nullptr)) _exit(27);
        api_server_done(server);
        tell_parent('d');
        _exit(0);
    }
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel *control = g_io_channel_unix_new(kControlFd);
    // In "one" the handler reads the control bytes; the loop only watches
    // for the end of the pipe.
    g_io_add_watch(control, one ? G_IO_HUP : static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                   on_control, loop);
    tell_ready();
    g_main_loop_run(loop);
    api_server_done(server);
    _exit(0);
}

class ThreadStart : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(tree_.path.empty());
        dir_ = tree_.path;
        path_ = tree_.file("http.sock");
    }
    void TearDown() override
    {
        if (control_ >= 0) close(control_);
        if (status_ >= 0) close(status_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the child in mode and waits until it serves.
    void start(const char *mode)
    {
        int status[2], control[2];
        ASSERT_EQ(pipe2(status, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
        gchar *self = g_file_read_link("/proc/self/exe", nullptr);
        ASSERT_NE(self, nullptr);
        std::string filter =
            std::string("--gtest_filter=") +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (dup2(status[1], kStatusFd) < 0 || dup2(control[0], kControlFd) < 0) _exit(30);
            setenv("APIUTIL_THREAD_CHILD", mode, 1);
            setenv("APIUTIL_THREAD_DIR", dir_.c_str(), 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            const char *own[] = {self, filter.c_str(), nullptr};
            std::vector<char *> argv = apiutil_test::target_argv(own);
            execvp(argv[0], argv.data());
            _exit(31);
        }
        g_free(self);
        close(status[1]);
        close(control[0]);
        status_ = status[0];
        control_ = control[1];
        ASSERT_EQ(next_status(), 'r');
    }

    char next_status()
    {
        pollfd p{status_, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, kWaitMs) != 1 || read(status_, &c, 1) != 1) return 0;
        return c;
    }

    int connect_and_send()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        // A refused request may be answered and closed before it is read:
        // a failed send is no failure here, the answer is what counts.
        const char request[] = "GET /gate HTTP/1.0\r\n\r\n";
        ssize_t n = send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        (void)n;
        return fd;
    }

    static std::string read_answer(int fd)
    {
        std::string out;
        char buf[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) != 1) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }

    // Closes the control pipe and returns the child's exit status.
    int stop()
    {
        close(control_);
        control_ = -1;
        int status = 0;
        pid_t done = waitpid(pid_, &status, 0);
        pid_ = -1;
        if (done < 0) return -1;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }

    apiutil_test::temp_tree tree_{"thrtest"};
    std::string dir_, path_;
    pid_t pid_ = -1;
    int status_ = -1, control_ = -1;
};

TEST_F(ThreadStart, NoThreadAtAllAnswersWithTheServerErrorPage)
{
    if (const char *mode = getenv("APIUTIL_THREAD_CHILD")) child_main(mode);
    start("none");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        int fd = connect_and_send();
        ASSERT_GE(fd, 0);
        std::string answer = read_answer(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.0 500 Server Error\r\n", 0), 0u) << answer;
    }
    EXPECT_EQ(next_status(), 'q');
    EXPECT_EQ(stop(), 0);
}

TEST_F(ThreadStart, QueuedRequestIsServedByTheRunningThread)
{
    if (const char *mode = getenv("APIUTIL_THREAD_CHILD")) child_main(mode);
    start("one");
    int first = connect_and_send();
    ASSERT_GE(first, 0);
    // The worker that took the first request could start no other to wait
    // for the next connection.
    char told[2] = {next_status(), next_status()};
    std::sort(told, told + 2);
    ASSERT_EQ(std::string(told, 2), "hq");
    int second = connect_and_send();
    ASSERT_GE(second, 0);
    // The second request waits for the one thread there is.
    ASSERT_EQ(write(control_, "ab", 2), 2);
    EXPECT_EQ(read_answer(first), "HTTP/1.0 200 OK\r\n\r\nserved");
    EXPECT_EQ(read_answer(second), "HTTP/1.0 200 OK\r\n\r\nserved");
    EXPECT_EQ(stop(), 0);
}

// Teardown cannot wait for a queue that no thread will ever work off: it
// gives the stranded request up and returns.
TEST_F(ThreadStart, DoneReturnsWithARequestNoThreadCanTake)
{
    if (const char *mode = getenv("APIUTIL_THREAD_CHILD")) child_main(mode);
    start("stuck");
    EXPECT_EQ(next_status(), 'd');
    EXPECT_EQ(stop(), 0);
}

// GLib's limit of parked threads is the whole process's: each started
// server raises it by the one worker it keeps waiting, and gives that back
// when done; a limit the program set itself stays the floor.
TEST_F(ThreadStart, ParkedThreadLimitFollowsTheStartedServers)
{
    const int before = g_thread_pool_get_max_unused_threads();
    auto make = [&](const char *name, int threads) {
        std::string p = dir_ + "/" + name;
        api_server *s =
            api_uds_http_server_create(dir_.c_str(), p.c_str(), nullptr, nullptr, nullptr);
        EXPECT_NE(s, nullptr);
        return api_server_start(s, threads);
    };
    // Three servers over a limit of nothing: room for their three waiters.
    g_thread_pool_set_max_unused_threads(0);
    api_server *three = make("a.sock", 3);
    api_server *five = make("b.sock", 5);
    api_server *any = make("c.sock", -1);
    EXPECT_EQ(g_thread_pool_get_max_unused_threads(), 3);
    api_server_done(five);
    EXPECT_EQ(g_thread_pool_get_max_unused_threads(), 2);
    api_server_done(any);
    api_server_done(three);
    EXPECT_EQ(g_thread_pool_get_max_unused_threads(), 0);

    // The program's own choice is kept below what the servers ask.
    g_thread_pool_set_max_unused_threads(6);
    api_server *two = make("a.sock", 2);
    EXPECT_EQ(g_thread_pool_get_max_unused_threads(), 6);
    api_server_done(two);
    EXPECT_EQ(g_thread_pool_get_max_unused_threads(), 6);
    g_thread_pool_set_max_unused_threads(before);
    g_unlink((dir_ + "/a.sock").c_str());
    g_unlink((dir_ + "/b.sock").c_str());
    g_unlink((dir_ + "/c.sock").c_str());
}

} // namespace
