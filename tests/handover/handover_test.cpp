// Descriptor passing on real datagram sockets in a temporary directory.
#include "handover/handover.h"

#include "emulator.h"
#include "support/descriptors.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

using apiutil_test::open_descriptors;

int open_fd_count()
{
    return open_descriptors();
}

// Each test starts with an empty temporary directory and a descriptor count, and opens its sockets
// through Connect if it needs a pair. TearDown closes only server_ and client_, so whatever else a
// test opens or receives it must close itself, or the final count differs and the test fails.
class Handover : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GError *err = nullptr;
        dir_ = g_dir_make_tmp("handover-XXXXXX", &err);
        ASSERT_NE(dir_, nullptr) << err->message;
        path_ = std::string(dir_) + "/ipc.sock";
        // Counted before any socket exists, so the sockets Connect opens are part of the leak
        // check too.
        fds_before_ = open_fd_count();
    }
    void TearDown() override
    {
        if (server_ >= 0) close(server_);
        if (client_ >= 0) close(client_);
        // The socket file outlives its descriptor, and g_rmdir removes only an empty directory, so
        // the file has to go first.
        g_unlink(path_.c_str());
        g_rmdir(dir_);
        g_free(dir_);
        EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked";
    }
    // Overwrites server_ and client_ without closing them. A test that calls this more than once
    // must first close both and unlink the path, as the credentials rows do.
    void Connect()
    {
        server_ = handover_server_socket(path_.c_str(), 0660);
        ASSERT_GE(server_, 0) << strerror(errno);
        client_ = handover_client_socket(path_.c_str());
        ASSERT_GE(client_, 0) << strerror(errno);
    }

    char *dir_ = nullptr;
    std::string path_;
    int server_ = -1;
    int client_ = -1;
    int fds_before_ = 0;
};

TEST_F(Handover, ServerSocketGetsTheRequestedMode)
{
    struct Row {
        const char *name;
        mode_t mode;
    };
    // The 0666 row matters under a umask such as 022: a file created through that mask cannot keep
    // write permission for group and others, so the exact mode shows that the umask did not decide
    // it.
    static constexpr Row rows[] = {
        {"group may send", 0660},
        {"owner only", 0600},
        {"wider than the umask allows", 0666},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int fd = handover_server_socket(path_.c_str(), row.mode);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        // Closing a bound socket leaves its file behind, and the next row's bind on the same path
        // would fail with EADDRINUSE.
        g_unlink(path_.c_str());
    }
}

TEST_F(Handover, AddressFailuresSetErrno)
{
    // The 120 characters alone exceed the 108 bytes Linux has for a Unix socket path, so the
    // length of the temporary directory's name does not matter.
    std::string too_long = std::string(dir_) + "/" + std::string(120, 'x');
    std::string missing = std::string(dir_) + "/nobody-here.sock";
    std::string plain_file = std::string(dir_) + "/plain";
    ASSERT_TRUE(g_file_set_contents(plain_file.c_str(), "x", 1, nullptr));
    struct Row {
        const char *name;
        bool server;
        const char *path;
        int expected_errno;
    };
    // The paths point into the strings above, which therefore have to stay alive and unchanged
    // while the rows are used.
    const Row rows[] = {
        {"server path too long", true, too_long.c_str(), ENAMETOOLONG},
        {"client path too long", false, too_long.c_str(), ENAMETOOLONG},
        {"server empty path", true, "", EINVAL},
        {"client null path", false, nullptr, EINVAL},
        {"server path taken", true, plain_file.c_str(), EADDRINUSE},
        {"client with no server", false, missing.c_str(), ENOENT},
        {"client to a plain file", false, plain_file.c_str(), ECONNREFUSED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row so that a value left by the previous failure cannot satisfy the
        // check.
        errno = 0;
        int fd =
            row.server ? handover_server_socket(row.path, 0660) : handover_client_socket(row.path);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, row.expected_errno) << strerror(errno);
        if (fd >= 0) close(fd);
    }
    g_unlink(plain_file.c_str());
}

