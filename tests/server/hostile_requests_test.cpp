// Requests a careless or hostile peer sends, on real sockets: bodies and
// counted transfers cut short never run; an announced length buys no
// memory; a refusal is read by a peer still sending, and bytes beyond the
// body do not turn the close into a reset; requests taken after their read
// deadline or whose peer has gone are dropped unrun; and a peer that
// trickles is read on the main loop, not by a worker.
#include "fixture.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <fstream>

using namespace srvtest;

namespace
{

using clock_type = std::chrono::steady_clock;

// ---- the service: Put records the ids it ran, Hold waits for the gate -------

std::mutex g_ran_mu;
std::vector<std::string> g_ran;

std::vector<std::string> ran()
{
    std::lock_guard<std::mutex> lock(g_ran_mu);
    return g_ran;
}

int put_item(apireq *req)
{
    auto *in = static_cast<ItemIn *>(req->request_data);
    {
        std::lock_guard<std::mutex> lock(g_ran_mu);
        g_ran.push_back(in && in->id ? in->id : "");
    }
    return fill_item(req, "put");
}

// Holds its worker until the test opens the gate.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    void wait_entered(int n)
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};
Gate *g_gate;

int hold_item(apireq *req)
{
    {
        std::unique_lock<std::mutex> lock(g_gate->mu);
        ++g_gate->entered;
        g_gate->cv.notify_all();
        g_gate->cv.wait(lock, [] { return g_gate->open; });
    }
    return fill_item(req, "held");
}

constexpr api_action_entry kPutEntries[] = {
    {"Put", &kItemInInfo, &kItemOutInfo, put_item},
    {"Hold", &kItemInInfo, &kItemOutInfo, hold_item},
    {nullptr, nullptr, nullptr, nullptr},
};
constexpr api_action_table kPutTable = {&kSvc1Ns, kPutEntries};

// ---- servers and clients ------------------------------------------------------

enum class Via { uds, tcp, raw, transfer };

struct Served {
    api_server *server = nullptr;
    Via via = Via::uds;
    std::string sock;
    int port = 0;
};

// Reads until the server closes (or wait_ms passes): what came, and whether
// the end was an orderly end of stream rather than a reset.
struct Ending {
    std::string got;
    bool closed = false;
    bool clean = false;
};

Ending read_to_end(int fd, int wait_ms = 10000)
{
    Ending e;
    const auto end = clock_type::now() + std::chrono::milliseconds(wait_ms);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
        if (left.count() <= 0) return e;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0) {
            e.got.append(buf, static_cast<size_t>(k));
        } else if (k == 0) {
            e.closed = e.clean = true;
            return e;
        } else if (errno != EAGAIN && errno != EINTR) {
            e.closed = true;
            return e;
        }
    }
}

// Hands a counted transfer message to sock: the first bytes of a body of
// `total` bytes, the rest to follow on the returned descriptor.
int send_counted(const std::string &sock, const std::string &first, size_t total)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::string msg = std::string("/api") + '\0' + std::to_string(first.size()) + '\0' + first +
                      "&&content_length=" + std::to_string(total) + "&" + '\0';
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

// Bytes a Unix-socket peer has sent that the server has not read yet.
int unread_by_server(int fd)
{
    int n = -1;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Waits until the server has read everything sent on fd: looked at again
// whenever the server's books change, as they do once it has read (it
// parks the request, or takes it on).
bool wait_taken(api_server *server, int fd)
{
    return wait_census(server,
                       [&](const apiutil::core_census &) { return unread_by_server(fd) == 0; });
}

// Waits until the log has `n` lines of `text` at `level`.
bool wait_logged(const log_recorder &log, unsigned level, const std::string &text, int n = 1)
{
    return log.wait_for([&] { return log.count(level, text) >= n; });
}

// What the process holds in memory, in KiB, from its status file.
long status_kib(const char *key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(strlen(key)));
    return -1;
}

