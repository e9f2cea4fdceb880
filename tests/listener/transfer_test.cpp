// The transfer listener end to end: a real datagram socket in a temporary
// directory, messages sent with the client's descriptor-passing calls, the
// default main loop running until each message is delivered or dropped.
#include "support.h"

#include "emulator.h"

#include "handover/handover.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

namespace
{

using namespace listener_test;
using apiutil::api_listener_transfer;

// umask can only be read by setting it, so the mask is set to 022 for a moment and then put back.
// It belongs to the whole process: a file made by another thread between the two calls would get
// its mode from 022.
mode_t current_umask()
{
    mode_t m = umask(022);
    umask(m);
    return m;
}

// Each test makes its listener through Create and drives it by hand: prepare, then open, then
// messages. TearDown also runs after a skipped test or one that destroyed its listener itself, so
// listener_ must be null whenever there is nothing left to release.
class Transfer : public TempDirTest
{
  protected:
    void TearDown() override
    {
        if (listener_) {
            api_listener_close(listener_, nullptr);
            api_listener_destroy(&listener_);
        }
        collector_.clear();
        TempDirTest::TearDown();
    }
    // The cast holds only for a listener made by api_listener_transfer_create, and the result must
    // not be used after api_listener_destroy.
    api_listener_transfer *inst() { return static_cast<api_listener_transfer *>(listener_->priv); }
    // Overwrites listener_ without releasing an earlier one, so a test that calls this twice has
    // to destroy the first listener before. The assertion at the end leaves only this function,
    // not the test that called it.
    void Create(const std::string &dir, const std::string &sock, const char *user = nullptr,
                const char *group = nullptr)
    {
        listener_ = api_listener_transfer_create(dir.c_str(), sock.c_str(), user, group,
                                                 collector_.callbacks());
        ASSERT_NE(listener_, nullptr);
    }

    Collector collector_;
    api_listener *listener_ = nullptr;
};

TEST_F(Transfer, PrepareMakesTheDirectoryAndTheSocket)
{
    // Neither "run" nor "run/api" exists yet, so prepare has to make the parent directories as
    // well.
    std::string dir = path("run/api/svc");
    std::string sock = dir + "/transfer.sock";
    Create(dir, sock);
    GError *err = nullptr;
    ASSERT_EQ(api_listener_prepare(listener_, &err), 0) << (err ? err->message : "");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The directory's mode follows the umask: with 022, 0770 becomes 0750.
    EXPECT_EQ(st.st_mode & 07777, 0770 & ~current_umask());
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket's mode does not follow the umask. A bare bind under 022 would leave 0755, so
    // exactly 0660 shows that the mode is set explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // No owner asked for: the process's own.
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());

    // Prepared but not opened: close leaves the socket open.
    int fd = inst()->fd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(api_listener_close(listener_, nullptr), 0);
    // fcntl gives -1 for a closed descriptor, so any other result proves that the number read
    // before the close is still open.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);

    // A stale socket file from an earlier run is replaced.
    api_listener_destroy(&listener_);
    // Empty names stand in for the nulls of the first Create and must be accepted in the same way,
    // not looked up as a user or group.
    Create(dir, sock, "", "");
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    ASSERT_EQ(api_listener_open(listener_, nullptr), 0);
    // GLib never uses 0 as a source id, so 0 can mean "no watch". Both fields are read again after
    // the close, which therefore has to leave the private state in place until destroy.
    EXPECT_NE(inst()->watch, 0u);
    EXPECT_EQ(api_listener_close(listener_, nullptr), 0);
    EXPECT_EQ(inst()->watch, 0u);
    EXPECT_EQ(inst()->channel, nullptr);
}

