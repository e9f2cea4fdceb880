// door-registry --admin-group: SetDoor, DeleteDoor and UploadDoorImage run
// for root and the admin group only, reads for everyone.  curl on the Unix
// socket and apiutil-call through the transfer socket run under other user
// and group ids (setpriv), which needs root; the daemon's documents mark the
// three actions and still pass the real validators.
#include "harness.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <fstream>

using namespace door_test;

namespace
{

// The admin group of these tests, by number: no group database entry
// needed.
constexpr int kAdminGid = 100;

// uid and gid are handed to setpriv; admin is not passed on but is the outcome the tests expect
// for this peer.
struct Peer {
    const char *name;
    int uid, gid;
    bool admin;
};
constexpr Peer kRoot = {"root", 0, 0, true};
constexpr Peer kNobody = {"nobody", 65534, 65534, false};
// Shares its uid with kNobody and differs only in the gid, so a different answer for the two can
// come only from the group.
constexpr Peer kAdmin = {"nobody in the admin group", 65534, kAdminGid, true};
constexpr Peer kStranger = {"uid 4321", 4321, 4321, false};
constexpr Peer kPeers[] = {kRoot, kNobody, kAdmin, kStranger};

// argv started as the peer, through the emulator for programs of the build
// tree (setpriv itself is the build machine's).
std::vector<std::string> as_peer(const Peer &p, const std::vector<std::string> &argv)
{
    // For kAdmin the command begins "setpriv --reuid=65534 --regid=100 --clear-groups". Clearing
    // the supplementary groups matters because the peer would otherwise keep those of the test
    // process, and the gid alone would no longer decide.
    std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(p.uid),
                                 "--regid=" + std::to_string(p.gid), "--clear-groups"};
    // rfind with position 0 matches only at the start of the path, and the added slash keeps a
    // sibling directory with a longer name from matching. The emulator's words land between
    // setpriv and the program; curl gets none.
    if (!argv.empty() && argv[0].rfind(binary_dir() + "/", 0) == 0)
        for (const std::string &w : apiutil_test::emulator_words())
            out.push_back(w);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// One daemon serves all tests of the suite, so its doors outlive a single test. The tests keep
// apart by their ids, which start with "acc-", "call-" or "tcp-".
class DoorAccess : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        daemon_ = new Daemon;
        started_ = daemon_->start({"--admin-group", std::to_string(kAdminGid)});
        // Every user may reach the sockets: only the rules tell them apart.
        if (started_) {
            // Another user needs search permission on both directories to get to the sockets, and
            // write permission on a socket to connect to it. The first chmod that fails clears
            // started_ and the remaining ones are skipped.
            for (const std::string &dir : {daemon_->dir, daemon_->dir + "/run"})
                started_ = started_ && chmod(dir.c_str(), 0755) == 0;
            for (const std::string &sock : {daemon_->transfer, daemon_->http})
                started_ = started_ && chmod(sock.c_str(), 0666) == 0;
        }
    }
    static void TearDownTestSuite()
    {
        // Stopping is a check as well: the daemon has to end with status 0 after all the refused
        // calls.
        Result r = daemon_->stop();
        EXPECT_EQ(r.status, 0) << r.err;
        delete daemon_;
        daemon_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so each test reports the failed
    // start instead of a series of connection errors.
    void SetUp() override { ASSERT_TRUE(started_) << "the daemon did not start"; }

    static apiutil_test::curl_answer curl(const Peer &p, const std::string &path,
                                          const std::vector<std::string> &extra, bool tcp = false)
    {
        // With the Unix socket the host name only completes the URL, since curl connects to
        // daemon_->http. For TCP the socket argument is empty and the daemon's own URL is used.
        std::string url = (tcp ? daemon_->tcp_url : std::string("http://localhost")) + path;
        return apiutil_test::curl_answer_of(apiutil_test::run_program(
            as_peer(p, apiutil_test::curl_argv(url, extra, tcp ? "" : daemon_->http))));
    }
    static Result call(const Peer &p, const std::vector<std::string> &args)
    {
        // The tool's path comes first in the vector because as_peer looks at argv[0] to decide
        // whether the emulator is needed.
        std::vector<std::string> argv{tool_path(), "--socket", daemon_->transfer, "door"};
        argv.insert(argv.end(), args.begin(), args.end());
        return apiutil_test::run_program(as_peer(p, argv));
    }
    // Whether the door exists, asked as root over the Unix socket.
    static bool door_exists(const std::string &id)
    {
        // Any code but 200 counts as "no such door", a failed curl run included. Asking as root
        // keeps the answer independent of the peer under test.
        return curl(kRoot, "/api/door/GetDoor?format=json", {"-d", "id=" + id}).code == 200;
    }
    static std::string door_name(const std::string &id)
    {
        apiutil_test::curl_answer a =
            curl(kRoot, "/api/door/GetDoor?format=simple", {"-d", "id=" + id});
        size_t at = a.body.find("door_name=\"");
        if (at == std::string::npos) return "";
        // 11 is the length of door_name=" with its quote. For door_name="Old" at position 0 the
        // value starts at 11, the next quote is at 14, and the 3 characters between them are
        // returned.
        at += 11;
        return a.body.substr(at, a.body.find('"', at) - at);
    }

    static Daemon *daemon_;
    static bool started_;
};