// Starts the high-water mark of resident memory again from now.
bool reset_high_water_mark()
{
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

constexpr unsigned kWarning = G_LOG_LEVEL_WARNING;
constexpr unsigned kInfo = G_LOG_LEVEL_INFO;
const std::string kCutAnswered = "Request body ended before its length, returning HTTP 400";
const std::string kPeerGone = "Peer gone before its request ran, closing";
const std::string kWaitedPast = "Request waited past its read deadline, closing";

class Hostile : public LoopTest
{
  protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        std::lock_guard<std::mutex> lock(g_ran_mu);
        g_ran.clear();
        g_gate = &gate_;
    }
    void TearDown() override
    {
        api_set_deadlines(0, 0);
        api_set_limits(0, 0);
        g_gate = nullptr;
        LoopTest::TearDown();
    }

    Served serve(Via via, int threads)
    {
        Served s;
        s.via = via;
        switch (via) {
        case Via::uds:
            s.sock = path("api.sock");
            s.server =
                api_uds_http_server_create(dir_.c_str(), s.sock.c_str(), nullptr, nullptr, nullptr);
            break;
        case Via::transfer:
            s.sock = path("xfer.sock");
            s.server =
                api_transfer_server_create(dir_.c_str(), s.sock.c_str(), nullptr, nullptr, nullptr);
            break;
        case Via::tcp:
        case Via::raw: {
            s.port = free_port();
            std::string uri = (via == Via::tcp ? "http::" : "tcp::") + std::to_string(s.port);
            s.server = api_uri_server_create(uri.c_str(), nullptr);
            break;
        }
        }
        if (!s.server) return s;
        api_request_add_handler(s.server, via == Via::raw ? "tcp:" : "/api",
                                api_default_service_handler,
                                const_cast<api_action_table *>(&kPutTable));
        api_server_start(s.server, threads);
        return s;
    }
    static int connect(const Served &s)
    {
        int fd = s.via == Via::uds ? connect_uds(s.sock) : connect_tcp(s.port);
        if (fd >= 0) set_timeouts(fd);
        return fd;
    }

    Gate gate_;
};

enum class End { close, half_close, silence };

// The request of a peer that closed is over once one of these is logged:
// its peer seen gone before it ran, or its cut body refused without a page.
const std::string kCutGone = "Request body ended before its length, closing";
int gone_lines(const log_recorder &log)
{
    return log.count(kInfo, kPeerGone) + log.count(kWarning, kCutGone);
}

// Waits until gone_lines reaches n.
bool wait_gone(const log_recorder &log, int n)
{
    return log.wait_for([&] { return gone_lines(log) >= n; });
}

