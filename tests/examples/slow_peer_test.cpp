// The example daemon under peers that trickle: its probes are answered while
// dozens of connections send their requests a byte at a time over both HTTP
// sockets and the raw port, and SIGTERM ends it within a bound all the same
// (cleanly: status 0, and without leaks in a sanitizer build).
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace door_test;

namespace
{

TEST(DoorRegistryUnderSlowPeers, AnswersProbesAndStopsWithinABound)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon_path();
    // Ten trickling connections per socket, more than the daemon's threads.
    std::vector<int> fds;
    for (int i = 0; i < 10; i++) {
        fds.push_back(apiutil_test::connect_uds(daemon.http));
        fds.push_back(apiutil_test::connect_tcp(daemon.port));
        fds.push_back(apiutil_test::connect_tcp(daemon.raw_port));
    }
    for (int fd : fds)
        ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string head =
            "GET /api/door/GetStatus?format=json HTTP/1.0\r\nX-Slow: " + std::string(4000, 's');
        for (size_t i = 0; i < head.size() && !stop.load(); i++) {
            for (int fd : fds)
                send(fd, &head[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("probe " + std::to_string(i));
        Result r = run({"curl", "-sS", "--max-time", "10", "--unix-socket", daemon.http,
                        "http://localhost/api/door/GetStatus?format=json"});
        EXPECT_EQ(r.status, 0) << r.err;
        Result t = run({"curl", "-sS", "--max-time", "10",
                        daemon.tcp_url + "/api/door/GetStatus?format=json"});
        EXPECT_EQ(t.status, 0) << t.err;
    }
    const auto start = std::chrono::steady_clock::now();
    Result stopped = daemon.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    stop.store(true);
    trickle.join();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("door-registry: stopped"), std::string::npos);
    // The trickle alone would last over three minutes.
    EXPECT_LT(took, std::chrono::seconds(15));
    for (int fd : fds)
        close(fd);
}

} // namespace
