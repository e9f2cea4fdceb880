// End-to-end tests of the example daemon with real clients: curl over the
// Unix socket and TCP (with -F uploads), python3's json, csv and
// xml.etree reading every answer format, and apiutil-call through the
// transfer socket, the HTTP endpoints and raw TCP.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/un.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace door_test;

namespace
{

// Parsers of a ListDoors answer: each prints the ids of the doors, comma
// separated, after checking the document's frame.
constexpr const char kIdsJson[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
print(",".join(x["id"] for x in d["doors"]))
)";
// A JSON-RPC answer carries result and must not repeat the method or params of the request. The
// trailing d in the assert prints the whole document when the check fails.
constexpr const char kIdsJsonRpc[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
assert d["jsonrpc"] == "2.0" and "method" not in d and "params" not in d, d
print(",".join(x["id"] for x in d["result"]["doors"]))
)";
// In this envelope the record sits under data, next to apiVersion.
constexpr const char kIdsGoogle[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
assert d["apiVersion"] == "1.0", d
print(",".join(x["id"] for x in d["data"]["doors"]))
)";
// Quoted values are percent-encoded with "+" for a blank and get decoded; unquoted ones such as
// numbers stay as they are. The list of doors is flattened into doors_0_id, doors_1_id and so on,
// and the loop ends at the first index without an id.
constexpr const char kIdsSimple[] = R"(import sys, urllib.parse
v = {}
for line in open(sys.argv[1]).read().splitlines():
    k, _, x = line.partition("=")
    if len(x) >= 2 and x[0] == '"' and x[-1] == '"':
        x = urllib.parse.unquote_plus(x[1:-1])
    v[k] = x
ids, i = [], 0
while "doors_%d_id" % i in v:
    ids.append(v["doors_%d_id" % i]); i += 1
print(",".join(ids))
)";
// Finds the id column by its name in the header, so other columns may move. A door with several
// tags takes several rows: fmt-a has two, yet its id must be printed once, hence the "not in ids".
// Rows without an id are passed over.
constexpr const char kIdsCsv[] = R"(import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline=""), delimiter=";"))
h = rows[0]; i = h.index("id")
ids = []
for r in rows[1:]:
    if len(r) > i and r[i] and r[i] not in ids:
        ids.append(r[i])
print(",".join(ids))
)";
// The root tag is compared without a namespace, which the plain XML answer does not have. The id
// of a door is an attribute, not a child element.
constexpr const char kIdsXml[] = R"(import sys, xml.etree.ElementTree as E
r = E.parse(sys.argv[1]).getroot()
assert r.tag == "ListDoorsResponse", r.tag
print(",".join(x.get("id") for x in r.findall("doors")))
)";
// The answer is the first child of the SOAP Body and, unlike in plain XML, its element belongs to
// the namespace of the service. "{*}doors" matches the children whatever their namespace is.
constexpr const char kIdsSoap[] = R"(import sys, xml.etree.ElementTree as E
env = "{http://www.w3.org/2003/05/soap-envelope}"
r = E.parse(sys.argv[1]).getroot()
assert r.tag == env + "Envelope", r.tag
resp = r.find(env + "Body")[0]
assert resp.tag == "{http://www.example.com/door-registry/1.0}ListDoorsResponse", resp.tag
print(",".join(x.get("id") for x in resp.findall("{*}doors")))
)";

// Evaluates a Python expression over the JSON document d.
constexpr const char kJsonExpr[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
print(eval(sys.argv[2]))
)";

using Http = apiutil_test::curl_answer;

// The tests share one daemon, so doors and the generation counter carry over from one test to the
// next. That is why they use ids of their own (set-1, up-1, wake-1) and read the generation afresh
// instead of expecting a fixed number. d() gives access to the daemon.
class DoorRegistry : public SharedDaemonTest<DoorRegistry>
{
  protected:
    static void TearDownTestSuite()
    {
        Result r = stop_shared_daemon();
        EXPECT_EQ(r.status, 0) << "the daemon did not stop cleanly: " << r.err;
        // The message shows that the daemon reached the end of its own shutdown, which the exit
        // status alone would not tell.
        EXPECT_NE(r.out.find("door-registry: stopped"), std::string::npos) << r.out;
    }