// One listener receives every row in turn, so the rows also show that it
// keeps working after each drop.
TEST_F(Transfer, MessagesBecomeRequestsOrAreDropped)
{
    // Only kDroppedFull is checked by its text. The other two drops are each checked by a single
    // log line, so the test does not tell them apart.
    enum Expect { kDelivered, kDroppedFull, kDroppedNoNul, kDroppedNoFd };
    // message is a std::string because its NULs are part of the data. data_len counts what follows
    // the first NUL, including a final NUL if one was sent: "format=json&action=get" and its NUL
    // make 23. For dropped rows path and data_len are not looked at.
    struct Row {
        const char *name;
        std::string message;
        bool pass_fd;
        Expect expect;
        const char *path;
        size_t data_len;
    };
    // The data is 6 + 32000 + 24 = 32030 bytes, and with "/api/x" and its NUL the message has
    // 32037, still below the limit of 32768. The content_length of 40000 inside it does not affect
    // delivery.
    std::string counted_head = std::string("32000") + '\0';
    std::string counted_opts = std::string("&&content_length=40000&") + '\0';
    std::string counted_body(32000, 'b');
    // The limit is tested from both sides: 3 + 32764 = 32767 bytes are delivered, 3 + 32765 =
    // 32768 are dropped. A datagram that fills the buffer exactly looks the same as one that was
    // cut to fit. "\0opts" needs its explicit length, as the string would otherwise end at the
    // first NUL and be empty.
    const Row rows[] = {
        {"text form", std::string("/api/x") + '\0' + "format=json&action=get" + '\0', true,
         kDelivered, "/api/x", 23},
        {"counted form", std::string("/api/x") + '\0' + counted_head + counted_body + counted_opts,
         true, kDelivered, "/api/x", counted_head.size() + 32000 + counted_opts.size()},
        {"path only", std::string("/p") + '\0', true, kDelivered, "/p", 0},
        {"empty path", std::string("\0opts", 5), true, kDelivered, "", 4},
        {"data without its own NUL", std::string("/p") + '\0' + "abc", true, kDelivered, "/p", 3},
        {"32767 bytes", std::string("/p") + '\0' + std::string(32764, 'd'), true, kDelivered, "/p",
         32764},
        {"32768 bytes", std::string("/p") + '\0' + std::string(32765, 'd'), true, kDroppedFull, "",
         0},
        {"40000 bytes", std::string("/p") + '\0' + std::string(39997, 'd'), true, kDroppedFull, "",
         0},
        {"no NUL at all", "/api/x?format=json", true, kDroppedNoNul, "", 0},
        {"empty message", "", true, kDroppedNoNul, "", 0},
        {"no descriptor", std::string("/p") + '\0' + "x" + '\0', false, kDroppedNoFd, "", 0},
    };

    std::string sock = path("transfer.sock");
    Create(dir_, sock);
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    ASSERT_EQ(api_listener_open(listener_, nullptr), 0);
    int client = handover_client_socket(sock.c_str());
    ASSERT_GE(client, 0) << strerror(errno);

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new recorder for each row, so that a line logged for an earlier drop cannot end this
        // row's wait.
        log_recorder log;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string msg = row.message;
        iovec iov{msg.data(), msg.size()};
        // qemu-user reports a sendmsg without ranges as done and sends
        // nothing; one empty range makes the same datagram.
        int ranges = row.message.empty() && !apiutil_test::emulated() ? 0 : 1;
        // A descriptor of -1 sends the message without one.
        ASSERT_EQ(handover_send(client, &iov, ranges, row.pass_fd ? pair[1] : -1), 1)
            << strerror(errno);
        // The message in flight holds its own reference to the socket. This copy has to go, or the
        // end-of-file check for dropped rows could never succeed.
        close(pair[1]);
        size_t before = collector_.requests.size();
        // A drop shows only in the log, so the wait ends on either a new request or a log line.
        ASSERT_TRUE(
            run_until([&] { return collector_.requests.size() > before || !log.lines().empty(); }));

        if (row.expect == kDelivered) {
            ASSERT_EQ(collector_.requests.size(), before + 1);
            apireq *r = collector_.requests.back();
            EXPECT_STREQ(r->path, row.path);
            EXPECT_EQ(r->http_env_len, static_cast<int32_t>(row.data_len));
            EXPECT_EQ(r->request_len, static_cast<int32_t>(row.data_len));
            // Compares addresses, not text: both fields point to the same data.
            EXPECT_EQ(r->request_buf, r->http_env);
            // Skips the path and its NUL: 7 for "/api/x", 1 for the empty path.
            size_t start = strlen(row.path) + 1;
            EXPECT_EQ(std::string(r->http_env, row.data_len), row.message.substr(start));
            // The data is terminated even if the sender left the NUL out: "abc" has length 3 and a
            // NUL at index 3, which the length does not count.
            EXPECT_EQ(r->http_env[row.data_len], '\0');
            EXPECT_EQ(r->conn_flags, 0u);
            EXPECT_GT(r->fd, 0);
            // The request's descriptor is the passed connection.
            ASSERT_EQ(write(r->fd, "ok", 2), 2);
            char got[2];
            ASSERT_EQ(read(pair[0], got, 2), 2);
            EXPECT_EQ(std::string(got, 2), "ok");
            // The request is freed here, so it must also leave the collector, which would
            // otherwise keep a dangling pointer.
            apireq_free(r);
            collector_.requests.pop_back();
        } else {
            EXPECT_EQ(collector_.requests.size(), before);
            if (row.expect == kDroppedFull)
                EXPECT_TRUE(log.has(G_LOG_LEVEL_WARNING,
                                    "handover buffer full (32768) - possibly truncated!"));
            else
                EXPECT_EQ(log.lines().size(), 1u);
            // Nothing keeps the passed connection open: the peer sees its end.
            if (row.pass_fd) {
                char got;
                // 0 means end of file, which comes only once every copy of pair[1] is closed. The
                // socket is blocking, so a leaked copy would make this read hang instead of fail.
                EXPECT_EQ(read(pair[0], &got, 1), 0);
            }
        }
        close(pair[0]);
    }
    close(client);
}

