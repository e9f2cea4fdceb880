// Requests that a handler keeps (API_RESULT_KEPT) and answers later from
// another thread stay in their server's books: they count toward the bound of
// connections, the server answers them with the 500 page when their write
// time passes or the server ends with nothing sent, and whatever the holder
// does afterwards (answer, release) neither reaches another connection nor
// closes a descriptor twice.
#include "fixture.h"

#include <poll.h>

#include <condition_variable>

using namespace srvtest;

namespace
{

// What a keeping handler hands on: the requests it kept, in order.
struct Holder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<apireq *> kept;

    // Waits for the n-th kept request; null after 20 s.
    apireq *nth(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return kept.size() > n; }))
            return nullptr;
        return kept[n];
    }
};

int keep_handler(apireq *req, api_server *, void *data)
{
    auto *h = static_cast<Holder *>(data);
    {
        std::lock_guard<std::mutex> lock(h->mu);
        h->kept.push_back(req);
    }
    h->cv.notify_all();
    return API_RESULT_KEPT;
}

const std::string kKeep = "GET /keep HTTP/1.0\r\n\r\n";
const std::string kLate = "{\"late\":true}\n";

// The holder's answer, from its own thread: 0 when it went out.
int answer_late(apireq *req)
{
    apireq_set_response_format(req, API_FORMAT_JSON);
    api_outbuf(req, kLate.data(), static_cast<int>(kLate.size()));
    return apireq_send_response(req);
}

class Kept : public LoopTest
{
  protected:
    void TearDown() override
    {
        api_set_deadlines(0, 0);
        LoopTest::TearDown();
    }
    api_server *keeping_server(Holder *holder, unsigned max_connections = 0)
    {
        sock_ = path("kept.sock");
        api_server *server =
            api_uds_http_server_create(dir_.c_str(), sock_.c_str(), nullptr, nullptr, nullptr);
        if (!server) return nullptr;
        api_request_add_handler(server, "/keep", keep_handler, holder);
        api_request_add_handler(server, "/api", api_default_multi_service_handler,
                                const_cast<api_action_table **>(kBothTables));
        if (max_connections) api_server_set_max_connections(server, max_connections);
        api_server_start(server, 2);
        return server;
    }
    // A connection that has sent its request.
    int send_request(const std::string &bytes) const
    {
        int fd = connect_uds(sock_);
        if (fd < 0) return -1;
        set_timeouts(fd);
        write_all(fd, bytes);
        return fd;
    }
    std::string sock_;
};

TEST_F(Kept, CountedUntilItsHolderReleasesIt)
{
    Holder holder;
    api_server *server = keeping_server(&holder);
    ASSERT_NE(server, nullptr);
    std::string answered, unanswered;
    bool both_kept = false, one_left = false, none_left = false;
    run_client([&] {
        int a = send_request(kKeep);
        int b = send_request(kKeep);
        apireq *first = holder.nth(0);
        apireq *second = holder.nth(1);
        if (!first || !second) return;
        both_kept = wait_census(server, [&](const apiutil::core_census &census) {
            return census.held == 2 && census.kept == 2 && census.running == 0;
        });
        // Answered from this thread, long after the handler returned.
        EXPECT_EQ(answer_late(first), 0);
        apireq_free(first);
        one_left = wait_census(server, [&](const apiutil::core_census &c) { return c.kept == 1; });
        apireq_free(second);
        none_left = wait_census(server, [&](const apiutil::core_census &c) { return c.held == 0; });
        // Which of the two the handler saw first is the server's order.
        std::string got_a = read_all(a), got_b = read_all(b);
        answered = got_a.empty() ? got_b : got_a;
        unanswered = got_a.empty() ? got_a : got_b;
        close(a);
        close(b);
    });
    EXPECT_TRUE(both_kept);
    EXPECT_TRUE(one_left);
    EXPECT_TRUE(none_left);
    EXPECT_EQ(answered, http_ok("application/json", kLate));
    EXPECT_EQ(unanswered, "");
    api_server_done(server);
}

// At the bound of connections, kept requests hold their places: the next
// connection is answered once one of them is released.
TEST_F(Kept, CountTowardTheBoundOfConnections)
{
    Holder holder;
    api_server *server = keeping_server(&holder, 2);
    ASSERT_NE(server, nullptr);
    std::string probe;
    bool full = false;
    run_client([&] {
        int a = send_request(kKeep);
        int b = send_request(kKeep);
        if (!holder.nth(1)) return;
        full = wait_census(server, [&](const apiutil::core_census &census) {
            return census.held == 2 && census.kept == 2;
        });
        int c = send_request("GET /api/GetItem?format=json&id=probe HTTP/1.0\r\n\r\n");
        // The probe waits for a place; a kept request answered and released
        // makes one.
        EXPECT_EQ(answer_late(holder.nth(0)), 0);
        apireq_free(holder.nth(0));
        probe = read_all(c);
        close(c);
        apireq_free(holder.nth(1));
        close(a);
        close(b);
    });
    EXPECT_TRUE(full);
    EXPECT_EQ(probe, http_ok("application/json", item_json("svc1:probe", 1)));
    api_server_done(server);
}

