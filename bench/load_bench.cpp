// Load benchmark of the server: a connection-per-request load generator
// (HTTP/1.0 style: connect, send, read to the end, close) against the
// library's server and, in the same run, a minimal reference server that only
// accepts, reads to the blank line, writes a fixed response and closes - the
// floor of connection-per-request on this machine.  Both run in child
// processes of their own so that their memory can be read separately.
//
// Reports requests per second and p50/p99 latency for a small JSON action
// over the Unix socket and TCP at 1, 8 and 64 concurrent connections, the
// ratios against the reference, the daemon's peak RSS and the pool blocks one
// request takes.  Loopback and Unix sockets only; a few seconds per point.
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
//   load_bench [--seconds S] [--threads T] [--ref-threads R] [--only unix|tcp] [--conns N]
#include "apiutil.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include "bench_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace bench;
const api_action_table *const kTables[] = {&kTable, nullptr};

std::atomic<unsigned long long> g_requests{0};
std::atomic<unsigned long long> g_blocks{0};

// The default handler, then a count of the pool blocks the request used.
int counting_handler(apireq *req, api_server *server, void *)
{
    int result =
        api_default_multi_service_handler(req, server, const_cast<api_action_table **>(kTables));
    g_blocks.fetch_add(static_cast<unsigned long long>(req->mem.allocs));
    g_requests.fetch_add(1);
    return result;
}

int stats_handler(apireq *req, api_server *, void *)
{
    char text[96];
    int n = snprintf(text, sizeof text, "requests=%llu blocks=%llu\n", g_requests.load(),
                     g_blocks.load());
    api_outbuf(req, text, static_cast<uint32_t>(n));
    return API_RESULT_SEND;
}

[[noreturn]] void run_library_daemon(const std::string &dir, const std::string &sock, int port,
                                     int threads)
{
    api_server *uds =
        api_uds_http_server_create(dir.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    std::string uri = "http::" + std::to_string(port);
    api_server *tcp = api_uri_server_create(uri.c_str(), nullptr);
    if (!uds || !tcp) _exit(2);
    api_servergroup *group = api_servergroup_create();
    api_servergroup_server_add(group, uds);
    api_servergroup_server_add(group, tcp);
    api_servergroup_request_add_handler(group, "/api", counting_handler, nullptr);
    api_servergroup_request_add_handler(group, "/stats", stats_handler, nullptr);
    api_servergroup_start(group, threads);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    api_servergroup_destroy(&group);
    g_main_loop_unref(loop);
    _exit(0);
}

// ---- the reference server --------------------------------------------------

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
    }
}

[[noreturn]] void run_reference(const std::string &sock, int port, int threads,
                                const std::string &response)
{
    int u = listen_uds(sock);
    int t = listen_tcp(port);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) {
        ts.emplace_back(reference_worker, u, &response);
        ts.emplace_back(reference_worker, t, &response);
    }
    for (auto &th : ts)
        th.join();
    _exit(0);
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
        p.errors = errors;
        if (!lat_us.empty()) {
            p.p50_us = lat_us[lat_us.size() / 2];
            p.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
        }
        return p;
    }
};

// conns clients, each a loop of exchanges, for the given time.
void run_slice(const Target &t, const std::string &request, const std::string &expect, int conns,
               double seconds, Samples *out)
{
    using clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
    std::vector<unsigned long long> errors(static_cast<size_t>(conns), 0);
    std::vector<std::thread> ts;
    auto start = clock::now();
    for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
            auto &l = lat[static_cast<size_t>(i)];
            l.reserve(1 << 14);
            while (!stop.load(std::memory_order_relaxed)) {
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
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto &th : ts)
        th.join();
    out->elapsed += std::chrono::duration<double>(clock::now() - start).count();
    for (int i = 0; i < conns; ++i) {
        out->lat_us.insert(out->lat_us.end(), lat[static_cast<size_t>(i)].begin(),
                           lat[static_cast<size_t>(i)].end());
        out->errors += errors[static_cast<size_t>(i)];
    }
}

