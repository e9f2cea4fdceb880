// A burst of connections on the stream listeners: one wake-up of the main
// loop takes a bounded batch (the first few handed on as they are accepted,
// the rest at the end of the batch), the rest follow on the next events, and
// every connection becomes exactly one request on a blocking descriptor, in
// the order the connections arrived.
#include "support/loopback.h"
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

namespace
{

using namespace listener_test;

using apiutil_test::free_port;

int connect_to(bool tcp, const std::string &sock, int port)
{
    if (tcp) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(c);
            return -1;
        }
        return c;
    }
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// Connections waiting in a listening TCP socket's accept queue.
int tcp_pending(int listen_fd)
{
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
}

using Burst = TempDirTest;

TEST_F(Burst, PendingConnectionsAreTakenInBoundedBatches)
{
    struct Row {
        const char *name;
        bool tcp;
        int clients;
        size_t after_first_event; // requests delivered by the first watch event
    };
    constexpr size_t kBatch = apiutil::kAcceptBatch;
    static constexpr Row rows[] = {
        {"unix socket, more than a batch", false, 2 * kBatch + 5, kBatch},
        {"unix socket, less than a batch", false, 3, 3},
        {"unix socket, more than are handed on at once", false, apiutil::kAcceptAtOnce + 5,
         apiutil::kAcceptAtOnce + 5},
        {"tcp, more than a batch", true, kBatch + 1, kBatch},
        {"tcp, exactly a batch", true, kBatch, kBatch},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log_recorder log;
        Collector collector;
        const std::string sock = path("burst.sock");
        const int port = row.tcp ? free_port() : 0;
        api_listener *l =
            row.tcp ? api_listener_tcp_create(("http::" + std::to_string(port)).c_str(), 80,
                                              API_CONN_HTTP, collector.callbacks())
                    : api_listener_uds_create(dir_.c_str(), sock.c_str(), nullptr, nullptr,
                                              API_CONN_HTTP, collector.callbacks());
        ASSERT_EQ(api_listener_prepare(l, nullptr), 0);
        ASSERT_EQ(api_listener_open(l, nullptr), 0);
        const int listen_fd = row.tcp ? static_cast<apiutil::api_listener_tcp *>(l->priv)->fd
                                      : static_cast<apiutil::api_listener_uds *>(l->priv)->fd;
        EXPECT_NE(fcntl(listen_fd, F_GETFL) & O_NONBLOCK, 0);

        // Every client is queued before the main loop looks at the socket.
        std::vector<int> clients;
        for (int i = 0; i < row.clients; i++) {
            int c = connect_to(row.tcp, sock, port);
            ASSERT_GE(c, 0) << "client " << i << ": " << strerror(errno);
            clients.push_back(c);
        }
        // A TCP connection can reach the accept queue a moment after connect
        // returns; the queue length is in the listening socket's TCP_INFO.
        if (row.tcp)
            for (int spin = 0; spin < 1000000 && tcp_pending(listen_fd) < row.clients; spin++)
                sched_yield();
        g_main_context_iteration(nullptr, TRUE);
        EXPECT_EQ(collector.requests.size(), row.after_first_event);
        ASSERT_TRUE(run_until(
            [&] { return collector.requests.size() >= static_cast<size_t>(row.clients); }));
        for (int i = 0; i < 10 && g_main_context_iteration(nullptr, FALSE); i++) {
        }
        EXPECT_EQ(collector.requests.size(), static_cast<size_t>(row.clients));
        // The end of a batch is no failure.
        EXPECT_EQ(log.count(kLevelInternal, "accept failed"), 0);

        // Each request holds its own connection, in blocking mode.
        for (size_t i = 0; i < collector.requests.size(); i++) {
            apireq *r = collector.requests[i];
            EXPECT_EQ(fcntl(r->fd, F_GETFL) & O_NONBLOCK, 0);
            const char byte = static_cast<char>('a' + i % 26);
            ASSERT_EQ(write(r->fd, &byte, 1), 1);
        }
        std::string got, want;
        for (size_t i = 0; i < clients.size(); i++) {
            char b = 0;
            ASSERT_EQ(read(clients[i], &b, 1), 1);
            got += b;
        }
        for (size_t i = 0; i < clients.size(); i++)
            want += static_cast<char>('a' + i % 26);
        // Connections are accepted in the order they arrived.
        EXPECT_EQ(got, want);
        for (int c : clients)
            close(c);
        collector.clear();
        api_listener_close(l, nullptr);
        api_listener_destroy(&l);
    }
}

