// Load benchmark of the server: a connection-per-request load generator
// (HTTP/1.0 style: connect, send, read to the end, close) against the
// library's server and, in the same run, a minimal reference server that only
// accepts, reads to the blank line, writes a fixed response and closes - the
// floor of connection-per-request on this machine.  Both run in child
// processes of their own (this program started again with --serve), so that
// their memory, CPU time and context switches can be read separately.
//
// Reports, for a small JSON action over the Unix socket and TCP at 1, 8 and
// 64 concurrent connections, side by side for the library and the reference:
// requests per second and p50/p99 latency, the ratios against the reference,
// the server's CPU time per request (user + system of all its threads over
// the point, divided by the requests answered), its context switches per
// request, for the library the share of its main-loop thread, and the pool
// blocks one request takes (counted when the request is released, so every
// block of its life is in).  At the end the daemon's peak RSS.
//
// --pin CPUS runs both servers on those CPUs only (sched_setaffinity before
// any thread starts) and the load generator on the other CPUs this process
// may use: the figures of a small device with one or two cores.
//
// --count N measures system calls instead of time: for every point each
// server runs in a fresh child under `perf stat` (Debian's linux-perf, the
// raw_syscalls and syscalls tracepoints and the context-switches and
// task-clock software events, all threads followed), answers N requests and
// stops; the counts of a start and stop without load are taken off.  Tracing
// makes each system call dearer, so the timed figures come from the timed
// mode only.
//
// The two servers get the same thread budget: the library daemon runs one
// server per transport, each with a pool of T threads (plus the main-loop
// thread that accepts for both); the reference runs T threads per transport,
// each blocking in accept on the shared listening socket and answering on
// the thread that accepted.  Both listen with the system's largest backlog.
// The reference thus has no hand-off between threads at all: it is the floor
// of connection-per-request, not a design the library could match exactly.
//
// --ref-threads R gives the reference R threads per transport instead (to
// see how the library's pool size alone moves its figures).
//
// The clients wait for the answer in poll, as HTTP clients do (--client-wait
// read: in a blocking read instead, as earlier versions of this benchmark
// did, which charges both servers a spurious wake-up of the client).
//
// Loopback and Unix sockets only; a few seconds per point.  The pids of the
// two servers are printed so that `perf record -t` can be pointed at a
// thread while a long point runs (--only unix --conns 64 --seconds 30).
//
//   load_bench [--seconds S] [--threads T] [--ref-threads R] [--only unix|tcp]
//              [--conns N] [--pin CPUS] [--count N] [--client-wait poll|read]
#include "apiutil.h"
#include "bench_util.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include "bench_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Linked with --wrap=apireq_free: every request the server releases passes
// here first, with all the blocks of its life still counted in its pool.
extern "C" void __real_apireq_free(apireq *req);

namespace
{

using namespace bench;
using apiutil_test::free_port;
const api_action_table *const kTables[] = {&kTable, nullptr};

std::atomic<unsigned long long> g_released{0};
std::atomic<unsigned long long> g_blocks{0};

} // namespace

extern "C" void __wrap_apireq_free(apireq *req)
{
    if (req) {
        g_blocks.fetch_add(static_cast<unsigned long long>(req->mem.allocs),
                           std::memory_order_relaxed);
        g_released.fetch_add(1, std::memory_order_relaxed);
    }
    __real_apireq_free(req);
}

