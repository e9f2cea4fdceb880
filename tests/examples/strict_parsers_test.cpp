// Strict, namespace-aware parsers of the Python standard library read every
// answer: xml.etree on each XML and SOAP answer of the example daemon (every
// action, faults included, with string lists), and on a small service of
// its own whose records nest a record of another namespace; json.loads and
// xml.etree on answers holding a stored text that is not valid UTF-8.  The
// Python scripts make the HTTP calls themselves and check what they parse.
#include "harness.h"

#include "apiutil.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

using namespace door_test;

namespace
{

// Helpers every script below starts with: calls over TCP (urllib) or over a
// Unix socket (a raw HTTP/1.0 exchange), and namespace names.
constexpr const char kPrelude[] = R"(import json, socket, sys, urllib.error, urllib.request
import xml.etree.ElementTree as ET
ENV = "{http://www.w3.org/2003/05/soap-envelope}"
XSI = "{http://www.w3.org/2001/XMLSchema-instance}"

def tcp(base, path, data=None, headers={}):
    req = urllib.request.Request(base + path, data=data, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()

def unix(sock_path, path, data=b""):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(sock_path)
    s.sendall(("POST %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (path, len(data))).encode()
              + data)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body

# The answer's record element: the root in XML, the Body's child in SOAP.
def record(fmt, body):
    root = ET.fromstring(body)
    if fmt == "xml":
        return root
    assert root.tag == ENV + "Envelope", root.tag
    parts = list(root.find(ENV + "Body"))
    assert len(parts) == 1, parts
    return parts[0]
)";

// Every action of the example daemon, in both XML formats, over TCP.
constexpr const char kDoorScript[] = R"(
base = sys.argv[1]
NS = "{http://www.example.com/door-registry/1.0}"
def door_call(action, fmt, data, headers={}):
    status, body = tcp(base, "/api/door/%s?format=%s" % (action, fmt), data, headers)
    return status, record(fmt, body)

boundary = "strictparsers"
upload = ("--%s\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nsp-1\r\n"
          "--%s\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n\x89PNG\r\n"
          "--%s--\r\n" % (boundary, boundary, boundary)).encode("latin-1")
calls = [
    ("SetDoor", json.dumps({"id": "sp-1", "name": "North & <main>", "tags": ["alpha", 'beta "b"'],
                            "location": {"building": "HQ", "floor": 3}}).encode(),
     {"Content-Type": "application/json"}),
    ("GetDoor", b"id=sp-1", {}),
    ("ListDoors", b"tag=alpha", {}),
    ("UploadDoorImage", upload, {"Content-Type": "multipart/form-data; boundary=" + boundary}),
    ("GetDoorImage", b"id=sp-1", {}),
    ("WaitForChange", b"since=0&timeout=1", {}),
    ("GetStatus", b"", {}),
    ("DeleteDoor", b"id=sp-1", {}),
    ("GetDoor", b"id=sp-1", {}),
]
for fmt in ("xml", "soap"):
    q = "" if fmt == "xml" else NS
    # The door is made again for each format; the deletion ends each round.
    for action, data, headers in calls:
        status, rec = door_call(action, fmt, data, headers)
        if action == "GetDoor" and data == b"id=sp-1" and status != 200:
            assert rec.tag in ("Fault", NS + "Fault"), (fmt, action, rec.tag)
            continue
        assert status == 200, (fmt, action, status, ET.tostring(rec))
        assert rec.tag == q + action + "Response", (fmt, action, rec.tag)
        if action in ("SetDoor", "GetDoor"):
            door = rec.find(q + "door")
            assert door.get("id") == "sp-1", ET.tostring(door)
            assert door.find(q + "name").text == "North & <main>", ET.tostring(door)
            tags = [t.text for t in door.findall(q + "tags")]
            assert tags == ["alpha", 'beta "b"'], tags
            assert door.find(q + "location/" + q + "floor").text == "3"
        if action == "ListDoors":
            assert [d.get("id") for d in rec.findall(q + "doors")] == ["sp-1"], ET.tostring(rec)
        if action == "GetStatus":
            assert rec.find(q + "doors").text == "1", ET.tostring(rec)
    status, fault = door_call("GetDoor", fmt, b"id=missing")
    assert status != 200 and fault.find("{*}FaultCode") is not None, ET.tostring(fault)
print("ok")
)";

// A record of another namespace inside the answer, alone and in an array,
// each with string lists.
struct Lock {
    // Number of strings in codes; its entry in kLockFields stands right before that of the list.
    int32_t ncodes;
    char **codes;
};
// The layout behind GetPanelResponse. It holds the other namespace's record in both forms: one
// through the lock pointer, and nspares of them in a row at spares.
struct Panel {
    char *name;
    int32_t ntags;
    char **tags;
    Lock *lock;
    int32_t nspares;
    Lock *spares;
};

// The two records differ in namespace URI as well as prefix. The script matches on the URIs, so
// those must agree with PN and LK there.
constexpr api_namespace kPanelNs = {"pn", "urn:example:panels", "1.0"};
constexpr api_namespace kLockNs = {"lk", "urn:example:locks", "1.0"};

// The names are the element names the script looks up, not the member names: the list codes is
// answered as repeated "code" elements.
constexpr api_field_info kLockFields[] = {
    {"ncodes", offsetof(Lock, ncodes), API_TYPE_COUNT, nullptr},
    {"code", offsetof(Lock, codes), API_TYPE_STRINGLIST, nullptr},
};
// The 2 is the number of entries in kLockFields and has to be changed along with them.
constexpr api_struct_info kLockInfo = {"Lock", &kLockNs, sizeof(Lock), 2, kLockFields};
// lock and spare have the same type and the same record info. What sets them apart in the table is
// the count entry right before spare, so the order of the entries matters.
constexpr api_field_info kPanelFields[] = {
    {"name", offsetof(Panel, name), API_TYPE_STRING, nullptr},
    {"ntags", offsetof(Panel, ntags), API_TYPE_COUNT, nullptr},
    {"tag", offsetof(Panel, tags), API_TYPE_STRINGLIST, nullptr},
    {"lock", offsetof(Panel, lock), API_TYPE_STRUCT, &kLockInfo},
    {"nspares", offsetof(Panel, nspares), API_TYPE_COUNT, nullptr},
    {"spare", offsetof(Panel, spares), API_TYPE_STRUCT, &kLockInfo},
};
// A request without parameters: size 0 and no fields. _panel_get accordingly never looks at
// request_data.
constexpr api_struct_info kPanelInInfo = {"GetPanel", &kPanelNs, 0, 0, nullptr};
constexpr api_struct_info kPanelOutInfo = {"GetPanelResponse", &kPanelNs, sizeof(Panel), 6,
                                           kPanelFields};

// Answers the same panel each time. The data is static because the response record merely points
// at it, and those pointers must stay valid after the handler returns. The const_casts are there
// because the records hold char pointers; the handler does not write through them.
int _panel_get(apireq *req)
{
    static char *tags[] = {const_cast<char *>("front"), const_cast<char *>("a<b")};
    static char *codes[] = {const_cast<char *>("1234"), const_cast<char *>("5678")};
    static char *spare_codes[] = {const_cast<char *>("0000")};
    static Lock lock = {2, codes};
    // Lists of different lengths, one code and then two, so a reader that mixed up the counts of
    // the array's elements would be noticed.
    static Lock spares[] = {{1, spare_codes}, {2, codes}};
    // The cast relies on kPanelEntries pairing this handler with kPanelOutInfo, whose size is
    // sizeof(Panel).
    auto *out = static_cast<Panel *>(req->response_data);
    *out = {const_cast<char *>("Panel"), 2, tags, &lock, 2, spares};
    return API_RESULT_RESPOND;
}

// A note keeps whatever bytes it was given (the simple format does not
// check them) and answers them back, as a text, in a list and as an
// attribute.
struct Note {
    char *text;
};
struct NoteAnswer {
    char *id;
    char *text;
    int32_t nlines;
    char **lines;
};
// The single request field, filled from the percent-encoded form body that kBadTextScript sends.
constexpr api_field_info kNoteFields[] = {
    {"text", offsetof(Note, text), API_TYPE_STRING, nullptr},
};
// The flag on id makes it an attribute of the record, which the script reads with rec.get("id");
// text and line are child elements. One stored text thus passes through the writing of attributes,
// elements and list items.
constexpr api_field_info kNoteAnswerFields[] = {
    {"id", offsetof(NoteAnswer, id), API_TYPE_STRING | API_FIELD_ATTRIBUTE, nullptr},
    {"text", offsetof(NoteAnswer, text), API_TYPE_STRING, nullptr},
    {"nlines", offsetof(NoteAnswer, nlines), API_TYPE_COUNT, nullptr},
    {"line", offsetof(NoteAnswer, lines), API_TYPE_STRINGLIST, nullptr},
};
constexpr api_struct_info kNoteInfo = {"Note", &kPanelNs, sizeof(Note), 1, kNoteFields};
constexpr api_struct_info kNoteAnswerInfo = {"NoteResponse", &kPanelNs, sizeof(NoteAnswer), 4,
                                             kNoteAnswerFields};

// The text is not copied: id, text and the one list item all point at the request's own string.
int _panel_note(apireq *req)
{
    auto *in = static_cast<Note *>(req->request_data);
    auto *out = static_cast<NoteAnswer *>(req->response_data);
    // The list of one pointer is allocated from the request's memory, not on the stack, because it
    // is still needed after the handler has returned. Nothing here frees it.
    auto **lines = static_cast<char **>(nb_malloc(&req->mem, sizeof(char *)));
    if (!lines) return API_RESULT_SERVER_ERROR;
    lines[0] = in->text;
    *out = {in->text, in->text, 1, lines};
    return API_RESULT_RESPOND;
}

// Each entry ties an action name to its request record, its response record and its handler, so
// the casts in a handler must match the records named beside it. The entry of null pointers marks
// the end.
constexpr api_action_entry kPanelEntries[] = {
    {"GetPanel", &kPanelInInfo, &kPanelOutInfo, _panel_get},
    {"Note", &kNoteInfo, &kNoteAnswerInfo, _panel_note},
    {nullptr, nullptr, nullptr, nullptr},
};
constexpr api_action_table kPanelTable = {&kPanelNs, kPanelEntries};

// Record elements are looked up without a namespace in XML and with one in SOAP, which is what q
// is for, while the string list items are looked up with theirs in both formats.
constexpr const char kPanelScript[] = R"(
sock = sys.argv[1]
PN = "{urn:example:panels}"
LK = "{urn:example:locks}"
for fmt in ("xml", "soap"):
    status, body = unix(sock, "/api/panel/GetPanel?format=" + fmt)
    assert status == 200, (status, body)
    rec = record(fmt, body)
    q = PN if fmt == "soap" else ""
    assert rec.tag == q + "GetPanelResponse", rec.tag
    # List items carry their record's namespace, bound in the document.
    assert [t.text for t in rec.findall(PN + "tag")] == ["front", "a<b"], body
    lock = rec.find(q + "lock")
    assert [c.text for c in lock.findall(LK + "code")] == ["1234", "5678"], body
    spares = [[c.text for c in s.findall(LK + "code")] for s in rec.findall(q + "spare")]
    assert spares == [["0000"], ["1234", "5678"]], body
print("ok")
)";

