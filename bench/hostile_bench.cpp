// Hostile-client load tool: attacks the example daemon the way a careless or
// malicious client would, and reports, while the attack goes on, how long a
// normal request takes and what the daemon holds (descriptors, resident
// memory, threads, from /proc).  A benchmark, not a test: it asserts nothing,
// it prints figures and whether they meet the targets below.
//
// Phases, each against a fresh daemon (started from the build tree in a
// temporary directory, with an HTTP Unix socket and an HTTP port on
// loopback), each bounded in time:
//
//   idle      connections that connect and never send a byte
//   drip      connections that send a head one byte every --drip-ms (default
//             2000 ms) and never finish it; one that the daemon closes is
//             opened again, as an attacker would
//   drip-many the same with --many connections (default 2000)
//   body      connections that send a whole head announcing a body, then the
//             body one byte every --drip-ms
//   churn     --requests hostile requests (default 100,000) from 16 threads:
//             one-byte writes of a whole request, oversize heads, heads cut
//             off by a close, requests closed before the answer is read
//             (with a reset), garbage, connect-and-close; then the daemon's
//             descriptors and memory are compared with their level before
//   sigterm   drips as in drip, then SIGTERM: how long the daemon takes to end
//   bomb      heads announcing a body of 16777215 bytes that send one byte of
//             it, 20 and then 500 connections, over HTTP and as counted
//             transfer messages; held, then closed: resident memory and its
//             high-water mark while they are held and after they went
//   truncated SetDoor requests whose body ends before its Content-Length
//             (close, half-close, silence), a whole JSON text under a larger
//             Content-Length with a half-close, and counted transfer messages
//             whose rest never comes (close, silence); then every door asked
//             for: none of them may exist
//   trickle   50 connections sending a body one byte per millisecond each
//             (and, for comparison, the same rate in 50-byte pieces): the
//             daemon's CPU
//   unread    --readers Unix-socket clients (default 200) that ask for a 2 MiB
//             answer (GetDoorImage of a 1 MiB image) and never read it; the
//             daemon's resident memory and its high-water mark while they
//             wait and after they have gone
//   upload    an honest upload of 100 KB at 20 KB/s (three in a row) among
//             --uploads-among connections (default 700) dripping a byte every
//             250 ms, all on the TCP server: whether each gets its 200
//
// The attack goes to the daemon's TCP server; probes (GET GetStatus, a new
// one every --probe-ms, default 250 ms, each given 5 s) go to both the
// attacked server and the Unix socket server beside it.
//
// Targets: with 200 drips on an 8-thread daemon every probe answered within
// 1 s, with 2,000 within 2 s; SIGTERM ends the daemon within 2 s; after the
// churn the daemon's descriptors are back at their level before and its
// resident memory within 10 % of it; 200 never-reading clients of a 2 MiB
// answer raise resident memory by at most 96 MiB while they wait and 16 MiB
// after they have gone; every honest upload among the drips gets its 200;
// 500 heads announcing 16 MiB with one byte each raise the resident memory
// by at most 32 MiB; no truncated request runs; 50 peers at a byte per
// millisecond cost at most 10 % of a core.
//
// Loopback and Unix sockets only.  The descriptor limit of this process (and
// of the daemon it starts) is raised to its hard limit for the many
// connections.
//
//   hostile_bench [--daemon PATH] [--threads N] [--phase NAME[,NAME...]]
//                 [--seconds S] [--conns N] [--many N] [--requests N]
//                 [--drip-ms MS] [--probe-ms MS] [--readers N] [--uploads-among N]
#include "handover/handover.h"
#include "bench_util.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using apiutil_test::free_port;
using bench::clock_type;
using bench::raise_fd_limit;
using bench::seconds_since;
using bench::send_all;

// ---- the daemon ------------------------------------------------------------------

struct Daemon {
    pid_t pid = -1;
    std::string dir;
    std::string http_sock;
    int port = 0;
    bool with_transfer = false; // also a transfer socket, at transfer_sock
    std::string transfer_sock;
};

struct Target {
    bool uds;
    std::string path;
    int port;
};

