// The listener object, its callback set, the fatal argument checks and the
// lookup of Unix sockets passed by the service manager.
#include "support.h"

#include "emulator.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace
{

using namespace listener_test;

// Tests the listener object, its argument checks and the socket lookup separately. A FakeKind
// serves as a listener's instance and counts the calls that reach it, which shows that operations
// are forwarded with the right instance, error location and result. The death tests make calls
// with a missing argument and match the message printed. For the lookup, each table row gets a
// child process, where activation_child arranges descriptors 3 and 4 and the environment, calls
// get_fd_from_systemd and reports the outcome as an exit code.
struct FakeKind {
    int prepared = 0, opened = 0, closed = 0, destroyed = 0;
    GError **last_error = nullptr;
};

int fake_prepare(void *p, GError **error)
{
    static_cast<FakeKind *>(p)->prepared++;
    // Records the location itself, not the error, so the test can see whether a null location was
    // handed through unchanged.
    static_cast<FakeKind *>(p)->last_error = error;
    // GLib ignores this call when the location is null, so the same function serves callers with
    // and without one.
    g_set_error_literal(error, g_quark_from_static_string("FAKE"), -7, "fake failure");
    return -1;
}
int fake_open(void *p, GError **)
{
    static_cast<FakeKind *>(p)->opened++;
    return 0;
}
int fake_close(void *p, GError **)
{
    static_cast<FakeKind *>(p)->closed++;
    return 0;
}
void fake_destroy(void *p)
{
    static_cast<FakeKind *>(p)->destroyed++;
}

void no_request(apireq *, void *) {}
// Global because the destroy callback gets only the user data pointer. A test must reset it before
// counting.
int user_data_destroyed = 0;
void count_destroy(void *)
{
    user_data_destroyed++;
}

TEST(Listener, OperationsReachTheKindWithItsInstance)
{
    // Lives on the stack: fake_destroy only counts and frees nothing, so the counters can still be
    // read after the listener is gone.
    FakeKind kind;
    api_listener *l =
        api_listener_create_internal(fake_prepare, fake_open, fake_close, &kind, fake_destroy);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->priv, &kind);
    GError *err = nullptr;
    EXPECT_EQ(api_listener_prepare(l, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "fake failure");
    g_clear_error(&err);
    EXPECT_EQ(api_listener_prepare(l, nullptr), -1);
    // The first prepare stored a non-null location, so null here shows that the second call
    // reached the kind with its own argument.
    EXPECT_EQ(kind.last_error, nullptr);
    EXPECT_EQ(api_listener_open(l, nullptr), 0);
    EXPECT_EQ(api_listener_close(l, nullptr), 0);
    EXPECT_EQ(kind.prepared, 2);
    EXPECT_EQ(kind.opened, 1);
    EXPECT_EQ(kind.closed, 1);
    api_listener_destroy(&l);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(kind.destroyed, 1);

    // Without a destroy function only the listener itself goes.
    l = api_listener_create_internal(fake_prepare, fake_open, fake_close, &kind, nullptr);
    api_listener_destroy(&l);
    EXPECT_EQ(l, nullptr);
    // Still 1 from the first listener, so destroying the second one did not touch the instance.
    EXPECT_EQ(kind.destroyed, 1);
}

TEST(Listener, CallbackSetDestroyCallsUserDataDestroyOnlyWhenBothAreSet)
{
    struct Row {
        const char *name;
        bool user_data;
        bool destroy;
        int expected_calls;
    };
    static constexpr Row rows[] = {
        {"both set", true, true, 1},
        {"user data without destroy", true, false, 0},
        {"destroy without user data", false, true, 0},
    };
    // Only the address of token matters: it is a non-null user data pointer that count_destroy
    // does not read.
    int token = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Reset for each row, as the expected count is for that row alone.
        user_data_destroyed = 0;
        api_listener_callbacks *cbs = api_listener_callbacks_create(
            no_request, row.user_data ? &token : nullptr, row.destroy ? count_destroy : nullptr);
        ASSERT_NE(cbs, nullptr);
        EXPECT_EQ(cbs->incfunc, no_request);
        api_listener_callbacks_destroy(&cbs);
        EXPECT_EQ(cbs, nullptr);
        EXPECT_EQ(user_data_destroyed, row.expected_calls);
    }
}

