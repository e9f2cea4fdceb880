// The client call API without a server: the request text built in every
// format, and the decoding of answers, envelopes and their errors.

#include "client_fixture.h"
#include "service.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using clitest::Echo;
using clitest::kEchoOutInfo;
using clitest::kPingInfo;
using clitest::request;

// A record of the simple-format example: a = 1, b = x.
struct Set {
    // Field order here, in kSetFields and in the expected texts is the same: a is written before
    // b.
    int32_t a;
    char *b;
};
// The version matters only to the Google-JSON rows, which print it as apiVersion "3.0". The
// JSON-RPC rows print "2.0" whatever the namespace says.
constexpr api_namespace kSetNs = {"set", "urn:test:set", "3.0"};
// Each offset must keep naming the member of Set whose C type fits the entry, because the builder
// gets the record only as an untyped pointer and finds its values through this table.
constexpr api_field_info kSetFields[] = {
    {"a", offsetof(Set, a), API_TYPE_INT, nullptr},
    {"b", offsetof(Set, b), API_TYPE_STRING, nullptr},
};
// The 2 is the number of entries in kSetFields and has to change with that table.
constexpr api_struct_info kSetInfo = {"Set", &kSetNs, sizeof(Set), 2, kSetFields};

TEST(ClientBuild, RequestTextsInEveryFormat)
{
    // Static because the static table below stores its address, which must stay valid as long as
    // the table does.
    static Set set_rec = {1, const_cast<char *>("x")};
    struct row {
        const char *name;
        uint32_t format;
        const void *input;
        const api_struct_info *info;
        const char *expected;
    };
    // A null input still yields a complete request in every format: simple keeps just its header
    // line, the JSON forms write an empty object. The Ping row passes a real Set record with a
    // descriptor that has no fields and still expects empty params, so the descriptor and not the
    // record pointer decides what is written.
    static const row kRows[] = {
        {"simple", API_FORMAT_SIMPLE, &set_rec, &kSetInfo,
         "format=simple&action=Set\na=1\nb=\"x\"\n"},
        {"simple without a record", API_FORMAT_SIMPLE, nullptr, &kSetInfo,
         "format=simple&action=Set\n"},
        {"plain JSON", API_FORMAT_JSON, &set_rec, &kSetInfo,
         "{\"Set\":\n{\n  \"a\": 1,\n  \"b\": \"x\"\n}\n}"},
        {"plain JSON without a record", API_FORMAT_JSON, nullptr, &kSetInfo, "{\"Set\": {}}"},
        {"unset format is plain JSON", API_FORMAT_UNSET, nullptr, &kSetInfo, "{\"Set\": {}}"},
        {"JSON-RPC on a fresh request: no id", API_FORMAT_JSONRPC, &set_rec, &kSetInfo,
         "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"Set\",\n"
         "  \"params\": {\n  \"a\": 1,\n  \"b\": \"x\"\n}\n}\n"},
        {"JSON-RPC without a record", API_FORMAT_JSONRPC, nullptr, &kSetInfo,
         "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"Set\",\n  \"params\": {}\n}\n"},
        {"JSON-RPC of a record without fields", API_FORMAT_JSONRPC, &set_rec, &kPingInfo,
         "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"Ping\",\n  \"params\": {}\n}\n"},
        {"Google-JSON carries the namespace's version", API_FORMAT_GOOGLEJSON, &set_rec, &kSetInfo,
         "{\n  \"apiVersion\": \"3.0\",\n  \"method\": \"Set\",\n"
         "  \"params\": {\n  \"a\": 1,\n  \"b\": \"x\"\n}\n}\n"},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        request req;
        // The format has to be set before the build, since the builder takes it from the request
        // and not from an argument.
        apireq_set_response_format(req.get(), r.format);
        char *text = api_client_build_request(req.get(), r.input, r.info);
        EXPECT_EQ(req->api_error, API_ERR_NONE);
        ASSERT_NE(text, nullptr);
        // The returned text is the request's own output buffer and not a copy, so the test has
        // nothing to free.
        EXPECT_EQ(text, req->resp_start);
        EXPECT_EQ(req.answer(), r.expected);
    }
}