// The owner's gate hears of each message that becomes a request, once and
// before it is handed on, and of none that is dropped.
TEST_F(Transfer, TheGateHearsOfEachDeliveredMessageOnce)
{
    struct Row {
        const char *name;
        bool pass_fd;
        bool delivered;
    };
    static constexpr Row rows[] = {
        {"a message with its connection", true, true},
        {"a message without a descriptor", false, false},
        {"another message with its connection", true, true},
    };
    std::string sock = path("gate.sock");
    Create(dir_, sock);
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    RecordingGate gate;
    gate.gate.admit = RecordingGate::admit;
    gate.gate.accepted = RecordingGate::accepted;
    gate.collector = &collector_;
    // Set before open, so the gate is in place before the first message can be read.
    apiutil::_api_listener_set_gate(listener_, &gate.gate);
    ASSERT_EQ(api_listener_open(listener_, nullptr), 0);
    int client = handover_client_socket(sock.c_str());
    ASSERT_GE(client, 0) << strerror(errno);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log_recorder log;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string msg = std::string("/p") + '\0' + "x" + '\0';
        iovec iov{msg.data(), msg.size()};
        ASSERT_EQ(handover_send(client, &iov, 1, row.pass_fd ? pair[1] : -1), 1) << strerror(errno);
        close(pair[1]);
        const size_t before = collector_.requests.size();
        const size_t told = gate.pending.size();
        ASSERT_TRUE(
            run_until([&] { return collector_.requests.size() > before || !log.lines().empty(); }));
        EXPECT_EQ(collector_.requests.size(), before + (row.delivered ? 1 : 0));
        // Requests stay in the collector here, so the counts add up over the rows: pending goes to
        // 1, stays 1 for the dropped message, then goes to 2. delivered must equal the number of
        // requests before the hand-over, 0 in the first row and 1 in the third.
        ASSERT_EQ(gate.pending.size(), told + (row.delivered ? 1 : 0));
        if (row.delivered) {
            EXPECT_EQ(gate.pending.back(), 0u);
            EXPECT_EQ(gate.delivered.back(), before);
        }
        close(pair[0]);
    }
    close(client);
}

