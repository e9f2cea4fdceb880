// Client calls end to end against the library's own servers in a temp
// directory: a transfer server, a Unix-socket HTTP server, a TCP HTTP server
// and a raw TCP server, all serving the test service, with the GLib main loop
// running on a thread of its own.

#include "support/loopback.h"
#include "client_fixture.h"
#include "service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <thread>

namespace
{

using clitest::Echo;
using clitest::kEchoInfo;
using clitest::kEchoOutInfo;
using clitest::request;
using clitest::temp_dir;

using apiutil_test::free_port;

// Every server kind once for the whole suite; the main loop runs on its own
// thread so the calls can block the test thread.
class EndToEnd : public ::testing::Test
{
  protected:
    // Creates four servers over the same action table, one per transport, then starts the loop
    // thread. Each server gets its handler before it is started, so no request can meet a server
    // without one. The index is the transport number that endpoint() and kTransportNames use, so
    // the order here must match theirs.
    static void SetUpTestSuite()
    {
        dir_ = new temp_dir();
        transfer_sock_ = dir_->file("cli.sock");
        uds_sock_ = dir_->file("http.sock");
        http_port_ = free_port();
        raw_port_ = free_port();

        auto *table = const_cast<api_action_table *>(&clitest::kCliTable);
        servers_[0] = api_transfer_server_create(dir_->path.c_str(), transfer_sock_.c_str(),
                                                 nullptr, nullptr, nullptr);
        servers_[1] = api_uds_http_server_create(dir_->path.c_str(), uds_sock_.c_str(), nullptr,
                                                 nullptr, nullptr);
        // The host part between the two colons is left empty: port 8080 would give "http::8080".
        servers_[2] =
            api_uri_server_create(("http::" + std::to_string(http_port_)).c_str(), nullptr);
        servers_[3] = api_uri_server_create(("tcp::" + std::to_string(raw_port_)).c_str(), nullptr);
        for (int i = 0; i < 4; ++i) {
            ASSERT_NE(servers_[i], nullptr) << "server " << i;
            // Index 3 is the raw TCP server, whose endpoint carries no path, so its handler is
            // added under "tcp:". The other three are reached by the path /api/cli.
            api_request_add_handler(servers_[i], i == 3 ? "tcp:" : "/api/cli",
                                    api_default_service_handler, table);
            ASSERT_EQ(api_server_start(servers_[i], 4), servers_[i]);
        }
        // A null context means GLib's default one. g_idle_add in the teardown attaches to that
        // same context, which is why its callback runs on this loop's thread.
        loop_ = g_main_loop_new(nullptr, FALSE);
        loop_thread_ = new std::thread([] { g_main_loop_run(loop_); });
    }