// A kept request with nothing sent when its write time passes, or when its
// server ends, gets the 500 page once; its holder's later answer writes
// nothing and fails, and its release closes the descriptor, which the
// server never closed, so no other connection can have taken its number.
TEST_F(Kept, AnsweredWithThe500PageAtItsWriteTimeOrTheServersEnd)
{
    struct Row {
        const char *name;
        unsigned write_ms; // the write time, 0 = the default
        bool end_server;   // api_server_done ends it, instead of its write time
    };
    const Row rows[] = {
        {"its write time passes", 300, false},
        {"its server ends", 0, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        api_set_deadlines(0, row.write_ms);
        Holder holder;
        api_server *server = keeping_server(&holder);
        ASSERT_NE(server, nullptr);
        int fd = -1;
        apireq *req = nullptr;
        std::string page, other;
        run_client([&] {
            fd = send_request(kKeep);
            req = holder.nth(0);
            if (!req || row.end_server) return;
            // The page and the end of the stream come with the write time.
            page = read_all(fd);
            // Still open: a new connection cannot get the kept one's number.
            int next = send_request("GET /api/GetItem?format=json&id=next HTTP/1.0\r\n\r\n");
            EXPECT_NE(next, req->fd);
            other = read_all(next);
            close(next);
        });
        ASSERT_NE(req, nullptr);
        if (row.end_server) {
            api_server_done(server);
            page = read_all(fd);
        } else {
            EXPECT_EQ(other, http_ok("application/json", item_json("svc1:next", 1)));
            EXPECT_EQ(apiutil::core_census_of(server).kept, 1u);
        }
        EXPECT_EQ(page, kPage500);
        EXPECT_EQ(answer_late(req), -1);
        apireq_free(req);
        if (!row.end_server) {
            EXPECT_EQ(apiutil::core_census_of(server).held, 0u);
            api_server_done(server);
        }
        // Nothing more arrived after the page.
        char byte;
        EXPECT_LE(read(fd, &byte, 1), 0);
        close(fd);
        api_set_deadlines(0, 0);
    }
}

// Handed back to its server, a kept request runs again on a worker within
// the time that has run since its accept; handed back after the server has
// answered it, it is released without a word more.
int keep_once_handler(apireq *req, api_server *server, void *data)
{
    auto *h = static_cast<Holder *>(data);
    std::lock_guard<std::mutex> lock(h->mu);
    for (apireq *seen : h->kept)
        if (seen == req) {
            apireq_set_response_format(req, API_FORMAT_JSON);
            api_outbuf(req, kLate.data(), static_cast<int>(kLate.size()));
            return API_RESULT_SEND;
        }
    h->kept.push_back(req);
    h->cv.notify_all();
    (void)server;
    return API_RESULT_KEPT;
}

TEST_F(Kept, HandedBackRunsAgainOrIsReleased)
{
    struct Row {
        const char *name;
        unsigned read_ms;
        unsigned write_ms;
        bool wait_for_page;  // hand it back only after the 500 page
        bool past_read_time; // hand it back once its read time has passed
        std::string want;
    };
    const Row rows[] = {
        {"handed back in time", 0, 0, false, false, http_ok("application/json", kLate)},
        {"handed back after the page", 0, 300, true, false, kPage500},
        // Read whole long before: a request the workers took this late would
        // be dropped unrun, one handed back is not.
        {"handed back past its read time", 200, 0, false, true, http_ok("application/json", kLate)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        api_set_deadlines(row.read_ms, row.write_ms);
        Holder holder;
        sock_ = path("back.sock");
        api_server *server =
            api_uds_http_server_create(dir_.c_str(), sock_.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(server, nullptr);
        api_request_add_handler(server, "/keep", keep_once_handler, &holder);
        api_server_start(server, 2);
        std::string got;
        bool released = false;
        run_client([&] {
            int fd = send_request(kKeep);
            apireq *req = holder.nth(0);
            if (!req) return;
            if (row.wait_for_page) {
                pollfd p{fd, POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, 20000), 1);
            } else {
                EXPECT_TRUE(wait_census(
                    server, [&](const apiutil::core_census &c) { return c.kept == 1; }));
            }
            if (row.past_read_time) {
                // What is waited for is the read time itself, counted from the
                // accept.  A connection that sends nothing, taken after the
                // kept one, is closed at its own read time, which cannot come
                // before the kept one's.
                int idle = connect_uds(sock_);
                pollfd p{idle, POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, 20000), 1);
                char b;
                EXPECT_EQ(read(idle, &b, 1), 0) << "closed at its read time";
                close(idle);
            }
            api_server_push_request(req, server);
            got = read_all(fd);
            close(fd);
            released =
                wait_census(server, [&](const apiutil::core_census &c) { return c.held == 0; });
        });
        EXPECT_EQ(got, row.want);
        EXPECT_TRUE(released);
        api_server_done(server);
        api_set_deadlines(0, 0);
    }
}

} // namespace
