// The fault table, completing a fault, fault responses in every format with
// the error envelopes, and the canned error pages.
#include "request/support.h"

#include "faults/faults.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace
{

using reqtest::item;
using reqtest::kItemInfo;
using reqtest::request_fixture;

// The expected members in the order expect_fault compares them; a null pointer means that the
// member must be null, not empty.
struct fault_texts {
    const char *fault, *code, *subcode, *reason, *msg;
};

// One error code with two expectations: the fault api_fill_fault completes, and the number
// api_gen_error puts in a JSON-RPC error object.
struct table_row {
    const char *name;
    int error;
    fault_texts expected;
    int rpc_code;
};

// The five members each error code is answered with, and its JSON-RPC code.
constexpr table_row kTableRows[] = {
    {"none", 0, {nullptr, nullptr, nullptr, nullptr, nullptr}, 42},
    {"database", 1, {"env:Receiver", "ter:Database", nullptr, "DB code: 0", nullptr}, 42},
    {"no memory", 2, {"env:Receiver", "ter:OutofMemory", nullptr, "Out of memory", nullptr}, 42},
    {"not found",
     3,
     {"env:Sender", "ter:InvalidArgVal", "ter:NotFound", "Item not found", nullptr},
     42},
    {"invalid args",
     4,
     {"env:Sender", "ter:InvalidArgs", nullptr, "Invalid argument", nullptr},
     -32602},
    {"tag mismatch",
     5,
     {"env:Sender", "ter:TagMismatch", nullptr, "Tag mismatch", nullptr},
     -32700},
    {"well formed",
     6,
     {"env:Sender", "ter:WellFormed", nullptr, "Well-formed error", nullptr},
     -32600},
    {"invalid value",
     7,
     {"env:Sender", "ter:InvalidArgVal", nullptr, "Invalid argument", nullptr},
     -32700},
    {"not authorized",
     8,
     {"env:Sender", "ter:NotAuthorized", nullptr, "Sender not authorized", nullptr},
     42},
    {"action failure",
     9,
     {"env:Receiver", "ter:Action", "ter:Failure", "Action failed", nullptr},
     -32603},
    {"action sender",
     10,
     {"env:Sender", "ter:Action", nullptr, "Action failed", "The requested action failed"},
     -32601},
    {"action receiver",
     11,
     {"env:Receiver", "ter:Action", nullptr, "Action failed", "The requested action failed"},
     -32603},
    {"critical",
     12,
     {"env:Receiver", "ter:CriticalError", nullptr, "Critical error", nullptr},
     -32603},
    {"called service fault",
     13,
     {"env:Receiver", "ter:Action", nullptr, "Action failed", nullptr},
     42},
    {"out of range",
     99,
     {"env:Receiver", "ter:CriticalError", nullptr, "Critical error", nullptr},
     42},
    {"negative", -1, {"env:Receiver", "ter:CriticalError", nullptr, "Critical error", nullptr}, 42},
};

// Compares the members by position, so both arrays must keep the same order. The traced index
// tells which one differs: 0 is Fault, 3 is FaultReason.
void expect_fault(const api__APIFault &f, const fault_texts &e)
{
    const char *got[] = {f.Fault, f.FaultCode, f.FaultSubCode, f.FaultReason, f.FaultMsg};
    const char *want[] = {e.fault, e.code, e.subcode, e.reason, e.msg};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        if (want[i]) {
            EXPECT_STREQ(got[i], want[i]);
        } else {
            // An empty string would fail here, which keeps an unset member distinct from an empty
            // one.
            EXPECT_EQ(got[i], nullptr);
        }
    }
}

class Faults : public request_fixture
{
  protected:
    // Ends the request and starts it again so that one table row cannot leak into the next. Call
    // it before setting a fault, message, envelope or descriptor, since those belong to the
    // request it starts over.
    void reset(int error, uint32_t format)
    {
        apireq_done(&req);
        apireq_init(&req);
        req.api_error = error;
        req.response_format = format;
    }
};