Daemon *DoorAccess::daemon_ = nullptr;
bool DoorAccess::started_ = false;

constexpr char kNoRoot[] = "switching users needs root; running as uid ";

TEST_F(DoorAccess, WritesOnlyForRootAndTheAdminGroupOnTheUnixSocket)
{
    // Checked before anything is created, as the skip leaves the test at once.
    if (geteuid() != 0) GTEST_SKIP() << kNoRoot << geteuid();
    gchar *image_dir = g_dir_make_tmp("door-access-XXXXXX", nullptr);
    ASSERT_NE(image_dir, nullptr);
    const std::string image = std::string(image_dir) + "/door.png";
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before the first upload.
    std::ofstream(image, std::ios::binary) << "\x89PNG not really";
    // g_dir_make_tmp makes a directory for its owner only. The upload's curl opens the image under
    // the peer's ids, so both the directory and the file have to be opened up.
    chmod(image_dir, 0755);
    chmod(image.c_str(), 0644);
    for (const Peer &peer : kPeers) {
        SCOPED_TRACE(peer.name);
        // Both numbers are needed: kNobody and kAdmin share a uid and get "acc-65534-65534" and
        // "acc-65534-100".
        const std::string id = "acc-" + std::to_string(peer.uid) + "-" + std::to_string(peer.gid);
        ASSERT_EQ(
            curl(kRoot, "/api/door/SetDoor?format=json", {"-d", "id=" + id, "-d", "name=Old"}).code,
            200);
        struct Step {
            const char *name;
            std::string path;
            std::vector<std::string> extra;
        };
        // Three ways to name the action: in the path, in the path with a form upload, and in a
        // JSON-RPC body. The deletion has to stay last, since the other two work on the door that
        // root has just set up.
        const Step writes[] = {
            {"SetDoor by path",
             "/api/door/SetDoor?format=json",
             {"-d", "id=" + id, "-d", "name=New"}},
            {"UploadDoorImage as a form upload",
             "/api/door/UploadDoorImage?format=json",
             {"-F", "id=" + id, "-F", "image=@" + image}},
            {"DeleteDoor in JSON-RPC",
             "/api/door",
             {"-d", "{\"jsonrpc\": \"2.0\", \"method\": \"DeleteDoor\", \"params\": {\"id\": \"" +
                        id + "\"}, \"id\": 1}"}},
        };
        for (const Step &step : writes) {
            SCOPED_TRACE(step.name);
            apiutil_test::curl_answer a = curl(peer, step.path, step.extra);
            // Curl's own exit status comes first: without a completed exchange the checks on the
            // answer would say nothing about access.
            ASSERT_EQ(a.run.status, 0) << a.run.err;
            if (peer.admin) {
                EXPECT_EQ(a.code, 200) << a.body;
                EXPECT_FALSE(has(a.body, "NotAuthorized")) << a.body;
            } else {
                // Only the body is checked for a refusal, not the HTTP code, so the same two
                // checks serve all three ways of calling.
                EXPECT_TRUE(has(a.body, "ter:NotAuthorized")) << a.body;
                EXPECT_TRUE(has(a.body, "Sender not authorized")) << a.body;
            }
        }
        // What happened to the door: changed and deleted by an admin, left
        // alone by anyone else.
        if (peer.admin) {
            EXPECT_FALSE(door_exists(id));
        } else {
            EXPECT_TRUE(door_exists(id));
            // SetDoor was tried with "New", so "Old" shows that the refused call changed nothing
            // before it was turned down.
            EXPECT_EQ(door_name(id), "Old");
            curl(kRoot, "/api/door/DeleteDoor?format=json", {"-d", "id=" + id});
        }
        // Reads for everyone.
        apiutil_test::curl_answer list = curl(peer, "/api/door/ListDoors?format=json", {"-d", ""});
        EXPECT_EQ(list.code, 200) << list.body;
        apiutil_test::curl_answer status = curl(peer, "/api/door/GetStatus?format=csv", {"-d", ""});
        EXPECT_EQ(status.code, 200) << status.body;
    }
    // The file goes first, because g_rmdir removes only an empty directory.
    g_unlink(image.c_str());
    g_rmdir(image_dir);
    g_free(image_dir);
}

