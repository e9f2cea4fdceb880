// Transfer calls against a transfer socket of the test's own: the message
// forms byte for byte, reading the answer, fault answers, services that do
// not answer, and the failures before anything is sent.

#include "client/client.h"
#include "client_fixture.h"
#include "service.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using clitest::http_answer;
using clitest::log_recorder;
using clitest::request;
using clitest::temp_dir;
using clitest::transfer_peer;

// Repeats a to z, so a byte's value tells its place modulo 26. Index 32000 holds 'u' (32000 - 1230
// * 26 = 20), so a second part that wrongly started again at 'a' would fail the comparisons below.
std::string pattern(size_t len)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Puts text into the request's pool as its request text.
void set_request_text(apireq *req, const std::string &text)
{
    // The extra byte holds the terminator, which request_len leaves out: a text of 23 bytes takes
    // 24 and is announced as 23.
    auto *buf = static_cast<char *>(nb_malloc(&req->mem, text.size() + 1));
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    req->request_buf = buf;
    req->request_len = static_cast<int32_t>(text.size());
}

// Gives a test its own directory, socket path and the prefix "svc" leading to that path. The
// fixture opens no socket itself: a test creates a transfer_peer on sock before it makes its call.
// dir has to stay declared before sock, whose initializer uses it.
struct Transfer : ::testing::Test {
    temp_dir dir;
    std::string sock = dir.file("svc.sock");
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no call runs with a socket
        // path built on an empty directory.
        ASSERT_FALSE(dir.path.empty());
        api_client_register_prefix("svc", sock.c_str(), "/api/svc");
        // Counted after the directory and the prefix are set up, so that whatever these hold open
        // belongs to the baseline and not to the calls.
        fds = clitest::open_fd_count();
    }
    void TearDown() override
    {
        // Has to come before the count, so that nothing the client layer still holds is taken for
        // a leak. The peers and requests are locals of the test body and are already destroyed by
        // now.
        api_client_done();
        EXPECT_EQ(clitest::open_fd_count(), fds) << "a call leaked a descriptor";
    }
    int fds = 0;
};

// Checks both sides of the 32000 byte border. Up to it the message is path, NUL, text, NUL and
// nothing follows. Above it the message is path, NUL, "32000", NUL, the first 32000 bytes, an
// option with the full length, NUL; the remaining bytes follow outside the message.
TEST_F(Transfer, TextUpTo32000BytesTravelsInTheMessageLongerOnesAreCounted)
{
    struct row {
        const char *name;
        size_t len;
        bool counted;
    };
    static constexpr row kRows[] = {
        {"short text", 23, false},
        {"exactly 32000 bytes", 32000, false},
        {"32001 bytes: one byte through the pair", 32001, true},
        {"1 MiB", 1u << 20, true},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        // Created before the call, so that the socket is there when the client looks for it. It
        // lives for one row, which lets the next row use the same path again.
        transfer_peer peer(sock, transfer_peer::mode::answer, http_answer("{}\n"));
        ASSERT_TRUE(peer.ok());
        request req;
        std::string text = pattern(r.len);
        set_request_text(req.get(), text);

        api_do_transfer(req.get(), "svc");

        EXPECT_EQ(req->api_error, API_ERR_NONE);
        EXPECT_EQ(req.answer(), "{}\n");
        EXPECT_TRUE(peer.got_descriptor());
        // The length is given because a string built from the bare literal would stop at the NUL:
        // 8 characters of path and the NUL make 9.
        std::string url("/api/svc\0", 9);
        if (!r.counted) {
            EXPECT_EQ(peer.message(), url + text + std::string(1, '\0'));
            EXPECT_EQ(peer.rest(), "");
        } else {
            // The option carries the length of the whole text, not of the rest. For the 32001 byte
            // row it reads "&&content_length=32001&" while the rest is the single byte 'u'; for 1
            // MiB the rest is 1048576 - 32000 = 1016576 bytes.
            std::string options = "&&content_length=" + std::to_string(r.len) + "&";
            EXPECT_EQ(peer.message(), url + std::string("32000\0", 6) + text.substr(0, 32000) +
                                          options + std::string(1, '\0'));
            EXPECT_EQ(peer.rest(), text.substr(32000));
        }
    }
}