// A connected socket, or -1.  The connect waits at most 2 s (a full backlog
// makes it wait).
int connect_to(const Target &t, bool reset_on_close = false)
{
    int fd = socket(t.uds ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (t.uds) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", t.path.c_str());
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (reset_on_close) {
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(t.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string g_daemon_path;
int g_threads = 8;

bool start_daemon(Daemon *d)
{
    char tmpl[] = "/tmp/hostile-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    d->dir = tmpl;
    d->http_sock = d->dir + "/http.sock";
    if (d->with_transfer) d->transfer_sock = d->dir + "/transfer.sock";
    d->port = free_port();
    const std::string listen = "http://127.0.0.1:" + std::to_string(d->port);
    const std::string threads = std::to_string(g_threads);
    const std::string log = d->dir + "/daemon.log";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execl(g_daemon_path.c_str(), g_daemon_path.c_str(), "--transfer-socket",
              d->transfer_sock.c_str(), "--http-socket", d->http_sock.c_str(), "--listen",
              listen.c_str(), "--threads", threads.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    d->pid = pid;
    // Up when both servers take a connection.
    const Target unix_t{true, d->http_sock, 0}, tcp_t{false, "", d->port};
    for (int i = 0; i < 500; i++) {
        int a = connect_to(unix_t);
        int b = a >= 0 ? connect_to(tcp_t) : -1;
        if (a >= 0) close(a);
        if (b >= 0) {
            close(b);
            return true;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            d->pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// SIGTERM, then up to `wait_s` for the daemon to end (SIGKILL after that).
// Seconds it took, or -1 when it had to be killed.
double stop_daemon(Daemon *d, double wait_s = 10)
{
    double took = -1;
    if (d->pid > 0) {
        auto t0 = clock_type::now();
        kill(d->pid, SIGTERM);
        while (seconds_since(t0) < wait_s) {
            if (waitpid(d->pid, nullptr, WNOHANG) == d->pid) {
                took = seconds_since(t0);
                d->pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (d->pid > 0) {
            kill(d->pid, SIGKILL);
            waitpid(d->pid, nullptr, 0);
            d->pid = -1;
        }
    }
    if (!d->dir.empty()) {
        unlink(d->http_sock.c_str());
        if (!d->transfer_sock.empty()) unlink(d->transfer_sock.c_str());
        unlink((d->dir + "/daemon.log").c_str());
        rmdir(d->dir.c_str());
        d->dir.clear();
    }
    return took;
}

// What the daemon holds, from /proc.
struct Holding {
    long fds = -1;
    long rss_kib = -1;
    long hwm_kib = -1; // the resident high-water mark (VmHWM)
    long threads = -1;
};

Holding holding_of(pid_t pid)
{
    Holding h;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR *dir = opendir((base + "/fd").c_str())) {
        h.fds = 0;
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.') h.fds++;
        closedir(dir);
    }
    if (FILE *f = fopen((base + "/status").c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "VmRSS:", 6) == 0) h.rss_kib = strtol(line + 6, nullptr, 10);
            if (strncmp(line, "VmHWM:", 6) == 0) h.hwm_kib = strtol(line + 6, nullptr, 10);
            if (strncmp(line, "Threads:", 8) == 0) h.threads = strtol(line + 8, nullptr, 10);
        }
        fclose(f);
    }
    return h;
}

// Samples of Holding over a phase.
struct HoldingSeries {
    Holding first, peak, last;
    void add(const Holding &h)
    {
        if (first.fds < 0) first = h;
        peak.fds = std::max(peak.fds, h.fds);
        peak.rss_kib = std::max(peak.rss_kib, h.rss_kib);
        peak.hwm_kib = std::max(peak.hwm_kib, h.hwm_kib);
        peak.threads = std::max(peak.threads, h.threads);
        last = h;
    }
};

// ---- probes --------------------------------------------------------------------

const std::string kProbe = "GET /api/door/GetStatus?format=json HTTP/1.0\r\n\r\n";
constexpr double kProbeTimeout = 5.0;

// One probe: seconds until the whole answer arrived, or -1 when none came
// within the time-out (or it was not a 200).
double probe_once(const Target &t)
{
    auto t0 = clock_type::now();
    int fd = connect_to(t);
    if (fd < 0) return -1;
    if (send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kProbe.size())) {
        close(fd);
        return -1;
    }
    std::string got;
    char buf[2048];
    for (;;) {
        double left = kProbeTimeout - seconds_since(t0);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
    }
    close(fd);
    double took = seconds_since(t0);
    if (took > kProbeTimeout || got.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) return -1;
    return took;
}

struct ProbeStats {
    std::vector<double> took; // -1: unanswered
    std::mutex lock;
};

// Starts a probe every interval until stop; each probe on a thread of its
// own, so that a stalled daemon does not slow the probing down.
class Prober
{
  public:
    Prober(const Target &t, int interval_ms) : target_(t), interval_ms_(interval_ms)
    {
        driver_ = std::thread([this] { drive(); });
    }
    ~Prober() { finish(); }
    void finish()
    {
        stop_ = true;
        if (driver_.joinable()) driver_.join();
        for (auto &th : probes_)
            th.join();
        probes_.clear();
    }
    ProbeStats stats;

  private:
    void drive()
    {
        while (!stop_) {
            probes_.emplace_back([this] {
                double t = probe_once(target_);
                std::lock_guard<std::mutex> g(stats.lock);
                stats.took.push_back(t);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));
        }
    }
    Target target_;
    int interval_ms_;
    std::atomic<bool> stop_{false};
    std::thread driver_;
    std::vector<std::thread> probes_;
};

struct ProbeSummary {
    size_t sent = 0, answered = 0, within1 = 0, within2 = 0;
    double p50 = 0, max = 0;
};

ProbeSummary summarise(ProbeStats &s)
{
    ProbeSummary r;
    std::vector<double> ok;
    for (double t : s.took) {
        r.sent++;
        if (t < 0) continue;
        r.answered++;
        if (t <= 1.0) r.within1++;
        if (t <= 2.0) r.within2++;
        ok.push_back(t);
    }
    std::sort(ok.begin(), ok.end());
    if (!ok.empty()) {
        r.p50 = ok[ok.size() / 2];
        r.max = ok.back();
    }
    return r;
}

void print_probes(const char *what, ProbeStats &s)
{
    ProbeSummary r = summarise(s);
    printf(
        "    probes %-10s %4zu sent, %4zu answered, %4zu within 1 s, %4zu within 2 s; p50 %.3f s, "
        "slowest %.3f s\n",
        what, r.sent, r.answered, r.within1, r.within2, r.p50, r.max);
}

// ---- attackers -------------------------------------------------------------------

// Connections that each send a few bytes every drip interval, spread evenly
// over it, and never finish.  A connection the daemon closes is opened again.
class Dripper
{
  public:
    // prefix: sent at once on every new connection; then one byte of filler
    // per drip.
    Dripper(const Target &t, int conns, int drip_ms, std::string prefix)
        : target_(t), conns_(conns), drip_ms_(drip_ms), prefix_(std::move(prefix))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Dripper() { finish(); }
    void finish()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<long> open{0}, reopened{0}, connect_failed{0}, bytes{0};

  private:
    int fresh()
    {
        int fd = connect_to(target_);
        if (fd < 0) {
            connect_failed++;
            return -1;
        }
        if (!prefix_.empty() &&
            send(fd, prefix_.data(), prefix_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }
    void run()
    {
        std::vector<int> fds(static_cast<size_t>(conns_), -1);
        for (int &fd : fds) {
            if (stop_) break;
            fd = fresh();
            if (fd >= 0) open++;
        }
        // Every tick (10 ms) drips into the share of connections due then.
        const int ticks = std::max(1, drip_ms_ / 10);
        size_t next = 0;
        auto tick_at = clock_type::now();
        while (!stop_) {
            size_t share = (fds.size() + ticks - 1) / ticks;
            for (size_t k = 0; k < share && !fds.empty(); k++, next = (next + 1) % fds.size()) {
                int &fd = fds[next];
                if (fd >= 0) {
                    char c = 'a';
                    if (send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        bytes++;
                        continue;
                    }
                    if (errno == EAGAIN) continue;
                    close(fd);
                    fd = -1;
                    open--;
                }
                fd = fresh();
                if (fd >= 0) {
                    open++;
                    reopened++;
                }
            }
            tick_at += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(tick_at);
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
        open = 0;
    }
    Target target_;
    int conns_;
    int drip_ms_;
    std::string prefix_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Idle connections: connect and hold.
class Idler
{
  public:
    Idler(const Target &t, int conns)
    {
        for (int i = 0; i < conns; i++) {
            int fd = connect_to(t);
            if (fd < 0)
                failed++;
            else
                fds_.push_back(fd);
        }
    }
    ~Idler()
    {
        for (int fd : fds_)
            close(fd);
    }
    size_t open() const { return fds_.size(); }
    long failed = 0;

  private:
    std::vector<int> fds_;
};

// ---- churn: many short hostile requests ----------------------------------------------

enum class Hostile { one_byte, oversize, cut_head, reset_early, garbage, connect_close, kinds };

const char *const kHostileNames[] = {"one-byte writes",   "oversize head",
                                     "head cut by close", "reset before the answer",
                                     "garbage",           "connect and close"};

// Reads until the daemon closes (or 5 s); the status of the answer, 0 for
// none.
int drain(int fd)
{
    char buf[4096];
    size_t got = 0;
    char status_line[16] = {};
    auto t0 = clock_type::now();
    for (;;) {
        double left = kProbeTimeout - seconds_since(t0);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) break;
        for (ssize_t i = 0; i < k && got + static_cast<size_t>(i) < sizeof status_line - 1; i++)
            status_line[got + static_cast<size_t>(i)] = buf[i];
        got += static_cast<size_t>(k);
    }
    if (strncmp(status_line, "HTTP/1.", 7) != 0) return 0;
    return atoi(status_line + 9);
}

// One hostile request: -1 when it could not even connect, else the status
// of the answer it waited for (0: none, or it did not wait).  TCP
// connections end with a reset, so that the churn does not use up the
// ephemeral ports with TIME_WAIT.
int hostile_request(const Target &t, Hostile kind, unsigned seed)
{
    int fd = connect_to(t, true);
    if (fd < 0) return -1;
    int status = 0;
    switch (kind) {
    case Hostile::one_byte:
        for (char c : kProbe)
            if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        status = drain(fd);
        break;
    case Hostile::oversize: {
        std::string head = "GET /api/door/GetStatus HTTP/1.0\r\nX-Pad: ";
        head.append(80 * 1024, 'x');
        head += "\r\n\r\n";
        size_t off = 0;
        while (off < head.size()) {
            ssize_t k = send(fd, head.data() + off, head.size() - off, MSG_NOSIGNAL);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
        }
        status = drain(fd);
        break;
    }
    case Hostile::cut_head: {
        const std::string part = "POST /api/door/SetDoor HTTP/1.0\r\nContent-Le";
        send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        break;
    }
    case Hostile::reset_early: {
        const std::string req = "POST /api/door/GetStatus HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        break;
    }
    case Hostile::garbage: {
        char junk[512];
        for (size_t i = 0; i < sizeof junk; i++) {
            seed = seed * 1103515245u + 12345u;
            junk[i] = static_cast<char>(seed >> 16);
        }
        send(fd, junk, sizeof junk, MSG_NOSIGNAL);
        send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL);
        status = drain(fd);
        break;
    }
    case Hostile::connect_close:
    case Hostile::kinds:
        break;
    }
    close(fd);
    return status;
}

// ---- phases ------------------------------------------------------------------------

struct Options {
    double seconds = 15;
    int conns = 200;
    int many = 2000;
    long requests = 100000;
    int drip_ms = 2000;
    int probe_ms = 250;
    int readers = 200;
    int uploads_among = 700;
};

const std::string kDripHead = "GET /api/door/GetStatus HTTP/1.0\r\nX-Drip: ";
const std::string kBodyHead =
    "POST /api/door/SetDoor?format=simple HTTP/1.0\r\nContent-Length: 100000\r\n\r\nid=";

// Samples the daemon every 200 ms while `during` runs for `seconds`.
template <typename F> HoldingSeries watch(pid_t pid, double seconds, F during)
{
    HoldingSeries series;
    auto t0 = clock_type::now();
    series.add(holding_of(pid));
    during();
    while (seconds_since(t0) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        series.add(holding_of(pid));
    }
    return series;
}

void print_holding(const HoldingSeries &s)
{
    printf("    daemon     fds %ld -> peak %ld -> %ld; RSS %ld -> peak %ld -> %ld KiB; threads %ld "
           "-> peak %ld -> %ld\n",
           s.first.fds, s.peak.fds, s.last.fds, s.first.rss_kib, s.peak.rss_kib, s.last.rss_kib,
           s.first.threads, s.peak.threads, s.last.threads);
}

bool g_all_met = true;

void verdict(bool met, const char *what)
{
    printf("    target: %s: %s\n", what, met ? "met" : "MISSED");
    if (!met) g_all_met = false;
}

// Starts the daemon for a phase; when it does not come up, says so, marks
// the run failed and cleans up.
bool start_phase_daemon(Daemon *d, const char *phase)
{
    if (start_daemon(d)) return true;
    printf("%s: the daemon did not start\n", phase);
    g_all_met = false;
    stop_daemon(d);
    return false;
}

void print_stop(double took)
{
    printf("    stop       %s\n",
           took < 0 ? "killed after 10 s" : (std::to_string(took) + " s after SIGTERM").c_str());
}

// Drips (or idle connections) against the TCP server, probes on both.
void phase_attack(const char *name, const Options &o, int conns, const std::string &prefix,
                  bool idle, double bound_s)
{
    Daemon d;
    if (!start_phase_daemon(&d, name)) return;
    const Target tcp{false, "", d.port}, unix_t{true, d.http_sock, 0};
    printf("%s: %d %s connections on the TCP server for %.0f s, %d-thread daemon\n", name, conns,
           idle ? "idle" : "dripping", o.seconds, g_threads);
    std::unique_ptr<Dripper> dripper;
    std::unique_ptr<Idler> idler;
    std::unique_ptr<Prober> p_tcp, p_unix;
    HoldingSeries s = watch(d.pid, o.seconds, [&] {
        if (idle)
            idler = std::make_unique<Idler>(tcp, conns);
        else
            dripper = std::make_unique<Dripper>(tcp, conns, o.drip_ms, prefix);
        p_tcp = std::make_unique<Prober>(tcp, o.probe_ms);
        p_unix = std::make_unique<Prober>(unix_t, o.probe_ms);
    });
    long open_now = idle ? static_cast<long>(idler->open()) : dripper->open.load();
    if (dripper) dripper->finish();
    p_tcp->finish();
    p_unix->finish();
    print_probes("TCP", p_tcp->stats);
    print_probes("Unix", p_unix->stats);
    print_holding(s);
    if (dripper)
        printf("    attack     %ld open at the end, %ld reopened after the daemon closed them, %ld "
               "connects failed, %ld bytes dripped\n",
               open_now, dripper->reopened.load(), dripper->connect_failed.load(),
               dripper->bytes.load());
    else
        printf("    attack     %ld open, %ld connects failed\n", open_now, idler->failed);
    if (bound_s > 0) {
        ProbeSummary a = summarise(p_tcp->stats), b = summarise(p_unix->stats);
        size_t within_a = bound_s <= 1.0 ? a.within1 : a.within2;
        size_t within_b = bound_s <= 1.0 ? b.within1 : b.within2;
        char what[96];
        snprintf(what, sizeof what, "every probe answered within %.0f s", bound_s);
        verdict(a.sent > 0 && within_a == a.sent && within_b == b.sent, what);
    }
    idler.reset();
    dripper.reset();
    print_stop(stop_daemon(&d));
}

void phase_churn(const Options &o)
{
    Daemon d;
    if (!start_phase_daemon(&d, "churn")) return;
    const Target tcp{false, "", d.port}, unix_t{true, d.http_sock, 0};
    // The level before: after normal requests from as many clients at once
    // as the churn uses, so that every pool thread and its allocator arena
    // exist already.
    {
        std::vector<std::thread> warm;
        for (int w = 0; w < 16; w++)
            warm.emplace_back([&, w] {
                for (int i = 0; i < 50; i++)
                    probe_once(w % 2 ? tcp : unix_t);
            });
        for (auto &th : warm)
            th.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Holding before = holding_of(d.pid);
    printf("churn: %ld hostile requests from 16 threads on both servers, %d-thread daemon\n",
           o.requests, g_threads);
    std::atomic<long> next{0};
    std::atomic<long> done_by_kind[static_cast<int>(Hostile::kinds)] = {};
    std::atomic<long> refused{0};
    // Per kind: answered 200, 400, another status, nothing.
    std::atomic<long> answered[static_cast<int>(Hostile::kinds)][4] = {};
    const double bound_s = 300;
    auto t0 = clock_type::now();
    HoldingSeries s;
    s.add(before);
    std::atomic<bool> stop_sampling{false};
    std::thread sampler([&] {
        while (!stop_sampling) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s.add(holding_of(d.pid));
        }
    });
    Prober p_tcp(tcp, o.probe_ms * 4);
    std::vector<std::thread> ts;
    for (int w = 0; w < 16; w++)
        ts.emplace_back([&, w] {
            for (;;) {
                long i = next.fetch_add(1);
                if (i >= o.requests || seconds_since(t0) > bound_s) break;
                auto kind = static_cast<Hostile>(i % static_cast<long>(Hostile::kinds));
                int status = hostile_request(i % 3 ? tcp : unix_t, kind,
                                             static_cast<unsigned>(i * 7919 + w));
                if (status < 0) {
                    refused++;
                    continue;
                }
                const int k = static_cast<int>(kind);
                done_by_kind[k]++;
                answered[k][status == 200 ? 0 : status == 400 ? 1 : status ? 2 : 3]++;
            }
        });
    for (auto &th : ts)
        th.join();
    double took = seconds_since(t0);
    p_tcp.finish();
    // Settling: the daemon may still be ending what it was given.
    Holding after = holding_of(d.pid);
    auto settle = clock_type::now();
    while (seconds_since(settle) < 10 && after.fds > before.fds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = holding_of(d.pid);
    }
    stop_sampling = true;
    sampler.join();
    long total = 0;
    for (auto &n : done_by_kind)
        total += n.load();
    printf("    sent       %ld in %.1f s; %ld could not connect\n", total, took, refused.load());
    for (int k = 0; k < static_cast<int>(Hostile::kinds); k++)
        printf("      %-24s %6ld: answered 200 %ld, 400 %ld, other %ld, nothing %ld\n",
               kHostileNames[k], done_by_kind[k].load(), answered[k][0].load(),
               answered[k][1].load(), answered[k][2].load(), answered[k][3].load());
    print_probes("TCP", p_tcp.stats);
    printf("    daemon     before: fds %ld, RSS %ld KiB, threads %ld; peak: fds %ld, RSS %ld KiB, "
           "threads %ld; after: fds %ld, RSS %ld KiB, threads %ld\n",
           before.fds, before.rss_kib, before.threads, s.peak.fds, s.peak.rss_kib, s.peak.threads,
           after.fds, after.rss_kib, after.threads);
    verdict(after.fds == before.fds, "descriptors back at their level before");
    verdict(after.rss_kib <= before.rss_kib + before.rss_kib / 10,
            "resident memory within 10 % of its level before");
    print_stop(stop_daemon(&d));
}

void phase_sigterm(const Options &o)
{
    Daemon d;
    if (!start_phase_daemon(&d, "sigterm")) return;
    const Target tcp{false, "", d.port};
    printf("sigterm: %d dripping connections on the TCP server for 3 s, then SIGTERM\n", o.conns);
    Dripper dripper(tcp, o.conns, o.drip_ms, kDripHead);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Holding h = holding_of(d.pid);
    long open = dripper.open.load();
    // The drips go on while the daemon stops.
    double took = stop_daemon(&d);
    dripper.finish();
    printf("    daemon     fds %ld, RSS %ld KiB, threads %ld at the signal; %ld drips open\n",
           h.fds, h.rss_kib, h.threads, open);
    print_stop(took);
    verdict(took >= 0 && took <= 2.0, "SIGTERM ends the daemon within 2 s");
}

// ---- memory, cut requests and trickles ----------------------------------------------

// CPU the daemon has used so far, in clock ticks (user and system).
long cpu_ticks_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The name may hold blanks and parentheses: the fields start after the
    // last ')'; utime and stime are the 12th and 13th after it.
    const char *p = strrchr(buf, ')');
    if (!p) return -1;
    long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

// Hands a counted transfer message to the daemon's transfer socket: the
// first bytes of a body whose total is `total`, the rest to follow on the
// returned descriptor (-1 on failure).
int send_counted(const std::string &sock, const std::string &first, size_t total)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::string msg = std::string("/api/door") + '\0' + std::to_string(first.size()) + '\0' +
                      first + "&&content_length=" + std::to_string(total) + "&" + '\0';
    int link = handover_client_socket(sock.c_str());
    iovec iov{msg.data(), msg.size()};
    bool ok = link >= 0 && handover_send(link, &iov, 1, sv[1]) != 0;
    if (link >= 0) close(link);
    close(sv[1]);
    if (!ok) {
        close(sv[0]);
        return -1;
    }
    return sv[0];
}

// Reads every descriptor until the daemon closes it or max_s passes; what
// each got, and whether it was closed.
void collect_until_closed(const std::vector<int> &fds, double max_s, std::vector<std::string> *got,
                          std::vector<bool> *closed)
{
    got->assign(fds.size(), "");
    closed->assign(fds.size(), false);
    auto t0 = clock_type::now();
    size_t open_left = 0;
    for (int fd : fds)
        if (fd >= 0) open_left++;
    char buf[4096];
    while (open_left > 0 && seconds_since(t0) < max_s) {
        std::vector<pollfd> p;
        std::vector<size_t> at;
        for (size_t i = 0; i < fds.size(); i++)
            if (fds[i] >= 0 && !(*closed)[i]) {
                p.push_back({fds[i], POLLIN, 0});
                at.push_back(i);
            }
        if (poll(p.data(), p.size(), 100) <= 0) continue;
        for (size_t j = 0; j < p.size(); j++) {
            if (!p[j].revents) continue;
            ssize_t k = recv(p[j].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (k > 0) {
                (*got)[at[j]].append(buf, static_cast<size_t>(k));
            } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                (*closed)[at[j]] = true;
                open_left--;
            }
        }
    }
}

// One request on a fresh connection, answered whole: the status, 0 for none.
int ask_status(const Target &t, const std::string &request)
{
    int fd = connect_to(t);
    if (fd < 0) return 0;
    int status = send_all(fd, request) ? drain(fd) : 0;
    close(fd);
    return status;
}

void print_memory(const char *what, const Holding &before, const HoldingSeries &during,
                  const Holding &after)
{
    printf("    memory     %s: RSS before %ld KiB; while held peak %ld KiB (+%ld), high-water "
           "mark %ld KiB (+%ld); after %ld KiB (+%ld), high-water mark %ld KiB\n",
           what, before.rss_kib, during.peak.rss_kib, during.peak.rss_kib - before.rss_kib,
           during.last.hwm_kib, during.last.hwm_kib - before.rss_kib, after.rss_kib,
           after.rss_kib - before.rss_kib, after.hwm_kib);
}

// Samples the daemon every 100 ms for `seconds`.
HoldingSeries sample_for(pid_t pid, double seconds)
{
    HoldingSeries s;
    auto t0 = clock_type::now();
    do {
        s.add(holding_of(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (seconds_since(t0) < seconds);
    s.add(holding_of(pid));
    return s;
}

constexpr size_t kBombLength = 16777215; // just under the default body limit

// Starts the high-water mark of the daemon's resident memory again from its
// current resident memory (false when the kernel does not let it).
bool reset_high_water_mark(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

// Connections whose head announces kBombLength bytes of body and sends one:
// memory while they are held and after they close.  20 and then 500 against
// the same daemon, since what a burst leaves behind (a heap grown, the
// allocator's settings moved) is what the next one meets.
void phase_bomb(const Options &)
{
    for (bool transfer : {false, true}) {
        Daemon d;
        d.with_transfer = true;
        if (!start_phase_daemon(&d, "bomb")) return;
        const Target tcp{false, "", d.port};
        // A few normal requests first, so that the threads and their
        // allocator arenas exist before the level is taken.
        for (int i = 0; i < 16; i++)
            probe_once(tcp);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int n : {20, 500}) {
            printf("bomb: %d %s announcing %zu bytes of body with one byte of it, %d-thread "
                   "daemon\n",
                   n, transfer ? "counted transfer messages" : "HTTP heads on the TCP server",
                   kBombLength, g_threads);
            const bool reset = reset_high_water_mark(d.pid);
            Holding before = holding_of(d.pid);
            std::vector<int> fds;
            const std::string head = "POST /api/door/SetDoor HTTP/1.0\r\nContent-Length: " +
                                     std::to_string(kBombLength) + "\r\n\r\ni";
            for (int i = 0; i < n; i++) {
                int fd =
                    transfer ? send_counted(d.transfer_sock, "i", kBombLength) : connect_to(tcp);
                if (fd >= 0 && !transfer && !send_all(fd, head)) {
                    close(fd);
                    fd = -1;
                }
                if (fd >= 0) fds.push_back(fd);
            }
            HoldingSeries held = sample_for(d.pid, 2.0);
            for (int fd : fds)
                close(fd);
            HoldingSeries gone = sample_for(d.pid, 3.0);
            printf("    attack     %zu of %d sent and held for 2 s, then closed%s\n", fds.size(), n,
                   reset ? "" : " (high-water mark not reset: it counts from the start)");
            print_memory(transfer ? "transfer" : "HTTP", before, held, gone.last);
            if (n == 500) {
                char what[96];
                snprintf(what, sizeof what, "500 %s raise the high-water mark by at most 32 MiB",
                         transfer ? "counted messages" : "heads");
                verdict(gone.last.hwm_kib - before.rss_kib <= 32 * 1024, what);
            }
        }
        print_stop(stop_daemon(&d));
    }
}

// Requests cut short in every way a body can end early; then each door they
// would have made is asked for.
void phase_truncated(const Options &)
{
    Daemon d;
    d.with_transfer = true;
    if (!start_phase_daemon(&d, "truncated")) return;
    const Target tcp{false, "", d.port}, unix_t{true, d.http_sock, 0};
    enum class End { close, half_close, silence };
    struct Case {
        const char *name;
        bool transfer;
        bool json;
        End end;
    };
    const Case cases[] = {
        {"form body, close", false, false, End::close},
        {"form body, half-close", false, false, End::half_close},
        {"form body, silence", false, false, End::silence},
        {"whole JSON, half-close", false, true, End::half_close},
        {"transfer rest, close", true, false, End::close},
        {"transfer rest, silence", true, false, End::silence},
    };
    constexpr int kPerCase = 5;
    printf("truncated: %d of each kind of cut request on the TCP server and the transfer "
           "socket, %d-thread daemon\n",
           kPerCase, g_threads);
    Holding before = holding_of(d.pid);
    std::vector<int> fds;
    std::vector<size_t> case_of;
    std::vector<std::string> ids;
    for (size_t c = 0; c < std::size(cases); c++) {
        const Case &k = cases[c];
        for (int i = 0; i < kPerCase; i++) {
            std::string id = "cut" + std::to_string(c) + "x" + std::to_string(i);
            int fd = -1;
            if (k.transfer) {
                fd = send_counted(d.transfer_sock, "action=SetDoor&id=" + id + "&name=Al", 100);
            } else {
                std::string body =
                    k.json ? "{\"id\":\"" + id + "\",\"name\":\"Al\"}" : "id=" + id + "&name=Al";
                std::string head = std::string("POST /api/door/SetDoor") +
                                   (k.json ? "?format=json" : "") +
                                   " HTTP/1.0\r\nContent-Length: " +
                                   std::to_string(k.json ? body.size() + 10 : 40) + "\r\n\r\n";
                fd = connect_to(tcp);
                if (fd >= 0 && !send_all(fd, head + body)) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0 && k.end == End::half_close) shutdown(fd, SHUT_WR);
            if (fd >= 0 && k.end == End::close) {
                close(fd);
                fd = -1;
            }
            fds.push_back(fd);
            case_of.push_back(c);
            ids.push_back(id);
        }
    }
    // The silent ones wait for the daemon to give up on them.
    HoldingSeries held;
    std::vector<std::string> got;
    std::vector<bool> closed;
    std::thread sampler([&] { held = sample_for(d.pid, 1.0); });
    auto t0 = clock_type::now();
    collect_until_closed(fds, 45, &got, &closed);
    const double waited = seconds_since(t0);
    sampler.join();
    for (int fd : fds)
        if (fd >= 0) close(fd);
    int ran_total = 0;
    for (size_t c = 0; c < std::size(cases); c++) {
        int ran = 0, page400 = 0, nothing = 0, open_still = 0, other = 0;
        for (size_t i = 0; i < fds.size(); i++) {
            if (case_of[i] != c) continue;
            if (ask_status(unix_t, "GET /api/door/GetDoor?format=json&id=" + ids[i] +
                                       " HTTP/1.0\r\n\r\n") == 200)
                ran++;
            if (fds[i] < 0) continue; // closed by the client: it reads nothing
            if (!closed[i]) open_still++;
            if (got[i].rfind("HTTP/1.0 400 ", 0) == 0)
                page400++;
            else if (got[i].empty())
                nothing++;
            else
                other++;
        }
        ran_total += ran;
        printf("      %-24s %d sent: ran %d; the client read a 400 %d, nothing %d, another "
               "answer %d; still open after %.0f s %d\n",
               cases[c].name, kPerCase, ran, page400, nothing, other, waited, open_still);
    }
    Holding after = holding_of(d.pid);
    print_memory("cut requests", before, held, after);
    verdict(ran_total == 0, "no truncated request runs");
    print_stop(stop_daemon(&d));
}

// 50 connections each sending a body a byte per millisecond (or the same rate
// in 50-byte pieces): the daemon's CPU while they send.
void phase_trickle(const Options &o)
{
    constexpr int kPeers = 50;
    const double seconds = std::min(o.seconds, 20.0); // within the read deadline
    for (int piece : {1, 50}) {
        Daemon d;
        if (!start_phase_daemon(&d, "trickle")) return;
        const Target tcp{false, "", d.port};
        printf("trickle: %d connections on the TCP server sending a body %d byte%s every %d ms "
               "for %.0f s, %d-thread daemon\n",
               kPeers, piece, piece == 1 ? "" : "s", piece, seconds, g_threads);
        const std::string head = "POST /api/door/SetDoor?format=simple HTTP/1.0\r\n"
                                 "Content-Length: 10000000\r\n\r\nid=";
        std::vector<int> fds;
        for (int i = 0; i < kPeers; i++) {
            int fd = connect_to(tcp);
            if (fd >= 0 && send_all(fd, head)) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                fds.push_back(fd);
            } else if (fd >= 0) {
                close(fd);
            }
        }
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::thread sender([&] {
            const std::string bytes(static_cast<size_t>(piece), 'a');
            auto at = clock_type::now();
            while (!stop) {
                for (int fd : fds)
                    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                        sent += piece;
                at += std::chrono::milliseconds(piece);
                std::this_thread::sleep_until(at);
            }
        });
        // The first second is left out: connections being taken in.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long ticks0 = cpu_ticks_of(d.pid);
        const long sent0 = sent.load();
        auto t0 = clock_type::now();
        HoldingSeries s = sample_for(d.pid, seconds - 1);
        const long ticks1 = cpu_ticks_of(d.pid);
        const double wall = seconds_since(t0);
        const long sent1 = sent.load();
        stop = true;
        sender.join();
        for (int fd : fds)
            close(fd);
        const double share = 100.0 * static_cast<double>(ticks1 - ticks0) /
                             static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
        printf("    attack     %zu connections, %.0f bytes/s sent in all\n", fds.size(),
               static_cast<double>(sent1 - sent0) / wall);
        printf("    daemon     CPU %.1f %% of a core; RSS %ld -> peak %ld KiB, high-water mark "
               "%ld KiB\n",
               share, s.first.rss_kib, s.peak.rss_kib, s.last.hwm_kib);
        if (piece == 1)
            verdict(share <= 10.0, "a byte per ms from 50 peers costs at most 10 % of a core");
        print_stop(stop_daemon(&d));
    }
}

// ---- waiting answers and an honest upload among drips ------------------------------

// Sends req whole and reads the answer to its end (each wait at most
// kProbeTimeout): the status, 0 for none.
int request_status(const Target &t, const std::string &req)
{
    int fd = connect_to(t);
    if (fd < 0) return 0;
    bool sent = true;
    for (size_t off = 0; off < req.size() && sent;) {
        ssize_t k = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (k <= 0) sent = false;
        off += k > 0 ? static_cast<size_t>(k) : 0;
    }
    int status = sent ? drain(fd) : 0;
    close(fd);
    return status;
}

std::string http_post(const std::string &path, const std::string &body)
{
    return "POST " + path + " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A JSON upload of an image of `bytes` bytes (twice as many hex digits) for
// door id.
std::string upload_body(const std::string &id, size_t bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string body = "{\"id\":\"" + id + "\",\"image\":\"";
    body.reserve(body.size() + 2 * bytes + 4);
    for (size_t i = 0; i < bytes; i++) {
        body.push_back(digits[(i * 7) % 16]);
        body.push_back(digits[(i * 13) % 16]);
    }
    body += "\"}";
    return body;
}

// Makes door id with an image of `bytes` bytes; false when the daemon
// refused either step.
bool make_door_with_image(const Target &t, const std::string &id, size_t bytes)
{
    return request_status(t, http_post("/api/door/SetDoor?format=json",
                                       "{\"id\":\"" + id + "\",\"name\":\"Bench\"}")) == 200 &&
           request_status(t, http_post("/api/door/UploadDoorImage?format=json",
                                       upload_body(id, bytes))) == 200;
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// Clients that ask for a 2 MiB answer and never read it: what the daemon
// holds while they wait and after they have gone.
void phase_unread(const Options &o)
{
    Daemon d;
    if (!start_phase_daemon(&d, "unread")) return;
    const Target unix_t{true, d.http_sock, 0};
    const std::string ask = "GET /api/door/GetDoorImage?format=json&id=unread HTTP/1.0\r\n\r\n";
    if (!make_door_with_image(unix_t, "unread", 1024 * 1024) ||
        request_status(unix_t, ask) != 200) {
        printf("unread: the daemon did not take the image or answer for it\n");
        g_all_met = false;
        stop_daemon(&d);
        return;
    }
    // The level before: after a few answers read whole, so that every pool
    // thread has built one.
    {
        std::vector<std::thread> warm;
        for (int w = 0; w < g_threads; w++)
            warm.emplace_back([&] { request_status(unix_t, ask); });
        for (auto &th : warm)
            th.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Holding before = holding_of(d.pid);
    printf("unread: %d Unix-socket clients ask for a 2 MiB answer and never read, %d-thread "
           "daemon\n",
           o.readers, g_threads);
    std::vector<int> fds;
    for (int i = 0; i < o.readers; i++) {
        int fd = connect_to(unix_t);
        if (fd < 0) continue;
        if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    // While they wait: the answers are built and parked within a second or
    // two; sampled for five.
    HoldingSeries waiting = watch(d.pid, 5, [] {});
    long cut = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP))) cut++;
    }
    for (int fd : fds)
        close(fd);
    // After: what stays once the daemon has let them go.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Holding after = holding_of(d.pid);
    const double up_waiting = mib(waiting.peak.rss_kib - before.rss_kib);
    const double up_after = mib(after.rss_kib - before.rss_kib);
    printf("    clients    %zu asked, %ld cut off by the daemon while waiting\n", fds.size(), cut);
    printf("    daemon     before: RSS %.1f MiB, VmHWM %.1f MiB; waiting: RSS peak %.1f MiB "
           "(+%.1f), VmHWM %.1f MiB; after: RSS %.1f MiB (+%.1f), VmHWM %.1f MiB\n",
           mib(before.rss_kib), mib(before.hwm_kib), mib(waiting.peak.rss_kib), up_waiting,
           mib(waiting.peak.hwm_kib), mib(after.rss_kib), up_after, mib(after.hwm_kib));
    verdict(up_waiting <= 96, "resident memory at most 96 MiB up while they wait");
    verdict(up_after <= 16, "resident memory at most 16 MiB up after they have gone");
    print_stop(stop_daemon(&d));
}

// One honest upload of `body` after its head at 20 KB/s, in pieces of
// 10,000 bytes every 500 ms (as a client that paces its writes sends): the
// answer's status (0: none, the daemon closed it first) and in *took the
// seconds until the answer ended.
int slow_upload(const Target &t, const std::string &head, const std::string &body, double *took)
{
    auto t0 = clock_type::now();
    int fd = connect_to(t);
    if (fd < 0) return 0;
    bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    auto next = clock_type::now();
    for (size_t off = 0; ok && off < body.size(); off += 10000) {
        size_t n = std::min<size_t>(10000, body.size() - off);
        ok = send(fd, body.data() + off, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
        next += std::chrono::milliseconds(500);
        std::this_thread::sleep_until(next);
    }
    int status = drain(fd);
    *took = seconds_since(t0);
    close(fd);
    return status;
}

void phase_upload(const Options &o)
{
    Daemon d;
    if (!start_phase_daemon(&d, "upload")) return;
    const Target tcp{false, "", d.port};
    if (request_status(tcp, http_post("/api/door/SetDoor?format=json",
                                      "{\"id\":\"honest\",\"name\":\"Upload\"}")) != 200) {
        printf("upload: the daemon did not make the door\n");
        g_all_met = false;
        stop_daemon(&d);
        return;
    }
    // 100,000 bytes of body: a 49,985-byte image as hex digits.
    const std::string body = upload_body("honest", 49985);
    const std::string head = "POST /api/door/UploadDoorImage?format=json HTTP/1.0\r\nContent-Type: "
                             "application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    printf("upload: 3 uploads of %zu bytes at 20 KB/s among %d connections dripping a byte every "
           "250 ms, all on the TCP server, %d-thread daemon\n",
           body.size(), o.uploads_among, g_threads);
    Dripper dripper(tcp, o.uploads_among, 250, kDripHead);
    // The drips fill the server to its bound first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Holding h = holding_of(d.pid);
    int answered = 0;
    for (int i = 0; i < 3; i++) {
        double took = 0;
        int status = slow_upload(tcp, head, body, &took);
        printf("    upload %d   status %d after %.2f s\n", i + 1, status, took);
        if (status == 200) answered++;
    }
    dripper.finish();
    printf("    daemon     fds %ld, RSS %ld KiB while the drips ran; %ld drips reopened after the "
           "daemon closed them\n",
           h.fds, h.rss_kib, dripper.reopened.load());
    verdict(answered == 3, "every honest upload among the drips gets its 200");
    print_stop(stop_daemon(&d));
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string phases =
        "idle,drip,drip-many,body,churn,sigterm,unread,upload,bomb,truncated,trickle";
#ifdef APIUTIL_DOOR_REGISTRY
    g_daemon_path = APIUTIL_DOOR_REGISTRY;
#endif
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--daemon")
            g_daemon_path = v;
        else if (a == "--threads")
            g_threads = atoi(v);
        else if (a == "--phase")
            phases = v;
        else if (a == "--seconds")
            o.seconds = atof(v);
        else if (a == "--conns")
            o.conns = atoi(v);
        else if (a == "--many")
            o.many = atoi(v);
        else if (a == "--requests")
            o.requests = atol(v);
        else if (a == "--drip-ms")
            o.drip_ms = atoi(v);
        else if (a == "--probe-ms")
            o.probe_ms = atoi(v);
        else if (a == "--readers")
            o.readers = atoi(v);
        else if (a == "--uploads-among")
            o.uploads_among = atoi(v);
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (g_daemon_path.empty() || access(g_daemon_path.c_str(), X_OK) != 0) {
        fprintf(stderr, "no example daemon to start (--daemon PATH)\n");
        return 2;
    }
    // Bounded inputs: a run is a few minutes at most.
    o.seconds = std::clamp(o.seconds, 1.0, 120.0);
    o.conns = std::clamp(o.conns, 1, 5000);
    o.many = std::clamp(o.many, 1, 20000);
    o.requests = std::clamp(o.requests, 1L, 1000000L);
    o.drip_ms = std::clamp(o.drip_ms, 10, 60000);
    o.probe_ms = std::clamp(o.probe_ms, 10, 10000);
    o.readers = std::clamp(o.readers, 1, 5000);
    o.uploads_among = std::clamp(o.uploads_among, 1, 5000);
    // Line by line also into a file, so that a long run can be followed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    printf("hostile clients against %s (descriptor limit %llu)\n", g_daemon_path.c_str(),
           static_cast<unsigned long long>(lim.rlim_cur));
    auto has = [&](const char *name) {
        std::string list = "," + phases + ",";
        return list.find(std::string(",") + name + ",") != std::string::npos;
    };
    if (has("idle")) phase_attack("idle", o, o.conns, "", true, 0);
    if (has("drip")) phase_attack("drip", o, o.conns, kDripHead, false, 1.0);
    if (has("drip-many")) phase_attack("drip-many", o, o.many, kDripHead, false, 2.0);
    if (has("body")) phase_attack("body", o, o.conns, kBodyHead, false, 0);
    if (has("churn")) phase_churn(o);
    if (has("sigterm")) phase_sigterm(o);
    if (has("unread")) phase_unread(o);
    if (has("upload")) phase_upload(o);
    if (has("bomb")) phase_bomb(o);
    if (has("truncated")) phase_truncated(o);
    if (has("trickle")) phase_trickle(o);
    printf("targets %s\n", g_all_met ? "met" : "NOT all met");
    return 0;
}
