// What the description documents say about access rules: each action a rule
// names carries x-apiutil-access with the ids that may run it (in OpenAPI
// and OpenRPC alike), an action that can refuse callers shows the
// NotAuthorized fault among its 400 answers, the actions no rule names are
// written as without rules, and the real validators accept the documents.
#include "codecs/describe.h"
#include "support/programs.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

using namespace apiutil;

namespace
{

// The environment variable goes before the path compiled in, so a built test can run against a
// source tree elsewhere. An empty variable counts as unset; otherwise the result would be
// "/tests/npm" at the root.
std::string npm_dir()
{
    const char *env = g_getenv("APIUTIL_SOURCE_DIR");
    return std::string(env && *env ? env : APIUTIL_SOURCE_DIR) + "/tests/npm";
}

using Spawned = apiutil_test::program_result;

Spawned run(const std::vector<std::string> &argv)
{
    return apiutil_test::run_program(argv);
}

struct item {
    char *id;
};
const api_field_info kItemFields[] = {{"id", offsetof(item, id), API_TYPE_STRING, nullptr}};
const api_namespace kNs = {"acc", "urn:example:acc", "1"};
const api_struct_info kItemInfo = {"Item", &kNs, sizeof(item), 1, kItemFields};
// The handlers are null because the tests only describe the actions and do not run them. Drop has
// no output record, so an action without one is covered too. The order Write, Read, Drop is the
// order expected in the script's output.
const api_action_entry kActions[] = {
    {"Write", &kItemInfo, &kItemInfo, nullptr},
    {"Read", &kItemInfo, &kItemInfo, nullptr},
    {"Drop", &kItemInfo, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const api_action_table kTable = {&kNs, kActions};
// The list ends with a null pointer, as the action list above ends with a row of nulls.
const api_action_table *const kTables[] = {&kTable, nullptr};
const api_service_description kService = {"/api/acc", kTables};

// Takes the writer as a parameter, so the OpenAPI and the OpenRPC document are made in the same
// way from the same service. A writer that fails or writes nothing gives an empty string, which no
// valid document can be.
std::string write_doc(void (*writer)(apireq *, const api_service_description *,
                                     const api_access_rule *),
                      const api_access_rule *rules)
{
    apireq req;
    apireq_init(&req);
    writer(&req, &kService, rules);
    // Copied before apireq_done, after which the request's buffer must not be used. The range form
    // takes the bytes up to resp_end and needs no terminator.
    std::string text = req.api_error == API_ERR_NONE && req.resp_start
                           ? std::string(req.resp_start, req.resp_end)
                           : "";
    apireq_done(&req);
    return text;
}

// Per action: its x-apiutil-access (description left out) in OpenAPI, then
// whether its 400 answer holds the NotAuthorized example (and that example
// itself), then the extension in OpenRPC.
constexpr char kScript[] = R"(import json, sys
a = json.load(open(sys.argv[1]))
r = json.load(open(sys.argv[2]))
def ext(o):
    x = o.get('x-apiutil-access')
    if x is None:
        return '-'
    assert x.pop('description')
    return json.dumps(x, sort_keys=True, separators=(',', ':'))
for path, item in a['paths'].items():
    op = item['post']
    media = op['responses']['400']['content']['application/json']
    ex = media.get('examples', {}).get('NotAuthorized')
    print(op['summary'], ext(op), json.dumps(ex['value'], separators=(',', ':')) if ex else '-')
for m in r['methods']:
    print(m['name'], ext(m), any(e['$ref'].endswith('/NotAuthorized') for e in m['errors']))
)";

TEST(DescribeAccess, RestrictedActionsAreMarkedInBothDocuments)
{
    // Written without blanks because the script prints the example with compact separators. The
    // "%s" is a mark for the function below, not a printf format.
    const std::string kRefusal =
        R"({"Fault":"env:Sender","FaultCode":"ter:NotAuthorized","FaultSubCode":null,)"
        R"("FaultReason":"Sender not authorized","FaultMsg":"Function '%s' not allowed for this )"
        R"(caller"})";
    auto refusal = [&](const char *action) {
        std::string s = kRefusal;
        s.replace(s.find("%s"), 2, action);
        return s;
    };
    const std::string open = "-";
    // The rules stand here without their end row, which the loop adds. The expected strings have
    // their keys in alphabetical order, as the script sorts them.
    struct Row {
        const char *name;
        std::vector<api_access_rule> rules;
        std::string write, read, drop; // x-apiutil-access of each, "-" for none
    };
    // In the row with several rules -1 adds no id and repeats are dropped: uids 7, 0, -1 skipped,
    // gives [7,0], and gids 5, 5, 9 give [5,9]. With "*" Read gets the ids of both rules, uid 0
    // and gid 33. One rule with -1 for both makes an action open to anyone, though uid 3 of the
    // other rule is still listed. -2 lists nothing, yet the action stays restricted.
    const Row rows[] = {
        {"no rules", {}, open, open, open},
        {"one action for root and a group",
         {{"Write", 0, 100}},
         R"({"anyone":false,"gids":[100],"uids":[0]})",
         open,
         open},
        {"ids of several rules, each once, in rule order",
         {{"Write", 7, -1}, {"Write", 0, 5}, {"Write", 7, 5}, {"Write", -1, 9}},
         R"({"anyone":false,"gids":[5,9],"uids":[7,0]})",
         open,
         open},
        {"* names every action, beside an action's own rule",
         {{"*", 0, -1}, {"Read", -1, 33}},
         R"({"anyone":false,"gids":[],"uids":[0]})",
         R"({"anyone":false,"gids":[33],"uids":[0]})",
         R"({"anyone":false,"gids":[],"uids":[0]})"},
        {"-1 for both admits anyone, refusing nobody",
         {{"Read", -1, -1}, {"Read", 3, -1}},
         open,
         R"({"anyone":true,"gids":[],"uids":[3]})",
         open},
        {"an id nobody has lists no id",
         {{"Drop", -2, -2}},
         open,
         open,
         R"({"anyone":false,"gids":[],"uids":[]})"},
    };
    gchar *dir = g_dir_make_tmp("describe-access-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string api_file = std::string(dir) + "/openapi.json";
    const std::string rpc_file = std::string(dir) + "/openrpc.json";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<api_access_rule> rules = row.rules;
        // The writers get a bare pointer, so a row with a null name has to mark the end of the
        // rules.
        rules.push_back({nullptr, 0, 0});
        std::string api = write_doc(describe_openapi, rules.data());
        std::string rpc = write_doc(describe_openrpc, rules.data());
        ASSERT_FALSE(api.empty());
        ASSERT_FALSE(rpc.empty());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before Python opens it.
        std::ofstream(api_file, std::ios::binary) << api;
        std::ofstream(rpc_file, std::ios::binary) << rpc;
        Spawned out = run({"python3", "-c", kScript, api_file, rpc_file});
        ASSERT_EQ(out.status, 0) << out.err;
        // Builds the line the script should print for an action. In OpenAPI the refusal is
        // expected only if there are rules and none of them admits anyone, so "anyone":true gives
        // "-". In OpenRPC the last word is True for open actions as well: the NotAuthorized
        // reference is expected with each method.
        auto line = [&](const char *action, const std::string &ext, bool openapi) {
            bool refusable = ext != open && ext.find("\"anyone\":true") == std::string::npos;
            if (openapi)
                return std::string(action) + " " + ext + " " + (refusable ? refusal(action) : "-") +
                       "\n";
            return std::string("acc:") + action + " " + ext + " True\n";
        };
        // The script prints the three OpenAPI lines first, then the three of OpenRPC. One
        // comparison of the whole output also catches a missing, extra or misplaced action.
        EXPECT_EQ(out.out, line("Write", row.write, true) + line("Read", row.read, true) +
                               line("Drop", row.drop, true) + line("Write", row.write, false) +
                               line("Read", row.read, false) + line("Drop", row.drop, false));

        // No rules: the very document the server writes without a table.
        if (row.rules.empty()) {
            // rules holds just the end row here, so an empty list and a null pointer have to give
            // the same bytes.
            EXPECT_EQ(api, write_doc(describe_openapi, nullptr));
        }

        // Fails the test but goes on with the next row, so the comparisons above still run for the
        // remaining rows and the files are removed at the end.
        if (!g_file_test((npm_dir() + "/node_modules/.bin/redocly").c_str(), G_FILE_TEST_EXISTS)) {
            ADD_FAILURE() << "the validators are missing: run scripts/deps.sh";
            continue;
        }
        Spawned lint =
            run({npm_dir() + "/node_modules/.bin/redocly", "lint", "--format=stylish", api_file});
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        Spawned rpc_check = run({"node", npm_dir() + "/describe-check.js", "openrpc", rpc_file});
        EXPECT_EQ(rpc_check.status, 0) << rpc_check.out << rpc_check.err;
    }
    // g_rmdir removes only an empty directory, so the files have to go first.
    g_unlink(api_file.c_str());
    g_unlink(rpc_file.c_str());
    g_rmdir(dir);
    g_free(dir);
}

