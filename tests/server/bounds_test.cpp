// What a server holds for its peers, on real sockets: at the connection bound
// a new connection closes exactly one parked request, the one that has moved
// the fewest bytes a second; answers waiting for peers that do not read stay
// within the bound of unsent bytes, the slowest cut off, each costing only its
// bytes; and an answer sent from inside a handler or an action is written
// whole before the send returns, whatever the caller does to the buffer or
// the request afterwards.
#include "fixture.h"
#include "request/request.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

using namespace srvtest;

namespace
{

using clock_type = std::chrono::steady_clock;

const std::string kProbe = "GET /api/GetItem?format=json&id=probe HTTP/1.0\r\n\r\n";
const std::string kProbeAnswer = http_ok("application/json", item_json("svc1:probe", 1));

api_server *uds_server(const std::string &dir, const std::string &sock)
{
    api_server *server =
        api_uds_http_server_create(dir.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    if (!server) return nullptr;
    api_request_add_handler(server, "/api", api_default_multi_service_handler,
                            const_cast<api_action_table **>(kBothTables));
    return server;
}

using Bounds = LoopTest;

// Four parked requests at a bound of four: the fifth connection closes one,
// the one that has brought the fewest bytes a second since its accept,
// wherever it stands in the order of parking, and no other.
TEST_F(Bounds, TheFifthConnectionClosesTheSlowestParkedRequestOnly)
{
    struct Row {
        const char *name;
        size_t sent[4]; // bytes of an unfinished head each parked peer sent
        int slowest;
    };
    static constexpr Row rows[] = {
        {"the slowest parked third", {2000, 2000, 1, 2000}, 2},
        {"the slowest parked first", {1, 2000, 2000, 2000}, 0},
        {"the slowest parked last", {2000, 2000, 2000, 3}, 3},
        {"an idle connection before a drip", {2000, 40, 0, 2000}, 2},
    };
    const std::string head = "GET /api/GetItem?format=json&id=slow HTTP/1.0\r\nX-Pad: ";
    // The three left are cut at the end and answer closed peers.
    log_recorder quiet;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string sock = path("cap.sock");
        api_server *server = uds_server(dir_, sock);
        ASSERT_NE(server, nullptr);
        api_server_set_max_connections(server, 4);
        api_server_start(server, 2);
        int peers[4] = {-1, -1, -1, -1};
        std::string probe;
        bool parked = true, settled = true;
        run_client([&] {
            for (int i = 0; i < 4 && parked; i++) {
                peers[i] = connect_uds(sock);
                std::string bytes = head + std::string(2000, 'p');
                bytes.resize(row.sent[i]);
                write_all(peers[i], bytes);
                parked = wait_census(server, [&](const apiutil::core_census &c) {
                    return c.parked_read == unsigned(i + 1);
                });
            }
            if (!parked) return;
            probe = uds_exchange(sock, kProbe);
            // The probe is done and released: the server holds the three left.
            settled =
                wait_census(server, [&](const apiutil::core_census &c) { return c.held == 3; });
        });
        ASSERT_TRUE(parked);
        EXPECT_EQ(probe, kProbeAnswer);
        EXPECT_TRUE(settled);
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE("peer " + std::to_string(i));
            char c;
            ssize_t got = recv(peers[i], &c, 1, MSG_DONTWAIT);
            if (i == row.slowest) {
                EXPECT_EQ(got, 0) << "the slowest is still open";
            } else {
                EXPECT_EQ(got, -1) << "closed, though faster than the slowest";
                EXPECT_EQ(errno, EAGAIN);
            }
            close(peers[i]);
        }
        api_server_done(server);
    }
}

// Answers with `size` bytes of body, a different byte every 4096.
int patterned_handler(apireq *req, api_server *, void *data)
{
    const size_t size = *static_cast<size_t *>(data);
    std::string chunk(4096, ' ');
    for (size_t done = 0; done < size; done += chunk.size()) {
        chunk.assign(4096, static_cast<char>('a' + (done / 4096) % 26));
        api_outbuf(req, chunk.data(), static_cast<int>(std::min(chunk.size(), size - done)));
    }
    return API_RESULT_SEND;
}

std::string patterned(size_t size)
{
    std::string out;
    for (size_t done = 0; done < size; done += 4096)
        out.append(std::min<size_t>(4096, size - done),
                   static_cast<char>('a' + (done / 4096) % 26));
    return out;
}

