// Peers that are slow, stalled or many, against servers with small pools on
// real sockets: a slow peer must cost a descriptor, never a worker, so a
// normal request is answered while the slow ones trickle; their requests end
// by their deadlines; a server holds a bounded number of connections; and a
// server ends within a bound however its peers behave.
#include "fixture.h"
#include "request/request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>

#include <chrono>
#include <condition_variable>

using namespace srvtest;

namespace
{

using clock_type = std::chrono::steady_clock;

void add_service(api_server *server, const char *path)
{
    api_request_add_handler(server, path, api_default_multi_service_handler,
                            const_cast<api_action_table **>(kBothTables));
}

const std::string kProbe = "GET /api/GetItem?format=json&id=probe HTTP/1.0\r\n\r\n";
const std::string kProbeAnswer = http_ok("application/json", item_json("svc1:probe", 1));

// Sends bytes on every connection, one byte each per interval, from a thread
// of its own, until stopped or until the bytes run out.
class Drip
{
  public:
    Drip(std::vector<int> fds, std::string bytes, std::chrono::milliseconds interval)
        : fds_(std::move(fds)), bytes_(std::move(bytes))
    {
        thread_ = std::thread([this, interval] {
            for (size_t i = 0; i < bytes_.size(); i++) {
                for (int fd : fds_)
                    send(fd, &bytes_[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::unique_lock<std::mutex> lock(mu_);
                if (cv_.wait_for(lock, interval, [this] { return stop_; })) return;
            }
        });
    }
    ~Drip()
    {
        stop();
        for (int fd : fds_)
            close(fd);
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<int> &fds() const { return fds_; }

  private:
    std::vector<int> fds_;
    std::string bytes_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

std::vector<int> connect_many(const std::function<int()> &connect_one, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = connect_one();
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// True once fd has been closed by the server (end of stream), with what it
// got before in *got; false after wait_ms without the end.
bool wait_closed(int fd, int wait_ms, std::string *got = nullptr)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(wait_ms);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0) {
            if (got) got->append(buf, static_cast<size_t>(k));
            continue;
        }
        if (k == 0 || (errno != EAGAIN && errno != EINTR)) return true;
    }
}

// Answers with `size` bytes of body.
int big_handler(apireq *req, api_server *, void *data)
{
    size_t size = *static_cast<size_t *>(data);
    std::string chunk(64 * 1024, 'b');
    for (size_t done = 0; done < size; done += chunk.size())
        api_outbuf(req, chunk.data(), static_cast<int>(std::min(chunk.size(), size - done)));
    return API_RESULT_SEND;
}

class SlowPeers : public LoopTest
{
  protected:
    void TearDown() override
    {
        api_set_deadlines(0, 0);
        LoopTest::TearDown();
    }

    api_server *uds_server(const char *name, int threads)
    {
        sock_ = path(name);
        api_server *server =
            api_uds_http_server_create(dir_.c_str(), sock_.c_str(), nullptr, nullptr, nullptr);
        if (!server) return nullptr;
        add_service(server, "/api");
        api_server_start(server, threads);
        return server;
    }
    int connect() const { return connect_uds(sock_); }

    // Three probes in a row, each on its own connection, each answered whole.
    void probe_three_times()
    {
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE("probe " + std::to_string(i));
            EXPECT_EQ(uds_exchange(sock_, kProbe), kProbeAnswer);
        }
    }

    std::string sock_;
};

// More peers than threads, each sending its request a byte at a time (head,
// or body after a whole head): the probes are answered all the while, and
// none of the slow ones has been answered or dropped meanwhile.
TEST_F(SlowPeers, TricklingRequestsDoNotHoldTheWorkers)
{
    struct Row {
        const char *name;
        std::string head; // sent at once
        std::string drip; // then a byte at a time
    };
    const Row rows[] = {
        {"slow head", "",
         "GET /api/GetItem?format=json&id=d HTTP/1.0\r\nX-Slow: " + std::string(400, 's') +
             "\r\n\r\n"},
        {"slow body",
         "POST /api/GetItem?format=json HTTP/1.0\r\nContent-Length: 400\r\n\r\n{\"id\":\"",
         std::string(400, 'b')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        api_server *server = uds_server("slow.sock", 2);
        ASSERT_NE(server, nullptr);
        std::vector<int> fds = connect_many([this] { return connect(); }, 12);
        ASSERT_EQ(fds.size(), 12u);
        for (int fd : fds)
            write_all(fd, row.head);
        Drip drip(fds, row.drip, std::chrono::milliseconds(50));
        run_client([&] {
            // The slow ones have all reached the workers and been parked.
            EXPECT_TRUE(wait_census(server, [&](const apiutil::core_census &c) {
                return c.parked_read == fds.size();
            }));
            probe_three_times();
        });
        for (int fd : drip.fds()) {
            char c;
            EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1) << "slow peer answered or dropped";
        }
        drip.stop();
        api_server_done(server);
    }
}

// A raw TCP stream that never ends (the client does not shut its side) on a
// server of two threads: a normal raw request is answered meanwhile.
TEST_F(SlowPeers, EndlessRawStreamDoesNotHoldTheWorkers)
{
    const int port = free_port();
    const std::string uri = "tcp::" + std::to_string(port);
    api_server *server = api_uri_server_create(uri.c_str(), nullptr);
    ASSERT_NE(server, nullptr);
    add_service(server, "tcp:");
    api_server_start(server, 2);
    Drip drip(connect_many([port] { return connect_tcp(port); }, 8),
              "{\"GetItem\":{\"id\":\"endless\"" + std::string(400, ' '),
              std::chrono::milliseconds(50));
    std::string got[3];
    run_client([&] {
        EXPECT_TRUE(wait_census(server, [&](const apiutil::core_census &c) {
            return c.parked_read == drip.fds().size();
        }));
        for (std::string &g : got)
            g = tcp_exchange(port, "{\"GetItem\":{\"id\":\"raw\",\"count\":9}}", true);
    });
    for (const std::string &g : got)
        EXPECT_EQ(g, item_json("svc1:raw", 10));
    drip.stop();
    api_server_done(server);
}

// Peers that take a large answer slowly, or not at all: the probes are
// answered meanwhile, and each slow reader still gets its whole answer once
// it reads.
TEST_F(SlowPeers, SlowReadersDoNotHoldTheWorkers)
{
    api_server *server = uds_server("big.sock", 2);
    ASSERT_NE(server, nullptr);
    size_t size = 8 * 1024 * 1024;
    api_request_add_handler(server, "/big", big_handler, &size);
    std::vector<int> readers = connect_many([this] { return connect(); }, 6);
    ASSERT_EQ(readers.size(), 6u);
    for (int fd : readers) {
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        write_all(fd, "GET /big HTTP/1.0\r\n\r\n");
    }
    std::vector<std::string> answers(readers.size());
    run_client([&] {
        // Every slow reader's answer waits on the main loop.
        EXPECT_TRUE(wait_census(server, [&](const apiutil::core_census &c) {
            return c.parked_write == readers.size();
        }));
        probe_three_times();
        // Now read: every answer arrives whole.
        for (size_t i = 0; i < readers.size(); i++) {
            set_timeouts(readers[i]);
            answers[i] = read_all(readers[i]);
        }
    });
    const std::string want = http_ok("text/plain; charset=utf-8", std::string(size, 'b'));
    for (size_t i = 0; i < readers.size(); i++) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_EQ(answers[i].size(), want.size());
        EXPECT_TRUE(answers[i] == want);
        close(readers[i]);
    }
    api_server_done(server);
}

// Deadlines count from the accept: a head that trickles is closed without a
// word, a body that trickles after its head gets the 400 page, and an answer
// that is not taken is cut off.  The probes are answered throughout.
TEST_F(SlowPeers, DeadlinesEndSlowRequests)
{
    api_set_deadlines(600, 1200);
    api_server *server = uds_server("late.sock", 2);
    ASSERT_NE(server, nullptr);
    size_t size = 8 * 1024 * 1024;
    api_request_add_handler(server, "/big", big_handler, &size);

    Drip head(connect_many([this] { return connect(); }, 4),
              "GET /api/GetItem HTTP/1.0\r\nX: " + std::string(4000, 'x'),
              std::chrono::milliseconds(20));
    std::vector<int> bodies = connect_many([this] { return connect(); }, 4);
    for (int fd : bodies)
        write_all(fd, "POST /api/GetItem?format=json HTTP/1.0\r\nContent-Length: 50\r\n\r\n{");
    int reader = connect();
    int small = 4096;
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    write_all(reader, "GET /big HTTP/1.0\r\n\r\n");

    std::vector<std::string> head_got(head.fds().size()), body_got(bodies.size());
    std::vector<bool> head_closed(head.fds().size()), body_closed(bodies.size());
    bool reader_closed = false;
    std::string reader_got;
    run_client([&] {
        probe_three_times();
        for (size_t i = 0; i < head.fds().size(); i++)
            head_closed[i] = wait_closed(head.fds()[i], 20000, &head_got[i]);
        for (size_t i = 0; i < bodies.size(); i++)
            body_closed[i] = wait_closed(bodies[i], 20000, &body_got[i]);
        // Taken too late: the server has given up on it by now.
        EXPECT_TRUE(
            wait_census(server, [&](const apiutil::core_census &c) { return c.held == 0; }));
        reader_closed = wait_closed(reader, 20000, &reader_got);
        probe_three_times();
    });
    for (size_t i = 0; i < head.fds().size(); i++) {
        EXPECT_TRUE(head_closed[i]);
        EXPECT_EQ(head_got[i], "");
    }
    for (size_t i = 0; i < bodies.size(); i++) {
        EXPECT_TRUE(body_closed[i]);
        EXPECT_EQ(body_got[i], kPage400);
        close(bodies[i]);
    }
    EXPECT_TRUE(reader_closed);
    EXPECT_LT(reader_got.size(), size);
    close(reader);
    head.stop();
    api_server_done(server);
}

// A peer that goes away before its answer is written: one failure is
// logged, and nothing more is written to it (no second head, no 400 page).
TEST_F(SlowPeers, NothingMoreIsWrittenAfterAFailedWrite)
{
    api_server *server = uds_server("gone.sock", 2);
    ASSERT_NE(server, nullptr);
    size_t size = 4 * 1024 * 1024;
    api_request_add_handler(server, "/big", big_handler, &size);
    apiutil_test::log_recorder log;
    run_client([&] {
        int fd = connect();
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        write_all(fd, "GET /big HTTP/1.0\r\n\r\n");
        char buf[1024];
        set_timeouts(fd);
        EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0); // the answer has begun
        close(fd);
        // The server notices on its next write and lets the request go; the
        // probe comes after.
        EXPECT_TRUE(
            wait_census(server, [&](const apiutil::core_census &c) { return c.held == 0; }));
        EXPECT_EQ(uds_exchange(sock_, kProbe), kProbeAnswer);
    });
    api_server_done(server);
    EXPECT_FALSE(log.contains("Could not write 3 response"));
}

