// Transfer call benchmark: round-trip latency (p50, p99) and calls per second
// of a client call of a small JSON action through a daemon's transfer socket,
// at 1 and 8 concurrent callers, beside a minimal reference measured in the
// same run.
//
// The library side is the whole road: api_client_call builds the JSON
// request, sends it with a socket pair over the transfer socket, the
// library's transfer server parses it, runs the action on a pool thread and
// answers, and the client decodes the answer into the output record.
//
// The reference is the floor of the same exchange on this machine: a socket
// pair plus one descriptor-passing datagram with a fixed request text, and a
// single-threaded server that receives it and writes a fixed HTTP/1.0
// response on the passed descriptor.  Both servers run in child processes of
// their own, started and stopped by the benchmark.
//
// A third row runs the library's client against the reference server, which
// separates the client's share of the difference from the server's.
//
//   transfer_bench [--seconds S]     (S per side and caller count, default 2)
#include "apiutil.h"
#include "handover/handover.h"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

constexpr char kUrlPath[] = "/api/bench";

// What the reference sends and answers: the same sizes as the library's
// exchange for this action.
constexpr char kRefRequest[] = "{\"GetItem\":\n{\n  \"id\": \"door-17\",\n  \"count\": 41\n}\n}";
constexpr char kRefAnswer[] = "HTTP/1.0 200 OK\r\nCache-Control: no-cache, no-store, max-age=0\r\n"
                              "Content-Type: application/json\r\nContent-Length: 39\r\n\r\n"
                              "{\n  \"name\": \"door-17\",\n  \"count\": 42\n}\n";

// ---- the two servers, each in a child process -------------------------------

gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

[[noreturn]] void run_library_server(const std::string &dir, const std::string &sock, int ready)
{
    api_server *server =
        api_transfer_server_create(dir.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    if (!server) _exit(2);
    api_request_add_handler(server, kUrlPath, api_default_service_handler,
                            const_cast<api_action_table *>(&kTable));
    if (api_server_start(server, 8) != server) _exit(3);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, quit_loop, loop);
    char c = 1;
    if (write(ready, &c, 1) != 1) _exit(4);
    g_main_loop_run(loop);
    api_server_done(server);
    g_main_loop_unref(loop);
    _exit(0);
}

volatile sig_atomic_t g_ref_stop = 0;
void ref_stop(int)
{
    g_ref_stop = 1;
}

[[noreturn]] void run_reference_server(const std::string &sock, int ready)
{
    signal(SIGTERM, ref_stop);
    int fd = handover_server_socket(sock.c_str(), 0660);
    if (fd < 0) _exit(2);
    char c = 1;
    if (write(ready, &c, 1) != 1) _exit(4);
    static char buf[32768];
    const size_t answer_len = strlen(kRefAnswer);
    while (!g_ref_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int passed = -1;
        ssize_t n = handover_recv(fd, buf, sizeof(buf), &passed);
        if (n < 0 || passed < 0) continue;
        ssize_t w = send(passed, kRefAnswer, answer_len, MSG_NOSIGNAL);
        (void)w;
        close(passed);
    }
    close(fd);
    _exit(0);
}

pid_t start_child(bool library, const std::string &dir, const std::string &sock)
{
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        if (library) run_library_server(dir, sock, pipefd[1]);
        run_reference_server(sock, pipefd[1]);
    }
    close(pipefd[1]);
    char c = 0;
    pollfd p{pipefd[0], POLLIN, 0};
    bool ok = poll(&p, 1, 10000) > 0 && read(pipefd[0], &c, 1) == 1;
    close(pipefd[0]);
    if (!ok) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    return pid;
}