// Peers that ask for a large answer and do not read it: the server keeps
// the unsent rests within its bound by closing the writers whose peers have
// taken least for their time (the oldest of equals), each rest held without
// its request's memory; the ones left get their whole answer once they read.
// A rest larger than the whole bound is written by the worker instead.
TEST_F(Bounds, UnsentAnswersStayWithinTheirBound)
{
    struct Row {
        const char *name;
        int peers;
        int holds; // rests the bound holds, in units of one peer's rest
        bool tiny; // a bound below one rest
    };
    static constexpr Row rows[] = {
        {"a bound for one rest, two peers", 2, 1, false},
        {"a bound for two rests, four peers", 4, 2, false},
        {"a bound for all the rests", 3, 3, false},
        {"a bound below one rest", 1, 0, true},
    };
    size_t size = 1024 * 1024;
    const std::string want = http_ok("text/plain; charset=utf-8", patterned(size));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string sock = path("unsent.sock");
        api_server *server = uds_server(dir_, sock);
        ASSERT_NE(server, nullptr);
        api_request_add_handler(server, "/big", patterned_handler, &size);
        if (row.tiny) api_server_set_max_unsent_bytes(server, 4096);
        api_server_start(server, 2);
        std::vector<int> peers;
        std::vector<std::string> got(static_cast<size_t>(row.peers));
        std::vector<bool> cut(static_cast<size_t>(row.peers));
        bool waited = true;
        size_t rest = 0;
        apiutil::core_census parked;
        run_client([&] {
            for (int i = 0; i < row.peers && waited; i++) {
                int fd = connect_uds(sock);
                write_all(fd, "GET /big HTTP/1.0\r\n\r\n");
                peers.push_back(fd);
                // The first bytes of its answer have come.
                pollfd p{fd, POLLIN, 0};
                waited = poll(&p, 1, 20000) == 1;
                if (row.tiny) break;
                const unsigned expect =
                    static_cast<unsigned>(std::min(i + 1, row.holds > 0 ? row.holds : i + 1));
                waited = waited && wait_census(server, [&](const apiutil::core_census &now) {
                             return now.parked_write == expect && now.held == expect;
                         });
                if (i == 0) {
                    // One peer's rest sets the bound for the rest of the row.
                    rest = apiutil::core_census_of(server).unsent;
                    api_server_set_max_unsent_bytes(server, static_cast<size_t>(row.holds) * rest +
                                                                rest / 2);
                }
            }
            parked = apiutil::core_census_of(server);
            // Now they read: the ones left get everything, the ones closed
            // a prefix.  The census drops a closed writer just before its
            // descriptor is closed, so the cut shows in what each reads.
            for (size_t i = 0; i < peers.size(); i++) {
                set_timeouts(peers[i]);
                got[i] = read_all(peers[i]);
                cut[i] = got[i].size() < want.size();
            }
        });
        ASSERT_TRUE(waited);
        if (row.tiny) {
            // Written by its worker, never parked.
            EXPECT_EQ(parked.parked_write, 0u);
            EXPECT_EQ(parked.unsent, 0u);
        } else {
            EXPECT_GT(rest, 0u);
            EXPECT_LT(rest, want.size());
            EXPECT_EQ(parked.parked_write, static_cast<unsigned>(row.holds));
            EXPECT_LE(parked.unsent, static_cast<size_t>(row.holds) * rest + rest / 2);
            // A parked answer holds its bytes, not its request's pool.
            EXPECT_EQ(parked.parked_pool_blocks, 0u);
        }
        // Which peers go depends on their rates, which are near equal here
        // (each has taken one socket buffer); the slowest-first choice has
        // its own test.  How many go does not.
        const int gone = row.tiny ? 0 : row.peers - row.holds;
        EXPECT_EQ(std::count(cut.begin(), cut.end(), true), gone);
        for (int i = 0; i < row.peers; i++) {
            SCOPED_TRACE("peer " + std::to_string(i));
            const size_t k = static_cast<size_t>(i);
            if (cut[k]) {
                EXPECT_LT(got[k].size(), want.size());
                EXPECT_EQ(got[k], want.substr(0, got[k].size()));
            } else {
                EXPECT_EQ(got[k].size(), want.size());
                EXPECT_TRUE(got[k] == want);
            }
            close(peers[k]);
        }
        EXPECT_EQ(apiutil::core_census_of(server).unsent, 0u);
        api_server_done(server);
    }
}

// What a handler does to its request right after an early send.
enum class after_send { overwrite, grow, overwrite_in_action };

struct EarlySend {
    after_send what;
    size_t size;
};

// Fills the buffer with `size` bytes of 'a', sends it, then spoils the
// buffer: the answer on the wire must still be the one sent.
int early_send(apireq *req, after_send what, size_t size)
{
    std::string chunk(64 * 1024, 'a');
    for (size_t done = 0; done < size; done += chunk.size())
        api_outbuf(req, chunk.data(), static_cast<int>(std::min(chunk.size(), size - done)));
    if (apireq_send_response(req) != 0) return API_RESULT_BAD_REQUEST;
    if (what == after_send::grow) {
        // Appending more than the buffer holds moves it; the old block is freed.
        std::string more(2 * size, 'z');
        api_outbuf(req, more.data(), static_cast<int>(more.size()));
    }
    memset(req->resp_start, 'z', static_cast<size_t>(req->resp_end - req->resp_start));
    return API_RESULT_DONE;
}