    // apiutil-call through the transfer socket of the prefix "door".
    static std::vector<std::string> call_argv(const std::vector<std::string> &args)
    {
        // The options and the target come first, so args can begin with further options or with
        // the action. The argument vector is separate from call() because some tests start it in
        // the background or put it into a table.
        std::vector<std::string> argv{tool_path(),  "--timeout",  "20",        "--socket",
                                      d().transfer, "--url-path", "/api/door", "door"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    static Result call(const std::vector<std::string> &args) { return run(call_argv(args)); }

    // For targets that carry their own address, such as a URL; no socket or URL path option is
    // added.
    static Result call_at(const std::string &target, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{tool_path(), "--timeout", "20", target};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // curl to the Unix HTTP socket (or the TCP port); the status code and
    // the content type come from curl's own report.
    static Http curl(const std::string &url_path, const std::vector<std::string> &extra,
                     bool tcp = false)
    {
        // Through run(), which keeps every exchange for the description check.
        return apiutil_test::curl_answer_of(run(apiutil_test::curl_argv(
            (tcp ? d().tcp_url : std::string("http://localhost")) + url_path, extra,
            tcp ? std::string() : d().http)));
    }

    // Files go into the daemon's directory. A name used again replaces the earlier content, and
    // the returned path suits both curl's @file and the python3 scripts.
    static std::string write_file(const std::string &name, const std::string &content)
    {
        std::string path = d().dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Runs a python3 script over text (its argv[1] names a file holding it).
    static Result python(const char *script, const std::string &text,
                         const std::vector<std::string> &args = {})
    {
        // Each call overwrites the same answer.txt, which works because run() returns only after
        // the script has ended. Extra arguments reach the script from sys.argv[2] on.
        std::string path = write_file("answer.txt", text);
        std::vector<std::string> argv{"python3", "-c", script, path};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // Gives the value in Python's notation, not in JSON: True, None, and a tuple for an expression
    // with commas. For example "d['id'], d['size']" could yield "('up-1', 3)". Expected texts in
    // the tests are written that way.
    static std::string json(const std::string &text, const std::string &expr)
    {
        Result r = python(kJsonExpr, text, {expr});
        EXPECT_EQ(r.status, 0) << r.err << "\n" << text;
        // Removes the line break that print() adds, so callers compare the bare value.
        while (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }

    // The doors every format test lists by their tag "fmt".
    static void make_format_doors()
    {
        // fmt-a fills in the nested records and has two tags, which the CSV test needs. Dots reach
        // into a nested record and each "tags[]=" adds one tag. Since SetDoor on an existing id
        // only updates it, several tests can call this helper in any order.
        Result a = call({"-f", "simple", "SetDoor", "id=fmt-a", "name=Lab door",
                         "location.building=HQ", "location.floor=2", "lock.mode=Unlocked",
                         "lock.relockTime=7", "tags[]=lab", "tags[]=fmt"});
        ASSERT_EQ(a.status, 0) << a.err;
        // The name contains the semicolon that separates CSV columns, double quotes and a blank,
        // so each format has to quote or escape it for its parser to get through.
        Result b =
            call({"-f", "simple", "SetDoor", "id=fmt-b", "name=Side; \"exit\"", "tags[]=fmt"});
        ASSERT_EQ(b.status, 0) << b.err;
    }

    // Reads the change counter that WaitForChange compares with. Asking for the status does not
    // raise it, so the number can serve as a starting point for the next step.
    static int generation()
    {
        Result r = call({"GetStatus"});
        EXPECT_EQ(r.status, 0) << r.err;
        return atoi(json(r.out, "d['generation']").c_str());
    }

    // Waits (bounded) until the daemon says that n WaitForChange requests
    // are asleep; forget_sleepers() first drops what it said before.
    static void forget_sleepers() { daemon_->notify().drain(); }
    // Returns false if the reports do not arrive within 20000 ms. Waiting for the daemon's own
    // word replaces a fixed sleep, which would be too short on a slow machine.
    static bool wait_for_sleepers(int n) { return daemon_->notify().wait_sleepers(n, 20000); }
};

// One request and how to read its answer. With a null content_type curl sends its default for a
// request body, the form type, which suits bodies such as "tag=fmt".
struct FormatRow {
    const char *name;
    const char *url_path;
    const char *body;
    const char *content_type; // request header, or null
    const char *parser;
    const char *answer_type;
};

// The rows with format= in the URL choose the answer format by option. The three rows posted to
// /api/door name the action in the body instead, and there the shape of the envelope decides the
// format: the jsonrpc request is sent as application/json but answered as application/json-rpc.
constexpr FormatRow kCurlFormats[] = {
    {"json by option", "/api/door/ListDoors?format=json", "tag=fmt", nullptr, kIdsJson,
     "application/json"},
    {"json named member", "/api/door", R"({"ListDoors": {"tag": "fmt"}})", "application/json",
     kIdsJson, "application/json"},
    {"jsonrpc envelope", "/api/door",
     R"({"jsonrpc": "2.0", "method": "ListDoors", "params": {"tag": "fmt"}, "id": 7})",
     "application/json", kIdsJsonRpc, "application/json-rpc"},
    {"googlejson envelope", "/api/door",
     R"({"apiVersion": "1.0", "method": "door:ListDoors", "params": {"tag": "fmt"}})",
     "application/json", kIdsGoogle, "application/json"},
    {"simple", "/api/door/ListDoors?format=simple", "tag=fmt", nullptr, kIdsSimple,
     "text/plain; charset=utf-8"},
    {"csv", "/api/door/ListDoors?format=csv", "tag=fmt", nullptr, kIdsCsv,
     "text/csv; charset=utf-8"},
    {"xml", "/api/door/ListDoors?format=xml", "tag=fmt", nullptr, kIdsXml,
     "text/xml; charset=utf-8"},
    {"soap", "/api/door/ListDoors?format=soap", "tag=fmt", nullptr, kIdsSoap,
     "application/soap+xml"},
};

TEST_F(DoorRegistry, CurlGetsEveryAnswerFormatOverBothSockets)
{
    make_format_doors();
    // Eight rows over two sockets make sixteen requests, each expected to list the same two doors.
    for (bool tcp : {false, true}) {
        for (const auto &row : kCurlFormats) {
            SCOPED_TRACE(std::string(row.name) + (tcp ? " over TCP" : " over the Unix socket"));
            std::vector<std::string> extra{"--data-binary", row.body};
            if (row.content_type) {
                extra.push_back("-H");
                extra.push_back(std::string("Content-Type: ") + row.content_type);
            }
            Http h = curl(row.url_path, extra, tcp);
            ASSERT_EQ(h.run.status, 0) << h.run.err;
            EXPECT_EQ(h.code, 200) << h.body;
            EXPECT_EQ(h.type, row.answer_type);
            Result p = python(row.parser, h.body);
            EXPECT_EQ(p.status, 0) << p.err << "\n" << h.body;
            // The exact list also proves the tag filter, because doors that other tests left in
            // the shared registry must not appear.
            EXPECT_EQ(p.out, "fmt-a,fmt-b\n") << h.body;
        }
    }
}

struct ToolFormatRow {
    const char *format;
    const char *parser;
};

// The same parsers as in the curl test, so both roads are held to the same documents. Here the
// format is named with an option of the caller instead of in the URL or body.
constexpr ToolFormatRow kToolFormats[] = {
    {"simple", kIdsSimple},     {"json", kIdsJson}, {"jsonrpc", kIdsJsonRpc},
    {"googlejson", kIdsGoogle}, {"csv", kIdsCsv},   {"xml", kIdsXml},
    {"soap", kIdsSoap},
};

TEST_F(DoorRegistry, CallerGetsEveryFormatThroughTheTransferSocket)
{
    make_format_doors();
    for (const auto &row : kToolFormats) {
        SCOPED_TRACE(row.format);
        Result r = call({"--format", row.format, "ListDoors", "tag=fmt"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Standard output must be the document and nothing else, or the parser fails.
        Result p = python(row.parser, r.out);
        EXPECT_EQ(p.status, 0) << p.err << "\n" << r.out;
        EXPECT_EQ(p.out, "fmt-a,fmt-b\n") << r.out;
    }
}

TEST_F(DoorRegistry, CsvSpreadsTagListsOverRowsUnderNamedColumns)
{
    make_format_doors();
    // cols keeps the expected columns in the script's order, so an added column does no harm while
    // a missing one is noticed. pairs collects id and tag from full rows with a tag, and first
    // reads the plain members from the first data row.
    static constexpr const char script[] = R"(import csv, json, sys
rows = list(csv.reader(open(sys.argv[1], newline=""), delimiter=";"))
h = rows[0]
cols = [c for c in ("id", "name", "location.building", "location.floor", "lock.mode",
                    "lock.relockTime", "[tags]", "enabled", "modified") if c in h]
pairs = [[r[h.index("id")], r[h.index("[tags]")]] for r in rows[1:]
         if len(r) == len(h) and r[h.index("[tags]")]]
first = dict(zip(h, rows[1]))
print(json.dumps({"cols": cols, "pairs": pairs,
                  "first": [first["name"], first["location.building"], first["location.floor"],
                            first["lock.mode"]]}))
)";
    Result r = call({"-f", "csv", "ListDoors", "tag=fmt"});
    ASSERT_EQ(r.status, 0) << r.err;
    Result p = python(script, r.out);
    ASSERT_EQ(p.status, 0) << p.err << "\n" << r.out;
    // fmt-a with the tags lab and fmt takes two rows and fmt-b takes one, which gives three pairs.
    // The floor is "2" in quotes since a CSV cell is text.
    EXPECT_EQ(p.out,
              R"({"cols": ["id", "name", "location.building", "location.floor", "lock.mode", )"
              R"("lock.relockTime", "[tags]", "enabled", "modified"], )"
              R"("pairs": [["fmt-a", "lab"], ["fmt-a", "fmt"], ["fmt-b", "fmt"]], )"
              R"("first": ["Lab door", "HQ", "2", "Unlocked"]})"
              "\n")
        << r.out;
}

TEST_F(DoorRegistry, EveryTransportReachesTheSameDoor)
{
    make_format_doors();
    // The commas make this a Python tuple, so one evaluation compares four values at once.
    const std::string expr = "d['door']['name'], d['door']['location']['floor'], "
                             "d['door']['lock']['mode'], d['door']['tags']";
    // The 2 without quotes shows that the floor, sent in the simple format, is stored as a number.
    const std::string want = "('Lab door', 2, 'Unlocked', ['lab', 'fmt'])";
    const std::string http_url = d().tcp_url + "/api/door";
    const std::string raw = "tcp:127.0.0.1:" + std::to_string(d().raw_port);
    // An empty argv marks the rows that use curl; tcp matters only for those.
    struct Row {
        const char *name;
        std::vector<std::string> argv; // empty: curl
        bool tcp;
    };
    const Row rows[] = {
        {"curl over the Unix socket", {}, false},
        {"curl over TCP", {}, true},
        {"caller through the transfer socket", call_argv({"GetDoor", "id=fmt-a"}), false},
        {"caller over the Unix socket",
         {tool_path(), "--url-path", "/api/door", "unix:" + d().http, "GetDoor", "id=fmt-a"},
         false},
        {"caller over HTTP", {tool_path(), http_url, "GetDoor", "id=fmt-a"}, false},
        {"caller over raw TCP", {tool_path(), raw, "GetDoor", "id=fmt-a"}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string body;
        // Both branches end in a JSON body, so the same expression checks them. The curl rows ask
        // for JSON in the URL, the caller rows name no format.
        if (row.argv.empty()) {
            Http h = curl("/api/door/GetDoor?format=json", {"-d", "id=fmt-a"}, row.tcp);
            ASSERT_EQ(h.code, 200) << h.body << h.run.err;
            body = h.body;
        } else {
            Result r = run(row.argv);
            ASSERT_EQ(r.status, 0) << r.err;
            body = r.out;
        }
        EXPECT_EQ(json(body, expr), want) << body;
    }
}

// Each mistake is made twice, through the caller and with curl, because the two show different
// sides: the caller prints reason and message, the JSON answer has the codes.
struct FaultRow {
    const char *name;
    std::vector<std::string> args; // for apiutil-call through the transfer socket
    const char *stderr_start;      // the caller's reason: message line
    const char *url_path;          // the same over curl, answered in JSON
    const char *body;
    const char *codes; // (Fault, FaultCode, FaultSubCode) of that answer
};

TEST_F(DoorRegistry, ValidationErrorsAreFaultsWithTheirCodes)
{
    // One character more than the 32 that an id may have.
    const std::string long_id(33, 'x');
    // The values lie outside the limits named in the messages: 500 against 200, 5000 against 3600,
    // 1000 against 300, nine tags against eight. Nested members are written with a dot for the
    // caller and with an underscore in the form, so location.floor becomes location_floor. Where
    // only "Invalid argument: " is given, the rest of the message is not pinned.
    const FaultRow rows[] = {
        {"unknown door",
         {"GetDoor", "id=nope"},
         "Item not found: Door 'nope' not found\n",
         "/api/door/GetDoor?format=json",
         "id=nope",
         "('env:Sender', 'ter:InvalidArgVal', 'ter:NotFound')"},
        {"delete of an unknown door",
         {"DeleteDoor", "id=nope"},
         "Item not found: Door 'nope' not found\n",
         "/api/door/DeleteDoor?format=json",
         "id=nope",
         "('env:Sender', 'ter:InvalidArgVal', 'ter:NotFound')"},
        {"floor out of range",
         {"-f", "simple", "SetDoor", "id=f-1", "name=X", "location.floor=500"},
         "Invalid argument: floor 500 out of range -5..200\n",
         "/api/door/SetDoor?format=json",
         "id=f-1&name=X&location_floor=500",
         "('env:Sender', 'ter:InvalidArgVal', None)"},
        {"relock time out of range",
         {"-f", "simple", "SetDoor", "id=f-1", "name=X", "lock.relockTime=5000"},
         "Invalid argument: relockTime 5000 out of range 0..3600\n",
         "/api/door/SetDoor?format=json",
         "id=f-1&name=X&lock_relockTime=5000",
         "('env:Sender', 'ter:InvalidArgVal', None)"},
        {"unknown lock mode",
         {"-f", "simple", "SetDoor", "id=f-1", "name=X", "lock.mode=Open"},
         "Invalid argument: ",
         "/api/door/SetDoor?format=json",
         "id=f-1&name=X&lock_mode=Open",
         "('env:Sender', 'ter:InvalidArgVal', None)"},
        {"new door without a name",
         {"-f", "simple", "SetDoor", "id=f-new"},
         "Invalid argument: name missing.\n",
         "/api/door/SetDoor?format=json",
         "id=f-new",
         "('env:Sender', 'ter:InvalidArgs', None)"},
        {"id with a blank",
         {"GetDoor", "id=a b"},
         "Invalid argument: id must be 1 to 32 letters, digits, '-', '.' or '_'\n",
         "/api/door/GetDoor?format=json",
         "id=a+b",
         "('env:Sender', 'ter:InvalidArgVal', None)"},
        {"id too long",
         {"GetDoor", "id=" + long_id},
         "Invalid argument: ",
         "/api/door/GetDoor?format=json",
         nullptr,
         "('env:Sender', 'ter:InvalidArgVal', None)"},
        {"too many tags",
         {"-f", "simple", "SetDoor", "id=f-2", "name=X", "tags[]=1", "tags[]=2", "tags[]=3",
          "tags[]=4", "tags[]=5", "tags[]=6", "tags[]=7", "tags[]=8", "tags[]=9"},
         "Invalid argument: at most 8 tags\n",
         "/api/door/SetDoor?format=json",
         "id=f-2&name=X&tags=1&tags=2&tags=3&tags=4&tags=5&tags=6&tags=7&tags=8&tags=9",
         "('env:Sender', 'ter:InvalidArgVal', None)"},
        {"wait time-out out of range",
         {"WaitForChange", "timeout:=1000"},
         "Invalid argument: timeout 1000 out of range 0..300\n",
         "/api/door/WaitForChange?format=json",
         "timeout=1000",
         "('env:Sender', 'ter:InvalidArgVal', None)"},
        {"unknown action",
         {"OpenAllDoors"},
         "Unknown action: Function 'OpenAllDoors' not found\n",
         "/api/door/OpenAllDoors?format=json",
         "",
         "('env:Sender', 'ter:UnknownAction', None)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Result r = call(row.args);
        // Status 1 means that the service was reached and answered with a fault. Standard output
        // stays empty so that a script reading it never takes a fault for an answer.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        // Matches from the first character on, so nothing may be printed before the reason.
        EXPECT_EQ(r.err.rfind(row.stderr_start, 0), 0u) << r.err;

        // The row with the overlong id has a null body because its text is put together at run
        // time; here it becomes "id=" and the 33 characters.
        std::string body = row.body ? row.body : "id=" + long_id;
        Http h = curl(row.url_path, {"--data-binary", body});
        EXPECT_EQ(h.code, 400) << h.body;
        EXPECT_EQ(h.type, "application/json");
        // A fault without a subcode has null in the JSON, which Python prints as None.
        EXPECT_EQ(json(h.body, "d['Fault'], d['FaultCode'], d['FaultSubCode']"), row.codes)
            << h.body;
    }
}

// A fault reads alike in every answer format.
TEST_F(DoorRegistry, FaultsComeInEveryFormat)
{
    // The fault parsers reduce each format to "reason|message", so one expected text serves the
    // whole table.
    static constexpr const char json_fault[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
print(d["FaultReason"] + "|" + d["FaultMsg"])
)";
    // Also checks that the id 3 of the request comes back in the answer, as JSON-RPC demands. The
    // reason is found in the data member, the message in the error itself.
    static constexpr const char rpc_fault[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
e = d["error"]
assert d["id"] == 3 and e["code"] == 42, d
print(e["data"]["FaultReason"] + "|" + e["message"])
)";
    // This envelope keeps its faults in a list, of which the first entry is read.
    static constexpr const char google_fault[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
e = d["error"]["errors"][0]
print(e["reason"] + "|" + e["message"])
)";
    static constexpr const char simple_fault[] = R"(import sys, urllib.parse
v = {}
for line in open(sys.argv[1]).read().splitlines():
    k, _, x = line.partition("=")
    v[k] = urllib.parse.unquote_plus(x[1:-1]) if x.startswith('"') else x
print(v["FaultReason"] + "|" + v["FaultMsg"])
)";
    // The header must be exactly these five columns in this order; the fault follows as a single
    // row of values.
    static constexpr const char csv_fault[] = R"(import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline=""), delimiter=";"))
assert rows[0] == ["Fault", "FaultCode", "FaultSubCode", "FaultReason", "FaultMsg"], rows
f = dict(zip(rows[0], rows[1]))
print(f["FaultReason"] + "|" + f["FaultMsg"])
)";
    // Serves xml and soap alike: an Envelope is unwrapped to the first child of its Body, anything
    // else is taken as the fault itself. Comparing only the end of the tag and searching with
    // "{*}" makes the namespace irrelevant.
    static constexpr const char xml_fault[] = R"(import sys, xml.etree.ElementTree as E
r = E.parse(sys.argv[1]).getroot()
if r.tag.endswith("Envelope"):
    r = r.find("{http://www.w3.org/2003/05/soap-envelope}Body")[0]
assert r.tag.endswith("Fault"), r.tag
print(r.find("{*}FaultReason").text + "|" + r.find("{*}FaultMsg").text)
)";
    // format goes to the caller, while url_path and body make the same request for curl. For
    // jsonrpc and googlejson the body itself selects the format, so their URL has no format
    // option.
    struct Row {
        const char *name;
        const char *format; // for the caller
        const char *url_path;
        const char *body;
        const char *parser;
        const char *type;
    };
    static constexpr Row rows[] = {
        {"json", "json", "/api/door/GetDoor?format=json", "id=nope", json_fault,
         "application/json"},
        {"jsonrpc", "jsonrpc", "/api/door",
         R"({"jsonrpc": "2.0", "method": "GetDoor", "params": {"id": "nope"}, "id": 3})", rpc_fault,
         "application/json-rpc"},
        {"googlejson", "googlejson", "/api/door",
         R"({"apiVersion": "1.0", "method": "GetDoor", "params": {"id": "nope"}})", google_fault,
         "application/json"},
        {"simple", "simple", "/api/door/GetDoor?format=simple", "id=nope", simple_fault,
         "text/plain; charset=utf-8"},
        {"csv", "csv", "/api/door/GetDoor?format=csv", "id=nope", csv_fault,
         "text/csv; charset=utf-8"},
        {"xml", "xml", "/api/door/GetDoor?format=xml", "id=nope", xml_fault,
         "text/xml; charset=utf-8"},
        {"soap", "soap", "/api/door/GetDoor?format=soap", "id=nope", xml_fault,
         "application/soap+xml"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Http h = curl(row.url_path, {"--data-binary", row.body});
        // A JSON-RPC fault travels in a successful HTTP answer, with the error inside the body;
        // the other formats report it with 400. The std::string makes this a comparison of text,
        // not of pointers.
        EXPECT_EQ(h.code, row.format == std::string("jsonrpc") ? 200 : 400);
        EXPECT_EQ(h.type, row.type);
        Result p = python(row.parser, h.body);
        EXPECT_EQ(p.status, 0) << p.err << "\n" << h.body;
        EXPECT_EQ(p.out, "Item not found|Door 'nope' not found\n") << h.body;

        // Asks once through the transfer socket and once over TCP. Whatever the format on the
        // wire, the caller has to turn the fault into the same line.
        for (const std::string &target : {std::string("door"), d().tcp_url + "/api/door"}) {
            SCOPED_TRACE(target);
            Result r = target == "door" ? call({"-f", row.format, "GetDoor", "id=nope"})
                                        : call_at(target, {"-f", row.format, "GetDoor", "id=nope"});
            EXPECT_EQ(r.status, 1) << r.out;
            // Compared as a whole, so a stray warning on standard error fails the test too.
            EXPECT_EQ(r.err, "Item not found: Door 'nope' not found\n");
        }
    }
}

// The steps build on each other and must run in this order: each want lists what the earlier steps
// left behind together with the one change of its own.
TEST_F(DoorRegistry, SetChangesOnlyTheMembersGiven)
{
    struct Step {
        const char *name;
        std::vector<std::string> args; // JSON unless they say -f simple
        const char *created;           // how the answer reports it
        const char *want;              // name, floor, mode, tags, enabled read back
    };
    // "=" gives a string and ":=" raw JSON, so "enabled:=false" is a boolean and "tags:=[]" an
    // empty list; in the simple format tags are cleared with "tags=null". The first step also
    // fixes the defaults, as a door made without lock and enabled reads back as 'Locked' and True.
    // The last two names are full of separators that must not be read as further arguments.
    const Step steps[] = {
        {"create",
         {"-f", "simple", "SetDoor", "id=set-1", "name=Front", "location.floor=1", "tags[]=a",
          "tags[]=b"},
         "created=true\n",
         "('Front', 1, 'Locked', ['a', 'b'], True)"},
        {"rename keeps the rest",
         {"SetDoor", "id=set-1", "name=Front door"},
         "\"created\": false",
         "('Front door', 1, 'Locked', ['a', 'b'], True)"},
        {"lock and disable",
         {"SetDoor", "id=set-1", "lock.mode=Scheduled", "lock.relockTime:=3", "enabled:=false"},
         "\"created\": false",
         "('Front door', 1, 'Scheduled', ['a', 'b'], False)"},
        {"clear the tags in JSON",
         {"SetDoor", "id=set-1", "tags:=[]"},
         "\"created\": false",
         "('Front door', 1, 'Scheduled', [], False)"},
        {"tags again, cleared by null",
         {"-f", "simple", "SetDoor", "id=set-1", "tags[]=c"},
         "created=false\n",
         "('Front door', 1, 'Scheduled', ['c'], False)"},
        {"cleared by null",
         {"-f", "simple", "SetDoor", "id=set-1", "tags=null"},
         "created=false\n",
         "('Front door', 1, 'Scheduled', [], False)"},
        {"awkward bytes in JSON",
         {"SetDoor", "id=set-1", "name=a&b=c+d%e \"q\" <x>"},
         "\"created\": false",
         "('a&b=c+d%e \"q\" <x>', 1, 'Scheduled', [], False)"},
        {"awkward bytes in simple",
         {"-f", "simple", "SetDoor", "id=set-1", "name=x&action=GetDoor%20 \"q\" =+"},
         "created=false\n",
         "('x&action=GetDoor%20 \"q\" =+', 1, 'Scheduled', [], False)"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        Result r = call(step.args);
        // A failed step ends the test, since the steps after it would compare against a state that
        // never came about.
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the first step may report created as true. The text searched for depends on the
        // format of the step: "created=false" in simple, "\"created\": false" in JSON.
        EXPECT_NE(r.out.find(step.created), std::string::npos) << r.out;
        // Read back through another road than the one that wrote.
        Http h = curl("/api/door/GetDoor?format=json", {"-d", "id=set-1"}, true);
        ASSERT_EQ(h.code, 200) << h.body;
        EXPECT_EQ(json(h.body, "d['door']['name'], d['door']['location']['floor'], "
                               "d['door']['lock']['mode'], d['door']['tags'], "
                               "d['door']['enabled']"),
                  step.want);
    }
    Result del = call({"DeleteDoor", "id=set-1"});
    EXPECT_EQ(del.status, 0) << del.err;
    // The deletion is confirmed by a second look: asking for the door now ends in a fault.
    EXPECT_EQ(call({"GetDoor", "id=set-1"}).status, 1);
}

TEST_F(DoorRegistry, UploadsStoreTheFileAndItsName)
{
    // 7 and 256 have no common factor, so i * 7 % 256 runs through all 256 byte values and the
    // loop does so four times. NUL, CR and LF are among them, and the tail added below looks like
    // the end of a form part. Any handling as text would change the size or the hash.
    std::string binary;
    for (int i = 0; i < 1024; i++)
        binary.push_back(char(i * 7 % 256));
    binary += "\r\n--\r\n\r\n";
    struct Row {
        const char *name;
        std::string content;
        std::string file;       // on disk
        std::string form_extra; // appended to the -F value
        bool tcp;
        const char *stored; // filename the registry keeps
    };
    // In the last row curl is told to send a file name with directories; the registry must keep
    // only the last part, "passwd". The second row puts a line of dashes into the content, which
    // must not end the part early.
    const Row rows[] = {
        {"binary with NUL bytes over the Unix socket", binary, "photo.bin", "", false, "photo.bin"},
        {"text with a boundary look-alike over TCP", "hello\r\n------x\r\nworld\n", "note.txt", "",
         true, "note.txt"},
        {"file name with directories", "abc", "plain.txt", ";filename=../../etc/passwd", false,
         "passwd"},
    };
    // The uploads go to this one door, each replacing the image of the row before.
    ASSERT_EQ(call({"SetDoor", "id=up-1", "name=Upload"}).status, 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = write_file(row.file, row.content);
        // With the extra part the value reads "image=@PATH;filename=../../etc/passwd": curl takes
        // the content from PATH and sends the other name.
        Http h = curl("/api/door/UploadDoorImage?format=json",
                      {"-F", "id=up-1", "-F", "image=@" + path + row.form_extra}, row.tcp);
        ASSERT_EQ(h.code, 200) << h.body << h.run.err;
        // Size and hash are worked out from the file on disk, so the expectation does not depend
        // on how the row's content was written down.
        static constexpr const char check[] = R"(import hashlib, json, sys
d = json.load(open(sys.argv[1]))
data = open(sys.argv[2], "rb").read()
i = d["image"]
print(d["id"], i["filename"], i["size"] == len(data), i["sha256"] == hashlib.sha256(data).hexdigest())
)";
        Result p = python(check, h.body, {path});
        EXPECT_EQ(p.out, std::string("up-1 ") + row.stored + " True True\n") << p.err << h.body;

        Result img = call({"GetDoorImage", "id=up-1"});
        ASSERT_EQ(img.status, 0) << img.err;
        // Reads the image back as hex digits and compares the bytes, which shows that the content
        // itself was stored, not just a matching size and hash.
        static constexpr const char same[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
print(d["filename"], bytes.fromhex(d["image"]) == open(sys.argv[2], "rb").read())
)";
        Result q = python(same, img.out, {path});
        EXPECT_EQ(q.out, std::string(row.stored) + " True\n") << q.err << img.out;
    }
    // The door lists its image.
    Result get = call({"GetDoor", "id=up-1"});
    // These are the values of the last row: the shortened name and the three bytes of "abc".
    EXPECT_EQ(json(get.out, "d['door']['image']['filename'], d['door']['image']['size']"),
              "('passwd', 3)");
}

// A form's options come from its parts named format, namespace and action
// and from the URL, never from what a part holds: a file with lines that
// read like options (or a file named like one) is uploaded as it is, the
// action of the path or of the options runs, and nothing else does.
TEST_F(DoorRegistry, AnUploadedFileNamesNoAction)
{
    // The lines imitate options, and the end imitates the header of a form part named action. If
    // any of it were obeyed, the door would be deleted or the answer would come in another format.
    const std::string content = "hello\naction=DeleteDoor\nformat=xml\nnamespace=other\n"
                                "Content-Disposition: form-data; name=\"action\"\r\n\r\n"
                                "DeleteDoor\r\n";
    const std::string path = write_file("note.txt", content);
    struct Row {
        const char *name;
        const char *url;
        std::vector<std::string> parts; // before the file
        std::string file_extra;         // appended to the file's -F value
        const char *stored;             // the file name the door keeps
        bool tcp;
    };
    // The action comes from the path, from the URL options or from a form part of its own. In the
    // last row the uploaded file is itself named "action", which must not turn its content into an
    // option.
    const Row rows[] = {
        {"action named by the path",
         "/api/door/UploadDoorImage?format=json",
         {},
         "",
         "note.txt",
         false},
        {"action named by the path, over TCP",
         "/api/door/UploadDoorImage?format=json",
         {},
         "",
         "note.txt",
         true},
        {"action in the options",
         "/api/door?format=json&action=UploadDoorImage",
         {},
         "",
         "note.txt",
         false},
        {"action in a part",
         "/api/door?format=json",
         {"-F", "action=UploadDoorImage"},
         "",
         "note.txt",
         false},
        {"a file named like an option part",
         "/api/door/UploadDoorImage?format=json",
         {},
         ";filename=action",
         "action",
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Runs for each row; on the first it makes the door, later it finds it and only sets the
        // name again.
        ASSERT_EQ(call({"SetDoor", "id=keep-1", "name=Kept"}).status, 0);
        // The option parts go ahead of the id and the file, so a part that names the action
        // arrives before the upload.
        std::vector<std::string> args = row.parts;
        for (const std::string &a : {std::string("id=keep-1"), "image=@" + path + row.file_extra}) {
            args.push_back("-F");
            args.push_back(a);
        }
        Http h = curl(row.url, args, row.tcp);
        ASSERT_EQ(h.code, 200) << h.body << h.run.err;
        // Parsing the answer as JSON also shows that "format=xml" in the file had no effect, and
        // the size shows that the content was taken whole.
        EXPECT_EQ(json(h.body, "d['id'], d['image']['filename'], d['image']['size']"),
                  "('keep-1', '" + std::string(row.stored) + "', " +
                      std::to_string(content.size()) + ")")
            << h.body;
        // The door is still there, with the file as its image.
        Result img = call({"GetDoorImage", "id=keep-1"});
        ASSERT_EQ(img.status, 0) << img.err;
        static constexpr const char same[] = R"(import json, sys
d = json.load(open(sys.argv[1]))
print(bytes.fromhex(d["image"]) == open(sys.argv[2], "rb").read())
)";
        EXPECT_EQ(python(same, img.out, {path}).out, "True\n") << img.out;
    }
    // Deleting succeeds only for a door that exists, so this is a last proof that none of the
    // uploads removed it.
    EXPECT_EQ(call({"DeleteDoor", "id=keep-1"}).status, 0);
}

TEST_F(DoorRegistry, LongRequestsCrossTheTransferSocket)
{
    // 20000 bytes become 40000 hex digits: more than one transfer message.
    std::string hex;
    static const char digits[] = "0123456789ABCDEF";
    // Writes the byte i * 13 % 256 as two digits, the high one first. For i = 20 the product is
    // 260: 260 / 16 is 16, which gives '0', and 260 % 16 is 4, so the pair is "04".
    for (int i = 0; i < 20000; i++) {
        hex.push_back(digits[(i * 13 / 16) % 16]);
        hex.push_back(digits[(i * 13) % 16]);
    }
    ASSERT_EQ(call({"SetDoor", "id=big-1", "name=Big"}).status, 0);
    // Hex digits need no escaping, so the JSON can be put together by hand. The "@filename" member
    // carries the name that a form upload would give in its part.
    std::string body = R"({"id": "big-1", "image": ")" + hex + R"(", "@filename": "big.bin"})";
    std::string path = write_file("big.json", body);
    // The body is read from a file, which keeps a text of this length off the command line.
    Result r = call({"UploadDoorImage", "--data", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json(r.out, "d['image']['filename'], d['image']['size']"), "('big.bin', 20000)");
    Result img = call({"GetDoorImage", "id=big-1"});
    ASSERT_EQ(img.status, 0) << img.err;
    // Compares as text, so the answer must use capital digits as well. The image is returned in
    // one piece although it takes more than one message.
    EXPECT_EQ(json(img.out, "d['image'] == '" + hex + "'"), "True");
}

// The order matters: read the generation, drop old reports, start the waiter, see it asleep, then
// change a door. Only so does the test show a sleeping request being woken.
TEST_F(DoorRegistry, WaitForChangeWakesOnAChange)
{
    int g = generation();
    // Has to come before the waiter starts. Otherwise a report from an earlier test could pass for
    // this one, or this one's own report could be thrown away.
    forget_sleepers();
    Background waiter(call_argv({"WaitForChange", "since:=" + std::to_string(g), "timeout:=120"}));
    ASSERT_TRUE(waiter.started());
    // Without this wait the change might reach the daemon first; the request would then find a
    // newer generation and answer without ever sleeping.
    ASSERT_TRUE(wait_for_sleepers(1));
    ASSERT_EQ(call({"SetDoor", "id=wake-1", "name=Woken"}).status, 0);
    Result r = waiter.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    // A single SetDoor raises the generation by one, so g + 1 shows that the answer was given for
    // exactly this change and that it names the door.
    EXPECT_EQ(json(r.out, "d['changed'], d['door'], d['generation']"),
              "(True, 'wake-1', " + std::to_string(g + 1) + ")");
}

TEST_F(DoorRegistry, WaitForChangeAnswersAtItsTimeOut)
{
    struct Row {
        const char *name;
        std::vector<std::string> args;
    };
    // A time-out of 0 asks for the present state without sleeping, while 1 really waits for a
    // second. The simple row has "=" instead of ":=" because that format sends plain pairs.
    const Row rows[] = {
        {"polls with time-out 0", {"WaitForChange", "timeout:=0"}},
        {"sleeps until the time-out", {"WaitForChange", "timeout:=1"}},
        {"simple format", {"-f", "simple", "WaitForChange", "timeout=1"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int g = generation();
        Result r = call(row.args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The rows without -f are answered in JSON, which begins with a brace; the simple answer
        // is a list of lines and is searched for the same facts.
        if (r.out.rfind("{", 0) == 0) {
            // When nothing changed, the door member is missing altogether, so the expression tests
            // for its presence instead of reading it.
            EXPECT_EQ(json(r.out, "d['changed'], d['generation'], 'door' in d"),
                      "(False, " + std::to_string(g) + ", False)");
        } else {
            EXPECT_NE(r.out.find("changed=false\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("generation=" + std::to_string(g) + "\n"), std::string::npos)
                << r.out;
        }
    }
    // A generation the client missed answers at once.
    ASSERT_EQ(call({"SetDoor", "id=missed-1", "name=Missed"}).status, 0);
    // The SetDoor just above has raised the generation beyond 0, so the daemon need not sleep. The
    // 120 seconds would outlast the caller's own limit of 20, so a request that did sleep would
    // end in an error.
    Result r = call({"WaitForChange", "since:=0", "timeout:=120"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json(r.out, "d['changed']"), "True");
}

// A Unix socket of the kind given that takes what is sent and never
// answers: stream connections wait in its backlog, datagrams in its queue.
class SilentSocket
{
  public:
    // A constructor cannot use ASSERT, so the outcome is kept for ok(), which the test has to
    // check. The path is stored because the destructor needs it to remove the socket's name.
    SilentSocket(const std::string &path, int type) : path_(path)
    {
        fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // Stops at the first failing call. listen() belongs to stream sockets alone; a datagram
        // socket is ready once it is bound.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              (type != SOCK_STREAM || listen(fd_, 8) == 0);
    }
    // Not copyable, as two objects with one descriptor would close it twice.
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;
    ~SilentSocket()
    {
        if (fd_ >= 0) close(fd_);
        // Closing a Unix socket leaves its name in the file system, so the name is removed
        // separately.
        g_unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(DoorRegistry, CallerExitStatuses)
{
    const std::string missing = d().dir + "/missing.sock";
    // Each kind of endpoint needs its own silent partner: HTTP connects to a stream socket, the
    // transfer socket takes datagrams. Both objects live until the end of the test, so they stay
    // open while the table runs.
    SilentSocket silent_http(d().dir + "/silent-http.sock", SOCK_STREAM);
    SilentSocket silent_transfer(d().dir + "/silent-transfer.sock", SOCK_DGRAM);
    ASSERT_TRUE(silent_http.ok() && silent_transfer.ok());
    // Nothing is started on this port, so the connection is refused, which must give 3 and not the
    // time-out status.
    const std::string closed_port = "http://127.0.0.1:" + std::to_string(free_port()) + "/api/door";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *out_has;
        const char *err_has;
        // An empty string is found in any text, so rows that give no second message pass this
        // check without a special case. The same holds for the empty out_has and err_has.
        std::string err_also = "";
    };
    // The rows fix the meaning of each status: 0 for an answer, 1 for a fault, 2 for wrong usage
    // or a request refused with 404, 3 for a service that cannot be reached, 4 for silence. The
    // last three rows expect different hints: an endpoint given as a URL is told to put the path
    // into the URL, the others are pointed to --url-path.
    const Row rows[] = {
        {"help", {"--help"}, 0, "TARGET [ACTION]", ""},
        {"version", {"--version"}, 0, "apiutil-call ", ""},
        {"no target", {}, 2, "", "no target given"},
        {"unknown format", {"--format", "yaml", "door", "ListDoors"}, 2, "", "unknown format"},
        {"unknown option", {"--colour", "door"}, 2, "", "Unknown option"},
        {"argument without =", call_argv({"GetDoor", "id"}), 2, "", "is not KEY=VALUE"},
        {"no action and no body", {"door"}, 2, "", "an action or a request body"},
        {"prefix the device does not know",
         {"nosuchservice", "ListDoors"},
         3,
         "",
         "unknown service prefix"},
        {"transfer socket not there",
         {"--socket", missing, "door", "ListDoors"},
         3,
         "",
         "cannot call door",
         "libapiutil warning: api_do_transfer: path " + missing + " not connected!"},
        {"Unix endpoint not there", {"unix:" + missing, "ListDoors"}, 3, "", "cannot call"},
        {"TCP port nothing listens on", {closed_port, "GetStatus"}, 3, "", "Failed to connect"},
        {"Unix endpoint that never answers",
         {"--timeout", "1", "unix:" + d().dir + "/silent-http.sock", "GetStatus"},
         4,
         "",
         "no complete answer from unix:"},
        {"transfer socket that never answers",
         {"--timeout", "1", "--socket", d().dir + "/silent-transfer.sock", "door", "GetStatus"},
         4,
         "",
         "within 1 s (time-out)"},
        {"time-out, verbose: the library's report with its level name",
         {"-v", "--timeout", "1", "--socket", d().dir + "/silent-transfer.sock", "door",
          "GetStatus"},
         4,
         "",
         "libapiutil internal: api_read_response: timeout 0/"},
        {"fault", call_argv({"GetDoor", "id=nope"}), 1, "", "Item not found"},
        {"answer", call_argv({"GetStatus"}), 0, "\"generation\"", ""},
        {"namespace of the service", call_argv({"-n", "door", "GetStatus"}), 0, "\"waiting\"", ""},
        {"namespace of the service, simple", call_argv({"-f", "simple", "-n", "door", "GetStatus"}),
         0, "waiting=", ""},
        {"namespace no table has", call_argv({"-n", "lock", "GetStatus"}), 1, "",
         "Unknown action: Function 'GetStatus' not found"},
        {"path without a handler",
         {"--url-path", "/api/nothing", "--socket", d().transfer, "door", "GetStatus"},
         2,
         "",
         "the service refused the request: 404 Not Found",
         "hint: the request went to the URL path /api/nothing; name the API's path with "
         "--url-path"},
        {"Unix endpoint without its URL path",
         {"unix:" + d().http, "GetStatus"},
         2,
         "",
         "the service refused the request: 404 Not Found",
         "hint: the request went to the URL path /; name the API's path with --url-path"},
        {"URL without the API's path",
         {d().tcp_url + "/api", "GetStatus"},
         2,
         "",
         "the service refused the request: 404 Not Found",
         "hint: the request went to the URL path /api; put the API's path in the URL"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = row.args;
        // Rows made with call_argv() already begin with the program; the others get it here. The
        // test for empty comes first because the row without a target has no element 0 to look at.
        if (argv.empty() || argv[0] != tool_path()) argv.insert(argv.begin(), tool_path());
        Result r = run(argv);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_NE(r.out.find(row.out_has), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.err_also), std::string::npos) << r.err;
        // Standard output carries answers alone: a pipe never sees errors.
        if (row.status != 0) {
            EXPECT_EQ(r.out, "") << r.err;
        }
    }
}

// -v: the request and the head of the answer on standard error, the
// library's own trace with its level name; standard output as without -v.
TEST_F(DoorRegistry, CallerVerboseTracesOnStandardError)
{
    // A door of its own that no other test changes, so both GetDoor calls below must give the same
    // answer.
    ASSERT_EQ(call({"SetDoor", "id=verbose-1", "name=Verbose"}).status, 0);
    Result plain = call({"GetDoor", "id=verbose-1"});
    Result traced = call({"-v", "GetDoor", "id=verbose-1"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(traced.status, 0) << traced.err;
    // The trace may add to standard error only; a script that reads the answer must not notice -v.
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(plain.err, "");
    // The request as the caller puts it together: the action becomes the name of the outer member.
    // The trace must show it in this very form.
    const std::string body = R"({"GetDoor": {"id": "verbose-1"}})";
    // The body has 32 characters, and both the caller and the library report 33 bytes, hence the +
    // 1. The answer is counted without such an addition, as the size of standard output.
    const std::string expected_lines[] = {
        "* transfer call to door through " + d().transfer + ", URL path /api/door, time-out 20 s",
        "> " + body + "\n",
        "* " + std::to_string(body.size() + 1) + " bytes to send\n",
        "libapiutil message: api_do_transfer: door in:" + std::to_string(body.size() + 1) +
            " out:" + std::to_string(traced.out.size()),
        "< answer, " + std::to_string(traced.out.size()) + " bytes: { ...\n",
    };
    // Each search starts behind the previous match, so the lines must come in this order, while
    // other lines may stand between them.
    size_t at = 0;
    for (const std::string &line : expected_lines) {
        SCOPED_TRACE(line);
        size_t found = traced.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << traced.err;
        at = found + line.size();
    }

    // A fault: the head of the fault answer, then the fault itself.
    Result fault = call({"-v", "GetDoor", "id=nope"});
    EXPECT_EQ(fault.status, 1);
    EXPECT_EQ(fault.out, "");
    // A fault is announced with "< fault" where a good answer has "< answer", and the usual line
    // with reason and message is still printed.
    EXPECT_NE(fault.err.find("< fault, "), std::string::npos) << fault.err;
    EXPECT_NE(fault.err.find("Item not found: Door 'nope' not found\n"), std::string::npos)
        << fault.err;
}

TEST_F(DoorRegistry, CallerReadsTheBodyFromStandardInput)
{
    make_format_doors();
    // An empty action means that the body alone has to say what to call. The simple pairs in the
    // last row carry their own format and action, although the caller is told json.
    struct Row {
        const char *name;
        const char *format;
        const char *action; // null: the body names it
        const char *body;
    };
    static constexpr Row rows[] = {
        {"json record", "json", "GetDoor", R"({"id": "fmt-a"})"},
        {"json request naming its action", "json", nullptr, R"({"GetDoor": {"id": "fmt-a"}})"},
        {"jsonrpc params", "jsonrpc", "GetDoor", R"({"id": "fmt-a"})"},
        {"simple pairs", "json", nullptr, "format=json&action=GetDoor&id=fmt-a"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string cmd = "printf '%s' \"$0\" | " + std::string(apiutil_test::emulator_command()) +
                          " \"$1\" --socket \"$2\" --url-path /api/door -f \"$3\" door $4 --data=-";
        // The words after the script become $0 to $4: body, program, socket, format, action.
        // Passing them this way spares the body any quoting. $4 stands without quotes so that an
        // empty action vanishes instead of becoming an empty argument.
        Result r = run({"sh", "-c", cmd, row.body, tool_path(), d().transfer, row.format,
                        row.action ? row.action : ""});
        ASSERT_EQ(r.status, 0) << r.err;
        // JSON-RPC wraps the record in result, so the door lies one level deeper.
        const char *expr = std::string(row.format) == "jsonrpc" ? "d['result']['door']['name']"
                                                                : "d['door']['name']";
        EXPECT_EQ(json(r.out, expr), "Lab door") << r.out;
    }
}

// SIGTERM while a request sleeps: the sleeper is answered, the daemon ends
// with status 0 (and, in a sanitizer build, without leaks).
TEST(DoorRegistryShutdown, AnswersSleepersAndStopsCleanly)
{
    // A daemon of its own, because the test ends it while a request is still open; the shared one
    // has to serve the other tests.
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon_path();
    // The request asks for 300 seconds, the longest wait the service allows, so it cannot end by
    // its own time-out during the test. If the shutdown forgot it, curl would give up after 60
    // seconds with an error.
    Background waiter({"curl", "-sS", "--max-time", "60", "--unix-socket", daemon.http, "-d",
                       "timeout=300", "http://localhost/api/door/WaitForChange?format=json"});
    ASSERT_TRUE(waiter.started());
    // The signal may be sent only once the request is asleep; sent earlier, it would test an idle
    // shutdown.
    ASSERT_TRUE(daemon.notify().wait_sleepers(1, 20000));
    Result stopped = daemon.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("door-registry: stopped"), std::string::npos);
    Result answer = waiter.wait();
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(
        run({"python3", "-c",
             "import json,sys; d=json.loads(sys.argv[1]); sys.exit(d['changed'] is not False)",
             answer.out})
            .status,
        0)
        << answer.out;
}

} // namespace

namespace
{

// The service manager's sockets: the daemon adopts a passed Unix socket by
// its path instead of making its own (systemd-socket-activate passes it the
// way systemd does and starts the daemon on the first request).
TEST(DoorRegistrySocketActivation, AdoptsPassedSockets)
{
    // The result is a new string or null. Only whether the program exists is of interest, so the
    // string is released at once; g_free() accepts null.
    gchar *activate = g_find_program_in_path("systemd-socket-activate");
    const bool installed = activate != nullptr;
    g_free(activate);
    if (!installed) GTEST_SKIP() << "systemd-socket-activate is not installed";
    gchar *tmp = g_dir_make_tmp("door-activate-XXXXXX", nullptr);
    ASSERT_NE(tmp, nullptr);
    const std::string dir = tmp;
    g_free(tmp);
    const std::string http = dir + "/http.sock", transfer = dir + "/transfer.sock";
    // The socket path has to be the last word of activate, because the loop takes it from there to
    // recognize the "Listening on" line and to remove the socket later.
    struct Row {
        const char *name;
        std::vector<std::string> activate; // socket options of systemd-socket-activate
        std::vector<std::string> daemon;   // listener options of the daemon
        std::vector<std::string> client;
    };
    // Each row passes one socket and gives the daemon the same path in its own options, which is
    // how it recognizes the socket as the one it should serve. The transfer socket is a datagram
    // socket, so the activator must be told with --datagram.
    const Row rows[] = {
        {"Unix HTTP socket",
         {"-l", http},
         {"-t", "", "-s", http, "-l", ""},
         {"curl", "-sS", "--max-time", "20", "--unix-socket", http,
          "http://localhost/api/door/GetStatus"}},
        {"transfer socket",
         {"--datagram", "-l", transfer},
         {"-t", transfer, "-s", "", "-l", ""},
         {tool_path(), "--timeout", "20", "--socket", transfer, "door", "GetStatus"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // exec replaces the shell, so the process id of manager belongs to the activator itself
        // and not to a shell in front of it.
        std::string cmd = "exec systemd-socket-activate";
        for (const auto &a : row.activate)
            cmd += " '" + a + "'";
        // An emulator, if one is in use, has to stand directly before the daemon's path, as it is
        // the program that the activator then starts.
        for (const auto &w : apiutil_test::emulator_words())
            cmd += " '" + w + "'";
        cmd += " '" + daemon_path() + "'";
        for (const auto &a : row.daemon)
            cmd += " '" + a + "'";
        // The activator's messages go to standard error; joined with standard output, they can be
        // awaited line by line together with the daemon's own.
        Background manager({"sh", "-c", cmd + " 2>&1"});
        ASSERT_TRUE(manager.started());
        const std::string &path = row.activate.back();
        // Once this line appears the socket exists, so the client cannot come too early. Passed
        // sockets are numbered from descriptor 3, and 3 shows that this is the first one.
        ASSERT_TRUE(manager.wait_line("Listening on " + path + " as 3.", 20000));
        // This request is what starts the daemon. It waits in the socket until the daemon has
        // taken it over.
        Result r = run(row.client);
        EXPECT_EQ(r.status, 0) << r.err;
        // A generation of 0 belongs to a registry in which nothing has been changed yet, as
        // expected from a daemon that has only just started.
        EXPECT_NE(r.out.find("\"generation\": 0"), std::string::npos) << r.out;
        ASSERT_TRUE(manager.wait_line("door-registry: ready", 20000));
        // The activator turns into the daemon without a new process, so the signal to the old
        // process id reaches the daemon.
        kill(manager.pid(), SIGTERM); // the daemon runs in its place now
        Result stopped = manager.wait();
        EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
        // Clears the path after the daemon has ended, so that nothing is left of this row when the
        // directory is removed.
        g_unlink(path.c_str());
    }
    remove_tree(dir);
}

} // namespace
