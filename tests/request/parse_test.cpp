// Reading and parsing requests of every transport: short transfer texts,
// HTTP requests after the worker's head reader, long transfer texts with the
// rest of the body on the descriptor, and raw TCP streams.
#include "request/support.h"

#include "foundation/foundation.h"
#include "request/request.h"
#include "support/log_recorder.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace
{

using reqtest::guarded;
using reqtest::request_fixture;

// Both kParseRows and kPathActionRows use this row. The fields are filled by position, so a field
// added in the middle shifts the values of the rows of both tables. The expected values hold for
// refused requests too: a row with an error still states the action, namespace and format the
// parser must have left behind.
struct parse_row {
    const char *name;
    uint32_t kind;            // API_CONN_TRANSFER or API_CONN_HTTP
    // The view carries its own length, which is passed on as request_len. Transfer rows written
    // with the sv suffix therefore count their closing NUL, and a body may hold NUL bytes in its
    // middle. A literal without sv ends at its first NUL, which suits the HTTP bodies that have
    // none.
    std::string_view data;    // transfer: the request data; HTTP: the body
    const char *query;        // HTTP options text, or null
    const char *content_type; // HTTP Content-Type header, or null
    const char *action;
    const char *ns;
    uint32_t format;
    int error;
    const char *msg;  // null: not checked
    // Null skips the check here too. The comparison ends at the first NUL, so it shows where
    // request_buf points after the options were taken off and where the parser ended the text, but
    // nothing about bytes behind that NUL.
    const char *rest; // text at request_buf afterwards
    const char *env;  // http_env afterwards; null: not checked
};

// 100 letters go in and the row expects 63 back, so the name is cut to its buffer and still
// terminated rather than refused.
const std::string kLongAction = "action=" + std::string(100, 'a');
// The action behind the overlong namespace shows that cutting a value does not upset the scan: 40
// letters come back as 31, and the action X is still found after them.
const std::string kLongNs = "namespace=" + std::string(40, 'n') + "&action=X";
// The table holds views into these strings, so they must be objects of static lifetime and stand
// above kParseRows: within one source file such objects are constructed in the order of their
// definitions. The added NUL is counted by the view and ends the transfer text.
const std::string kLongActionData = kLongAction + '\0';
const std::string kLongNsData = kLongNs + '\0';

// The three option parts come first and the id part last, so that taking the options off leaves a
// rest that is itself a complete multipart body.
constexpr std::string_view kMultipart =
    "--XX\r\nContent-Disposition: form-data; name=\"format\"\r\n\r\nJSON\r\n"
    "--XX\r\nContent-Disposition: form-data; name=\"namespace\"\r\n\r\nsvc\r\n"
    "--XX\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nGetItem\r\n"
    "--XX\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7\r\n--XX--\r\n";
// What request_buf must show once format, namespace and action are taken: it starts at the
// boundary line of the id part, not at that part's header or content, so the record can still be
// read as multipart.
constexpr const char *kMultipartRest =
    "--XX\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7\r\n--XX--\r\n";
// The header line is followed directly by the text GetItem, with no empty line between them, so
// the part has no content to take an action from. The row expects the query's Fallback and an
// untouched body.
constexpr std::string_view kMultipartNoBlank =
    "--XX\r\nContent-Disposition: form-data; name=\"action\"\r\nGetItem\r\n--XX--\r\n";

// A transfer message has no header lines, so the content type, and with it the boundary, travels
// in the options behind the double ampersand. The NUL is added by hand because a view made from a
// literal leaves the literal's own NUL out.
const std::string kMultipartTransfer =
    std::string(kMultipart) + "&&content_type=multipart/form-data; boundary=XX" + '\0';
// An upload part holding NUL bytes before the action part.
constexpr std::string_view kMultipartBinary =
    "--XX\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n\0\x01"
    "bin\r\n--XX\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nGet\r\n"
    "--XX--\r\n"sv;

// An upload whose content reads like options and like the header of an
// option part, and one whose file name is that of an option part.
constexpr std::string_view kMultipartNote =
    "--XX\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7\r\n"
    "--XX\r\nContent-Disposition: form-data; name=\"note\"; filename=\"note.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nhello\naction=DeleteDoor\nformat=xml\nnamespace=other\n"
    "Content-Disposition: form-data; name=\"action\"\r\n\r\nDeleteDoor\r\n--XX--\r\n";
// The line --XXY starts with the delimiter --XX but goes on, so it belongs to the content of the
// file part. A check of the prefix alone would open a new part there and take Delete as the
// action.
constexpr std::string_view kMultipartLongerBoundary =
    "--XX\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\na\r\n--XXY\r\n"
    "Content-Disposition: form-data; name=\"action\"\r\n\r\nDelete\r\n--XX--\r\n";
// The text filename="action" ends in name="action", so a plain search for the latter would take
// the upload's content as the action. The row expects Upload from the query instead.
constexpr std::string_view kMultipartFileNamedAction =
    "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"action\"\r\n\r\n"
    "Delete\r\n--XX--\r\n";

// After form text, request_buf starts behind the later of action and namespace. In
// "id=1\naction=List\nformat=csv" the id before the action is gone, while format=csv is obeyed and
// still stands in the rest. Options split at the first two ampersands: "a=1&&&x=2" leaves "a=1"
// and an http_env of "&&x=2", which starts at the second ampersand. An option counts at the start
// of a field, so q=format=xml sets no format. A JSON named form loses its outer braces:
// {"GetItem":{"id":1}} leaves {"id":1}.
const parse_row kParseRows[] = {
    {"short text: format and escaped namespaced action", API_CONN_TRANSFER,
     "format=json&action=svc%3AGetItem\0"sv, nullptr, nullptr, "GetItem", "svc", API_FORMAT_JSON, 0,
     nullptr, "", nullptr},
    {"short text: options after the last &&", API_CONN_TRANSFER,
     "a=1&b=2&&content_type=text/plain\0"sv, nullptr, nullptr, "", "", API_FORMAT_UNSET, 0, nullptr,
     "a=1&b=2", "&content_type=text/plain"},
    {"short text: three ampersands split at the first two", API_CONN_TRANSFER, "a=1&&&x=2\0"sv,
     nullptr, nullptr, "", "", API_FORMAT_UNSET, 0, nullptr, "a=1", "&&x=2"},
    {"short text: record follows action and namespace", API_CONN_TRANSFER,
     "namespace=svc&action=Get&id=7\0"sv, nullptr, nullptr, "Get", "svc", API_FORMAT_UNSET, 0,
     nullptr, "id=7", nullptr},
    {"short text: csv for a simple request", API_CONN_TRANSFER, "format=csv&action=List\0"sv,
     nullptr, nullptr, "List", "", API_FORMAT_CSV, 0, nullptr, "", nullptr},
    {"short text: unknown format", API_CONN_TRANSFER, "format=yaml&action=List\0"sv, nullptr,
     nullptr, "List", "", API_FORMAT_UNSET, API_ERR_INVALID_ARG_VAL, "Unknown format", "", nullptr},
    {"short text: action cut to 63 bytes", API_CONN_TRANSFER, kLongActionData, nullptr, nullptr,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", API_FORMAT_UNSET, 0,
     nullptr, "", nullptr},
    {"short text: namespace cut to 31 bytes", API_CONN_TRANSFER, kLongNsData, nullptr, nullptr, "X",
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", API_FORMAT_UNSET, 0, nullptr, "", nullptr},
    {"short text without any NUL", API_CONN_TRANSFER, "action=Get"sv, nullptr, nullptr, "Get", "",
     API_FORMAT_UNSET, 0, nullptr, "", nullptr},
    {"short text: empty", API_CONN_TRANSFER, "\0"sv, nullptr, nullptr, "", "", API_FORMAT_UNSET, 0,
     nullptr, "", nullptr},
    {"short text: JSON named form", API_CONN_TRANSFER, "{\"GetItem\":{\"id\":1}}\0"sv, nullptr,
     nullptr, "GetItem", "", API_FORMAT_JSON, 0, nullptr, "{\"id\":1}", nullptr},
    {"short text: JSON with transfer options", API_CONN_TRANSFER,
     "{\"GetItem\":{}}&&content_type=application/json\0"sv, nullptr, nullptr, "GetItem", "",
     API_FORMAT_JSON, 0, nullptr, "{}", "&content_type=application/json"},
    {"short text: JSON array refused", API_CONN_TRANSFER, "[1]\0"sv, nullptr, nullptr, "", "",
     API_FORMAT_UNSET, API_ERR_WELL_FORMED, "JSONRPC array request not yet supported.", "[1]",
     nullptr},
    {"short text: SOAP refused, body element named", API_CONN_TRANSFER,
     "<env:Envelope><env:Body>\n <svc:GetItem/></env:Body></env:Envelope>\0"sv, nullptr, nullptr,
     "GetItem", "svc", API_FORMAT_XML, API_ERR_WELL_FORMED, "XML requests not yet supported.",
     nullptr, nullptr},
    {"HTTP: query names format, namespace and action", API_CONN_HTTP, "{\"id\":1}",
     "format=GoogleJSON&namespace=abc&action=GetItem", nullptr, "GetItem", "abc",
     API_FORMAT_GOOGLEJSON, 0, nullptr, "{\"id\":1}", nullptr},
    {"HTTP: JSON body names the action", API_CONN_HTTP, "{\"GetItem\" : {\"id\":1} }", nullptr,
     nullptr, "GetItem", "", API_FORMAT_JSON, 0, nullptr, "{\"id\":1} ", nullptr},
    {"HTTP: JSON named form without colon", API_CONN_HTTP, "{\"GetItem\" {\"id\":1}}", nullptr,
     nullptr, "GetItem", "", API_FORMAT_JSON, API_ERR_WELL_FORMED, "Missing :", "{\"id\":1}",
     nullptr},
    {"HTTP: JSON-RPC envelope with namespaced method", API_CONN_HTTP,
     "{\"jsonrpc\":\"2.0\",\"method\":\"svc:GetItem\",\"params\":{},\"id\":1}", nullptr, nullptr,
     "GetItem", "svc", API_FORMAT_JSONRPC, 0, nullptr, "{}", nullptr},
    {"HTTP: JSON-RPC envelope without params is an empty record", API_CONN_HTTP,
     "{\"jsonrpc\":\"2.0\",\"method\":\"Get\",\"id\":1}", nullptr, nullptr, "Get", "",
     API_FORMAT_JSONRPC, 0, nullptr, "{}", nullptr},
    {"HTTP: JSON-RPC envelope with jsonrpc last", API_CONN_HTTP,
     "{\"method\":\"svc:Get\",\"params\":{\"id\":2},\"id\":1,\"jsonrpc\":\"2.0\"}", nullptr,
     nullptr, "Get", "svc", API_FORMAT_JSONRPC, 0, nullptr, "{\"id\":2}", nullptr},
    {"HTTP: Google-JSON envelope", API_CONN_HTTP,
     "{\"apiVersion\":\"1.0\",\"method\":\"GetItem\",\"params\":{\"id\":3}}", nullptr, nullptr,
     "GetItem", "", API_FORMAT_GOOGLEJSON, 0, nullptr, "{\"id\":3}", nullptr},
    {"HTTP: action in the query keeps the JSON whole", API_CONN_HTTP, "{\"id\":1}",
     "action=GetItem&format=json", nullptr, "GetItem", "", API_FORMAT_JSON, 0, nullptr,
     "{\"id\":1}", nullptr},
    {"HTTP: multipart format, namespace and action", API_CONN_HTTP, kMultipart, nullptr,
     "multipart/form-data; boundary=XX", "GetItem", "svc", API_FORMAT_JSON, 0, nullptr,
     kMultipartRest, nullptr},
    {"short text: multipart named by the transfer content type", API_CONN_TRANSFER,
     kMultipartTransfer, nullptr, nullptr, "GetItem", "svc", API_FORMAT_JSON, 0, nullptr,
     kMultipartRest, "&content_type=multipart/form-data; boundary=XX"},
    {"HTTP: multipart action behind NUL bytes of an upload", API_CONN_HTTP, kMultipartBinary,
     nullptr, "multipart/form-data; boundary=XX", "Get", "", API_FORMAT_UNSET, 0, nullptr,
     "--XX--\r\n", nullptr},
    {"HTTP: multipart part without blank line is absent", API_CONN_HTTP, kMultipartNoBlank,
     "action=Fallback", "multipart/form-data; boundary=XX", "Fallback", "", API_FORMAT_UNSET, 0,
     nullptr, kMultipartNoBlank.data(), nullptr},
    {"HTTP: a multipart part's content names no option", API_CONN_HTTP, kMultipartNote,
     "format=json&action=Upload", "multipart/form-data; boundary=XX", "Upload", "", API_FORMAT_JSON,
     0, nullptr, kMultipartNote.data(), nullptr},
    {"HTTP: a multipart part's file name is not its name", API_CONN_HTTP, kMultipartFileNamedAction,
     "action=Upload", "multipart/form-data; boundary=XX", "Upload", "", API_FORMAT_UNSET, 0,
     nullptr, kMultipartFileNamedAction.data(), nullptr},
    {"HTTP: a line that begins with the boundary and goes on is content", API_CONN_HTTP,
     kMultipartLongerBoundary, "action=Upload", "multipart/form-data; boundary=XX", "Upload", "",
     API_FORMAT_UNSET, 0, nullptr, kMultipartLongerBoundary.data(), nullptr},
    {"HTTP: multipart boundary quoted in the content type", API_CONN_HTTP, kMultipart, nullptr,
     "multipart/form-data; boundary=\"XX\"", "GetItem", "svc", API_FORMAT_JSON, 0, nullptr,
     kMultipartRest, nullptr},
    {"HTTP: multipart boundary of another body finds no part", API_CONN_HTTP, kMultipart,
     "action=Fallback", "multipart/form-data; boundary=YY", "Fallback", "", API_FORMAT_UNSET, 0,
     nullptr, kMultipart.data(), nullptr},
    {"short text: a key that ends in action= is no option", API_CONN_TRANSFER,
     "name=Staff satisfaction=high\0"sv, nullptr, nullptr, "", "", API_FORMAT_UNSET, 0, nullptr,
     "name=Staff satisfaction=high", nullptr},
    {"short text: a value that ends in format= is no option", API_CONN_TRANSFER,
     "name=Uniformat=9\0"sv, nullptr, nullptr, "", "", API_FORMAT_UNSET, 0, nullptr,
     "name=Uniformat=9", nullptr},
    {"short text: a value holding an option is no option", API_CONN_TRANSFER,
     "q=format=xml&namespace=svc&x=action=Put&action=Get&id=1\0"sv, nullptr, nullptr, "Get", "svc",
     API_FORMAT_UNSET, 0, nullptr, "id=1", nullptr},
    {"short text: options after a line feed", API_CONN_TRANSFER,
     "id=1\naction=List\nformat=csv\0"sv, nullptr, nullptr, "List", "", API_FORMAT_CSV, 0, nullptr,
     "format=csv", nullptr},
    {"short text: a transfer option that ends in format= is no option", API_CONN_TRANSFER,
     "action=Get&&content_type=text/plain&reformat=csv\0"sv, nullptr, nullptr, "Get", "",
     API_FORMAT_UNSET, 0, nullptr, "", "&content_type=text/plain&reformat=csv"},
    {"HTTP: a query key that ends in format= is no option", API_CONN_HTTP, "id=5",
     "x=uniformat=csv&action=Get", nullptr, "Get", "", API_FORMAT_UNSET, 0, nullptr, "id=5",
     nullptr},
    {"HTTP: without a path action the body names the action", API_CONN_HTTP, "action=Delete&id=5",
     "action=Get&", nullptr, "Delete", "", API_FORMAT_UNSET, 0, nullptr, "id=5", nullptr},
    {"HTTP: form body after the query", API_CONN_HTTP, "id=5", "format=simple&action=Get",
     "application/x-www-form-urlencoded", "Get", "", API_FORMAT_SIMPLE, 0, nullptr, "id=5",
     nullptr},
};

// Lets the tests hand the parser an HTTP request directly, without running the worker's reader.
// The layout built here has to follow what that reader leaves, since the parser finds the headers
// by walking the same block.
class ParseReq : public request_fixture
{
  protected:
    // The head buffer as the worker leaves it: method, path, options, the
    // rest of the request line, split header lines, the empty line, the body.
    void make_http(const parse_row &row)
    {
        // The NULs are appended as single characters because a C string would end at them. "POST"
        // and its NUL take 5 bytes, which is why the path is later set to block + 5; another
        // method name here needs another offset there.
        std::string head = "POST"s + '\0' + "/svc/api" + '\0';
        size_t env_at = std::string::npos;
        if (row.query) {
            // An offset is kept instead of a pointer, because head still grows and is copied
            // afterwards. With the method and path above, the options start at 5 + 9 = 14.
            env_at = head.size();
            head += row.query;
            head += '\0';
        }
        head += "HTTP/1.0\r\n";
        if (row.content_type) {
            // A split header line has a NUL after its name and another after its value, while the
            // line feed stays. The value keeps its leading space, so the parser has to skip it.
            head += "Content-Type"s + '\0' + " " + row.content_type + '\0' + "\n";
        }
        head += "Host"s + '\0' + " x" + '\0' + "\n";
        // The empty line has the same form, a NUL before the line feed. An empty name thus marks
        // the end of the headers, and the body starts right behind it.
        head += '\0';
        head += '\n';
        size_t body_at = head.size();
        // Appending the view copies by length, so an upload's NUL bytes reach the body and count
        // in request_len.
        head.append(row.data);
        // The request keeps pointers into the block after head has gone out of scope, so they must
        // point into the copy and not into the string.
        char *block = pool_copy(head);
        req.method = block;
        req.path = block + 5;
        if (row.query) {
            req.http_env = block + env_at;
            req.http_env_len = static_cast<int32_t>(std::strlen(row.query));
        }
        req.request_buf = block + body_at;
        req.request_len = static_cast<int32_t>(row.data.size());
        // This assigns the flags and drops those set before. A test that needs a further flag has
        // to add it after make_http, as ActionOfThePathStays does.
        req.conn_flags = API_CONN_HTTP;
    }
};

// Runs the rows through one request object, which is torn down and set up again for each row so
// that no format, error or text of the row before can satisfy a check.
TEST_F(ParseReq, Table)
{
    for (const parse_row &row : kParseRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        // Transfer rows are parsed in place, and the parser ends the text by writing into it, so
        // the constant row data cannot be passed itself. The request points into this copy, which
        // therefore has to live until the checks at the end of the iteration.
        guarded input(row.data);
        if (row.kind == API_CONN_HTTP) {
            make_http(row);
        } else {
            // A transfer message starts with buffer and options at the same address and with the
            // same length. It is the parser that separates them, so http_env afterwards points at
            // the options or at whatever the row states.
            req.request_buf = req.http_env = input.data();
            req.request_len = req.http_env_len = static_cast<int32_t>(row.data.size());
        }
        char action[API_ACTION_LEN];
        char ns[API_NAMESPACE_LEN];
        // The fill contains no NUL, so a name the parser fails to write or to terminate cannot
        // pass for an empty string. Rows that expect "" depend on this.
        std::memset(action, 'z', sizeof action);
        std::memset(ns, 'z', sizeof ns);
        apireq_parse_req(&req, action, ns);
        EXPECT_STREQ(action, row.action);
        EXPECT_STREQ(ns, row.ns);
        EXPECT_EQ(req.response_format, row.format);
        EXPECT_EQ(req.api_error, row.error);
        if (row.msg) {
            EXPECT_STREQ(req.error_msg, row.msg);
        }
        if (row.rest) {
            EXPECT_STREQ(req.request_buf, row.rest);
        }
        if (row.env) {
            EXPECT_STREQ(req.http_env, row.env);
        }
    }
}

// The worker took the action from the URL path and wrote the options as
// below: whatever the options or the text name must be that action.
constexpr std::string_view kMultipartDelete =
    "--XX\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nDeleteDoor\r\n"
    "--XX\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nvictim\r\n--XX--\r\n";
// The action that was sent comes first in the message and the action of the path second. The
// refusing rows share this text, so they must keep these two names.
constexpr const char kRefusedDelete[] = "Action 'DeleteDoor' is not the action 'GetDoor' of "
                                        "the URL path";

// Names are compared after decoding: in door%3AGet%44oor the escapes stand for a colon and a D,
// which gives namespace door and action GetDoor, the action of the path. Compare the kParseRows
// row where the body's Delete wins over the query's Get: there the flag for a path action is not
// set. A JSON body is left whole here, so its outer key is data and neither names an action nor
// sets the format.
const parse_row kPathActionRows[] = {
    {"the same action in the body", API_CONN_HTTP, "action=GetDoor&id=1", "action=GetDoor&",
     nullptr, "GetDoor", "", API_FORMAT_UNSET, 0, nullptr, "id=1", nullptr},
    {"the same action escaped and with a namespace", API_CONN_HTTP, "action=door%3AGet%44oor&id=1",
     "format=simple&action=GetDoor&", nullptr, "GetDoor", "door", API_FORMAT_SIMPLE, 0, nullptr,
     "id=1", nullptr},
    {"no action in the body", API_CONN_HTTP, "id=1", "format=json&action=GetDoor&", nullptr,
     "GetDoor", "", API_FORMAT_JSON, 0, nullptr, "id=1", nullptr},
    {"a key that ends in action= is no other action", API_CONN_HTTP, "reaction=DeleteDoor",
     "action=GetDoor&", nullptr, "GetDoor", "", API_FORMAT_UNSET, 0, nullptr, nullptr, nullptr},
    {"another action in the body", API_CONN_HTTP, "action=DeleteDoor&id=victim", "action=GetDoor&",
     nullptr, "GetDoor", "", API_FORMAT_UNSET, API_ERR_ACTION_SENDER, kRefusedDelete, nullptr,
     nullptr},
    {"another action after a line feed of the body", API_CONN_HTTP, "id=victim\naction=DeleteDoor",
     "action=GetDoor&", nullptr, "GetDoor", "", API_FORMAT_UNSET, API_ERR_ACTION_SENDER,
     kRefusedDelete, nullptr, nullptr},
    {"another action later in the options", API_CONN_HTTP, "id=victim",
     "format=json&action=GetDoor&action=DeleteDoor", nullptr, "GetDoor", "", API_FORMAT_JSON,
     API_ERR_ACTION_SENDER, kRefusedDelete, nullptr, nullptr},
    {"another action in a multipart part", API_CONN_HTTP, kMultipartDelete, "action=GetDoor&",
     "multipart/form-data; boundary=XX", "GetDoor", "", API_FORMAT_UNSET, API_ERR_ACTION_SENDER,
     kRefusedDelete, nullptr, nullptr},
    {"an upload holding another action in a multipart body", API_CONN_HTTP, kMultipartNote,
     "format=json&action=GetDoor&", "multipart/form-data; boundary=XX", "GetDoor", "",
     API_FORMAT_JSON, 0, nullptr, kMultipartNote.data(), nullptr},
    {"a JSON named form is the path action's record", API_CONN_HTTP,
     "{\"DeleteDoor\":{\"id\":\"x\"}}", "action=GetDoor&", nullptr, "GetDoor", "", API_FORMAT_UNSET,
     0, nullptr, "{\"DeleteDoor\":{\"id\":\"x\"}}", nullptr},
};

TEST_F(ParseReq, ActionOfThePathStays)
{
    for (const parse_row &row : kPathActionRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        make_http(row);
        // Added after make_http, which overwrites the flags. Without it the parser would let a
        // later action replace the one in the options, and the refusing rows would fail.
        req.conn_flags |= apiutil::kConnActionFromPath;
        char action[API_ACTION_LEN];
        char ns[API_NAMESPACE_LEN];
        apireq_parse_req(&req, action, ns);
        // Refused rows expect GetDoor as well: the other action appears in the message but is not
        // left in the caller's buffer.
        EXPECT_STREQ(action, row.action);
        EXPECT_STREQ(ns, row.ns);
        EXPECT_EQ(req.response_format, row.format);
        EXPECT_EQ(req.api_error, row.error);
        // In this table the rows with a message are exactly the refused ones, so the message also
        // selects the checks of the fault. A message added to an accepted row would demand a fault
        // there.
        if (row.msg) {
            EXPECT_STREQ(req.error_msg, row.msg);
            EXPECT_STREQ(req.fault.FaultCode, "ter:UnknownAction");
            EXPECT_STREQ(req.fault.FaultReason, "Unknown action");
        }
        if (row.rest) {
            EXPECT_STREQ(req.request_buf, row.rest);
        }
    }
}

// Long transfer texts: the count, the first bytes, the options with the
// total; the rest arrives on the descriptor, which the peer keeps open.
struct long_row {
    const char *name;
    // Laid out as the decimal count, a NUL, that many bytes of text, the options from the double
    // ampersand on, and a closing NUL.
    std::string_view data;
    std::string_view on_fd;
    bool close_after; // the peer shuts its sending side after writing
    const char *action;
    const char *rest;
    // Counts what is left after the action was taken off, not the bytes received: the first row
    // receives 16 and keeps 5.
    int32_t len; // request_len afterwards
};

// In the first row the count covers the 10 bytes of "action=Get" and the total is 16, so 6 more
// are read, "&id=77", and the rest is "id=77". In the second the count equals the total, so
// nothing is missing. In the third there is no total, and the 4 + 4 bytes end where the peer shuts
// its side.
const long_row kLongRows[] = {
    {"total reached while the peer stays open",
     "10\0"
     "action=Get&&content_length=16&\0"sv,
     "&id=77", false, "Get", "id=77", 5},
    {"total equal to the count reads nothing",
     "6\0"
     "id=1&x&&content_length=6&\0"sv,
     "", false, "", "id=1&x", 6},
    {"no total: read to the end of the stream",
     "4\0"
     "id=1&&\0"sv,
     "&x=2", true, "", "id=1&x=2", 8},
};

class LongTransfer : public request_fixture
{
};

TEST_F(LongTransfer, ReadsTheRestFromTheDescriptor)
{
    for (const long_row &row : kLongRows) {
        SCOPED_TRACE(row.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        apireq_done(&req);
        apireq_init(&req);
        req.fd = sv[0];
        req.request_buf = req.http_env = pool_copy(row.data);
        req.request_len = req.http_env_len = static_cast<int32_t>(row.data.size());
        if (!row.on_fd.empty()) {
            // The few bytes fit into the socket's buffer, so they can be queued on this thread
            // before the parser runs.
            ASSERT_EQ(write(sv[1], row.on_fd.data(), row.on_fd.size()),
                      static_cast<ssize_t>(row.on_fd.size()));
        }
        // Shutting the sending side gives the reader an end of stream after the queued bytes. In
        // the rows that leave it open, a reader that went on past its total would find no such
        // end.
        if (row.close_after) shutdown(sv[1], SHUT_WR);
        char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
        apireq_parse_req(&req, action, ns);
        EXPECT_EQ(req.api_error, 0);
        EXPECT_STREQ(action, row.action);
        EXPECT_STREQ(req.request_buf, row.rest);
        EXPECT_EQ(req.request_len, row.len);
        close(sv[1]);
    }
}

// Bytes the request's pool holds in all its blocks.
size_t pool_bytes(const apireq *req)
{
    size_t n = 0;
    // Follows the chain from its head, so blocks added while a body grew are counted with the
    // first one.
    for (const nbmem_block *b = req->mem.head; b; b = b->next)
        n += b->size;
    return n;
}

// A rest that ends before the total (the peer shuts its side) is refused,
// never decoded, and the body's room follows what arrived, not the total.
struct cut_row {
    const char *name;
    std::string_view data;
    std::string_view on_fd; // sent `times` times, then the peer shuts its side
    size_t times;
    // The limit is far below the announced size: 64 KiB against almost 16 MiB. A parser that
    // reserved the announced total at once would break it, even though its error were right.
    size_t most; // pool bytes at most afterwards
};

// The first row gets 10 + 3 = 13 of 16 bytes. The others announce 16777215, one byte below the
// default body limit of 16 MiB, so the size itself is accepted and the refusal comes from the
// missing bytes. The last row sends 10 bytes 2000 times, which makes the body grow before the
// stream ends.
const cut_row kCutRows[] = {
    {"rest cut short of the total",
     "10\0"
     "action=Get&&content_length=16&\0"sv,
     "&id", 1, 16 * 1024},
    {"16 MiB announced, 3 bytes of it",
     "3\0"
     "abc&&content_length=16777215&\0"sv,
     "", 0, 64 * 1024},
    {"16 MiB announced, 20000 bytes of it",
     "3\0"
     "abc&&content_length=16777215&\0"sv,
     "xxxxxxxxxx", 2000, 64 * 1024},
};

TEST_F(LongTransfer, RestCutShortIsRefused)
{
    for (const cut_row &row : kCutRows) {
        SCOPED_TRACE(row.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        apireq_done(&req);
        apireq_init(&req);
        req.fd = sv[0];
        req.request_buf = req.http_env = pool_copy(row.data);
        req.request_len = req.http_env_len = static_cast<int32_t>(row.data.size());
        std::string rest;
        for (size_t i = 0; i < row.times; i++)
            rest += row.on_fd;
        // The rest is sent from a second thread, so the test does not depend on the socket's
        // buffer holding it whole before the parser starts to read. The loop carries on after
        // partial writes, and the shutdown behind it is what tells the parser that no more will
        // come.
        std::thread writer([&] {
            size_t off = 0;
            while (off < rest.size()) {
                ssize_t k = write(sv[1], rest.data() + off, rest.size() - off);
                if (k <= 0) break;
                off += static_cast<size_t>(k);
            }
            shutdown(sv[1], SHUT_WR);
        });
        char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
        apireq_parse_req(&req, action, ns);
        // The thread uses rest and sv by reference, so it has to end before sv[1] is closed and
        // rest goes out of scope.
        writer.join();
        EXPECT_EQ(req.api_error, API_ERR_WELL_FORMED);
        EXPECT_STREQ(req.error_msg, "Transfer body ends before its content_length");
        // The first row has action=Get complete in its counted bytes. The empty name shows that a
        // text cut short is not decoded even as far as it arrived.
        EXPECT_STREQ(action, "");
        EXPECT_LE(pool_bytes(&req), row.most);
        close(sv[1]);
    }
}

struct refused_row {
    const char *name;
    std::string_view data;
    size_t max_body; // 0: default
    const char *msg;
};

// The rows go through the checks on the two numbers: the count must be decimal and lie within the
// data, and the total must be decimal, not below the count and not above the body limit. The last
// row lowers the limit to 1000 so that a total of 5000 exceeds it.
const refused_row kRefusedRows[] = {
    {"count not a decimal number",
     "1x\0"
     "abc&&content_length=3&\0"sv,
     0, "Transfer byte count is not a decimal number"},
    {"negative count",
     "-3\0"
     "abc&&content_length=3&\0"sv,
     0, "Transfer byte count is not a decimal number"},
    {"count beyond the data",
     "99\0"
     "abc&&content_length=99&\0"sv,
     0, "Transfer byte count exceeds the data that follow it"},
    {"total below the count",
     "3\0"
     "abc&&content_length=2&\0"sv,
     0, "Transfer content_length is smaller than the byte count"},
    {"total not a decimal number",
     "3\0"
     "abc&&content_length=x&\0"sv,
     0, "Transfer content_length is not a decimal number"},
    {"total beyond the body limit",
     "3\0"
     "abc&&content_length=5000&\0"sv,
     1000, "Transfer content_length exceeds the size limit"},
};

TEST_F(LongTransfer, MalformedCountsAreRefusedWithoutReading)
{
    // These bytes wait on the descriptor while the parser refuses the message. Finding them
    // untouched afterwards proves that the refusal came before the first read.
    constexpr std::string_view kPending = "pending";
    for (const refused_row &row : kRefusedRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        req.fd = sv[0];
        ASSERT_EQ(write(sv[1], kPending.data(), kPending.size()),
                  static_cast<ssize_t>(kPending.size()));
        api_set_limits(0, row.max_body);
        req.request_buf = req.http_env = pool_copy(row.data);
        req.request_len = req.http_env_len = static_cast<int32_t>(row.data.size());
        char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
        apireq_parse_req(&req, action, ns);
        // The limits belong to no request, so they stay set until changed. They are put back right
        // after the parse, and zeros restore the defaults.
        api_set_limits(0, 0);
        EXPECT_EQ(req.api_error, API_ERR_WELL_FORMED);
        EXPECT_STREQ(req.error_msg, row.msg);
        EXPECT_STREQ(action, "");
        EXPECT_STREQ(ns, "");
        char left[16] = {};
        // The buffer is larger than the 7 queued bytes, so a result of 7 means that none were
        // taken. MSG_DONTWAIT turns a queue emptied by the parser into a failed check instead of a
        // test that hangs on an open peer.
        EXPECT_EQ(recv(req.fd, left, sizeof left, MSG_DONTWAIT),
                  static_cast<ssize_t>(kPending.size()));
        close(sv[1]);
    }
}

TEST_F(LongTransfer, BodyWithoutTotalStopsAtTheLimit)
{
    // The limit is the bound under test: the message gives no total, and the peer sends 300 bytes
    // and stays open, so no end of stream arrives either.
    api_set_limits(0, 100);
    constexpr std::string_view data = "4\0"
                                      "id=1&&\0"sv;
    req.request_buf = req.http_env = pool_copy(data);
    req.request_len = req.http_env_len = static_cast<int32_t>(data.size());
    peer_write(std::string(300, 'x')); // and the peer stays open
    char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
    apireq_parse_req(&req, action, ns);
    api_set_limits(0, 0);
    EXPECT_EQ(req.api_error, API_ERR_WELL_FORMED);
    EXPECT_STREQ(req.error_msg, "Request body exceeds the size limit");
    // The parser reads one byte past the limit, which tells a body that is too long from one that
    // fits exactly: 4 counted bytes and 97 from the descriptor make 101.
    EXPECT_EQ(req.request_len, 101);
}

class RawStream : public request_fixture
{
};

TEST_F(RawStream, ReadsToTheEndOfTheStream)
{
    req.conn_flags = 0x301;
    peer_write("action=Get&id=5");
    // The raw stream carries no length, so the end of the stream is what completes the request
    // here.
    shutdown(peer, SHUT_WR);
    char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
    apireq_parse_req(&req, action, ns);
    EXPECT_EQ(req.api_error, 0);
    EXPECT_STREQ(action, "Get");
    EXPECT_STREQ(req.request_buf, "id=5");
}

TEST_F(RawStream, GrowsPastTheFirstBlock)
{
    req.conn_flags = 0x301;
    std::string body = "action=Big&pad=" + std::string(30000, 'p');
    // The writer runs beside the parser, so the 30015 bytes can be read while they are still being
    // sent, and the buffer has to grow on the way.
    std::thread writer([&] {
        peer_write(body);
        shutdown(peer, SHUT_WR);
    });
    char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
    apireq_parse_req(&req, action, ns);
    writer.join();
    EXPECT_EQ(req.api_error, 0);
    EXPECT_STREQ(action, "Big");
    // The 11 bytes of "action=Big&" are taken off the front, so 30015 - 11 = 30004 must remain. A
    // byte lost or doubled while growing would change this length.
    EXPECT_EQ(req.request_len, static_cast<int32_t>(body.size() - 11));
}

TEST_F(RawStream, StopsAtTheBodyLimit)
{
    req.conn_flags = 0x301;
    api_set_limits(0, 100);
    peer_write(std::string(300, 'x'));
    char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
    apireq_parse_req(&req, action, ns);
    api_set_limits(0, 0);
    EXPECT_EQ(req.api_error, API_ERR_WELL_FORMED);
    EXPECT_STREQ(req.error_msg, "Request body exceeds the size limit");
    // The bound is looser than in the counted case: 8100 is what the first raw read asks for in
    // kReadTraceRows, so the queued bytes may arrive in one go before the limit is compared.
    EXPECT_LE(req.request_len, 8100);
}

TEST_F(RawStream, NoDescriptorReadsNothing)
{
    // Closed by hand, because the descriptor's number is lost once the field is overwritten with
    // -1. The parser must then return an empty request without an error.
    close(req.fd);
    req.fd = -1;
    req.conn_flags = 0x301;
    char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
    apireq_parse_req(&req, action, ns);
    req.fd = 0;
    EXPECT_EQ(req.api_error, 0);
    EXPECT_EQ(req.request_len, 0);
    EXPECT_STREQ(action, "");
}

// The bytes the parser's traced reads have taken off the descriptor so far:
// the sum of its "read: got N" lines.
long traced_bytes_read(const apiutil_test::log_recorder &logs)
{
    long sum = 0;
    for (const apiutil_test::log_line &l : logs.lines()) {
        // The final "read: done got" line does not contain this text, so its total is not added on
        // top of the single reads. The sum depends on the wording of the trace: if that changes,
        // it stays 0 and the writer of RestInPieces waits in vain.
        const size_t at = l.text.find("read: got ");
        // The 10 skips the characters of "read: got ", and strtol stops at the blank after the
        // number: "read: got 5 at 3/8" adds 5.
        if (at != std::string::npos) sum += strtol(l.text.c_str() + at + 10, nullptr, 10);
    }
    return sum;
}

// The rest of a text arriving in pieces, each read before the next is sent,
// so that the reader waits between its reads and grows its block as the
// bytes come; through a socket and through a pipe (a passed descriptor need
// not be a socket).
struct piece_row {
    const char *name;
    bool raw;              // a raw TCP stream; else a counted transfer message
    bool pipe;             // the descriptor is the reading end of a pipe
    std::string_view data; // the counted message (transfer rows)
    size_t pieces;         // pieces of kPiece bytes, each of its own letter
    bool shut;             // the peer ends its side after the last piece
    size_t max_body;       // 0: the default
    int error;
    const char *msg; // null: not checked
    int32_t len;     // request_len afterwards
};

// The totals and lengths below are worked out from this size, for example 3 + 10 * 4000 = 40003. A
// change here means changing kCounted40003 and the expected lengths as well.
constexpr size_t kPiece = 4000;
constexpr std::string_view kCounted40003 = "3\0"
                                           "abc&&content_length=40003&\0"sv;
constexpr std::string_view kCountedOpen = "3\0"
                                          "abc&&\0"sv;

// Without a limit the length is the counted bytes plus the pieces: 3 + 5 * 4000 = 20003, or 20000
// for the raw stream. With a limit of 20000 reading stops at 20001. The raw row needs its sixth
// piece for that, as five make exactly 20000, which is still allowed.
const piece_row kPieceRows[] = {
    {"counted rest in pieces up to its total", false, false, kCounted40003, 10, false, 0, 0,
     nullptr, 40003},
    {"counted rest in pieces through a pipe", false, true, kCounted40003, 10, false, 0, 0, nullptr,
     40003},
    {"counted rest without a total, to the end of the stream", false, false, kCountedOpen, 5, true,
     0, 0, nullptr, 20003},
    {"counted rest without a total past the body limit", false, false, kCountedOpen, 6, false,
     20000, API_ERR_WELL_FORMED, "Request body exceeds the size limit", 20001},
    {"raw stream in pieces through a pipe", true, true, {}, 5, true, 0, 0, nullptr, 20000},
    {"raw stream in pieces past the body limit",
     true,
     false,
     {},
     6,
     false,
     20000,
     API_ERR_WELL_FORMED,
     "Request body exceeds the size limit",
     20001},
};

class RestInPieces : public request_fixture
{
};

TEST_F(RestInPieces, IsReadWholeOrToItsBound)
{
    // A pipe's hang-up is a warning of the wait; the reads are traced, so
    // that the writer knows when each piece has been read.
    apiutil_test::log_recorder logs;
    const uint32_t saved = api_debug_mask;
    // This turns on the read traces that the writer counts. Without them it could not tell when a
    // piece has been read.
    api_debug_mask = 2;
    for (const piece_row &row : kPieceRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        int ends[2];
        // Both calls fill the array so that ends[0] can be read and ends[1] written, which lets
        // the rest of the loop treat pipe and socket alike.
        if (row.pipe)
            ASSERT_EQ(pipe(ends), 0);
        else
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        req.fd = ends[0];
        int writer_fd = ends[1];
        std::string want;
        if (row.raw) {
            req.conn_flags = API_CONN_RAW;
        } else {
            req.request_buf = req.http_env = pool_copy(row.data);
            req.request_len = req.http_env_len = static_cast<int32_t>(row.data.size());
            want = "abc";
        }
        // The letters differ from piece to piece, so a block copied wrongly while growing, or a
        // piece lost or swapped, shows in the comparison and not just in the length.
        for (size_t i = 0; i < row.pieces; i++)
            want.append(kPiece, static_cast<char>('A' + i));
        api_set_limits(0, row.max_body);

        std::atomic<bool> parsed{false};
        // Cleared before the writer starts. Bytes traced for the row before would otherwise count
        // as read, and the writer would send its pieces without waiting.
        logs.clear();
        std::thread writer([&] {
            for (size_t i = 0; i < row.pieces; i++) {
                const std::string piece(kPiece, static_cast<char>('A' + i));
                if (write(writer_fd, piece.data(), piece.size()) != static_cast<ssize_t>(kPiece))
                    break;
                // Read whole, or the reader has stopped and leaves the rest.
                const long sent = static_cast<long>((i + 1) * kPiece);
                // The parsed flag frees the writer when the parser stops at its limit. In the
                // counted limit row the reader takes 20001 - 3 = 19998 bytes, so the 20000 awaited
                // after the fifth piece are not reached.
                if (!logs.wait_for(
                        [&] { return parsed.load() || traced_bytes_read(logs) >= sent; }))
                    break;
            }
            if (row.shut) {
                // A pipe cannot be shut down, so its writing end is closed to produce the end of
                // the stream. The -1 tells the code after the join that this end is already
                // closed.
                if (row.pipe) {
                    close(writer_fd);
                    writer_fd = -1;
                } else {
                    shutdown(writer_fd, SHUT_WR);
                }
            }
        });
        char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
        apireq_parse_req(&req, action, ns);
        // The flag is set before the recorder is touched, so that a writer that looks again
        // because of the touch finds it true.
        parsed.store(true);
        logs.touch();
        writer.join();
        api_set_limits(0, 0);

        EXPECT_EQ(req.api_error, row.error);
        if (row.msg) {
            EXPECT_STREQ(req.error_msg, row.msg);
        }
        // This check ends the test on failure, because the length is used next to form a view and
        // to index the buffer.
        ASSERT_EQ(req.request_len, row.len);
        // Compared by length, so bytes behind an early NUL would count too. In the limit rows more
        // was sent than kept, so the expected text is cut to the row's length.
        EXPECT_EQ(std::string_view(req.request_buf, static_cast<size_t>(req.request_len)),
                  std::string_view(want).substr(0, static_cast<size_t>(row.len)));
        // The text must be terminated behind its last byte, also when reading stopped at the limit
        // and more bytes were waiting.
        EXPECT_EQ(req.request_buf[req.request_len], '\0');
        EXPECT_STREQ(action, "");
        if (writer_fd >= 0) close(writer_fd);
    }
    api_debug_mask = saved;
}

// The parser's traces of its reads behind bit 2 of the debug mask, in their
// exact wording and figures: a counted rest is traced read by read, a raw
// stream's reads are announced too; "{fd}" stands for the descriptor.
const std::string kRaw12000(12000, 'x');

struct read_trace_row {
    const char *name;
    bool raw;
    std::string_view data;  // the counted message (transfer rows)
    std::string_view on_fd; // queued before the parse
    bool shut;              // the peer then ends its side
    // The expected lines in their order. The whole list is compared, so an extra or missing trace
    // fails as well as a changed one.
    std::vector<std::string> lines;
};

// The figures follow the parser's buffer sizes. The first message is 25 bytes long with both NULs,
// and since its total is known, reading ends at 8/8 without a further read. Without a total, room
// for 8192 more bytes is made, 3 + 8192 = 8195, and a read of 0 bytes marks the end. The raw
// stream fills 8100, grows by 8192 to 16292, receives the remaining 3900, and then asks for 16292
// - 12000 = 4292.
const read_trace_row kReadTraceRows[] = {
    {"counted rest in one read, the total reached",
     false,
     "3\0"
     "abc&&content_length=8&\0"sv,
     "defgh",
     false,
     {"content_length: 8\n", "req: len: 25, content_len: 8 first: (1)'3' second:(3) 'abc'\n",
      "req: body: abc http_env &&content_length=8&\n",
      "read: Body 3/8, body='abc' http_env='&&content_length=8&' reading more\n",
      "read: got 5 at 3/8 errno=0 Success\n", "read: done got 8/8\n"}},
    {"counted rest without a total, to the end of the stream",
     false,
     kCountedOpen,
     "de",
     true,
     {"req: len: 8, content_len: -1 first: (1)'3' second:(3) 'abc'\n",
      "req: body: abc http_env &&\n", "read: Body 3/-1, body='abc' http_env='&&' reading more\n",
      "read: got 2 at 3/8195 errno=0 Success\n", "read: got 0 at 5/8195 errno=0 Success\n",
      "read: done got 5/8195\n"}},
    {"raw stream past its first block",
     true,
     {},
     kRaw12000,
     true,
     {"apireq_parse_req: read fd {fd} 8100@0", "read: got 8100 at 0/8100 errno=0 Success\n",
      "apireq_parse_req: read fd {fd} 8192@8100", "read: got 3900 at 8100/16292 errno=0 Success\n",
      "apireq_parse_req: read fd {fd} 4292@12000", "read: got 0 at 12000/16292 errno=0 Success\n",
      "read: done got 12000/16292\n"}},
};

TEST_F(RestInPieces, ReadsAreTraced)
{
    apiutil_test::log_recorder logs;
    const uint32_t saved = api_debug_mask;
    for (const read_trace_row &row : kReadTraceRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        req.fd = sv[0];
        if (row.raw) {
            req.conn_flags = API_CONN_RAW;
        } else {
            req.request_buf = req.http_env = pool_copy(row.data);
            req.request_len = req.http_env_len = static_cast<int32_t>(row.data.size());
        }
        // Everything is queued before the parse, even the 12000 raw bytes. A writer running
        // alongside could split the reads differently, and the exact figures would no longer hold.
        ASSERT_EQ(write(sv[1], row.on_fd.data(), row.on_fd.size()),
                  static_cast<ssize_t>(row.on_fd.size()));
        if (row.shut) shutdown(sv[1], SHUT_WR);
        logs.clear();
        // The mask is raised just for the parse, after the log was cleared, so the recorded lines
        // are those of the parser.
        api_debug_mask = 2;
        char action[API_ACTION_LEN], ns[API_NAMESPACE_LEN];
        apireq_parse_req(&req, action, ns);
        api_debug_mask = saved;
        close(sv[1]);
        std::vector<std::string> want;
        // The line is taken by value, because the placeholder is replaced in it and the table is
        // constant. The descriptor's number is not known until the socket pair exists.
        for (std::string line : row.lines) {
            if (size_t at = line.find("{fd}"); at != std::string::npos)
                line.replace(at, 4, std::to_string(sv[0]));
            want.push_back(line);
        }
        std::vector<std::string> texts;
        for (const auto &line : logs.lines())
            texts.push_back(line.text);
        EXPECT_EQ(texts, want);
    }
}

} // namespace

namespace
{

TEST(Limits, DefaultsAndBounds)
{
    // Zero selects the defaults of 64 KiB and 16 MiB. SIZE_MAX is brought down to 0x7fff0000,
    // which still fits the signed 32-bit lengths that requests use.
    struct {
        const char *name;
        size_t head, body;
        size_t want_head, want_body;
    } rows[] = {
        {"zero keeps the defaults", 0, 0, 64 * 1024, 16 * 1024 * 1024},
        {"chosen limits", 1000, 2000, 1000, 2000},
        {"beyond a 32-bit length", SIZE_MAX, SIZE_MAX, 0x7fff0000u, 0x7fff0000u},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        api_set_limits(row.head, row.body);
        EXPECT_EQ(apiutil::max_head_size(), row.want_head);
        EXPECT_EQ(apiutil::max_body_size(), row.want_body);
    }
    // The limits outlast this test, so the defaults are restored for the tests that run after it.
    api_set_limits(0, 0);
}

} // namespace
