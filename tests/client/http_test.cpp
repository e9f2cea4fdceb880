// HTTP client calls against small loopback and Unix-socket peers of the
// test: the heads byte for byte, raw TCP, and the endpoints refused before
// any connection.

#include "client/client.h"
#include "client_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using clitest::http_answer;
using clitest::log_recorder;
using clitest::request;
using clitest::stream_peer;
using clitest::temp_dir;

// Each test gets a fresh directory, a "svc" row in the prefix table and a descriptor count taken
// before its body. The peers and requests are locals of the bodies, so they are gone when TearDown
// counts again, and a difference points at a descriptor the call left open.
struct Http : ::testing::Test {
    temp_dir dir;
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        api_client_register_prefix("svc", "/run/apiutil/svc.sock", "/api/svc");
        // Counted last, so that descriptors opened by the set-up itself are not taken for a leak.
        fds = clitest::open_fd_count();
    }
    void TearDown() override
    {
        // Drops the "svc" row, so that no other test in the process finds it.
        api_client_done();
        EXPECT_EQ(clitest::open_fd_count(), fds) << "a call leaked a descriptor";
    }
    int fds = 0;
};

// The copy lives in the request's own pool, so the text needs no release of its own. The length
// leaves out the terminating zero, and the text must not be null because strlen reads it.
void set_text(apireq *req, const char *text)
{
    req->request_buf = nb_strdup(&req->mem, text);
    req->request_len = static_cast<int32_t>(strlen(text));
}

TEST_F(Http, HeadsAreSentByteForByte)
{
    struct row {
        const char *name;
        bool unix_socket;
        const char *endpoint_rest; // after the scheme and host ("" = none)
        const char *prefix;
        const char *method;
        const char *path; // the request's own path
        const char *text;
        const char *expected; // with HOST standing for the Host line's value
    };
    // Two rows pass the prefix "nosuch" and still expect success: looking it up would fail the
    // call, so they show that without a URL or request path the prefix is not used. GETX beside
    // GET shows that the whole method name is compared, not its first three letters. The lengths
    // count the text's bytes: "format=simple&action=Get" has 24 and its line feed makes 25.
    static constexpr row kRows[] = {
        {"http with a path, no prefix, no method", false, "/api/x", nullptr, nullptr, nullptr,
         "{\"A\": {}}",
         "POST /api/x HTTP/1.0\r\nHost: HOST\r\nContent-Length: 9\r\n"
         "Content-Type: application/json\r\n\r\n{\"A\": {}}"},
        {"http without a path sends / and looks no prefix up", false, "", "nosuch", nullptr,
         nullptr, "x",
         "POST / HTTP/1.0\r\nHost: HOST\r\nContent-Length: 1\r\n"
         "Content-Type: application/json\r\n\r\nx"},
        {"http with a prefix takes the row's URL path", false, "/ignored", "svc", nullptr, nullptr,
         "x",
         "POST /api/svc HTTP/1.0\r\nHost: HOST\r\nContent-Length: 1\r\n"
         "Content-Type: application/json\r\n\r\nx"},
        {"http with a prefix prefers the request's path", false, "/ignored", "svc", nullptr,
         "/own/path", "x",
         "POST /own/path HTTP/1.0\r\nHost: HOST\r\nContent-Length: 1\r\n"
         "Content-Type: application/json\r\n\r\nx"},
        {"GET has no length and type lines", false, "/q", nullptr, "GET", nullptr, "",
         "GET /q HTTP/1.0\r\nHost: HOST\r\n\r\n"},
        {"GETX has both", false, "/q", nullptr, "GETX", nullptr, "",
         "GETX /q HTTP/1.0\r\nHost: HOST\r\nContent-Length: 0\r\n"
         "Content-Type: application/json\r\n\r\n"},
        {"unix without a request path sends / and looks no prefix up", true, "", "nosuch", nullptr,
         nullptr, "format=simple&action=Get\n",
         "POST / HTTP/1.0\r\nHost: localhost\r\nContent-Length: 25\r\n"
         "Content-Type: application/json\r\n\r\nformat=simple&action=Get\n"},
        {"unix with a prefix found sends the request's path", true, "", "svc", nullptr,
         "/api/svc/Get", "x",
         "POST /api/svc/Get HTTP/1.0\r\nHost: localhost\r\nContent-Length: 1\r\n"
         "Content-Type: application/json\r\n\r\nx"},
        {"unix without a prefix uses the request's path", true, "", nullptr, "PUT", "/p/q", "{}",
         "PUT /p/q HTTP/1.0\r\nHost: localhost\r\nContent-Length: 2\r\n"
         "Content-Type: application/json\r\n\r\n{}"},
        {"unix with a complete HTTP request sends it unchanged", true, "", "svc", nullptr, nullptr,
         "GET /api/svc/List HTTP/1.0\r\n\r\n", "GET /api/svc/List HTTP/1.0\r\n\r\n"},
        {"unix with neither text nor path", true, "", nullptr, nullptr, nullptr, nullptr,
         "POST / HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\n"
         "Content-Type: application/json\r\n\r\n"},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        std::string sock = dir.file("http.sock");
        // Both branches yield a temporary of the same type, which C++17 constructs directly in
        // peer, so the peer is neither copied nor moved. It lives for one row only.
        stream_peer peer = r.unix_socket
                               ? stream_peer(sock, stream_peer::mode::http, http_answer("{}\n"))
                               : stream_peer(stream_peer::mode::http, http_answer("{}\n"));
        ASSERT_TRUE(peer.ok());
        std::string host = "127.0.0.1:" + std::to_string(peer.port());
        // The Unix form carries nothing but the socket path, so endpoint_rest is ignored for those
        // rows and a URL path can come only from the request.
        std::string endpoint = r.unix_socket ? "unix:" + sock : "http://" + host + r.endpoint_rest;

        request req;
        // A null text leaves request_buf and request_len as the request was created, which differs
        // from the empty text of the GET rows.
        if (r.text) set_text(req.get(), r.text);
        // The fields are plain char pointers, hence the casts. They point at literals that outlive
        // the request, and a null method is what makes the client fall back to POST.
        req->method = const_cast<char *>(r.method);
        req->path = const_cast<char *>(r.path);
        api_client_call_device(req.get(), endpoint.c_str(), r.prefix);

        EXPECT_EQ(req->api_error, API_ERR_NONE);
        EXPECT_EQ(req.answer(), "{}\n");
        // Compared for equality, so an additional flag fails the test as much as a missing one.
        EXPECT_EQ(req->conn_flags, static_cast<uint32_t>(API_CONN_HTTP));
        std::string expected = r.expected;
        size_t at = expected.find("HOST");
        if (at != std::string::npos) expected.replace(at, 4, host);
        EXPECT_EQ(peer.received(), expected);
    }
}