// The refusal example is an instance of the fault record's own schema.
TEST(DescribeAccess, TheRefusalExampleIsAFaultRecord)
{
    // Checked before the directory is made, as FAIL returns at once and would leave it behind.
    if (!g_file_test((npm_dir() + "/node_modules/ajv").c_str(), G_FILE_TEST_EXISTS))
        FAIL() << "the validators are missing: run scripts/deps.sh";
    // Admits only uid 0, so Drop can refuse callers and its document holds the example to be
    // checked.
    const api_access_rule rules[] = {{"Drop", 0, -1}, {nullptr, 0, 0}};
    gchar *dir = g_dir_make_tmp("describe-access-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string api_file = std::string(dir) + "/openapi.json";
    const std::string checks_file = std::string(dir) + "/checks.json";
    std::ofstream(api_file, std::ios::binary) << write_doc(describe_openapi, rules);
    // Takes the example out of the document and writes a list with one check: a label, the name of
    // the schema and the instance. If the document is empty or lacks the example, Python ends with
    // an error and the status check below stops the test.
    Spawned pick = run({"python3", "-c",
                        "import json, sys\n"
                        "a = json.load(open(sys.argv[1]))\n"
                        "m = a['paths']['/api/acc/Drop']['post']['responses']['400']['content']\n"
                        "v = m['application/json']['examples']['NotAuthorized']['value']\n"
                        "print(json.dumps([{'label': 'refusal', 'schema': 'api__APIFault', "
                        "'instance': v}]))\n",
                        api_file});
    ASSERT_EQ(pick.status, 0) << pick.err;
    std::ofstream(checks_file, std::ios::binary) << pick.out;
    Spawned check =
        run({"node", npm_dir() + "/describe-check.js", "instances", api_file, checks_file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // A run that found nothing to check could also end with status 0; the count shows that the one
    // instance was really compared with its schema.
    EXPECT_EQ(check.out, "checked 1\n") << check.err;
    g_unlink(api_file.c_str());
    g_unlink(checks_file.c_str());
    g_rmdir(dir);
    g_free(dir);
}

} // namespace