// Hundreds of idle connections against a server bound to 40: the oldest are
// closed to make room, a normal request still gets through, and another
// server of the same process answers all the while.
TEST_F(SlowPeers, IdleFloodIsBoundedPerServer)
{
    const std::string sock = path("flood.sock");
    api_server *flooded =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(flooded, nullptr);
    add_service(flooded, "/api");
    api_server_set_max_connections(flooded, 40);
    api_server_start(flooded, 2);
    const std::string other_sock = path("other.sock");
    api_server *other =
        api_uds_http_server_create(dir_.c_str(), other_sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    add_service(other, "/api");
    api_server_start(other, 2);

    std::vector<int> idle;
    std::string flooded_probe, other_probe;
    int closed_by_server = 0;
    run_client([&] {
        for (int i = 0; i < 300; i++) {
            int fd = connect_uds(sock);
            if (fd < 0) break;
            write_all(fd, "GET /api/GetItem HTTP/1.0\r\n"); // and never more
            idle.push_back(fd);
            if (i % 50 == 49) {
                EXPECT_EQ(uds_exchange(other_sock, kProbe), kProbeAnswer);
            }
        }
        other_probe = uds_exchange(other_sock, kProbe);
        flooded_probe = uds_exchange(sock, kProbe);
        // The server keeps at most its bound: the first ones went.
        const auto end = clock_type::now() + std::chrono::seconds(10);
        for (size_t i = 0; i < 100 && i < idle.size(); i++) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
            if (wait_closed(idle[i], left.count() > 0 ? static_cast<int>(left.count()) : 1))
                ++closed_by_server;
        }
    });
    EXPECT_EQ(idle.size(), 300u);
    EXPECT_EQ(other_probe, kProbeAnswer);
    EXPECT_EQ(flooded_probe, kProbeAnswer);
    EXPECT_EQ(closed_by_server, 100);
    for (int fd : idle)
        close(fd);
    api_server_done(flooded);
    api_server_done(other);
}

