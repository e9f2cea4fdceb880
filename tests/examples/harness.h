// Runs the example daemon and real clients (curl, python3, apiutil-call) for
// the end-to-end tests.  The daemon listens only inside a temporary
// directory and on loopback ports picked free; every helper waits on the
// event itself (a line on a pipe, a process exit) with a bound.
#pragma once

#include "support/loopback.h"
#include "support/programs.h"
#include "support/temp_tree.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace door_test
{

inline std::string binary_dir()
{
    const char *env = g_getenv("APIUTIL_BINARY_DIR");
    return env && *env ? env : APIUTIL_BINARY_DIR;
}

inline std::string source_dir()
{
    const char *env = g_getenv("APIUTIL_SOURCE_DIR");
    return env && *env ? env : APIUTIL_SOURCE_DIR;
}

// Where the tests pin their npm packages (scripts/deps.sh installs them).
inline std::string npm_dir()
{
    return source_dir() + "/tests/npm";
}

inline std::string daemon_path()
{
    return binary_dir() + "/examples/door-registry/door-registry";
}
inline std::string tool_path()
{
    return binary_dir() + "/tools/apiutil-call/apiutil-call";
}

using Result = apiutil_test::program_result;
using apiutil_test::c_argv;
using apiutil_test::exit_status;
using apiutil_test::remove_tree;

// Every curl and apiutil-call run of the tests, kept so that the texts they
// exchanged with the daemon can be checked against its description once the
// tests are done.
struct Exchange {
    std::vector<std::string> argv;
    Result result;
};
inline std::vector<Exchange> &exchanges()
{
    static std::vector<Exchange> all;
    return all;
}
inline bool &exchanges_recorded()
{
    static bool on = true;
    return on;
}
inline void note_exchange(const std::vector<std::string> &argv, const Result &r)
{
    if (!exchanges_recorded() || argv.empty()) return;
    if (argv[0] == "curl" || argv[0] == tool_path()) exchanges().push_back({argv, r});
}

// Runs argv to its end and collects what it wrote.
inline Result run(const std::vector<std::string> &argv)
{
    Result r = apiutil_test::run_program(argv);
    note_exchange(argv, r);
    return r;
}

// A process left running, whose output is collected when it ends; env
// adds variables to the environment it inherits.
class Background
{
  public:
    explicit Background(const std::vector<std::string> &argv,
                        const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        auto a = c_argv(argv);
        char **envp = g_get_environ();
        for (const auto &[name, value] : env)
            envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
        GError *error = nullptr;
        started_ = g_spawn_async_with_pipes(
            nullptr, a.data(), envp,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, &pid_, nullptr, &out_, &err_, &error);
        g_strfreev(envp);
        if (!started_) g_error_free(error);
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background()
    {
        if (started_ && !done_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    bool started() const { return started_; }
    GPid pid() const { return pid_; }

    // Reads standard output until a line equal to want, or the end, or
    // timeout_ms.  True when the line came.
    bool wait_line(const std::string &want, int timeout_ms)
    {
        gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
        for (;;) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                collected_ += pending_.substr(0, nl + 1);
                pending_.erase(0, nl + 1);
                if (line == want) return true;
            }
            gint64 left = (deadline - g_get_monotonic_time()) / 1000;
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            int n = poll(&p, 1, int(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            char chunk[4096];
            ssize_t k = read(out_, chunk, sizeof chunk);
            if (k <= 0) return false;
            pending_.append(chunk, size_t(k));
        }
    }

    // True once the process has ended by itself (it is then reaped by wait()).
    bool ended()
    {
        if (done_ || exited_) return true;
        pid_t p = waitpid(pid_, &wait_status_, WNOHANG);
        exited_ = p == pid_;
        return exited_;
    }

    // Waits for the process to end; drains both pipes meanwhile.
    Result wait()
    {
        Result r;
        r.out = collected_ + pending_;
        collected_.clear();
        pending_.clear();
        bool out_open = true, err_open = true;
        while (out_open || err_open) {
            pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; i++) {
                if (!p[i].revents) continue;
                char chunk[4096];
                ssize_t k = read(p[i].fd, chunk, sizeof chunk);
                if (k <= 0)
                    (i ? err_open : out_open) = false;
                else
                    (i ? r.err : r.out).append(chunk, size_t(k));
            }
        }
        int wait_status = wait_status_;
        while (!exited_ && waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
        g_spawn_close_pid(pid_);
        close(out_);
        close(err_);
        done_ = true;
        r.status = exit_status(wait_status);
        return r;
    }

  private:
    bool started_ = false;
    bool done_ = false;
    bool exited_ = false;
    int wait_status_ = 0;
    GPid pid_ = 0;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    std::string collected_;
};

using apiutil_test::free_port;

// The service manager's end of the daemon's notifications (NOTIFY_SOCKET):
// "READY=1", then "STATUS=N waiting" each time the number of sleeping
// WaitForChange requests changes.
class NotifySocket
{
  public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ok_ = fd_ >= 0 && path.size() < sizeof a.sun_path;
        if (ok_) {
            memcpy(a.sun_path, path.c_str(), path.size());
            ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        }
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    ~NotifySocket()
    {
        if (fd_ >= 0) close(fd_);
        g_unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string &path() const { return path_; }

    // Drops the states sent so far (the daemon drops new ones once a few
    // are left unread).
    void drain()
    {
        char state[256];
        while (recv(fd_, state, sizeof state, MSG_DONTWAIT) > 0) {
        }
    }

    // Waits for a state telling that at least n requests sleep; false after
    // timeout_ms without one.
    bool wait_sleepers(int n, int timeout_ms)
    {
        gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
        for (;;) {
            gint64 left = (deadline - g_get_monotonic_time()) / 1000;
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char state[256];
            ssize_t k = recv(fd_, state, sizeof state - 1, 0);
            if (k <= 0) continue;
            state[k] = '\0';
            int count = -1;
            if (sscanf(state, "STATUS=%d waiting", &count) == 1 && count >= n) return true;
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// The example daemon on a transfer socket, a Unix HTTP socket, an HTTP TCP
// port and a raw TCP port, all private to one temporary directory, with a
// notification socket there.
class Daemon
{
  public:
    Daemon() = default;
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon() { delete notify_; }

    // extra: more options for the daemon; listen: the address of the HTTP
    // TCP port ({port} stands for the port picked), http://127.0.0.1:{port}
    // when empty.
    bool start(const std::vector<std::string> &extra = {}, const std::string &listen = {})
    {
        gchar *d = g_dir_make_tmp("door-registry-XXXXXX", nullptr);
        if (!d) return false;
        dir = d;
        g_free(d);
        notify_ = new NotifySocket(dir + "/notify.sock");
        if (!notify_->ok()) return false;
        transfer = dir + "/run/doord.sock";
        http = dir + "/run/doord-http.sock";
        port = free_port();
        raw_port = free_port();
        tcp_url = "http://127.0.0.1:" + std::to_string(port);
        if (!listen.empty()) {
            tcp_url = listen;
            size_t at = tcp_url.find("{port}");
            if (at != std::string::npos) tcp_url.replace(at, 6, std::to_string(port));
        }
        std::vector<std::string> argv{daemon_path(),
                                      "--transfer-socket",
                                      transfer,
                                      "--http-socket",
                                      http,
                                      "--listen",
                                      tcp_url,
                                      "--raw-listen",
                                      "tcp:127.0.0.1:" + std::to_string(raw_port),
                                      "--threads",
                                      "8"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = new Background(argv, {{"NOTIFY_SOCKET", notify_->path()}});
        return proc_->started() && proc_->wait_line("door-registry: ready", 20000);
    }

    // SIGTERM, then the daemon's own exit: its status and output.
    Result stop()
    {
        Result r;
        if (proc_) {
            kill(proc_->pid(), SIGTERM);
            r = proc_->wait();
            delete proc_;
            proc_ = nullptr;
        }
        if (!dir.empty()) remove_tree(dir);
        return r;
    }

    // Whether the daemon has ended by itself (a crash).
    bool ended() { return proc_ && proc_->ended(); }

    // What the daemon tells its service manager.
    NotifySocket &notify() { return *notify_; }

    std::string dir, transfer, http, tcp_url;
    int port = -1, raw_port = -1;

  private:
    Background *proc_ = nullptr;
    NotifySocket *notify_ = nullptr;
};

// One daemon shared by the tests of a suite (Suite names it, so that each
// suite has its own).  A daemon that died during a test is reported with
// what it wrote and replaced, so that the next tests still run.
template <class Suite> class SharedDaemonTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        daemon_ = new Daemon;
        started_ = daemon_->start();
    }

    // Stops the shared daemon; what it wrote is the suite's to check.
    static Result stop_shared_daemon()
    {
        Result r = daemon_->stop();
        delete daemon_;
        daemon_ = nullptr;
        return r;
    }

    static void TearDownTestSuite()
    {
        Result r = stop_shared_daemon();
        EXPECT_EQ(r.status, 0) << "the daemon did not stop cleanly: " << r.err;
    }

    void SetUp() override
    {
        ASSERT_TRUE(started_) << "the daemon did not start: " << daemon_path();
    }

    void TearDown() override
    {
        if (!daemon_->ended()) return;
        Result r = daemon_->stop();
        ADD_FAILURE() << "the daemon ended during this test (status " << r.status << "):\n"
                      << r.err;
        delete daemon_;
        daemon_ = new Daemon;
        started_ = daemon_->start();
    }

    static const Daemon &d() { return *daemon_; }

    static inline Daemon *daemon_ = nullptr;
    static inline bool started_ = false;
};

} // namespace door_test