namespace
{

// What a server child reports on its control socket.
struct Usage {
    uint64_t cpu_ns = 0; // all threads, alive or ended
    uint64_t user_us = 0, sys_us = 0;
    uint64_t vcsw = 0, ivcsw = 0;
    uint64_t main_cpu_ns = 0; // the library's main-loop thread (0 for the reference)
    uint64_t main_vcsw = 0, main_ivcsw = 0;
    uint64_t released = 0, blocks = 0;
};

uint64_t tv_us(const timeval &tv)
{
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t clock_ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The process's usage; with on_main, the calling thread's as the main thread's.
Usage own_usage(bool on_main)
{
    Usage u;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    u.cpu_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    u.user_us = tv_us(ru.ru_utime);
    u.sys_us = tv_us(ru.ru_stime);
    u.vcsw = static_cast<uint64_t>(ru.ru_nvcsw);
    u.ivcsw = static_cast<uint64_t>(ru.ru_nivcsw);
    if (on_main) {
        rusage tu{};
        getrusage(RUSAGE_THREAD, &tu);
        u.main_cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        u.main_vcsw = static_cast<uint64_t>(tu.ru_nvcsw);
        u.main_ivcsw = static_cast<uint64_t>(tu.ru_nivcsw);
    }
    u.released = g_released.load();
    u.blocks = g_blocks.load();
    return u;
}

// Answers one control byte: 'u' the usage, 'q' stop.  False to stop.
bool serve_control(int fd, bool on_main)
{
    char c = 0;
    ssize_t k = read(fd, &c, 1);
    if (k <= 0 || c == 'q') return false;
    Usage u = own_usage(on_main);
    return write(fd, &u, sizeof u) == static_cast<ssize_t>(sizeof u);
}

void pin_to(const char *cpus)
{
    if (!cpus || !*cpus) return;
    cpu_set_t set;
    if (!parse_cpus(cpus, &set) || sched_setaffinity(0, sizeof set, &set) != 0) {
        fprintf(stderr, "cannot pin to CPUs %s\n", cpus);
        _exit(5);
    }
}

// ---- the library daemon (child) ----------------------------------------------

gboolean lib_on_control(gint fd, GIOCondition, gpointer loop)
{
    if (serve_control(fd, true)) return G_SOURCE_CONTINUE;
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

[[noreturn]] void run_library_daemon(const std::string &dir, const std::string &sock, int port,
                                     int threads, int ctl)
{
    api_server *uds =
        api_uds_http_server_create(dir.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    std::string uri = "http::" + std::to_string(port);
    api_server *tcp = api_uri_server_create(uri.c_str(), nullptr);
    if (!uds || !tcp) _exit(2);
    api_servergroup *group = api_servergroup_create();
    api_servergroup_server_add(group, uds);
    api_servergroup_server_add(group, tcp);
    api_servergroup_request_add_handler(group, "/api", api_default_multi_service_handler,
                                        const_cast<api_action_table **>(kTables));
    api_servergroup_start(group, threads);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_unix_fd_add(ctl, G_IO_IN, lib_on_control, loop);
    g_main_loop_run(loop);
    api_servergroup_destroy(&group);
    g_main_loop_unref(loop);
    _exit(0);
}

// ---- the reference server (child) --------------------------------------------

int listen_uds(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0)
        _exit(3);
    return fd;
}

int listen_tcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0)
        _exit(3);
    return fd;
}

void reference_worker(int listen_fd, const std::string *response)
{
    char buf[4096];
    for (;;) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        for (;;) {
            ssize_t k = read(c, buf, sizeof buf);
            if (k <= 0) break;
            head.append(buf, static_cast<size_t>(k));
            if (head.find("\r\n\r\n") != std::string::npos) break;
        }
        size_t off = 0;
        while (off < response->size()) {
            ssize_t k = send(c, response->data() + off, response->size() - off, MSG_NOSIGNAL);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
        }
        close(c);
        g_released.fetch_add(1, std::memory_order_relaxed);
    }
}

[[noreturn]] void run_reference(const std::string &sock, int port, int threads,
                                const std::string &answer_file, int ctl)
{
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(answer_file.c_str(), &text, &len, nullptr)) _exit(4);
    const std::string response(text, len);
    g_free(text);
    int u = listen_uds(sock);
    int t = listen_tcp(port);
    for (int i = 0; i < threads; ++i) {
        std::thread(reference_worker, u, &response).detach();
        std::thread(reference_worker, t, &response).detach();
    }
    while (serve_control(ctl, false)) {
    }
    _exit(0);
}

// ---- children: start, ask, stop ------------------------------------------------

struct Child {
    pid_t pid = -1; // the server, or perf when it runs under perf stat
    int ctl = -1;
    std::string perf_out; // perf stat's CSV output, when counted
};