void stop_child(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// ---- the callers --------------------------------------------------------------

// One library call; false when it failed or the answer was wrong.
bool library_call()
{
    apireq req;
    apireq_init(&req);
    ItemIn in{const_cast<char *>("door-17"), 41};
    ItemOut out{};
    int rc = api_client_call(&req, nullptr, &in, &kInInfo, &out, &kOutInfo);
    bool ok = rc == API_ERR_NONE && out.count == 42 && out.name && strcmp(out.name, "door-17") == 0;
    apireq_done(&req);
    return ok;
}

// One reference exchange: socket pair, one datagram with the passed end,
// read the fixed answer to the end of the stream.
bool reference_call(const char *sock)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int link = handover_client_socket(sock);
    if (link < 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    iovec ranges[] = {
        {const_cast<char *>(kUrlPath), sizeof(kUrlPath)},
        {const_cast<char *>(kRefRequest), sizeof(kRefRequest)},
    };
    bool ok = handover_send(link, ranges, 2, pair[1]) != 0;
    close(pair[1]);
    char buf[4096];
    size_t got = 0;
    while (ok) {
        ssize_t n = read(pair[0], buf, sizeof(buf));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(pair[0]);
    close(link);
    return ok && got == strlen(kRefAnswer);
}

struct result {
    double calls_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    long calls = 0;
    long failures = 0;
};

// Latencies and counts of one side, gathered over several short slices.
struct samples {
    std::vector<double> lat_us;
    double seconds = 0;
    long failures = 0;

    result summary()
    {
        std::sort(lat_us.begin(), lat_us.end());
        result r;
        r.calls = static_cast<long>(lat_us.size());
        r.failures = failures;
        if (!lat_us.empty()) {
            r.p50_us = lat_us[lat_us.size() / 2];
            r.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
        }
        r.calls_per_s = seconds > 0 ? r.calls / seconds : 0;
        return r;
    }
};

// Runs call on `callers` threads for `seconds` and adds what it saw to out.
template <typename Call> void measure(int callers, double seconds, Call call, samples &out)
{
    using clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> lat(callers);
    std::vector<long> fails(callers, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto duration =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            auto end = clock::now() + duration;
            lat[t].reserve(100000);
            for (;;) {
                auto a = clock::now();
                if (a >= end) break;
                if (!call()) ++fails[t];
                auto b = clock::now();
                lat[t].push_back(std::chrono::duration<double, std::micro>(b - a).count());
            }
        });
    }
    auto start = clock::now();
    go.store(true);
    for (auto &th : threads)
        th.join();
    out.seconds += std::chrono::duration<double>(clock::now() - start).count();
    for (int t = 0; t < callers; ++t) {
        out.lat_us.insert(out.lat_us.end(), lat[t].begin(), lat[t].end());
        out.failures += fails[t];
    }
}

void print_row(const char *what, int callers, const result &r)
{
    printf("%-10s %7d %12.0f %10.1f %10.1f %9ld %8ld\n", what, callers, r.calls_per_s, r.p50_us,
           r.p99_us, r.calls, r.failures);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 2.0;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[++i]);

    char tmpl[] = "/tmp/transfer-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string lib_sock = dir + "/lib.sock";
    const std::string ref_sock = dir + "/ref.sock";

    // Children first, while this process has no threads yet.
    pid_t lib = start_child(true, dir, lib_sock);
    pid_t ref = start_child(false, dir, ref_sock);
    if (lib < 0 || ref < 0) {
        fprintf(stderr, "servers did not start\n");
        stop_child(lib);
        stop_child(ref);
        return 1;
    }
    api_client_register_prefix("bench", lib_sock.c_str(), kUrlPath);

    printf("transfer call of a small JSON action, %.1f s per point\n", seconds);
    printf("%-10s %7s %12s %10s %10s %9s %8s\n", "side", "callers", "calls/s", "p50 us", "p99 us",
           "calls", "failed");
    int status = 0;
    const std::string ref_path = ref_sock;
    auto lib_call = [] { return library_call(); };
    auto ref_call = [&] { return reference_call(ref_path.c_str()); };
    // Warm-up: socket buffers, pool threads, caches.
    for (int i = 0; i < 300; ++i) {
        lib_call();
        ref_call();
    }
    for (int callers : {1, 8}) {
        // The sides take turns in short slices so that a change in the
        // machine's load meets all of them alike.
        constexpr int kSlices = 10;
        samples l, r, c;
        for (int i = 0; i < kSlices; ++i) {
            measure(callers, seconds / kSlices, lib_call, l);
            measure(callers, seconds / kSlices, ref_call, r);
            // The library's client against the reference server: how much of
            // the difference is the client's own.
            api_client_register_prefix("bench", ref_sock.c_str(), nullptr);
            measure(callers, seconds / kSlices, lib_call, c);
            api_client_register_prefix("bench", lib_sock.c_str(), nullptr);
        }
        result lr = l.summary(), rr = r.summary(), cr = c.summary();
        print_row("library", callers, lr);
        print_row("reference", callers, rr);
        print_row("lib client", callers, cr);
        printf("%-10s %7d %11.2fx %9.2fx %9.2fx   (library / reference; p50 target 1.3x)\n",
               "ratio", callers, rr.calls_per_s > 0 ? lr.calls_per_s / rr.calls_per_s : 0,
               rr.p50_us > 0 ? lr.p50_us / rr.p50_us : 0,
               rr.p99_us > 0 ? lr.p99_us / rr.p99_us : 0);
        if (lr.failures || rr.failures || cr.failures) status = 1;
    }

    api_client_done();
    stop_child(lib);
    stop_child(ref);
    unlink(lib_sock.c_str());
    unlink(ref_sock.c_str());
    rmdir(dir.c_str());
    return status;
}
