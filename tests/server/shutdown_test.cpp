// Ending servers whose actions wait: a sleep in api_thread_sleep that nobody
// will wake (its wake-up was to come from a main-loop timer that no longer
// runs) is woken by the teardown, and an action that holds its worker some
// other way is left to finish on its own once the grace time is over.  Real
// clients on the servers' Unix sockets; the main loop runs while they send,
// and has stopped, as in a daemon told to stop, when the servers are ended.
#include "fixture.h"

#include <condition_variable>

using namespace srvtest;

namespace
{

// What the handlers below share with the test.
struct Sleepers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<apireq *> asleep; // requests that went to sleep (or to the gate)
    int returned = 0;             // handlers that came back
    bool sleep_twice = false;     // sleep again after the first wake-up
    bool gate_open = false;       // for the handler that holds its worker
};

// Sleeps until woken (nobody here wakes it), then answers how it was woken.
int sleepy_handler(apireq *req, api_server *, void *data)
{
    auto *s = static_cast<Sleepers *>(data);
    api_thread_prepare_sleep(req);
    {
        std::lock_guard<std::mutex> lock(s->mu);
        s->asleep.push_back(req);
        s->cv.notify_all();
    }
    void *first = api_thread_sleep(req);
    void *second = s->sleep_twice ? api_thread_sleep(req) : first;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        ++s->returned;
        s->cv.notify_all();
    }
    const bool as_woken = first == req && second == req;
    write_timed(req->fd, as_woken ? "woken" : "wrong", 5);
    return API_RESULT_DONE;
}

// Holds its worker until the test opens the gate: no sleep to wake.
int gated_handler(apireq *req, api_server *, void *data)
{
    auto *s = static_cast<Sleepers *>(data);
    std::unique_lock<std::mutex> lock(s->mu);
    s->asleep.push_back(req);
    s->cv.notify_all();
    s->cv.wait(lock, [s] { return s->gate_open; });
    ++s->returned;
    s->cv.notify_all();
    return API_RESULT_DONE;
}

class Shutdown : public LoopTest
{
};

TEST_F(Shutdown, SleepingActionsDoNotHoldTheTeardown)
{
    struct Row {
        const char *name;
        int servers;        // each with one sleeping request
        bool group;         // ended by api_servergroup_destroy, else api_server_done
        bool twice;         // the action sleeps again once woken
        bool gated;         // the action holds its worker without sleeping
        const char *answer; // what each client reads; null: not checked
    };
    static constexpr Row rows[] = {
        {"a server's sleeper is woken", 1, false, false, false, "woken"},
        {"the sleepers of every server of a group are woken", 2, true, false, false, "woken"},
        {"a sleep after the wake-up returns at once", 1, false, true, false, "woken"},
        {"an action that does not sleep is left to finish", 1, false, false, true, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Sleepers s;
        s.sleep_twice = row.twice;
        api_request_handler handler = row.gated ? gated_handler : sleepy_handler;
        api_servergroup *group = row.group ? api_servergroup_create() : nullptr;
        std::vector<api_server *> servers;
        std::vector<std::string> socks;
        for (int i = 0; i < row.servers; i++) {
            socks.push_back(path(("nap" + std::to_string(i) + ".sock").c_str()));
            api_server *server = api_uds_http_server_create(dir_.c_str(), socks.back().c_str(),
                                                            nullptr, nullptr, nullptr);
            ASSERT_NE(server, nullptr);
            servers.push_back(server);
            if (group) {
                api_servergroup_server_add(group, server);
            } else {
                api_request_add_handler(server, "/nap", handler, &s);
                api_server_start(server, 2);
            }
        }
        if (group) {
            api_servergroup_request_add_handler(group, "/nap", handler, &s);
            api_servergroup_start(group, 2);
        }

        // Each client sends its request and stays connected; the loop stops
        // once every action holds its worker.
        std::vector<int> peers;
        run_client([&] {
            for (const std::string &sock : socks) {
                int fd = connect_uds(sock);
                ASSERT_GE(fd, 0);
                set_timeouts(fd);
                write_all(fd, "GET /nap HTTP/1.0\r\n\r\n");
                peers.push_back(fd);
            }
            std::unique_lock<std::mutex> lock(s.mu);
            s.cv.wait(lock, [&] { return s.asleep.size() == socks.size(); });
        });

        // Ended on a thread of its own, so that a teardown that never
        // returns fails the test instead of hanging it.
        log_recorder logs;
        std::mutex done_mu;
        std::condition_variable done_cv;
        bool done = false;
        int returned_at_done = -1;
        std::thread ender([&] {
            if (row.group) {
                api_servergroup_destroy(&group);
            } else {
                for (api_server *server : servers)
                    api_server_done(server);
            }
            std::lock_guard<std::mutex> lock(done_mu);
            {
                std::lock_guard<std::mutex> seen(s.mu);
                returned_at_done = s.returned;
            }
            done = true;
            done_cv.notify_all();
        });
        bool ended;
        {
            std::unique_lock<std::mutex> lock(done_mu);
            ended = done_cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
        }
        EXPECT_TRUE(ended) << "the teardown waits on the action";
        if (!ended) {
            // Let the teardown finish so the test can end.
            std::lock_guard<std::mutex> lock(s.mu);
            for (apireq *req : s.asleep)
                api_thread_wakeup(req);
        }
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.gate_open = true;
            s.cv.notify_all();
        }
        ender.join();
        EXPECT_EQ(group, nullptr);
        if (row.gated) {
            EXPECT_EQ(returned_at_done, 0) << "the held action was not waited for";
            EXPECT_TRUE(logs.has(G_LOG_LEVEL_WARNING,
                                 "Server done while actions still run: they finish on their own"));
            apiutil::wait_servers_finished();
        } else {
            EXPECT_EQ(returned_at_done, row.servers) << "the woken actions ran to their end";
            EXPECT_FALSE(logs.contains("still run"));
        }
        for (int fd : peers) {
            std::string got = read_all(fd);
            close(fd);
            if (row.answer) {
                EXPECT_EQ(got, row.answer);
            }
        }
    }
}

} // namespace