// A body that ends before its Content-Length, or a counted transfer whose
// rest does not come, is never decoded: the peer that can still read gets
// the 400 page (and then the end of the stream), the one that closed gets
// nothing.  The control rows, whole, run.
TEST_F(Hostile, CutRequestsNeverRun)
{
    struct Row {
        const char *name;
        Via via;
        std::string sent; // HTTP: the bytes; transfer: the first bytes of the body
        size_t total;     // transfer: the announced total
        End end;
        // How a closed peer's request is seen over: the 400 page written
        // (on TCP a close looks like a half-close), or the peer seen gone.
        bool page_for_closed;
        std::string answer; // what a peer that still reads gets
        const char *ran;    // the id that ran, or null
    };
    const std::string form = "POST /api/Put HTTP/1.0\r\nContent-Length: 40\r\n\r\n";
    const std::string json = "{\"id\":\"json5\",\"count\":1}";
    const std::string json_head = "POST /api/Put?format=json HTTP/1.0\r\nContent-Length: " +
                                  std::to_string(json.size() + 10) + "\r\n\r\n";
    const std::string whole_body = "id=whole8&count=1";
    const std::string whole =
        "POST /api/Put HTTP/1.0\r\nContent-Length: " + std::to_string(whole_body.size()) +
        "\r\n\r\n" + whole_body;
    const std::string counted = "action=Put&id=cut6&count=1";
    const std::string counted_whole = "action=Put&id=whole9&count=1";
    const std::string ok8 = http_ok("application/json", item_json("put:whole8", 2));
    const std::string ok9 = http_ok("application/json", item_json("put:whole9", 2));
    const Row rows[] = {
        {"form body, then a close", Via::uds, form + "id=trunc1&count=1", 0, End::close, false, "",
         nullptr},
        {"form body, then a half-close", Via::uds, form + "id=trunc2&count=1", 0, End::half_close,
         false, kPage400, nullptr},
        {"form body, then silence past the read deadline", Via::uds, form + "id=trunc3&count=1", 0,
         End::silence, false, kPage400, nullptr},
        {"form body on TCP, then a close", Via::tcp, form + "id=trunc4&count=1", 0, End::close,
         true, "", nullptr},
        {"a whole JSON text under a larger length, then a half-close", Via::tcp, json_head + json,
         0, End::half_close, false, kPage400, nullptr},
        {"counted transfer, the rest cut by a close", Via::transfer, counted, counted.size() + 30,
         End::close, false, "", nullptr},
        {"counted transfer, the rest never comes", Via::transfer, counted, counted.size() + 30,
         End::silence, false, kPage400, nullptr},
        {"control: a whole body, then a half-close", Via::uds, whole, 0, End::half_close, false,
         ok8, "whole8"},
        {"control: a whole counted transfer", Via::transfer, counted_whole, counted_whole.size(),
         End::silence, false, ok9, "whole9"},
    };
    api_set_deadlines(700, 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(g_ran_mu);
            g_ran.clear();
        }
        Served s = serve(row.via, 2);
        ASSERT_NE(s.server, nullptr);
        log_recorder log;
        Ending e;
        run_client([&] {
            int fd =
                row.via == Via::transfer ? send_counted(s.sock, row.sent, row.total) : connect(s);
            ASSERT_GE(fd, 0);
            if (row.via != Via::transfer) write_all(fd, row.sent);
            if (row.end == End::close) {
                close(fd);
                EXPECT_TRUE(row.page_for_closed ? wait_logged(log, kWarning, kCutAnswered)
                                                : wait_gone(log, 1))
                    << log.all();
                return;
            }
            if (row.end == End::half_close) shutdown(fd, SHUT_WR);
            e = read_to_end(fd);
            close(fd);
        });
        if (row.end != End::close) {
            EXPECT_TRUE(e.closed);
            EXPECT_EQ(e.got, row.answer);
        }
        api_server_done(s.server);
        EXPECT_EQ(ran(), row.ran ? std::vector<std::string>{row.ran} : std::vector<std::string>{});
    }
}

// Heads that announce a body of almost 16 MiB and send one byte of it cost
// the bytes that came, not the announced length: while they wait and when
// they are released (a block sized to the announced length is wiped whole,
// which makes every page of it resident).
TEST_F(Hostile, AnnouncedLengthBuysNoMemory)
{
    if (!reset_high_water_mark() || status_kib("VmHWM:") < 0)
        GTEST_SKIP() << "the high-water mark of resident memory cannot be reset here";
    constexpr int kConns = 8;
    constexpr size_t kAnnounced = 16777215;
    struct Row {
        const char *name;
        Via via;
    };
    const Row rows[] = {{"HTTP heads", Via::uds}, {"counted transfer messages", Via::transfer}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Served s = serve(row.via, 2);
        ASSERT_NE(s.server, nullptr);
        log_recorder log;
        long before = 0, high = 0;
        run_client([&] {
            std::vector<int> fds;
            ASSERT_TRUE(reset_high_water_mark());
            before = status_kib("VmRSS:");
            for (int i = 0; i < kConns; i++) {
                int fd =
                    row.via == Via::transfer ? send_counted(s.sock, "i", kAnnounced) : connect(s);
                ASSERT_GE(fd, 0);
                if (row.via == Via::uds) {
                    write_all(fd, "POST /api/Put HTTP/1.0\r\nContent-Length: " +
                                      std::to_string(kAnnounced) + "\r\n\r\ni");
                    EXPECT_TRUE(wait_taken(s.server, fd));
                }
                fds.push_back(fd);
            }
            for (int fd : fds)
                close(fd);
            // Each is released once its peer is seen gone.
            EXPECT_TRUE(wait_gone(log, kConns)) << log.all();
            high = status_kib("VmHWM:");
        });
        api_server_done(s.server);
        EXPECT_LT(high - before, 8 * 1024) << "KiB above the level before";
        EXPECT_TRUE(ran().empty());
    }
}

