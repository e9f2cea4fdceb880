// Format tokens, the first-byte guess, the JSON split and the decoding of
// options and request text into an action's input record.
#include "request/support.h"

#include "support/log_recorder.h"
#include "request/request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

using reqtest::guarded;
using reqtest::item;
using reqtest::kItemInfo;
using reqtest::request_fixture;

struct token_row {
    const char *name;
    const char *text;
    int format;
};

constexpr token_row kTokenRows[] = {
    {"jsonrpc before &", "jsonrpc&x=1", API_FORMAT_JSONRPC},
    {"JSONx names nothing", "JSONx", 0},
    {"json at the end", "json", API_FORMAT_JSON},
    {"JSONRPC not taken for JSON", "JSONRPC", API_FORMAT_JSONRPC},
    {"ZorvJSON", "ZorvJSON", API_FORMAT_GOOGLEJSON},
    {"googlejson in any case", "googlejson", API_FORMAT_GOOGLEJSON},
    {"simple", "Simple&", API_FORMAT_SIMPLE},
    {"xml", "xml", API_FORMAT_XML},
    {"soap", "SOAP&", API_FORMAT_SOAP},
    {"csv", "csv&action=x", API_FORMAT_CSV},
    {"line feed does not end a token", "json\n", 0},
    {"empty", "", 0},
    {"yaml", "yaml", 0},
};

// A token is compared whole and without regard to case, and it ends at & or at the end of the
// string. So "jsonrpc&x=1" gives API_FORMAT_JSONRPC, while "JSONx" and "json\n" give 0.
TEST(FormatToken, Table)
{
    for (const token_row &row : kTokenRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(apiutil::api_format_token(row.text), row.format);
    }
}

struct detect_row {
    const char *name;
    std::string text;
    // The value of response_format before the call; the field after holds the one expected once it
    // returns. Both are kept apart from the returned format, since they can differ from it.
    uint32_t before;
    int result;
    uint32_t after;
};

// Two rows pin the search limit. With "<" and 98 blanks the colon of :Envelope is at index 99 and
// still counts as SOAP; with 99 blanks it is at index 100 and the text is taken for XML.
const detect_row kDetectRows[] = {
    {"brace is JSON", "{}", API_FORMAT_UNSET, API_FORMAT_JSON, API_FORMAT_JSON},
    {"envelope at byte 99 is SOAP", "<" + std::string(98, ' ') + ":Envelope>", API_FORMAT_UNSET,
     API_FORMAT_SOAP, API_FORMAT_SOAP},
    {"envelope at byte 100 is XML", "<" + std::string(99, ' ') + ":Envelope>", API_FORMAT_UNSET,
     API_FORMAT_XML, API_FORMAT_XML},
    {"bracket is nothing", "[1]", API_FORMAT_UNSET, 0, API_FORMAT_UNSET},
    {"letter is nothing", "a=1", API_FORMAT_UNSET, 0, API_FORMAT_UNSET},
    {"a chosen format stays", "{}", API_FORMAT_SIMPLE, API_FORMAT_JSON, API_FORMAT_SIMPLE},
};

TEST(DetectType, Table)
{
    for (const detect_row &row : kDetectRows) {
        SCOPED_TRACE(row.name);
        apireq req;
        apireq_init(&req);
        req.response_format = row.before;
        guarded text(std::string_view(row.text.c_str(), row.text.size() + 1));
        EXPECT_EQ(apireq_detect_type(&req, text.data()), row.result);
        // The guess is stored only where no format was set: with API_FORMAT_SIMPLE before, "{}"
        // returns API_FORMAT_JSON but the field stays as it was.
        EXPECT_EQ(req.response_format, row.after);
        apireq_done(&req);
    }
}

struct split_row {
    const char *name;
    const char *text;
    const char *result; // null: no action name
    uint32_t format;
    int error;
    const char *msg;
    // What request_buf holds after the split. In the named form it is the text after the name
    // without the outer closing brace: { "GetItem" : {"id":1} } leaves {"id":1} and one blank. For
    // an envelope it is the params object, {} if params is missing, and empty if params is no
    // object.
    const char *rest;
    // The id is kept as raw JSON text, so a string keeps its quotes and a JSON null is the text
    // "null", not a null pointer.
    const char *id; // envelope id, null: no envelope expected
};

