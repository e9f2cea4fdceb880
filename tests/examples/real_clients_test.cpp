// Clients that nobody here wrote, against the example daemon over TCP: the
// npm JSON-RPC clients jayson and json-rpc-2.0 (calls, faults as the error
// object's data, ids of every JSON kind), and Python's requests and httpie
// (form, JSON, JSON-RPC and multipart calls).  Each client runs a list of
// calls in one process and prints one line per call, "name<TAB>JSON value";
// the expected values stand in the tables here.
#include "harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace door_test;

namespace
{

// The npm packages pinned in tests/npm, installed there by scripts/deps.sh.
std::string node_modules()
{
    // This directory is used twice by run_rpc_client: it looks for jayson in it before starting
    // node, and hands it to node as NODE_PATH so that require() finds the packages from a script
    // given with -e.
    return npm_dir() + "/node_modules";
}

// node, or nodejs as some distributions name it; empty when neither is there.
std::string find_node()
{
    // The names are tried in order, so node wins where both exist. The search goes through PATH
    // and yields a newly allocated string or null.
    for (const char *name : {"node", "nodejs"}) {
        gchar *path = g_find_program_in_path(name);
        if (path) {
            // The path is copied before g_free releases the buffer GLib allocated; the std::string
            // is what the caller keeps.
            std::string found = path;
            g_free(path);
            return found;
        }
    }
    // An empty string is the signal for run_rpc_client to skip its test instead of failing it.
    return "";
}

// A JSON string literal of text (the cases go to the clients as JSON).
std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// "name<TAB>value" lines into a map.
std::map<std::string, std::string> read_lines(const std::string &out)
{
    // Lines are keyed by case name, and if a name is printed twice the later value replaces the
    // earlier one. The scripts print their values as JSON, which escapes tabs and newlines inside
    // strings, so a value cannot spill onto a second line.
    std::map<std::string, std::string> seen;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The split is at the first tab, so a case name must not contain one. A line without a
        // tab, such as a stray message from a library, is dropped here and can still be seen in
        // the raw output that the assertions print.
        size_t tab = line.find('\t');
        if (tab != std::string::npos) seen[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return seen;
}

// One call of a JSON-RPC client: what to send (a JSON object the client
// script reads), a JavaScript expression over what the client made of the
// answer, and that expression's value as JSON.
struct RpcRow {
    // The name is the key under which the result is found again, so it must be unique within its
    // table and hold no tab or newline: the script prints it unescaped.
    const char *name;
    // This text is pasted into the case list unquoted, so it must be valid JSON by itself. Its
    // members are those the matching script looks at, for instance raw or batch for jayson,
    // advanced or notifyFirst for json-rpc-2.0, and kind, path and pairs for fetch.
    const char *call;
    // The expression sees the names its script passes to report(): err and response for jayson,
    // result, error and response for json-rpc-2.0, and status, type and response for fetch. If it
    // throws, the value becomes a string starting with "threw: ", which then shows up in the
    // failed comparison.
    const char *expr;
    // The comparison is by text with what JSON.stringify prints, so there are no spaces after
    // commas or colons, and an undefined element of an array reads as null.
    const char *expected;
};

// Builds the one argument that carries all cases to the script, as an array of {"name", "call",
// "expr"} objects. The expected value stays on this side, so a script cannot depend on it. With n
// of 0 the result is "[]".
std::string cases_json(const RpcRow *rows, size_t n)
{
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
        // The comma goes in front of each element but the first, which leaves no trailing comma
        // for JSON.parse to reject.
        if (i) out += ",";
        // The name and the expression are plain text and need quoting; the call is JSON already
        // and would reach the script as a string instead of an object if it were quoted too.
        out += "{\"name\":" + json_quote(rows[i].name) + ",\"call\":" + rows[i].call +
               ",\"expr\":" + json_quote(rows[i].expr) + "}";
    }
    return out + "]";
}

// Shared by both client scripts: the cases from argv, a bound on the whole
// run, and the line each case prints.
constexpr const char kNodeCommon[] = R"(
const [port, casesText] = process.argv.slice(1);
const cases = JSON.parse(casesText);
setTimeout(() => { console.error('the calls did not finish in time'); process.exit(2); }, 60000).unref();
function report(c, scope) {
  let value;
  try {
    value = new Function(...Object.keys(scope), 'return (' + c.expr + ');')(...Object.values(scope));
  } catch (x) {
    value = 'threw: ' + x.message;
  }
  console.log(c.name + '\t' + JSON.stringify(value));
}
)";

// jayson's HTTP client, with its own request objects (it puts "jsonrpc"
// after "method"), or a raw request object for ids of any kind.
constexpr const char kJayson[] = R"(
const jayson = require('jayson');
const client = jayson.Client.http({ host: '127.0.0.1', port: Number(port), path: '/api/door' });
function call(c) {
  return new Promise((resolve) => {
    const done = (err, response) => resolve({ err, response });
    if (c.call.raw) client.request(c.call.raw, done);
    else if (c.call.batch)
      client.request(c.call.batch.map((b) =>
        client.request(b.method, b.params, b.notification ? null : undefined, false)), done);
    else client.request(c.call.method, c.call.params, done);
  });
}
(async () => {
  for (const c of cases) {
    const { err, response } = await call(c);
    report(c, { err, response });
  }
})().catch((x) => { console.error(x); process.exit(1); });
)";