// A handler that holds its worker until the test opens the gate.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
};

int gated_handler(apireq *req, api_server *server, void *data)
{
    auto *g = static_cast<Gate *>(data);
    {
        std::unique_lock<std::mutex> lock(g->mu);
        ++g->entered;
        g->cv.notify_all();
        g->cv.wait(lock, [g] { return g->open; });
    }
    return api_default_multi_service_handler(req, server,
                                             const_cast<api_action_table **>(kBothTables));
}

// At the bound with nothing waiting for its peer, the server stops accepting
// (the connection waits in the backlog) and takes it once a request ends.
TEST_F(SlowPeers, FullServerAcceptsAgainWhenARequestEnds)
{
    const std::string sock = path("full.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    Gate gate;
    api_request_add_handler(server, "/api", gated_handler, &gate);
    api_server_set_max_connections(server, 2);
    api_server_start(server, 4);
    std::string answers[3];
    std::thread third;
    run_client([&] {
        std::thread first([&] { answers[0] = uds_exchange(sock, kProbe); });
        std::thread second([&] { answers[1] = uds_exchange(sock, kProbe); });
        {
            std::unique_lock<std::mutex> lock(gate.mu);
            gate.cv.wait(lock, [&] { return gate.entered == 2; });
        }
        // Connected, its request sent, in the listener's backlog.
        int waiting = connect_uds(sock);
        write_all(waiting, kProbe);
        third = std::thread([&] {
            set_timeouts(waiting);
            answers[2] = read_all(waiting);
            close(waiting);
        });
        // The third is not taken while two run: the main loop has had its
        // turn at the listener and left it waiting.
        EXPECT_TRUE(main_loop_went_idle());
        EXPECT_TRUE(main_loop_went_idle());
        EXPECT_EQ(apiutil::core_census_of(server).held, 2u);
        {
            std::lock_guard<std::mutex> lock(gate.mu);
            EXPECT_EQ(gate.entered, 2);
            gate.open = true;
        }
        gate.cv.notify_all();
        first.join();
        second.join();
        third.join();
    });
    for (const std::string &a : answers)
        EXPECT_EQ(a, kProbeAnswer);
    EXPECT_EQ(gate.entered, 3);
    api_server_done(server);
}

// Teardown with trickling peers (waiting and queued), a running action and
// a slow reader ends within a bound: the queued ones get the 500 page, the
// running action finishes and is answered.
TEST_F(SlowPeers, TeardownIsBoundedWithTricklingPeers)
{
    api_server *server = uds_server("end.sock", 2);
    ASSERT_NE(server, nullptr);
    Gate gate;
    api_request_add_handler(server, "/gated", gated_handler, &gate);
    Drip drip(connect_many([this] { return connect(); }, 20),
              "GET /api/GetItem HTTP/1.0\r\nX: " + std::string(4000, 'x'),
              std::chrono::milliseconds(20));
    int running[2];
    std::vector<int> queued;
    run_client([&] {
        // The trickling ones wait on the main loop; two actions then take
        // both threads, and three requests queue behind them.
        EXPECT_TRUE(wait_census(server, [&](const apiutil::core_census &c) {
            return c.parked_read == drip.fds().size();
        }));
        for (int i = 0; i < 2; i++) {
            running[i] = connect();
            write_all(running[i], "GET /gated/GetItem?format=json&id=run" + std::to_string(i) +
                                      " HTTP/1.0\r\n\r\n");
        }
        {
            std::unique_lock<std::mutex> lock(gate.mu);
            gate.cv.wait(lock, [&] { return gate.entered == 2; });
        }
        for (int i = 0; i < 3; i++) {
            int fd = connect();
            write_all(fd, kProbe);
            queued.push_back(fd);
        }
        EXPECT_TRUE(
            wait_census(server, [&](const apiutil::core_census &c) { return c.queued == 3; }));
    });
    std::thread opener([&] {
        // The running actions finish while the teardown waits for them:
        // once it has ended the trickling ones' waits on the main loop.
        EXPECT_TRUE(
            wait_census(server, [&](const apiutil::core_census &c) { return c.parked_read == 0; }));
        std::lock_guard<std::mutex> lock(gate.mu);
        gate.open = true;
        gate.cv.notify_all();
    });
    const auto start = clock_type::now();
    api_server_done(server);
    const auto took = clock_type::now() - start;
    opener.join();
    // The drips would go on for 80 s, the old bound was a minute per wait.
    EXPECT_LT(took, std::chrono::seconds(10));
    for (int i = 0; i < 2; i++) {
        set_timeouts(running[i]);
        EXPECT_EQ(read_all(running[i]),
                  http_ok("application/json", item_json("svc1:run" + std::to_string(i), 1)));
        close(running[i]);
    }
    for (int fd : queued) {
        set_timeouts(fd);
        EXPECT_EQ(read_all(fd), kPage500);
        close(fd);
    }
    for (int fd : drip.fds())
        EXPECT_TRUE(wait_closed(fd, 5000));
    drip.stop();
}

// Transfer messages that pass descriptors nobody can answer on (a listening
// socket, an epoll descriptor) cost no worker: a normal transfer request on a
// server of two threads is answered right after them.
TEST_F(SlowPeers, UnanswerableTransferDescriptorsDoNotHoldTheWorkers)
{
    const std::string sock = path("xfer.sock");
    api_server *server =
        api_transfer_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    add_service(server, "/api");
    api_server_start(server, 2);
    apiutil_test::log_recorder quiet;
    std::string got;
    run_client([&] {
        std::string msg = std::string("/api") + '\0' + "format=json&action=GetItem&id=x" + '\0';
        for (int i = 0; i < 8; i++) {
            int odd = i % 2 ? epoll_create1(EPOLL_CLOEXEC) : socket(AF_UNIX, SOCK_STREAM, 0);
            if (i % 2 == 0) {
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::string p = path(("l" + std::to_string(i)).c_str());
                g_strlcpy(a.sun_path, p.c_str(), sizeof a.sun_path);
                bind(odd, reinterpret_cast<sockaddr *>(&a), sizeof a);
                listen(odd, 1);
            }
            int c = handover_client_socket(sock.c_str());
            iovec iov{msg.data(), msg.size()};
            EXPECT_TRUE(handover_send(c, &iov, 1, odd));
            close(c);
            close(odd);
        }
        got = transfer_exchange(sock, "/api", "format=json&action=GetItem&id=t");
    });
    EXPECT_EQ(got, http_ok("application/json", item_json("svc1:t", 1)));
    api_server_done(server);
}

// Hands a counted transfer message (the first `count` bytes of body, the
// total in the options) to sock; the rest of the body is to be written on
// the returned descriptor, from which the answer is read.
int send_counted(const std::string &sock, const std::string &body, size_t count)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::string msg = std::string("/api") + '\0' + std::to_string(count) + '\0' +
                      body.substr(0, count) + "&&content_length=" + std::to_string(body.size()) +
                      "&" + '\0';
    int c = handover_client_socket(sock.c_str());
    iovec iov{msg.data(), msg.size()};
    bool ok = c >= 0 && handover_send(c, &iov, 1, sv[1]);
    if (c >= 0) close(c);
    close(sv[1]);
    if (!ok) {
        close(sv[0]);
        return -1;
    }
    set_timeouts(sv[0]);
    return sv[0];
}