TEST_F(Http, RawTcpSendsTheTextAloneAndReadsUntilThePeerCloses)
{
    // The answer has line feeds inside and no length anywhere, so only the peer's close can tell
    // the client that it is complete.
    stream_peer peer(stream_peer::mode::raw, "{\n  \"done\": true\n}\n");
    ASSERT_TRUE(peer.ok());
    std::string endpoint = "tcp:127.0.0.1:" + std::to_string(peer.port());
    request req;
    set_text(req.get(), "{\"Get\": {}}");
    // "svc" is registered with a URL path, yet neither that path nor a head may show up in what
    // the peer received.
    api_client_call_device(req.get(), endpoint.c_str(), "svc");
    EXPECT_EQ(req->api_error, API_ERR_NONE);
    EXPECT_EQ(peer.received(), "{\"Get\": {}}");
    EXPECT_EQ(req.answer(), "{\n  \"done\": true\n}\n");
    EXPECT_EQ(req->conn_flags,
              static_cast<uint32_t>(API_CONN_RAW | API_CONN_NO_HEAD | API_CONN_SHUTDOWN));
}

// A raw peer writes no head, so its answer is body from the first byte (a
// blank line in it included) unless it begins like a status line.
TEST_F(Http, RawAnswersHaveAHeadOnlyWhenTheyBeginWithAStatusLine)
{
    struct row {
        const char *name;
        const char *wire;
        int error;
        const char *msg; // null: none
        const char *body;
    };
    // The two status-line rows lose their head and the others keep each byte. The 500 row fails
    // the call but still leaves the page's body readable, while an empty answer counts as no
    // answer and gets a different error code.
    static constexpr row kRows[] = {
        {"a blank line in a raw answer is body", "a=1\r\n\r\nb=2\n", API_ERR_NONE, nullptr,
         "a=1\r\n\r\nb=2\n"},
        {"a raw answer shorter than a status line", "ok", API_ERR_NONE, nullptr, "ok"},
        {"an HTTP answer on a raw connection", "HTTP/1.0 200 OK\r\n\r\nx=1\n", API_ERR_NONE,
         nullptr, "x=1\n"},
        {"an error page on a raw connection", "HTTP/1.0 500 Server Error\r\n\r\n<HTML>",
         API_ERR_ACTION, "HTTP/1.0 500 Server Error", "<HTML>"},
        {"nothing at all", "", API_ERR_ACTION_RECEIVER, "No API response", ""},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        stream_peer peer(stream_peer::mode::raw, r.wire);
        ASSERT_TRUE(peer.ok());
        std::string endpoint = "tcp:127.0.0.1:" + std::to_string(peer.port());
        request req;
        set_text(req.get(), "x=1");
        api_client_call_device(req.get(), endpoint.c_str(), nullptr);
        EXPECT_EQ(req->api_error, r.error);
        // EXPECT_STREQ takes null pointers: two nulls are equal, and null differs from an empty
        // string. A row with a null msg therefore demands that no message was set.
        EXPECT_STREQ(req->error_msg, r.msg);
        EXPECT_EQ(req.answer(), r.body);
    }
}

