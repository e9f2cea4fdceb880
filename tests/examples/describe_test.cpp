// The example daemon's descriptions: both documents pass the real validators
// (npm's @redocly/cli and @open-rpc/schema-utils-js from tests/npm), their
// exact paths win over the service path, apiutil-call lists and describes
// the service over every transport, and every JSON text the example tests
// exchanged with the daemon matches the schema the document gives for it.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace door_test;

namespace
{

// Looks only for the redocly launcher and takes the whole npm tree to be installed when it exists.
// Callers turn false into a test failure, not a skip, so a machine without the validators cannot
// pass unnoticed.
bool npm_installed()
{
    return g_file_test((npm_dir() + "/node_modules/.bin/redocly").c_str(), G_FILE_TEST_EXISTS);
}
constexpr char kNoNpm[] = "the validators are missing: run scripts/deps.sh";

// The validators and the python3 scripts take file names, so fetched text goes to disk first.
// Binary mode keeps the bytes as the daemon sent them, and a second call with the same path
// replaces the file.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// curl over the daemon's Unix HTTP socket; the body, then a line with the
// status code and the content type.
Result curl_unix(const Daemon &d, const std::vector<std::string> &extra, const std::string &path)
{
    // There is no -f here, so curl ends with status 0 on a 400 answer too and the tests can read
    // the fault. The line break that opens the -w format separates the report from the body even
    // when the body does not end in one.
    std::vector<std::string> argv{
        "curl",          "-sS", "--max-time", "20", "-w", "\n%{http_code} %{content_type}",
        "--unix-socket", d.http};
    // An empty list leaves curl at GET; a -d in it turns the request into a POST. The tests choose
    // the method this way.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The host name is there only to make a complete URL: the connection goes to the socket given
    // above.
    argv.push_back("http://localhost" + path);
    return run(argv);
}

// Cuts at the last line break, the one the -w format wrote, so line breaks of the body itself
// survive. For "{\n}\n" followed by "\n200 application/json" the cut is at index 4 and "{\n}\n"
// comes back with its own final line break.
std::string body_of(const Result &r)
{
    size_t nl = r.out.rfind('\n');
    return nl == std::string::npos ? r.out : r.out.substr(0, nl);
}
// The other half of the same cut, for example "200 application/json". Output without any line
// break gives an empty tail, which matches none of the expected values, so a broken curl run shows
// up in the comparison.
std::string tail_of(const Result &r)
{
    size_t nl = r.out.rfind('\n');
    return nl == std::string::npos ? "" : r.out.substr(nl + 1);
}

Result redocly_lint(const std::string &file)
{
    return run({npm_dir() + "/node_modules/.bin/redocly", "lint", "--format=stylish", file});
}
// The first word of args picks the check (openrpc, openrpc-strict or exchanges) and the file names
// follow. Tests judge the outcome by the exit status together with the line the script prints.
Result describe_check(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"node", npm_dir() + "/describe-check.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// One daemon serves the whole suite, as its tests only read documents, list actions or provoke
// refusals and leave no doors behind. A test that changes the registry would be seen by the tests
// after it.
class DoorDescription : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        daemon_ = new Daemon;
        // The result is only stored here; SetUp() asserts on it, so that each test reports a
        // failed start by itself instead of running against nothing.
        started_ = daemon_->start();
    }
    static void TearDownTestSuite()
    {
        Result r = daemon_->stop();
        // The exit status counts as well: a daemon that answered the tests but ended badly still
        // fails the suite. stop() has to come before the delete, as its result carries the status
        // and the error text.
        EXPECT_EQ(r.status, 0) << r.err;
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << "the daemon did not start"; }

    // Reads a document over the Unix HTTP socket, stores it in the daemon's directory and returns
    // the path for the validators. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value; after a failed check the file is written all the same.
    static std::string fetch(const std::string &name)
    {
        Result r = curl_unix(*daemon_, {}, "/api/door/" + name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tail_of(r), "200 application/json") << r.out;
        std::string file = daemon_->dir + "/" + name;
        write_text(file, body_of(r));
        return file;
    }

    // Static because googletest makes a new fixture object for each test, while the daemon has to
    // outlast them from SetUpTestSuite() to TearDownTestSuite().
    static Daemon *daemon_;
    static bool started_;
};

Daemon *DoorDescription::daemon_ = nullptr;
bool DoorDescription::started_ = false;