// Long transfer requests whose rest trickles in on the passed descriptor
// cost no worker: normal transfer requests are answered meanwhile, and a
// long request whose rest comes late is answered whole.
TEST_F(SlowPeers, TricklingTransferRestDoesNotHoldTheWorkers)
{
    const std::string sock = path("long.sock");
    api_server *server =
        api_transfer_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    add_service(server, "/api");
    api_server_start(server, 2);
    const std::string body = "{\"GetItem\":{\"id\":\"" + std::string(300, 'L') + "\",\"count\":1}}";
    apiutil_test::log_recorder quiet; // the dropped ones' answers meet closed peers
    std::vector<int> slow;
    std::string probes[3], late;
    run_client([&] {
        for (int i = 0; i < 8; i++)
            slow.push_back(send_counted(sock, body, 20));
        Drip drip(slow, body.substr(20), std::chrono::milliseconds(50));
        // Their rests wait on the main loop, not on the two workers.
        EXPECT_TRUE(wait_census(
            server, [&](const apiutil::core_census &c) { return c.parked_read == slow.size(); }));
        for (std::string &p : probes)
            p = transfer_exchange(sock, "/api", "format=json&action=GetItem&id=t");
        int fd = send_counted(sock, body, 20);
        // Its rest comes only once it has been parked with the others.
        EXPECT_TRUE(wait_census(server, [&](const apiutil::core_census &c) {
            return c.parked_read == slow.size() + 1;
        }));
        write_all(fd, body.substr(20));
        late = read_all(fd);
        close(fd);
        drip.stop();
        slow.clear(); // closed by the drip
    });
    for (const std::string &p : probes)
        EXPECT_EQ(p, http_ok("application/json", item_json("svc1:t", 1)));
    EXPECT_EQ(late, http_ok("application/json", item_json("svc1:" + std::string(300, 'L'), 2)));
    api_server_done(server);
}