// Each row runs twice, once through the bare completion of the fault and once through the whole
// error response, because the two treat the request differently.
TEST_F(Faults, EveryErrorCodeHasItsRow)
{
    for (const table_row &row : kTableRows) {
        SCOPED_TRACE(row.name);
        reset(row.error, API_FORMAT_JSONRPC);
        // With no target record the request's own fault is completed, which is why req.fault is
        // compared next.
        api_fill_fault(&req, nullptr);
        expect_fault(req.fault, row.expected);
        bool in_range = row.error >= 0 && row.error <= API_ERR_ACTION;
        // Completion rewrites a code outside the range: -1 ends as API_ERR_CRITICAL, while 0 stays
        // 0.
        EXPECT_EQ(req.api_error, in_range ? row.error : API_ERR_CRITICAL);

        // The first pass has filled req.fault and may have changed the code, so the second needs a
        // fresh request.
        reset(row.error, API_FORMAT_JSONRPC);
        EXPECT_EQ(api_gen_error(&req), 1);
        // Unlike the completion above, the response leaves the request's code alone, so -1 is
        // still -1. The JSON-RPC number follows that original code: -1 answers 42, although the
        // critical row, whose texts it shares, answers -32603.
        EXPECT_EQ(req.api_error, row.error);
        // The comma and line feed in the searched text pin the whole number; without them 42 would
        // also match 420.
        EXPECT_NE(response().find("\"code\": " + std::to_string(row.rpc_code) + ",\n"),
                  std::string::npos)
            << response();
        // The response completes a separate record, so the request's fault stays unset.
        EXPECT_EQ(req.fault.Fault, nullptr);
    }
}

// The fault element's children; the plain XML document declares the xsi
// prefix on its root, the SOAP envelope on itself.
const std::string kFaultChildren =
    "  <Fault>env:Sender</Fault>\n"
    "  <FaultCode>ter:InvalidArgs</FaultCode>\n  <FaultSubCode xsi:nil=\"true\"/>\n"
    "  <FaultReason>Invalid argument</FaultReason>\n  <FaultMsg xsi:nil=\"true\"/>\n</Fault>\n";
// Built at start-up from kFaultChildren, and copied into kFormatRows in turn, so the three
// definitions must stay in this order. The closing tag comes with the children; only the opening
// one is added here.
const std::string kXmlFault = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<Fault xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
                              kFaultChildren;

// The body is compared with the built response and also supplies the Content-Length expected on
// the wire, so a row states no length of its own.
struct format_row {
    const char *name;
    uint32_t format;
    std::string body;
    const char *content_type;
};

// API_ERR_INVALID_ARGS with nothing else set, in every format.
const format_row kFormatRows[] = {
    {"simple", API_FORMAT_SIMPLE,
     "Fault=\"env:Sender\"\nFaultCode=\"ter:InvalidArgs\"\nFaultSubCode=null\n"
     "FaultReason=\"Invalid+argument\"\nFaultMsg=null\n",
     "text/plain; charset=utf-8"},
    {"unset answers JSON", API_FORMAT_UNSET,
     "{\n  \"Fault\": \"env:Sender\",\n  \"FaultCode\": \"ter:InvalidArgs\",\n"
     "  \"FaultSubCode\": null,\n  \"FaultReason\": \"Invalid argument\",\n"
     "  \"FaultMsg\": null\n}\n",
     "application/json"},
    {"XML", API_FORMAT_XML, kXmlFault, "text/xml; charset=utf-8"},
    {"CSV", API_FORMAT_CSV,
     "Fault;FaultCode;FaultSubCode;FaultReason;FaultMsg\n"
     "env:Sender;ter:InvalidArgs;;Invalid argument;\r\n",
     "text/csv; charset=utf-8"},
    {"JSON-RPC error envelope", API_FORMAT_JSONRPC,
     "{\n      \"jsonrpc\": \"2.0\",\n      \"error\": {\n        \"code\": -32602,\n"
     "        \"data\": {\n          \"Fault\": \"env:Sender\",\n"
     "          \"FaultCode\": \"ter:InvalidArgs\",\n          \"FaultSubCode\": null,\n"
     "          \"FaultReason\": \"Invalid argument\",\n          \"FaultMsg\": null\n"
     "        }\n      }\n    }\n",
     "application/json-rpc"},
    {"Google-JSON error envelope", API_FORMAT_GOOGLEJSON,
     "{\n      \"apiVersion\": \"1.0\",\n      \"error\": {\n        \"code\": -32602,\n"
     "        \"errors\": \n          [\n            {\n"
     "              \"domain\": \"env:Sender\",\n              \"reason\": \"Invalid argument\",\n"
     "              \"location\": \"ter:InvalidArgs\"\n            }\n          ]\n"
     "      }\n    }\n",
     "application/json"},
};