// A refusal while the body is still coming (over the limit, a bad length)
// is read: the server answers, shuts its sending side and takes in what the
// peer still sends, so the peer's writes do not fail and it reads the page
// and an orderly end instead of a reset.
TEST_F(Hostile, RefusalsAreReadByAPeerStillSending)
{
    struct Row {
        const char *name;
        Via via;
        std::string head;
        size_t body; // bytes sent after the head, in one blocking write
    };
    const std::string over = "POST /api/Put HTTP/1.0\r\nContent-Length: 2097152\r\n\r\n";
    const Row rows[] = {
        {"body over the limit", Via::uds, over, 2097152},
        {"body over the limit, on TCP", Via::tcp, over, 2097152},
        {"a length that is no number", Via::uds,
         "POST /api/Put HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n", 1048576},
    };
    api_set_limits(0, 64 * 1024);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Served s = serve(row.via, 2);
        ASSERT_NE(s.server, nullptr);
        log_recorder quiet;
        bool written = false;
        Ending e;
        run_client([&] {
            int fd = connect(s);
            ASSERT_GE(fd, 0);
            written = write_all(fd, row.head + std::string(row.body, 'b'));
            e = read_to_end(fd);
            close(fd);
        });
        api_server_done(s.server);
        EXPECT_TRUE(written) << "the server closed while the body came";
        EXPECT_EQ(e.got, kPage400);
        EXPECT_TRUE(e.clean) << "a reset instead of the end of the stream";
        EXPECT_TRUE(ran().empty());
    }
}

// A server that ends while a refused connection lingers closes it at once:
// the peer, which read its page and the end of the server's sending side,
// sees the whole connection end, and nothing stays open.
TEST_F(Hostile, LingeringConnectionsEndWithTheServer)
{
    api_set_limits(0, 64 * 1024);
    Served s = serve(Via::uds, 2);
    ASSERT_NE(s.server, nullptr);
    log_recorder quiet;
    int fd = -1;
    Ending page;
    run_client([&] {
        fd = connect(s);
        ASSERT_GE(fd, 0);
        write_all(fd, "POST /api/Put HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" +
                          std::string(8192, 'b'));
        // The page, then the end of the server's side: it lingers now.
        page = read_to_end(fd);
    });
    EXPECT_EQ(page.got, kPage400);
    EXPECT_TRUE(page.clean);
    const auto start = clock_type::now();
    api_server_done(s.server);
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(5));
    // Closed by the server: a write finds nobody reading.
    EXPECT_LT(send(fd, "x", 1, MSG_NOSIGNAL), 0);
    close(fd);
}

// The same with a real client: Python's http.client sends the whole body
// of an oversize upload before it reads the answer, and gets the 400.
TEST_F(Hostile, PythonReadsTheRefusalOfAnOversizeUpload)
{
    if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
    api_set_limits(0, 64 * 1024);
    Served s = serve(Via::tcp, 2);
    ASSERT_NE(s.server, nullptr);
    const std::string py = "import http.client, sys\n"
                           "c = http.client.HTTPConnection('127.0.0.1', " +
                           std::to_string(s.port) +
                           ", timeout=10)\n"
                           "c.request('POST', '/api/Put', body=b'id=' + b'o' * (4 << 20))\n"
                           "r = c.getresponse()\n"
                           "sys.stdout.write('%d|' % r.status)\n"
                           "sys.stdout.write(r.read().decode())\n";
    log_recorder quiet;
    apiutil_test::program_result got;
    run_client([&] { got = run_program({"python3", "-c", py}); });
    api_server_done(s.server);
    const std::string page = kPage400;
    EXPECT_EQ(got.out, "400|" + page.substr(page.find("\r\n\r\n") + 4)) << got.err;
    EXPECT_TRUE(ran().empty());
}