// A kept request handed back after its server is done gets the 500 page and
// is released; the freed server is not touched (ASan would see it).
apireq *g_kept;
int keeping_handler(apireq *req, api_server *, void *)
{
    // Published to the client thread, which waits for it.
    __atomic_store_n(&g_kept, req, __ATOMIC_RELEASE);
    return API_RESULT_KEPT;
}

TEST_F(SlowPeers, KeptRequestPushedAfterDoneIsAnswered)
{
    const std::string sock = path("kept.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    api_request_add_handler(server, "/keep", keeping_handler, nullptr);
    api_server_start(server, 2);
    g_kept = nullptr;
    int fd = -1;
    run_client([&] {
        fd = connect_uds(sock);
        write_all(fd, "GET /keep HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(
            wait_census(server, [&](const apiutil::core_census &c) { return c.kept == 1; }));
    });
    ASSERT_NE(g_kept, nullptr);
    api_server_done(server);
    api_server_push_request(g_kept, server);
    set_timeouts(fd);
    EXPECT_EQ(read_all(fd), kPage500);
    close(fd);
}

// HTTP framing with a real client: a chunked upload gets the 400 page
// instead of being decoded as data, and an upload over a megabyte, for
// which curl asks "Expect: 100-continue", is told to go on at once.
TEST_F(SlowPeers, CurlChunkedAndExpect)
{
    if (!have_program("curl")) GTEST_SKIP() << "curl not installed";
    api_server *server = uds_server("curl.sock", 2);
    ASSERT_NE(server, nullptr);
    const std::string big = path("big.json");
    {
        std::string text = "{\"id\":\"" + std::string(1536 * 1024, 'e') + "\",\"count\":1}";
        ASSERT_TRUE(g_file_set_contents(big.c_str(), text.data(), static_cast<gssize>(text.size()),
                                        nullptr));
    }
    apiutil_test::program_result chunked, expect;
    run_client([&] {
        chunked = run_program({"curl", "-s", "-i", "--max-time", "10", "--unix-socket", sock_, "-H",
                               "Transfer-Encoding: chunked", "--data-binary", "{\"id\":\"c\"}",
                               "http://localhost/api/GetItem?format=json"});
        // curl -v reports the interim answer on its standard error.
        expect = run_program({"curl", "-s", "-v", "--max-time", "10", "--unix-socket", sock_,
                              "--data-binary", "@" + big, "-o", "/dev/null", "-w", "%{http_code}",
                              "http://localhost/api/GetItem?format=json"});
    });
    EXPECT_EQ(chunked.out, kPage400);
    EXPECT_EQ(expect.out, "200");
    EXPECT_NE(expect.err.find("< HTTP/1.1 100 Continue\r\n"), std::string::npos) << expect.err;
    api_server_done(server);
}

// Signals every 5 ms aimed at this thread, while the object lives.
class SignalRain
{
  public:
    SignalRain()
    {
        struct sigaction sa {
        };
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_); // no SA_RESTART: waits see EINTR
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGALRM;
        ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        ok_ = timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
        itimerspec every{{0, 5000000}, {0, 5000000}};
        if (ok_) timer_settime(timer_, 0, &every, nullptr);
    }
    ~SignalRain()
    {
        if (ok_) timer_delete(timer_);
        sigaction(SIGALRM, &old_, nullptr);
    }
    bool ok() const { return ok_; }

  private:
    struct sigaction old_ {
    };
    timer_t timer_{};
    bool ok_ = false;
};

// An interrupted wait goes on only for the time that is left, so a stream
// of signals cannot stretch a bounded read or write.
TEST(Waits, InterruptedWaitsEndOnTime)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Fill the socket so that the next write has to wait.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    std::string chunk(65536, 'f');
    while (send(sv[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) & ~O_NONBLOCK);
    apireq req{};
    req.fd = sv[0];
    apiutil::request_scope scope;
    scope.req = &req;
    {
        SignalRain rain;
        ASSERT_TRUE(rain.ok());
        char c;
        auto start = clock_type::now();
        EXPECT_EQ(apiutil::read_timed(sv[0], &c, 1, 300), -1);
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));

        scope.write_end.store(g_get_monotonic_time() + 300 * 1000);
        apiutil::enter_request_scope(&scope);
        apiutil_test::log_recorder quiet;
        start = clock_type::now();
        EXPECT_EQ(write_timed(sv[0], chunk.data(), static_cast<int>(chunk.size())), -1);
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(scope.write_failed);
        // Nothing more goes to a peer after a failed write, not even a try.
        EXPECT_EQ(write_timed(sv[0], "x", 1), -1);
        apiutil::enter_request_scope(nullptr);
    }
    close(sv[0]);
    close(sv[1]);
}

} // namespace