bool g_poll_clients = true; // clients wait in poll before each read
std::string g_self;         // this program
std::string g_pin;          // CPUs of the servers
std::string g_perf_list;    // events counted under perf stat

// Starts this program again as a server; under perf stat when perf_out is set.
Child start_child(const std::vector<std::string> &serve_args, const std::string &perf_out)
{
    Child c;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return c;
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        int ctl = fcntl(sv[1], F_DUPFD, 10); // without close-on-exec
        std::vector<std::string> args;
        if (!perf_out.empty())
            args = {"perf", "stat", "-x", ",", "-o", perf_out, "-e", g_perf_list, "--"};
        args.push_back(g_self);
        args.push_back("--serve");
        args.insert(args.end(), serve_args.begin(), serve_args.end());
        args.push_back(std::to_string(ctl));
        args.push_back(g_pin.empty() ? "-" : g_pin);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(sv[1]);
    c.pid = pid;
    c.ctl = sv[0];
    c.perf_out = perf_out;
    return c;
}

bool ask_usage(const Child &c, Usage *u)
{
    char q = 'u';
    if (write(c.ctl, &q, 1) != 1) return false;
    size_t got = 0;
    auto *p = reinterpret_cast<char *>(u);
    while (got < sizeof *u) {
        pollfd pf{c.ctl, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) return false;
        ssize_t k = read(c.ctl, p + got, sizeof *u - got);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

void stop_child(Child &c)
{
    if (c.pid <= 0) return;
    char q = 'q';
    if (write(c.ctl, &q, 1) != 1) kill(c.pid, SIGKILL);
    // Bounded: a server that does not stop within 10 s is killed.
    for (int i = 0; i < 1000; i++) {
        if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
            c.pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        c.pid = -1;
    }
    close(c.ctl);
    c.ctl = -1;
}

// ---- the load generator ----------------------------------------------------

struct Target {
    bool uds;
    std::string path;
    int port;
};

int connect_to(const Target &t)
{
    if (t.uds) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", t.path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Reset instead of TIME_WAIT, so that a long run does not use up the
    // ephemeral ports.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(t.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on a fresh connection; the whole answer, or "" on failure.
std::string exchange(const Target &t, const std::string &request)
{
    int fd = connect_to(t);
    if (fd < 0) return "";
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (off < request.size()) {
        ssize_t k = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (k <= 0) {
            close(fd);
            return "";
        }
        off += static_cast<size_t>(k);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        // Waits in poll, as HTTP clients do: a thread blocked in read() on
        // a Unix socket is woken by every event of the socket's wait queue,
        // also by the write space the server's read of the request frees,
        // which would charge the server for a wake-up no real client costs.
        if (g_poll_clients) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
        }
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) break;
        out.append(buf, static_cast<size_t>(k));
    }
    close(fd);
    return out;
}

struct Point {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
    unsigned long long answered = 0;
    unsigned long long errors = 0;
};

// What one server's slices of a point collected.
struct Samples {
    std::vector<uint32_t> lat_us;
    double elapsed = 0;
    unsigned long long errors = 0;

    Point summary()
    {
        Point p;
        std::sort(lat_us.begin(), lat_us.end());
        p.rps = elapsed > 0 ? static_cast<double>(lat_us.size()) / elapsed : 0;
        p.answered = lat_us.size();
        p.errors = errors;
        if (!lat_us.empty()) {
            p.p50_us = lat_us[lat_us.size() / 2];
            p.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
        }
        return p;
    }
};

// conns clients, each a loop of exchanges, for the given time; or, with
// seconds 0, until `count` exchanges have been made between them.
void run_slice(const Target &t, const std::string &request, const std::string &expect, int conns,
               double seconds, long count, Samples *out)
{
    using clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<long> left{count};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
    std::vector<unsigned long long> errors(static_cast<size_t>(conns), 0);
    std::vector<std::thread> ts;
    auto start = clock::now();
    for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
            auto &l = lat[static_cast<size_t>(i)];
            l.reserve(1 << 14);
            while (!stop.load(std::memory_order_relaxed)) {
                if (seconds <= 0 && left.fetch_sub(1) <= 0) break;
                auto t0 = clock::now();
                std::string got = exchange(t, request);
                auto t1 = clock::now();
                if (got != expect) {
                    ++errors[static_cast<size_t>(i)];
                    continue;
                }
                l.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
            }
        });
    }
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop.store(true);
    }
    for (auto &th : ts)
        th.join();
    out->elapsed += std::chrono::duration<double>(clock::now() - start).count();
    for (int i = 0; i < conns; ++i) {
        out->lat_us.insert(out->lat_us.end(), lat[static_cast<size_t>(i)].begin(),
                           lat[static_cast<size_t>(i)].end());
        out->errors += errors[static_cast<size_t>(i)];
    }
}