// apiutil-call through the transfer socket: a refusal is a fault like any
// other, exit status 1 with reason and message on standard error.
TEST_F(DoorAccess, ApiutilCallThroughTheTransferSocket)
{
    if (geteuid() != 0) GTEST_SKIP() << kNoRoot << geteuid();
    for (const Peer &peer : kPeers) {
        SCOPED_TRACE(peer.name);
        const std::string id = "call-" + std::to_string(peer.uid) + "-" + std::to_string(peer.gid);
        // Root creates the door through the same tool and socket, which also shows that the path
        // works before a peer is refused on it.
        ASSERT_EQ(call(kRoot, {"SetDoor", "id=" + id, "name=Kept"}).status, 0);
        for (const char *format : {"json", "simple", "jsonrpc", "googlejson"}) {
            SCOPED_TRACE(format);
            Result get = call(peer, {"-f", format, "GetDoor", "id=" + id});
            EXPECT_EQ(get.status, 0) << get.err;
            // Repeated for each format on the same door; an admin's later rounds just set the same
            // name again.
            Result set = call(peer, {"-f", format, "SetDoor", "id=" + id, "name=Renamed"});
            if (peer.admin) {
                EXPECT_EQ(set.status, 0) << set.err;
            } else {
                EXPECT_EQ(set.status, 1) << set.out << set.err;
                // Nothing may reach standard output on a refusal, so a script reading it can't
                // take the fault for a result.
                EXPECT_EQ(set.out, "");
                EXPECT_TRUE(has(set.err, "Sender not authorized: Function 'SetDoor' not allowed "
                                         "for this caller"))
                    << set.err;
            }
        }
        Result del = call(peer, {"DeleteDoor", "id=" + id});
        EXPECT_EQ(del.status, peer.admin ? 0 : 1) << del.err;
        // The deletion went through the transfer socket and this question goes over HTTP, so it
        // also shows that both reach the same registry.
        EXPECT_EQ(door_exists(id), !peer.admin);
        if (!peer.admin) {
            EXPECT_EQ(door_name(id), "Kept");
            EXPECT_EQ(call(kRoot, {"DeleteDoor", "id=" + id}).status, 0);
        }
    }
}

// A TCP peer has no credentials: it reads, but writes nothing, root or not.
TEST_F(DoorAccess, TcpPeersOnlyRead)
{
    if (geteuid() != 0) GTEST_SKIP() << kNoRoot << geteuid();
    // Root is in the list to show that uid 0 gives no rights over TCP, though the same peer may
    // write over the Unix socket.
    for (const Peer &peer : {kRoot, kNobody}) {
        SCOPED_TRACE(peer.name);
        apiutil_test::curl_answer set =
            curl(peer, "/api/door/SetDoor?format=json", {"-d", "id=tcp-door"}, true);
        EXPECT_EQ(set.code, 400) << set.body;
        EXPECT_TRUE(has(set.body, "\"FaultCode\": \"ter:NotAuthorized\"")) << set.body;
        // Asked over the Unix socket, so the check doesn't depend on the connection that was
        // refused.
        EXPECT_FALSE(door_exists("tcp-door"));
        apiutil_test::curl_answer st =
            curl(peer, "/api/door/GetStatus?format=json", {"-d", ""}, true);
        EXPECT_EQ(st.code, 200) << st.body;
    }
}

