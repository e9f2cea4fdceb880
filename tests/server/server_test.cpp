// Servers of every kind end to end: real listeners in a temp directory, the
// GLib main loop running in the test thread, and real clients (curl, python's
// http.client, our own socket clients) on a thread of their own.
#include "fixture.h"

#include <sched.h>
#include <sys/stat.h>

#include <condition_variable>
#include <set>
#include <vector>

using namespace srvtest;

namespace
{

void add_service(api_server *server, const char *path)
{
    api_request_add_handler(server, path, api_default_multi_service_handler,
                            const_cast<api_action_table **>(kBothTables));
}

class Servers : public LoopTest
{
};

TEST_F(Servers, UnixSocketHttpWithCurl)
{
    if (!have_program("curl")) GTEST_SKIP() << "curl not installed";
    const std::string sock = path("run/api.sock");
    api_server *server =
        api_uds_http_server_create(path("run").c_str(), sock.c_str(), "", "", nullptr);
    ASSERT_NE(server, nullptr);
    add_service(server, "/api");
    ASSERT_EQ(api_server_start(server, 4), server);

    std::string got, help;
    run_client([&] {
        got = run_program({"curl", "-s", "-i", "--max-time", "10", "--unix-socket", sock,
                           "http://localhost/api/GetItem?format=json&id=u&count=1"})
                  .out;
        help = uds_exchange(sock, "GET /api HTTP/1.0\r\n\r\n");
    });
    EXPECT_EQ(got, http_ok("application/json", item_json("svc1:u", 2)));
    EXPECT_EQ(help, http_ok("text/plain; charset=utf-8",
                            "\nNo action specified!\npath:\n/api\noptions:\n\nAPI "
                            "functions:\nsvc1:GetItem\nsvc1:Fail\nsvc1:Nap\nsvc2:"
                            "GetItem\nsvc2:Other\n"));
    api_server_done(server);
}

TEST_F(Servers, TcpHttpWithCurlAndPython)
{
    const int port = free_port();
    const std::string uri = "http::" + std::to_string(port);
    api_server *server = api_uri_server_create(uri.c_str(), nullptr);
    ASSERT_NE(server, nullptr);
    add_service(server, "/api");
    api_server_start(server, 4);

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api";
    const std::string py =
        "import http.client, sys\n"
        "c = http.client.HTTPConnection('127.0.0.1', " +
        std::to_string(port) +
        ", timeout=10)\n"
        "c.request('POST', '/api/GetItem?format=json', body='{\"id\":\"py\",\"count\":41}',\n"
        "          headers={'Content-Type': 'application/json'})\n"
        "r = c.getresponse()\n"
        "sys.stdout.write('%d %s|%s|%s|' % (r.status, r.reason, r.getheader('Content-Type'),\n"
        "                 r.getheader('Content-Length')))\n"
        "sys.stdout.write(r.read().decode())\n";
    std::string curl_get, curl_form, python;
    run_client([&] {
        if (have_program("curl")) {
            curl_get = run_program({"curl", "-s", "-i", "--max-time", "10",
                                    url + "/GetItem?format=json&namespace=svc2&id=t"})
                           .out;
            curl_form = run_program({"curl", "-s", "--max-time", "10", "-F", "format=json", "-F",
                                     "action=GetItem", "-F", "id=multi", "-F", "count=4", url})
                            .out;
        }
        python = run_program({"python3", "-c", py}).out;
    });
    if (have_program("curl")) {
        EXPECT_EQ(curl_get, http_ok("application/json", item_json("svc2:t", 1)));
        EXPECT_EQ(curl_form, item_json("svc1:multi", 5));
    }
    const std::string body = item_json("svc1:py", 42);
    EXPECT_EQ(python, "200 OK|application/json|" + std::to_string(body.size()) + "|" + body);
    api_server_done(server);
}

int raw_flags_handler(apireq *req, api_server *server, void *)
{
    // Raw TCP requests come with no head and are shut down after the answer.
    if (req->conn_flags != (API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN))
        return API_RESULT_SERVER_ERROR;
    return api_default_multi_service_handler(req, server,
                                             const_cast<api_action_table **>(kBothTables));
}

TEST_F(Servers, RawTcp)
{
    const int port = free_port();
    const std::string uri = "tcp::" + std::to_string(port);
    api_server *server = api_uri_server_create(uri.c_str(), nullptr);
    ASSERT_NE(server, nullptr);
    api_request_add_handler(server, "tcp:", raw_flags_handler, nullptr);
    api_server_start(server, 2);
    std::string got;
    run_client(
        [&] { got = tcp_exchange(port, "{\"GetItem\":{\"id\":\"raw\",\"count\":9}}", true); });
    EXPECT_EQ(got, item_json("svc1:raw", 10));
    api_server_done(server);
}

TEST_F(Servers, TransferSocketFromUriAndSetup)
{
    // A URI that is a path makes a transfer server; its directory is made.
    const std::string sock = path("t/sub/api.sock");
    api_server *server = api_uri_server_create(sock.c_str(), nullptr);
    ASSERT_NE(server, nullptr);
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    add_service(server, "/api");
    api_server_start(server, 2);

    const std::string sock2 = path("setup.sock");
    api_server *setup =
        api_transfer_server_setup(dir_.c_str(), sock2.c_str(), nullptr, nullptr, 2, nullptr);
    ASSERT_NE(setup, nullptr);
    add_service(setup, "/svc");
    // Two services on one path: the second gets the transfer text, options
    // included, as it arrived.
    api_request_add_handler(setup, "/two", api_default_service_handler,
                            const_cast<api_action_table *>(&kSvc1Table));
    api_request_add_handler(setup, "/two", api_default_service_handler,
                            const_cast<api_action_table *>(&kSvc2Table));

    std::string a, b, c, d;
    run_client([&] {
        a = transfer_exchange(sock, "/api", "format=json&action=GetItem&id=tr");
        // The action named by the path; no format given: answered as JSON.
        b = transfer_exchange(sock2, "/svc/GetItem", "id=x&count=1");
        c = transfer_exchange(sock2, "/svc", "format=json&namespace=svc2&action=GetItem&id=y");
        d = transfer_exchange(sock2, "/two",
                              "format=json&action=Other&id=w&&content_type=text/plain");
    });
    EXPECT_EQ(a, http_ok("application/json", item_json("svc1:tr", 1)));
    EXPECT_EQ(b, http_ok("application/json", item_json("svc1:x", 2)));
    EXPECT_EQ(c, http_ok("application/json", item_json("svc2:y", 1)));
    EXPECT_EQ(d, http_ok("application/json", item_json("other:w", 1)));
    api_server_done(server);
    api_server_done(setup);
}

TEST_F(Servers, CreationFailures)
{
    struct Row {
        const char *name;
        const char *uri;
        const char *log;
    };
    static constexpr Row rows[] = {
        {"unknown scheme", "ftp://host/x", "Unknown uri scheme, cannot determine server type"},
        {"empty", "", "Unknown uri scheme, cannot determine server type"},
        {"null", nullptr, "Unknown uri scheme, cannot determine server type"},
        {"tcp without port", "tcp:host", "Unable to prepare api server"},
        {"directory cannot be made", "/proc/no/such/dir/api.sock", "Unable to prepare api server"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log_recorder logs;
        EXPECT_EQ(api_uri_server_create(row.uri, nullptr), nullptr);
        EXPECT_TRUE(logs.contains(row.log));
    }
    EXPECT_EQ(api_server_start(nullptr, 4), nullptr);
    log_recorder logs;
    EXPECT_EQ(api_uds_http_server_create("/proc/no/such", "/proc/no/such/x.sock", nullptr, nullptr,
                                         nullptr),
              nullptr);
    EXPECT_TRUE(logs.contains("Unable to prepare listener : "));
}

TEST_F(Servers, GroupSharesHandlersAndRunner)
{
    const std::string sock = path("group.sock");
    const int port = free_port();
    const std::string uri = "http::" + std::to_string(port);
    api_servergroup *group = api_servergroup_create();
    api_server *uds =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    api_server *tcp = api_uri_server_create(uri.c_str(), nullptr);
    ASSERT_NE(uds, nullptr);
    ASSERT_NE(tcp, nullptr);
    api_servergroup_server_add(group, uds);
    api_servergroup_server_add(group, tcp);
    api_servergroup_request_add_handler(group, "/api", api_default_multi_service_handler,
                                        const_cast<api_action_table **>(kBothTables));
    static int runner_data;
    api_servergroup_set_action_runner(
        group, [](apireq *req) { return req->action_func(req); }, &runner_data);
    void *data = nullptr;
    EXPECT_NE(api_server_get_action_runner(uds, &data), nullptr);
    EXPECT_EQ(data, &runner_data);
    EXPECT_NE(api_server_get_action_runner(tcp, &data), nullptr);
    EXPECT_EQ(data, &runner_data);
    EXPECT_EQ(api_servergroup_start(group, 2), 0);

    std::string a, b;
    const std::string req = "GET /api/GetItem?format=json&id=g HTTP/1.0\r\n\r\n";
    run_client([&] {
        a = uds_exchange(sock, req);
        b = tcp_exchange(port, req);
    });
    const std::string want = http_ok("application/json", item_json("svc1:g", 1));
    EXPECT_EQ(a, want);
    EXPECT_EQ(b, want);
    api_servergroup_destroy(&group);
    EXPECT_EQ(group, nullptr);

    api_servergroup *empty = api_servergroup_create();
    EXPECT_EQ(api_servergroup_start(empty, 2), 0);
    api_servergroup_destroy(&empty);
    EXPECT_EQ(empty, nullptr);
}

// First pass: keep the request and hand it back to the pool from another
// thread.  Second pass: answer it.
struct Keeper {
    api_server *server = nullptr;
    std::mutex mu;
    std::set<apireq *> seen;
    std::vector<std::thread> threads;
};

int keep_then_answer(apireq *req, api_server *server, void *data)
{
    auto *k = static_cast<Keeper *>(data);
    {
        std::lock_guard<std::mutex> lock(k->mu);
        if (k->seen.insert(req).second) {
            k->threads.emplace_back([req, server] { api_server_push_request(req, server); });
            return API_RESULT_KEPT;
        }
        k->seen.erase(req);
    }
    apireq_set_response_format(req, API_FORMAT_JSON);
    api_outbuf(req, "{\"again\":true}\n", 15);
    return API_RESULT_SEND;
}

TEST_F(Servers, KeptRequestHandedBack)
{
    const std::string sock = path("kept.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    Keeper keeper;
    api_request_add_handler(server, "/kept", keep_then_answer, &keeper);
    api_server_start(server, 4);
    std::string got;
    run_client([&] { got = uds_exchange(sock, "GET /kept HTTP/1.0\r\n\r\n"); });
    EXPECT_EQ(got, http_ok("application/json", "{\"again\":true}\n"));
    for (auto &t : keeper.threads)
        t.join();
    api_server_done(server);
}

TEST_F(Servers, CannedPagesAndBadHeads)
{
    const std::string sock = path("pages.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    api_request_add_handler(
        server, "/500", [](apireq *, api_server *, void *) { return int{API_RESULT_SERVER_ERROR}; },
        nullptr);
    add_service(server, "/api");
    api_server_start(server, 4);
    struct Row {
        const char *name;
        std::string request;
        bool shut_wr;
        std::string expect;
    };
    const Row rows[] = {
        {"handler asks for 500", "GET /500 HTTP/1.0\r\n\r\n", false, kPage500},
        {"no handler for the path", "GET /nothing HTTP/1.0\r\n\r\n", false, kPage404},
        {"HEAD on the service path", "HEAD /api HTTP/1.0\r\n\r\n", false, kPage405},
        {"HEAD on a handler's path", "HEAD /500 HTTP/1.0\r\n\r\n", false, kPage405},
        {"half a head", "GET /api HTTP/1.0\r\nHo", true, kPage400},
        {"head too large", "GET /api HTTP/1.0\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", false,
         kPage400},
        {"body too large", "POST /api HTTP/1.0\r\nContent-Length: 20000000\r\n\r\n{", false,
         kPage400},
        {"length not a number", "POST /api HTTP/1.0\r\nContent-Length: ten\r\n\r\n{}", false,
         kPage400},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got;
        run_client([&] { got = uds_exchange(sock, row.request, row.shut_wr); });
        EXPECT_EQ(got, row.expect);
    }
    api_server_done(server);
}

// Many clients at once against a small pool: every one gets its answer, and
// the teardown afterwards finds nothing left running.
TEST_F(Servers, ConcurrentClients)
{
    const std::string sock = path("many.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    add_service(server, "/api");
    api_server_start(server, 3);
    constexpr int kClients = 16;
    std::vector<std::string> got(kClients);
    run_client([&] {
        std::vector<std::thread> ts;
        for (int i = 0; i < kClients; ++i)
            ts.emplace_back([&, i] {
                got[i] = uds_exchange(sock, "GET /api/GetItem?format=json&id=c" +
                                                std::to_string(i) + " HTTP/1.0\r\n\r\n");
            });
        for (auto &t : ts)
            t.join();
    });
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i], http_ok("application/json", item_json("svc1:c" + std::to_string(i), 1)));
    }
    api_server_done(server);
}

TEST_F(Servers, BurstOfConnectionsIsAllAnswered)
{
    // Far more connections than the pool has threads, all waiting before a
    // worker looks: each gets its answer.
    struct Row {
        const char *name;
        bool tcp;
    };
    static constexpr Row rows[] = {{"unix socket", false}, {"tcp", true}};
    constexpr int kClients = 150;
    constexpr int kThreads = 3;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string sock = path("burst.sock");
        const int port = free_port();
        api_server *server =
            row.tcp
                ? api_uri_server_create(("http::" + std::to_string(port)).c_str(), nullptr)
                : api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(server, nullptr);
        add_service(server, "/api");
        ASSERT_EQ(api_server_start(server, kThreads), server);
        // One worker waits for the first connection from the start.
        EXPECT_TRUE(wait_census(server, [&](const apiutil::core_census &c) {
            return c.workers == 1 && c.waiting == 1;
        }));
        std::vector<std::string> got(kClients);
        run_client([&] {
            std::vector<int> fds;
            for (int i = 0; i < kClients; ++i) {
                int fd = row.tcp ? connect_tcp(port) : connect_uds(sock);
                set_timeouts(fd);
                write_all(fd, "GET /api/GetItem?format=json&id=b" + std::to_string(i) +
                                  " HTTP/1.0\r\n\r\n");
                fds.push_back(fd);
            }
            for (int i = 0; i < kClients; ++i) {
                got[i] = fds[i] >= 0 ? read_all(fds[i]) : "connect failed";
                if (fds[i] >= 0) close(fds[i]);
            }
        });
        for (int i = 0; i < kClients; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i],
                      http_ok("application/json", item_json("svc1:b" + std::to_string(i), 1)));
        }
        api_server_done(server);
    }
}

} // namespace