// The codes -1 to -5 follow the steps of prepare: directory, stale file, socket, user, group. Each
// row passes the steps before its own. The same message appears twice, with one prefix in the
// GError and another in the log.
TEST_F(Transfer, PrepareFailuresCarryCodeMessageAndPrefix)
{
    std::string file = path("plain");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "x", 1, nullptr));
    std::string busy = path("busy");
    // On Linux, unlink refuses a directory with "Is a directory". The file inside keeps rmdir from
    // removing it either.
    ASSERT_EQ(g_mkdir(busy.c_str(), 0700), 0);
    ASSERT_TRUE(g_file_set_contents((busy + "/inside").c_str(), "x", 1, nullptr));
    // A Unix socket address holds 108 bytes on Linux, so 110 characters are too many whatever dir_
    // is. As a file name they are still allowed, so the failure comes from the socket step and not
    // from the removal before it.
    std::string long_sock = dir_ + "/" + std::string(110, 's');
    std::string sock = path("t.sock");

    struct Row {
        const char *name;
        std::string dir, sock;
        const char *user, *group;
        int code;
        std::string message;
        // Names are looked up after the socket is made, so the last two rows fail with a
        // descriptor already stored.
        bool socket_recorded;
    };
    const Row rows[] = {
        {"directory under a file", file + "/sub", file + "/sub/t.sock", nullptr, nullptr, -1,
         "Could not create directory \"" + file + "/sub\": Not a directory", false},
        {"stale path is a directory", dir_, busy, nullptr, nullptr, -2,
         "Could not remove file '" + busy + "': Is a directory", false},
        {"socket path too long", dir_, long_sock, nullptr, nullptr, -3,
         "Could not create socket " + long_sock + ": File name too long\n", false},
        {"unknown user", dir_, sock, "no-such-user-x", nullptr, -4,
         "Couldn't get uid for user \"no-such-user-x\".\n", true},
        {"unknown group", dir_, sock, "", "no-such-group-x", -5,
         "Couldn't get gid for group \"no-such-group-x\".\n", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log_recorder log;
        Create(row.dir, row.sock, row.user, row.group);
        GError *err = nullptr;
        EXPECT_EQ(api_listener_prepare(listener_, &err), -1);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->domain, g_quark_from_string("TRANSFER"));
        EXPECT_EQ(err->domain, _api_listener_transfer_quark());
        EXPECT_EQ(err->code, row.code);
        EXPECT_EQ(std::string(err->message), "Transfer: " + row.message);
        EXPECT_TRUE(log.has(kLevelInternal, "Failed to prepare transfer listener: " + row.message));
        EXPECT_EQ(inst()->fd >= 0, row.socket_recorded);
        g_error_free(err);
        // Also without an error location: only the log line.
        log_recorder log2;
        // log2 is already recording, so the single line expected below also means that destroy and
        // Create log nothing.
        api_listener_destroy(&listener_);
        Create(row.dir, row.sock, row.user, row.group);
        EXPECT_EQ(api_listener_prepare(listener_, nullptr), -1);
        EXPECT_EQ(log2.lines().size(), 1u);
        api_listener_destroy(&listener_);
    }
}

// Prepare is left out, so there is no descriptor to open a channel on. The code -5 is also what
// prepare gives for an unknown group; only the message tells the two apart.
TEST_F(Transfer, OpenWithoutASocketFails)
{
    Create(path("missing"), path("missing/t.sock"));
    log_recorder log;
    GError *err = nullptr;
    EXPECT_EQ(api_listener_open(listener_, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->domain, _api_listener_transfer_quark());
    EXPECT_EQ(err->code, -5);
    EXPECT_STREQ(err->message, "Transfer: Failed to open io channel");
    EXPECT_TRUE(
        log.has(kLevelInternal, "Failed to open transfer listener: Failed to open io channel"));
    g_error_free(err);
}

TEST_F(Transfer, OwnerAndGroupAreGivenToTheSocket)
{
    if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    passwd *pw = getpwnam("nobody");
    group *gr = getgrnam("nogroup");
    if (!pw || !gr) GTEST_SKIP() << "no nobody:nogroup here";
    // The ids are copied out because getpwnam and getgrnam may return static storage that later
    // lookups in this process overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = gr->gr_gid;
    struct Row {
        const char *name;
        const char *user, *group;
        uid_t uid;
        gid_t gid;
    };
    // A name that is not given leaves that half alone: "user only" expects the process's own
    // group, not the primary group of nobody.
    const Row rows[] = {
        {"user and group", "nobody", "nogroup", uid, gid},
        {"user only", "nobody", "", uid, getegid()},
        {"group only", nullptr, "nogroup", geteuid(), gid},
    };
    // All rows share one path. If the socket file of the first row were kept, its nogroup would
    // still show in the second.
    std::string sock = path("owned.sock");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Create(dir_, sock, row.user, row.group);
        ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
        struct stat st;
        ASSERT_EQ(stat(sock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, row.uid);
        EXPECT_EQ(st.st_gid, row.gid);
        // Never opened, so there is nothing to close; it must go before the next Create overwrites
        // the pointer.
        api_listener_destroy(&listener_);
    }
}

} // namespace
