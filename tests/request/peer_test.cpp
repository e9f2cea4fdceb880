// apireq_get_peer: which connections carry credentials, whose they are, and
// that a server's request reads them once per connection.
#include "apiutil.h"
#include "support/loopback.h"
#include "request/request.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{

using apiutil_test::tcp_pair;

enum class Conn { unix_pair, tcp, pipe, unconnected_unix, none };

// Opens the connection kind: fds[0] becomes the request's, fds[1] (when
// not -1) the other end.
bool open_conn(Conn kind, int fds[2])
{
    fds[0] = fds[1] = -1;
    switch (kind) {
    case Conn::unix_pair:
        return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
    case Conn::tcp:
        return tcp_pair(fds);
    case Conn::pipe:
        return pipe2(fds, O_CLOEXEC) == 0;
    case Conn::unconnected_unix:
        fds[0] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fds[0] >= 0;
    case Conn::none:
        fds[0] = 0;
        return true;
    }
    return false;
}

void expect_none(const api_peer &peer)
{
    EXPECT_EQ(peer.pid, 0);
    EXPECT_EQ(peer.uid, -1);
    EXPECT_EQ(peer.gid, -1);
}

TEST(ApireqPeer, WhichConnectionsCarryCredentials)
{
    struct Row {
        const char *name;
        Conn conn;
        uint32_t conn_flags;
        bool has;
        bool distrusted = false;
    };
    const Row rows[] = {
        {"HTTP on a Unix socket", Conn::unix_pair, API_CONN_HTTP, true},
        {"raw request on a Unix socket", Conn::unix_pair, API_CONN_RAW | API_CONN_NO_HEAD, true},
        {"transfer request", Conn::unix_pair, API_CONN_TRANSFER, true, false},
        {"transfer request the listener distrusts", Conn::unix_pair, API_CONN_TRANSFER, false,
         true},
        {"HTTP request marked as distrusted: only transfer requests are", Conn::unix_pair,
         API_CONN_HTTP, true, true},
        {"HTTP on TCP", Conn::tcp, API_CONN_HTTP, false},
        {"transfer request on TCP", Conn::tcp, API_CONN_TRANSFER, false},
        {"a pipe", Conn::pipe, API_CONN_HTTP, false},
        {"a Unix socket without a peer", Conn::unconnected_unix, API_CONN_HTTP, false},
        {"no descriptor", Conn::none, API_CONN_HTTP, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_TRUE(open_conn(row.conn, fds));
        apireq req;
        apireq_init(&req);
        req.fd = fds[0];
        req.conn_flags = row.conn_flags;
        if (row.distrusted) apiutil::peer_distrust(&req);
        api_peer peer{7, 7, 7};
        EXPECT_EQ(apireq_get_peer(&req, &peer), row.has ? 0 : -1);
        if (row.has) {
            EXPECT_EQ(peer.pid, getpid());
            EXPECT_EQ(peer.uid, static_cast<int64_t>(geteuid()));
            EXPECT_EQ(peer.gid, static_cast<int64_t>(getegid()));
        } else {
            expect_none(peer);
        }
        apireq_done(&req);
        if (fds[1] >= 0) close(fds[1]);
    }
}

// The mark goes with the request: the same storage, made a request again,
// has its own connection's credentials.
TEST(ApireqPeer, DistrustEndsWithTheRequest)
{
    int first[2], second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    apireq req;
    apireq_init(&req);
    req.fd = first[0];
    apiutil::peer_distrust(&req);
    api_peer peer{};
    EXPECT_EQ(apireq_get_peer(&req, &peer), -1);
    apireq_done(&req);
    apireq_init(&req);
    req.fd = second[0];
    EXPECT_EQ(apireq_get_peer(&req, &peer), 0);
    EXPECT_EQ(peer.pid, getpid());
    apireq_done(&req);
    close(first[1]);
    close(second[1]);
}

// The peer of an accepted connection is the process that connected, with
// the ids it had then; under root the child takes other ids first.
TEST(ApireqPeer, TheProcessThatConnected)
{
    gchar *dir = g_dir_make_tmp("peer-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string path = std::string(dir) + "/s.sock";
    int lst = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    chmod(dir, 0755);
    chmod(path.c_str(), 0666);
    const bool root = geteuid() == 0;
    const int64_t uid = root ? 65534 : geteuid(), gid = root ? 100 : getegid();
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (root && (setresgid(100, 100, 100) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(2);
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        _exit(c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    apireq req;
    apireq_init(&req);
    req.fd = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    req.conn_flags = API_CONN_HTTP;
    ASSERT_GT(req.fd, 0);
    api_peer peer{};
    EXPECT_EQ(apireq_get_peer(&req, &peer), 0);
    EXPECT_EQ(peer.pid, child);
    EXPECT_EQ(peer.uid, uid);
    EXPECT_EQ(peer.gid, gid);
    apireq_done(&req);
    close(lst);
    unlink(path.c_str());
    g_rmdir(dir);
    g_free(dir);
}

// While a server lends a thread the connection's scope, the credentials are
// read once and kept: a descriptor swapped underneath does not change them.
// Without a scope every call reads anew.
TEST(ApireqPeer, ReadOncePerConnectionWhileAServerHoldsIt)
{
    int pair[2], tcp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(tcp_pair(tcp));
    apireq req;
    apireq_init(&req);
    req.fd = pair[0];
    req.conn_flags = API_CONN_HTTP;

    apiutil::request_scope scope;
    scope.req = &req;
    apiutil::enter_request_scope(&scope);
    api_peer first{}, again{};
    EXPECT_EQ(apireq_get_peer(&req, &first), 0);
    // The same descriptor number now names a TCP connection.
    ASSERT_EQ(dup3(tcp[0], req.fd, O_CLOEXEC), req.fd);
    EXPECT_EQ(apireq_get_peer(&req, &again), 0);
    EXPECT_EQ(again.pid, first.pid);
    EXPECT_EQ(again.uid, first.uid);
    EXPECT_EQ(again.gid, first.gid);
    // Another request on the same descriptor is no reader of this scope.
    apireq other;
    apireq_init(&other);
    other.fd = req.fd;
    other.conn_flags = API_CONN_HTTP;
    api_peer none{};
    EXPECT_EQ(apireq_get_peer(&other, &none), -1);
    apiutil::enter_request_scope(nullptr);

    EXPECT_EQ(apireq_get_peer(&req, &again), -1);
    expect_none(again);

    apireq_done(&req);
    close(pair[1]);
    close(tcp[0]);
    close(tcp[1]);
}

// Threads asking for the same request's peer at once all get it.
TEST(ApireqPeer, ManyThreadsAskAtOnce)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    apireq req;
    apireq_init(&req);
    req.fd = pair[0];
    req.conn_flags = API_CONN_HTTP;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; k++) {
                api_peer p{};
                if (apireq_get_peer(&req, &p) == 0 && p.pid == getpid() &&
                    p.uid == static_cast<int64_t>(geteuid()))
                    right.fetch_add(1);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(right.load(), 8 * 50);
    apireq_done(&req);
    close(pair[1]);
}

} // namespace