// A stored text that is not UTF-8, read back in JSON and both XML formats:
// each ill-formed part is one U+FFFD, as Python's own decoder counts them.
constexpr const char kBadTextScript[] = R"(
sock = sys.argv[1]
sent = b"Caf\xe9 \xc3\xa9 \xed\xa0\x80 \xf0\x9f\x98 ok\x01"
R = "\ufffd"
want = "Caf" + R + " \u00e9 " + R * 3 + " " + R + " ok"
assert sent.decode("utf-8", "replace")[:-1] == want
body = b"text=" + b"".join(b"%%%02X" % c for c in sent)
status, answer = unix(sock, "/api/panel/Note?format=json", body)
assert status == 200, (status, answer)
note = json.loads(answer)
assert note["text"] == want + "\x01", ascii(note["text"])
assert note["line"] == [want + "\x01"], ascii(note["line"])
for fmt in ("xml", "soap"):
    status, answer = unix(sock, "/api/panel/Note?format=" + fmt, body)
    assert status == 200, (status, answer)
    rec = record(fmt, answer)
    # XML 1.0 has no form for the control character: it is U+FFFD too.
    assert rec.get("id") == want + R, ascii(rec.get("id"))
    assert rec.find("{*}text").text == want + R, ascii(rec.find("{*}text").text)
    assert rec.find("{urn:example:panels}line").text == want + R