// json-rpc-2.0 with the fetch transport of its own documentation: the error
// object is read from a 200 answer only.
constexpr const char kJsonRpc2[] = R"(
const { JSONRPCClient } = require('json-rpc-2.0');
const url = 'http://127.0.0.1:' + port + '/api/door';
const client = new JSONRPCClient((request) =>
  fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' },
               body: JSON.stringify(request) }).then((response) => {
    if (response.status === 200) return response.json().then((answer) => client.receive(answer));
    if (request.id !== undefined) return Promise.reject(new Error(response.statusText));
  }));
(async () => {
  for (const c of cases) {
    let result, error, response;
    try {
      if (c.call.advanced) {
        response = await client.requestAdvanced(c.call.advanced);
      } else {
        if (c.call.notifyFirst) client.notify(c.call.method, c.call.params);
        result = await client.request(c.call.method, c.call.params);
      }
    } catch (x) {
      error = x;
    }
    report(c, { result, error, response });
  }
})().catch((x) => { console.error(x); process.exit(1); });
)";

// The script awaits each call before the next, so row order matters: the first row creates the
// door that later rows read, and the batch row creates rc-jayson-b for the row after it. That
// batch has four calls and three answers, so response[1] belongs to the third call. In the string
// id row C++ and then JavaScript each strip a level of backslashes, leaving a"b\c and the
// u-umlaut. Numeric ids are compared after parsing, so 2.5e-3 is expected as 0.0025.
constexpr RpcRow kJaysonRows[] = {
    {"a new door", R"({"method": "SetDoor", "params": {"id": "rc-jayson", "name": "Jayson door"}})",
     "[response.result.created, response.result.door.id]", R"([true,"rc-jayson"])"},
    {"a call with params", R"({"method": "GetDoor", "params": {"id": "rc-jayson"}})",
     "response.result.door.name", R"("Jayson door")"},
    {"a call without params", R"({"method": "GetStatus"})",
     "[typeof response.result.generation, response.error]", R"(["number",null])"},
    {"a call without params of a record with optional fields", R"({"method": "ListDoors"})",
     "response.result.doors.some((d) => d.id === 'rc-jayson')", "true"},
    {"a fault is the error's data", R"({"method": "GetDoor", "params": {"id": "nope"}})",
     "[err, response.error.code, response.error.message, response.error.data]",
     R"([null,42,"Door 'nope' not found",{"Fault":"env:Sender","FaultCode":"ter:InvalidArgVal",)"
     R"("FaultSubCode":"ter:NotFound","FaultReason":"Item not found",)"
     R"("FaultMsg":"Door 'nope' not found"}])"},
    {"an unknown method", R"({"method": "OpenAllDoors", "params": {}})",
     "[response.error.code, response.error.data.FaultCode, response.error.message]",
     R"([-32601,"ter:UnknownAction","Function 'OpenAllDoors' not found"])"},
    {"a required param missing", R"({"method": "GetDoor", "params": {}})",
     "[response.error.code, response.error.data.FaultCode]", R"([-32602,"ter:InvalidArgs"])"},
    {"no params where one is required", R"({"method": "GetDoor"})",
     "[response.error.code, response.error.data.FaultCode, response.error.message]",
     R"([-32602,"ter:InvalidArgs","id missing."])"},
    {"params by position are refused",
     R"({"raw": {"method": "GetDoor", "params": ["rc-jayson"], "jsonrpc": "2.0", "id": 3}})",
     "[response.id, response.error.code, response.error.message]", R"([3,-32600,"Missing {"])"},
    {"id 0", R"({"raw": {"method": "GetStatus", "id": 0, "jsonrpc": "2.0"}})", "response.id", "0"},
    {"negative id", R"({"raw": {"id": -17, "method": "GetStatus", "jsonrpc": "2.0"}})",
     "response.id", "-17"},
    {"fractional id", R"({"raw": {"method": "GetStatus", "jsonrpc": "2.0", "id": 2.5e-3}})",
     "response.id", "0.0025"},
    {"string id", R"({"raw": {"method": "GetStatus", "jsonrpc": "2.0", "id": "a\"b\\c \u00fc"}})",
     "response.id === 'a\"b\\\\c \u00fc'", "true"},
    {"empty string id", R"({"raw": {"method": "GetStatus", "jsonrpc": "2.0", "id": ""}})",
     "response.id", R"("")"},
    {"null id", R"({"raw": {"method": "GetStatus", "jsonrpc": "2.0", "id": null}})",
     "[response.id, typeof response.result.doors]", R"([null,"number"])"},
    {"boolean id", R"({"raw": {"method": "GetStatus", "jsonrpc": "2.0", "id": false}})",
     "response.id", "false"},
    {"object and array ids",
     R"({"raw": {"method": "GetStatus", "jsonrpc": "2.0", "id": {"k": [1, null, {}]}}})",
     "response.id", R"({"k":[1,null,{}]})"},
    {"id of the error answer",
     R"({"raw": {"method": "GetDoor", "params": {"id": "nope"}, "id": [7], "jsonrpc": "2.0"}})",
     "[response.id, response.error.code]", "[[7],42]"},
    {"a batch: answers in order, the notification not answered",
     R"({"batch": [{"method": "GetDoor", "params": {"id": "rc-jayson"}},
                   {"method": "SetDoor", "params": {"id": "rc-jayson-b", "name": "B"},
                    "notification": true},
                   {"method": "GetDoor", "params": {"id": "nope"}}, {"method": "GetStatus"}]})",
     "[err, response.length, response[0].result.door.name, response[1].error.code, "
     "typeof response[2].result.doors]",
     R"([null,3,"Jayson door",42,"number"])"},
    {"the batch's notification ran", R"({"method": "GetDoor", "params": {"id": "rc-jayson-b"}})",
     "response.result.door.name", R"("B")"},
    {"a batch of notifications only",
     R"({"batch": [{"method": "GetStatus", "notification": true}]})",
     "[err, response === undefined || response === null]", "[null,true]"},
    {"a batch with an element that is no request",
     R"({"raw": [{"jsonrpc": "2.0", "method": "GetStatus", "id": 1}, 7]})",
     "[err, response.length, typeof response[0].result.doors, response[1].error.code, "
     "response[1].error.message, response[1].id]",
     R"([null,2,"number",-32600,"Invalid Request",null])"},
    {"an empty batch", R"({"raw": []})",
     "[err, response.error.code, response.error.message, response.id]",
     R"([null,-32600,"Invalid Request",null])"},
};

