// Building the response in every format, the envelopes, the HTTP head and
// the bounded writer.  A socketpair stands in for the connection; what the
// peer reads is compared byte for byte.
#include "request/support.h"

#include "support/log_recorder.h"
#include "request/request.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

using reqtest::item;
using reqtest::kEmptyInfo;
using reqtest::kItemInfo;
using reqtest::request_fixture;

// The exact head expected on the wire, so a changed or reordered header fails the tests here. len
// counts the body's bytes alone: for "{}\n" the head ends with "Content-Length: 3" and an empty
// line.
std::string head(const char *status, const char *type, size_t len)
{
    return std::string("HTTP/1.0 ") + status +
           "\r\nCache-Control: no-cache, no-store, max-age=0\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
}

// Has no final newline because the envelopes go on after it, with a comma or a closing brace. The
// plain JSON rows add the newline themselves. Inside an envelope the record keeps this
// indentation.
constexpr const char *kItemJson = "{\n  \"id\": 7,\n  \"name\": \"x\"\n}";

struct format_row {
    const char *name;
    uint32_t format;
    const api_struct_info *info;
    const char *content_type;
    std::string body;
    // The format left in the request after building. It differs from format only in the unset row,
    // where the build settles on JSON; the content type of the head depends on that.
    uint32_t format_after;
};

// This and kItemXml must stay above kFormatRows: objects in one file are initialised from top to
// bottom, and the table copies both strings.
const std::string kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The record as it stands within a SOAP body. As a document of its own its opening tag also
// declares a namespace, so the XML row cuts the first six characters, "<Item>", and puts the
// longer tag in front.
const std::string kItemXml = "<Item>\n  <id>7</id>\n  <name>x</name>\n</Item>\n";

// Without a request envelope the JSON-RPC answer has no id and the Google-JSON one gives version
// 1.0. A record without fields still yields an object, {}, never an empty body.
const format_row kFormatRows[] = {
    {"unset answers JSON", API_FORMAT_UNSET, &kItemInfo, "application/json",
     std::string(kItemJson) + "\n", API_FORMAT_JSON},
    {"JSON", API_FORMAT_JSON, &kItemInfo, "application/json", std::string(kItemJson) + "\n",
     API_FORMAT_JSON},
    {"JSON without fields", API_FORMAT_JSON, &kEmptyInfo, "application/json", "{}\n",
     API_FORMAT_JSON},
    {"simple", API_FORMAT_SIMPLE, &kItemInfo, "text/plain; charset=utf-8", "id=7\nname=\"x\"\n",
     API_FORMAT_SIMPLE},
    {"JSON-RPC without a request envelope", API_FORMAT_JSONRPC, &kItemInfo, "application/json-rpc",
     "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": " + std::string(kItemJson) + "\n}\n",
     API_FORMAT_JSONRPC},
    {"JSON-RPC without fields", API_FORMAT_JSONRPC, &kEmptyInfo, "application/json-rpc",
     "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": {}\n}\n", API_FORMAT_JSONRPC},
    {"Google-JSON without a request envelope", API_FORMAT_GOOGLEJSON, &kItemInfo,
     "application/json",
     "{\n  \"apiVersion\": \"1.0\",\n  \"data\": " + std::string(kItemJson) + "\n}\n",
     API_FORMAT_GOOGLEJSON},
    {"XML", API_FORMAT_XML, &kItemInfo, "text/xml; charset=utf-8",
     kXmlDecl + "<Item xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
         kItemXml.substr(kItemXml.find('\n')),
     API_FORMAT_XML},
    {"CSV", API_FORMAT_CSV, &kItemInfo, "text/csv; charset=utf-8", "id;name\n7;x\r\n",
     API_FORMAT_CSV},
};

class Response : public request_fixture
{
};