// The cost of a point per answered request, from two usage readings.
struct Cost {
    double cpu_us = 0, user_us = 0, sys_us = 0, csw = 0;
    double main_cpu_us = 0, main_csw = 0;
    double blocks = 0;
};

Cost cost_of(const Usage &a, const Usage &b, unsigned long long answered)
{
    Cost c;
    if (!answered) return c;
    const double n = static_cast<double>(answered);
    c.cpu_us = static_cast<double>(b.cpu_ns - a.cpu_ns) / 1000.0 / n;
    c.user_us = static_cast<double>(b.user_us - a.user_us) / n;
    c.sys_us = static_cast<double>(b.sys_us - a.sys_us) / n;
    c.csw = static_cast<double>((b.vcsw + b.ivcsw) - (a.vcsw + a.ivcsw)) / n;
    c.main_cpu_us = static_cast<double>(b.main_cpu_ns - a.main_cpu_ns) / 1000.0 / n;
    c.main_csw =
        static_cast<double>((b.main_vcsw + b.main_ivcsw) - (a.main_vcsw + a.main_ivcsw)) / n;
    uint64_t released = b.released - a.released;
    c.blocks =
        released ? static_cast<double>(b.blocks - a.blocks) / static_cast<double>(released) : 0;
    return c;
}

// The library and the reference in alternating half-second slices, so that
// a change of the machine's background load hits both alike.  The usage of
// each server is read around its own slices only.
void run_point(const Child &lc, const Child &rc, const Target &lib, const Target &ref,
               const std::string &request, const std::string &expect, int conns, double seconds,
               Point *l, Point *r, Cost *lcost, Cost *rcost)
{
    int slices = std::max(1, static_cast<int>(seconds / 0.5 + 0.5));
    double slice = seconds / slices;
    Samples ls, rs;
    Usage lsum, rsum; // sums of the differences over the slices
    auto add = [](Usage *sum, const Usage &a, const Usage &b) {
        sum->cpu_ns += b.cpu_ns - a.cpu_ns;
        sum->user_us += b.user_us - a.user_us;
        sum->sys_us += b.sys_us - a.sys_us;
        sum->vcsw += b.vcsw - a.vcsw;
        sum->ivcsw += b.ivcsw - a.ivcsw;
        sum->main_cpu_ns += b.main_cpu_ns - a.main_cpu_ns;
        sum->main_vcsw += b.main_vcsw - a.main_vcsw;
        sum->main_ivcsw += b.main_ivcsw - a.main_ivcsw;
        sum->released += b.released - a.released;
        sum->blocks += b.blocks - a.blocks;
    };
    for (int i = 0; i < slices; ++i) {
        Usage a, b;
        ask_usage(lc, &a);
        run_slice(lib, request, expect, conns, slice, 0, &ls);
        ask_usage(lc, &b);
        add(&lsum, a, b);
        ask_usage(rc, &a);
        run_slice(ref, request, expect, conns, slice, 0, &rs);
        ask_usage(rc, &b);
        add(&rsum, a, b);
    }
    *l = ls.summary();
    *r = rs.summary();
    const Usage zero;
    *lcost = cost_of(zero, lsum, l->answered);
    *rcost = cost_of(zero, rsum, r->answered);
}