TEST(ListenerDeathTest, MissingArgumentsAreFatalAndNamed)
{
    // The threadsafe style re-executes the test program by its own path,
    // which an emulated build cannot: there the child is a plain fork.
    GTEST_FLAG_SET(death_test_style, apiutil_test::emulated() ? "fast" : "threadsafe");
    // The rows with a pointer to a null pointer need real variables to point at. They cover the
    // second check of a destroy function: the outer pointer is fine, and the message names the
    // inner one.
    api_listener *null_listener = nullptr;
    api_listener_callbacks *null_cbs = nullptr;
    struct Row {
        const char *name;
        std::function<void()> call;
        const char *message;
    };
    const Row rows[] = {
        {"callbacks without incfunc",
         [] { api_listener_callbacks_create(nullptr, nullptr, nullptr); },
         "'incfunc' should not be NULL"},
        {"destroy set through null", [] { api_listener_callbacks_destroy(nullptr); },
         "'cbspp' should not be NULL"},
        {"destroy null set", [&] { api_listener_callbacks_destroy(&null_cbs); },
         "'cbs' should not be NULL"},
        {"prepare null", [] { api_listener_prepare(nullptr, nullptr); },
         "'listener' should not be NULL"},
        {"open null", [] { api_listener_open(nullptr, nullptr); }, "'listener' should not be NULL"},
        {"close null", [] { api_listener_close(nullptr, nullptr); },
         "'listener' should not be NULL"},
        {"destroy through null", [] { api_listener_destroy(nullptr); },
         "'listenerpp' should not be NULL"},
        {"destroy null listener", [&] { api_listener_destroy(&null_listener); },
         "'listener' should not be NULL"},
        {"transfer prepare null", [] { apiutil::_api_listener_transfer_prepare(nullptr, nullptr); },
         "'ptr' should not be NULL"},
        {"transfer open null", [] { apiutil::_api_listener_transfer_open(nullptr, nullptr); },
         "'ptr' should not be NULL"},
        {"uds prepare null", [] { apiutil::_api_listener_uds_prepare(nullptr, nullptr); },
         "'ptr' should not be NULL"},
        {"uds close null", [] { apiutil::_api_listener_uds_close(nullptr, nullptr); },
         "'ptr' should not be NULL"},
        {"tcp open null", [] { apiutil::_api_listener_tcp_open(nullptr, nullptr); },
         "'ptr' should not be NULL"},
        {"tcp close null", [] { apiutil::_api_listener_tcp_close(nullptr, nullptr); },
         "'ptr' should not be NULL"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The call runs in a child process, so its abort does not stop the loop. The message is
        // matched against the child's standard error, and a call that returns fails the row.
        EXPECT_DEATH(row.call(), row.message);
    }
}

// --- Socket activation --------------------------------------------------

enum class Slot { none, tcp, unix_at_path, unix_longer_path, unix_other_path, unnamed_unix, pipe };

// One lookup case: the two variables, what sits in descriptors 3 and 4, and the descriptor
// expected back, with -1 for no match.
struct ActivationRow {
    const char *name;
    const char *listen_pid; // "self" for the process's own id, null to unset
    const char *listen_fds; // null to unset
    Slot fd3;
    Slot fd4;
    bool null_path;
    int expected;
};

// Makes the descriptor for one slot under whatever number is free; activation_child moves it into
// place. The result is -1 for Slot::none and also on failure, so the caller must check for none
// first.
int make_slot(Slot slot, const std::string &path)
{
    int fd = -1;
    switch (slot) {
    case Slot::none:
        return -1;
    case Slot::tcp:
        return socket(AF_INET, SOCK_STREAM, 0);
    case Slot::pipe: {
        int p[2];
        if (pipe(p) != 0) return -1;
        // The read end alone is enough to stand for a descriptor that is not a socket.
        close(p[1]);
        return p[0];
    }
    case Slot::unnamed_unix:
        return socket(AF_UNIX, SOCK_STREAM, 0);
    case Slot::unix_at_path:
    case Slot::unix_longer_path:
    case Slot::unix_other_path: {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        std::string where = path;
        // For a path ending in api.sock the variants end in api.sockx and api.socQ. The first
        // would fool a comparison of the start only, the second a comparison of lengths.
        if (slot == Slot::unix_longer_path) where += "x";
        if (slot == Slot::unix_other_path) where = path.substr(0, path.size() - 1) + "Q";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, where.c_str(), sizeof(a.sun_path) - 1);
        // A row may bind both slots to the same path. Without removing the first file, the second
        // bind would fail with EADDRINUSE.
        unlink(where.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return -1;
        return fd;
    }
    }
    return fd;
}

// Lays out descriptors 3 and 4 and the environment as the service manager
// would, then asks for path.  Exit code 0: as expected; 1: wrong
// descriptor; 2: close-on-exec missing; 3: environment changed; 4: set-up.
int activation_child(const ActivationRow &row, const std::string &path)
{
    for (int target : {3, 4}) {
        Slot slot = target == 3 ? row.fd3 : row.fd4;
        int fd = make_slot(slot, path);
        if (slot == Slot::none) {
            // Closes whatever the child inherited under this number, so the slot is truly empty.
            close(target);
            continue;
        }
        if (fd < 0) return 4;
        // The new descriptor may already have the wanted number; closing it then would empty the
        // slot.
        if (fd != target) {
            if (dup2(fd, target) != target) return 4;
            close(fd);
        }
        // As passed by the manager: inheritable.
        fcntl(target, F_SETFD, 0);
    }
    // Must be taken here in the child: the parent's id would make every "self" row a mismatch.
    std::string pid = std::to_string(getpid());
    // The strings built inside the call live until it ends, and setenv copies the value, so no
    // pointer to them remains in use.
    if (row.listen_pid)
        setenv("LISTEN_PID",
               strcmp(row.listen_pid, "self") == 0         ? pid.c_str()
               : strcmp(row.listen_pid, "self+space") == 0 ? (pid + " ").c_str()
               : strcmp(row.listen_pid, "parent") == 0     ? std::to_string(getppid()).c_str()
                                                           : row.listen_pid,
               1);
    else
        unsetenv("LISTEN_PID");
    if (row.listen_fds)
        setenv("LISTEN_FDS", row.listen_fds, 1);
    else
        unsetenv("LISTEN_FDS");
    // Copied into a string, since a pointer from getenv can stop being valid when the environment
    // changes. An unset variable counts as empty.
    std::string pid_before = getenv("LISTEN_PID") ? getenv("LISTEN_PID") : "";

    int got = get_fd_from_systemd(row.null_path ? nullptr : path.c_str());
    if (got != row.expected) return 1;
    // The flag was cleared on both slots above, so finding it set shows that the lookup did it.
    if (got >= 0 && !(fcntl(got, F_GETFD) & FD_CLOEXEC)) return 2;
    // The variable must survive the lookup so that a later one in the same process can still
    // match, as happens when a program asks first and its listener then asks again.
    if (pid_before != (getenv("LISTEN_PID") ? getenv("LISTEN_PID") : "")) return 3;
    return 0;
}

class SocketActivation : public TempDirTest
{
};

TEST_F(SocketActivation, FindsTheUnixSocketBoundToThePath)
{
    // Passed descriptors start at 3, so a count of 2 covers 3 and 4, and a count of 1 covers 3
    // alone. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits. 2147483647 is the
    // largest 32-bit int, so adding 3 to it would overflow, yet the match at 4 must still be
    // found.
    static constexpr ActivationRow rows[] = {
        {"tcp then matching unix", "self", "2", Slot::tcp, Slot::unix_at_path, false, 4},
        {"matching unix first", "self", "1", Slot::unix_at_path, Slot::none, false, 3},
        {"first of two matches wins", "self", "2", Slot::unix_at_path, Slot::tcp, false, 3},
        {"pid followed by a space", "self+space", "2", Slot::tcp, Slot::unix_at_path, false, -1},
        {"pid of another process", "parent", "2", Slot::tcp, Slot::unix_at_path, false, -1},
        {"pid missing", nullptr, "2", Slot::tcp, Slot::unix_at_path, false, -1},
        {"pid not a number", "abc", "2", Slot::tcp, Slot::unix_at_path, false, -1},
        {"pid empty", "", "2", Slot::tcp, Slot::unix_at_path, false, -1},
        {"pid negative", "-1", "2", Slot::tcp, Slot::unix_at_path, false, -1},
        {"pid beyond 32 bits", "4294967297", "2", Slot::tcp, Slot::unix_at_path, false, -1},
        {"fds zero", "self", "0", Slot::unix_at_path, Slot::unix_at_path, false, -1},
        {"fds negative", "self", "-2", Slot::unix_at_path, Slot::none, false, -1},
        {"fds missing", "self", nullptr, Slot::unix_at_path, Slot::none, false, -1},
        {"fds trailing text", "self", "2x", Slot::tcp, Slot::unix_at_path, false, -1},
        {"fds beyond 32 bits", "self", "99999999999", Slot::tcp, Slot::unix_at_path, false, -1},
        {"fds huge but valid", "self", "2147483647", Slot::tcp, Slot::unix_at_path, false, 4},
        {"count covers descriptor 3 only", "self", "1", Slot::tcp, Slot::unix_at_path, false, -1},
        {"longer path with the same start", "self", "2", Slot::tcp, Slot::unix_longer_path, false,
         -1},
        {"other path of the same length", "self", "2", Slot::unix_other_path, Slot::tcp, false, -1},
        {"unnamed unix socket", "self", "2", Slot::unnamed_unix, Slot::tcp, false, -1},
        {"not a socket", "self", "2", Slot::pipe, Slot::tcp, false, -1},
        {"null path", "self", "2", Slot::tcp, Slot::unix_at_path, true, -1},
    };
    std::string sock = path("api.sock");
    for (const ActivationRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A child per row keeps the replaced descriptors and variables away from the test program
        // and from the next row. Exit code 0 means the row held.
        EXPECT_EQ(run_in_child([&] { return activation_child(row, sock); }), 0);
        // Socket files outlive the child that bound them, so every name a row may have used is
        // removed before the next one; a name that was not used is simply not there.
        g_unlink(sock.c_str());
        g_unlink((sock + "x").c_str());
        g_unlink((sock.substr(0, sock.size() - 1) + "Q").c_str());
    }
}

} // namespace