TEST_F(Response, EveryFormatOnTheWire)
{
    for (const format_row &row : kFormatRows) {
        SCOPED_TRACE(row.name);
        // The fixture's request is reused for each row; ending it and starting again keeps the
        // previous row's buffer and format out of this one.
        apireq_done(&req);
        apireq_init(&req);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        req.fd = sv[0];
        req.response_format = row.format;
        // The record's name is a plain char pointer, hence the cast; the literal must not be
        // written to.
        item out = {7, const_cast<char *>("x")};
        EXPECT_EQ(api_build_response(&req, &out, row.info, row.info->name), 0);
        EXPECT_EQ(req.response_format, row.format_after);
        EXPECT_EQ(apireq_send_response(&req), 0);
        // Ends the stream for the reader. Without it the loop below would block in read after the
        // last byte, since sv[0] is still open. The answer is small enough to wait in the socket
        // until it is read.
        shutdown(sv[0], SHUT_WR);
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = read(sv[1], chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<size_t>(n));
        close(sv[1]);
        EXPECT_EQ(got, head("200 OK", row.content_type, row.body.size()) + row.body);
    }
}

// A HEAD request (the worker lets only the description documents answer
// one) gets the head GET would get, with the body's length, and no body.
TEST_F(Response, HeadOnlyAnswersSendTheHeadAlone)
{
    struct row {
        const char *name;
        uint32_t format;
        uint32_t flags;
        // Null where no head is expected; the expected bytes then start with the body.
        const char *content_type;
        std::string body; // what the answer holds
        bool body_sent;
    };
    // With both flags set, no-head wins over head-only: the body is sent, otherwise the answer
    // would be empty. In the simple row the head announces 14 bytes, 5 for id=7 and 9 for the name
    // line, though none follow.
    const row rows[] = {
        {"JSON", API_FORMAT_JSON, apiutil::kConnHeadOnly, "application/json",
         std::string(kItemJson) + "\n", false},
        {"simple", API_FORMAT_SIMPLE, apiutil::kConnHeadOnly, "text/plain; charset=utf-8",
         "id=7\nname=\"x\"\n", false},
        {"without a head there is only the body", API_FORMAT_SIMPLE,
         apiutil::kConnHeadOnly | API_CONN_NO_HEAD, nullptr, "id=7\nname=\"x\"\n", true},
        {"not HEAD", API_FORMAT_JSON, 0, "application/json", std::string(kItemJson) + "\n", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        apireq_done(&req);
        apireq_init(&req);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        req.fd = sv[0];
        req.conn_flags = API_CONN_HTTP | r.flags;
        req.response_format = r.format;
        item out = {7, const_cast<char *>("x")};
        EXPECT_EQ(api_build_response(&req, &out, &kItemInfo, kItemInfo.name), 0);
        // The body is built in full for HEAD too, because its size goes into Content-Length; only
        // sending leaves it out.
        EXPECT_EQ(response(), r.body);
        EXPECT_EQ(apireq_send_response(&req), 0);
        shutdown(sv[0], SHUT_WR);
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = read(sv[1], chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<size_t>(n));
        close(sv[1]);
        // The length is taken from the whole body even when the body is not part of the expected
        // bytes.
        std::string want = r.content_type ? head("200 OK", r.content_type, r.body.size()) : "";
        if (r.body_sent) want += r.body;
        EXPECT_EQ(got, want);
    }
}

TEST_F(Response, SoapEnvelopeHoldsTheRecord)
{
    req.response_format = API_FORMAT_SOAP;
    item out = {7, const_cast<char *>("x")};
    EXPECT_EQ(api_build_response(&req, &out, &kItemInfo, "Item"), 0);
    std::string body = response();
    // rfind from position 0 can match only at the start, so 0 means the body begins with this
    // text. The attributes of the envelope tag are not compared.
    EXPECT_EQ(body.rfind(kXmlDecl + "<SOAP-ENV:Envelope\n", 0), 0u) << body;
    // The record appears unchanged and without further indentation directly between the body tags.
    EXPECT_NE(body.find("<SOAP-ENV:Body>\n" + kItemXml + "</SOAP-ENV:Body>\n"), std::string::npos)
        << body;
    ASSERT_EQ(apireq_send_response(&req), 0);
    EXPECT_EQ(peer_read_available(), head("200 OK", "application/soap+xml", body.size()) + body);
}

TEST_F(Response, UnknownFormatWritesNothing)
{
    // A number that the build does not know as a format.
    req.response_format = 42;
    item out = {7, const_cast<char *>("x")};
    EXPECT_EQ(api_build_response(&req, &out, &kItemInfo, "Item"), -1);
    // The failure shows in the return value and the untouched buffer. Sending afterwards still
    // succeeds, with an empty plain text answer of length 0.
    EXPECT_EQ(req.resp_start, nullptr);
    ASSERT_EQ(apireq_send_response(&req), 0);
    EXPECT_EQ(peer_read_available(), head("200 OK", "text/plain; charset=utf-8", 0));
}

struct envelope_row {
    const char *name;
    uint32_t format;
    // Stands for what parsing the request would have left behind.
    api__JSONRPC envelope;
    std::string body;
};

// The envelopes are filled by position, so the rows depend on the member order of api__JSONRPC.
// The id is kept as raw JSON: the text 7 comes back as the number 7. The version 2.1 is echoed in
// place of the 1.0 used without an envelope.
const envelope_row kEnvelopeRows[] = {
    {"JSON-RPC answers with the request's id",
     API_FORMAT_JSONRPC,
     {nullptr, const_cast<char *>("2.0"), nullptr, const_cast<char *>("Get"),
      const_cast<char *>("{}"), nullptr, nullptr, nullptr, const_cast<char *>("7")},
     "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": " + std::string(kItemJson) + ",\n  \"id\": 7\n}\n"},
    {"Google-JSON keeps version and context",
     API_FORMAT_GOOGLEJSON,
     {const_cast<char *>("2.1"), nullptr, const_cast<char *>("ctx"), const_cast<char *>("Get"),
      const_cast<char *>("{}"), nullptr, nullptr, nullptr, nullptr},
     "{\n  \"apiVersion\": \"2.1\",\n  \"context\": \"ctx\",\n  \"data\": " +
         std::string(kItemJson) + "\n}\n"},
};

TEST_F(Response, EnvelopeFromTheRequest)
{
    for (const envelope_row &row : kEnvelopeRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        // A copy, because building the answer changes the envelope and the table is constant.
        api__JSONRPC env = row.envelope;
        req.envelope = &env;
        req.response_format = row.format;
        item out = {7, const_cast<char *>("x")};
        EXPECT_EQ(api_build_response(&req, &out, &kItemInfo, "Item"), 0);
        EXPECT_EQ(response(), row.body);
        // Method and params belong to the request. The build sets them to null, and neither
        // appears in the expected body.
        EXPECT_EQ(env.method, nullptr);
        EXPECT_EQ(env.params, nullptr);
    }
}

struct send_row {
    const char *name;
    uint32_t flags;
    uint32_t format;
    // Put into the request directly, without writing a fault, so the body stays as given and only
    // the status line can react.
    int error;
    const char *body; // null: nothing in the buffer
    std::string wire;
    bool shut; // the peer sees the end of the stream after the bytes
};

// The status depends on error and format together: API_ERR_INVALID_ARGS gives 400 in JSON but 200
// in JSON-RPC, where the fault is itself a regular answer. Out of memory gives 400 even there,
// since the answer may be incomplete.
const send_row kSendRows[] = {
    {"head and body", 0, API_FORMAT_JSON, 0, "{}\n", head("200 OK", "application/json", 3) + "{}\n",
     false},
    {"error gives 400", 0, API_FORMAT_JSON, API_ERR_INVALID_ARGS, "{}\n",
     head("400 Bad Request", "application/json", 3) + "{}\n", false},
    {"a JSON-RPC fault is an answer like any other", 0, API_FORMAT_JSONRPC, API_ERR_INVALID_ARGS,
     "{}\n", head("200 OK", "application/json-rpc", 3) + "{}\n", false},
    {"a JSON-RPC answer cut short by out of memory gives 400", 0, API_FORMAT_JSONRPC, API_ERR_NOMEM,
     "{}\n", head("400 Bad Request", "application/json-rpc", 3) + "{}\n", false},
    {"a Google-JSON fault gives 400", 0, API_FORMAT_GOOGLEJSON, API_ERR_ACTION_SENDER, "{}\n",
     head("400 Bad Request", "application/json", 3) + "{}\n", false},
    {"empty buffer writes the head only", 0, API_FORMAT_JSON, 0, nullptr,
     head("200 OK", "application/json", 0), false},
    {"no head", API_CONN_NO_HEAD, API_FORMAT_JSON, 0, "{}\n", "{}\n", false},
    {"shutdown after the body", API_CONN_SHUTDOWN, API_FORMAT_JSON, 0, "{}\n",
     head("200 OK", "application/json", 3) + "{}\n", true},
};

TEST_F(Response, SendHeadAndBody)
{
    for (const send_row &row : kSendRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        req.fd = sv[0];
        req.conn_flags = row.flags;
        req.response_format = row.format;
        // For a null body the buffer is never touched, which is the case of an answer with length
        // 0.
        if (row.body) api_outbuf(&req, row.body, static_cast<uint32_t>(std::strlen(row.body)));
        req.api_error = row.error;
        EXPECT_EQ(apireq_send_response(&req), 0);
        std::string got;
        char chunk[4096];
        // Reads without waiting, because most rows leave the connection open and a blocking read
        // would hang after the last byte. The bytes are already there, as sending has returned.
        for (ssize_t n; (n = recv(sv[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            got.append(chunk, static_cast<size_t>(n));
        EXPECT_EQ(got, row.wire);
        // Asks once more to tell the two ends apart: 0 means the stream was ended, -1 that it is
        // still open with nothing to read. An ended stream keeps returning 0, so the loop above
        // has not used it up.
        EXPECT_EQ(recv(sv[1], chunk, sizeof chunk, MSG_DONTWAIT) == 0, row.shut);
        close(sv[1]);
    }
}

struct recorded_send {
    std::vector<std::string> calls;
    // The default of -1 matches no index, so each call succeeds.
    int fail_at = -1; // index of the call that fails
};

// Stands in for the connection. The index is taken before the bytes are added, so the failing call
// is recorded as well; success is reported by returning the full length.
int record_send(apireq *, void *data, const char *bytes, int len)
{
    auto *rec = static_cast<recorded_send *>(data);
    int index = static_cast<int>(rec->calls.size());
    rec->calls.emplace_back(bytes, static_cast<size_t>(len));
    return index == rec->fail_at ? -1 : len;
}

TEST_F(Response, SendFunctionTakesTheBytes)
{
    const std::string h = head("200 OK", "text/plain; charset=utf-8", 4);
    // Head and body arrive as two calls. With fail_at 0 the head fails and the body is never
    // offered; with fail_at 1 both are recorded and the result is still -1.
    const struct {
        const char *name;
        uint32_t flags;
        int fail_at;
        int result;
        std::vector<std::string> calls;
    } rows[] = {
        {"head and body through the function", 0, -1, 0, {h, "a=1\n"}},
        {"failing head stops at once", 0, 0, -1, {h}},
        {"failing body", 0, 1, -1, {h, "a=1\n"}},
        {"no head: body only", API_CONN_NO_HEAD, -1, 0, {"a=1\n"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        // The request keeps a pointer to this object, so it has to be alive when the response is
        // sent.
        recorded_send rec;
        rec.fail_at = row.fail_at;
        apireq_set_sendfunction(&req, record_send, &rec, row.flags);
        EXPECT_EQ(req.conn_flags, row.flags);
        req.response_format = API_FORMAT_SIMPLE;
        api_outbuf(&req, "a=1\n", 4);
        EXPECT_EQ(apireq_send_response(&req), row.result);
        EXPECT_EQ(rec.calls, row.calls);
    }
    EXPECT_EQ(peer_read_available(), "");
}

// A peer that has gone away must not kill the process: SIGPIPE keeps its
// default action here, so a signal would end the test program.
class WriteTimed : public ::testing::Test
{
  protected:
    // An ignored signal is inherited from the program that starts the tests, and would hide a
    // missing protection; the default is therefore set before each test.
    void SetUp() override { ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR); }
};

TEST_F(WriteTimed, LengthZeroTouchesNothing)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A length of zero is reported as -1, not as zero bytes written.
    EXPECT_EQ(write_timed(sv[0], "x", 0), -1);
    char c;
    // Here -1 means that no byte came and the stream is still open; 0 would mean it had been
    // ended.
    EXPECT_EQ(recv(sv[1], &c, 1, MSG_DONTWAIT), -1);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(WriteTimed, WritesEverything)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // More than a socket usually buffers, so the writer has to wait for the reader and carry on
    // where it stopped.
    std::string big(300000, 'b');
    std::string got;
    // The reader must run at the same time: with nobody emptying the socket, the write could not
    // finish.
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = read(sv[1], chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<size_t>(n));
    });
    EXPECT_EQ(write_timed(sv[0], big.data(), static_cast<int>(big.size())),
              static_cast<int>(big.size()));
    // Closing the writing end is what stops the reader's loop, so it must come before join, which
    // would otherwise wait for ever. got is compared only after join, when no other thread uses
    // it.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    EXPECT_EQ(got, big);
}

TEST_F(WriteTimed, PeerGoneIsAnErrorNotASignal)
{
    apiutil_test::log_recorder logs;
    // Two ways to fail. If the other end is closed, poll already reports an error and nothing is
    // written. If only the own sending side is shut, the write is tried and fails, which leaves a
    // different log line.
    struct {
        const char *name;
        bool use_pipe;
        bool shut_own_side; // poll says writable, the write fails with EPIPE
        const char *log_start;
    } rows[] = {
        {"socket peer closed", false, false, "Poll error event 0x"},
        {"own sending side shut", false, true, "Write 5@0/5 to fd "},
        {"pipe reader closed", true, false, "Poll error event 0x"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Makes sure that the last line looked at below comes from this row.
        logs.clear();
        int sv[2];
        if (row.use_pipe) {
            ASSERT_EQ(pipe(sv), 0);
            // pipe returns the reading end first; swapped, sv[0] is the writing end just as for
            // the sockets, and the rest of the loop is the same for both.
            std::swap(sv[0], sv[1]); // sv[0] writes
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        }
        if (row.shut_own_side)
            shutdown(sv[0], SHUT_WR);
        else
            close(sv[1]);
        EXPECT_EQ(write_timed(sv[0], "hello", 5), -1);
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines().back().level, G_LOG_LEVEL_WARNING);
        EXPECT_EQ(logs.lines().back().text.rfind(row.log_start, 0), 0u) << logs.lines().back().text;
        close(sv[0]);
        // In the other rows sv[1] is closed already. Closing the number twice could hit a
        // descriptor opened since.
        if (row.shut_own_side) close(sv[1]);
    }
}

TEST_F(WriteTimed, PlainWriteToAClosedPipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    // Cleared so that the EPIPE found below comes from this write.
    errno = 0;
    EXPECT_EQ(apiutil::write_nosignal(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    // A SIGPIPE that was only blocked would still be pending and would end the program once
    // unblocked, so the test also checks that none is left behind.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    close(p[1]);
}

TEST_F(WriteTimed, SendResponseToAClosedPeerFails)
{
    // A request of its own, since this fixture sets up only the signal.
    apireq req;
    apireq_init(&req);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    req.fd = sv[0];
    // Closed before sending, so the very first write meets a peer that is gone.
    close(sv[1]);
    api_outbuf(&req, "{}\n", 3);
    apiutil_test::log_recorder logs;
    // The failed write has to reach the caller as -1; the process is still running to see it.
    EXPECT_EQ(apireq_send_response(&req), -1);
    apireq_done(&req);
}

} // namespace