// Bytes beyond Content-Length are no body, and they do not turn the close
// into a reset that could destroy the answer: the peer reads its answer and
// an orderly end.
TEST_F(Hostile, BytesBeyondTheLengthAreNoBodyAndNoReset)
{
    struct Row {
        const char *name;
        std::string sent;
        std::string answer;
        std::vector<std::string> ran;
    };
    const std::string junk = "&count=7&id=junk" + std::string(100 * 1024, 'j');
    const std::string small = "id=beyond1&count=1";
    // 5000 bytes: more than the first read takes with the head.
    const std::string long_id = "beyond2" + std::string(4982, 'x');
    const std::string large = "id=" + long_id + "&count=1";
    const Row rows[] = {
        {"with the head",
         "POST /api/Put HTTP/1.0\r\nContent-Length: " + std::to_string(small.size()) + "\r\n\r\n" +
             small + junk,
         http_ok("application/json", item_json("put:beyond1", 2)),
         {"beyond1"}},
        {"after a body read to its length",
         "POST /api/Put HTTP/1.0\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" +
             large + junk,
         http_ok("application/json", item_json("put:" + long_id, 2)),
         {long_id}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(g_ran_mu);
            g_ran.clear();
        }
        Served s = serve(Via::uds, 2);
        ASSERT_NE(s.server, nullptr);
        Ending e;
        bool written = false;
        run_client([&] {
            int fd = connect(s);
            ASSERT_GE(fd, 0);
            written = write_all(fd, row.sent);
            e = read_to_end(fd);
            close(fd);
        });
        api_server_done(s.server);
        EXPECT_TRUE(written);
        EXPECT_EQ(e.got, row.answer);
        EXPECT_TRUE(e.clean) << "a reset instead of the end of the stream";
        EXPECT_EQ(ran(), row.ran);
    }
}