// Peak resident set of a process, in KiB (VmHWM), or -1.
long peak_rss_kib(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kib;
}

// A probe connection that sends nothing: the server sees a peer that closes
// at once (the library logs that it could not answer).
bool wait_until_up(const Target &t, int tries = 500)
{
    for (int i = 0; i < tries; ++i) {
        int fd = connect_to(t);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- system call counts under perf stat ----------------------------------------

// Counts of one server child over its whole life: event name -> count.
std::map<std::string, double> read_perf(const std::string &file)
{
    std::map<std::string, double> counts;
    FILE *f = fopen(file.c_str(), "r");
    if (!f) return counts;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // value,unit,event,...
        char *c1 = strchr(line, ',');
        if (!c1) continue;
        char *c2 = strchr(c1 + 1, ',');
        if (!c2) continue;
        char *c3 = strchr(c2 + 1, ',');
        if (!c3) continue;
        *c1 = *c3 = '\0';
        char *end = nullptr;
        double v = strtod(line, &end);
        if (end == line) continue;
        std::string name(c2 + 1);
        if (name.rfind("syscalls:sys_enter_", 0) == 0) name = name.substr(19);
        counts[name] += v;
    }
    fclose(f);
    return counts;
}

struct Setup {
    std::string dir;
    int threads;
    int ref_threads;
    std::string answer_file;
};

std::vector<std::string> lib_args(const Setup &s, const std::string &sock, int port)
{
    return {"lib", s.dir, sock, std::to_string(port), std::to_string(s.threads)};
}

std::vector<std::string> ref_args(const Setup &s, const std::string &sock, int port)
{
    return {"ref", sock, std::to_string(port), std::to_string(s.ref_threads), s.answer_file};
}

// One server under perf stat: started, made to answer `count` requests at
// `conns` connections (none with count 0), stopped; its counts.
std::map<std::string, double> counted_run(bool library, const Setup &s, bool uds, int conns,
                                          long count, const std::string &request,
                                          const std::string &expect, unsigned long long *errors)
{
    static int serial = 0;
    const std::string sock = s.dir + "/counted.sock";
    const int port = free_port();
    const std::string out = s.dir + "/perf-" + std::to_string(serial++) + ".csv";
    Child c = start_child(library ? lib_args(s, sock, port) : ref_args(s, sock, port), out);
    const Target t{uds, sock, port};
    std::map<std::string, double> counts;
    // perf takes a few seconds to set its counters up.
    if (c.pid > 0 && wait_until_up(t, 3000)) {
        Samples smp;
        if (count > 0) run_slice(t, request, expect, conns, 0, count, &smp);
        *errors += smp.errors;
    } else {
        fprintf(stderr, "counted server did not come up\n");
        ++*errors;
    }
    stop_child(c);
    counts = read_perf(out);
    unlink(out.c_str());
    unlink(sock.c_str());
    return counts;
}

int run_counts(const Setup &s, long count, const char *only, int only_conns,
               const std::string &request, const std::string &expect)
{
    // Every tracepoint at once takes perf half a minute to set up: the calls
    // either server can make per request are enough for the breakdown (the
    // total counts them all).
    static constexpr const char *kCalls[] = {
        "accept",       "accept4",        "read",     "write",      "recvfrom",   "sendto",
        "sendmsg",      "recvmsg",        "poll",     "ppoll",      "epoll_wait", "futex",
        "close",        "fcntl",          "ioctl",    "setsockopt", "getsockopt", "shutdown",
        "gettimeofday", "mmap",           "munmap",   "madvise",    "brk",        "mprotect",
        "clone",        "clone3",         "writev",   "readv",      "select",     "sched_yield",
        "getrusage",    "rt_sigprocmask", "eventfd2", "getpid"};
    g_perf_list = "raw_syscalls:sys_enter,context-switches,task-clock";
    for (const char *call : kCalls)
        g_perf_list += std::string(",syscalls:sys_enter_") + call;
    printf("system calls per request under perf stat, %ld requests per point, all threads of "
           "each server\n",
           count);
    printf("(a start and stop without load is taken off; tracing makes calls dearer, so the CPU "
           "column is not the timed figure)\n");
    printf("%-5s %5s | %9s %9s %6s | %8s %8s | %8s %8s | %s\n", "", "conns", "lib sys/r",
           "ref sys/r", "ratio", "lib cs/r", "ref cs/r", "lib us/r", "ref us/r",
           "library calls per request (reference)");
    unsigned long long errors = 0;
    for (int uds = 1; uds >= 0; --uds) {
        if (only && strcmp(only, uds ? "unix" : "tcp") != 0) continue;
        auto lib0 = counted_run(true, s, uds, 1, 0, request, expect, &errors);
        auto ref0 = counted_run(false, s, uds, 1, 0, request, expect, &errors);
        for (int conns : {1, 8, 64}) {
            if (only_conns > 0 && conns != only_conns) continue;
            auto lib = counted_run(true, s, uds, conns, count, request, expect, &errors);
            auto ref = counted_run(false, s, uds, conns, count, request, expect, &errors);
            auto per = [&](std::map<std::string, double> &m, std::map<std::string, double> &m0,
                           const char *k) { return (m[k] - m0[k]) / static_cast<double>(count); };
            double ls = per(lib, lib0, "raw_syscalls:sys_enter");
            double rs = per(ref, ref0, "raw_syscalls:sys_enter");
            // task-clock is in milliseconds.
            double lus = per(lib, lib0, "task-clock") * 1000,
                   rus = per(ref, ref0, "task-clock") * 1000;
            std::vector<std::pair<double, std::string>> top;
            for (auto &[name, v] : lib) {
                if (name.find(':') != std::string::npos || name == "task-clock" ||
                    name == "context-switches")
                    continue;
                double pr = (v - lib0[name]) / static_cast<double>(count);
                if (pr >= 0.05) top.emplace_back(pr, name);
            }
            std::sort(top.rbegin(), top.rend());
            for (auto &[name, v] : ref) {
                if (name.find(':') != std::string::npos || name == "task-clock" ||
                    name == "context-switches")
                    continue;
                double pr = (v - ref0[name]) / static_cast<double>(count);
                bool listed = false;
                for (auto &t : top)
                    listed = listed || t.second == name;
                if (pr >= 0.05 && !listed) top.emplace_back((lib[name] - lib0[name]) / count, name);
            }
            std::string detail;
            for (auto &[pr, name] : top) {
                char cell[96];
                snprintf(cell, sizeof cell, "%s%s %.2f (%.2f)", detail.empty() ? "" : ", ",
                         name.c_str(), pr, (ref[name] - ref0[name]) / static_cast<double>(count));
                detail += cell;
            }
            printf("%-5s %5d | %9.2f %9.2f %6.2f | %8.2f %8.2f | %8.1f %8.1f | %s\n",
                   uds ? "unix" : "tcp", conns, ls, rs, rs > 0 ? ls / rs : 0,
                   per(lib, lib0, "context-switches"), per(ref, ref0, "context-switches"), lus, rus,
                   detail.c_str());
            fflush(stdout);
        }
    }
    printf("failed exchanges: %llu\n", errors);
    return errors ? 1 : 0;
}

[[noreturn]] void serve(int argc, char **argv)
{
    // --serve lib DIR SOCK PORT THREADS CTL CPUS
    // --serve ref SOCK PORT THREADS ANSWER CTL CPUS
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 9 && strcmp(argv[2], "lib") == 0) {
        if (strcmp(argv[8], "-") != 0) pin_to(argv[8]);
        run_library_daemon(argv[3], argv[4], atoi(argv[5]), atoi(argv[6]), atoi(argv[7]));
    }
    if (argc >= 9 && strcmp(argv[2], "ref") == 0) {
        if (strcmp(argv[8], "-") != 0) pin_to(argv[8]);
        run_reference(argv[3], atoi(argv[4]), atoi(argv[5]), argv[6], atoi(argv[7]));
    }
    fprintf(stderr, "bad --serve arguments\n");
    _exit(2);
}

