// The TCP listener end to end on loopback, its address reading, the
// adoption of passed TCP sockets, and how the stream listeners ride out a
// shortage of descriptors.
#include "support/loopback.h"
#include "support.h"

#include "emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace
{

using namespace listener_test;
using apiutil::api_listener_tcp;

using apiutil_test::free_port;

// Makes a blocking IPv4 connection and returns its descriptor, which the caller closes, or -1 when
// the connect is refused. The kernel completes the connection from the listener's backlog, before
// any accept, so a test can connect here and run the main loop afterwards on the same thread.
int connect_tcp(const char *ip, int port)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(c);
        return -1;
    }
    return c;
}

std::string bound_ip(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// Lowers the descriptor limit to just above the highest open descriptor and
// fills every free number below it, so that the next descriptor the process
// asks for is refused with EMFILE.  Returns the fillers.
std::vector<int> use_up_descriptors()
{
    // F_GETFD fails on a number that is not open, so the scan finds the highest open descriptor
    // below 4096. If that is 12, the limit becomes 13: numbers 0 to 12 stay usable, and holes
    // among them, say 7, are filled by the loop below.
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) >= 0) highest = fd;
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // The limit is one more than the highest number allowed. The hard limit keeps its value, so a
    // caller that saved the old soft limit can raise it again without privileges.
    lim.rlim_cur = static_cast<rlim_t>(highest + 1);
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> fillers;
    // Each open takes the lowest free number, so the holes fill from below and the first refusal
    // means that none is left.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    return fillers;
}

// Replaces the "{port}" mark of a row's address.
std::string with_port(const char *address, int port)
{
    std::string s = address;
    size_t at = s.find("{port}");
    // The 6 is the length of "{port}": "tcp::{port}" with port 5000 becomes "tcp::5000". An
    // address without the mark comes back unchanged.
    if (at != std::string::npos) s.replace(at, 6, std::to_string(port));
    return s;
}