namespace
{

// A handler that holds its worker until the test opens the gate.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    int calls = 0;
};

int gated_handler(apireq *req, api_server *, void *data)
{
    auto *g = static_cast<Gate *>(data);
    std::unique_lock<std::mutex> lock(g->mu);
    ++g->calls;
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->open; });
    write_timed(req->fd, "handled", 7);
    return API_RESULT_DONE;
}

// Hands the server an HTTP request by hand, as a listener would, on one end
// of a socket pair whose other end (*peer) has written head.
void push_by_hand(api_server *server, const char *head, int *peer)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    set_timeouts(sv[1]);
    write_all(sv[1], head);
    apireq *req = apireq_new();
    req->fd = sv[0];
    req->conn_flags = API_CONN_HTTP;
    api_server_push_request(req, server);
    *peer = sv[1];
}

TEST_F(Servers, TeardownWaitsForRunningAndAnswersQueued)
{
    const std::string sock = path("down.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    Gate gate;
    api_request_add_handler(server, "/g", gated_handler, &gate);
    api_server_start(server, 1);

    // Three requests pushed by hand into a pool of one thread: one runs and
    // blocks, two wait in the queue.
    constexpr int kRequests = 3;
    int peers[kRequests];
    for (int &peer : peers)
        ASSERT_NO_FATAL_FAILURE(push_by_hand(server, "GET /g HTTP/1.0\r\n\r\n", &peer));
    {
        std::unique_lock<std::mutex> lock(gate.mu);
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    // Open the gate only once teardown has begun, so that the queued two
    // meet a closing server.
    std::thread opener([&] {
        while (!apiutil::server_is_closing(server))
            std::this_thread::yield();
        std::lock_guard<std::mutex> lock(gate.mu);
        gate.open = true;
        gate.cv.notify_all();
    });
    api_server_done(server);
    opener.join();
    EXPECT_EQ(gate.calls, 1);
    std::vector<std::string> answers;
    for (int peer : peers) {
        answers.push_back(read_all(peer));
        close(peer);
    }
    // The queued two are told the server is going, not dropped unanswered.
    EXPECT_EQ(answers, (std::vector<std::string>{"handled", kPage500, kPage500}));
}

int quick_handler(apireq *req, api_server *, void *)
{
    write_timed(req->fd, "quick", 5);
    return API_RESULT_DONE;
}

// Queued requests are taken by the workers that are awake, and only as many
// are woken as the process has CPUs.  On one CPU, an action that waits must
// still not hold up the request queued behind it: a second worker takes it.
// Requests held up by actions that wait do not hold up the one behind
// them: on one CPU the only taker is held; on more, the takers woken as
// requests come are all held and the next request finds nothing queued
// before it, so that nobody is woken for it at once.
TEST_F(Servers, WaitingActionDoesNotHoldTheQueue)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    struct Row {
        int cpus;  // the server counts the CPUs it may use when it starts
        int gated; // requests held in the action before the quick one comes
    };
    for (Row row : {Row{1, 1}, Row{4, 2}}) {
        SCOPED_TRACE(row.cpus);
        if (CPU_COUNT(&all) < row.cpus) continue; // not on this machine
        const std::string sock = path("wait.sock");
        api_server *server =
            api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(server, nullptr);
        Gate gate;
        api_request_add_handler(server, "/g", gated_handler, &gate);
        api_request_add_handler(server, "/q", quick_handler, nullptr);
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < row.cpus; c++)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &some);
                n++;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        api_server_start(server, 8);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

        std::vector<int> peers;
        for (int i = 0; i < row.gated; i++) {
            int peer;
            ASSERT_NO_FATAL_FAILURE(push_by_hand(server, "GET /g HTTP/1.0\r\n\r\n", &peer));
            peers.push_back(peer);
            // Each one holds its worker before the next arrives.
            std::unique_lock<std::mutex> lock(gate.mu);
            gate.cv.wait(lock, [&] { return gate.calls == i + 1; });
        }
        int quick_peer;
        ASSERT_NO_FATAL_FAILURE(push_by_hand(server, "GET /q HTTP/1.0\r\n\r\n", &quick_peer));
        std::string quick;
        std::vector<std::string> held(peers.size());
        run_client([&] {
            quick = read_all(quick_peer);
            std::lock_guard<std::mutex> lock(gate.mu);
            gate.open = true;
            gate.cv.notify_all();
        });
        for (size_t i = 0; i < peers.size(); i++)
            held[i] = read_all(peers[i]);
        EXPECT_EQ(quick, "quick");
        for (const std::string &h : held)
            EXPECT_EQ(h, "handled");
        close(quick_peer);
        for (int peer : peers)
            close(peer);
        api_server_done(server);
    }
}

