// Access rules and the peer of a request.  First behind the worker on a
// socket pair (the peer is this process) and a loopback TCP pair (no
// credentials): every kind of rule against both peers and every way a
// request names its action.  Then end to end, with curl and apiutil-call
// started under other user and group ids (setpriv) against real Unix-socket,
// transfer and TCP servers; those need root to switch users and skip without
// it.
#include "fixture.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>

using namespace srvtest;

namespace
{

// ---- the service -------------------------------------------------------------

inline constexpr api_namespace kAccNs = {"acc", "urn:test:acc", "1.0"};
inline constexpr api_struct_info kAccInInfo = {"ItemIn", &kAccNs, sizeof(ItemIn), 2, kItemInFields};
inline constexpr api_struct_info kAccOutInfo = {"ItemOut", &kAccNs, sizeof(ItemOut), 2,
                                                kItemOutFields};

// What the actions did: a refused request must leave these alone.
std::atomic<int> g_writes{0};
std::atomic<int> g_reads{0};

int acc_write(apireq *req)
{
    g_writes.fetch_add(1);
    return fill_item(req, "written");
}
int acc_read(apireq *req)
{
    g_reads.fetch_add(1);
    return fill_item(req, "read");
}
// Answers who called: name "uid=U gid=G" (or "no peer"), count the pid.
int acc_whoami(apireq *req)
{
    auto *out = static_cast<ItemOut *>(req->response_data);
    api_peer peer;
    if (apireq_get_peer(req, &peer) != 0) {
        out->name = const_cast<char *>("no peer");
        return API_RESULT_RESPOND;
    }
    out->name = static_cast<char *>(nb_malloc(&req->mem, 64));
    snprintf(out->name, 64, "uid=%lld gid=%lld", static_cast<long long>(peer.uid),
             static_cast<long long>(peer.gid));
    out->count = static_cast<int32_t>(peer.pid);
    return API_RESULT_RESPOND;
}

inline constexpr api_action_entry kAccEntries[] = {
    {"Write", &kAccInInfo, &kAccOutInfo, acc_write},
    {"Read", &kAccInInfo, &kAccOutInfo, acc_read},
    {"Whoami", nullptr, &kAccOutInfo, acc_whoami},
    {nullptr, nullptr, nullptr, nullptr},
};
inline constexpr api_action_table kAccTable = {&kAccNs, kAccEntries};

// ---- ways of naming the action ------------------------------------------------

struct Way {
    const char *name;
    const char *target; // %s: the action
    const char *body;   // %s: the action; the record is {id: "x"}
    const char *type;   // Content-Type of the body
    const char *allowed;
    const char *refused; // how the NotAuthorized fault reads in the format
    const char *refused_status;
};

constexpr Way kWays[] = {
    {"URL path", "/acc/%s?format=json", "id=x", "application/x-www-form-urlencoded",
     "\"name\": \"%s:x\"", "\"FaultCode\": \"ter:NotAuthorized\"", "400"},
    {"options", "/acc?format=simple&action=%s", "id=x", "application/x-www-form-urlencoded",
     "name=\"%s:x\"", "FaultCode=\"ter:NotAuthorized\"", "400"},
    {"JSON member", "/acc", "{\"%s\": {\"id\": \"x\"}}", "application/json", "\"name\": \"%s:x\"",
     "\"FaultCode\": \"ter:NotAuthorized\"", "400"},
    {"JSON-RPC method", "/acc",
     "{\"jsonrpc\": \"2.0\", \"method\": \"%s\", \"params\": {\"id\": \"x\"}, \"id\": 7}",
     "application/json", "\"name\": \"%s:x\"", "\"code\": 42", "200"},
    {"Google-JSON method", "/acc",
     "{\"apiVersion\": \"1.0\", \"method\": \"acc:%s\", \"params\": {\"id\": \"x\"}}",
     "application/json", "\"name\": \"%s:x\"", "\"location\": \"ter:NotAuthorized\"", "400"},
    // An element of a batch has no connection of its own: its caller is the
    // batch's.
    {"JSON-RPC batch element", "/acc",
     "[{\"jsonrpc\": \"2.0\", \"method\": \"%s\", \"params\": {\"id\": \"x\"}, \"id\": 7}]",
     "application/json", "\"name\": \"%s:x\"", "\"code\": 42", "200"},
};

std::string fill(const char *pattern, const char *action)
{
    char text[256];
    snprintf(text, sizeof text, pattern, action);
    return text;
}

// The tag fill_item writes for each action's answer.
const char *tag_of(const char *action)
{
    return strcmp(action, "Write") == 0 ? "written" : "read";
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// ---- behind the worker ----------------------------------------------------------

struct BareServer {
    api_server *server = static_cast<api_server *>(g_malloc0(sizeof(api_server)));
    BareServer()
    {
        api_request_add_handler(server, "/acc", api_default_service_handler,
                                const_cast<api_action_table *>(&kAccTable));
    }
    ~BareServer() { api_server_done(server); }
};

using apiutil_test::tcp_pair;

// Hands one HTTP request to the worker on a connection of the kind asked and
// returns the whole answer.
std::string handle(api_server *server, bool tcp, const std::string &bytes)
{
    int sv[2];
    if (tcp ? !tcp_pair(sv) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return "no connection";
    set_timeouts(sv[1]);
    apireq *req = apireq_new();
    req->fd = sv[0];
    req->conn_flags = API_CONN_HTTP;
    write_all(sv[1], bytes);
    shutdown(sv[1], SHUT_WR);
    api_handle_request(req, server);
    std::string out = read_all(sv[1]);
    close(sv[1]);
    return out;
}

std::string post(const std::string &target, const std::string &type, const std::string &body)
{
    return "POST " + target + " HTTP/1.0\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Rule tables relative to this process's own ids: U and G stand for them,
// U1 and G1 for ids one above (no match).
enum Id : int64_t { U = -100, G = -101, U1 = -102, G1 = -103 };

int64_t resolve(int64_t id)
{
    switch (id) {
    case U:
        return geteuid();
    case G:
        return getegid();
    case U1:
        return static_cast<int64_t>(geteuid()) + 1;
    case G1:
        return static_cast<int64_t>(getegid()) + 1;
    default:
        return id;
    }
}

struct RuleRow {
    const char *name;
    std::vector<api_access_rule> rules;
    // Whether Write and Read run for this process (credentials) and for a
    // TCP peer (none).
    bool write_with, write_without, read_with, read_without;
    bool set = true; // false: api_server_set_access is never called
};

const RuleRow kRuleRows[] = {
    {"no rules", {}, true, true, true, true, false},
    {"a rule for another action only", {{"Read", U1, -1}}, true, true, false, false},
    {"the uid matches", {{"Write", U, -1}}, true, false, true, true},
    {"the gid matches", {{"Write", -1, G}}, true, false, true, true},
    {"uid or gid: the gid alone matches", {{"Write", U1, G}}, true, false, true, true},
    {"uid or gid: the uid alone matches", {{"Write", U, G1}}, true, false, true, true},
    {"neither id matches", {{"Write", U1, G1}}, false, false, true, true},
    {"the second rule for the action matches",
     {{"Write", U1, -1}, {"Write", -1, G}},
     true,
     false,
     true,
     true},
    {"-1 for both admits every peer", {{"Write", -1, -1}}, true, true, true, true},
    {"an id nobody has closes the action", {{"Write", -2, -2}}, false, false, true, true},
    {"* names every action", {{"*", U1, -1}}, false, false, false, false},
    {"* and a rule of the action's own",
     {{"*", U1, -1}, {"Write", U, -1}},
     true,
     false,
     false,
     false},
    {"* admitting every peer outweighs a narrower rule",
     {{"*", -1, -1}, {"Write", U1, -1}},
     true,
     true,
     true,
     true},
    {"names are exact", {{"write", U1, -1}, {"Writ", U1, -1}}, true, true, true, true},
    {"an empty table", {}, true, true, true, true},
};

void set_rules(api_server *server, const std::vector<api_access_rule> &rows)
{
    std::vector<api_access_rule> table;
    std::vector<std::string> names; // the server copies: these may go at once
    for (const api_access_rule &r : rows)
        names.push_back(r.action);
    for (size_t i = 0; i < rows.size(); i++)
        table.push_back({names[i].c_str(), resolve(rows[i].uid), resolve(rows[i].gid)});
    table.push_back({nullptr, 0, 0});
    api_server_set_access(server, table.data());
    for (std::string &n : names)
        n.assign(n.size(), '?');
}

TEST(AccessRules, EveryRuleAgainstEveryPeerAndWayOfNamingTheAction)
{
    struct Peer {
        const char *name;
        bool tcp;
    };
    constexpr Peer kPeers[] = {{"socket pair of this process", false}, {"TCP peer", true}};
    for (const RuleRow &row : kRuleRows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        if (row.set) set_rules(bs.server, row.rules);
        for (const Peer &peer : kPeers) {
            SCOPED_TRACE(peer.name);
            for (const char *action : {"Write", "Read"}) {
                SCOPED_TRACE(action);
                const bool write = strcmp(action, "Write") == 0;
                const bool runs = write ? (peer.tcp ? row.write_without : row.write_with)
                                        : (peer.tcp ? row.read_without : row.read_with);
                for (const Way &way : kWays) {
                    SCOPED_TRACE(way.name);
                    const int writes = g_writes.load(), reads = g_reads.load();
                    std::string got =
                        handle(bs.server, peer.tcp,
                               post(fill(way.target, action), way.type, fill(way.body, action)));
                    const int done = (write ? g_writes.load() - writes : g_reads.load() - reads);
                    if (runs) {
                        EXPECT_TRUE(has(got, "HTTP/1.0 200 OK\r\n")) << got;
                        EXPECT_TRUE(has(got, fill(way.allowed, tag_of(action)))) << got;
                        EXPECT_EQ(done, 1);
                    } else {
                        EXPECT_TRUE(has(got, std::string("HTTP/1.0 ") + way.refused_status)) << got;
                        EXPECT_TRUE(has(got, way.refused)) << got;
                        // The simple format writes its blanks as '+'.
                        const char *msg = strstr(way.refused, "FaultCode=")
                                              ? "Function+'%s'+not+allowed+for+this+caller"
                                              : "Function '%s' not allowed for this caller";
                        EXPECT_TRUE(has(got, fill(msg, action))) << got;
                        EXPECT_EQ(done, 0) << "the refused action ran";
                    }
                }
            }
        }
    }
}

// The check comes before the input is decoded: a refused caller's input
// reaches no decoder (its fault is NotAuthorized, not a parse error), and the
// server's action runner is not called for it.
TEST(AccessRules, RefusedBeforeTheInputIsDecodedAndTheRunnerCalled)
{
    static std::atomic<int> runs{0};
    struct Row {
        const char *name;
        int64_t uid;
        const char *fault;
        int runner_calls;
    };
    const Row rows[] = {
        {"admitted: the decoder meets the broken input", U, "\"FaultCode\": \"ter:WellFormed\"", 0},
        {"refused: the input is never read", U1, "\"FaultCode\": \"ter:NotAuthorized\"", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        set_rules(bs.server, {{"Write", row.uid, -1}});
        api_server_set_action_runner(
            bs.server,
            [](apireq *req) {
                runs.fetch_add(1);
                return req->action_func(req);
            },
            nullptr);
        const int before = runs.load(), writes = g_writes.load();
        std::string got =
            handle(bs.server, false,
                   post("/acc", "application/json", "{\"Write\": {\"count\": \"many\"}}"));
        EXPECT_TRUE(has(got, "HTTP/1.0 400 Bad Request\r\n")) << got;
        EXPECT_TRUE(has(got, row.fault)) << got;
        EXPECT_EQ(runs.load() - before, row.runner_calls);
        EXPECT_EQ(g_writes.load(), writes);

        // The same caller with good input: the runner runs the action only
        // when the rule admits it.
        std::string good =
            handle(bs.server, false,
                   post("/acc/Write?format=json", "application/json", "{\"id\": \"y\"}"));
        const bool admitted = row.uid == U;
        EXPECT_EQ(runs.load() - before, admitted ? 1 : 0) << good;
        EXPECT_EQ(g_writes.load() - writes, admitted ? 1 : 0) << good;
    }
}

// A later table replaces the first one for the requests after it; an empty
// one lifts the rules.
TEST(AccessRules, ALaterTableHoldsForLaterRequests)
{
    struct Step {
        const char *name;
        std::vector<api_access_rule> rules;
        bool runs;
    };
    const Step steps[] = {
        {"closed", {{"Write", U1, -1}}, false},
        {"opened for this uid", {{"Write", U, -1}}, true},
        {"closed again", {{"Write", -2, -2}}, false},
        {"rules lifted", {}, true},
    };
    BareServer bs;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        set_rules(bs.server, step.rules);
        const int writes = g_writes.load();
        std::string got =
            handle(bs.server, false,
                   post("/acc/Write?format=json", "application/json", "{\"id\": \"x\"}"));
        EXPECT_EQ(has(got, "HTTP/1.0 200 OK\r\n"), step.runs) << got;
        EXPECT_EQ(g_writes.load() - writes, step.runs ? 1 : 0);
    }
}

// The action asks who called: on a socket pair, this very process.
TEST(AccessRules, ActionSeesItsCallersCredentials)
{
    BareServer bs;
    std::string got =
        handle(bs.server, false, post("/acc/Whoami?format=json", "application/json", "{}"));
    std::string want = "uid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getegid());
    EXPECT_TRUE(has(got, "\"name\": \"" + want + "\"")) << got;
    EXPECT_TRUE(has(got, "\"count\": " + std::to_string(getpid()) + "\n")) << got;
    std::string tcp =
        handle(bs.server, true, post("/acc/Whoami?format=json", "application/json", "{}"));
    EXPECT_TRUE(has(tcp, "\"name\": \"no peer\"")) << tcp;
}

// ---- end to end, as other users ------------------------------------------------

// The argument vector that starts argv as uid:gid without supplementary
// groups.  setpriv is a program of the build machine; a program of the
// build tree goes through the emulator of a cross-build, which then runs
// under the new ids itself.
std::vector<std::string> as_user(int64_t uid, int64_t gid, const std::vector<std::string> &argv)
{
    std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(gid), "--clear-groups"};
    if (!argv.empty() && argv[0].rfind(APIUTIL_BINARY_DIR "/", 0) == 0)
        for (const std::string &w : apiutil_test::emulator_words())
            out.push_back(w);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string tool_path()
{
    return APIUTIL_BINARY_DIR "/tools/apiutil-call/apiutil-call";
}

struct Peer {
    const char *name;
    int64_t uid, gid;
};
// Write is for root and group 100 (the rule below); Read for everyone.
constexpr Peer kRoot = {"root", 0, 0};
constexpr Peer kNobody = {"nobody", 65534, 65534};
constexpr Peer kNobodyIn100 = {"nobody with group 100", 65534, 100};
constexpr Peer kStranger = {"uid 1234", 1234, 1234};
constexpr Peer kPeers[] = {kRoot, kNobody, kNobodyIn100, kStranger};
bool may_write(const Peer &p)
{
    return p.uid == 0 || p.gid == 100;
}
const api_access_rule kRules[] = {
    {"Write", 0, 100},
    {"Read", -1, -1},
    {nullptr, 0, 0},
};

// One Unix-socket HTTP server, one transfer server and one HTTP TCP server
// with the service and kRules, in a directory every user may reach, their
// sockets open to every user: only the rules tell callers apart.
class AccessEndToEnd : public LoopTest
{
  protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "starting clients under other user ids needs root; running as uid "
                         << geteuid();
        if (!have_program("setpriv") || !have_program("curl"))
            GTEST_SKIP() << "setpriv and curl are needed";
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        http_sock_ = path("http.sock");
        transfer_sock_ = path("transfer.sock");
        port_ = free_port();
        http_ = api_uds_http_server_create(dir_.c_str(), http_sock_.c_str(), "", "", nullptr);
        transfer_ =
            api_transfer_server_create(dir_.c_str(), transfer_sock_.c_str(), "", "", nullptr);
        tcp_ =
            api_uri_server_create(("http://127.0.0.1:" + std::to_string(port_)).c_str(), nullptr);
        for (api_server *server : {http_, transfer_, tcp_}) {
            ASSERT_NE(server, nullptr);
            api_request_add_handler(server, "/acc", api_default_service_handler,
                                    const_cast<api_action_table *>(&kAccTable));
            api_server_set_access(server, kRules);
            api_server_start(server, 4);
        }
        ASSERT_EQ(chmod(http_sock_.c_str(), 0666), 0);
        ASSERT_EQ(chmod(transfer_sock_.c_str(), 0666), 0);
    }
    void TearDown() override
    {
        api_server_done(http_);
        api_server_done(transfer_);
        api_server_done(tcp_);
        LoopTest::TearDown();
    }

    // Runs one client while the main loop serves.
    apiutil_test::program_result client(const std::vector<std::string> &argv)
    {
        apiutil_test::program_result r;
        run_client([&] { r = run_program(argv); });
        return r;
    }

    // apiutil-call through the transfer socket, as a device's daemon calls.
    std::vector<std::string> call_argv(const char *format, const char *action)
    {
        return {tool_path(), "--socket", transfer_sock_, "--url-path", "/acc",
                "-f",        format,     "acc",          action,       "id=x"};
    }

    api_server *http_ = nullptr;
    api_server *transfer_ = nullptr;
    api_server *tcp_ = nullptr;
    std::string http_sock_, transfer_sock_;
    int port_ = -1;
};

// curl on the Unix socket as each peer, the action named each way.
TEST_F(AccessEndToEnd, CurlOnTheUnixSocketAsEachPeer)
{
    for (const Peer &peer : kPeers) {
        SCOPED_TRACE(peer.name);
        for (const Way &way : kWays) {
            SCOPED_TRACE(way.name);
            const int writes = g_writes.load();
            apiutil_test::curl_answer a = apiutil_test::curl_answer_of(client(
                as_user(peer.uid, peer.gid,
                        apiutil_test::curl_argv("http://localhost" + fill(way.target, "Write"),
                                                {"-H", std::string("Content-Type: ") + way.type,
                                                 "-d", fill(way.body, "Write")},
                                                http_sock_))));
            ASSERT_EQ(a.run.status, 0) << a.run.err;
            if (may_write(peer)) {
                EXPECT_EQ(a.code, 200) << a.body;
                EXPECT_TRUE(has(a.body, fill(way.allowed, "written"))) << a.body;
                EXPECT_EQ(g_writes.load() - writes, 1);
            } else {
                EXPECT_EQ(a.code, atoi(way.refused_status)) << a.body;
                EXPECT_TRUE(has(a.body, way.refused)) << a.body;
                EXPECT_EQ(g_writes.load(), writes) << "the refused action ran";
            }
        }
        // Read is open to every peer.
        const int reads = g_reads.load();
        apiutil_test::curl_answer a = apiutil_test::curl_answer_of(
            client(as_user(peer.uid, peer.gid,
                           apiutil_test::curl_argv("http://localhost/acc/Read?format=json",
                                                   {"-d", "id=x"}, http_sock_))));
        EXPECT_EQ(a.code, 200) << a.body;
        EXPECT_EQ(g_reads.load() - reads, 1);
    }
}

// apiutil-call through the transfer socket as each peer, in each format it
// speaks: the socket pair it passes carries its credentials.  A refusal is a
// fault like any other: exit status 1, reason and message on standard error.
TEST_F(AccessEndToEnd, ApiutilCallOnTheTransferSocketAsEachPeer)
{
    if (!g_file_test(tool_path().c_str(), G_FILE_TEST_IS_EXECUTABLE))
        GTEST_SKIP() << "apiutil-call is not built (APIUTIL_EXAMPLES=OFF)";
    for (const Peer &peer : kPeers) {
        SCOPED_TRACE(peer.name);
        for (const char *format : {"json", "simple", "jsonrpc", "googlejson"}) {
            SCOPED_TRACE(format);
            const int writes = g_writes.load();
            apiutil_test::program_result r =
                client(as_user(peer.uid, peer.gid, call_argv(format, "Write")));
            if (may_write(peer)) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(has(r.out, "written:x")) << r.out;
                EXPECT_EQ(g_writes.load() - writes, 1);
            } else {
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_EQ(r.out, "");
                EXPECT_TRUE(has(r.err, "Sender not authorized: Function 'Write' not allowed for "
                                       "this caller"))
                    << r.err;
                EXPECT_EQ(g_writes.load(), writes) << "the refused action ran";
            }
        }
    }
}

// The action reads its caller's ids, on the Unix socket and through the
// transfer socket; the pid is the client's, not this process's.
TEST_F(AccessEndToEnd, ActionSeesTheCallersIds)
{
    const bool tool = g_file_test(tool_path().c_str(), G_FILE_TEST_IS_EXECUTABLE);
    for (const Peer &peer : kPeers) {
        SCOPED_TRACE(peer.name);
        const std::string ids =
            "uid=" + std::to_string(peer.uid) + " gid=" + std::to_string(peer.gid);
        apiutil_test::curl_answer a = apiutil_test::curl_answer_of(
            client(as_user(peer.uid, peer.gid,
                           apiutil_test::curl_argv("http://localhost/acc/Whoami?format=json",
                                                   {"-d", ""}, http_sock_))));
        EXPECT_TRUE(has(a.body, "\"name\": \"" + ids + "\"")) << a.body;
        EXPECT_FALSE(has(a.body, "\"count\": " + std::to_string(getpid()) + "\n")) << a.body;
        EXPECT_FALSE(has(a.body, "\"count\": 0\n")) << a.body;
        if (!tool) continue;
        apiutil_test::program_result r =
            client(as_user(peer.uid, peer.gid,
                           {tool_path(), "--socket", transfer_sock_, "--url-path", "/acc", "-f",
                            "json", "acc", "Whoami"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.out, "\"name\": \"" + ids + "\"")) << r.out;
    }
}

// A TCP peer has no credentials: refused by a rule that names ids, admitted
// by one of -1 for both.
TEST_F(AccessEndToEnd, TcpPeersWithAndWithoutAnEveryoneRule)
{
    struct Row {
        const char *name;
        std::vector<api_access_rule> rules;
        const char *action;
        bool runs;
    };
    const Row rows[] = {
        {"ids named: Write refused", {{"Write", 0, 100}, {nullptr, 0, 0}}, "Write", false},
        {"ids named: Read unnamed runs", {{"Write", 0, 100}, {nullptr, 0, 0}}, "Read", true},
        {"-1 for both: Write runs", {{"Write", -1, -1}, {nullptr, 0, 0}}, "Write", true},
        {"-1 for both beside an id rule",
         {{"Write", 0, -1}, {"Write", -1, -1}, {nullptr, 0, 0}},
         "Write",
         true},
        {"* with ids: Read refused too", {{"*", 0, 100}, {nullptr, 0, 0}}, "Read", false},
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        api_server_set_access(tcp_, row.rules.data());
        for (const Peer &peer : {kRoot, kNobody}) {
            SCOPED_TRACE(peer.name);
            const int writes = g_writes.load(), reads = g_reads.load();
            apiutil_test::curl_answer a = apiutil_test::curl_answer_of(
                client(as_user(peer.uid, peer.gid,
                               apiutil_test::curl_argv(base + "/acc/" + row.action + "?format=json",
                                                       {"-d", "id=x"}))));
            const int done = strcmp(row.action, "Write") == 0 ? g_writes.load() - writes
                                                              : g_reads.load() - reads;
            EXPECT_EQ(a.code, row.runs ? 200 : 400) << a.body;
            EXPECT_EQ(done, row.runs ? 1 : 0);
            if (!row.runs) {
                EXPECT_TRUE(has(a.body, "\"FaultCode\": \"ter:NotAuthorized\"")) << a.body;
            }
        }
    }
    api_server_set_access(tcp_, kRules);
    apiutil_test::curl_answer who = apiutil_test::curl_answer_of(
        client(apiutil_test::curl_argv(base + "/acc/Whoami?format=json", {"-d", ""})));
    EXPECT_TRUE(has(who.body, "\"name\": \"no peer\"")) << who.body;
}

} // namespace