// The unresolvable names have a label longer than DNS allows, so the
// resolver refuses them without sending a query anywhere.
TEST(TcpAddress, HostAndPortAreReadFromTheAddress)
{
    // For a row with ok false, the ip, port and named fields are fillers that are not compared.
    // named is expected to be false for an empty host, a star and the wildcard literals of both
    // families, and true for a host that was spelled out.
    struct Row {
        const char *name;
        const char *address;
        uint32_t default_port;
        bool ok;
        const char *ip;
        int port;
        bool named;
    };
    // The port 65616 is 65536 + 80, so a parser that cut it to 16 bits would come out with a
    // plausible 80; the row demands a refusal instead. The rows with default port 0 show that an
    // address without a port is then refused rather than bound to port 0.
    static constexpr Row rows[] = {
        {"http with host and port", "http://127.0.0.1:8080", 80, true, "127.0.0.1", 8080, true},
        {"http without port uses the default", "http://127.0.0.1", 80, true, "127.0.0.1", 80, true},
        {"http with a path", "http://127.0.0.1:81/api", 80, true, "127.0.0.1", 81, true},
        {"host without slashes", "http:127.0.0.2:81", 80, true, "127.0.0.2", 81, true},
        {"empty host", "tcp::5000", 0, true, "0.0.0.0", 5000, false},
        {"empty host after slashes", "http://:81", 80, true, "0.0.0.0", 81, false},
        {"star", "http:*:81", 80, true, "0.0.0.0", 81, false},
        {"wildcard literal", "tcp://0.0.0.0:7000", 0, true, "0.0.0.0", 7000, false},
        {"name that resolves", "http://localhost:8081", 80, true, "127.0.0.1", 8081, true},
        {"port digits end at a non-digit", "tcp::5000abc", 0, true, "0.0.0.0", 5000, false},
        {"tcp host without port", "tcp:127.0.0.1", 0, false, "", 0, false},
        {"port with no digits", "http://127.0.0.1:x", 80, false, "", 0, false},
        {"port beyond 16 bits", "http://127.0.0.1:65616", 80, false, "", 0, false},
        {"no colon at all", "localhost", 80, false, "", 0, false},
        {"name that does not resolve",
         "http://"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid:8080",
         80, false, "", 0, false},
        {"IPv6 literal in brackets with a port", "http://[::1]:8080", 80, true, "::1", 8080, true},
        {"IPv6 literal without a port uses the default", "http://[::1]", 80, true, "::1", 80, true},
        {"IPv6 literal with a path", "http://[::1]:81/api", 80, true, "::1", 81, true},
        {"IPv6 literal after a colon only", "tcp:[::1]:9000", 0, true, "::1", 9000, true},
        {"IPv6 wildcard", "http://[::]:81", 80, true, "::", 81, false},
        {"IPv6 literal with many groups", "http://[2001:db8::7:1]:82", 80, true, "2001:db8::7:1",
         82, true},
        {"tcp IPv6 literal without a port", "tcp:[::1]", 0, false, "", 0, false},
        {"unclosed bracket", "http://[::1:81", 80, false, "", 0, false},
        {"text after the bracket", "http://[::1]x:81", 80, false, "", 0, false},
        {"IPv4 address in brackets", "http://[127.0.0.1]:81", 80, false, "", 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        apiutil::tcp_bind_target t;
        const char *host_error = nullptr;
        bool ok = apiutil::_api_listener_tcp_parse_address(row.address, row.default_port, &t,
                                                           &host_error);
        ASSERT_EQ(ok, row.ok);
        // A refused address has no target worth reading, so the checks below are for accepted
        // rows.
        if (!ok) continue;
        char text[INET6_ADDRSTRLEN] = {};
        // The target's address is a union, and the family tells which member to read. The row
        // needs no family field of its own, since a colon in its ip text already marks it as IPv6.
        const bool v6 = t.addr.sa.sa_family == AF_INET6;
        EXPECT_EQ(v6, strchr(row.ip, ':') != nullptr);
        inet_ntop(t.addr.sa.sa_family,
                  v6 ? static_cast<const void *>(&t.addr.in6.sin6_addr) : &t.addr.in.sin_addr, text,
                  sizeof(text));
        EXPECT_STREQ(text, row.ip);
        // Ports are held in network byte order and have to be converted before the comparison with
        // the row's plain number.
        EXPECT_EQ(ntohs(v6 ? t.addr.in6.sin6_port : t.addr.in.sin_port), row.port);
        EXPECT_EQ(t.len, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        EXPECT_EQ(t.named_host, row.named);
    }
}

// Holds one listener at a time together with the collector its requests go to. A test that goes
// through several rows destroys each listener before it creates the next. TearDown takes a
// non-null listener_ for a live one, so it relies on api_listener_destroy clearing the pointer
// through the address it is given.
class Tcp : public TempDirTest
{
  protected:
    // The order matters: the listener goes first, then the requests still collected, and last the
    // base class, which counts open descriptors. Leaving the requests to the collector's
    // destructor would be too late, because it runs after that count.
    void TearDown() override
    {
        if (listener_) {
            api_listener_close(listener_, nullptr);
            api_listener_destroy(&listener_);
        }
        collector_.clear();
        TempDirTest::TearDown();
    }
    // Gives the tests the listener's inner state, such as fd, watch and retry. The cast holds
    // because Create makes TCP listeners, and the result must not be used once the listener is
    // destroyed.
    api_listener_tcp *inst() { return static_cast<api_listener_tcp *>(listener_->priv); }
    // A bad address is not refused here: the failure tests expect creation to succeed and
    // api_listener_prepare to report the error.
    void Create(const std::string &address, int default_port, uint32_t flags)
    {
        listener_ =
            api_listener_tcp_create(address.c_str(), default_port, flags, collector_.callbacks());
        ASSERT_NE(listener_, nullptr);
    }

    // The listener's callbacks carry this object's address as their user data, so it has to stay
    // in place for as long as the listener can deliver.
    Collector collector_;
    api_listener *listener_ = nullptr;
};

// Takes each form of address through the whole life of a listener: create, prepare, checks on the
// bound socket, open, delivery, an exchange of bytes, close and destroy.
TEST_F(Tcp, ListensOnTheNamedHostAndDeliversRequests)
{
    struct Row {
        const char *name;
        const char *address;
        uint32_t flags;
        const char *bound;
        const char *path;
        bool reachable_on_other_loopback; // 127.0.0.2
    };
    static constexpr Row rows[] = {
        {"http on loopback only", "http://127.0.0.1:{port}", API_CONN_HTTP, "127.0.0.1", nullptr,
         false},
        {"http by name", "http://localhost:{port}", API_CONN_HTTP, "127.0.0.1", nullptr, false},
        {"http on every interface", "http:*:{port}", API_CONN_HTTP, "0.0.0.0", nullptr, true},
        {"raw with empty host", "tcp::{port}", API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN,
         "0.0.0.0", "tcp:", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int port = free_port();
        // Must be in place before prepare, which logs the "Created server fd" message looked for
        // below.
        log_recorder log;
        std::string address = with_port(row.address, port);
        Create(address, 80, row.flags);
        GError *err = nullptr;
        ASSERT_EQ(api_listener_prepare(listener_, &err), 0) << (err ? err->message : "");
        int fd = inst()->fd;
        EXPECT_EQ(bound_ip(fd), row.bound);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(log.has(G_LOG_LEVEL_MESSAGE,
                            "Created server fd " + std::to_string(fd) + " for " + address));
        // The accept queue is as deep as the system allows.
        tcp_info info{};
        // getsockopt rewrites len with the number of bytes it filled in, which is how the test
        // tells below whether tcpi_sacked was reported. For a listening socket Linux puts the
        // backlog limit in that field.
        socklen_t len = sizeof(info);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        // qemu-user reads every TCP option as an int: only the record's
        // first word comes back, without the backlog.
        if (len >= offsetof(tcp_info, tcpi_sacked) + sizeof info.tcpi_sacked)
            EXPECT_EQ(info.tcpi_sacked, static_cast<uint32_t>(SOMAXCONN));
        else
            EXPECT_TRUE(apiutil_test::emulated()) << "TCP_INFO gave " << len << " bytes";
        // The socket has to be prepared first; opening is what puts it under watch in the main
        // loop, so that run_until below can see a delivery.
        ASSERT_EQ(api_listener_open(listener_, nullptr), 0);

        int c = connect_tcp("127.0.0.1", port);
        ASSERT_GE(c, 0);
        ASSERT_TRUE(run_until([&] { return !collector_.requests.empty(); }));
        apireq *r = collector_.requests.back();
        EXPECT_EQ(r->conn_flags, row.flags);
        if (row.path)
            EXPECT_STREQ(r->path, row.path);
        else
            EXPECT_EQ(r->path, nullptr);
        // Accepted connections do not take over the non-blocking mode.
        EXPECT_EQ(fcntl(r->fd, F_GETFL) & O_NONBLOCK, 0);
        // Bytes written to the request's descriptor must come out at the client, which shows that
        // the request holds the accepted end of this very connection.
        ASSERT_EQ(write(r->fd, "pong", 4), 4);
        char got[4];
        ASSERT_EQ(read(c, got, 4), 4);
        EXPECT_EQ(std::string(got, 4), "pong");
        // Freed by hand, so the pointer must also leave the vector, or the collector would free it
        // a second time. An empty vector is also what the next wait for a delivery starts from.
        apireq_free(r);
        collector_.requests.pop_back();
        close(c);

        int other = connect_tcp("127.0.0.2", port);
        EXPECT_EQ(other >= 0, row.reachable_on_other_loopback);
        if (other >= 0) {
            // The content of this request does not matter, but it has to be taken in before the
            // row ends: left over, it would satisfy the next row's wait before that row's own
            // connection was delivered.
            ASSERT_TRUE(run_until([&] { return !collector_.requests.empty(); }));
            close(other);
            apireq_free(collector_.requests.back());
            collector_.requests.pop_back();
        }
        api_listener_close(listener_, nullptr);
        // The instance can still be read after the close, with fd back at -1, but not after the
        // destroy that follows.
        EXPECT_EQ(inst()->fd, -1);
        api_listener_destroy(&listener_);
    }
}

// Whether this machine has an IPv6 loopback to listen on.
bool have_ipv6_loopback()
{
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the kernel picks a free one and a busy port cannot be mistaken for
    // a missing loopback. The socket call above already fails where the kernel has no IPv6 at all.
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// The counterpart of connect_tcp for ::1, with the same result: a descriptor the caller closes, or
// -1.
int connect_tcp6(int port)
{
    int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// A bracketed IPv6 address listens there, and only there.
TEST_F(Tcp, ListensOnAnIPv6Address)
{
    if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    struct Row {
        const char *name;
        const char *address;
        uint32_t flags;
        const char *path;
    };
    // The brackets keep the colons of the address apart from the one before the port. Both rows
    // name a port, so the default of 80 passed to Create does not come into play.
    static constexpr Row rows[] = {
        {"http", "http://[::1]:{port}", API_CONN_HTTP, nullptr},
        {"raw", "tcp:[::1]:{port}", API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN, "tcp:"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int port = free_port();
        Create(with_port(row.address, port), 80, row.flags);
        GError *err = nullptr;
        ASSERT_EQ(api_listener_prepare(listener_, &err), 0) << (err ? err->message : "");
        sockaddr_in6 bound{};
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(inst()->fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
        EXPECT_EQ(bound.sin6_family, AF_INET6);
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&bound.sin6_addr));
        EXPECT_EQ(ntohs(bound.sin6_port), port);
        ASSERT_EQ(api_listener_open(listener_, nullptr), 0);

        int c = connect_tcp6(port);
        ASSERT_GE(c, 0);
        ASSERT_TRUE(run_until([&] { return !collector_.requests.empty(); }));
        apireq *r = collector_.requests.back();
        EXPECT_EQ(r->conn_flags, row.flags);
        if (row.path)
            EXPECT_STREQ(r->path, row.path);
        else
            EXPECT_EQ(r->path, nullptr);
        ASSERT_EQ(write(r->fd, "pong", 4), 4);
        char got[4];
        ASSERT_EQ(read(c, got, 4), 4);
        EXPECT_EQ(std::string(got, 4), "pong");
        apireq_free(r);
        collector_.requests.pop_back();
        close(c);
        // Not on the IPv4 loopback.
        EXPECT_LT(connect_tcp("127.0.0.1", port), 0);
        api_listener_close(listener_, nullptr);
        api_listener_destroy(&listener_);
    }
}

// Uses a real client: curl runs as a child process while the test plays the server. The listener
// hands over the connection with the request still unread, so the test reads the head from the
// request's descriptor itself and writes the answer there.
TEST_F(Tcp, CurlGetsTheAnswerWrittenToTheRequest)
{
    if (!g_file_test("/usr/bin/curl", G_FILE_TEST_IS_EXECUTABLE))
        GTEST_SKIP() << "curl is not installed";
    int port = free_port();
    Create("http://127.0.0.1:" + std::to_string(port), 80, API_CONN_HTTP);
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    ASSERT_EQ(api_listener_open(listener_, nullptr), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/x?format=simple";
    // The -0 asks for HTTP/1.0, which the check of the request line expects. The --noproxy option
    // stops proxy settings in the environment from diverting the call, and --max-time ends curl if
    // no answer comes.
    const char *argv[] = {"/usr/bin/curl", "-s",   "--max-time", "20", "--noproxy", "*", "-0",
                          url.c_str(),     nullptr};
    GPid pid;
    int out_fd = -1;
    GError *err = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid below, which needs its exit
    // status. The pipe in out_fd belongs to the test, which closes it.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                         &out_fd, nullptr, &err))
        << err->message;
    ASSERT_TRUE(run_until([&] { return !collector_.requests.empty(); }));
    apireq *r = collector_.requests.back();
    std::string head;
    char buf[1024];
    // TCP may split the head over several reads, so they are joined until the blank line that ends
    // it. A read of 0 means that curl hung up early, and fails the test.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(r->fd, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        head.append(buf, static_cast<size_t>(n));
    }
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(head.rfind("GET /api/x?format=simple HTTP/1.0\r\n", 0), 0u) << head;
    // The length 5 counts "ok=1" and its newline. The terminating zero of the array is not part of
    // the answer, hence the sizeof less one.
    const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nok=1\n";
    ASSERT_EQ(write(r->fd, answer, sizeof(answer) - 1), static_cast<ssize_t>(sizeof(answer) - 1));
    apireq_free(r);
    collector_.requests.pop_back();
    std::string out;
    // Reads up to the end of the pipe before waiting for the child: a child blocked on a full pipe
    // would never exit.
    for (;;) {
        ssize_t n = read(out_fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(out_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    EXPECT_EQ(out, "ok=1\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Tcp, PrepareFailuresAreCodeMinusOneInTheTcpDomain)
{
    int busy_port = free_port();
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy_port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // Listening makes the port truly busy: on Linux, SO_REUSEADDR can get a bind past a socket
    // that is merely bound, but not past one that listens.
    ASSERT_EQ(listen(holder, 1), 0);
    std::string busy = "http://127.0.0.1:" + std::to_string(busy_port);

    struct Row {
        const char *name;
        std::string address;
        int default_port;
        std::string reason; // system error text, empty: any
    };
    // 70000 is above 65535, the highest port. The last host lies in a range reserved for
    // documentation, so no interface should carry it and the bind itself fails. The resolver's
    // wording is left open by an empty reason.
    const Row rows[] = {
        {"tcp without a port", "tcp:somehost", 0, "Invalid argument"},
        {"port beyond 16 bits", "tcp::70000", 0, "Invalid argument"},
        {"no colon at all", "localhost", 80, "Invalid argument"},
        {"port already bound", busy, 80, "Address already in use"},
        {"host that does not resolve",
         "http://"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid:8080",
         80, ""},
        {"host not on this machine", "http://192.0.2.1:8080", 80,
         "Cannot assign requested address"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        log_recorder log;
        Create(row.address, row.default_port, API_CONN_HTTP);
        GError *err = nullptr;
        EXPECT_EQ(api_listener_prepare(listener_, &err), -1);
        ASSERT_NE(err, nullptr);
        // Checked both by name and through the function, so that callers comparing against either
        // one agree on the domain.
        EXPECT_EQ(err->domain, g_quark_from_string("TCP"));
        EXPECT_EQ(err->domain, _api_listener_tcp_quark());
        EXPECT_EQ(err->code, -1);
        std::string msg = err->message;
        // The whole message is the "TCP: " prefix, the address as it was given, the system's
        // reason and a newline.
        std::string head = "TCP: Could not create socket " + row.address + ": ";
        EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
        if (!row.reason.empty()) {
            EXPECT_EQ(msg, head + row.reason + "\n");
        }
        EXPECT_EQ(msg.back(), '\n');
        // Skipping 5 characters drops "TCP: ", since the log carries the same text behind a prefix
        // of its own.
        EXPECT_TRUE(log.has(kLevelInternal, "Failed to create tcpserver: " + msg.substr(5)));
        // A failed prepare must leave no descriptor behind, which is why the listener can be
        // destroyed here without a close.
        EXPECT_EQ(inst()->fd, -1);
        g_error_free(err);
        api_listener_destroy(&listener_);
    }
    close(holder);
}

// The address has no port and the default is 0, so prepare fails and open finds no descriptor to
// work with. Its error code is -5, apart from the -1 of prepare. The listener is left to TearDown,
// which thereby also closes one that was never opened.
TEST_F(Tcp, OpenWithoutADescriptorFails)
{
    Create("tcp:x", 0, API_CONN_RAW);
    log_recorder log;
    EXPECT_EQ(api_listener_prepare(listener_, nullptr), -1);
    GError *err = nullptr;
    EXPECT_EQ(api_listener_open(listener_, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->domain, _api_listener_tcp_quark());
    EXPECT_EQ(err->code, -5);
    EXPECT_STREQ(err->message, "TCP: Failed to open io channel");
    EXPECT_TRUE(log.has(kLevelInternal, "Failed to open tcp listener: Failed to open io channel"));
    g_error_free(err);
}

// Passed sockets laid out by hand as the service manager would: 3 listens on
// 127.0.0.1:p1, 4 on every interface at p2, 5 is bound to p3 without
// listening, 6 is a Unix socket.
TEST_F(Tcp, AdoptsAPassedListeningSocketOnItsPort)
{
    // Picked before the fork because the rows' addresses name them. Each child binds the ports
    // anew, and its exit releases them for the next row.
    int p1 = free_port(), p2 = free_port(), p3 = free_port();
    struct Row {
        const char *name;
        std::string address;
        int expected; // the adopted descriptor, -1: a socket of its own
    };
    // The rows set out when a passed socket is taken: it must listen, its port must match, and its
    // address must match unless the listener asks for the wildcard, which accepts any address on
    // that port.
    const Row rows[] = {
        {"named host and port", "http://127.0.0.1:" + std::to_string(p1), 3},
        {"wildcard takes any address on the port", "tcp::" + std::to_string(p1), 3},
        {"wildcard socket for a wildcard address", "http:*:" + std::to_string(p2), 4},
        {"other host, same port", "http://127.0.0.2:" + std::to_string(p1), -1},
        {"not listening", "tcp::" + std::to_string(p3), -1},
        {"other port", "tcp::" + std::to_string(free_port()), -1},
    };
    std::string unix_path = path("other.sock");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The exit code tells the parent how far the child came: 20 to 23 for the setup, 1 for the
        // wrong descriptor, 2 for missing descriptor flags, 3 for an adoption that should not have
        // happened.
        int rc = run_in_child([&]() -> int {
            // Puts a socket on an exact number. When it is already there, dup2 would do nothing
            // and the close would lose the socket, hence the test. Clearing the descriptor flags
            // removes close-on-exec, so finding it set later shows that the listener did it.
            auto place = [](int fd, int target) {
                if (fd != target) {
                    dup2(fd, target);
                    close(fd);
                }
                fcntl(target, F_SETFD, 0);
            };
            // Gives up whatever the child inherited on 3 to 6; the parent's own descriptors are
            // not affected.
            for (int i = 3; i < 7; i++)
                close(i);
            int s3 = socket(AF_INET, SOCK_STREAM, 0);
            int s4 = socket(AF_INET, SOCK_STREAM, 0);
            int s5 = socket(AF_INET, SOCK_STREAM, 0);
            int s6 = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(p1));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(s3, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(s3, 8)) return 20;
            a.sin_port = htons(static_cast<uint16_t>(p2));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            if (bind(s4, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(s4, 8)) return 21;
            a.sin_port = htons(static_cast<uint16_t>(p3));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(s5, reinterpret_cast<sockaddr *>(&a), sizeof(a))) return 22;
            sockaddr_un u{};
            u.sun_family = AF_UNIX;
            strncpy(u.sun_path, unix_path.c_str(), sizeof(u.sun_path) - 1);
            // Every row's child binds the same path, and the socket file outlives the child that
            // made it. Without the unlink the next bind would fail because the address is in use.
            unlink(unix_path.c_str());
            if (bind(s6, reinterpret_cast<sockaddr *>(&u), sizeof(u)) || listen(s6, 8)) return 23;
            // Move them above 6 first, so no placement overwrites another.
            int t3 = fcntl(s3, F_DUPFD, 10), t4 = fcntl(s4, F_DUPFD, 10);
            int t5 = fcntl(s5, F_DUPFD, 10), t6 = fcntl(s6, F_DUPFD, 10);
            close(s3), close(s4), close(s5), close(s6);
            place(t3, 3), place(t4, 4), place(t5, 5), place(t6, 6);
            // These follow the systemd convention: passed descriptors start at 3, so a count of 4
            // covers 3 to 6, and the pid must be that of the receiving process. That is why they
            // are set in the child, after the fork.
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
            setenv("LISTEN_FDS", "4", 1);

            log_recorder log;
            Collector collector;
            api_listener *l = api_listener_tcp_create(row.address.c_str(), 80, API_CONN_HTTP,
                                                      collector.callbacks());
            int prepared = api_listener_prepare(l, nullptr);
            int fd = static_cast<api_listener_tcp *>(l->priv)->fd;
            int result = 0;
            // An adopted socket must have been made close-on-exec and non-blocking, neither of
            // which the setup above did.
            if (row.expected >= 0) {
                if (prepared != 0 || fd != row.expected)
                    result = 1;
                else if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC) || !(fcntl(fd, F_GETFL) & O_NONBLOCK))
                    result = 2;
            } else if (fd >= 3 && fd <= 6) {
                // Whether prepare succeeded is not judged here. In the row for p3, descriptor 5
                // already holds the port, so a socket of the listener's own may be refused; what
                // counts is that no passed one was taken.
                result = 3;
            }
            api_listener_destroy(&l);
            return result;
        });
        EXPECT_EQ(rc, 0);
    }
}

// A listener that runs out of descriptors stops watching for a moment
// instead of spinning on the connection waiting in its backlog, and takes
// that connection once descriptors are free again.
TEST_F(Tcp, StreamListenersPauseWhileDescriptorsRunOut)
{
    struct Row {
        const char *name;
        bool tcp;
    };
    static constexpr Row rows[] = {{"tcp", true}, {"unix socket", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string sock = path("pause.sock");
        // The checks run in the child and report by exit code, from 10 to 17 in the order of the
        // steps, so the code names the step that failed.
        int rc = run_in_child([&]() -> int {
            log_recorder log;
            Collector collector;
            int port = free_port();
            api_listener *l =
                row.tcp
                    ? api_listener_tcp_create(("tcp://127.0.0.1:" + std::to_string(port)).c_str(),
                                              0, API_CONN_HTTP, collector.callbacks())
                    : api_listener_uds_create(dir_.c_str(), sock.c_str(), nullptr, nullptr,
                                              API_CONN_HTTP, collector.callbacks());
            if (api_listener_prepare(l, nullptr) != 0 || api_listener_open(l, nullptr) != 0)
                return 10;
            // The two kinds of listener keep these fields in different types, so pointers let both
            // rows share the steps below. Watching shows as watch set and retry 0, pausing as
            // watch 0 and retry set, closed as both 0. The pointers end with the listener.
            unsigned *watch = row.tcp ? &static_cast<api_listener_tcp *>(l->priv)->watch
                                      : &static_cast<apiutil::api_listener_uds *>(l->priv)->watch;
            unsigned *retry = row.tcp ? &static_cast<api_listener_tcp *>(l->priv)->retry
                                      : &static_cast<apiutil::api_listener_uds *>(l->priv)->retry;
            // The client needs a descriptor too, so it connects before they run out. The main loop
            // is not run in between, which leaves the connection waiting in the backlog.
            int c;
            if (row.tcp) {
                c = connect_tcp("127.0.0.1", port);
            } else {
                c = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un u{};
                u.sun_family = AF_UNIX;
                strncpy(u.sun_path, sock.c_str(), sizeof(u.sun_path) - 1);
                if (connect(c, reinterpret_cast<sockaddr *>(&u), sizeof(u)) != 0) c = -1;
            }
            if (c < 0) return 11;
            rlimit saved;
            getrlimit(RLIMIT_NOFILE, &saved);
            std::vector<int> fillers = use_up_descriptors();

            if (!run_until([&] { return log.count(kLevelInternal, "accept failed") > 0; }))
                return 12;
            if (*watch != 0 || *retry == 0 || !collector.requests.empty()) return 13;
            // Paused: looking again and again does not retry the accept each
            // time (a spinning listener would log once per look).
            for (int i = 0; i < 50; i++)
                g_main_context_iteration(nullptr, FALSE);
            if (log.count(kLevelInternal, "accept failed") > 3) return 14;
            setrlimit(RLIMIT_NOFILE, &saved);
            for (int fd : fillers)
                close(fd);
            // No new connection is made: the one that waited through the shortage has to arrive,
            // once the pending retry brings the watch back.
            if (!run_until([&] { return !collector.requests.empty(); })) return 15;
            if (log.count(kLevelInternal, "accept failed") > 3 || *watch == 0 || *retry != 0)
                return 16;
            close(c);
            api_listener_close(l, nullptr);
            if (*watch != 0 || *retry != 0) return 17;
            api_listener_destroy(&l);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// A resume is pending when the listener is closed, and it must neither outlive the close nor put
// the watch back.
TEST_F(Tcp, CloseDuringAPauseCancelsTheResume)
{
    int rc = run_in_child([&]() -> int {
        log_recorder log;
        Collector collector;
        int port = free_port();
        api_listener *l = api_listener_tcp_create(("tcp::" + std::to_string(port)).c_str(), 0,
                                                  API_CONN_HTTP, collector.callbacks());
        if (api_listener_prepare(l, nullptr) != 0 || api_listener_open(l, nullptr) != 0) return 10;
        auto *inst = static_cast<api_listener_tcp *>(l->priv);
        int c = connect_tcp("127.0.0.1", port);
        std::vector<int> fillers = use_up_descriptors();
        // A nonzero retry means the accept has failed and the listener is pausing. The descriptors
        // stay used up from here on, until the child exits.
        if (!run_until([&] { return inst->retry != 0; })) return 11;
        api_listener_close(l, nullptr);
        if (inst->retry != 0 || inst->watch != 0 || inst->channel) return 12;
        // The cancelled resume must not fire on the closed listener.
        bool fired = false;
        // Three times the pause is long enough for a resume that was not cancelled to have run,
        // and it would show as a nonzero watch below.
        g_timeout_add(
            3 * apiutil::kAcceptPauseMs,
            [](gpointer p) -> gboolean {
                *static_cast<bool *>(p) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
        run_until([&] { return fired; });
        if (inst->watch != 0) return 13;
        close(c);
        api_listener_destroy(&l);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Accepts that fail for want of descriptors are reported at most once a
// second, the next report counting the ones in between; a failure of
// another kind is reported each time.
TEST_F(Tcp, ExhaustedAcceptsAreReportedOnceASecond)
{
    // Calls the watch handler directly instead of going through an open listener, whose pause
    // after a failure would keep the failures from following each other closely.
    int rc = run_in_child([&]() -> int {
        // An earlier report of this process must be over a second old.
        g_usleep(1100 * 1000);
        log_recorder log;
        int port = free_port();
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 4) != 0)
            return 10;
        int c = connect_tcp("127.0.0.1", port);
        if (c < 0) return 11;
        // Made before the descriptors run out. The channel does not close the descriptor when it
        // is released, so lfd is closed separately at the end.
        GIOChannel *ch = g_io_channel_unix_new(lfd);
        Collector collector;
        api_listener_callbacks *cbs = collector.callbacks();
        std::vector<int> fillers = use_up_descriptors();
        // Of the 50 failures the first is reported and 49 are held back, which is the number the
        // next report has to name.
        for (int i = 0; i < 50; i++)
            api_listener_socket_on_iowatch(ch, G_IO_IN, cbs, API_CONN_HTTP);
        if (log.count(kLevelInternal, "accept failed") != 1) return 12;
        // Waits past the second in which reports are held back, so that the next failure is
        // reported again.
        g_usleep(1100 * 1000);
        api_listener_socket_on_iowatch(ch, G_IO_IN, cbs, API_CONN_HTTP);
        // Still one, because the second report carries the longer text with the count, which is
        // looked up separately below.
        if (log.count(kLevelInternal, "accept failed") != 1) return 13;
        if (!log.has(kLevelInternal, "accept failed (and 49 more times since the last report)"))
            return 14;
        for (int fd : fillers)
            close(fd);
        if (!collector.requests.empty()) return 15;
        // No listener was given these callbacks, so the test destroys them itself.
        api_listener_callbacks_destroy(&cbs);
        g_io_channel_unref(ch);
        close(lfd);
        close(c);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace

namespace
{

using namespace listener_test;

// A listening socket that stops listening reports hang-up for ever, and
// every accept on it fails: the listener must back off, not spin.
TEST_F(Tcp, SocketThatStopsListeningDoesNotSpin)
{
    int port = free_port();
    Create("tcp://127.0.0.1:" + std::to_string(port), 0, API_CONN_HTTP);
    ASSERT_EQ(api_listener_prepare(listener_, nullptr), 0);
    ASSERT_EQ(api_listener_open(listener_, nullptr), 0);
    log_recorder log;
    // On Linux this ends the listening but leaves the descriptor open, so the watch stays on a
    // valid number and wakes up with a hang-up.
    ASSERT_EQ(shutdown(inst()->fd, SHUT_RDWR), 0);
    ASSERT_TRUE(run_until([&] { return log.count(kLevelInternal, "accept failed") > 0; }));
    // The same paused state as in a shortage of descriptors. The retry is still pending when the
    // test ends, and TearDown's close cancels it.
    EXPECT_EQ(inst()->watch, 0u);
    EXPECT_NE(inst()->retry, 0u);
    for (int i = 0; i < 50; i++)
        g_main_context_iteration(nullptr, FALSE);
    // This kind of failure is logged each time, so a spinning listener would add about one line
    // for each of the 50 looks. Up to three leaves room for a retry or two falling due meanwhile.
    EXPECT_LE(log.count(kLevelInternal, "accept failed"), 3);
    EXPECT_TRUE(collector_.requests.empty());
}

} // namespace