// Puts this process (the load generator) on the CPUs it may use that are not
// the servers'.  False when none would be left.
bool pin_load_away_from(const char *server_cpus)
{
    cpu_set_t servers, mine;
    if (!parse_cpus(server_cpus, &servers)) return false;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &mine) && !CPU_ISSET(c, &servers)) CPU_SET(c, &rest);
    if (CPU_COUNT(&rest) == 0) return false;
    return sched_setaffinity(0, sizeof rest, &rest) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--serve") == 0) serve(argc, argv);
    double seconds = 3;
    int threads = 8;
    int ref_threads = 0;        // 0: as many as the library's pools
    const char *only = nullptr; // one transport only (for profiling)
    int only_conns = 0;         // one concurrency only
    long count = 0;             // system-call mode: requests per point
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0)
            seconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--threads") == 0)
            threads = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--ref-threads") == 0)
            ref_threads = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else if (strcmp(argv[i], "--conns") == 0)
            only_conns = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--pin") == 0)
            g_pin = argv[i + 1];
        else if (strcmp(argv[i], "--count") == 0)
            count = atol(argv[i + 1]);
        else if (strcmp(argv[i], "--client-wait") == 0)
            g_poll_clients = strcmp(argv[i + 1], "read") != 0;
    }
    // Line by line also into a file, so that a long run can be followed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    char self[4096];
    ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_len <= 0) return 1;
    g_self.assign(self, static_cast<size_t>(self_len));
    if (!g_pin.empty() && !pin_load_away_from(g_pin.c_str())) {
        fprintf(stderr, "--pin %s leaves no CPU for the load generator\n", g_pin.c_str());
        return 1;
    }

    char *tmp = g_dir_make_tmp("load-bench-XXXXXX", nullptr);
    if (!tmp) return 1;
    Setup setup;
    setup.dir = tmp;
    g_free(tmp);
    setup.threads = threads;
    setup.ref_threads = ref_threads > 0 ? ref_threads : threads;
    setup.answer_file = setup.dir + "/answer";
    const std::string &dir = setup.dir;
    const std::string lib_sock = dir + "/lib.sock", ref_sock = dir + "/ref.sock";
    const int lib_port = free_port(), ref_port = free_port();

    Child lib = start_child(lib_args(setup, lib_sock, lib_port), "");
    const Target lib_uds{true, lib_sock, 0}, lib_tcp{false, "", lib_port};
    if (lib.pid < 0 || !wait_until_up(lib_uds) || !wait_until_up(lib_tcp)) {
        fprintf(stderr, "library server did not come up\n");
        stop_child(lib);
        return 1;
    }

    const std::string body = "{\"id\":\"abc\",\"count\":1}";
    const std::string request = "POST /api?format=json&action=GetItem HTTP/1.0\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string expect = exchange(lib_uds, request);
    if (expect.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
        fprintf(stderr, "unexpected answer:\n%s\n", expect.c_str());
        stop_child(lib);
        return 1;
    }
    // The reference answers with the very bytes the library answers with.
    if (!g_file_set_contents(setup.answer_file.c_str(), expect.data(),
                             static_cast<gssize>(expect.size()), nullptr)) {
        stop_child(lib);
        return 1;
    }

    if (count > 0) {
        stop_child(lib);
        int rc = run_counts(setup, count, only, only_conns, request, expect);
        unlink(setup.answer_file.c_str());
        rmdir(dir.c_str());
        return rc;
    }

    Child ref = start_child(ref_args(setup, ref_sock, ref_port), "");
    const Target ref_uds{true, ref_sock, 0}, ref_tcp{false, "", ref_port};
    if (ref.pid < 0 || !wait_until_up(ref_uds) || !wait_until_up(ref_tcp)) {
        fprintf(stderr, "reference server did not come up\n");
        stop_child(lib);
        stop_child(ref);
        return 1;
    }

    const bool pinned = !g_pin.empty();
    printf("connection-per-request load, %.1f s per point, %zu-byte answer\n", seconds,
           expect.size());
    printf("library: a server per transport, pool of %d threads each, accepts on the main loop "
           "(pid %d)\n",
           threads, static_cast<int>(lib.pid));
    printf("reference: %d threads per transport, each accept4 -> read to blank line -> one send "
           "-> close (pid %d)\n",
           setup.ref_threads, static_cast<int>(ref.pid));
    if (pinned)
        printf("servers pinned to CPUs %s, load generator on the others\n", g_pin.c_str());
    else
        printf("servers and load generator on all CPUs\n");
    // Targets: at 64 connections the library's throughput against the
    // reference's; at 1 connection its p50 latency.
    const double thr_target_tcp = pinned ? 0.9 : 0.85;
    const double thr_target_unix = pinned ? 0.85 : 0.0;
    constexpr double kP50Target = 1.15;
    printf("%-5s %5s | %10s %8s %8s | %10s %8s %8s | %6s %6s %6s | %7s %7s %6s | %6s %6s | %7s "
           "%6s | %6s\n",
           "", "conns", "lib req/s", "p50 us", "p99 us", "ref req/s", "p50 us", "p99 us", "thr",
           "p50", "p99", "lib cpu", "ref cpu", "cpu", "lib cs", "ref cs", "main us", "main cs",
           "blocks");
    bool all_met = true;
    unsigned long long errors = 0;
    for (int uds = 1; uds >= 0; --uds) {
        if (only && strcmp(only, uds ? "unix" : "tcp") != 0) continue;
        for (int conns : {1, 8, 64}) {
            if (only_conns > 0 && conns != only_conns) continue;
            const Target &lt = uds ? lib_uds : lib_tcp;
            const Target &rt = uds ? ref_uds : ref_tcp;
            Point l, r;
            Cost lc, rc;
            run_point(lib, ref, lt, rt, request, expect, conns, seconds, &l, &r, &lc, &rc);
            errors += l.errors + r.errors;
            double thr = r.rps > 0 ? l.rps / r.rps : 0;
            double p50 = r.p50_us > 0 ? l.p50_us / r.p50_us : 0;
            double p99 = r.p99_us > 0 ? l.p99_us / r.p99_us : 0;
            std::string verdict;
            const double thr_target = uds ? thr_target_unix : thr_target_tcp;
            if (conns == 64 && thr < thr_target) {
                char v[64];
                snprintf(v, sizeof v, "  throughput target (%.2f) missed", thr_target);
                verdict = v;
                all_met = false;
            }
            if (conns == 1 && p50 > kP50Target) {
                verdict = "  latency target (p50 1.15) missed";
                all_met = false;
            }
            printf("%-5s %5d | %10.0f %8.0f %8.0f | %10.0f %8.0f %8.0f | %6.2f %6.2f %6.2f | "
                   "%7.1f %7.1f %6.2f | %6.2f %6.2f | %7.1f %6.2f | %6.2f%s\n",
                   uds ? "unix" : "tcp", conns, l.rps, l.p50_us, l.p99_us, r.rps, r.p50_us,
                   r.p99_us, thr, p50, p99, lc.cpu_us, rc.cpu_us,
                   rc.cpu_us > 0 ? lc.cpu_us / rc.cpu_us : 0, lc.csw, rc.csw, lc.main_cpu_us,
                   lc.main_csw, lc.blocks, verdict.c_str());
            fflush(stdout);
        }
    }
    printf("cpu: server CPU time per request in us (user + system, all threads), and the "
           "library's over the reference's\n");
    printf("cs: context switches per request; main: the library's main-loop thread; blocks: "
           "pool blocks per released request\n");
    printf("failed exchanges: %llu\n", errors);
    printf("peak RSS: library daemon %ld KiB, reference %ld KiB\n", peak_rss_kib(lib.pid),
           peak_rss_kib(ref.pid));
    printf("targets %s\n", all_met ? "met" : "NOT all met");

    stop_child(lib);
    stop_child(ref);
    unlink(lib_sock.c_str());
    unlink(ref_sock.c_str());
    unlink(setup.answer_file.c_str());
    rmdir(dir.c_str());
    return 0;
}
