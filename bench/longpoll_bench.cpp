// Long-poll benchmark of the example daemon: WaitForChange keeps its request
// instead of holding a pool thread, so many waiting clients should cost the
// daemon descriptors, not threads, and should not slow its other answers.
//
// One run, against a fresh daemon started from the build tree in a temporary
// folder (its HTTP Unix socket there, HTTP on a loopback port from the tests'
// port picker, no transfer socket, --threads T per listener):
//
//   1. the daemon's "door-registry: ready" line, then its threads and
//      descriptors while idle (/proc/PID/task, /proc/PID/fd);
//   2. --polls HTTP/1.0 WaitForChange requests (default 800), one connection
//      each, alternating between the Unix socket and TCP, each sent whole;
//      held once the daemon says it has that many waiters (its status
//      datagrams "STATUS=N waiting" on a NOTIFY_SOCKET of ours, or GetStatus
//      when the datagram queue was full) and none of the polls has an answer;
//   3. --probes GetStatus requests (default 2000), one after the other,
//      alternating Unix socket and TCP: latency from the connect to the end of
//      the answer, p50, p99, max; every answer must count every poll waiting;
//   4. the daemon's threads while the polls wait (the most seen from the
//      first poll to the change);
//   5. one SetDoor, timed from just before its request is sent, which answers
//      every waiter; every poll's answer is read in one poll() loop, and each
//      must be a whole 200 answer saying generation 1, changed, door "bench";
//   6. SIGTERM, and the daemon's "door-registry: stopped" line.
//
// Targets (printed beside the figures, never asserted): probe p99 at most
// 5 ms; threads with the polls waiting at most the idle count plus one per
// listener; every poll answered within 1 s of the change.  The exit status
// is non-zero only when the harness failed: the daemon did not start or stop,
// a poll or probe got no answer or a malformed one, or a poll was answered
// before the change.
//
// The polls fit the daemon's bound of connections: each of its two servers
// holds at most 512 (the library's default, which the daemon keeps), and a
// kept request counts toward it; so at most 1020 polls, half on each, leave
// room for the probe and the change.  The descriptor limit of this process
// (and so of the daemon) is raised to its hard limit.
//
// The polls go out at once, as clients do when one change answers them all
// and they ask again; the daemon's pools then start up to T threads each for
// the burst, however many polls it is, and keep them idle.  --paced sends
// each poll only once the one before is held: the threads that holding
// alone takes.
//
// --cpus LIST pins the daemon (not this program) to those CPUs, e.g. 2-3:
// the figures of a small device.
//
//   longpoll_bench [--daemon PATH] [--polls N] [--probes N] [--threads T] [--cpus LIST]
//                  [--paced]
#include "bench_util.h"
#include "support/loopback.h"
#include "support/temp_tree.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

using bench::clock_type;
using bench::parse_cpus;
using bench::raise_fd_limit;
using bench::seconds_since;
using bench::send_all;