TEST_F(DoorDescription, BothDocumentsPassTheRealValidators)
{
    if (!npm_installed()) FAIL() << kNoNpm;
    Result lint = redocly_lint(fetch("openapi.json"));
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    // Stricter than the exit status: the word "error" anywhere in the linter's standard output
    // fails the test.
    EXPECT_EQ(lint.out.find("error"), std::string::npos) << lint.out;

    Result rpc = describe_check({"openrpc", fetch("openrpc.json")});
    EXPECT_EQ(rpc.status, 0) << rpc.out << rpc.err;
    // The whole line is compared, so the count is pinned too. It equals the eight lines of
    // kDoorList below; an action added to the service needs both changed.
    EXPECT_EQ(rpc.out, "valid OpenRPC document: 8 methods\n") << rpc.err;

    // OpenRPC tools compile its schemas with ajv in strict mode: a keyword
    // of another vocabulary (OpenAPI's xml) fails every one of them.
    Result strict = describe_check({"openrpc-strict", fetch("openrpc.json")});
    EXPECT_EQ(strict.status, 0) << strict.out << strict.err;
    // rfind with start position 0 can match only at index 0, so this means "begins with". The
    // number of checked schemas after the word is left open.
    EXPECT_EQ(strict.out.rfind("checked ", 0), 0u) << strict.out;
}