// With the only worker held by an action, a request waits in the ready
// list.  Taken after its read deadline, or after its peer has gone (a full
// close, a reset), it is closed without running; a half-close ends a
// request's text and is no reason to drop it, on HTTP as on raw TCP.
TEST_F(Hostile, StaleRequestsAreDroppedUnrun)
{
    enum class Then { wait_past_deadline, close, reset, half_close, nothing };
    struct Row {
        const char *name;
        Via via;
        std::string hold; // takes the only worker
        std::string sent;
        Then then;
        unsigned deadline_ms; // 0: the default
        std::string answer;   // what the peer reads (rows whose peer stays)
        const char *ran;      // the id that ran, or null
    };
    const std::string hold = "GET /api/Hold?id=h HTTP/1.0\r\n\r\n";
    auto put = [](const char *id) {
        return std::string("GET /api/Put?id=") + id + "&count=1 HTTP/1.0\r\n\r\n";
    };
    const std::string raw_hold = "{\"Hold\":{\"id\":\"h\"}}";
    const std::string raw_put = "{\"Put\":{\"id\":\"raw\",\"count\":1}}";
    const std::string ok_half = http_ok("application/json", item_json("put:half", 2));
    const std::string ok_waits = http_ok("application/json", item_json("put:waits", 2));
    const Row rows[] = {
        {"taken after its read deadline", Via::uds, hold, put("late"), Then::wait_past_deadline,
         300, kPage500, nullptr},
        {"its peer closed", Via::uds, hold, put("closed"), Then::close, 0, "", nullptr},
        {"its peer reset the connection", Via::tcp, hold, put("reset"), Then::reset, 0, "",
         nullptr},
        {"its peer half-closed", Via::uds, hold, put("half"), Then::half_close, 0, ok_half, "half"},
        {"raw TCP, its text ended by a half-close", Via::raw, raw_hold, raw_put, Then::half_close,
         0, item_json("put:raw", 2), "raw"},
        {"control: its peer waits, within the deadline", Via::tcp, hold, put("waits"),
         Then::nothing, 0, ok_waits, "waits"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(g_ran_mu);
            g_ran.clear();
        }
        Gate gate;
        g_gate = &gate;
        api_set_deadlines(row.deadline_ms, 0);
        Served s = serve(row.via, 1);
        ASSERT_NE(s.server, nullptr);
        log_recorder log;
        Ending held, e;
        run_client([&] {
            int holder = connect(s);
            ASSERT_GE(holder, 0);
            write_all(holder, row.hold);
            if (row.via == Via::raw) shutdown(holder, SHUT_WR);
            gate.wait_entered(1);
            int fd = connect(s);
            ASSERT_GE(fd, 0);
            const auto sent_at = clock_type::now();
            write_all(fd, row.sent);
            switch (row.then) {
            case Then::wait_past_deadline:
                // The deadline counts from the accept, which came before now.
                std::this_thread::sleep_until(sent_at +
                                              std::chrono::milliseconds(row.deadline_ms * 2));
                break;
            case Then::reset: {
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                close(fd);
                fd = -1;
                break;
            }
            case Then::close:
                close(fd);
                fd = -1;
                break;
            case Then::half_close:
                shutdown(fd, SHUT_WR);
                break;
            case Then::nothing:
                break;
            }
            gate.let_go();
            held = read_to_end(holder);
            close(holder);
            if (fd < 0) {
                EXPECT_TRUE(wait_logged(log, kInfo, kPeerGone)) << log.all();
                return;
            }
            e = read_to_end(fd);
            close(fd);
        });
        api_server_done(s.server);
        g_gate = &gate_;
        EXPECT_NE(held.got.find("held:h"), std::string::npos) << held.got;
        EXPECT_EQ(e.got, row.answer);
        EXPECT_EQ(ran(), row.ran ? std::vector<std::string>{row.ran} : std::vector<std::string>{});
        if (row.then == Then::wait_past_deadline) {
            EXPECT_TRUE(log.has(kInfo, kWaitedPast));
        }
    }
}

// A parked request that trickles is read on the main loop: with the only
// worker held by an action, every byte of a request sent one at a time is
// still taken off the socket, and the request runs once the worker is free.
TEST_F(Hostile, TricklesAreReadOffTheWorkers)
{
    Served s = serve(Via::uds, 1);
    ASSERT_NE(s.server, nullptr);
    const std::string body = "id=trickle&count=1";
    const std::string request =
        "POST /api/Put HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    size_t taken_while_held = 0;
    Ending e, held;
    run_client([&] {
        int fd = connect(s);
        ASSERT_GE(fd, 0);
        // The first byte parks the request while the worker is free.
        write_all(fd, request.substr(0, 1));
        ASSERT_TRUE(wait_taken(s.server, fd));
        int holder = connect(s);
        write_all(holder, "GET /api/Hold?id=h HTTP/1.0\r\n\r\n");
        gate_.wait_entered(1);
        for (size_t i = 1; i < request.size(); i++) {
            write_all(fd, request.substr(i, 1));
            if (!wait_taken(s.server, fd)) break;
            ++taken_while_held;
        }
        gate_.let_go();
        held = read_to_end(holder);
        close(holder);
        e = read_to_end(fd);
        close(fd);
    });
    api_server_done(s.server);
    EXPECT_EQ(taken_while_held, request.size() - 1);
    EXPECT_EQ(e.got, http_ok("application/json", item_json("put:trickle", 2)));
    EXPECT_EQ(ran(), std::vector<std::string>{"trickle"});
}

} // namespace