// These rows also run in order, the first one creating rc-jrpc2. A fault rejects the client's
// promise, so it is read from error, while calls under advanced hand back the whole response
// object. In the last row error is undefined when nothing was thrown, which prints as null. The
// large id is 2^53 - 1, the greatest integer up to which a JavaScript number counts exactly, so
// the script can send and read it back without rounding.
constexpr RpcRow kJsonRpc2Rows[] = {
    {"a new door", R"({"method": "SetDoor", "params": {"id": "rc-jrpc2", "name": "Second door"}})",
     "[result.created, result.door.id]", R"([true,"rc-jrpc2"])"},
    {"a call with params", R"({"method": "GetDoor", "params": {"id": "rc-jrpc2"}})",
     "result.door.name", R"("Second door")"},
    {"a call without params", R"({"method": "GetStatus"})", "typeof result.waiting", R"("number")"},
    {"a fault is the error's data", R"({"method": "GetDoor", "params": {"id": "nope"}})",
     "[error.code, error.message, error.data.FaultCode, error.data.FaultSubCode, "
     "error.data.FaultMsg]",
     R"([42,"Door 'nope' not found","ter:InvalidArgVal","ter:NotFound","Door 'nope' not found"])"},
    {"an unknown method", R"({"method": "OpenAllDoors", "params": {}})",
     "[error.code, error.data.FaultReason]", R"([-32601,"Unknown action"])"},
    {"a value out of range", R"({"method": "WaitForChange", "params": {"timeout": 1000}})",
     "[error.code, error.data.FaultCode, error.message]",
     R"([-32700,"ter:InvalidArgVal","timeout 1000 out of range 0..300"])"},
    {"a request after a notification", R"({"method": "GetStatus", "notifyFirst": true})",
     "typeof result.generation", R"("number")"},
    {"string id", R"({"advanced": {"jsonrpc": "2.0", "id": "call-1", "method": "GetStatus"}})",
     "[response.id, typeof response.result.doors]", R"(["call-1","number"])"},
    {"id 0", R"({"advanced": {"jsonrpc": "2.0", "id": 0, "method": "GetStatus"}})", "response.id",
     "0"},
    {"large id",
     R"({"advanced": {"jsonrpc": "2.0", "id": 9007199254740991, "method": "GetStatus"}})",
     "response.id", "9007199254740991"},
    {"fractional negative id",
     R"({"advanced": {"jsonrpc": "2.0", "id": -1.25, "method": "GetStatus"}})", "response.id",
     "-1.25"},
    {"id of an error answer",
     R"({"advanced": {"jsonrpc": "2.0", "id": "e-1", "method": "GetDoor", "params": {"id": "x"}}})",
     "[response.id, response.error.code, response.error.data.FaultReason]",
     R"(["e-1",42,"Item not found"])"},
    {"a batch: answers matched by id, the notification not answered",
     R"({"advanced": [{"jsonrpc": "2.0", "id": "b-1", "method": "GetDoor",
                       "params": {"id": "rc-jrpc2"}},
                      {"jsonrpc": "2.0", "method": "SetDoor",
                       "params": {"id": "rc-jrpc2-b", "name": "Batch door"}},
                      {"jsonrpc": "2.0", "id": 2, "method": "GetDoor", "params": {"id": "nope"}},
                      {"jsonrpc": "2.0", "id": 3, "method": "OpenAllDoors"}]})",
     "response.map((r) => [r.id, r.result ? r.result.door.name : r.error.code])",
     R"([["b-1","Second door"],[2,42],[3,-32601]])"},
    {"the batch's notification ran", R"({"method": "GetDoor", "params": {"id": "rc-jrpc2-b"}})",
     "result.door.name", R"("Batch door")"},
    {"a batch of notifications only settles",
     R"({"advanced": [{"jsonrpc": "2.0", "method": "GetStatus"},
                      {"jsonrpc": "2.0", "method": "GetStatus"}]})",
     "[error, response]", "[null,[]]"},
};

// Node's own fetch (undici) as a browser front end uses it: URLSearchParams
// and FormData bodies and query strings, whose list and nested keys come as
// tags[]= and location[building]= (escaped in the urlencoded forms), and a
// JSON-RPC batch.
constexpr const char kFetch[] = R"(
const base = 'http://127.0.0.1:' + port + '/api/door';
async function send(call) {
  const { kind, path, pairs } = call;
  if (kind === 'query') return fetch(base + '/' + path + '?' + new URLSearchParams(pairs));
  if (kind === 'multipart') {
    const body = new FormData();
    for (const [k, v] of pairs) body.append(k, v);
    return fetch(base + '/' + path, { method: 'POST', body });
  }
  if (kind === 'batch')
    return fetch(base, { method: 'POST', headers: { 'content-type': 'application/json' },
                         body: JSON.stringify(pairs) });
  return fetch(base + '/' + path, { method: 'POST', body: new URLSearchParams(pairs) });
}
(async () => {
  for (const c of cases) {
    let status, type, response;
    try {
      const res = await send(c.call);
      status = res.status;
      type = res.headers.get('content-type');
      const text = await res.text();
      response = text ? JSON.parse(text) : null;
    } catch (x) {
      response = 'threw: ' + x.message;
    }
    report(c, { status, type, response });
  }
})().catch((x) => { console.error(x); process.exit(1); });
)";