print("ok")
)";

// The prelude goes first because the scripts use its imports, record() and the tcp() and unix()
// calls. The argument arrives as sys.argv[1]: a base URL for the door script, a socket path for
// the panel ones.
Result run_python(const std::string &dir, const char *script, const std::string &arg)
{
    std::string path = dir + "/check.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python3 reads it.
    std::ofstream(path) << kPrelude << script;
    return run({"python3", path, arg});
}

TEST(StrictParsers, XmlAndSoapOfEveryDoorAction)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    Result r = run_python(d.dir, kDoorScript, d.tcp_url);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A failed assert in the script shows in the status above; the "ok" shows that it ran through
    // to its last line.
    EXPECT_EQ(r.out, "ok\n");
    // Asked before stop(), which ends the daemon on purpose: none of the calls may have brought it
    // down.
    EXPECT_FALSE(d.ended());
    d.stop();
}

// The panel service on a Unix socket of a temporary directory, with the
// main loop on a thread of its own.
class PanelService : public ::testing::Test
{
  protected:
    // The handler is added before the server starts, and the loop is created after that. An ASSERT
    // that fails on the way leaves the later members null, and TearDown, which runs even then,
    // goes by those.
    void SetUp() override
    {
        ASSERT_FALSE(tree.path.empty());
        dir = tree.path;
        sock = tree.file("panel.sock");
        server = api_uds_http_server_create(dir.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(server, nullptr);
        // The table is constexpr but the handler's data argument is not const, hence the cast.
        api_request_add_handler(server, "/api/panel", api_default_service_handler,
                                const_cast<api_action_table *>(&kPanelTable));
        ASSERT_EQ(api_server_start(server, 2), server);
        loop = g_main_loop_new(nullptr, FALSE);
        loop_thread = std::thread([this] { g_main_loop_run(loop); });
    }

    void TearDown() override
    {
        // A loop that is set also means a thread to join, since SetUp starts the thread right
        // after creating the loop.
        if (loop) {
            // Quit from inside the loop, so a quit before it runs is not lost.
            g_idle_add(
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop *>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
            // The join comes before the unref because the thread is inside g_main_loop_run until
            // the quit takes effect. The server is taken down last, when the loop no longer runs.
            loop_thread.join();
            g_main_loop_unref(loop);
        }
        if (server) api_server_done(server);
    }

    // Declared first and so destroyed last, after TearDown has finished with the server whose
    // socket lies in this directory.
    apiutil_test::temp_tree tree{"strict-parsers"};
    std::string dir, sock;
    api_server *server = nullptr;
    GMainLoop *loop = nullptr;
    std::thread loop_thread;
};

TEST_F(PanelService, NestedRecordOfAnotherNamespace)
{
    Result r = run_python(dir, kPanelScript, sock);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

// The script sends the bytes percent-encoded in a form body, so they reach _panel_note as they are
// and the replacement shows up in the answers.
TEST_F(PanelService, StoredTextThatIsNotUtf8)
{
    Result r = run_python(dir, kBadTextScript, sock);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

} // namespace
