// Runs the example daemon and real clients (curl, python3, apiutil-call) for
// the end-to-end tests.  The daemon listens only inside a temporary
// directory and on loopback ports picked free; every helper waits on the
// event itself (a line on a pipe, a process exit) with a bound.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

inline std::string daemon_path()
{
    return binary_dir() + "/examples/door-registry/door-registry";
}
inline std::string tool_path()
{
    return binary_dir() + "/tools/apiutil-call/apiutil-call";
}

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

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

inline int exit_status(int wait_status)
{
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

inline std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    return a;
}

// Runs argv to its end and collects what it wrote.
inline Result run(const std::vector<std::string> &argv)
{
    Result r;
    auto a = c_argv(argv);
    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    if (!g_spawn_sync(nullptr, a.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                      &wait_status, &error)) {
        r.err = error->message;
        g_error_free(error);
        return r;
    }
    r.status = exit_status(wait_status);
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    note_exchange(argv, r);
    return r;
}

// A process left running, whose output is collected when it ends.
class Background
{
  public:
    explicit Background(const std::vector<std::string> &argv)
    {
        auto a = c_argv(argv);
        GError *error = nullptr;
        started_ = g_spawn_async_with_pipes(
            nullptr, a.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, &pid_, nullptr, &out_, &err_, &error);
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

// A loopback TCP port that nothing listens on right now.
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline void remove_tree(const std::string &path)
{
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir) {
        while (const char *name = g_dir_read_name(dir)) {
            std::string child = path + "/" + name;
            if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
                remove_tree(child);
            else
                g_unlink(child.c_str());
        }
        g_dir_close(dir);
    }
    g_rmdir(path.c_str());
}

// The example daemon on a transfer socket, a Unix HTTP socket, an HTTP TCP
// port and a raw TCP port, all private to one temporary directory.
class Daemon
{
  public:
    bool start()
    {
        gchar *d = g_dir_make_tmp("door-registry-XXXXXX", nullptr);
        if (!d) return false;
        dir = d;
        g_free(d);
        transfer = dir + "/run/doord.sock";
        http = dir + "/run/doord-http.sock";
        port = free_port();
        raw_port = free_port();
        tcp_url = "http://127.0.0.1:" + std::to_string(port);
        proc_ = new Background({daemon_path(), "--transfer-socket", transfer, "--http-socket", http,
                                "--listen", tcp_url, "--raw-listen",
                                "tcp:127.0.0.1:" + std::to_string(raw_port), "--threads", "8"});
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

    std::string dir, transfer, http, tcp_url;
    int port = -1, raw_port = -1;

  private:
    Background *proc_ = nullptr;
};

} // namespace door_test