// The rows share the door rc-fetch and build on each other: the batch row expects "Lab", which the
// FormData row stored. The forms send the floor as text, "3" or "-1", and the expected answer
// holds a number. The batch has three elements, but the one without an id gets no answer, hence a
// length of 2. An empty answer body is reported as null by the script, which is how the last row
// checks that nothing came back.
constexpr RpcRow kFetchRows[] = {
    {"URLSearchParams body with list and nested keys",
     R"({"kind": "form", "path": "SetDoor?format=json", "pairs": [["id", "rc-fetch"],
        ["name", "Fetch door"], ["tags[]", "a"], ["tags[]", "b c"],
        ["location[building]", "HQ"], ["location[floor]", "3"]]})",
     "[status, response.door.tags, response.door.location]",
     R"([200,["a","b c"],{"building":"HQ","floor":3}])"},
    {"query string with list and nested keys",
     R"({"kind": "query", "path": "SetDoor", "pairs": [["format", "json"], ["id", "rc-fetch"],
        ["tags[]", "q"], ["lock[mode]", "Unlocked"]]})",
     "[status, response.door.tags, response.door.lock.mode]", R"([200,["q"],"Unlocked"])"},
    {"FormData part names with list and nested keys",
     R"({"kind": "multipart", "path": "SetDoor?format=json", "pairs": [["id", "rc-fetch"],
        ["location[building]", "Lab"], ["location[floor]", "-1"], ["tags[]", "m"],
        ["tags[]", "n"]]})",
     "[status, response.door.tags, response.door.location]",
     R"([200,["m","n"],{"building":"Lab","floor":-1}])"},
    {"a JSON-RPC batch",
     R"({"kind": "batch", "pairs": [
        {"jsonrpc": "2.0", "id": 1, "method": "GetDoor", "params": {"id": "rc-fetch"}},
        {"jsonrpc": "2.0", "method": "GetStatus"},
        {"jsonrpc": "2.0", "id": "s", "method": "GetStatus"}]})",
     "[status, type, response.length, response[0].id, response[0].result.door.location.building, "
     "response[1].id]",
     R"([200,"application/json-rpc",2,1,"Lab","s"])"},
    {"a JSON-RPC batch of notifications only",
     R"({"kind": "batch", "pairs": [{"jsonrpc": "2.0", "method": "GetStatus"}]})",
     "[status, response]", "[200,null]"},
};