// The library and the reference in alternating half-second slices, so that
// a change of the machine's background load hits both alike.
void run_point(const Target &lib, const Target &ref, const std::string &request,
               const std::string &expect, int conns, double seconds, Point *l, Point *r)
{
    int slices = std::max(1, static_cast<int>(seconds / 0.5 + 0.5));
    double slice = seconds / slices;
    Samples ls, rs;
    for (int i = 0; i < slices; ++i) {
        run_slice(lib, request, expect, conns, slice, &ls);
        run_slice(ref, request, expect, conns, slice, &rs);
    }
    *l = ls.summary();
    *r = rs.summary();
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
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

bool wait_until_up(const Target &t)
{
    for (int i = 0; i < 500; ++i) {
        int fd = connect_to(t);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 3;
    int threads = 8;
    int ref_threads = 0;        // 0: as many as the library's pools
    const char *only = nullptr; // one transport only (for profiling)
    int only_conns = 0;         // one concurrency only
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
    }
    signal(SIGPIPE, SIG_IGN);
    char *tmp = g_dir_make_tmp("load-bench-XXXXXX", nullptr);
    if (!tmp) return 1;
    const std::string dir = tmp;
    g_free(tmp);
    const std::string lib_sock = dir + "/lib.sock", ref_sock = dir + "/ref.sock";
    const int lib_port = free_port(), ref_port = free_port();

    pid_t lib = fork();
    if (lib == 0) run_library_daemon(dir, lib_sock, lib_port, threads);
    const Target lib_uds{true, lib_sock, 0}, lib_tcp{false, "", lib_port};
    if (!wait_until_up(lib_uds) || !wait_until_up(lib_tcp)) {
        fprintf(stderr, "library server did not come up\n");
        kill(lib, SIGKILL);
        return 1;
    }

    const std::string body = "{\"id\":\"abc\",\"count\":1}";
    const std::string request = "POST /api?format=json&action=GetItem HTTP/1.0\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string expect = exchange(lib_uds, request);
    if (expect.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
        fprintf(stderr, "unexpected answer:\n%s\n", expect.c_str());
        kill(lib, SIGKILL);
        return 1;
    }

    // The reference answers with the very bytes the library answers with.
    pid_t ref = fork();
    if (ref == 0)
        run_reference(ref_sock, ref_port, ref_threads > 0 ? ref_threads : threads, expect);
    const Target ref_uds{true, ref_sock, 0}, ref_tcp{false, "", ref_port};
    if (!wait_until_up(ref_uds) || !wait_until_up(ref_tcp)) {
        fprintf(stderr, "reference server did not come up\n");
        kill(lib, SIGKILL);
        kill(ref, SIGKILL);
        return 1;
    }

    printf("connection-per-request load, %.1f s per point, %zu-byte answer\n", seconds,
           expect.size());
    printf("library: a server per transport, pool of %d threads each, accepts on the main loop\n",
           threads);
    printf("reference: %d threads per transport, each accept4 -> read to blank line -> one send "
           "-> close\n",
           ref_threads > 0 ? ref_threads : threads);
    printf("%-5s %5s | %10s %8s %8s | %10s %8s %8s | %6s %6s %6s\n", "", "conns", "lib req/s",
           "p50 us", "p99 us", "ref req/s", "p50 us", "p99 us", "thr", "p50", "p99");
    bool all_met = true;
    unsigned long long errors = 0;
    for (int uds = 1; uds >= 0; --uds) {
        if (only && strcmp(only, uds ? "unix" : "tcp") != 0) continue;
        for (int conns : {1, 8, 64}) {
            if (only_conns > 0 && conns != only_conns) continue;
            const Target &lt = uds ? lib_uds : lib_tcp;
            const Target &rt = uds ? ref_uds : ref_tcp;
            Point l, r;
            run_point(lt, rt, request, expect, conns, seconds, &l, &r);
            errors += l.errors + r.errors;
            double thr = r.rps > 0 ? l.rps / r.rps : 0;
            double p50 = r.p50_us > 0 ? l.p50_us / r.p50_us : 0;
            double p99 = r.p99_us > 0 ? l.p99_us / r.p99_us : 0;
            const char *verdict = "";
            if (conns == 64 && thr < 0.85) {
                verdict = "  throughput target (0.85) missed";
                all_met = false;
            }
            if (conns == 1 && (p50 > 1.2 || p99 > 2.0)) {
                verdict = "  latency target (p50 1.2, p99 2.0) missed";
                all_met = false;
            }
            printf("%-5s %5d | %10.0f %8.0f %8.0f | %10.0f %8.0f %8.0f | %6.2f %6.2f %6.2f%s\n",
                   uds ? "unix" : "tcp", conns, l.rps, l.p50_us, l.p99_us, r.rps, r.p50_us,
                   r.p99_us, thr, p50, p99, verdict);
            fflush(stdout);
        }
    }

    std::string stats = exchange(lib_uds, "GET /stats HTTP/1.0\r\n\r\n");
    unsigned long long reqs = 0, blocks = 0;
    size_t at = stats.find("requests=");
    if (at != std::string::npos)
        sscanf(stats.c_str() + at, "requests=%llu blocks=%llu", &reqs, &blocks);
    printf("failed exchanges: %llu\n", errors);
    printf("pool blocks per request: %.2f (%llu requests)\n",
           reqs ? static_cast<double>(blocks) / static_cast<double>(reqs) : 0.0, reqs);
    printf("peak RSS: library daemon %ld KiB, reference %ld KiB\n", peak_rss_kib(lib),
           peak_rss_kib(ref));
    printf("targets %s\n", all_met ? "met" : "NOT all met");

    kill(lib, SIGTERM);
    kill(ref, SIGKILL);
    int st;
    waitpid(lib, &st, 0);
    waitpid(ref, &st, 0);
    unlink(lib_sock.c_str());
    unlink(ref_sock.c_str());
    rmdir(dir.c_str());
    return 0;
}
