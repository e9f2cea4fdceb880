// The HTTP client against a real HTTP server: Python's http.server parses
// the heads the client writes and echoes what it understood as JSON, which
// the client decodes into a record.

#include "client_fixture.h"
#include "service.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>

#include <string>

namespace
{

using clitest::Echo;
using clitest::request;

// Serves `count` requests, then exits by itself.  The answer's text is
// "<method> <path> <Host> <Content-Type> <body>", its count the body length.
constexpr char kServer[] = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def do_POST(self):
        n = int(self.headers.get('Content-Length', 0))
        body = self.rfile.read(n).decode()
        text = ' '.join([self.command, self.path, self.headers.get('Host', '-'),
                         self.headers.get('Content-Type', '-'), body])
        out = json.dumps({'text': text, 'count': n}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST
    do_PUT = do_POST
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
s.timeout = 20
print(s.server_address[1], flush=True)
for _ in range(int(sys.argv[1])):
    s.handle_request()
)PY";

// Starts the server as a child process, reads its port from the pipe, sends one request per row
// and then collects the exit status. The number of requests sent must match the number the server
// was told to serve.
TEST(PythonPeer, ARealHttpServerUnderstandsTheHeads)
{
    // Used only to decide whether to skip. The returned string is allocated and has to be freed
    // with g_free, and the spawn below searches the path again itself.
    char *python = g_find_program_in_path("python3");
    if (!python) GTEST_SKIP() << "python3 not installed";
    g_free(python);

    struct row {
        const char *name;
        const char *method; // null: POST
        const char *path;   // endpoint path
        const char *body;
        const char *expected_text; // with PORT for the port
    };
    // The server writes "-" for a header that was not sent, so the GET row proves that
    // Content-Type was left out. That row's text ends in a space because its empty body is joined
    // on last.
    static constexpr row kRows[] = {
        {"POST with a JSON body", nullptr, "/api/cli", "{\"Echo\": {}}",
         "POST /api/cli 127.0.0.1:PORT application/json {\"Echo\": {}}"},
        {"GET without length and type", "GET", "/api/cli?format=json", "",
         "GET /api/cli?format=json 127.0.0.1:PORT - "},
        {"PUT with a simple body", "PUT", "/x", "format=simple&action=Echo\ntext=\"a\"\n",
         "PUT /x 127.0.0.1:PORT application/json format=simple&action=Echo\ntext=\"a\"\n"},
    };
    // Derived from the table, so that a new row raises the server's count with it. If fewer
    // requests arrived, the server would wait out its own 20 seconds for each one missing.
    const std::string count = std::to_string(std::size(kRows));
    // With -c, Python sees "-c" as sys.argv[0] and the count as sys.argv[1]. The final null ends
    // the list for the spawn call.
    const char *argv[] = {"python3", "-c", kServer, count.c_str(), nullptr};
    GPid pid = 0;
    int out_fd = -1;
    GError *error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would detach the child, and the waitpid at the end
    // could not fetch its status. Only standard output is piped.
    ASSERT_TRUE(g_spawn_async_with_pipes(
        nullptr, const_cast<char **>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        &pid, nullptr, &out_fd, nullptr, &error))
        << (error ? error->message : "");
    std::string port;
    char c;
    // The server prints the port after it has bound and begun to listen, so once the line is read
    // a connection can succeed. If the child dies early, read returns 0 and the port stays empty.
    while (read(out_fd, &c, 1) == 1 && c != '\n')
        port += c;
    close(out_fd);
    ASSERT_FALSE(port.empty());

    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        request req;
        apireq_set_timeout(req.get(), 10);
        // Null for the first row, where the client must choose POST by itself.
        req->method = const_cast<char *>(r.method);
        req->request_buf = nb_strdup(&req->mem, r.body);
        req->request_len = static_cast<int32_t>(strlen(r.body));
        std::string endpoint = "http://127.0.0.1:" + port + r.path;
        api_client_call_device(req.get(), endpoint.c_str(), nullptr);
        // EXPECT, not ASSERT: the server must still get every request to end.
        EXPECT_EQ(req->api_error, API_ERR_NONE);
        // Zeroed, so that after a failed call or decode text is null and the row is left before
        // the comparison, while the loop goes on to the next request.
        Echo got{};
        api_client_call_decode(req.get(), &got, &clitest::kEchoOutInfo);
        EXPECT_EQ(req->api_error, API_ERR_NONE) << req.answer();
        if (!got.text) continue;
        std::string expected = r.expected_text;
        // Each expected text must contain PORT: find would otherwise return npos, and replace
        // throws for a position beyond the end.
        expected.replace(expected.find("PORT"), 4, port);
        EXPECT_STREQ(got.text, expected.c_str());
        // The method is tested for null before strcmp reads it. GET sends no Content-Length, which
        // the server counts as 0; the first row's {"Echo": {}} gives 12.
        EXPECT_EQ(got.count, r.method && strcmp(r.method, "GET") == 0
                                 ? 0
                                 : static_cast<int32_t>(strlen(r.body)));
    }
    int status = 0;
    // Blocks until the server has handled its count and exits. A Python exception at its top level
    // would show up as a non-zero status.
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