// Each row sends its ranges with one end of a fresh socket pair and checks
// what arrives, and that the passed end is the same connection.
TEST_F(Handover, MessagesArriveWholeOrCut)
{
    Connect();
    struct Row {
        const char *name;
        size_t first_len;  // bytes of 'p' ending in a NUL
        size_t second_len; // bytes of 'q' ending in a NUL (0 = no range)
        bool pass_fd;
        size_t recv_size;
        ssize_t expected;
    };
    // The expected count is the smaller of the summed lengths and recv_size: 100 + 32667 = 32767
    // fits, 100 + 40000 = 40100 is cut to 32768, and 7 + 23 = 30 is cut to 10. The cut rest of a
    // datagram is discarded, so it cannot turn up in the next row.
    static constexpr Row rows[] = {
        {"path and text", 7, 23, true, 32768, 30},
        {"empty message", 0, 0, true, 32768, 0},
        {"no descriptor", 5, 0, false, 32768, 5},
        {"one byte below the size", 100, 32667, true, 32768, 32767},
        {"exactly the size", 100, 32668, true, 32768, 32768},
        {"longer than the size is cut", 100, 40000, true, 32768, 32768},
        {"small receive size cuts", 7, 23, true, 10, 10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string first(row.first_len, 'p');
        std::string second(row.second_len, 'q');
        if (!first.empty()) first.back() = '\0';
        if (!second.empty()) second.back() = '\0';
        iovec iov[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // With both lengths 0 no range is passed at all, yet a datagram carrying the descriptor is
        // still expected to arrive, with a received length of 0.
        int iovcnt = row.second_len ? 2 : (row.first_len ? 1 : 0);
        // qemu-user reports a sendmsg without ranges as done and sends
        // nothing; one empty range makes the same datagram.
        if (iovcnt == 0 && apiutil_test::emulated()) iovcnt = 1;
        ASSERT_EQ(handover_send(client_, iov, iovcnt, row.pass_fd ? pair[1] : -1), 1)
            << strerror(errno);
        // The queued message holds its own reference to the socket, so closing here does not end
        // the connection. From now on the received descriptor is the only way to reach this end.
        close(pair[1]);

        // The filler differs from 'p', 'q' and NUL, so bytes the receive did not write cannot pass
        // for message content.
        std::string buf(row.recv_size, '\xee');
        // Neither a descriptor nor the -1 that means none, so the checks below notice if the
        // receive never stores a result.
        int passed = -2;
        ssize_t n = handover_recv(server_, buf.data(), buf.size(), &passed);
        ASSERT_EQ(n, row.expected) << strerror(errno);
        std::string sent = first + second;
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), sent.substr(0, static_cast<size_t>(n)));
        if (row.pass_fd) {
            ASSERT_GE(passed, 0);
            // Close-on-exec belongs to the descriptor and does not travel with a passed one, so
            // the receiving side has to set it anew.
            EXPECT_NE(fcntl(passed, F_GETFD) & FD_CLOEXEC, 0);
            ASSERT_EQ(write(passed, "ok", 2), 2);
            char got[3] = {};
            ASSERT_EQ(read(pair[0], got, 2), 2);
            EXPECT_STREQ(got, "ok");
            close(passed);
        } else {
            EXPECT_EQ(passed, -1);
        }
        close(pair[0]);
    }
}

TEST_F(Handover, OneMessagePerReceive)
{
    Connect();
    const char *texts[] = {"one", "two", "three"};
    for (const char *t : texts) {
        // The length leaves out the terminating NUL, so the three datagrams hold 3, 3 and 5 bytes.
        // Had a receive joined two of them, the count would show it.
        iovec iov{const_cast<char *>(t), strlen(t)};
        ASSERT_EQ(handover_send(client_, &iov, 1, -1), 1);
    }
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        char buf[64];
        int passed;
        ssize_t n = handover_recv(server_, buf, sizeof(buf), &passed);
        ASSERT_EQ(n, static_cast<ssize_t>(strlen(t)));
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), t);
    }
    char buf[8];
    int passed = -2;
    errno = 0;
    // The queue is empty now. The receive must report that at once instead of waiting, and must
    // still set the descriptor location to -1.
    EXPECT_EQ(handover_recv(server_, buf, sizeof(buf), &passed), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_EQ(passed, -1);
}