TEST_F(Http, AnErrorPageFailsTheCallWithItsStatusLine)
{
    // The announced 9 bytes are the whole body, "<HTML>" with 6 and "404" with 3.
    stream_peer peer(stream_peer::mode::http,
                     "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9"
                     "\r\n\r\n<HTML>404");
    std::string endpoint = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    request req;
    set_text(req.get(), "x");
    api_client_call_device(req.get(), endpoint.c_str(), nullptr);
    EXPECT_EQ(req->api_error, API_ERR_ACTION);
    // The message is the status line without its line end, and the page's body stays available as
    // the answer.
    EXPECT_STREQ(req->error_msg, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(req.answer(), "<HTML>404");
}

TEST_F(Http, TheOutputBufferBecomesTheRequestText)
{
    stream_peer peer(stream_peer::mode::http, http_answer("ok"));
    request req;
    // The text goes into the output buffer and request_buf is left alone, so the client itself
    // must turn the buffer into the request text before it writes the head.
    api_outbuf(req.get(), "{}", 2);
    std::string endpoint = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    api_client_call_device(req.get(), endpoint.c_str(), nullptr);
    // The length is set by the call: the two bytes of "{}" appear here and again in the
    // Content-Length line below.
    EXPECT_EQ(req->request_len, 2);
    EXPECT_EQ(req.answer(), "ok");
    EXPECT_NE(peer.received().find("Content-Length: 2\r\n"), std::string::npos);
}

// IPv6 hosts are written in brackets, in the endpoint as in the Host line.
TEST_F(Http, IPv6EndpointsInBrackets)
{
    struct row {
        const char *name;
        bool raw;
        const char *rest; // after the address and port
        const char *expected;
    };
    static constexpr row kRows[] = {
        {"http with a path", false, "/api/x",
         "POST /api/x HTTP/1.0\r\nHost: [::1]:PORT\r\nContent-Length: 1\r\n"
         "Content-Type: application/json\r\n\r\nx"},
        {"http without a path", false, "",
         "POST / HTTP/1.0\r\nHost: [::1]:PORT\r\nContent-Length: 1\r\n"
         "Content-Type: application/json\r\n\r\nx"},
        {"raw tcp", true, "", "x"},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        stream_peer peer(stream_peer::ipv6_loopback{},
                         r.raw ? stream_peer::mode::raw : stream_peer::mode::http,
                         r.raw ? std::string("{}\n") : http_answer("{}\n"));
        if (!peer.ok()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
        std::string port = std::to_string(peer.port());
        std::string endpoint = std::string(r.raw ? "tcp:" : "http://") + "[::1]:" + port + r.rest;
        request req;
        set_text(req.get(), "x");
        api_client_call_device(req.get(), endpoint.c_str(), nullptr);
        EXPECT_EQ(req->api_error, API_ERR_NONE) << (req->error_msg ? req->error_msg : "");
        EXPECT_EQ(req.answer(), "{}\n");
        std::string expected = r.expected;
        if (size_t at = expected.find("PORT"); at != std::string::npos)
            expected.replace(at, 4, port);
        EXPECT_EQ(peer.received(), expected);
    }
}

TEST_F(Http, EndpointsThatCannotBeUsedFailBeforeAnyConnection)
{
    std::string long_endpoint = "http://127.0.0.1/" + std::string(111, 'p'); // 128 characters
    std::string long_unix = "unix:/" + std::string(108, 's');                // path of 109
    std::string max_unix = "unix:/" + std::string(107, 's');                 // path of 108
    // A port nobody listens on: bound, then closed again.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    close(probe);
    std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

    struct row {
        const char *name;
        std::string endpoint;
        const char *prefix;
        const char *msg; // null: error_msg unchanged
    };
    const row kRows[] = {
        {"another scheme", "ftp://127.0.0.1/x", nullptr, nullptr},
        {"no endpoint", "", nullptr, nullptr},
        {"endpoint of 128 characters", long_endpoint, nullptr,
         "Endpoint longer than 127 characters"},
        {"unix path of 109 characters", long_unix, nullptr,
         "Unix socket path longer than 108 characters"},
        {"unix path of 108 characters that does not exist", max_unix, nullptr, "Failed to connect"},
        {"empty host name", "http://:8080/x", nullptr, "Failed to resolve"},
        {"port out of range", "tcp:127.0.0.1:70000", nullptr, "Failed to resolve"},
        {"unclosed IPv6 bracket", "http://[::1:8080/x", nullptr, "Failed to resolve"},
        {"text after the IPv6 bracket", "tcp:[::1]x:80", nullptr, "Failed to resolve"},
        {"no IPv6 address in the brackets", "http://[localhost]:8080/x", nullptr,
         "Failed to resolve"},
        {"IPv6 port out of range", "tcp:[::1]:70000", nullptr, "Failed to resolve"},
        {"nobody listening", refused, nullptr, "Failed to connect"},
        {"missing unix socket", "unix:" + dir.file("none.sock"), nullptr, "Failed to connect"},
        {"prefix not in the table", "http://127.0.0.1:1/x", "nosuch", nullptr},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        request req;
        set_text(req.get(), "x");
        api_client_call_device(req.get(), r.endpoint.c_str(), r.prefix);
        EXPECT_EQ(req->api_error, API_ERR_ACTION_SENDER);
        EXPECT_STREQ(req->error_msg, r.msg);
        EXPECT_EQ(req->resp_start, nullptr) << "nothing was read";
    }
    request req;
    api_client_call_device(req.get(), nullptr, nullptr);
    EXPECT_EQ(req->api_error, API_ERR_ACTION_SENDER);
}

TEST_F(Http, APeerThatNeverAnswersTimesOut)
{
    // This peer accepts the request but sends nothing, so the one-second time-out has to end the
    // call.
    stream_peer peer(stream_peer::mode::silent, "");
    request req;
    apireq_set_timeout(req.get(), 1);
    set_text(req.get(), "x");
    std::string endpoint = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    api_client_call_device(req.get(), endpoint.c_str(), nullptr);
    // The request went out in full, so the receiver is blamed. A failure to connect gives
    // API_ERR_ACTION_SENDER instead.
    EXPECT_EQ(req->api_error, API_ERR_ACTION_RECEIVER);
    EXPECT_STREQ(req->error_msg, "No API response");
    EXPECT_EQ(req.answer(), "");
    // The client closed its socket after the time-out: the peer saw the end.
    EXPECT_NE(peer.received().find("\r\n\r\nx"), std::string::npos);
}

// An answer is whole only when it holds what its Content-Length announced,
// and only a header of that name announces it: a peer that closes or goes
// silent early gives an error, not a success missing fields; a header whose
// name merely ends in Content-Length, or a value that holds the text, ends
// nothing; the name is found in any case.
TEST_F(Http, AnAnswerIsReadToItsContentLengthHeader)
{
    const std::string body(10000, 'b'); // more than the first read takes
    struct row {
        const char *name;
        std::string head; // header lines after the status line
        size_t sent;      // body bytes the peer writes
        stream_peer::mode how;
        int error;
        const char *msg;
        size_t got; // body bytes the client holds
    };
    const row kRows[] = {
        {"cut short by a close", "Content-Length: 10000\r\n", 17, stream_peer::mode::http_close,
         API_ERR_ACTION_RECEIVER, "Incomplete API response", 17},
        {"cut short by silence", "Content-Length: 10000\r\n", 17, stream_peer::mode::http,
         API_ERR_ACTION_RECEIVER, "Incomplete API response", 17},
        {"an empty body announced longer", "Content-Length: 5\r\n", 0,
         stream_peer::mode::http_close, API_ERR_ACTION_RECEIVER, "Incomplete API response", 0},
        {"whole", "Content-Length: 10000\r\n", 10000, stream_peer::mode::http, API_ERR_NONE,
         nullptr, 10000},
        {"a longer name does not end the read",
         "X-Original-Content-Length: 4\r\nContent-Length: 10000\r\n", 10000,
         stream_peer::mode::http, API_ERR_NONE, nullptr, 10000},
        {"the text in a value does not end the read", "X-Note: Content-Length: 4\r\n", 10000,
         stream_peer::mode::http_close, API_ERR_NONE, nullptr, 10000},
        {"lower case", "content-length: 10000\r\n", 10000, stream_peer::mode::http, API_ERR_NONE,
         nullptr, 10000},
        {"upper case without a blank", "CONTENT-LENGTH:10000\r\n", 10000, stream_peer::mode::http,
         API_ERR_NONE, nullptr, 10000},
        {"lower case cut short", "content-length: 10000\r\n", 9000, stream_peer::mode::http_close,
         API_ERR_ACTION_RECEIVER, "Incomplete API response", 9000},
        {"no length: read to the close", "Content-Type: text/plain\r\n", 10000,
         stream_peer::mode::http_close, API_ERR_NONE, nullptr, 10000},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        stream_peer peer(r.how, "HTTP/1.0 200 OK\r\n" + r.head + "\r\n" + body.substr(0, r.sent));
        ASSERT_TRUE(peer.ok());
        std::string endpoint = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
        request req;
        apireq_set_timeout(req.get(), 2);
        set_text(req.get(), "x");
        log_recorder logs;
        api_client_call_device(req.get(), endpoint.c_str(), nullptr);
        EXPECT_EQ(req->api_error, r.error);
        EXPECT_STREQ(req->error_msg, r.msg);
        EXPECT_EQ(req.answer(), body.substr(0, r.got));
        // A whole answer is taken as soon as it is there, not after a wait.
        if (r.error == API_ERR_NONE) {
            EXPECT_FALSE(logs.contains("api_read_response: timeout"));
        }
    }
}

// The body, not the transport, makes this call fail: FaultMsg becomes error_msg, and the members
// are kept in req->fault.
TEST_F(Http, FaultBodiesBecomeActionErrors)
{
    stream_peer peer(
        stream_peer::mode::http,
        http_answer("{\n  \"Fault\": \"env:Sender\",\n  \"FaultCode\": \"ter:Action\","
                    "\n  \"FaultSubCode\": null,\n  \"FaultReason\": \"Action failed\","
                    "\n  \"FaultMsg\": \"Function 'X' not found\"\n}\n"));
    request req;
    set_text(req.get(), "x");
    std::string endpoint = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    api_client_call_device(req.get(), endpoint.c_str(), nullptr);
    EXPECT_EQ(req->api_error, API_ERR_ACTION);
    EXPECT_STREQ(req->error_msg, "Function 'X' not found");
    EXPECT_STREQ(req->fault.FaultCode, "ter:Action");
    // A JSON null leaves the pointer null; it does not become the text "null".
    EXPECT_EQ(req->fault.FaultSubCode, nullptr);
}

} // namespace

namespace
{

// A listener whose accept queue is full drops new handshakes: connecting
// must give up after the request's time-out, not the kernel's retry time.
TEST(HttpConnect, AHandshakeThatNeverCompletesFailsAfterTheTimeout)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // With a backlog of 0, Linux still queues one finished connection, so a single filler is not
    // certain to be enough and several are started.
    ASSERT_EQ(listen(lfd, 0), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    // Fill the queue with handshakes nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because connect on a full queue would otherwise stall the test itself. The
        // result is ignored: a handshake still in progress serves the purpose as well as a
        // finished one.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(f);
    }
    clitest::request req;
    apireq_set_timeout(req.get(), 1);
    set_text(req.get(), "x");
    std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    api_client_call_device(req.get(), endpoint.c_str(), nullptr);
    // The request was never sent, so the error is the sender's, unlike the time-out of a peer that
    // took the request and stayed silent.
    EXPECT_EQ(req->api_error, API_ERR_ACTION_SENDER);
    EXPECT_STREQ(req->error_msg, "Failed to connect");
    // This test does not use the Http fixture and its descriptor count, so it closes its sockets
    // itself.
    for (int f : fillers)
        close(f);
    close(lfd);
}

} // namespace
