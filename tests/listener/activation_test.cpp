// Socket activation for real: systemd-socket-activate makes the socket,
// waits for the first client and then starts this test program again with
// the socket passed as descriptor 3; the program (as a child, see
// ActivatedChild below) adopts it with each listener kind and answers the
// waiting client.
#include "support.h"

#include "emulator.h"

#include "handover/handover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace
{

using namespace listener_test;

// Runs one program in two roles. In the test role, a case calls Start, acts as the first client,
// compares the reply and collects the exit code with Finish. In the started role, a static object
// finds APIUTIL_TEST_ACTIVATED set before main begins and hands over to activated_main, so the
// test runner is not reached. The reply text shows what request the listener built, and the exit
// code shows which step failed.
constexpr const char kActivator[] = "/usr/bin/systemd-socket-activate";

// priv points to a different struct for each kind, so the cast must match the function that
// created the listener. Anything but uds and tcp is taken as transfer; activated_main has already
// turned unknown kinds away with code 20.
int listener_fd(api_listener *l, const std::string &kind)
{
    if (kind == "uds") return static_cast<apiutil::api_listener_uds *>(l->priv)->fd;
    if (kind == "tcp") return static_cast<apiutil::api_listener_tcp *>(l->priv)->fd;
    return static_cast<apiutil::api_listener_transfer *>(l->priv)->fd;
}

// The started program's side: adopt descriptor 3, take the one waiting
// request and answer it with what arrived.  Exit codes above 0 name the step
// that failed.
int activated_main(const std::string &kind, const char *dir, const char *where)
{
    Collector collector;
    api_listener *l = nullptr;
    if (kind == "uds") {
        if (get_fd_from_systemd(where) != 3) return 10;
        l = api_listener_uds_create(dir, where, nullptr, nullptr, API_CONN_HTTP,
                                    collector.callbacks());
    } else if (kind == "transfer") {
        if (get_fd_from_systemd(where) != 3) return 10;
        l = api_listener_transfer_create(dir, where, nullptr, nullptr, collector.callbacks());
    } else if (kind == "tcp") {
        // An address is no socket path: only the TCP lookup finds it.
        if (get_fd_from_systemd(where) != -1) return 10;
        l = api_listener_tcp_create(where, 80, API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN,
                                    collector.callbacks());
    } else {
        return 20;
    }
    if (api_listener_prepare(l, nullptr) != 0) return 11;
    // Number 3 proves that prepare took over the passed socket: a newly made one would get another
    // number, since 3 is still in use.
    if (listener_fd(l, kind) != 3) return 12;
    if (api_listener_open(l, nullptr) != 0) return 13;
    if (!run_until([&] { return !collector.requests.empty(); })) return 14;
    apireq *r = collector.requests[0];
    // A null path or environment is written as "-", so the client can tell a missing value from an
    // empty one.
    std::string reply = kind + " path=" + (r->path ? r->path : "-") +
                        " env=" + (r->http_env ? r->http_env : "-") +
                        " flags=" + std::to_string(r->conn_flags);
    // The client reads until end of file, which comes at the latest when this process exits.
    if (write(r->fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return 15;
    api_listener_close(l, nullptr);
    api_listener_destroy(&l);
    // A passed socket's file belongs to the service manager: it stays.
    if (kind != "tcp" && !g_file_test(where, G_FILE_TEST_EXISTS)) return 16;
    return 0;
}

// The constructor of the static object below runs before main. Without the variable it does
// nothing and the tests run as usual; with it, _exit ends the process with the step code as its
// status.
struct ActivatedChild {
    ActivatedChild()
    {
        const char *kind = getenv("APIUTIL_TEST_ACTIVATED");
        if (kind)
            _exit(activated_main(kind, getenv("APIUTIL_TEST_DIR"), getenv("APIUTIL_TEST_WHERE")));
    }
} activated_child;

// Reads the activator's standard error until it says it listens.
bool wait_for_listening(int err_fd, std::string *seen)
{
    char buf[512];
    for (;;) {
        pollfd p{err_fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = read(err_fd, buf, sizeof(buf));
        if (n <= 0) return false;
        // Text is collected across reads because a pipe may split it: "Listen" and then "ing on"
        // must still match. The caller also prints it on failure.
        seen->append(buf, static_cast<size_t>(n));
        if (seen->find("Listening on") != std::string::npos) return true;
    }
}

std::string read_all(int fd)
{
    std::string out;
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 10 seconds apply to each wait, not to the whole reply. The marker makes a stalled
        // reply differ from a short one in the failed comparison.
        if (poll(&p, 1, 10000) <= 0) return out + "<timeout>";
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

int free_loopback_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port, and getsockname reads back which
    // one. The socket is closed before returning so that the activator can bind the port itself.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class Activation : public TempDirTest
{
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // A skip during SetUp also keeps the test body from running, so no case reaches Start
        // without the activator.
        if (!g_file_test(kActivator, G_FILE_TEST_IS_EXECUTABLE))
            GTEST_SKIP() << kActivator << " is not installed";
    }

    // Starts the activator listening at listen for kind; false on failure.
    bool Start(const std::string &kind, const std::string &listen, const std::string &where,
               bool datagram)
    {
        gchar *self = g_file_read_link("/proc/self/exe", nullptr);
        std::vector<std::string> args = {kActivator};
        if (datagram) args.push_back("--datagram");
        // The activator's own options come first, then any emulator words, then the program. Each
        // -E puts one variable into the started program's environment, where ActivatedChild looks
        // for it.
        args.insert(args.end(), {"-l", listen, "-E", "APIUTIL_TEST_ACTIVATED=" + kind, "-E",
                                 "APIUTIL_TEST_DIR=" + dir_, "-E", "APIUTIL_TEST_WHERE=" + where});
        for (const std::string &w : apiutil_test::emulator_words())
            args.push_back(w);
        args.push_back(self);
        g_free(self);
        // argv holds pointers into the strings of args, so args must not change from here until
        // the spawn returns.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        GError *err = nullptr;
        // The do-not-reap flag leaves the process for waitpid in Finish, which needs its exit
        // status. Standard error goes to a pipe because the readiness message is read from it.
        if (!g_spawn_async_with_pipes(
                nullptr, argv.data(), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                nullptr, nullptr, &pid_, nullptr, nullptr, &err_fd_, &err)) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
            return false;
        }
        std::string seen;
        bool ok = wait_for_listening(err_fd_, &seen);
        EXPECT_TRUE(ok) << seen;
        return ok;
    }
    // The started program's exit code.
    int Finish()
    {
        int status = 0;
        // Without --accept the activator replaces itself with the program, so this process ends
        // with the code from activated_main. Death by a signal maps to 128 plus its number, such
        // as 134 for SIGABRT, away from the step codes.
        waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
        // Kept open until the program has ended, as writing to a pipe without a reader raises
        // SIGPIPE.
        close(err_fd_);
        err_fd_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    GPid pid_ = 0;
    int err_fd_ = -1;
};

TEST_F(Activation, UnixSocketListenerAdoptsThePassedSocket)
{
    std::string sock = path("api.sock");
    ASSERT_TRUE(Start("uds", sock, sock, false));
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    // This connection is what makes the activator start the program. It succeeds at once and waits
    // in the socket's queue until the listener accepts it.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    EXPECT_EQ(read_all(c), "uds path=- env=- flags=2");
    close(c);
    EXPECT_EQ(Finish(), 0);
}

TEST_F(Activation, TransferListenerAdoptsThePassedDatagramSocket)
{
    std::string sock = path("transfer.sock");
    ASSERT_TRUE(Start("transfer", sock, sock, true));
    int c = handover_client_socket(sock.c_str());
    ASSERT_GE(c, 0) << strerror(errno);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    char path_part[] = "/svc";
    char data[] = "format=json";
    // sizeof counts the closing NULs, so the datagram is 5 + 12 = 17 bytes, with the path and the
    // environment text each ending in a NUL.
    iovec iov[2] = {{path_part, sizeof(path_part)}, {data, sizeof(data)}};
    ASSERT_EQ(handover_send(c, iov, 2, pair[1]), 1);
    // With this copy gone, the end of the started program's copy gives pair[0] its end of file.
    close(pair[1]);
    close(c);
    EXPECT_EQ(read_all(pair[0]), "transfer path=/svc env=format=json flags=0");
    close(pair[0]);
    EXPECT_EQ(Finish(), 0);
}

TEST_F(Activation, TcpListenerAdoptsThePassedStreamSocketOnItsPort)
{
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(Start("tcp", listen, "tcp://" + listen, false));
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
    EXPECT_EQ(read_all(c), "tcp path=tcp: env=- flags=769");
    close(c);
    EXPECT_EQ(Finish(), 0);
}

} // namespace