// Each test works on door ids of its own, such as rc-jayson, rc-fetch, rc-py, rc-httpie and
// rc-head. Keep that up in new tests: the first rows for the two JSON-RPC clients expect created
// to be true, which would fail if another test had already made the same door.
class RealClients : public SharedDaemonTest<RealClients>
{
  protected:
    // Runs a node script with the pinned packages; the rows' values come
    // back by name.
    static void run_rpc_client(const char *script, const RpcRow *rows, size_t n)
    {
        // The assertion and skip macros return from this function alone and not from the test that
        // called it, so a test should have nothing after the call that relies on its success. For
        // the same reason the function has to return void.
        std::string node = find_node();
        if (node.empty())
            GTEST_SKIP() << "node is not installed (scripts/deps.sh installs it with npm)";
        // The jayson directory stands for the whole npm install. If json-rpc-2.0 alone were
        // absent, its require() would throw and the exit status check below would report it.
        ASSERT_TRUE(g_file_test((node_modules() + "/jayson").c_str(), G_FILE_TEST_IS_DIR))
            << "the npm clients are missing in " << node_modules() << ": run bash scripts/deps.sh";
        // With -e there is no script path in process.argv, so the port is at index 1 and the cases
        // at index 2, which is where the common part reads them. That part must come first in the
        // joined text, because the client scripts use its port, cases and report.
        Result r =
            run({"env", "NODE_PATH=" + node_modules(), node, "-e",
                 std::string(kNodeCommon) + script, std::to_string(d().port), cases_json(rows, n)});
        // The scripts exit with 2 when their 60 second limit runs out and with 1 when something
        // escapes the loop over the cases. A fault or a failed call is no such error: it is
        // reported as a value and compared below.
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        auto seen = read_lines(r.out);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(rows[i].name);
            // This has to come before the lookup below, since operator[] would insert an empty
            // string for a missing name and hide that the line was never printed. A missing line
            // ends the loop, whereas a wrong value lets the remaining rows be checked.
            ASSERT_TRUE(seen.count(rows[i].name)) << r.out << r.err;
            EXPECT_EQ(seen[rows[i].name], rows[i].expected);
        }
    }

    static std::string write_file(const std::string &name, const std::string &content)
    {
        std::string path = d().dir + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is returned to a caller that passes it to another process. An existing
        // file is truncated, and NUL bytes in the content are written like others.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

TEST_F(RealClients, JaysonCallsSeeResultsFaultsAndTheirIds)
{
    // std::size takes the row count from the array itself, so a row added to the table is run
    // without a change here.
    run_rpc_client(kJayson, kJaysonRows, std::size(kJaysonRows));
}

TEST_F(RealClients, JsonRpc2CallsSeeResultsFaultsAndTheirIds)
{
    run_rpc_client(kJsonRpc2, kJsonRpc2Rows, std::size(kJsonRpc2Rows));
}

// Python's requests: form, JSON, JSON-RPC and multipart calls, and the
// action of the URL path, which the body cannot replace.
constexpr const char kRequests[] = R"(import hashlib, json, sys, requests
base = sys.argv[1]
image = bytes(range(256)) * 3 + b"\r\n\r\n--end"
def out(name, value):
    print(name + "\t" + json.dumps(value, sort_keys=True))
s = requests.Session()
def get(door):
    r = s.post(base + "/api/door/GetDoor?format=json", data={"id": door}, timeout=20)
    return r.status_code, r.json()
r = s.post(base + "/api/door/SetDoor?format=json", timeout=20,
           data={"id": "rc-py", "name": "Py door", "enabled": "true"})
out("form call", [r.status_code, r.headers["Content-Type"], r.json()["door"]["name"],
                  r.json()["door"]["enabled"]])
r = s.post(base + "/api/door", json={"GetDoor": {"id": "rc-py"}}, timeout=20)
out("JSON call", [r.status_code, r.json()["door"]["name"]])
r = s.post(base + "/api/door", timeout=20,
           json={"params": {"id": "rc-py"}, "id": "py-1", "method": "door:GetDoor", "jsonrpc": "2.0"})
out("JSON-RPC call", [r.status_code, r.headers["Content-Type"], r.json()["id"],
                      r.json()["result"]["door"]["id"]])
r = s.post(base + "/api/door", timeout=20, json={"method": "GetDoor", "apiVersion": "1.0",
                                                 "params": {"id": "rc-py"}})
out("Google-JSON call", [r.status_code, r.json()["apiVersion"], r.json()["data"]["door"]["id"]])
for text in ["0", "-12", "1.50", "6.02e23", '"s\\u00e9"', "true", "null", '{"a": [1, {}]}', "[]"]:
    r = s.post(base + "/api/door", timeout=20,
               data='{"method": "GetStatus", "id": ' + text + ', "jsonrpc": "2.0"}')
    out("id " + text, [r.json().get("id", "absent") == json.loads(text), text in r.text])
r = s.post(base + "/api/door/UploadDoorImage?format=json", timeout=20,
           data={"id": "rc-py"}, files={"image": ("door.jpg", image, "image/jpeg")})
info = r.json()["image"]
out("multipart upload", [r.status_code, info["filename"], info["size"],
                         info["sha256"] == hashlib.sha256(image).hexdigest()])
r = s.post(base + "/api/door/GetDoorImage?format=json", data={"id": "rc-py"}, timeout=20)
out("the upload comes back", bytes.fromhex(r.json()["image"]) == image)
r = s.post(base + "/api/door/GetDoor?format=json", data={"action": "DeleteDoor", "id": "rc-py"},
           timeout=20)
out("the body cannot replace the path's action",
    [r.status_code, r.json()["FaultCode"], r.json()["FaultMsg"], get("rc-py")[0]])
r = s.post(base + "/api/door/GetDoor?format=json&action=DeleteDoor", data={"id": "rc-py"},
           timeout=20)
out("nor can the query", [r.status_code, r.json()["FaultCode"], get("rc-py")[0]])
r = s.post(base + "/api/door/GetDoor?action=DeleteDoor&format=json", data={"id": "rc-py"},
           timeout=20)
out("nor the query before its format", [r.status_code, r.headers["Content-Type"],
                                        r.json()["FaultMsg"], get("rc-py")[0]])
r = s.post(base + "/api/door/GetDoor?x=uniformat=csv", data={"id": "rc-py"}, timeout=20)
out("a query key that ends in format=", [r.status_code, r.headers["Content-Type"]])
r = s.post(base + "/api/door/GetDoor?format=json", data={"action": "GetDoor", "id": "rc-py"},
           timeout=20)
out("the same action in the body", [r.status_code, r.json()["door"]["id"]])
# Text answers name their charset, so a UTF-8 door name reads back whole.
r = s.post(base + "/api/door/SetDoor?format=json", data={"id": "rc-py-utf8", "name": "Entrée ✓"},
           timeout=20)
# (The simple format escapes every byte above 0x7e.)
for f, spelt in [("simple", "Entr%c3%a9e+%e2%9c%93"), ("csv", "Entrée ✓"), ("xml", "Entrée ✓")]:
    r = s.post(base + "/api/door/GetDoor?format=" + f, data={"id": "rc-py-utf8"}, timeout=20)
    out("charset " + f, [r.status_code, r.headers["Content-Type"], r.encoding, spelt in r.text])
r = s.get(base + "/api/door", timeout=20)
out("charset of the list of actions", [r.status_code, r.encoding, "door:GetDoor" in r.text])
r = s.post(base + "/api/door/GetDoor?format=simple", data={"id": "rc-py-nope"}, timeout=20)
out("charset of a fault", [r.status_code, r.encoding, "FaultMsg=\"Door+'rc-py-nope'+not+found\"" in r.text])
for name in ["Staff satisfaction=high", "Uniformat=9", "x&format=xml"]:
    r = s.post(base + "/api/door/SetDoor?format=json", data={"id": "rc-py", "name": name},
               timeout=20)
    out("name " + name, [r.status_code, r.json()["door"]["name"]])
)";

// The name must match the first argument of an out() call in the Python script, character for
// character. The expected text is what json.dumps prints, which puts a space after commas and
// colons, unlike the JSON.stringify output in the node tables.
struct ValueRow {
    const char *name;
    const char *expected;
};