// Text built with api_outbuf sits in the response buffer when the call starts. The call has to
// hand that buffer over as the request text, without copying it, and read the answer into another
// one, or the answer would overwrite the text.
TEST_F(Transfer, TheBuiltTextBecomesTheRequestTextAndTheAnswerANewBuffer)
{
    transfer_peer peer(sock, transfer_peer::mode::answer, http_answer("ok"));
    request req;
    api_outbuf(req.get(), "format=json&", 12);
    // Saved now because the call makes resp_start point to the answer.
    char *built = req->resp_start;

    api_do_transfer(req.get(), "svc");

    EXPECT_EQ(req->request_buf, built);
    EXPECT_EQ(req->request_len, 12);
    EXPECT_NE(req->resp_start, built);
    EXPECT_EQ(req.answer(), "ok");
    // The 22 bytes are 8 of path, a NUL, 12 of text and the closing NUL.
    EXPECT_EQ(peer.message(), std::string("/api/svc\0format=json&\0", 22));
}

// With neither a request text nor built output the message keeps its form: 8 bytes of path, the
// NUL after it and the NUL that ends the empty text, 10 in all.
TEST_F(Transfer, NoRequestTextSendsAnEmptyText)
{
    transfer_peer peer(sock, transfer_peer::mode::answer, http_answer("ok"));
    request req;
    api_do_transfer(req.get(), "svc");
    EXPECT_EQ(peer.message(), std::string("/api/svc\0\0", 10));
    EXPECT_EQ(req.answer(), "ok");
}

TEST_F(Transfer, AnswersAreReadWithOrWithoutAnnouncedLength)
{
    // Well above 4096 bytes, so a reader that stopped after its first buffer would return a body
    // that is too short.
    std::string big = pattern(20000);
    struct row {
        const char *name;
        std::string wire;
        std::string body;
    };
    // The rows differ in what ends the body: the announced length, or the peer closing the
    // connection. Only the first blank line separates head and body, so the later one in
    // "line1\r\n\r\nline2" has to come back as part of the body.
    const row kRows[] = {
        {"announced length", http_answer("{\"a\": 1}"), "{\"a\": 1}"},
        {"announced length above the first 4096 bytes", http_answer(big), big},
        {"no length: read until the peer closes; a blank line in the body stays",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nline1\r\n\r\nline2",
         "line1\r\n\r\nline2"},
        {"no length, body growing past 4096 bytes", "HTTP/1.0 200 OK\r\n\r\n" + big, big},
        {"empty body", http_answer(""), ""},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        transfer_peer peer(sock, transfer_peer::mode::answer, r.wire);
        request req;
        set_request_text(req.get(), "x");
        api_do_transfer(req.get(), "svc");
        EXPECT_EQ(req->api_error, API_ERR_NONE);
        EXPECT_EQ(req.answer(), r.body);
        // Fatal on null, because the next line reads through the buffer's end pointer. The empty
        // body row passes here too: an empty answer still has a buffer.
        ASSERT_NE(req->resp_start, nullptr);
        // The byte at resp_end is a terminator outside the body, so callers can read the answer as
        // a C string.
        EXPECT_EQ(*req->resp_end, '\0');
    }
}