// The documents mark exactly the three actions, with root's uid and the
// admin group, and pass the real validators.
TEST_F(DoorAccess, DocumentsMarkTheRestrictedActions)
{
    if (!g_file_test((npm_dir() + "/node_modules/.bin/redocly").c_str(), G_FILE_TEST_EXISTS))
        FAIL() << "the validators are missing: run scripts/deps.sh";
    std::string files[2];
    const char *names[2] = {"openapi.json", "openrpc.json"};
    for (int i = 0; i < 2; i++) {
        // Fetched without setpriv, so this test needs no root.
        Result r = apiutil_test::run_program(
            {"curl", "-sS", "--max-time", "20", "--unix-socket", daemon_->http,
             std::string("http://localhost/api/door/") + names[i]});
        ASSERT_EQ(r.status, 0) << r.err;
        files[i] = daemon_->dir + "/" + names[i];
        std::ofstream(files[i], std::ios::binary) << r.out;
    }
    // An action with either mark is printed, and printing needs both. If only the access entry or
    // only the examples are there, Python stops with an error and the status check below fails.
    static constexpr char script[] = R"(import json, sys
a = json.load(open(sys.argv[1]))
r = json.load(open(sys.argv[2]))
for p, item in a['paths'].items():
    x = item['post'].get('x-apiutil-access')
    ex = item['post']['responses']['400']['content']['application/json'].get('examples')
    if x or ex:
        print(item['post']['summary'], x['uids'], x['gids'], x['anyone'], list(ex))
for m in r['methods']:
    if 'x-apiutil-access' in m:
        print(m['name'], m['x-apiutil-access']['uids'], m['x-apiutil-access']['gids'])
)";
    Result out = apiutil_test::run_program({"python3", "-c", script, files[0], files[1]});
    ASSERT_EQ(out.status, 0) << out.err;
    // The whole output is compared, so a fourth marked action fails the test as much as a missing
    // one. The 100 is kAdminGid written out and must follow it.
    EXPECT_EQ(out.out, "SetDoor [0] [100] False ['NotAuthorized']\n"
                       "DeleteDoor [0] [100] False ['NotAuthorized']\n"
                       "UploadDoorImage [0] [100] False ['NotAuthorized']\n"
                       "door:SetDoor [0] [100]\n"
                       "door:DeleteDoor [0] [100]\n"
                       "door:UploadDoorImage [0] [100]\n");
    Result lint = apiutil_test::run_program(
        {npm_dir() + "/node_modules/.bin/redocly", "lint", "--format=stylish", files[0]});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    Result rpc =
        apiutil_test::run_program({"node", npm_dir() + "/describe-check.js", "openrpc", files[1]});
    EXPECT_EQ(rpc.status, 0) << rpc.out << rpc.err;
    // The 8 counts all methods of the document, restricted or not, so it changes whenever the
    // daemon gains or loses an action.
    EXPECT_EQ(rpc.out, "valid OpenRPC document: 8 methods\n") << rpc.err;
}

// The admin group by name, and one the group database does not know.
TEST(DoorAccessOptions, AdminGroupByNameOrRefused)
{
    struct Row {
        const char *name;
        // Null means that the name is looked up at run time, since it depends on who runs the
        // test.
        const char *group;
        bool starts;
    };
    const Row rows[] = {
        {"the group of this process, by name", nullptr, true},
        {"a number", "4242", true},
        {"no such group", "no-such-group-here", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string group = row.group ? row.group : "";
        if (!row.group) {
            struct group *g = getgrgid(getegid());
            if (!g) GTEST_SKIP() << "this process's group has no name";
            // Copied into the string at once, because getgrgid returns storage that a later call
            // may overwrite.
            group = g->gr_name;
        }
        // A daemon of its own for each row, apart from the one of the DoorAccess suite, because
        // the option is read at the start.
        Daemon d;
        bool started = d.start({"--admin-group", group});
        EXPECT_EQ(started, row.starts);
        if (started) {
            // It serves: reads stay open to everyone.
            apiutil_test::curl_answer a = apiutil_test::curl_exchange(
                "http://localhost/api/door/GetStatus?format=json", {"-d", ""}, d.http);
            EXPECT_EQ(a.code, 200) << a.body << a.run.err;
        }
        // Called for the refused start too: its result carries the exit status 2 and the message
        // on standard error.
        Result r = d.stop();
        if (row.starts) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(has(r.err, "door-registry: no such group 'no-such-group-here'")) << r.err;
        }
    }
}

} // namespace