// Rows are found by name, so their order here is free, though the script's own order is not. In
// the id rows the first true says the id is equal after parsing, the second that its spelling is
// in the answer, so 1.50 must not return as 1.5. A final 200 in the rows about the path's action
// is a GetDoor showing the door was not deleted. The uploaded image is 256 * 3 bytes plus a 9 byte
// tail, 777 in all.
constexpr ValueRow kRequestsRows[] = {
    {"form call", R"([200, "application/json", "Py door", true])"},
    {"JSON call", R"([200, "Py door"])"},
    {"JSON-RPC call", R"([200, "application/json-rpc", "py-1", "rc-py"])"},
    {"Google-JSON call", R"([200, "1.0", "rc-py"])"},
    {"id 0", "[true, true]"},
    {"id -12", "[true, true]"},
    {"id 1.50", "[true, true]"},
    {"id 6.02e23", "[true, true]"},
    {"id \"s\\u00e9\"", "[true, true]"},
    {"id true", "[true, true]"},
    {"id null", "[true, true]"},
    {"id {\"a\": [1, {}]}", "[true, true]"},
    {"id []", "[true, true]"},
    {"multipart upload", R"([200, "door.jpg", 777, true])"},
    {"the upload comes back", "true"},
    {"the body cannot replace the path's action",
     R"([400, "ter:UnknownAction", "Action 'DeleteDoor' is not the action 'GetDoor' of the URL path", 200])"},
    {"nor can the query", R"([400, "ter:UnknownAction", 200])"},
    {"nor the query before its format",
     R"([400, "application/json", "Action 'DeleteDoor' is not the action 'GetDoor' of the URL path", 200])"},
    {"a query key that ends in format=", R"([200, "application/json"])"},
    {"the same action in the body", R"([200, "rc-py"])"},
    {"name Staff satisfaction=high", R"([200, "Staff satisfaction=high"])"},
    {"name Uniformat=9", R"([200, "Uniformat=9"])"},
    {"name x&format=xml", R"([200, "x&format=xml"])"},
    {"charset simple", R"([200, "text/plain; charset=utf-8", "utf-8", true])"},
    {"charset csv", R"([200, "text/csv; charset=utf-8", "utf-8", true])"},
    {"charset xml", R"([200, "text/xml; charset=utf-8", "utf-8", true])"},
    {"charset of a fault", R"([400, "utf-8", true])"},
    {"charset of the list of actions", R"([200, "utf-8", true])"},
};

TEST_F(RealClients, FetchSendsBracketKeysAndBatches)
{
    // This script requires no npm package: fetch, FormData and URLSearchParams are globals, so the
    // node that was found has to provide them.
    run_rpc_client(kFetch, kFetchRows, std::size(kFetchRows));
}

TEST_F(RealClients, PythonRequestsFormJsonAndMultipartCalls)
{
    // Under python3 -c the first extra argument is sys.argv[1], the daemon's base URL. Every
    // request in the script has a timeout of 20 seconds, and a timeout or a missing key raises an
    // exception, which ends the process with a nonzero status.
    Result r = run({"python3", "-c", kRequests, d().tcp_url});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto seen = read_lines(r.out);
    // The loop goes over the table, so each row must have been printed; a line the script prints
    // without a row here goes unchecked.
    for (const ValueRow &row : kRequestsRows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(seen.count(row.name)) << r.out << r.err;
        EXPECT_EQ(seen[row.name], row.expected);
    }
}

// httpie from the command line: its exit status tells the answer's class
// (--check-status: 0 for 2xx, 4 for 4xx), and a Python expression reads the
// JSON it printed.
struct HttpieRow {
    const char *name;
    std::vector<std::string> args; // after the method; {url} is the daemon's base URL
    // A JSON-RPC fault comes with HTTP status 200 and its error in the body, so its row expects 0,
    // while the same fault from the plain form call expects 4.
    int status;
    // The expression is evaluated with d bound to the parsed answer, and with hashlib, json and
    // sys imported.
    std::string expr;
    // This is the text Python's print() gives, not JSON: a list shows its strings in quotes and
    // booleans as True, while a string on its own has no quotes, as in Httpie door.
    const char *expected;
};