// Connections still in the listener's backlog when the server ends are
// told it is going, as requests queued for a worker are, not reset.  The
// main loop does not run here, so none of them is taken in before the end.
TEST_F(Servers, BacklogAtTheEndGetsTheServerErrorPage)
{
    const std::string sock = path("backlog.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    Gate gate;
    api_request_add_handler(server, "/g", gated_handler, &gate);
    api_server_start(server, 1);
    int held = connect_uds(sock);
    set_timeouts(held);
    write_all(held, "GET /g HTTP/1.0\r\n\r\n");
    {
        std::unique_lock<std::mutex> lock(gate.mu);
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    constexpr int kWaiting = 3;
    int waiting[kWaiting];
    for (int &fd : waiting) {
        fd = connect_uds(sock);
        set_timeouts(fd);
        write_all(fd, "GET /g HTTP/1.0\r\n\r\n");
    }
    EXPECT_EQ(apiutil::core_census_of(server).held, 1u);
    std::thread opener([&] {
        while (!apiutil::server_is_closing(server))
            std::this_thread::yield();
        std::lock_guard<std::mutex> lock(gate.mu);
        gate.open = true;
        gate.cv.notify_all();
    });
    api_server_done(server);
    opener.join();
    EXPECT_EQ(gate.calls, 1);
    EXPECT_EQ(read_all(held), "handled");
    close(held);
    for (int fd : waiting) {
        EXPECT_EQ(read_all(fd), kPage500);
        close(fd);
    }
}

// A burst starts more workers; once idle a few seconds the extra ones end,
// and the server keeps the one that waits for the next connection.
TEST_F(Servers, ExtraWorkersEndOnceIdle)
{
    const std::string sock = path("idle.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    Gate gate;
    api_request_add_handler(server, "/g", gated_handler, &gate);
    api_server_start(server, 4);
    std::vector<std::string> got(2);
    bool two = false, one_left = false;
    run_client([&] {
        int fds[2];
        for (int &fd : fds) {
            fd = connect_uds(sock);
            set_timeouts(fd);
            write_all(fd, "GET /g HTTP/1.0\r\n\r\n");
        }
        // Each action holds its worker: two run at once.
        two = wait_census(
            server, [](const apiutil::core_census &c) { return c.running == 2 && c.workers >= 2; });
        {
            std::lock_guard<std::mutex> lock(gate.mu);
            gate.open = true;
            gate.cv.notify_all();
        }
        for (int i = 0; i < 2; i++) {
            got[i] = read_all(fds[i]);
            close(fds[i]);
        }
        one_left = wait_census(server, [](const apiutil::core_census &c) {
            return c.workers == 1 && c.waiting == 1 && c.held == 0;
        });
    });
    EXPECT_TRUE(two);
    EXPECT_EQ(got, (std::vector<std::string>{"handled", "handled"}));
    EXPECT_TRUE(one_left);
    api_server_done(server);
}

} // namespace

namespace
{

class DefaultPort : public LoopTest
{
};

// An "http:" URI without a port listens on port 80 (needs the right to bind
// it, and the port free).
TEST_F(DefaultPort, HttpWithoutPortListensOn80)
{
    log_recorder quiet;
    api_server *server = api_uri_server_create("http:", nullptr);
    if (!server) GTEST_SKIP() << "port 80 cannot be bound here";
    add_service(server, "/api");
    api_server_start(server, 2);
    std::string got;
    run_client(
        [&] { got = tcp_exchange(80, "GET /api/GetItem?format=json&id=p HTTP/1.0\r\n\r\n"); });
    EXPECT_EQ(got, http_ok("application/json", item_json("svc1:p", 1)));
    api_server_done(server);
}

} // namespace