TEST(ClientBuild, EnvelopesTakeIdAndContextOfTheCurrentEnvelope)
{
    struct row {
        const char *name;
        uint32_t format;
        const char *expected;
    };
    // Both rows run against the same envelope, so the differences come from the format alone:
    // context shows up only in Google-JSON, while the id is written last in both.
    static constexpr row kRows[] = {
        {"JSON-RPC keeps the id, not the context", API_FORMAT_JSONRPC,
         "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"Set\",\n  \"params\": {},\n"
         "  \"id\": 17\n}\n"},
        {"Google-JSON keeps context and id", API_FORMAT_GOOGLEJSON,
         "{\n  \"apiVersion\": \"3.0\",\n  \"context\": \"ctx\",\n  \"method\": \"Set\",\n"
         "  \"params\": {},\n  \"id\": 17\n}\n"},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        request req;
        apireq_set_response_format(req.get(), r.format);
        api__JSONRPC current{};
        // Deliberately not "2.0": the JSON-RPC row still expects "2.0", which shows that the
        // version is not taken from the current envelope.
        current.jsonrpc = const_cast<char *>("1.9");
        current.context = const_cast<char *>("ctx");
        // The id is held as text but expected as the bare number 17, without quotes.
        current.id = const_cast<char *>("17");
        req->envelope = &current;
        api_client_build_request(req.get(), nullptr, &kSetInfo);
        // The envelope is a local declared after req, so it goes away first. Without this reset
        // apireq_done would run while the request still points at it.
        req->envelope = nullptr;
        EXPECT_EQ(req.answer(), r.expected);
    }
}

// Puts answer into the request as if it had just been read.
void set_answer(apireq *req, const char *answer)
{
    // The length leaves out the terminating NUL, so the buffer's extent is exactly the answer's
    // bytes; the empty row appends 0 bytes.
    size_t len = strlen(answer);
    api_outbuf(req, answer, static_cast<uint32_t>(len));
}

TEST(ClientDecode, AnswersEnvelopesAndTheirErrors)
{
    struct row {
        const char *name;
        const char *answer;
        int error;
        const char *msg;  // null: not checked
        const char *text; // expected output text (null: not set)
        int32_t count;
        const char *fault_code; // null: no fault copied
    };
    // Several rows pin how an envelope is told from a plain record. The jsonrpc or apiVersion key
    // counts even when it comes last, but the same characters inside a string value do not: that
    // row decodes as a plain record with count 2. An envelope with an unknown key gives the same
    // message as one that lacks result, data and error.
    static constexpr row kRows[] = {
        {"plain JSON", "{\"text\": \"p\", \"count\": 9}", API_ERR_NONE, nullptr, "p", 9, nullptr},
        {"plain JSON after white space in the object", "{ \n \"text\": \"p\"}", API_ERR_NONE,
         nullptr, "p", 0, nullptr},
        {"simple text", "text=s\ncount=4\n", API_ERR_NONE, nullptr, "s", 4, nullptr},
        {"JSON-RPC result",
         "{\"jsonrpc\": \"2.0\", \"result\": {\"text\": \"r\", \"count\": 3}, "
         "\"id\": 7}",
         API_ERR_NONE, nullptr, "r", 3, nullptr},
        {"Google-JSON data", "{ \"apiVersion\": \"1.0\", \"data\": {\"text\": \"g\"}}",
         API_ERR_NONE, nullptr, "g", 0, nullptr},
        {"JSON-RPC result with jsonrpc last",
         "{\"id\": \"x\", \"result\": {\"text\": \"r\", \"count\": 5}, \"jsonrpc\": \"2.0\"}",
         API_ERR_NONE, nullptr, "r", 5, nullptr},
        {"Google-JSON error with apiVersion last",
         "{\"error\": {\"code\": 42, \"message\": \"late\"}, \"apiVersion\": \"1.0\"}",
         API_ERR_ACTION, "late", nullptr, 0, nullptr},
        {"plain JSON with jsonrpc only in a value",
         "{\"count\": 2, \"text\": \"\\\"jsonrpc\\\":\"}", API_ERR_NONE, nullptr, "\"jsonrpc\":", 2,
         nullptr},
        {"JSON-RPC error without a fault",
         "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": 1, "
         "\"message\": \"m\"}}",
         API_ERR_ACTION, "m", nullptr, 0, nullptr},
        {"JSON-RPC error with a fault",
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Function 'X' not "
         "found\",\"data\":{\"Fault\":\"env:Sender\",\"FaultCode\":\"ter:UnknownAction\","
         "\"FaultSubCode\":null,\"FaultReason\":\"Unknown action\",\"FaultMsg\":\"Function "
         "'X' not found\"}}}",
         API_ERR_ACTION, "Function 'X' not found", nullptr, 0, "ter:UnknownAction"},
        {"envelope with neither result, data nor error", "{\"jsonrpc\": \"2.0\", \"id\": 1}",
         API_ERR_WELL_FORMED, "Strange JSON response, neither result, data or error", nullptr, 0,
         nullptr},
        {"envelope that does not parse", "{\"jsonrpc\": \"2.0\", \"bogus\": 1}",
         API_ERR_WELL_FORMED, "Strange JSON response, neither result, data or error", nullptr, 0,
         nullptr},
        {"result that does not fit the output record",
         "{\"jsonrpc\": \"2.0\", \"result\": {\"bogus\": 1}}", API_ERR_TAG_MISMATCH, nullptr,
         nullptr, 0, nullptr},
        {"empty answer: required fields missing", "", API_ERR_INVALID_ARGS, "text missing.",
         nullptr, 0, nullptr},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        request req;
        set_answer(req.get(), r.answer);
        // Zeroed so that a null text or a count of 0 afterwards means the decoder left the field
        // alone, as for the rows whose answer has no count.
        Echo out{};
        api_client_call_decode(req.get(), &out, &kEchoOutInfo);
        EXPECT_EQ(req->api_error, r.error) << (req->error_msg ? req->error_msg : "");
        if (r.msg) {
            EXPECT_STREQ(req->error_msg, r.msg);
        }
        // EXPECT_STREQ treats two null pointers as equal and null against a string as a failure,
        // so a null in the row really checks that text was not set. The fault code below relies on
        // the same rule.
        EXPECT_STREQ(out.text, r.text);
        EXPECT_EQ(out.count, r.count);
        EXPECT_STREQ(req->fault.FaultCode, r.fault_code);
    }
}