int early_handler(apireq *req, api_server *, void *data)
{
    auto *e = static_cast<EarlySend *>(data);
    return early_send(req, e->what, e->size);
}

size_t g_action_size;
int early_action(apireq *req)
{
    return early_send(req, after_send::overwrite, g_action_size);
}

constexpr api_namespace kEarlyNs = {"early", "urn:test:early", "1.0"};
constexpr api_action_entry kEarlyEntries[] = {
    {"Early", nullptr, nullptr, early_action},
    {nullptr, nullptr, nullptr, nullptr},
};
constexpr api_action_table kEarlyTable = {&kEarlyNs, kEarlyEntries};

// A path handler (or an action) that writes 4 MiB, sends them, then writes
// over its buffer or grows it: the peer gets the 4 MiB as they were sent,
// since the send wrote everything before it returned.
TEST_F(Bounds, AnEarlySendIsWrittenWholeBeforeItReturns)
{
    struct Row {
        const char *name;
        after_send what;
        const char *url;
    };
    static constexpr Row rows[] = {
        {"a path handler writes over its buffer", after_send::overwrite, "/early"},
        {"a path handler grows its buffer", after_send::grow, "/early"},
        {"an action writes over its buffer", after_send::overwrite_in_action,
         "/svc/Early?format=json"},
    };
    const size_t size = 4 * 1024 * 1024;
    g_action_size = size;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string sock = path("early.sock");
        api_server *server = uds_server(dir_, sock);
        ASSERT_NE(server, nullptr);
        EarlySend early{row.what, size};
        api_request_add_handler(server, "/early", early_handler, &early);
        api_request_add_handler(server, "/svc", api_default_service_handler,
                                const_cast<api_action_table *>(&kEarlyTable));
        api_server_start(server, 2);
        std::string got;
        run_client(
            [&] { got = uds_exchange(sock, std::string("GET ") + row.url + " HTTP/1.0\r\n\r\n"); });
        const char *type = row.what == after_send::overwrite_in_action
                               ? "application/json"
                               : "text/plain; charset=utf-8";
        const std::string want = http_ok(type, std::string(size, 'a'));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the bytes on the wire are not the ones sent";
        api_server_done(server);
    }
}

// A handler that answers, hands its request to another thread and returns
// API_RESULT_KEPT: the new owner writes after the whole answer and frees
// the request, and the worker writes nothing more on it.
struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    apireq *req = nullptr;
};

int answer_and_keep(apireq *req, api_server *, void *data)
{
    auto *h = static_cast<Handover *>(data);
    std::string body(4 * 1024 * 1024, 'k');
    api_outbuf(req, body.data(), static_cast<int>(body.size()));
    apireq_send_response(req);
    {
        std::lock_guard<std::mutex> lock(h->mu);
        h->req = req;
    }
    h->cv.notify_all();
    return API_RESULT_KEPT;
}

TEST_F(Bounds, AKeptRequestIsLeftToItsNewOwner)
{
    struct Row {
        const char *name;
        std::string trailer; // what the new owner writes before it frees the request
    };
    const Row rows[] = {
        {"the new owner writes and frees at once", "TRAILER"},
        {"the new owner only frees", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string sock = path("kept.sock");
        api_server *server = uds_server(dir_, sock);
        ASSERT_NE(server, nullptr);
        Handover handover;
        api_request_add_handler(server, "/keep", answer_and_keep, &handover);
        api_server_start(server, 2);
        std::thread owner([&] {
            std::unique_lock<std::mutex> lock(handover.mu);
            if (!handover.cv.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return handover.req != nullptr; }))
                return;
            apireq *req = handover.req;
            if (!row.trailer.empty())
                write_timed(req->fd, row.trailer.data(), static_cast<int>(row.trailer.size()));
            apireq_free(req);
        });
        std::string got;
        run_client([&] { got = uds_exchange(sock, "GET /keep HTTP/1.0\r\n\r\n"); });
        owner.join();
        const std::string want =
            http_ok("text/plain; charset=utf-8", std::string(4 * 1024 * 1024, 'k')) + row.trailer;
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the answer and the new owner's bytes are mixed up";
        // The worker let it go without writing more.
        EXPECT_TRUE(
            wait_census(server, [&](const apiutil::core_census &c) { return c.held == 0; }));
        api_server_done(server);
    }
}

} // namespace
