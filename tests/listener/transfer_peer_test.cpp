// Whose credentials a transfer request carries: those of the passed socket's
// other end, but only when the sender of the message is that very process
// (or root).  Messages come from this process and from forked children,
// some of them under other user ids, which needs root.
#include "support.h"

#include "handover/handover.h"
#include "request/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

namespace
{

using namespace listener_test;

class TransferPeer : public TempDirTest
{
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        sock_ = path("transfer.sock");
        listener_ = api_listener_transfer_create(dir_.c_str(), sock_.c_str(), nullptr, nullptr,
                                                 collector_.callbacks());
        ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
        ASSERT_EQ(api_listener_open(listener_, nullptr), 0);
        // Children under other ids send too.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(sock_.c_str(), 0666), 0);
    }
    void TearDown() override
    {
        if (listener_) {
            api_listener_close(listener_, nullptr);
            api_listener_destroy(&listener_);
        }
        collector_.clear();
        TempDirTest::TearDown();
    }

    // Sends "/p\0x\0" with fd from this process.
    bool send_from_here(int fd)
    {
        int client = handover_client_socket(sock_.c_str());
        if (client < 0) return false;
        char msg[] = "/p\0x";
        iovec iov{msg, sizeof msg};
        bool ok = handover_send(client, &iov, 1, fd) == 1;
        close(client);
        return ok;
    }

    // The next request the listener delivers, or null.
    apireq *next()
    {
        size_t before = collector_.requests.size();
        if (!run_until([&] { return collector_.requests.size() > before; })) return nullptr;
        return collector_.requests.back();
    }

    std::string sock_;
    Collector collector_;
    api_listener *listener_ = nullptr;
};

// A process that connects to a fresh listening socket and ends: the
// accepted end's peer is that process.  Its pid, or -1; *accepted gets the
// accepted end.
pid_t connected_by_child(const std::string &path, int *accepted)
{
    *accepted = -1;
    int lst = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (lst < 0 || bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(lst, 1) != 0) {
        if (lst >= 0) close(lst);
        return -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        _exit(c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : 1);
    }
    int status = 0;
    bool ok =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) *accepted = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    close(lst);
    unlink(path.c_str());
    return ok && *accepted >= 0 ? pid : -1;
}

// A connected loopback TCP pair; *mine is the end kept here.
int tcp_connection(int *mine)
{
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int out = -1;
    *mine = -1;
    if (lst >= 0 && bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        listen(lst, 1) == 0 && getsockname(lst, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        *mine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (*mine >= 0 && connect(*mine, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            out = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (lst >= 0) close(lst);
    return out;
}

// What this process passes, sending the message itself.
TEST_F(TransferPeer, DescriptorsThisProcessPasses)
{
    const bool root = geteuid() == 0;
    enum Passed { kOwnPair, kAcceptedFromChild, kTcp };
    struct Row {
        const char *name;
        Passed passed;
        bool peer; // apireq_get_peer gives credentials
    };
    const Row rows[] = {
        {"its own socket pair", kOwnPair, true},
        // Root could claim any credentials anyway; anyone else relays a
        // socket whose peer it is not.
        {"a socket another process connected", kAcceptedFromChild, root},
        {"a TCP connection", kTcp, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int passed = -1, keep = -1;
        pid_t other = 0;
        switch (row.passed) {
        case kOwnPair: {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            passed = sv[1];
            keep = sv[0];
            break;
        }
        case kAcceptedFromChild:
            other = connected_by_child(path("child.sock"), &passed);
            ASSERT_GT(other, 0);
            break;
        case kTcp:
            passed = tcp_connection(&keep);
            ASSERT_GE(passed, 0);
            break;
        }
        ASSERT_TRUE(send_from_here(passed));
        close(passed);
        apireq *req = next();
        ASSERT_NE(req, nullptr);
        // The request reads as any transfer request.
        EXPECT_EQ(req->conn_flags, 0u);
        api_peer peer{};
        EXPECT_EQ(apireq_get_peer(req, &peer), row.peer ? 0 : -1);
        if (row.peer) {
            EXPECT_EQ(peer.pid, row.passed == kOwnPair ? getpid() : other);
            EXPECT_EQ(peer.uid, static_cast<int64_t>(geteuid()));
            EXPECT_EQ(peer.gid, static_cast<int64_t>(getegid()));
        } else {
            EXPECT_EQ(peer.pid, 0);
            EXPECT_EQ(peer.uid, -1);
            EXPECT_EQ(peer.gid, -1);
        }
        if (keep >= 0) close(keep);
        collector_.clear();
    }
}

// Senders under another user id: their own socket pair carries their
// credentials; a socket pair this (root) process made, handed on by them,
// carries none, although its peer is root.
TEST_F(TransferPeer, SendersUnderAnotherUserId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "senders under other user ids need root; running as uid " << geteuid();
    struct Row {
        const char *name;
        bool own_pair;
        bool peer;
    };
    const Row rows[] = {
        {"the sender's own socket pair", true, true},
        {"root's socket pair relayed by the sender", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int rootpair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rootpair), 0);
        const std::string sock = sock_;
        const bool own = row.own_pair;
        const int relay = rootpair[1];
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            if (setresgid(100, 100, 100) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
            int fd = relay;
            if (own) {
                int sv[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
                fd = sv[1];
            }
            int client = handover_client_socket(sock.c_str());
            char msg[] = "/p\0x";
            iovec iov{msg, sizeof msg};
            _exit(client >= 0 && handover_send(client, &iov, 1, fd) == 1 ? 0 : 4);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(rootpair[1]);
        apireq *req = next();
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->conn_flags, 0u);
        api_peer peer{};
        EXPECT_EQ(apireq_get_peer(req, &peer), row.peer ? 0 : -1);
        if (row.peer) {
            EXPECT_EQ(peer.pid, child);
            EXPECT_EQ(peer.uid, 65534);
            EXPECT_EQ(peer.gid, 100);
        }
        close(rootpair[0]);
        collector_.clear();
    }
}

} // namespace