TEST(ClientDecode, EnvelopeResultBecomesTheOutputBufferAndTheEnvelopeIsKept)
{
    request req;
    set_answer(req.get(), "{\"jsonrpc\": \"2.0\", \"result\": {\"text\": \"r\"}, \"id\": 7}");
    Echo out{};
    api_client_call_decode(req.get(), &out, &kEchoOutInfo);
    // The checks below dereference the envelope and the buffer, so a failed decode has to end the
    // test here.
    ASSERT_EQ(req->api_error, API_ERR_NONE);
    ASSERT_NE(req->envelope, nullptr);
    EXPECT_STREQ(req->envelope->jsonrpc, "2.0");
    // The answer has the number 7, but the envelope keeps the id as text.
    EXPECT_STREQ(req->envelope->id, "7");
    // The output buffer holds the result's text (decoded in place since).
    ASSERT_NE(req->resp_start, nullptr);
    // Only the first byte and the length are compared, because decoding in place may have changed
    // the bytes between them.
    EXPECT_EQ(req->resp_start[0], '{');
    // The result object {"text": "r"} is 13 bytes long: two braces, six for the quoted name, a
    // colon, a space and three for the quoted value.
    EXPECT_EQ(req->resp_end - req->resp_start, 13);
    // The output buffer is a block of its own: it can be written on.
    api_outbuf(req.get(), "+more", 5);
    EXPECT_EQ(req->api_error, API_ERR_NONE);
    // Checked again after the append: the envelope's strings must not sit in memory that writing
    // to the output buffer changes.
    EXPECT_STREQ(req->envelope->id, "7");
}

TEST(ClientDecode, WhiteSpaceBeforeTheBraceIsSimpleText)
{
    request req;
    // The first byte is a space and not a brace, and that alone picks the simple decoder. In the
    // table above, white space after the brace is still JSON.
    set_answer(req.get(), " {\"text\": \"p\"}");
    Echo out{};
    api_client_call_decode(req.get(), &out, &kEchoOutInfo);
    EXPECT_EQ(out.text, nullptr) << "not decoded as JSON";
    ASSERT_NE(req->api_error, API_ERR_NONE);
    // Some error is required, but not one from the JSON parser, which shows which decoder ran. The
    // null check is needed because a std::string cannot be built from a null pointer.
    EXPECT_EQ(std::string(req->error_msg ? req->error_msg : "").find("JSON parse error"),
              std::string::npos);
}

TEST(ClientDecode, NoAnswerBufferIsAnEmptyAnswer)
{
    // Nothing is written into the request before decoding, yet the outcome must match the table's
    // row with an empty answer.
    request req;
    Echo out{};
    api_client_call_decode(req.get(), &out, &kEchoOutInfo);
    EXPECT_EQ(req->api_error, API_ERR_INVALID_ARGS);
    EXPECT_STREQ(req->error_msg, "text missing.");
}

TEST(ClientCall, WithoutANamespacePrefixTheCallIsRefused)
{
    // The namespace pointer is null, so there is no prefix to look a service up by. The fields are
    // Echo's, so building the text still succeeds.
    static constexpr api_struct_info kNoNs = {"Loose", nullptr, sizeof(Echo), 2,
                                              clitest::kEchoFields};
    request req;
    Echo in{const_cast<char *>("x"), 1};
    Echo out{};
    EXPECT_EQ(api_client_call(req.get(), nullptr, &in, &kNoNs, &out, &kEchoOutInfo),
              API_ERR_ACTION_SENDER);
    EXPECT_STREQ(req->fault.FaultSubCode, "ter:NoSuchService");
    // Refused before anything was sent: the built text is still in the buffer.
    EXPECT_EQ(req->request_buf, nullptr);
    // The format was never set, so the text left behind is plain JSON.
    EXPECT_EQ(req.answer(), "{\"Loose\":\n{\n  \"text\": \"x\",\n  \"count\": 1\n}\n}");
}

} // namespace