    // The order matters: the loop is quit and its thread joined first, so nothing is dispatched
    // from it while the servers are taken down. The directory goes after the servers because their
    // socket paths lie in it.
    static void TearDownTestSuite()
    {
        // Quit from inside the loop: a quit before g_main_loop_run has begun
        // would be lost and leave the thread running.
        g_idle_add(
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        loop_thread_->join();
        delete loop_thread_;
        g_main_loop_unref(loop_);
        for (api_server *s : servers_)
            if (s) api_server_done(s);
        delete dir_;
        api_client_done();
    }

    // Gives calls with a null endpoint their way to the transfer server: the prefix "cli" stands
    // for this socket and the path /api/cli.
    void SetUp() override { api_client_register_prefix("cli", transfer_sock_.c_str(), "/api/cli"); }

    // Transport 0 yields an empty string, and the tests pass a null endpoint in its place so that
    // the prefix table decides. The Unix form names just the socket, so callers using transport 1
    // set req->path themselves.
    static std::string endpoint(int transport)
    {
        switch (transport) {
        case 1:
            return "unix:" + uds_sock_;
        case 2:
            return "http://127.0.0.1:" + std::to_string(http_port_) + "/api/cli";
        case 3:
            return "tcp:127.0.0.1:" + std::to_string(raw_port_);
        default:
            return "";
        }
    }

    // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
    // static. That also lets the loop thread's lambda use loop_ without a capture.
    static inline temp_dir *dir_ = nullptr;
    static inline std::string transfer_sock_;
    static inline std::string uds_sock_;
    static inline int http_port_ = 0;
    static inline int raw_port_ = 0;
    // Starts out all null, so the teardown can skip an entry whose server was not created.
    static inline api_server *servers_[4] = {};
    static inline GMainLoop *loop_ = nullptr;
    static inline std::thread *loop_thread_ = nullptr;
};

// Indexed by transport number, in the order of servers_ and of the cases in endpoint().
constexpr const char *kTransportNames[] = {"transfer socket", "Unix HTTP", "TCP HTTP", "raw TCP"};

struct format_row {
    const char *name;
    uint32_t format;
};
constexpr format_row kFormats[] = {
    {"simple", API_FORMAT_SIMPLE},
    {"JSON", API_FORMAT_JSON},
    {"JSON-RPC", API_FORMAT_JSONRPC},
    {"Google-JSON", API_FORMAT_GOOGLEJSON},
};

// Makes 16 calls, four formats over each of four transports, with a fresh request and a zeroed
// output record each time so that nothing carries over from the call before.
TEST_F(EndToEnd, EveryFormatOverEveryTransport)
{
    for (int transport = 0; transport < 4; ++transport) {
        for (const format_row &f : kFormats) {
            SCOPED_TRACE(std::string(kTransportNames[transport]) + ", " + f.name);
            request req;
            apireq_set_response_format(req.get(), f.format);
            apireq_set_timeout(req.get(), 10);
            if (transport == 1)
                req->path = const_cast<char *>("/api/cli"); // a Unix endpoint has no path
            // The quotes and the line feed have to survive each format's quoting on the way out
            // and back. The service adds one to the count, so 42 for 41 shows that the value came
            // from an answer and is not the input seen again.
            Echo in{const_cast<char *>("hi \"there\"\nline"), 41};
            Echo out{};
            // Kept in a named string because the call receives its c_str(), which must stay valid
            // until the call returns.
            std::string ep = transport == 0 ? std::string() : endpoint(transport);
            int rc = api_client_call(req.get(), transport == 0 ? nullptr : ep.c_str(), &in,
                                     &kEchoInfo, &out, &kEchoOutInfo);
            EXPECT_EQ(rc, API_ERR_NONE) << (req->error_msg ? req->error_msg : "") << "\n"
                                        << req.answer();
            EXPECT_STREQ(out.text, in.text);
            EXPECT_EQ(out.count, 42);
        }
    }
}

// Calls the failing action in each format over each transport. The error message is expected in
// all of them, while the fault's own strings are checked just for the formats that carry the
// record.
TEST_F(EndToEnd, FaultAnswersBecomeActionErrorsWithTheFaultsStrings)
{
    struct row {
        const char *name;
        uint32_t format;
        bool fault_copied; // Google-JSON errors carry no fault record
    };
    static constexpr row kRows[] = {
        {"JSON fault", API_FORMAT_JSON, true},
        {"simple fault", API_FORMAT_SIMPLE, true},
        {"JSON-RPC error with its fault", API_FORMAT_JSONRPC, true},
        {"Google-JSON error", API_FORMAT_GOOGLEJSON, false},
    };
    for (int transport = 0; transport < 4; ++transport) {
        for (const row &r : kRows) {
            SCOPED_TRACE(std::string(kTransportNames[transport]) + ", " + r.name);
            request req;
            apireq_set_response_format(req.get(), r.format);
            apireq_set_timeout(req.get(), 10);
            if (transport == 1) req->path = const_cast<char *>("/api/cli");
            Echo in{const_cast<char *>("x"), 1};
            Echo out{};
            std::string ep = transport == 0 ? std::string() : endpoint(transport);
            int rc = api_client_call(req.get(), transport == 0 ? nullptr : ep.c_str(), &in,
                                     &clitest::kFailInfo, &out, &kEchoOutInfo);
            EXPECT_EQ(rc, API_ERR_ACTION) << req.answer();
            EXPECT_STREQ(req->error_msg, "no such item");
            if (r.fault_copied) {
                EXPECT_STREQ(req->fault.Fault, "env:Sender");
                EXPECT_STREQ(req->fault.FaultCode, "ter:InvalidArgVal");
                EXPECT_STREQ(req->fault.FaultSubCode, "ter:NotFound");
                EXPECT_STREQ(req->fault.FaultReason, "Item not found");
                EXPECT_STREQ(req->fault.FaultMsg, "no such item");
            }
            // The output record was zeroed before the call, so a null text shows that a fault
            // answer leaves this field unfilled.
            EXPECT_EQ(out.text, nullptr);
        }
    }
}

// The server's own parse error comes back as a simple fault whose message
// holds the offending text and ends in a line feed.
TEST_F(EndToEnd, ASimpleRequestTheServerCannotDecodeIsAFault)
{
    request req;
    // Declared after req, so an ordinary local array would be gone before req's destructor runs
    // apireq_done; static storage outlives it. The array is writable because request_buf is not a
    // pointer to const.
    static char text[] = "format=simple&action=Echo\nbogus=\"a\"\n";
    req->request_buf = text;
    req->request_len = static_cast<int32_t>(strlen(text));
    // The text is set by hand and no descriptor is passed that could name the service, so the
    // prefix is given directly.
    EXPECT_EQ(api_client_call_raw(req.get(), nullptr, "cli"), API_ERR_ACTION) << req.answer();
    EXPECT_STREQ(req->fault.Fault, "env:Sender");
    EXPECT_STREQ(req->fault.FaultCode, "ter:TagMismatch");
    // Stops the test on null, since the next line builds a std::string from the pointer.
    ASSERT_NE(req->error_msg, nullptr);
    EXPECT_NE(std::string(req->error_msg).find("bogus"), std::string::npos) << req->error_msg;
}

TEST_F(EndToEnd, AnActionTheServiceLacksIsAFault)
{
    // Borrows Echo's fields and size, so the input record encodes normally and the name alone is
    // what the service cannot match. The expected message quotes that name, which shows it
    // travelled as the action.
    static constexpr api_struct_info kNope = {"Nope", &clitest::kCliNs, sizeof(Echo), 2,
                                              clitest::kEchoFields};
    request req;
    Echo in{const_cast<char *>("x"), 1};
    Echo out{};
    EXPECT_EQ(api_client_call(req.get(), nullptr, &in, &kNope, &out, &kEchoOutInfo),
              API_ERR_ACTION);
    EXPECT_STREQ(req->error_msg, "Function 'Nope' not found");
    EXPECT_STREQ(req->fault.FaultCode, "ter:UnknownAction");
}

// A path the server has no handler for gets its canned 404 page, which the
// call reports by the status line instead of decoding the page.
TEST_F(EndToEnd, TheServersErrorPageFailsTheCallWithItsStatusLine)
{
    static constexpr api_namespace kNowhere = {"nowhere", "urn:test:nowhere", "1.0"};
    // Describes a record of size 0 without fields, so the one descriptor can serve for input and
    // output, both with null records.
    static constexpr api_struct_info kPing = {"Ping", &kNowhere, 0, 0, nullptr};
    // Uses the socket of the running transfer server and changes just the path, so the connection
    // succeeds and the refusal comes from the server.
    api_client_register_prefix("nowhere", transfer_sock_.c_str(), "/api/nothing");
    // The unknown path reaches the server in two ways: transport 0 takes it from the prefix entry
    // above, transport 1 from req->path.
    for (int transport : {0, 1}) {
        SCOPED_TRACE(kTransportNames[transport]);
        request req;
        apireq_set_timeout(req.get(), 10);
        if (transport == 1) req->path = const_cast<char *>("/api/nothing");
        std::string ep = endpoint(transport);
        EXPECT_EQ(api_client_call(req.get(), transport == 0 ? nullptr : ep.c_str(), nullptr, &kPing,
                                  nullptr, &kPing),
                  API_ERR_ACTION)
            << req.answer();
        EXPECT_STREQ(req->error_msg, "HTTP/1.0 404 Not Found");
        // With a start position of 0, rfind can match at the very beginning or not at all, so this
        // tests that the page kept in the answer starts with the tag.
        EXPECT_EQ(req.answer().rfind("<HTML>", 0), 0u) << req.answer();
    }
}

// Passes a null input record together with its descriptor. The null endpoint sends each format
// through the transfer socket.
TEST_F(EndToEnd, AnActionWithoutInputFieldsGetsEmptyParams)
{
    for (const format_row &f : kFormats) {
        SCOPED_TRACE(f.name);
        request req;
        apireq_set_response_format(req.get(), f.format);
        Echo out{};
        EXPECT_EQ(
            api_client_call(req.get(), nullptr, nullptr, &clitest::kPingInfo, &out, &kEchoOutInfo),
            API_ERR_NONE)
            << req.answer();
        EXPECT_STREQ(out.text, "pong");
    }
}

// Request texts at and around the size that still fits the transfer message,
// and one far beyond it, echoed back through the transfer socket.
TEST_F(EndToEnd, LongRequestTextsTravelThroughThePair)
{
    // The text of a call with an empty string: what the string adds to.
    size_t overhead;
    {
        request probe;
        // The count has one digit here and in the calls below (1 and 5), so the measured overhead
        // holds for them too. A count of 10 there would make each text a byte too long.
        Echo in{const_cast<char *>(""), 1};
        api_client_build_request(probe.get(), &in, &kEchoInfo);
        overhead = probe.answer().size();
    }
    struct row {
        const char *name;
        size_t request_len;
    };
    static constexpr row kRows[] = {
        {"exactly 32000 bytes", 32000},
        {"32001 bytes", 32001},
        {"1 MiB", 1u << 20},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        // The letters need no escaping, so each adds one byte to the request. With an overhead of
        // 60, the first row would need 31940 of them.
        std::string text(r.request_len - overhead, 'q');
        // Puts a marker at every 97th byte, running from a to z and starting over after 26
        // markers, or 2522 bytes. Pieces that arrive swapped or shifted then show up in the
        // comparison, which a run of equal letters would hide.
        for (size_t i = 0; i < text.size(); i += 97)
            text[i] = static_cast<char>('a' + (i / 97) % 26);
        request req;
        apireq_set_timeout(req.get(), 10);
        Echo in{text.data(), 5};
        api_client_build_request(req.get(), &in, &kEchoInfo);
        // Checks that the request has exactly the length the row names; otherwise the rows around
        // the limit would test some other size.
        ASSERT_EQ(req.answer().size(), r.request_len);
        Echo out{};
        // No input descriptor: the text already built is sent, to the service of
        // the output descriptor's namespace.
        EXPECT_EQ(api_client_call(req.get(), nullptr, nullptr, nullptr, &out, &kEchoOutInfo),
                  API_ERR_NONE)
            << (req->error_msg ? req->error_msg : "");
        EXPECT_EQ(req->request_len, static_cast<int32_t>(r.request_len));
        ASSERT_NE(out.text, nullptr);
        EXPECT_EQ(std::string(out.text), text);
        EXPECT_EQ(out.count, 6);
    }
}

// The prefix "nosuch" is not registered by any test here. The result is API_ERR_ACTION_SENDER,
// where the faults answered by a server in the tests above give API_ERR_ACTION.
TEST_F(EndToEnd, APrefixNotInTheTableIsRefusedBeforeAnyConnection)
{
    static constexpr api_namespace kOther = {"nosuch", "urn:test:nosuch", "1.0"};
    static constexpr api_struct_info kOtherInfo = {"Echo", &kOther, sizeof(Echo), 2,
                                                   clitest::kEchoFields};
    request req;
    Echo in{const_cast<char *>("x"), 1};
    Echo out{};
    EXPECT_EQ(api_client_call(req.get(), nullptr, &in, &kOtherInfo, &out, &kEchoOutInfo),
              API_ERR_ACTION_SENDER);
    EXPECT_STREQ(req->fault.FaultCode, "ter:ActionNotSupported");
    EXPECT_STREQ(req->fault.FaultSubCode, "ter:NoSuchService");
}

// Several callers on their own threads and request objects at once.
TEST_F(EndToEnd, ConcurrentCallersEachGetTheirOwnAnswer)
{
    constexpr int kThreads = 8;
    constexpr int kCalls = 20;
    // One slot per thread, written by that thread alone and read after the joins, so no lock is
    // needed.
    int failures[kThreads] = {};
    std::thread threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs;
        // failures outlives the threads, so a reference will do.
        threads[t] = std::thread([t, &failures] {
            for (int i = 0; i < kCalls; ++i) {
                request req;
                apireq_set_timeout(req.get(), 10);
                // Differs for each caller and call, for example "caller 3 call 7", so an answer
                // delivered to the wrong caller cannot pass the comparison.
                std::string text = "caller " + std::to_string(t) + " call " + std::to_string(i);
                Echo in{text.data(), i};
                Echo out{};
                int rc = api_client_call(req.get(), nullptr, &in, &kEchoInfo, &out, &kEchoOutInfo);
                // The null test must come before the comparison, because comparing a std::string
                // with a null pointer is undefined.
                if (rc != API_ERR_NONE || !out.text || text != out.text || out.count != i + 1)
                    ++failures[t];
            }
        });
    }
    // Joining makes the counts written by the threads visible here, and destroying a std::thread
    // that is still joinable would end the process.
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "caller " << t;
}

} // namespace