// An envelope is recognised by jsonrpc or apiVersion among the outermost members, wherever they
// stand, and jsonrpc wins if both occur. Inside a nested object or as a value these words do not
// count, and the text is then read as the named form.
constexpr split_row kSplitRows[] = {
    {"JSON-RPC envelope", "{\"jsonrpc\":\"2.0\",\"method\":\"svc:GetItem\",\"params\":{},\"id\":1}",
     "svc:GetItem", API_FORMAT_JSONRPC, 0, nullptr, "{}", "1"},
    {"Google-JSON envelope",
     " { \"apiVersion\":\"1.0\",\"method\":\"GetItem\",\"params\":{\"id\":3}}", "GetItem",
     API_FORMAT_GOOGLEJSON, 0, nullptr, "{\"id\":3}", nullptr},
    {"envelope without params is an empty record", "{\"jsonrpc\":\"2.0\",\"method\":\"Get\"}",
     "Get", API_FORMAT_JSONRPC, 0, nullptr, "{}", nullptr},
    {"envelope with params null", "{\"jsonrpc\":\"2.0\",\"method\":\"Get\",\"params\":null}", "Get",
     API_FORMAT_JSONRPC, API_ERR_WELL_FORMED, "Missing {", "", nullptr},
    {"jsonrpc as the last member",
     "{\"method\":\"svc:GetItem\",\"params\":{\"id\":3},\"id\":\"a-1\",\"jsonrpc\":\"2.0\"}",
     "svc:GetItem", API_FORMAT_JSONRPC, 0, nullptr, "{\"id\":3}", "\"a-1\""},
    {"apiVersion after nested objects",
     "{\"params\":{\"x\":{\"apiVersion\":1}},\"method\":\"Get\", \"apiVersion\" : \"1.0\"}", "Get",
     API_FORMAT_GOOGLEJSON, 0, nullptr, "{\"x\":{\"apiVersion\":1}}", nullptr},
    {"jsonrpc wins over apiVersion standing first",
     "{\"apiVersion\":\"1.0\",\"method\":\"Get\",\"params\":{},\"jsonrpc\":\"2.0\",\"id\":null}",
     "Get", API_FORMAT_JSONRPC, 0, nullptr, "{}", "null"},
    {"escaped member name", "{\"method\":\"Get\",\"json\\u0072pc\":\"2.0\",\"id\":-2.5e3}", "Get",
     API_FORMAT_JSONRPC, 0, nullptr, "{}", "-2.5e3"},
    {"no params, id first", "{\"id\":[1,{\"a\":2}],\"method\":\"Get\",\"jsonrpc\":\"2.0\"}", "Get",
     API_FORMAT_JSONRPC, 0, nullptr, "{}", "[1,{\"a\":2}]"},
    {"jsonrpc only inside the record is the named form",
     "{\"GetItem\":{\"jsonrpc\":\"2.0\",\"apiVersion\":\"1\"}}", "GetItem", API_FORMAT_JSON, 0,
     nullptr, "{\"jsonrpc\":\"2.0\",\"apiVersion\":\"1\"}", nullptr},
    {"jsonrpc only as a value is the named form", "{\"GetItem\":{\"k\":\"jsonrpc\"}}", "GetItem",
     API_FORMAT_JSON, 0, nullptr, "{\"k\":\"jsonrpc\"}", nullptr},
    {"jsonrpc after broken JSON is not looked for", "{\"GetItem\":{,},\"jsonrpc\":\"2.0\"}",
     "GetItem", API_FORMAT_JSON, 0, nullptr, "{,},\"jsonrpc\":\"2.0\"", nullptr},
    {"envelope with params not an object", "{\"jsonrpc\":\"2.0\",\"params\":[1]}", nullptr,
     API_FORMAT_JSONRPC, API_ERR_WELL_FORMED, "Missing {", "", nullptr},
    {"named form with spaces", "{ \"GetItem\" : {\"id\":1} }", "GetItem", API_FORMAT_JSON, 0,
     nullptr, "{\"id\":1} ", nullptr},
    {"named form with a bare name", "{GetItem:{}}", "GetItem", API_FORMAT_JSON, 0, nullptr, "{}",
     nullptr},
    {"named form without colon", "{\"GetItem\" {}}", "GetItem", API_FORMAT_JSON,
     API_ERR_WELL_FORMED, "Missing :", "{}", nullptr},
    {"named form without closing brace", "{\"GetItem\":{", "GetItem", API_FORMAT_JSON,
     API_ERR_WELL_FORMED, "Missing }", "{", nullptr},
    {"named form whose value is no object", "{\"GetItem\":1}", "GetItem", API_FORMAT_JSON,
     API_ERR_WELL_FORMED, "Missing {", "1", nullptr},
    {"empty object", "{}", "", API_FORMAT_JSON, API_ERR_WELL_FORMED, "Missing {", "", nullptr},
};