// Checks each format twice: the body as built in memory, then head and body as they arrive at the
// other end of a socket.
TEST_F(Faults, EveryFormatOnTheWire)
{
    for (const format_row &row : kFormatRows) {
        SCOPED_TRACE(row.name);
        reset(API_ERR_INVALID_ARGS, row.format);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The request writes to one end of the pair and the test reads from the other. This
        // follows reset, which starts the request over.
        req.fd = sv[0];
        // Building returns 1 when a fault was answered; NoErrorBuildsTheRecord shows the 0 of a
        // normal record.
        EXPECT_EQ(apireq_build_response(&req), 1);
        EXPECT_EQ(req.api_error, API_ERR_INVALID_ARGS);
        // Before sending, the response is the body alone; the head appears only in what the socket
        // delivers.
        EXPECT_EQ(response(), row.body);
        ASSERT_EQ(apireq_send_response(&req), 0);
        std::string got;
        char chunk[4096];
        // The send has returned, so its bytes are already queued. MSG_DONTWAIT ends the loop once
        // they are drained instead of blocking on an open connection, and an answer longer than
        // the chunk takes further rounds.
        for (ssize_t n; (n = recv(sv[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            got.append(chunk, static_cast<size_t>(n));
        close(sv[1]);
        // A JSON-RPC fault is read from its error object, which JSON-RPC
        // clients take only from a 200 answer.
        const char *status = row.format == API_FORMAT_JSONRPC ? "200 OK" : "400 Bad Request";
        // The length is counted from the expected body: the simple fault's five lines take 19, 28,
        // 18, 31 and 14 bytes, so its head must say 110.
        std::string head = std::string("HTTP/1.0 ") + status +
                           "\r\nCache-Control: no-cache, no-store, max-age=0\r\nContent-Type: " +
                           row.content_type +
                           "\r\nContent-Length: " + std::to_string(row.body.size()) + "\r\n\r\n";
        // The whole stream is compared, so an extra header, a changed header order or a stray
        // trailing byte fails.
        EXPECT_EQ(got, head + row.body);
    }
}

// A parse error's message ends in a line feed; with a double quote, an
// ampersand, a semicolon and markup in it, every format must still carry it
// as one value that reads back as it was.
constexpr char kAwkwardMessage[] = "cut \"here\" & <there>; 50%+\n";

struct escape_row {
    const char *name;
    uint32_t format;
    std::string member; // how the message stands in the body
};

// Each member includes its surroundings, so a value cut short cannot match. In the simple format a
// space becomes +, which forces a real + to be written %2b; the percent sign becomes %25 and the
// line feed %0a, while the semicolon and angle brackets stay. CSV puts the field in quotes and
// doubles those inside, leaving the line feed raw.
const escape_row kEscapeRows[] = {
    {"simple", API_FORMAT_SIMPLE, "FaultMsg=\"cut+%22here%22+%26+<there>;+50%25%2b%0a\"\n"},
    {"JSON", API_FORMAT_JSON, "\"FaultMsg\": \"cut \\\"here\\\" & <there>; 50%+\\n\"\n"},
    // The XML writer's own escapes: entities, and a backslash pair for the
    // line feed.
    {"XML", API_FORMAT_XML,
     "<FaultMsg>cut &quot;here&quot; &amp; &lt;there&gt;; 50%+\\n</FaultMsg>"},
    {"CSV", API_FORMAT_CSV, ";\"cut \"\"here\"\" & <there>; 50%+\n\"\r\n"},
};

// Checks the escaped text in four formats, then decodes the two that have a decoder here, so that
// a matching mistake in the expected text would show up as a changed message.
TEST_F(Faults, MessagesAreEscapedInEveryFormat)
{
    for (const escape_row &row : kEscapeRows) {
        SCOPED_TRACE(row.name);
        reset(API_ERR_WELL_FORMED, row.format);
        // The message is a constant in static storage; the cast only satisfies the member's type,
        // and the library must neither write to it nor free it.
        req.error_msg = const_cast<char *>(kAwkwardMessage);
        api_gen_error(&req);
        std::string body = response();
        EXPECT_NE(body.find(row.member), std::string::npos) << body;
        if (row.format != API_FORMAT_SIMPLE && row.format != API_FORMAT_JSON) continue;
        // The library's own decoders read the fault back.
        std::string text = body;
        // A second request does the decoding, so its error state is separate from that of the
        // request that produced the fault.
        apireq reader;
        apireq_init(&reader);
        api__APIFault back = {};
        if (row.format == API_FORMAT_SIMPLE)
            simple_decode_struct(&reader, text.data(), &back, &api__APIFault_info, 0);
        else
            JSON_decode_struct(&reader, text.data(), &back, &api__APIFault_info);
        // The message is printed only if set, because a null pointer must not be streamed as text.
        EXPECT_EQ(reader.api_error, API_ERR_NONE) << (reader.error_msg ? reader.error_msg : "");
        ASSERT_NE(back.FaultMsg, nullptr);
        EXPECT_STREQ(back.FaultMsg, kAwkwardMessage);
        // The reason comes from the fault table, not from the request, and its space also went
        // through the simple format's + and back.
        EXPECT_STREQ(back.FaultReason, "Well-formed error");
        apireq_done(&reader);
    }
}

TEST_F(Faults, SoapFaultIsTheBodyElement)
{
    reset(API_ERR_INVALID_ARGS, API_FORMAT_SOAP);
    api_gen_error(&req);
    std::string xml = "<Fault>\n" + kFaultChildren;
    // The pattern runs from the opening Body tag to the closing one, so the fault must be the only
    // thing between them.
    EXPECT_NE(response().find("<SOAP-ENV:Body>\n" + xml + "</SOAP-ENV:Body>\n"), std::string::npos)
        << response();
}

// An error answer reuses the request's envelope: identifying members such as id and context are
// kept, the call's own members are dropped and the error object is added.
TEST_F(Faults, EnvelopeAnswersWithTheRequestsMembers)
{
    api__JSONRPC env = {};
    env.jsonrpc = const_cast<char *>("2.0");
    env.method = const_cast<char *>("svc:Nope");
    env.params = const_cast<char *>("{}");
    // The id is held as raw JSON, quotes included, so a string id goes back as a string and a
    // number would stay a number.
    env.id = const_cast<char *>("\"abc\"");
    reset(API_ERR_ACTION_SENDER, API_FORMAT_JSONRPC);
    req.envelope = &env;
    // The code and reason set here survive, where the table would give ter:Action and "Action
    // failed". Only the missing Fault is filled in, as env:Sender for this error.
    req.fault.FaultCode = const_cast<char *>("ter:UnknownAction");
    req.fault.FaultReason = const_cast<char *>("Unknown action");
    // This text appears twice in the answer, as the error object's message and as FaultMsg.
    req.error_msg = const_cast<char *>("Function 'Nope' not found");
    api_gen_error(&req);
    EXPECT_EQ(response(),
              "{\n      \"jsonrpc\": \"2.0\",\n      \"error\": {\n        \"code\": -32601,\n"
              "        \"message\": \"Function 'Nope' not found\",\n"
              "        \"data\": {\n          \"Fault\": \"env:Sender\",\n"
              "          \"FaultCode\": \"ter:UnknownAction\",\n          \"FaultSubCode\": null,\n"
              "          \"FaultReason\": \"Unknown action\",\n"
              "          \"FaultMsg\": \"Function 'Nope' not found\"\n"
              "        }\n      },\n      \"id\": \"abc\"\n    }\n");
    // The method and parameters are cleared in the caller's envelope itself, so whoever needs them
    // must read them before the error is built.
    EXPECT_EQ(env.method, nullptr);
    EXPECT_EQ(env.params, nullptr);
    // The error object is not left attached to the envelope once the answer is written.
    EXPECT_EQ(env.error, nullptr);
    // The request's own fault is left as the handler set it.
    EXPECT_EQ(req.fault.Fault, nullptr);
    EXPECT_EQ(req.fault.FaultMsg, nullptr);

    api__JSONRPC google = {};
    google.apiVersion = const_cast<char *>("1.0");
    google.context = const_cast<char *>("c1");
    reset(API_ERR_NOT_FOUND, API_FORMAT_GOOGLEJSON);
    req.envelope = &google;
    api_gen_error(&req);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the body is not compared. The code 42 is the one the table gives for "not
    // found".
    EXPECT_EQ(response().rfind("{\n      \"apiVersion\": \"1.0\",\n      \"context\": \"c1\",\n"
                               "      \"error\": {\n        \"code\": 42,\n",
                               0),
              0u)
        << response();
}

// Settles which source wins when several offer a reason or message. For a database error, a reason
// in the request's fault comes first, then the text made from the position, and the caller's own
// reason is replaced: position 5 with "mine" gives "DB code: 5". For invalid arguments "mine" is
// kept.
TEST_F(Faults, CompletingTheFault)
{
    struct {
        const char *name;
        int error;
        // For a database error this member carries the database's code rather than a text
        // position. INT32_MIN is the longest value to print, at 11 characters.
        int32_t pos;
        const char *preset_reason; // in the request's fault
        const char *target_reason; // in the caller's record
        const char *preset_msg;
        const char *error_msg;
        const char *reason;
        const char *msg;
    } rows[] = {
        {"DB code from the position", API_ERR_DATABASE, 19, nullptr, nullptr, nullptr, nullptr,
         "DB code: 19", nullptr},
        {"DB code of the smallest int", API_ERR_DATABASE, INT32_MIN, nullptr, nullptr, nullptr,
         nullptr, "DB code: -2147483648", nullptr},
        {"DB reason already known", API_ERR_DATABASE, 19, "deadlock", nullptr, nullptr, nullptr,
         "deadlock", nullptr},
        {"DB code replaces the caller's reason", API_ERR_DATABASE, 5, nullptr, "mine", nullptr,
         nullptr, "DB code: 5", nullptr},
        {"error_msg wins over FaultMsg", API_ERR_INVALID_ARG_VAL, 0, nullptr, nullptr, "old",
         "Unknown format", "Invalid argument", "Unknown format"},
        {"caller's reason kept", API_ERR_INVALID_ARGS, 0, nullptr, "mine", nullptr, nullptr, "mine",
         nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        reset(row.error, API_FORMAT_JSON);
        req.parse_error_pos = row.pos;
        req.fault.FaultReason = const_cast<char *>(row.preset_reason);
        req.fault.FaultMsg = const_cast<char *>(row.preset_msg);
        req.error_msg = const_cast<char *>(row.error_msg);
        // The record starts with null members, so whatever is set afterwards came from the row or
        // from the completion.
        api__APIFault target = {};
        target.FaultReason = const_cast<char *>(row.target_reason);
        api_fill_fault(&req, &target);
        EXPECT_STREQ(target.FaultReason, row.reason);
        if (row.msg) {
            EXPECT_STREQ(target.FaultMsg, row.msg);
        } else {
            EXPECT_EQ(target.FaultMsg, nullptr);
        }
        // With a target given, the result goes there and the request's fault is not completed, the
        // reverse of the null target in EveryErrorCodeHasItsRow.
        EXPECT_EQ(req.fault.Fault, nullptr);
    }
}

// The counterpart to the fault tests: with error 0 the handler's record is written, not a fault.
TEST_F(Faults, NoErrorBuildsTheRecord)
{
    reset(0, API_FORMAT_SIMPLE);
    item out = {3, const_cast<char *>("y")};
    // The description and the data must belong together, because the writer reaches the record's
    // fields through the description. The record has to live until the response is built.
    req.response_info = &kItemInfo;
    req.response_data = &out;
    EXPECT_EQ(apireq_build_response(&req), 0);
    EXPECT_EQ(response(), "id=3\nname=\"y\"\n");
}

// The pages as a client sees them, typed out independently of the source.
constexpr std::string_view kPage400 =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 243\r\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad "
    "Request, The request had bad syntax or was inherently impossible to be "
    "satisfied.</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nThe request had bad syntax or "
    "was inherently impossible to be satisfied.\n</BODY></HTML>\n";
// The head takes 75 bytes and the body 255, which makes the 330 checked in CannedPagesByteForByte.
constexpr std::string_view kPage500 =
    "HTTP/1.0 500 Server Error\r\nContent-Type: text/html\r\nContent-Length: 255\r\n\r\n"
    "<HTML><HEAD><TITLE>500 Server "
    "Error, The server encountered an internal error and could not complete your "
    "request.</TITLE></HEAD>\n<BODY><H1>500 Server Error</H1>\nThe server encountered an "
    "internal error and could not complete your request.\n</BODY></HTML>\n";

constexpr std::string_view kPage404 =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 189\r\n\r\n"
    "<HTML><HEAD><TITLE>404 Not Found, The requested URL was not found on this "
    "server.</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\nThe requested URL was not found on "
    "this server.\n</BODY></HTML>\n";
// Nothing follows the blank line, in keeping with the length of 0.
constexpr std::string_view kPage405 =
    "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n";

// The length a page names is the length of its body.
size_t named_length(std::string_view page)
{
    // The label is 16 characters long, so the number starts at at + 16, and the conversion stops
    // at the carriage return. Without the header the result is npos, which no body length equals.
    size_t at = page.find("Content-Length: ");
    return at == std::string_view::npos ? std::string_view::npos
                                        : std::stoul(std::string(page.substr(at + 16)));
}

TEST_F(Faults, CannedPagesByteForByte)
{
    struct {
        const char *name;
        int result;
        std::string_view page;
    } rows[] = {
        {"bad request", API_RESULT_BAD_REQUEST, kPage400},
        {"server error", API_RESULT_SERVER_ERROR, kPage500},
    };
    // These fixed totals guard the typed texts themselves, so a slip in a page above is reported
    // as such.
    EXPECT_EQ(kPage400.size(), 317u);
    EXPECT_EQ(kPage500.size(), 330u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The pages and their lengths sit in parallel tables indexed by the result code; the two
        // must be changed together.
        const char *page = apiutil::api_error_pages[row.result];
        int len = apiutil::api_error_page_lengths[row.result];
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(write_timed(req.fd, page, len), len);
        // Reading from the peer shows that the stored length covers exactly the page, with no
        // terminating NUL sent and nothing cut off.
        EXPECT_EQ(peer_read_available(), row.page);
    }
    // Results without a page have a null pointer and length 0, so code that indexes these tables
    // must allow for null.
    for (int result : {0, 1, 2, 5}) {
        EXPECT_EQ(apiutil::api_error_pages[result], nullptr);
        EXPECT_EQ(apiutil::api_error_page_lengths[result], 0);
    }
}

TEST(CannedPages, EveryPageAndItsHead)
{
    using apiutil::canned_page;
    struct {
        const char *name;
        canned_page page;
        std::string_view text;
    } rows[] = {
        {"bad request", canned_page::bad_request, kPage400},
        {"server error", canned_page::server_error, kPage500},
        {"not found", canned_page::not_found, kPage404},
        {"method not allowed", canned_page::method_not_allowed, kPage405},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string_view text = apiutil::canned_page_text(row.page);
        EXPECT_EQ(text, row.text);
        // The first blank line separates head from body; the 4 below is the size of that
        // separator. For the 400 page it is found at 70, and 317 - 70 - 4 gives the 243 the page
        // names.
        size_t blank = text.find("\r\n\r\n");
        ASSERT_NE(blank, std::string_view::npos);
        EXPECT_EQ(named_length(text), text.size() - blank - 4);
        // The head includes its blank line, so it is a complete answer head by itself; for the 405
        // page it equals the whole text.
        EXPECT_EQ(apiutil::canned_page_head(text), text.substr(0, blank + 4));
    }
}

} // namespace