// The moment `seconds` after t.
clock_type::time_point later(clock_type::time_point t, double seconds)
{
    return t +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left until deadline, for poll(): never negative.
int ms_until(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
}

// Each server of the daemon holds at most this many connections (the
// library's default bound, which the daemon does not change); kept requests
// count toward it.
constexpr int kListenerBound = 512;
// The daemon's two listeners: its HTTP Unix socket and its TCP port.
constexpr int kListeners = 2;
// Room left on each listener beside the polls: a probe and the change.
constexpr int kListenerSpare = 2;
// Every wait of the harness is bounded; none of these is a timing target.
constexpr double kStartLimit = 10;
constexpr double kHoldLimit = 30;
constexpr double kExchangeLimit = 10;
constexpr double kAnswerLimit = 10;
constexpr double kStopLimit = 10;

constexpr char kPollRequest[] =
    "GET /api/door/WaitForChange?format=json&since=0&timeout=300 HTTP/1.0\r\n\r\n";
constexpr char kStatusRequest[] = "GET /api/door/GetStatus?format=json HTTP/1.0\r\n\r\n";
constexpr char kChangeBody[] = "{\"id\":\"bench\",\"name\":\"Bench\"}";
// What every poll must be told, whitespace outside strings left out.
constexpr std::string_view kPollAnswer = "{\"generation\":1,\"changed\":true,\"door\":\"bench\"}";

// ---- descriptors and sockets --------------------------------------------------

// Owns one descriptor.
class unique_fd
{
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Target {
    bool uds;
    std::string path; // of the Unix socket
    int port;         // on loopback
};

// A connected socket, or none.  Its sends wait at most 5 s (a full backlog
// makes a connect wait too), so a stuck daemon cannot hold the harness.
unique_fd connect_to(const Target &t)
{
    unique_fd fd(t.uds ? apiutil_test::connect_uds(t.path) : apiutil_test::connect_tcp(t.port));
    if (!fd) return fd;
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!t.uds) {
        int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// ---- HTTP answers ------------------------------------------------------------

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
    return true;
}

// One HTTP/1.0 answer as read so far.
struct Answer {
    int status = 0;          // 0: no whole status line
    bool head_whole = false; // the blank line after the head came
    long length = -1;        // Content-Length, -1 when absent or unreadable
    std::string_view type;   // Content-Type
    std::string_view body;   // what came after the head
    // Whole: a head with a length, and exactly that many bytes after it.
    bool whole() const { return head_whole && length >= 0 && body.size() == size_t(length); }
};

Answer parse_answer(std::string_view text)
{
    Answer a;
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    std::string_view head = text.substr(0, end);
    a.head_whole = true;
    a.body = text.substr(end + 4);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (line.size() >= 12 && line.substr(0, 9) == "HTTP/1.0 " && g_ascii_isdigit(line[9]) &&
        g_ascii_isdigit(line[10]) && g_ascii_isdigit(line[11]) &&
        (line.size() == 12 || line[12] == ' '))
        a.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        line = head.substr(0, eol);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (equal_nocase(name, "Content-Type")) a.type = value;
        if (equal_nocase(name, "Content-Length")) {
            long n = 0;
            bool digits = !value.empty() && value.size() < 10;
            for (char c : value) {
                if (!g_ascii_isdigit(c)) digits = false;
                n = n * 10 + (c - '0');
            }
            a.length = digits ? n : -1;
        }
    }
    return a;
}

// A JSON text without the whitespace outside its strings.
std::string compact_json(std::string_view text)
{
    std::string out;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            out.push_back(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out.push_back(c);
        }
    }
    return out;
}

// The member "waiting" of a GetStatus answer, or -1.
long waiting_of(std::string_view body)
{
    const std::string compact = compact_json(body);
    const std::string_view key = "\"waiting\":";
    const size_t at = compact.find(key);
    if (at == std::string::npos) return -1;
    const char *p = compact.c_str() + at + key.size();
    char *end = nullptr;
    long n = strtol(p, &end, 10);
    return end == p ? -1 : n;
}

// One request on a connection of its own, its answer read to the close,
// within kExchangeLimit.  The time is from the connect to the last byte.
struct Exchange {
    bool ended = false; // the daemon closed the connection after its answer
    std::string got;
    double took = 0;
};

Exchange exchange(const Target &t, std::string_view request)
{
    Exchange x;
    const auto t0 = clock_type::now();
    const auto deadline = later(t0, kExchangeLimit);
    unique_fd fd = connect_to(t);
    if (!fd || !send_all(fd.get(), request)) return x;
    char buf[4096];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, ms_until(deadline)) <= 0) break;
        ssize_t k = read(fd.get(), buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            x.ended = k == 0;
            break;
        }
        x.got.append(buf, static_cast<size_t>(k));
    }
    x.took = seconds_since(t0);
    return x;
}

// ---- the daemon -------------------------------------------------------------