// What a tool reads from the OpenAPI document to call an action: the
// default of format is the format of an answer without it, and every
// content type a fault comes in is listed with the 400 answer.
TEST_F(DoorDescription, OpenApiAnswersMatchTheWire)
{
    // Walks from the GetDoor path to the parts a client needs and prints them as four lines. In
    // each anyOf the first branch is the bare record and the second the envelope with apiVersion.
    // A missing key raises an exception, so the script ends with a status other than 0.
    static constexpr char check[] = R"(import json, sys
doc = json.load(open(sys.argv[1]))
op = doc["paths"]["/api/door/GetDoor"]["post"]
fmt = [p for p in op["parameters"] if p["name"] == "format"][0]
print(fmt["schema"]["default"])
print(" ".join(sorted(op["responses"]["400"]["content"])))
ok = op["responses"]["200"]["content"]["application/json"]["schema"]["anyOf"]
print(ok[0]["$ref"], ok[1]["properties"]["data"]["$ref"], ",".join(ok[1]["required"]))
bad = op["responses"]["400"]["content"]["application/json"]["schema"]["anyOf"]
print(bad[0]["$ref"], ",".join(bad[1]["required"]))
)";
    Result r = run({"python3", "-c", check, fetch("openapi.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The script sorts the content types before it prints them, so their order in the document
    // does not matter; the order of the anyOf branches does.
    EXPECT_EQ(r.out, "json\n"
                     "application/json application/soap+xml text/csv text/plain text/xml\n"
                     "#/components/schemas/GetDoorResponse #/components/schemas/GetDoorResponse "
                     "apiVersion,data\n"
                     "#/components/schemas/api__APIFault apiVersion,error\n");
    // Without format the answer is JSON, as the default says.
    Result plain = curl_unix(*daemon_, {"-d", "id=nope"}, "/api/door/GetDoor");
    // No door has the id "nope", so the answer is a fault. One request thus confirms both the 400
    // status and the JSON type that the document promises when format is left out.
    EXPECT_EQ(tail_of(plain), "400 application/json") << plain.out;
}

// The documents sit below the service path, yet the service still gets every
// other path, and only a GET reads a document.
TEST_F(DoorDescription, ExactPathsWinOverTheServicePath)
{
    struct Row {
        const char *name;
        std::vector<std::string> curl;
        const char *path;
        const char *tail;
        const char *begins;
    };
    // The begins texts include the line break and the two-space indent, so they pin the layout of
    // the JSON as well as its first members. The last row shows that swagger.json is looked up as
    // an action name and ends in ter:UnknownAction, unlike the two document names.
    const Row rows[] = {
        {"openapi by GET",
         {},
         "/api/door/openapi.json",
         "200 application/json",
         "{\n  \"openapi\": \"3.1.0\",\n"},
        {"openrpc by GET",
         {},
         "/api/door/openrpc.json",
         "200 application/json",
         "{\n  \"openrpc\": \"1.3.2\",\n"},
        {"POST is refused",
         {"-d", "x=1"},
         "/api/door/openapi.json",
         "400 application/json",
         "{\n  \"Fault\": \"env:Sender\""},
        {"the action fallback still works",
         {"-d", "x=1"},
         "/api/door/GetStatus",
         "200 application/json",
         "{\n  \"doors\": "},
        {"other .json names are actions",
         {},
         "/api/door/swagger.json",
         "400 application/json",
         "{\n  \"Fault\": \"env:Sender\",\n  \"FaultCode\": \"ter:UnknownAction\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Result r = curl_unix(*daemon_, row.curl, row.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tail_of(r), row.tail) << r.out;
        // Compares only the start of the body, as the documents are long and the validators judge
        // the rest.
        EXPECT_EQ(body_of(r).rfind(row.begins, 0), 0u) << r.out;
    }
    // The message tells who refused: the handler of the document answers with this text, whereas a
    // request that fell through to the service would have been refused as an unknown action, like
    // swagger.json above.
    Result refused = curl_unix(*daemon_, {"-d", "x=1"}, "/api/door/openrpc.json");
    EXPECT_NE(refused.out.find("\"FaultMsg\": \"Only GET reads the description\""),
              std::string::npos)
        << refused.out;
}

// What --list prints when the service is described: one action per line with its parameters in
// order, the optional ones marked with a question mark. It is compared as a whole, so the order of
// the actions counts.
constexpr char kDoorList[] = "door:ListDoors(tag?)\n"
                             "door:GetDoor(id)\n"
                             "door:SetDoor(id, name?, location?, lock?, tags?, enabled?)\n"
                             "door:DeleteDoor(id)\n"
                             "door:UploadDoorImage(id, image, filename?)\n"
                             "door:GetDoorImage(id)\n"
                             "door:WaitForChange(since?, timeout?)\n"
                             "door:GetStatus()\n";

// The same eight actions in the same order, but without parameters, because the help page names
// the functions and nothing more.
constexpr char kDoorHelpList[] = "door:ListDoors\ndoor:GetDoor\ndoor:SetDoor\ndoor:DeleteDoor\n"
                                 "door:UploadDoorImage\ndoor:GetDoorImage\ndoor:WaitForChange\n"
                                 "door:GetStatus\n";

// Input record first, then the output, then the record that the output refers to. The spaces that
// line up the type column are part of the comparison. A field may be optional, nullable or both:
// filename? can be left out, while image must be given but may be null.
constexpr char kDescribeUpload[] = "door:UploadDoorImage\n"
                                   "  input UploadDoorImage\n"
                                   "    id                   string or null (at most 32)\n"
                                   "    image                hex bytes or null\n"
                                   "    filename?            string\n"
                                   "  output UploadDoorImageResponse\n"
                                   "    id                   string or null\n"
                                   "    image                DoorImage or null\n"
                                   "  record DoorImage\n"
                                   "    filename             string or null\n"
                                   "    size                 int32\n"
                                   "    sha256               string or null\n";

TEST_F(DoorDescription, CallerListsAndDescribesOverEveryTransport)
{
    const Daemon &d = *daemon_;
    // Each of these vectors holds the words that lead the caller to one endpoint, with the options
    // that endpoint needs in front. The loop below puts them between the options of a row and its
    // action name.
    const std::vector<std::string> transfer{"--socket", d.transfer, "--url-path", "/api/door",
                                            "door"};
    const std::vector<std::string> unix_http{"--url-path", "/api/door", "unix:" + d.http};
    const std::vector<std::string> http{d.tcp_url + "/api/door"};
    const std::vector<std::string> raw{"tcp:127.0.0.1:" + std::to_string(d.raw_port)};
    // No socket is ever made at this path, so connecting fails at once and the caller ends with 3,
    // unlike the silent socket, which accepts the connection and leads to the time-out status 4.
    const std::vector<std::string> nobody{"--url-path", "/api/door", "unix:" + d.dir + "/nobody"};
    // Takes connections into its backlog and never answers.
    const std::string silent_path = d.dir + "/silent.sock";
    int silent_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un silent_addr{};
    silent_addr.sun_family = AF_UNIX;
    // sun_path is a fixed array; snprintf stays inside it and always ends the text with a NUL.
    snprintf(silent_addr.sun_path, sizeof silent_addr.sun_path, "%s", silent_path.c_str());
    ASSERT_EQ(bind(silent_fd, reinterpret_cast<sockaddr *>(&silent_addr), sizeof silent_addr), 0);
    ASSERT_EQ(listen(silent_fd, 8), 0);
    // Stands after the --timeout 20 that the loop gives each row, so this row waits about one
    // second.
    const std::vector<std::string> silent{"--timeout", "1", "--url-path", "/api/door",
                                          "unix:" + silent_path};
    // The status column follows the caller's exit codes: 0 for an answer, 1 for an action that
    // does not exist, 2 for wrong usage, 3 for an endpoint that cannot be reached and 4 for a
    // time-out. target points to the vectors above, which outlive the table.
    struct Row {
        const char *name;
        const std::vector<std::string> *target;
        std::vector<std::string> args;
        int status;
        const char *out; // exactly, or null
        const char *err; // contained in standard error, or null
    };
    const Row rows[] = {
        {"list through the transfer socket", &transfer, {"--list"}, 0, kDoorList, nullptr},
        {"list over the Unix HTTP socket", &unix_http, {"--list"}, 0, kDoorList, nullptr},
        {"list over HTTP on TCP", &http, {"--list"}, 0, kDoorList, nullptr},
        {"list from the help page on raw TCP", &raw, {"--list"}, 0, kDoorHelpList, nullptr},
        {"describe through the transfer socket",
         &transfer,
         {"--describe", "UploadDoorImage"},
         0,
         kDescribeUpload,
         nullptr},
        {"describe over HTTP by full name",
         &http,
         {"--describe", "door:UploadDoorImage"},
         0,
         kDescribeUpload,
         nullptr},
        {"describe from the help page",
         &raw,
         {"--describe", "GetDoor"},
         0,
         "door:GetDoor\n",
         "serves no description"},
        {"describe an unknown action",
         &unix_http,
         {"--describe", "OpenAllDoors"},
         1,
         "",
         "no action 'OpenAllDoors'"},
        {"describe without an action", &transfer, {"--describe"}, 2, "", "needs an ACTION"},
        {"list of a socket nobody serves", &nobody, {"--list"}, 3, "", "cannot reach"},
        {"list of a socket that never answers", &silent, {"--list"}, 4, "", "(time-out)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv{tool_path(), "--timeout", "20"};
        // Options go first: GOption stops at nothing, but the target must
        // stay the first positional argument.
        for (const auto &a : row.args)
            if (a.rfind("--", 0) == 0) argv.push_back(a);
        argv.insert(argv.end(), row.target->begin(), row.target->end());
        for (const auto &a : row.args)
            if (a.rfind("--", 0) != 0) argv.push_back(a);
        Result r = run(argv);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        // Null skips the check, while an empty string demands that nothing was printed. The
        // failing rows use the empty string, so their messages must not reach standard output.
        if (row.out) {
            EXPECT_EQ(r.out, row.out) << r.err;
        }
        if (row.err) {
            EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        }
    }

    // The record fields in the description come from the tables: the door
    // record's members in order, with the optional ones marked.
    Result door = run({tool_path(), "--describe", "--socket", d.transfer, "--url-path", "/api/door",
                       "door", "GetDoor"});
    ASSERT_EQ(door.status, 0) << door.err;
    // Searched for instead of compared, as the output holds other records too; the block itself
    // must appear without gaps and in this order.
    EXPECT_NE(door.out.find("  record Door\n"
                            "    id                   string or null\n"
                            "    name                 string or null\n"
                            "    location             DoorLocation or null\n"
                            "    lock                 DoorLock or null\n"
                            "    tags?                list of string or null\n"
                            "    enabled              boolean\n"
                            "    modified             date-time or null\n"
                            "    image?               DoorImage\n"),
              std::string::npos)
        << door.out;
    // The socket must stay open until the last row has run, or its row would see a refused
    // connection instead of silence. Closing it leaves the name in the file system, hence the
    // unlink.
    close(silent_fd);
    g_unlink(silent_path.c_str());
}

// A service that serves no description (here a python3 HTTP server that
// answers like a daemon without the description handlers): the caller falls
// back to its help page over HTTP too.
TEST(DoorDescriptionFallback, CallerReadsTheHelpPageWhenNoDescriptionIsServed)
{
    // Serves the help text at /api/door and a 400 fault for any other path, which covers whatever
    // document name the caller tries. Each handle_request() ends after one request or after 20
    // seconds without one, so the script finishes even if the caller connects fewer than four
    // times.
    static constexpr char server[] = R"(import http.server, json, sys
HELP = "\nNo action specified!\npath:\n/api/door\noptions:\n\nAPI functions:\ndoor:GetDoor\ndoor:GetStatus\n"
FAULT = json.dumps({"Fault": "env:Sender", "FaultCode": "ter:UnknownAction", "FaultSubCode": None,
                    "FaultReason": "Unknown action", "FaultMsg": "Function 'openapi.json' not found"})
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/api/door":
            code, body, kind = 200, HELP, "text/plain"
        else:
            code, body, kind = 400, FAULT, "application/json"
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
s.timeout = 20  # each wait for the caller is bounded
print("ready", flush=True)
s.handle_request()
s.handle_request()
s.handle_request()
s.handle_request()
)";
    std::string port = std::to_string(free_port());
    Background py({"python3", "-c", server, port});
    ASSERT_TRUE(py.started());
    // The script prints "ready" after the server object has bound its port, so the caller cannot
    // connect too early.
    ASSERT_TRUE(py.wait_line("ready", 20000));
    std::string url = "http://127.0.0.1:" + port + "/api/door";
    Result list = run({tool_path(), "--timeout", "20", "--list", url});
    EXPECT_EQ(list.status, 0) << list.err;
    // Only the lines below "API functions:" become the list; the path and options lines of the
    // help text must not show up.
    EXPECT_EQ(list.out, "door:GetDoor\ndoor:GetStatus\n") << list.err;
    Result describe = run({tool_path(), "--timeout", "20", "--describe", url, "GetStatus"});
    EXPECT_EQ(describe.status, 0) << describe.err;
    EXPECT_EQ(describe.out, "door:GetStatus\n");
    // Falling back counts as success: the status is 0 and standard output has the bare name, while
    // the notice goes to standard error.
    EXPECT_NE(describe.err.find("serves no description"), std::string::npos) << describe.err;
    py.wait();
}

// After every test of this program: the JSON requests the tests sent and the
// JSON answers they received, checked against the description of a daemon
// of their own.
class ExchangeCheck : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        // Recording stops before anything else runs, so that the commands below do not add
        // themselves to the exchanges.
        exchanges_recorded() = false;
        std::vector<Exchange> seen = exchanges();
        // Happens when the filter chose tests that exchanged nothing; then neither the validators
        // nor a daemon are needed.
        if (seen.empty()) return;
        if (!npm_installed()) {
            ADD_FAILURE() << kNoNpm;
            return;
        }
        // The daemons of the suites have stopped by now, so a new one serves the document. Its
        // directory also takes the working files of this check.
        Daemon d;
        ASSERT_TRUE(d.start());
        Result doc = curl_unix(d, {}, "/api/door/openapi.json");
        std::string doc_file = d.dir + "/openapi.json";
        write_text(doc_file, body_of(doc));

        // A JSON array of {tool, args, out, status}, written by python3's
        // json module from a plain line format so that no escaping is
        // done by hand.
        std::string list = d.dir + "/exchanges.txt";
        {
            // The inner block closes the stream, and so flushes it, before python3 opens the file.
            std::ofstream out(list, std::ios::binary);
            // An entry is the tool, the status and the argument count, each ended by a NUL, then
            // each argument and the output as length, NUL, bytes. The argument "-sS" becomes "3",
            // NUL, "-sS". With the length in front, texts may hold line breaks or NULs themselves.
            for (const Exchange &x : seen) {
                out << (x.argv[0] == "curl" ? "curl" : "call") << '\0' << x.result.status << '\0'
                    << x.argv.size() << '\0';
                for (const auto &a : x.argv)
                    out << a.size() << '\0' << a;
                out << x.result.out.size() << '\0' << x.result.out;
            }
        }
        // field() reads up to the next NUL; counted() reads a length that way and then takes that
        // many bytes. The cut is made before decoding because the C++ side counts bytes, not
        // characters. 'replace' lets an answer that is not UTF-8 pass through instead of stopping
        // the conversion.
        static constexpr char to_json[] = R"(import json, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
def field():
    global pos
    end = data.index(b'\0', pos)
    text = data[pos:end]
    pos = end + 1
    return text.decode()
def counted():
    global pos
    n = int(field())
    text = data[pos:pos + n]
    pos += n
    return text.decode('utf-8', 'replace')
rows = []
while pos < len(data):
    tool = field()
    status = int(field())
    args = [counted() for _ in range(int(field()))]
    rows.append({'tool': tool, 'status': status, 'args': args, 'out': counted()})
json.dump(rows, open(sys.argv[2], 'w'))
)";
        std::string json_file = d.dir + "/exchanges.json";
        Result conv = run({"python3", "-c", to_json, list, json_file});
        // A layout that does not match between writer and reader surfaces here, before the checker
        // runs on a missing or partial file.
        ASSERT_EQ(conv.status, 0) << conv.err;
        Result r = describe_check({"exchanges", doc_file, json_file, "/api/door"});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.out.rfind("checked ", 0), 0u) << r.out;
        // Puts the checker's summary into the test log, so a run that compared far fewer texts
        // than usual can be noticed.
        printf("exchanged texts against the description: %s", r.out.c_str());
        d.stop();
    }
};

// Registers the environment during static initialization, before the tests start, so the program
// needs no main() of its own for it. googletest takes ownership and deletes the object; the
// pointer exists just to have something to initialize.
[[maybe_unused]] ::testing::Environment *const kExchangeCheck =
    ::testing::AddGlobalTestEnvironment(new ExchangeCheck);

} // namespace