// The gate hears of each accepted connection once, before it is handed on,
// and never of the accept that finds the backlog empty (a gate that makes
// room there closes a request for a connection that is not there); the
// pending count it gets is what the event accepted and has not handed on.
TEST_F(Burst, TheGateHearsOfEachAcceptedConnectionOnce)
{
    struct Row {
        const char *name;
        bool tcp;
        int clients;
    };
    constexpr int kBatch = static_cast<int>(apiutil::kAcceptBatch);
    constexpr int kAtOnce = static_cast<int>(apiutil::kAcceptAtOnce);
    static constexpr Row rows[] = {
        {"unix socket, one connection", false, 1},
        {"unix socket, three at once", false, 3},
        {"unix socket, more than are handed on at once", false, kAtOnce + 5},
        {"unix socket, more than a batch", false, 2 * kBatch + 5},
        {"tcp, one connection", true, 1},
        {"tcp, more than a batch", true, kBatch + 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Collector collector;
        RecordingGate gate;
        gate.gate.admit = RecordingGate::admit;
        gate.gate.accepted = RecordingGate::accepted;
        gate.collector = &collector;
        const std::string sock = path("gate.sock");
        const int port = row.tcp ? free_port() : 0;
        api_listener *l =
            row.tcp ? api_listener_tcp_create(("http::" + std::to_string(port)).c_str(), 80,
                                              API_CONN_HTTP, collector.callbacks())
                    : api_listener_uds_create(dir_.c_str(), sock.c_str(), nullptr, nullptr,
                                              API_CONN_HTTP, collector.callbacks());
        ASSERT_EQ(api_listener_prepare(l, nullptr), 0);
        apiutil::_api_listener_set_gate(l, &gate.gate);
        ASSERT_EQ(api_listener_open(l, nullptr), 0);
        const int listen_fd = row.tcp ? static_cast<apiutil::api_listener_tcp *>(l->priv)->fd
                                      : static_cast<apiutil::api_listener_uds *>(l->priv)->fd;
        std::vector<int> clients;
        for (int i = 0; i < row.clients; i++) {
            int c = connect_to(row.tcp, sock, port);
            ASSERT_GE(c, 0) << "client " << i << ": " << strerror(errno);
            clients.push_back(c);
        }
        if (row.tcp)
            for (int spin = 0; spin < 1000000 && tcp_pending(listen_fd) < row.clients; spin++)
                sched_yield();
        ASSERT_TRUE(run_until(
            [&] { return collector.requests.size() >= static_cast<size_t>(row.clients); }));
        // Events still due (the empty accept that ends a batch) run out.
        for (int i = 0; i < 10 && g_main_context_iteration(nullptr, FALSE); i++) {
        }
        EXPECT_EQ(collector.requests.size(), static_cast<size_t>(row.clients));
        ASSERT_EQ(gate.pending.size(), static_cast<size_t>(row.clients));
        EXPECT_GE(gate.asked, static_cast<unsigned>(row.clients));
        for (size_t k = 0; k < gate.pending.size(); k++) {
            SCOPED_TRACE("connection " + std::to_string(k));
            // Told before its own delivery, with the ones accepted before it
            // and not yet delivered as pending.
            EXPECT_EQ(gate.delivered[k] + gate.pending[k], k);
        }
        for (int c : clients)
            close(c);
        collector.clear();
        api_listener_close(l, nullptr);
        api_listener_destroy(&l);
    }
}

// An incfunc that turns the main loop itself while connections are still
// pending: the listener is not entered again from inside, and every
// connection still arrives exactly once.
struct Nesting {
    std::vector<apireq *> requests;
    int depth = 0;
    int deepest = 0;
    static void incfunc(apireq *req, void *data)
    {
        auto *n = static_cast<Nesting *>(data);
        n->requests.push_back(req);
        n->deepest = std::max(n->deepest, ++n->depth);
        for (int i = 0; i < 5; i++)
            g_main_context_iteration(nullptr, FALSE);
        --n->depth;
    }
};

TEST_F(Burst, NestedMainLoopInIncfuncDoesNotReenterTheListener)
{
    struct Row {
        const char *name;
        bool tcp;
    };
    static constexpr Row rows[] = {{"unix socket", false}, {"tcp", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Nesting nesting;
        const std::string sock = path("nest.sock");
        const int port = row.tcp ? free_port() : 0;
        api_listener_callbacks *cbs =
            api_listener_callbacks_create(Nesting::incfunc, &nesting, nullptr);
        api_listener *l = row.tcp
                              ? api_listener_tcp_create(("http::" + std::to_string(port)).c_str(),
                                                        80, API_CONN_HTTP, cbs)
                              : api_listener_uds_create(dir_.c_str(), sock.c_str(), nullptr,
                                                        nullptr, API_CONN_HTTP, cbs);
        ASSERT_EQ(api_listener_prepare(l, nullptr), 0);
        ASSERT_EQ(api_listener_open(l, nullptr), 0);
        std::vector<int> clients;
        for (int i = 0; i < 3; i++) {
            int c = connect_to(row.tcp, sock, port);
            ASSERT_GE(c, 0);
            clients.push_back(c);
        }
        ASSERT_TRUE(run_until([&] { return nesting.requests.size() >= 3; }));
        for (int i = 0; i < 10 && g_main_context_iteration(nullptr, FALSE); i++) {
        }
        EXPECT_EQ(nesting.requests.size(), 3u);
        EXPECT_EQ(nesting.deepest, 1);
        for (apireq *r : nesting.requests)
            apireq_free(r);
        for (int c : clients)
            close(c);
        api_listener_close(l, nullptr);
        api_listener_destroy(&l);
    }
}

} // namespace