// handover_send takes a single descriptor, so the message with three is built by hand and sent
// with sendmsg.
TEST_F(Handover, DescriptorsBeyondTheFirstAreClosed)
{
    Connect();
    int a[2], b[2], c[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_EQ(pipe(c), 0);
    int three[3] = {a[1], b[1], c[1]};
    // The buffer is read as a cmsghdr and needs its alignment. CMSG_SPACE counts trailing padding
    // and CMSG_LEN does not: on 64-bit Linux three descriptors take 12 bytes, giving a space of 32
    // and a length of 28.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(three))] = {};
    char byte = 'x';
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(three));
    memcpy(CMSG_DATA(cm), three, sizeof(three));
    ASSERT_EQ(sendmsg(client_, &msg, 0), 1);
    // The test's own write ends must go, otherwise the reads below could not tell whether the
    // receiver closed its copies.
    close(a[1]);
    close(b[1]);
    close(c[1]);

    char buf[4];
    int passed = -1;
    ASSERT_EQ(handover_recv(server_, buf, sizeof(buf), &passed), 1);
    ASSERT_GE(passed, 0);
    // The write ends of b and c are gone: their readers see end of file.
    char got;
    // If a copy of the write end were still open, this read would block on the empty pipe instead
    // of returning 0.
    EXPECT_EQ(read(b[0], &got, 1), 0);
    EXPECT_EQ(read(c[0], &got, 1), 0);
    ASSERT_EQ(write(passed, "y", 1), 1);
    ASSERT_EQ(read(a[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    close(passed);
    for (int fd : {a[0], b[0], c[0]})
        close(fd);
}

TEST_F(Handover, NullDescriptorLocationClosesThePassedOne)
{
    Connect();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char byte = 'x';
    iovec iov{&byte, 1};
    ASSERT_EQ(handover_send(client_, &iov, 1, p[1]), 1);
    close(p[1]);
    char buf[4];
    ASSERT_EQ(handover_recv(server_, buf, sizeof(buf), nullptr), 1);
    char got;
    // End of file proves that the receiver closed the descriptor it had nowhere to store; the
    // test's own copy is already closed.
    EXPECT_EQ(read(p[0], &got, 1), 0);
    close(p[0]);
}

TEST_F(Handover, SendToAVanishedServerFailsWithoutSignal)
{
    Connect();
    close(server_);
    // Keeps TearDown from closing the same number twice, which could by then belong to another
    // descriptor.
    server_ = -1;
    char byte = 'x';
    iovec iov{&byte, 1};
    // SIGPIPE would end the test program; the send must just fail.
    errno = 0;
    EXPECT_EQ(handover_send(client_, &iov, 1, -1), 0);
    EXPECT_NE(errno, 0);
    // A negative range count is refused as an argument error, with the same return value 0 as a
    // failed send; only errno tells them apart.
    EXPECT_EQ(handover_send(client_, nullptr, -1, -1), 0);
    EXPECT_EQ(errno, EINVAL);
}

// With no descriptor slot free in the receiver, the message still arrives,
// without a descriptor, and the sender's connection is not kept open.
TEST_F(Handover, ReceiverOutOfDescriptorsGetsNoDescriptor)
{
    Connect();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char byte = 'x';
    iovec iov{&byte, 1};
    ASSERT_EQ(handover_send(client_, &iov, 1, p[1]), 1);
    // Closed before the fork so that the child inherits no copy. The queued message then holds the
    // only reference to the write end.
    close(p[1]);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Every slot up to the limit taken: no room for the passed one.
        rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        // The limit goes just above the highest open descriptor and the gaps below are filled.
        // With 0, 1, 2 and 5 open, the limit becomes 6 and /dev/null takes 3 and 4.
        int highest = 0;
        for (int fd = 0; fd < 4096; fd++)
            if (fcntl(fd, F_GETFD) >= 0) highest = fd;
        lim.rlim_cur = static_cast<rlim_t>(highest + 1);
        setrlimit(RLIMIT_NOFILE, &lim);
        for (int fd = 0; fd <= highest; fd++)
            if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDONLY) < 0) _exit(3);
        char buf[4];
        int passed = -2;
        ssize_t n = handover_recv(server_, buf, sizeof(buf), &passed);
        // _exit skips the fixture's TearDown and the test program's exit handlers, which belong to
        // the parent. Status 3 means the slots could not be filled, 1 that the receive gave a
        // wrong result.
        _exit(n == 1 && passed == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Neither process holds the write end any longer.
    char got;
    EXPECT_EQ(read(p[0], &got, 1), 0);
    close(p[0]);
}

// The sender's credentials come with a message once the server socket asks
// for them, beside a descriptor or without one.
TEST_F(Handover, SenderCredentialsComeWhenAsked)
{
    struct Row {
        const char *name;
        bool ask;
        bool pass_fd;
    };
    const Row rows[] = {
        {"not asked", false, true},
        {"asked, with a descriptor", true, true},
        {"asked, without a descriptor", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a new socket pair, so a request for credentials made in one row does not
        // carry over to the next.
        Connect();
        if (row.ask) {
            ASSERT_EQ(handover_pass_credentials(server_), 0) << strerror(errno);
        }
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        char byte = 'x';
        iovec iov{&byte, 1};
        ASSERT_EQ(handover_send(client_, &iov, 1, row.pass_fd ? p[1] : -1), 1);
        close(p[0]);
        close(p[1]);
        char buf[4];
        int passed = -2;
        // Starts with non-zero values, so the pid of 0 expected in the row that did not ask shows
        // that the receive cleared it.
        handover_sender from{123, 456, 789};
        ASSERT_EQ(handover_recv_from(server_, buf, sizeof buf, &passed, &from), 1);
        EXPECT_EQ(passed >= 0, row.pass_fd);
        if (passed >= 0) close(passed);
        EXPECT_EQ(from.pid, row.ask ? getpid() : 0);
        if (row.ask) {
            EXPECT_EQ(from.uid, getuid());
            EXPECT_EQ(from.gid, getgid());
        }
        close(server_);
        close(client_);
        // TearDown closes these again unless they are -1, and the file must be gone before the
        // next row binds the same path.
        server_ = client_ = -1;
        g_unlink(path_.c_str());
    }
}

// A sender under other ids shows its own, whoever it passes.
TEST_F(Handover, SenderCredentialsOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a sender under other ids needs root; running as uid " << geteuid();
    Connect();
    ASSERT_EQ(handover_pass_credentials(server_), 0) << strerror(errno);
    // The temporary directory is open to its owner only and the socket was made 0660. The other
    // user needs search permission on the first and write permission on the second to connect.
    ASSERT_EQ(chmod(dir_, 0755), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    const std::string path = path_;
    fflush(nullptr);
    pid_t sender = fork();
    if (sender == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group ids. The exit statuses 2, 3 and 4 tell which step failed.
        if (setresgid(100, 100, 100) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        int c = handover_client_socket(path.c_str());
        int sv[2];
        if (c < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
        char byte = 'c';
        iovec iov{&byte, 1};
        _exit(handover_send(c, &iov, 1, sv[1]) == 1 ? 0 : 4);
    }
    ASSERT_GT(sender, 0);
    int status = 0;
    // Waiting first guarantees that the message is queued before the receive, which does not wait
    // for one. The sender has already ended by then, and its pid must still be reported.
    ASSERT_EQ(waitpid(sender, &status, 0), sender);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[4];
    int passed = -2;
    handover_sender from{};
    ASSERT_EQ(handover_recv_from(server_, buf, sizeof buf, &passed, &from), 1);
    ASSERT_GE(passed, 0);
    close(passed);
    EXPECT_EQ(from.pid, sender);
    EXPECT_EQ(from.uid, 65534u);
    EXPECT_EQ(from.gid, 100u);
}

} // namespace