TEST(ParseJsonStart, Table)
{
    for (const split_row &row : kSplitRows) {
        SCOPED_TRACE(row.name);
        apireq req;
        apireq_init(&req);
        std::string text = row.text;
        // The envelope row with a leading blank checks that only "{" starts
        // the split: the caller hands over the text at its brace.
        size_t brace = text.find('{');
        // The view takes in the terminating NUL, while request_len below leaves it out. The
        // request points into this buffer, so it has to live until apireq_done has run.
        guarded input(std::string_view(text.c_str() + brace, text.size() - brace + 1));
        req.request_buf = input.data();
        req.request_len = static_cast<int32_t>(text.size() - brace);
        char *name = apireq_parse_json_start(&req);
        // Null and empty differ: an envelope without a method gives null, while the empty object
        // {} gives an empty name.
        if (row.result) {
            EXPECT_STREQ(name, row.result);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        EXPECT_EQ(req.response_format, row.format);
        EXPECT_EQ(req.api_error, row.error);
        if (row.msg) {
            EXPECT_STREQ(req.error_msg, row.msg);
        }
        EXPECT_STREQ(req.request_buf, row.rest);
        // Text and length have to shrink together: {GetItem:{}} goes in with 12 bytes and leaves
        // {} with length 2.
        EXPECT_EQ(req.request_len, static_cast<int32_t>(std::strlen(req.request_buf)));
        if (row.id) {
            ASSERT_NE(req.envelope, nullptr);
            EXPECT_STREQ(req.envelope->id, row.id);
        }
        apireq_done(&req);
    }
}

struct decode_row {
    const char *name;
    const char *options; // null: none
    const char *text;
    int32_t id;
    const char *item_name; // null: left null
    int error;
    uint32_t format;
};

// The text takes precedence over the options: id=7 with {"id":9} gives 9, while a text without id
// keeps 7. The format option does not reach response_format here, as format=simple leaves it
// unset. The XML row expects id 0 in spite of id=7, so a refused text leaves the id untouched.
constexpr decode_row kDecodeRows[] = {
    {"options then JSON, the JSON wins", "id=7&format=json", "{\"id\":9}", 9, nullptr, 0,
     API_FORMAT_JSON},
    {"options fill what the JSON lacks", "id=7&format=json", "{\"name\":\"x\"}", 7, "x", 0,
     API_FORMAT_JSON},
    {"options over several lines", "action=Get\nid=7\nname=q", "", 7, "q", 0, API_FORMAT_UNSET},
    {"simple text after options", "format=simple&id=1", "id=2", 2, nullptr, 0, API_FORMAT_UNSET},
    {"unknown key in the text", nullptr, "bogus=1", 0, nullptr, API_ERR_TAG_MISMATCH,
     API_FORMAT_UNSET},
    {"XML is refused", "id=7", "<Item/>", 0, nullptr, API_ERR_INVALID_ARG_VAL, API_FORMAT_XML},
};

class ParseRequest : public request_fixture
{
};

TEST_F(ParseRequest, OptionsThenText)
{
    for (const decode_row &row : kDecodeRows) {
        SCOPED_TRACE(row.name);
        char *text = fresh_request(row.options, row.text);
        // Zeroed for each row, because keys missing from the input leave their fields alone.
        item rec = {};
        // The return value is 0 even for the failing rows; the failure is reported through
        // req.api_error.
        EXPECT_EQ(api_parse_request(&req, text, &rec, &kItemInfo), 0);
        EXPECT_EQ(req.api_error, row.error);
        EXPECT_EQ(rec.id, row.id);
        if (row.item_name) {
            EXPECT_STREQ(rec.name, row.item_name);
        } else {
            EXPECT_EQ(rec.name, nullptr);
        }
        EXPECT_EQ(req.response_format, row.format);
    }
}

TEST_F(ParseRequest, XmlMessage)
{
    char *text = pool_copy("<Item/>");
    item rec = {};
    api_parse_request(&req, text, &rec, &kItemInfo);
    EXPECT_STREQ(req.error_msg, "XML format not supported");
}

// Serves as an address to compare: the test checks that it is stored and does not run it.
int run_action(apireq *)
{
    return API_RESULT_RESPOND;
}

TEST_F(ParseRequest, ActionPrepare)
{
    const api_action_entry entry = {"Get", &kItemInfo, &kItemInfo, run_action};
    struct {
        const char *name;
        const char *text;
        int error;
        int32_t id;
        bool has_output;
    } rows[] = {
        {"input decoded, output zeroed", "id=4", 0, 4, true},
        {"input fails, no output", "id=4x", API_ERR_WELL_FORMED, 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fresh_request(nullptr, row.text);
        // The text is taken from the request that fresh_request has filled. A failed decoding
        // stops the output record from being made: "id=4x" leaves request_data set but
        // response_data null, while "id=4" yields both.
        api_action_prepare(&req, &entry);
        EXPECT_EQ(req.action_func, run_action);
        EXPECT_EQ(req.request_info, &kItemInfo);
        EXPECT_EQ(req.response_info, &kItemInfo);
        ASSERT_NE(req.request_data, nullptr);
        EXPECT_EQ(req.api_error, row.error);
        if (!row.error) {
            EXPECT_EQ(static_cast<item *>(req.request_data)->id, row.id);
        }
        EXPECT_EQ(req.response_data != nullptr, row.has_output);
        if (row.has_output) {
            const item *out = static_cast<const item *>(req.response_data);
            EXPECT_EQ(out->id, 0);
            EXPECT_EQ(out->name, nullptr);
        }
    }
}

} // namespace

namespace
{

// The traces behind the debug-mask bits, in their exact wording.
TEST(Traces, JsonSplitAndReads)
{
    apiutil_test::log_recorder logs;
    // The mask is global to the process, so its value is put back later for the tests that follow.
    const uint32_t saved = api_debug_mask;

    api_debug_mask = 1;
    apireq req;
    apireq_init(&req);
    // The length is 16 for 15 characters and the NUL. The parsed length of 9 expected in the trace
    // is the name with its quotes, 7 + 2.
    guarded text(std::string_view("{\"GetItem\": {}}", 16));
    req.request_buf = text.data();
    req.request_len = 15;
    apireq_parse_json_start(&req);
    apireq_done(&req);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, G_LOG_LEVEL_MESSAGE);
    EXPECT_EQ(logs.lines()[0].text, "JSON action: 'GetItem' parsedlen: 9 req: '{}'");

    logs.clear();
    api_debug_mask = 2;
    apireq_init(&req);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The request now owns this end: apireq_done closes it, so the test closes only sv[1].
    req.fd = sv[0];
    req.conn_flags = 0x301;
    ASSERT_EQ(write(sv[1], "a=1", 3), 3);
    // Ends the stream after three bytes. Without it the second read would wait for more data,
    // since sv[1] stays open.
    shutdown(sv[1], SHUT_WR);
    char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
    apireq_parse_req(&req, action, ns);
    api_debug_mask = saved;
    apireq_done(&req);
    close(sv[1]);
    std::vector<std::string> texts;
    for (const auto &line : logs.lines())
        texts.push_back(line.text);
    // The buffer has room for 8100 bytes. The first read asks for all of them at offset 0 and gets
    // 3, the next asks for 8100 - 3 = 8097 at offset 3, and its 0 bytes end the reading.
    const std::vector<std::string> want = {
        apiutil_test::format("apireq_parse_req: read fd %i 8100@0", sv[0]),
        "read: got 3 at 0/8100 errno=0 Success\n",
        apiutil_test::format("apireq_parse_req: read fd %i 8097@3", sv[0]),
        "read: got 0 at 3/8100 errno=0 Success\n",
        "read: done got 3/8100\n",
    };
    EXPECT_EQ(texts, want);
}

} // namespace