TEST_F(Transfer, AnswersAboveTheBodyLimitAreNotReadOn)
{
    // The second argument is the body limit. 8192 is small enough for the 20000 byte body to cross
    // it and larger than the first 4096 bytes, so that row fails only once the body has grown.
    api_set_limits(0, 8192);
    struct row {
        const char *name;
        std::string wire;
    };
    // The first two rows send 100 and 3 bytes of body, far below the limit, so the refusal has to
    // come from the announced number. The second number fits no 64-bit integer and must count as
    // too large instead of wrapping round to a small value. The third row announces nothing and
    // has to be stopped by the bytes that arrive.
    const row kRows[] = {
        {"announced length above the limit",
         "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(100)},
        {"announced length beyond any number",
         "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc"},
        {"no length, body running past the limit", "HTTP/1.0 200 OK\r\n\r\n" + pattern(20000)},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        transfer_peer peer(sock, transfer_peer::mode::answer, r.wire);
        request req;
        set_request_text(req.get(), "x");
        api_do_transfer(req.get(), "svc");
        EXPECT_EQ(req->api_error, API_ERR_ACTION_RECEIVER);
        EXPECT_STREQ(req->error_msg, "Response larger than the body size limit");
        // The error alone would not show that reading stopped; this bounds what was kept in the
        // buffer.
        EXPECT_LE(req->resp_end - req->resp_start, 8192);
    }
    // The limits outlast the request, so they are set back for the tests that follow. The loop
    // uses only non-fatal checks, so a failing row still gets here.
    api_set_limits(0, 0);
}

// A body that starts as a fault is turned into an error on the request, although http_answer is
// the same wrapper used for good answers. Both forms are covered: JSON, and the simple form with
// one Name="value" line per member.
TEST_F(Transfer, FaultAnswersBecomeActionErrorsWithTheFaultsStrings)
{
    struct row {
        const char *name;
        const char *body;
        int error;
        const char *fault_code; // null: no fault copied
        const char *msg;
    };
    // Two simple rows show where a value ends and how it is decoded. In the one with quotes the
    // message runs to the closing quote at the end, so the quotes within it stay. In the escaped
    // one "+" becomes a blank, "%22" a quote and "%0a" a line feed. The last two rows set the
    // limits: a Fault inside Item leaves the request without error, and an unknown member gives
    // the decoder's API_ERR_TAG_MISMATCH.
    static constexpr row kRows[] = {
        {"indented JSON fault",
         "{\n  \"Fault\": \"env:Sender\",\n  \"FaultCode\": \"ter:InvalidArgVal\",\n"
         "  \"FaultSubCode\": \"ter:NotFound\",\n  \"FaultReason\": \"Item not found\",\n"
         "  \"FaultMsg\": \"no such item\"\n}\n",
         API_ERR_ACTION, "ter:InvalidArgVal", "no such item"},
        {"compact JSON fault",
         "{\"Fault\":\"env:Receiver\",\"FaultCode\":\"ter:Action\",\"FaultSubCode\":null,"
         "\"FaultReason\":\"Action failed\",\"FaultMsg\":\"broken\"}",
         API_ERR_ACTION, "ter:Action", "broken"},
        {"simple fault",
         "Fault=\"env:Sender\"\nFaultCode=\"ter:InvalidArgs\"\nFaultSubCode=null\n"
         "FaultReason=\"Invalid argument\"\nFaultMsg=\"count missing.\"\n",
         API_ERR_ACTION, "ter:InvalidArgs", "count missing."},
        {"simple fault whose message holds quotes and ends in a line feed",
         "Fault=\"env:Sender\"\nFaultCode=\"ter:WellFormed\"\nFaultSubCode=null\n"
         "FaultReason=\"Well-formed error\"\n"
         "FaultMsg=\"simple parse error: Echo - Unhandled field: '\"' at pos 3 \"Open\"\n\"\n",
         API_ERR_ACTION, "ter:WellFormed",
         "simple parse error: Echo - Unhandled field: '\"' at pos 3 \"Open\"\n"},
        {"simple fault with every member null but the first",
         "Fault=\"env:Receiver\"\n"
         "FaultCode=null\nFaultSubCode=null\nFaultReason=null\nFaultMsg=null\n",
         API_ERR_ACTION, nullptr, nullptr},
        {"simple fault in another order is read by the decoder",
         "Fault=\"env:Sender\"\nFaultMsg=\"m\"\n", API_ERR_ACTION, nullptr, "m"},
        {"JSON fault of another server: other spacing, Fault not first",
         "  {\r\n\t\"FaultCode\" : \"ter:Busy\" ,\"FaultMsg\":\"try later\",\n"
         "\"Fault\"  :  \"env:Receiver\", \"FaultReason\": \"Busy\"}",
         API_ERR_ACTION, "ter:Busy", "try later"},
        {"escaped simple fault: blanks, quotes and the line feed come back",
         "Fault=\"env:Sender\"\nFaultCode=\"ter:WellFormed\"\nFaultSubCode=null\n"
         "FaultReason=\"Well-formed+error\"\n"
         "FaultMsg=\"simple+parse+error:+Echo+-+Unhandled+field:+'%22'+at+pos+3%0a\"\n",
         API_ERR_ACTION, "ter:WellFormed",
         "simple parse error: Echo - Unhandled field: '\"' at pos 3\n"},
        {"a fault further on is the caller's to decode",
         "{\n  \"Item\": {\"Fault\": \"env:Sender\"}\n}\n", API_ERR_NONE, nullptr, nullptr},
        {"fault text that does not decode keeps the decoder's error",
         "{\"Fault\": \"env:Sender\", \"Bogus\": 1}", API_ERR_TAG_MISMATCH, nullptr, nullptr},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        transfer_peer peer(sock, transfer_peer::mode::answer, http_answer(r.body));
        request req;
        set_request_text(req.get(), "x");
        api_do_transfer(req.get(), "svc");
        EXPECT_EQ(req->api_error, r.error) << (req->error_msg ? req->error_msg : "");
        // EXPECT_STREQ takes two null pointers as equal, so a null in the row demands that no code
        // was set.
        EXPECT_STREQ(req->fault.FaultCode, r.fault_code);
        // error_msg and FaultMsg have to agree, also when both are null as in the row with null
        // members. Fault itself is the one string present in each row that ends in API_ERR_ACTION.
        if (r.error == API_ERR_ACTION) {
            EXPECT_STREQ(req->error_msg, r.msg);
            EXPECT_STREQ(req->fault.FaultMsg, r.msg);
            EXPECT_NE(req->fault.Fault, nullptr);
        }
        // The rows that expect a fault code also send a FaultReason, so a null here means that the
        // reason was lost.
        if (r.fault_code) {
            EXPECT_NE(req->fault.FaultReason, nullptr);
        }
    }
}

// The status line tells an error page and silence from an answer: the
// library's own fault bodies keep their strings, anything else at 400 or
// above fails with the status line, and a head that never completes is no
// answer.
TEST_F(Transfer, TheStatusLineTellsErrorPagesAndSilenceFromAnswers)
{
    const std::string page400 = "HTTP/1.0 400 Bad Request\r\nContent-Type: "
                                "text/html\r\n\r\n<HTML><BODY>bad</BODY></HTML>\n";
    struct row {
        const char *name;
        std::string wire;
        int error;
        const char *msg; // null: none
        const char *body;
    };
    // The limit lies at 400: 302 passes as an answer. Above it the body decides. A fault keeps its
    // own message, a JSON-RPC error is left without an error for the decoder, and other bodies,
    // even valid JSON, fail with the status line as message. The last four rows have no complete
    // head with a readable status code and count as no answer.
    const row kRows[] = {
        {"canned 400 page", page400, API_ERR_ACTION, "HTTP/1.0 400 Bad Request",
         "<HTML><BODY>bad</BODY></HTML>\n"},
        {"500 page without a body", "HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\n\r\n",
         API_ERR_ACTION, "HTTP/1.1 500 Server Error", ""},
        {"404 whose body is plain JSON", "HTTP/1.0 404 Not Found\r\n\r\n{\"a\": 1}", API_ERR_ACTION,
         "HTTP/1.0 404 Not Found", "{\"a\": 1}"},
        {"400 with a JSON fault keeps the fault",
         "HTTP/1.0 400 Bad Request\r\n\r\n{\"Fault\":\"env:Sender\",\"FaultCode\":\"ter:X\","
         "\"FaultMsg\":\"own words\"}",
         API_ERR_ACTION, "own words", nullptr},
        {"400 with a JSON-RPC error is the decoder's",
         "HTTP/1.0 400 Bad Request\r\n\r\n{\"error\":{\"code\":1},\"jsonrpc\":\"2.0\"}",
         API_ERR_NONE, nullptr, "{\"error\":{\"code\":1},\"jsonrpc\":\"2.0\"}"},
        {"200 with an empty body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", API_ERR_NONE,
         nullptr, ""},
        {"302 is no failure", "HTTP/1.0 302 Found\r\n\r\nx", API_ERR_NONE, nullptr, "x"},
        {"head cut short", "HTTP/1.0 200 OK\r\nContent-Le", API_ERR_ACTION_RECEIVER,
         "No API response", nullptr},
        {"bytes without any head", "plain answer", API_ERR_ACTION_RECEIVER, "No API response",
         nullptr},
        {"a head without a status line", "Content-Length: 1\r\n\r\nx", API_ERR_ACTION_RECEIVER,
         "No API response", nullptr},
        {"a status code that is no number", "HTTP/1.0 2x0 OK\r\n\r\nx", API_ERR_ACTION_RECEIVER,
         "No API response", nullptr},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        transfer_peer peer(sock, transfer_peer::mode::answer, r.wire);
        request req;
        set_request_text(req.get(), "x");
        api_do_transfer(req.get(), "svc");
        EXPECT_EQ(req->api_error, r.error);
        // A null msg demands that error_msg is null, not just empty.
        EXPECT_STREQ(req->error_msg, r.msg);
        // A null body leaves the buffer unchecked for that row; an empty string demands an empty
        // answer.
        if (r.body) {
            EXPECT_EQ(req.answer(), r.body);
        }
    }
}

// What a whole call makes of each answer when its output record has no
// required fields, so that the decoder alone would call every one a success.
TEST_F(Transfer, ACallTellsAFaultAnErrorPageAndSilenceApart)
{
    // The name "svc" is the prefix the fixture registers. The descriptors in service.h belong to
    // "cli", which is not registered here, so the records get descriptors of their own and share
    // only the field table.
    static constexpr api_namespace kSvcNs = {"svc", "urn:test:svc", "1.0"};
    static constexpr api_struct_info kInfo = {"Echo", &kSvcNs, sizeof(clitest::Echo), 2,
                                              clitest::kEchoFields};
    struct Out {
        char *text;
    };
    static constexpr api_field_info kOutFields[] = {
        {"text", offsetof(Out, text), API_TYPE_STRING | API_FIELD_OPTIONAL, nullptr},
    };
    static constexpr api_struct_info kOutInfo = {"EchoResult", &kSvcNs, sizeof(Out), 1, kOutFields};
    const std::string page500 = "HTTP/1.0 500 Server Error\r\nContent-Type: text/html\r\n\r\n"
                                "<HTML><HEAD><TITLE>500 Server Error</TITLE></HEAD></HTML>\n";
    // Each row runs twice, as a call with records and as a raw call. They part on the error page
    // and the XML fault: the first reports the status line as an error, the raw call returns
    // API_ERR_NONE. A JSON fault and silence fail in both.
    struct row {
        const char *name;
        transfer_peer::mode mode;
        std::string wire;
        int error;
        const char *msg; // null: none
        int raw_error;   // of api_client_call_raw, which leaves the status to its caller
    };
    const row kRows[] = {
        {"answer", transfer_peer::mode::answer, http_answer("{\"text\": \"t\"}"), API_ERR_NONE,
         nullptr, API_ERR_NONE},
        {"empty answer of a 200", transfer_peer::mode::answer, http_answer(""), API_ERR_NONE,
         nullptr, API_ERR_NONE},
        {"fault", transfer_peer::mode::answer,
         "HTTP/1.0 400 Bad Request\r\n\r\n{\"Fault\":\"env:Sender\",\"FaultMsg\":\"no\"}",
         API_ERR_ACTION, "no", API_ERR_ACTION},
        {"error page", transfer_peer::mode::answer, page500, API_ERR_ACTION,
         "HTTP/1.0 500 Server Error", API_ERR_NONE},
        {"XML fault the client does not read", transfer_peer::mode::answer,
         "HTTP/1.0 400 Bad Request\r\nContent-Type: text/xml\r\n\r\n<Fault/>", API_ERR_ACTION,
         "HTTP/1.0 400 Bad Request", API_ERR_NONE},
        {"silence", transfer_peer::mode::close_silently, "", API_ERR_ACTION_RECEIVER,
         "No API response", API_ERR_ACTION_RECEIVER},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        {
            // The inner block ends this peer before the second one below is created on the same
            // path.
            transfer_peer peer(sock, r.mode, r.wire);
            request req;
            clitest::Echo in{const_cast<char *>("t"), 1};
            Out out{};
            EXPECT_EQ(api_client_call(req.get(), nullptr, &in, &kInfo, &out, &kOutInfo), r.error);
            EXPECT_STREQ(req->error_msg, r.msg);
        }
        transfer_peer peer(sock, r.mode, r.wire);
        request req;
        // The raw call takes its text from the request, where the call above builds it from a
        // record.
        set_request_text(req.get(), "x");
        EXPECT_EQ(api_client_call_raw(req.get(), nullptr, "svc"), r.raw_error);
    }
}

// The daemon drops the call: the caller must not sit out its time-out.
TEST_F(Transfer, AServerThatClosesWithoutAnsweringEndsTheCallAtOnce)
{
    transfer_peer peer(sock, transfer_peer::mode::close_silently);
    log_recorder logs;
    request req;
    // Far longer than the call should take, so a client that waits for the time-out stands out.
    apireq_set_timeout(req.get(), 30);
    set_request_text(req.get(), pattern(40000)); // the rest goes through the pair
    api_do_transfer(req.get(), "svc");
    EXPECT_EQ(req->api_error, API_ERR_ACTION_RECEIVER);
    EXPECT_STREQ(req->error_msg, "No API response");
    EXPECT_EQ(req.answer(), "");
    EXPECT_TRUE(logs.has(G_LOG_LEVEL_WARNING, "No API response")) << logs.all();
    // No time is measured here. The missing time-out message is what shows that the close ended
    // the call and not the clock.
    EXPECT_FALSE(logs.contains("api_read_response: timeout")) << logs.all();
}

// The daemon drops a long call before reading its rest: the rest of the
// text must not wait for room that never comes.
TEST_F(Transfer, AServerThatDropsALongTextUnreadEndsTheCallAtOnce)
{
    // Unlike close_silently, this peer leaves the rest of the text unread, so the failure shows up
    // while the client is still writing.
    transfer_peer peer(sock, transfer_peer::mode::close_unread);
    log_recorder logs;
    request req;
    apireq_set_timeout(req.get(), 30);
    set_request_text(req.get(), pattern(1u << 20));
    api_do_transfer(req.get(), "svc");
    EXPECT_EQ(req->api_error, API_ERR_ACTION_RECEIVER);
    EXPECT_STREQ(req->error_msg, "No API response");
    EXPECT_EQ(req.answer(), "");
    // 1048576 - 32000 = 1016576 bytes were still to go after the message. Writing to a closed
    // socket normally raises SIGPIPE, which ends a process by default; getting here with EPIPE in
    // the log shows that it did not. The write failure is only logged: the error on the request
    // stays "No API response".
    EXPECT_TRUE(logs.has(G_LOG_LEVEL_WARNING,
                         "api_do_transfer: writing 1016576 bytes after the message failed: " +
                             std::string(g_strerror(EPIPE))))
        << logs.all();
    EXPECT_TRUE(logs.has(G_LOG_LEVEL_WARNING, "No API response"));
}

TEST_F(Transfer, AServiceThatNeverAnswersTimesOut)
{
    // The peer keeps the connection open and sends nothing, so only the time-out can end the call.
    // One second keeps the test short.
    transfer_peer peer(sock, transfer_peer::mode::hold);
    log_recorder logs;
    request req;
    apireq_set_timeout(req.get(), 1);
    set_request_text(req.get(), "x");
    api_do_transfer(req.get(), "svc");
    EXPECT_EQ(req->api_error, API_ERR_ACTION_RECEIVER);
    EXPECT_STREQ(req->error_msg, "No API response");
    EXPECT_EQ(req.answer(), "");
    // The request carries the same error as after a silent close. This log line is what tells the
    // two cases apart.
    EXPECT_TRUE(logs.has(clitest::kLevelInternal, "api_read_response: timeout 0/4096"))
        << logs.all();
    EXPECT_TRUE(logs.has(G_LOG_LEVEL_WARNING, "No API response"));
}

TEST_F(Transfer, FailuresBeforeTheAnswerAreRecordedOnTheRequest)
{
    // Lies in the test's own directory and no peer is created on it, so connecting has to fail.
    std::string gone = dir.file("gone.sock");
    std::string long_url(300000, 'u'); // no datagram holds it
    long_url[0] = '/';
    api_client_register_prefix("gone", gone.c_str(), "/api/gone");
    // Leads to the socket that does have a peer, so the connection works and the oversized message
    // is what fails.
    api_client_register_prefix("huge", sock.c_str(), long_url.c_str());

    struct row {
        const char *name;
        const char *prefix;
        int error;
        const char *fault_code;
        const char *fault_subcode;
        const char *msg;
        int level;
        std::string log;
    };
    // The rows follow the order of the steps: finding the prefix, connecting, sending. An unknown
    // prefix is the sender's error and sets both fault codes but no message. The two later
    // failures are the receiver's, leave FaultCode null and give the prefix as the message.
    const row kRows[] = {
        {"prefix not in the table", "nosuch", API_ERR_ACTION_SENDER, "ter:ActionNotSupported",
         "ter:NoSuchService", nullptr, clitest::kLevelInternal,
         "api_do_transfer: prefix nosuch not supported!"},
        {"no prefix at all", nullptr, API_ERR_ACTION_SENDER, "ter:ActionNotSupported",
         "ter:NoSuchService", nullptr, clitest::kLevelInternal,
         "api_do_transfer: prefix (null) not supported!"},
        {"transfer socket missing", "gone", API_ERR_ACTION_RECEIVER, nullptr,
         "ter:ServiceNotResponding", "gone", G_LOG_LEVEL_WARNING,
         "api_do_transfer: path " + gone + " not connected!"},
        {"message cannot be sent", "huge", API_ERR_ACTION_RECEIVER, nullptr,
         "ter:ServiceNotResponding", "huge", clitest::kLevelInternal,
         "api_do_transfer: handover_send 1 failed"},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        // A peer with an answer ready is there even for the rows that should not reach it. That
        // gives the null resp_start checked below its meaning: an answer could be had and was not
        // read.
        transfer_peer peer(sock, transfer_peer::mode::answer, http_answer("{}"));
        log_recorder logs;
        request req;
        set_request_text(req.get(), "x");
        api_do_transfer(req.get(), r.prefix);
        EXPECT_EQ(req->api_error, r.error);
        EXPECT_STREQ(req->fault.FaultCode, r.fault_code);
        EXPECT_STREQ(req->fault.FaultSubCode, r.fault_subcode);
        EXPECT_STREQ(req->error_msg, r.msg);
        EXPECT_TRUE(logs.has(r.level, r.log)) << logs.all();
        EXPECT_EQ(req->resp_start, nullptr) << "no answer was read";
    }
}

TEST_F(Transfer, TheTimingTraceFollowsBit4OfTheDebugMask)
{
    // The mask is global to the process, so its value is put back at the end for the other tests.
    uint32_t saved = api_debug_mask;
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "bit 4 set" : "bit 4 clear");
        // "Bit 4" is the bit with the value 4, the third from the bottom, not 1 << 4.
        api_debug_mask = on ? 4u : 0u;
        transfer_peer peer(sock, transfer_peer::mode::answer, http_answer("{}"));
        log_recorder logs;
        request req;
        set_request_text(req.get(), "hello");
        api_do_transfer(req.get(), "svc");
        // "in:5" is the length of "hello" and "out:2" that of "{}". The comparison stops at the
        // blank after them, as what follows may differ from run to run.
        EXPECT_EQ(logs.contains("api_do_transfer: svc in:5 out:2 "), on) << logs.all();
    }
    // A refused prefix is not timed.
    api_debug_mask = 4;
    {
        // No peer is needed: the prefix is refused before a connection is tried.
        log_recorder logs;
        request req;
        api_do_transfer(req.get(), "nosuch");
        EXPECT_FALSE(logs.contains(" in:")) << logs.all();
    }
    api_debug_mask = saved;
}

} // namespace

namespace
{

// The result is in milliseconds and has to fit poll's int. 5 gives 5000; 0 and -3 fall back to
// 42000. 2147483647 seconds would overflow, so the wait stops at the largest whole second that
// fits: 2147483 * 1000 = 2147483000, just below 2147483647.
TEST(ClientWait, TheRequestsTimeoutOr42Seconds)
{
    struct row {
        const char *name;
        int timeout;
        int expected_ms;
    };
    static constexpr row kRows[] = {
        {"unset", 0, 42000},
        {"five seconds", 5, 5000},
        {"negative is unset", -3, 42000},
        {"beyond what poll takes", 2147483647, 2147483000},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        request req;
        apireq_set_timeout(req.get(), r.timeout);
        EXPECT_EQ(apiutil::client_wait_ms(req.get()), r.expected_ms);
    }
}

} // namespace