long entries_of(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The example daemon in a child process, in a temporary folder of its own.
// Its standard output is read by a thread of ours for the "ready" and
// "stopped" lines (read all along, so that the daemon never waits on a full
// pipe); its standard error goes to a log file in the folder, shown when it
// fails.  Its status datagrams come to a socket of ours in the folder.
class Daemon
{
  public:
    ~Daemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    // Starts it and waits for its ready line; false (with the reason) when
    // it did not come up.
    bool start(const std::string &program, int threads, const char *cpus, std::string *why)
    {
        if (dir_.path.empty()) return fail(why, "no temporary folder");
        http_sock = dir_.file("http.sock");
        port = apiutil_test::free_port();
        if (port < 0) return fail(why, "no free loopback port");
        const std::string notify_path = dir_.file("notify.sock");
        notify_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        g_strlcpy(a.sun_path, notify_path.c_str(), sizeof a.sun_path);
        if (!notify_ || bind(notify_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return fail(why, "no status socket");
        int big = 1 << 20;
        setsockopt(notify_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

        cpu_set_t set;
        const bool pin = cpus && *cpus;
        if (pin && !parse_cpus(cpus, &set)) return fail(why, "bad --cpus list");
        const std::string listen = "http://127.0.0.1:" + std::to_string(port);
        const std::string threads_arg = std::to_string(threads);
        std::vector<std::string> args{program,         "--transfer-socket", "",
                                      "--http-socket", http_sock,           "--listen",
                                      listen,          "--threads",         threads_arg};
        std::vector<char *> argv;
        for (auto &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        char **envp = g_environ_setenv(g_get_environ(), "NOTIFY_SOCKET", notify_path.c_str(), TRUE);
        log_path_ = dir_.file("daemon.log");
        unique_fd log(open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        int out[2];
        if (!log || pipe2(out, O_CLOEXEC) != 0) {
            g_strfreev(envp);
            return fail(why, "no pipe or log file");
        }
        unique_fd out_read(out[0]), out_write(out[1]);
        // Only async-signal-safe calls between fork and exec; this process
        // has no other thread yet.
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out_write.get(), 1);
            dup2(log.get(), 2);
            if (pin && sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
            execve(argv[0], argv.data(), envp);
            _exit(127);
        }
        g_strfreev(envp);
        if (pid < 0) return fail(why, "fork failed");
        pid_ = pid;
        out_write.reset();
        reader_ = std::thread([this, fd = out_read.release()] { read_output(fd); });
        if (!wait_line(&Daemon::ready_, kStartLimit))
            return fail(
                why, (ended() ? std::string("it ended before its ready line")
                              : "no ready line within " + std::to_string(int(kStartLimit)) + " s") +
                         log_tail());
        return true;
    }

    // SIGTERM, then its stopped line and its end; false when either did not
    // come within kStopLimit (it is killed then).
    bool stop(double *took)
    {
        const auto t0 = clock_type::now();
        if (pid_ <= 0) return false;
        kill(pid_, SIGTERM);
        const bool said = wait_line(&Daemon::stopped_, kStopLimit);
        int status = 0;
        bool ended = false;
        // Its output ends when it does: the reader has seen the end then.
        if (said && wait_line(&Daemon::eof_, kStopLimit)) ended = waitpid(pid_, &status, 0) == pid_;
        *took = seconds_since(t0);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return said && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    pid_t pid() const { return pid_; }
    int notify_fd() const { return notify_.get(); }
    std::string log_tail() const
    {
        gchar *text = nullptr;
        gsize len = 0;
        std::string tail;
        if (g_file_get_contents(log_path_.c_str(), &text, &len, nullptr) && len > 0)
            tail = "; its log ends:\n" + std::string(text + (len > 2000 ? len - 2000 : 0));
        g_free(text);
        return tail;
    }

    std::string http_sock;
    int port = -1;

  private:
    static bool fail(std::string *why, std::string what)
    {
        *why = std::move(what);
        return false;
    }

    void read_output(int fd)
    {
        std::string pending;
        char buf[1024];
        for (;;) {
            ssize_t k = read(fd, buf, sizeof buf);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            pending.append(buf, static_cast<size_t>(k));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::lock_guard<std::mutex> g(lock_);
                if (line == "door-registry: ready") ready_ = true;
                if (line == "door-registry: stopped") stopped_ = true;
                changed_.notify_all();
            }
        }
        close(fd);
        std::lock_guard<std::mutex> g(lock_);
        eof_ = true;
        changed_.notify_all();
    }

    bool ended()
    {
        std::lock_guard<std::mutex> g(lock_);
        return eof_;
    }

    // Until the flag is set or the output ended, at most limit seconds.
    bool wait_line(bool Daemon::*flag, double limit)
    {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait_for(g, std::chrono::duration<double>(limit),
                          [&] { return this->*flag || eof_; });
        return this->*flag;
    }

    apiutil_test::temp_tree dir_{"longpoll-bench"};
    std::string log_path_;
    unique_fd notify_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ready_ = false, stopped_ = false, eof_ = false;
};

long threads_of(pid_t pid)
{
    return entries_of("/proc/" + std::to_string(pid) + "/task");
}

// The daemon's threads by name, "name count, ...", in the order first seen.
std::string thread_names(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::pair<std::string, int>> names;
    if (DIR *d = opendir(base.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            gchar *text = nullptr;
            if (!g_file_get_contents((base + "/" + e->d_name + "/comm").c_str(), &text, nullptr,
                                     nullptr))
                continue;
            std::string name = g_strchomp(text);
            g_free(text);
            auto at = std::find_if(names.begin(), names.end(),
                                   [&](const auto &n) { return n.first == name; });
            if (at == names.end())
                names.emplace_back(name, 1);
            else
                at->second++;
        }
        closedir(d);
    }
    std::string out;
    for (const auto &[name, count] : names)
        out += (out.empty() ? "" : ", ") + name + " " + std::to_string(count);
    return out;
}

long descriptors_of(pid_t pid)
{
    return entries_of("/proc/" + std::to_string(pid) + "/fd");
}

// Until the daemon has `want` waiters, at most kHoldLimit.  Its status
// datagrams tell every change of the count, the last one the latest; one
// the full queue dropped is made up for by a GetStatus after a quiet spell.
// How it was known goes to *how.
bool wait_waiting(Daemon &d, const Target &ask, long want, const char **how)
{
    const auto deadline = later(clock_type::now(), kHoldLimit);
    while (clock_type::now() < deadline) {
        pollfd p{d.notify_fd(), POLLIN, 0};
        if (poll(&p, 1, std::min(100, ms_until(deadline))) > 0) {
            long last = -1;
            char buf[256];
            for (ssize_t k; (k = recv(d.notify_fd(), buf, sizeof buf - 1, 0)) > 0;) {
                buf[k] = '\0';
                long n = 0;
                if (sscanf(buf, "STATUS=%ld waiting", &n) == 1) last = n;
            }
            if (last == want) {
                *how = "status datagram";
                return true;
            }
            continue;
        }
        Exchange x = exchange(ask, kStatusRequest);
        Answer a = parse_answer(x.got);
        if (a.status == 200 && a.whole() && waiting_of(a.body) == want) {
            *how = "GetStatus";
            return true;
        }
    }
    return false;
}

// ---- figures ----------------------------------------------------------------

// The nearest-rank percentile q (0..1) of sorted values, 0 for none.
double percentile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};

Spread spread_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    Spread s;
    s.p50 = percentile(v, 0.50);
    s.p99 = percentile(v, 0.99);
    s.max = v.empty() ? 0 : v.back();
    return s;
}

void print_row(const char *what, const std::string &measured, const std::string &target = "",
               const char *verdict = "")
{
    printf("  %-40s %-26s %-26s %s\n", what, measured.c_str(), target.c_str(), verdict);
}

std::string ms3(const Spread &s)
{
    char text[96];
    snprintf(text, sizeof text, "%.3f / %.3f / %.3f ms", s.p50 * 1e3, s.p99 * 1e3, s.max * 1e3);
    return text;
}

const char *met(bool ok)
{
    return ok ? "met" : "MISSED";
}

// ---- the run ----------------------------------------------------------------

struct Options {
    std::string daemon;
    int polls = 800;
    int probes = 2000;
    int threads = 8;
    std::string cpus;
    bool paced = false;
};

// A long poll as the harness follows it.
struct Poll {
    unique_fd fd;
    bool uds = false;
    std::string got;
    bool ended = false;
    double after = -1; // seconds from the change to its whole answer
};

// The first poll that has bytes to read or was closed, or -1.
int first_answered(const std::vector<Poll> &polls)
{
    std::vector<pollfd> p;
    for (const Poll &q : polls)
        p.push_back({q.fd.get(), POLLIN | POLLRDHUP, 0});
    if (poll(p.data(), p.size(), 0) <= 0) return -1;
    for (size_t i = 0; i < p.size(); i++)
        if (p[i].revents) return static_cast<int>(i);
    return -1;
}

int run(const Options &o)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const unsigned long long fd_limit = lim.rlim_cur;
    if (fd_limit != RLIM_INFINITY && fd_limit < static_cast<unsigned long long>(o.polls) + 64) {
        fprintf(stderr, "a descriptor limit of %llu is too small for %d polls\n", fd_limit,
                o.polls);
        return 1;
    }

    Daemon d;
    std::string why;
    if (!d.start(o.daemon, o.threads, o.cpus.c_str(), &why)) {
        fprintf(stderr, "the daemon did not start: %s\n", why.c_str());
        return 1;
    }
    const Target unix_t{true, d.http_sock, 0}, tcp_t{false, "", d.port};
    const Target *targets[kListeners] = {&unix_t, &tcp_t};
    printf("long polls against %s (pid %d): %d threads per listener on an HTTP Unix socket and "
           "TCP 127.0.0.1:%d; daemon on %s CPUs; descriptor limit %llu\n",
           o.daemon.c_str(), static_cast<int>(d.pid()), o.threads, d.port,
           o.cpus.empty() ? "all" : o.cpus.c_str(), fd_limit);

    const long threads_idle = threads_of(d.pid());
    const std::string names_idle = thread_names(d.pid());
    const long fds_idle = descriptors_of(d.pid());

    // The polls, alternating listeners, each request sent whole.
    // Threads are counted from the first poll to the change; the most seen
    // is the figure.
    long threads_most = 0;
    const char *how = "";
    const auto t_open = clock_type::now();
    std::vector<Poll> polls(static_cast<size_t>(o.polls));
    for (size_t i = 0; i < polls.size(); i++) {
        if (i % 50 == 0) threads_most = std::max(threads_most, threads_of(d.pid()));
        Poll &q = polls[i];
        q.uds = i % kListeners == 0;
        q.fd = connect_to(*targets[i % kListeners]);
        if (!q.fd || !send_all(q.fd.get(), kPollRequest)) {
            fprintf(stderr, "poll %zu (%s): no connection or the request was not taken\n", i,
                    q.uds ? "Unix" : "TCP");
            return 1;
        }
        fcntl(q.fd.get(), F_SETFL, fcntl(q.fd.get(), F_GETFL) | O_NONBLOCK);
        if (o.paced && !wait_waiting(d, unix_t, static_cast<long>(i + 1), &how)) {
            fprintf(stderr, "the daemon did not come to hold poll %zu within %.0f s%s\n", i,
                    kHoldLimit, d.log_tail().c_str());
            return 1;
        }
    }
    const double opened = seconds_since(t_open);
    if (!o.paced && !wait_waiting(d, unix_t, o.polls, &how)) {
        fprintf(stderr, "the daemon did not come to hold %d waiters within %.0f s%s\n", o.polls,
                kHoldLimit, d.log_tail().c_str());
        return 1;
    }
    const double held = seconds_since(t_open);
    if (int i = first_answered(polls); i >= 0) {
        fprintf(stderr, "poll %d was answered or closed before any change\n", i);
        return 1;
    }
    const long threads_at_hold = threads_of(d.pid());
    threads_most = std::max(threads_most, threads_at_hold);
    const long fds_held = descriptors_of(d.pid());

    // The probe, while the polls wait.
    std::vector<double> took_all, took_unix, took_tcp;
    for (int i = 0; i < o.probes; i++) {
        const bool uds = i % kListeners == 0;
        Exchange x = exchange(uds ? unix_t : tcp_t, kStatusRequest);
        Answer a = parse_answer(x.got);
        if (!x.ended || a.status != 200 || !a.whole()) {
            fprintf(stderr, "probe %d (%s): no whole 200 answer within %.0f s:\n%s\n", i,
                    uds ? "Unix" : "TCP", kExchangeLimit, x.got.c_str());
            return 1;
        }
        if (long w = waiting_of(a.body); w != o.polls) {
            fprintf(stderr, "probe %d: the daemon counts %ld waiters, not %d\n", i, w, o.polls);
            return 1;
        }
        took_all.push_back(x.took);
        (uds ? took_unix : took_tcp).push_back(x.took);
        threads_most = std::max(threads_most, threads_of(d.pid()));
    }
    if (int i = first_answered(polls); i >= 0) {
        fprintf(stderr, "poll %d was answered or closed during the probe\n", i);
        return 1;
    }
    threads_most = std::max(threads_most, threads_of(d.pid()));
    const std::string names_waiting = thread_names(d.pid());

    // The threads a burst of arrivals started end after a few idle seconds;
    // what the waiting polls themselves cost is the count once they have.
    // Watched until it is within the target or has not moved for 5 s, 15 s
    // at most (a measurement over time, not a wait for a state).
    long threads_settled = threads_of(d.pid());
    double settled_after = 0;
    {
        const auto t_settle = clock_type::now();
        auto last_change = t_settle;
        while (seconds_since(t_settle) < 15 && threads_settled > threads_idle + kListeners &&
               seconds_since(last_change) < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long now = threads_of(d.pid());
            if (now != threads_settled) last_change = clock_type::now();
            threads_settled = now;
        }
        settled_after = seconds_since(t_settle);
    }
    if (int i = first_answered(polls); i >= 0) {
        fprintf(stderr, "poll %d was answered or closed while the threads settled\n", i);
        return 1;
    }

    // The change, and every poll's answer.
    unique_fd change = connect_to(unix_t);
    if (!change) {
        fprintf(stderr, "no connection for the change\n");
        return 1;
    }
    const std::string change_request =
        "POST /api/door/SetDoor?format=json HTTP/1.0\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(strlen(kChangeBody)) + "\r\n\r\n" + kChangeBody;
    const auto t_change = clock_type::now();
    if (!send_all(change.get(), change_request)) {
        fprintf(stderr, "the change was not sent\n");
        return 1;
    }
    fcntl(change.get(), F_SETFL, fcntl(change.get(), F_GETFL) | O_NONBLOCK);
    Poll changer;
    changer.fd = std::move(change);
    const auto deadline = later(t_change, kAnswerLimit);
    std::vector<Poll *> open;
    for (Poll &q : polls)
        open.push_back(&q);
    open.push_back(&changer);
    std::vector<pollfd> p;
    char buf[4096];
    while (!open.empty() && clock_type::now() < deadline) {
        p.clear();
        for (Poll *q : open)
            p.push_back({q->fd.get(), POLLIN, 0});
        if (poll(p.data(), p.size(), ms_until(deadline)) <= 0) continue;
        for (size_t i = 0; i < p.size(); i++) {
            if (!p[i].revents) continue;
            Poll *q = open[i];
            for (;;) {
                ssize_t k = read(q->fd.get(), buf, sizeof buf);
                if (k > 0) {
                    q->got.append(buf, static_cast<size_t>(k));
                    continue;
                }
                if (k < 0 && errno == EINTR) continue;
                if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    q->ended = true;
                    q->fd.reset();
                }
                break;
            }
            // Timed as each one is read: a wake-up finds many ready.
            if (q->after < 0 && parse_answer(q->got).whole()) q->after = seconds_since(t_change);
        }
        open.erase(std::remove_if(open.begin(), open.end(), [](Poll *q) { return !q->fd; }),
                   open.end());
    }

    int answered = 0, malformed = 0, silent = 0, within_1s = 0;
    std::vector<double> after;
    for (size_t i = 0; i < polls.size(); i++) {
        const Poll &q = polls[i];
        const Answer a = parse_answer(q.got);
        if (q.got.empty()) {
            silent++;
            continue;
        }
        const bool ok = q.ended && a.status == 200 && a.whole() &&
                        equal_nocase(a.type, "application/json") &&
                        compact_json(a.body) == kPollAnswer;
        if (!ok) {
            if (malformed++ == 0)
                fprintf(stderr, "poll %zu (%s) got a malformed answer%s:\n%s\n", i,
                        q.uds ? "Unix" : "TCP", q.ended ? "" : " (not closed)", q.got.c_str());
            continue;
        }
        answered++;
        after.push_back(q.after);
        if (q.after <= 1.0) within_1s++;
    }
    const Answer change_answer = parse_answer(changer.got);
    const bool change_ok = change_answer.status == 200 && change_answer.whole();

    double stop_took = 0;
    const bool stopped = d.stop(&stop_took);

    // The table.
    const Spread all = spread_of(took_all), su = spread_of(took_unix), st = spread_of(took_tcp);
    const Spread sa = spread_of(after);
    const long listeners_allowance = threads_idle + kListeners;
    const bool probe_met = all.p99 <= 0.005;
    const bool threads_met = threads_settled <= listeners_allowance;
    const bool answers_met = within_1s == o.polls;
    char text[160], target[96];
    printf("%d polls (%d on each listener, bound %d each) sent %s in %.3f s, held after %.3f s "
           "(known by %s)\n",
           o.polls, (o.polls + 1) / kListeners, kListenerBound,
           o.paced ? "one by one, each once the last was held," : "at once", opened, held, how);
    printf("  %-40s %-26s %-26s %s\n", "figure", "measured", "target", "");
    snprintf(text, sizeof text, "%d GetStatus, p50/p99/max", o.probes);
    print_row(text, ms3(all), "p99 <= 5 ms", met(probe_met));
    print_row("  of them on the Unix socket", ms3(su));
    print_row("  of them on TCP", ms3(st));
    print_row("daemon threads idle", std::to_string(threads_idle));
    snprintf(text, sizeof text, "%ld (%ld at the hold)", threads_most, threads_at_hold);
    print_row("daemon threads, polls waiting (most)", text);
    snprintf(text, sizeof text, "%ld (%+ld), after %.1f s", threads_settled,
             threads_settled - threads_idle, settled_after);
    snprintf(target, sizeof target, "<= %ld (idle + %d listeners)", listeners_allowance,
             kListeners);
    print_row("  once the burst's threads ended", text, target, met(threads_met));
    printf("  threads idle: %s; after the probe: %s (pools of at most %d threads each)\n",
           names_idle.c_str(), names_waiting.c_str(), o.threads);
    snprintf(text, sizeof text, "%ld / %ld (%+ld)", fds_idle, fds_held, fds_held - fds_idle);
    print_row("daemon descriptors idle / polls waiting", text);
    snprintf(text, sizeof text, "%d of %d (%d within 1 s)", answered, o.polls, within_1s);
    print_row("polls answered after the change", text, "all, each within 1 s", met(answers_met));
    print_row("  answer after the change p50/p99/max", ms3(sa));
    // The change's own answer, read in the same loop as the polls'.
    if (change_ok)
        snprintf(text, sizeof text, "%.3f ms", changer.after * 1e3);
    else
        snprintf(text, sizeof text, "no whole 200 answer");
    print_row("SetDoor's own answer after the change", text);
    snprintf(text, sizeof text, "%s after %.3f s", stopped ? "stopped" : "DID NOT STOP", stop_took);
    print_row("SIGTERM", text);
    printf("targets %s\n", probe_met && threads_met && answers_met ? "met" : "NOT all met");

    bool harness_ok = true;
    if (silent || malformed) {
        fprintf(stderr, "%d polls got no answer within %.0f s, %d a malformed one\n", silent,
                kAnswerLimit, malformed);
        harness_ok = false;
    }
    if (!change_ok) {
        fprintf(stderr, "the change got no whole 200 answer:\n%s\n", changer.got.c_str());
        harness_ok = false;
    }
    if (!stopped) {
        fprintf(stderr, "the daemon did not say it stopped, or did not end well, within %.0f s\n",
                kStopLimit);
        harness_ok = false;
    }
    return harness_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
#ifdef APIUTIL_DOOR_REGISTRY
    o.daemon = APIUTIL_DOOR_REGISTRY;
#endif
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--paced") {
            o.paced = true;
            i--;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        const char *v = argv[i + 1];
        if (a == "--daemon")
            o.daemon = v;
        else if (a == "--polls")
            o.polls = atoi(v);
        else if (a == "--probes")
            o.probes = atoi(v);
        else if (a == "--threads")
            o.threads = atoi(v);
        else if (a == "--cpus")
            o.cpus = v;
        else {
            fprintf(stderr,
                    "unknown option %s\nusage: longpoll_bench [--daemon PATH] [--polls N] "
                    "[--probes N] [--threads T] [--cpus LIST] [--paced]\n",
                    argv[i]);
            return 2;
        }
    }
    if (o.daemon.empty() || access(o.daemon.c_str(), X_OK) != 0) {
        fprintf(stderr, "no example daemon to start (--daemon PATH)\n");
        return 2;
    }
    // Every poll on a listener with room beside it for a probe and the
    // change; a run stays bounded.
    const int most = kListeners * (kListenerBound - kListenerSpare);
    if (o.polls < kListeners || o.polls > most) {
        fprintf(stderr,
                "--polls must be %d to %d (the daemon's bound of %d connections on each "
                "of its %d listeners)\n",
                kListeners, most, kListenerBound, kListeners);
        return 2;
    }
    if (o.probes < 1 || o.probes > 1000000 || o.threads < 2 || o.threads > 256) {
        fprintf(stderr, "--probes must be 1 to 1000000, --threads 2 to 256\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    return run(o);
}