TEST_F(RealClients, HttpieFormJsonAndMultipartCalls)
{
    gchar *httpie = g_find_program_in_path("http");
    // The result is kept as a bool because the pointer is freed before the assertion, which may
    // leave the test. g_free accepts null, so the case where nothing was found needs no branch.
    const bool found = httpie != nullptr;
    g_free(httpie);
    ASSERT_TRUE(found) << "httpie is missing: run bash scripts/deps.sh";
    // The length is given because the data contains NUL bytes, at the first of which a string
    // built from the bare literal would end. The pieces are 8, 4 and 4 bytes, 16 together, and the
    // upload row expects that size.
    std::string image = write_file("door.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    // In httpie's item syntax = is a string field, == a query parameter, := a raw JSON value and @
    // a file; without --form or --multipart the fields make a JSON object. So id:=5 sends a
    // number, and GetDoor[id]=rc-httpie sends {"GetDoor": {"id": "rc-httpie"}}. The first row
    // creates the door that later rows read or attach an image to. The table is built at run time
    // because the upload row contains the image's path.
    const HttpieRow rows[] = {
        {"form call",
         {"--form", "POST", "{url}/api/door/SetDoor", "format==json", "id=rc-httpie",
          "name=Httpie door", "tags=cli", "tags=py"},
         0,
         "[d['door']['name'], d['door']['tags']]",
         "['Httpie door', ['cli', 'py']]"},
        {"JSON call",
         {"POST", "{url}/api/door", "GetDoor[id]=rc-httpie"},
         0,
         "d['door']['name']",
         "Httpie door"},
        {"JSON-RPC call with jsonrpc last",
         {"POST", "{url}/api/door", "method=GetDoor", "params[id]=rc-httpie", "id:=5",
          "jsonrpc=2.0"},
         0,
         "[d['id'], d['result']['door']['id']]",
         "[5, 'rc-httpie']"},
        {"JSON-RPC fault",
         {"POST", "{url}/api/door", "method=GetDoor", "params[id]=nope", "id:=6", "jsonrpc=2.0"},
         0,
         "[d['id'], d['error']['code'], d['error']['data']['FaultSubCode']]",
         "[6, 42, 'ter:NotFound']"},
        {"multipart upload",
         {"--multipart", "POST", "{url}/api/door/UploadDoorImage", "format==json", "id=rc-httpie",
          "image@" + image},
         0,
         "[d['image']['filename'], d['image']['size'], d['image']['sha256'] == "
         "hashlib.sha256(open('" +
             image + "', 'rb').read()).hexdigest()]",
         "['door.png', 16, True]"},
        {"fault",
         {"--form", "POST", "{url}/api/door/GetDoor", "format==json", "id=nope"},
         4,
         "[d['FaultReason'], d['FaultMsg']]",
         "['Item not found', \"Door 'nope' not found\"]"},
    };
    // A configuration directory under the test's own keeps the settings of the user who runs the
    // tests from changing what httpie sends or prints.
    std::string config = d().dir + "/httpie";
    for (const HttpieRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Without --ignore-stdin httpie may take its standard input for the request body when that
        // is no terminal. --print=b limits the output to the answer's body, which the Python step
        // below has to parse as JSON.
        std::vector<std::string> argv{"env",
                                      "HTTPIE_CONFIG_DIR=" + config,
                                      "http",
                                      "--ignore-stdin",
                                      "--check-status",
                                      "--timeout=20",
                                      "--print=b"};
        // Each argument is taken by value because the placeholder is replaced in the copy, leaving
        // the table as it was. The 5 is the length of "{url}", and the first occurrence in an
        // argument is the one replaced: "{url}/api/door" becomes the base URL followed by
        // /api/door.
        for (std::string arg : row.args) {
            size_t at = arg.find("{url}");
            if (at != std::string::npos) arg.replace(at, 5, d().tcp_url);
            argv.push_back(arg);
        }
        Result r = run(argv);
        // A wrong status does not end the test, so the answer is still evaluated and the other
        // rows still run.
        EXPECT_EQ(r.status, row.status) << r.err << r.out;
        // The same file serves all rows in turn. Opening it truncates it, so a shorter answer
        // leaves no tail of the previous one.
        std::string answer = write_file("httpie-answer.json", r.out);
        Result p = run({"python3", "-c",
                        "import hashlib, json, sys\nd = json.load(open(sys.argv[1]))\n"
                        "print(eval(sys.argv[2]))",
                        answer, row.expr});
        // An answer that is not JSON, or an expression naming a key it lacks, raises an exception
        // in Python and shows up here as a nonzero status.
        EXPECT_EQ(p.status, 0) << p.err << r.out;
        EXPECT_EQ(p.out, std::string(row.expected) + "\n") << r.out;
    }
}

// curl -I sends HEAD: no action runs for it (the door stays), no body
// follows any head, and the description documents answer with their head.
TEST_F(RealClients, CurlHeadRunsNoAction)
{
    const std::string base = d().tcp_url + "/api/door";
    // The -d option makes this a POST. The body is thrown away and -w prints the status code, so
    // the output is exactly "200" on success. The test stops if that fails, because the check at
    // its end needs this door to exist.
    Result made = run({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                       "-d", "id=rc-head&name=Head", base + "/SetDoor?format=json"});
    ASSERT_EQ(made.out, "200") << made.err;

    struct Row {
        const char *name;
        std::string url;
        // The line is matched from the very start of the output and includes its line ending, so a
        // longer reason phrase would not pass.
        const char *status_line;
        const char *has; // a header line the head carries
    };
    // The first row carries the id of the door made above. If a HEAD request ran the action, the
    // door would be gone and the GetDoor at the end of the curl part would not find its name.
    const Row rows[] = {
        {"an action that would delete", base + "/DeleteDoor?id=rc-head",
         "HTTP/1.0 405 Method Not Allowed\r\n", "Allow: GET, POST\r\n"},
        {"an action that only reads", base + "/GetStatus", "HTTP/1.0 405 Method Not Allowed\r\n",
         "Content-Length: 0\r\n"},
        {"the service path", base, "HTTP/1.0 405 Method Not Allowed\r\n", "Allow: GET, POST\r\n"},
        {"the OpenAPI document", base + "/openapi.json", "HTTP/1.0 200 OK\r\n",
         "Content-Type: application/json\r\n"},
        {"a path no handler serves", d().tcp_url + "/nothing", "HTTP/1.0 404 Not Found\r\n",
         "Content-Length: 189\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // With -I curl sends HEAD and prints the head it receives. It exits with 0 for a 405 or
        // 404 as well, since that is still a completed exchange, so the status line has to be
        // checked separately.
        Result r = run({"curl", "-s", "-I", "--max-time", "20", row.url});
        EXPECT_EQ(r.status, 0) << r.err;
        // Searching backwards from position 0 can match at the start and nowhere else, which makes
        // this a test for a prefix.
        EXPECT_EQ(r.out.rfind(row.status_line, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(row.has), std::string::npos) << r.out;
    }
    Result still =
        run({"curl", "-s", "--max-time", "20", "-d", "id=rc-head", base + "/GetDoor?format=json"});
    // The door must still answer under the name given to it at the start, after all the HEAD
    // requests have been made.
    EXPECT_NE(still.out.find("\"name\": \"Head\""), std::string::npos) << still.out;

    // What the connection carries after each head: nothing, and the
    // document's head names the length its GET answer has.
    static constexpr char raw[] = R"(import socket, sys
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def exchange(method):
    s = socket.create_connection((host, port), timeout=20)
    s.sendall((method + " " + path + " HTTP/1.0\r\n\r\n").encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode(), body
for m in ["HEAD", "GET"]:
    head, body = exchange(m)
    length = [l.split(": ")[1] for l in head.split("\r\n") if l.startswith("Content-Length: ")]
    print(m, head.split("\r\n")[0], length[0] if length else "-", len(body))
)";
    // The script uses a bare socket because an HTTP client would not show stray bytes after a
    // head. It reads until the peer closes, then prints the method, status line, Content-Length or
    // "-", and the number of body bytes that arrived. GetStatus is refused for HEAD, while
    // openapi.json is answered, so the two paths cover both outcomes.
    for (const char *path : {"/api/door/GetStatus", "/api/door/openapi.json"}) {
        SCOPED_TRACE(path);
        Result r = run({"python3", "-c", raw, "127.0.0.1", std::to_string(d().port), path});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.out);
        std::string head_line, get_line;
        // The script makes its HEAD exchange first and its GET second, and the two lines are read
        // in that order.
        std::getline(lines, head_line);
        std::getline(lines, get_line);
        // For the action path just the HEAD line is compared: a declared length of 0 and no body
        // bytes. Its GET answer has no counterpart here, because GET is allowed to run the action.
        if (std::string(path).find("openapi") == std::string::npos) {
            EXPECT_EQ(head_line, "HEAD HTTP/1.0 405 Method Not Allowed 0 0");
            continue;
        }
        // "GET HTTP/1.0 200 OK <length> <length>": HEAD names that length and
        // sends no byte of it.
        std::string length = get_line.substr(get_line.rfind(' ') + 1);
        // The length was cut from the last field, the count of bytes that really arrived, so this
        // line also checks the GET answer's own Content-Length. Were the line empty, rfind would
        // give npos, adding 1 would wrap to 0, and the comparison would fail without an exception.
        EXPECT_EQ(get_line, "GET HTTP/1.0 200 OK " + length + " " + length);
        // Both numbers matter: the first must equal the GET body's size, and the final 0 says that
        // no byte followed the head.
        EXPECT_EQ(head_line, "HEAD HTTP/1.0 200 OK " + length + " 0");
    }
}

// Whether this machine has an IPv6 loopback to listen on.
bool have_ipv6_loopback()
{
    // A failure here means that the system offers no IPv6 sockets at all. The close-on-exec flag
    // keeps the descriptor from being inherited by a program started meanwhile.
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // The braces zero the whole structure, including the port. Port 0 lets the system pick a free
    // one, so the probe cannot fail because some port is taken.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Binding is enough to learn whether ::1 is configured, so there is no need to listen. The
    // socket is closed before returning whether or not it worked.
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// The daemon told to listen on http://[::1]:PORT: curl reaches it there
// (-g keeps the brackets from curl's globbing), and so does the caller,
// through the library's client half.
TEST(RealClientsIPv6, CurlAndTheCallerReachTheDaemonOnIPv6)
{
    // This comes before a daemon is started, so a machine without ::1 reports a skip and not a
    // failed start.
    if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    Daemon daemon;
    ASSERT_TRUE(daemon.start({}, "http://[::1]:{port}")) << "the daemon did not start on [::1]";
    // The port is read after start() has succeeded, and the brackets are required around an IPv6
    // address in a URL.
    const std::string base = "http://[::1]:" + std::to_string(daemon.port) + "/api/door";
    // The -w format begins with a newline, which puts the status code on a line of its own after
    // the body.
    Result curl = run({"curl", "-s", "-g", "--max-time", "20", "-w", "\n%{http_code}",
                       base + "/GetStatus?format=json"});
    EXPECT_EQ(curl.status, 0) << curl.err;
    // The match includes the space after the colon, so it depends on how the daemon lays out its
    // JSON.
    EXPECT_NE(curl.out.find("\"generation\": "), std::string::npos) << curl.out;
    // The text after the last newline is the status code, even if the body has line breaks of its
    // own: a body followed by a newline and 200 yields "200".
    EXPECT_EQ(curl.out.substr(curl.out.rfind('\n') + 1), "200") << curl.out;
    // Not on the IPv4 loopback.
    Result v4 = run({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                     "http://127.0.0.1:" + std::to_string(daemon.port) + "/api/door/GetStatus"});
    // curl prints 000 when it received no HTTP response, which is the case when nothing accepts
    // the connection. Its exit status is then nonzero and is not checked.
    EXPECT_EQ(v4.out, "000");
    // The caller is given the same bracketed URL. The simple format writes key=value pairs, so
    // finding "waiting=" shows that it decoded and printed a real GetStatus answer.
    Result call = run({tool_path(), base, "-f", "simple", "GetStatus"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_NE(call.out.find("waiting="), std::string::npos) << call.out;
    // Stopping the daemon explicitly makes its exit status available, so a failure during shutdown
    // fails the test as well.
    Result stopped = daemon.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

} // namespace
