// The request worker on a real socket pair, without a listener: the head
// reader and its bounds, the prefix routing, the handler chain and the
// handling of every result code.
#include "fixture.h"
#include "foundation/foundation.h"

#include "request/request.h"

using namespace srvtest;

namespace
{

// A request as the Unix-socket listener makes it, reading from one end of a
// socket pair; the test writes on the other end.
struct Pair {
    // If socketpair fails, the constructor returns early and both members keep these defaults, so
    // the destructor has nothing to free or close.
    int peer = -1;
    apireq *req = nullptr;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        peer = sv[1];
        req = apireq_new();
        // From here on this end belongs to the request: Pair keeps no copy of the descriptor, and
        // its destructor closes only the peer end.
        req->fd = sv[0];
        req->conn_flags = API_CONN_HTTP;
        set_timeouts(peer);
    }
    ~Pair()
    {
        // After take() the pointer is null and this step is skipped, so a request the worker has
        // released is not freed a second time.
        if (req) apireq_free(req);
        if (peer >= 0) close(peer);
    }
    // Hands the request to code that releases it.
    apireq *take() { return std::exchange(req, nullptr); }
};

// What a handler saw, copied into strings because the worker may have released the request, and
// the text in it, by the time the test checks.
struct Seen {
    int calls = 0;
    std::string path, env, body, method;
};

// Records the request and writes nothing, so a test that reaches this handler expects an empty
// answer. Null fields are stored as "(null)", which keeps a missing path or option string apart
// from an empty one.
int capture_handler(apireq *req, api_server *, void *data)
{
    auto *seen = static_cast<Seen *>(data);
    ++seen->calls;
    seen->path = req->path ? req->path : "(null)";
    seen->env = req->http_env ? req->http_env : "(null)";
    seen->method = req->method ? req->method : "(null)";
    // Copied by length and not as a C string, so a NUL byte in the body would not end the copy. A
    // null buffer gives an empty body.
    seen->body.assign(req->request_buf ? req->request_buf : "",
                      req->request_buf ? static_cast<size_t>(req->request_len) : 0);
    return API_RESULT_DONE;
}

// A bare server record: handler table only, no listener and no pool.
struct BareServer {
    api_server *server = static_cast<api_server *>(g_malloc0(sizeof(api_server)));
    ~BareServer() { api_server_done(server); }
};

// Feeds bytes to the worker and returns what it wrote back.
std::string handle(api_server *server, const std::string &bytes, bool shut_wr = true)
{
    Pair p;
    // The bytes are written before the worker runs on this same thread, so they have to fit into
    // the socket buffer. Tests with larger input write from a second thread.
    write_all(p.peer, bytes);
    if (shut_wr) shutdown(p.peer, SHUT_WR);
    // The worker releases the request unless a handler keeps it, which is why ownership is given
    // up with take() first. What it wrote stays readable on the peer end afterwards.
    api_handle_request(p.take(), server);
    return read_all(p.peer);
}

TEST(Worker, RoutesByPathAndPrefix)
{
    struct Row {
        const char *name;
        const char *target;
        // Picks which of the two recorders is checked; null also means that the two fields below
        // are not looked at.
        const char *expect_handler; // registered path that gets it, or null for the 404 page
        const char *expect_path;
        const char *expect_env;
    };
    // The path reaches the handler whole, while the options are rebuilt: the format first, then
    // the action, then what followed the format. For "/svc/api/GetItem?x=1&format=csv&y=2" that
    // gives "format=csv&action=GetItem&y=2", and x=1, which stood before the format, is gone. The
    // action is the first segment behind the registered path, so "/svc/api/a/b/c" gives "a". With
    // nothing left to append, the "&" behind the action stays at the end.
    static constexpr Row rows[] = {
        {"exact match keeps options", "/svc/api?format=json", "/svc/api", "/svc/api",
         "format=json"},
        {"prefix names the action", "/svc/api/GetItem?format=json&x=1", "/svc/api",
         "/svc/api/GetItem", "format=json&action=GetItem&x=1"},
        {"only the next segment is the action", "/svc/api/GetItem/extra", "/svc/api",
         "/svc/api/GetItem/extra", "action=GetItem&"},
        {"options before format are dropped", "/svc/api/GetItem?x=1&format=csv&y=2", "/svc/api",
         "/svc/api/GetItem", "format=csv&action=GetItem&y=2"},
        {"format last", "/svc/api/GetItem?x=1&format=csv", "/svc/api", "/svc/api/GetItem",
         "format=csv&action=GetItem&"},
        {"no format keeps options behind the action", "/svc/api/GetItem?x=1&y=2", "/svc/api",
         "/svc/api/GetItem", "action=GetItem&x=1&y=2"},
        {"trailing slash gives an empty action", "/svc/api/", "/svc/api", "/svc/api/", "action=&"},
        {"shorter registered path", "/svc/Other?format=json", "/svc", "/svc/Other",
         "format=json&action=Other&"},
        {"sibling segment goes to the shorter path", "/svc/apix/Y", "/svc", "/svc/apix/Y",
         "action=apix&"},
        {"three segments up", "/svc/api/a/b/c", "/svc/api", "/svc/api/a/b/c", "action=a&"},
        {"no handler anywhere", "/other", nullptr, nullptr, nullptr},
        {"no slash at all", "other", nullptr, nullptr, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        // Both paths are registered in every row, the shorter one first, so the rows show that the
        // longest matching path wins and not the first registered. "/svc/apix/Y" must not match
        // "/svc/api", as a match ends at a slash.
        Seen svc, api;
        api_request_add_handler(bs.server, "/svc", capture_handler, &svc);
        api_request_add_handler(bs.server, "/svc/api", capture_handler, &api);
        std::string got =
            handle(bs.server, std::string("GET ") + row.target + " HTTP/1.0\r\nHost: x\r\n\r\n");
        if (!row.expect_handler) {
            EXPECT_EQ(got, kPage404);
            EXPECT_EQ(svc.calls + api.calls, 0);
            // The remaining checks compare with the row's path and options, which are null here.
            continue;
        }
        EXPECT_EQ(got, "");
        Seen &seen = strcmp(row.expect_handler, "/svc") == 0 ? svc : api;
        // Together with the next check this proves that the other handler was not called: one call
        // in total, and it is the expected one's.
        EXPECT_EQ(svc.calls + api.calls, 1);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.path, row.expect_path);
        EXPECT_EQ(seen.env, row.expect_env);
        EXPECT_EQ(seen.method, "GET");
    }
}

// HEAD asks for no action: no handler of an action or service path runs,
// whatever the path; a path no handler serves gets the head of its 404.
TEST(Worker, HeadRunsNoHandler)
{
    const std::string page404(kPage404);
    // The four added bytes keep the blank line that ends the head, so only the page's body is cut
    // off.
    const std::string head404 = page404.substr(0, page404.find("\r\n\r\n") + 4);
    struct Row {
        const char *name;
        const char *request;
        std::string expect;
    };
    // An empty expected answer marks the row in which the handler runs, since capture_handler
    // writes nothing. The check on the call count below relies on that.
    const Row rows[] = {
        {"service path", "HEAD /svc/api HTTP/1.0\r\n\r\n", kPage405},
        {"action in the path", "HEAD /svc/api/DeleteItem?id=x HTTP/1.0\r\n\r\n", kPage405},
        {"action in the options", "HEAD /svc/api?action=DeleteItem HTTP/1.0\r\n\r\n", kPage405},
        {"no handler", "HEAD /other HTTP/1.0\r\n\r\n", head404},
        {"GET still runs", "GET /svc/api HTTP/1.0\r\n\r\n", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        Seen api;
        api_request_add_handler(bs.server, "/svc/api", capture_handler, &api);
        EXPECT_EQ(handle(bs.server, row.request), row.expect);
        EXPECT_EQ(api.calls, row.expect.empty() ? 1 : 0);
    }
}

// A handler finds the request's headers whatever the routing did to the
// options: also after the path named the action and the worker wrote the
// options anew, where the parser must see a multipart form by its type.
int header_handler(apireq *req, api_server *, void *data)
{
    auto *seen = static_cast<std::vector<std::string> *>(data);
    // The names differ in case from the "Content-Type" and "Host" that the test sends, so the
    // lookup has to ignore case. Their order fixes the order of the entries the test compares.
    for (const char *name : {"X-Tag", "content-type", "host"}) {
        const char *v = apireq_get_header(req, name);
        seen->push_back(v ? v : "(null)");
    }
    seen->push_back(req->http_env ? req->http_env : "(null)");
    return API_RESULT_DONE;
}

TEST(Worker, HeadersAreFoundAfterThePathNamedTheAction)
{
    struct Row {
        const char *name;
        const char *target;
        const char *env; // the options the handler sees
    };
    // The options are rewritten only when the path names the action, so the two exact paths keep
    // theirs, or null when there are none. An absent and an empty option string both end as
    // "action=GetItem&". In the last row "HTTP/1.0" directly behind the question mark must stay an
    // option and not be taken for the version.
    static constexpr Row rows[] = {
        {"exact path with options", "/svc/api?format=json", "format=json"},
        {"exact path without options", "/svc/api", "(null)"},
        {"action named by the path, options with a format", "/svc/api/GetItem?format=json&x=1",
         "format=json&action=GetItem&x=1"},
        {"action named by the path, options without a format", "/svc/api/GetItem?x=1",
         "action=GetItem&x=1"},
        {"action named by the path, no options", "/svc/api/GetItem", "action=GetItem&"},
        {"action named by the path, empty options", "/svc/api/GetItem?", "action=GetItem&"},
        {"options that look like the request line", "/svc/api/GetItem?HTTP/1.0",
         "action=GetItem&HTTP/1.0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        std::vector<std::string> seen;
        api_request_add_handler(bs.server, "/svc/api", header_handler, &seen);
        // The two blanks before "t1" are sent on purpose: the handler must get the value without
        // them.
        std::string got = handle(bs.server, std::string("POST ") + row.target +
                                                " HTTP/1.0\r\nHost: h\r\nX-Tag:  t1\r\n"
                                                "Content-Type: multipart/form-data; boundary=b\r\n"
                                                "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(got, "");
        EXPECT_EQ(seen, (std::vector<std::string>{"t1", "multipart/form-data; boundary=b", "h",
                                                  row.env}));
    }
}

TEST(Worker, ReadsAndSplitsTheHead)
{
    struct Row {
        const char *name;
        std::string input;
        // False where the reader has to finish by itself: the client keeps the connection open, so
        // a reader that waited for the end of the stream after a complete request would hang until
        // a timeout. True where the input stops short or the outcome must not depend on more
        // bytes.
        bool shut_wr;
        apiutil::head_status status;
        const char *path;
        const char *env;
        std::string body;
    };
    const std::string big(10000, 'b');
    // A literal with NUL bytes inside, without its terminator.
    auto bytes = [](const auto &literal) { return std::string(literal, sizeof literal - 1); };
    // The statuses keep apart what went wrong. A head that is incomplete or holds a NUL byte is
    // malformed, while a NUL byte in the body is plain data. A length that is negative, empty, not
    // a number or given twice with different values is bad_length, but a string of digits too long
    // for any integer type is too_large. Extra bytes are cut off: a length of 2 with "hiEXTRA"
    // behind the head gives "hi".
    const Row rows[] = {
        {"get without body", "GET /p?a=1 HTTP/1.0\r\n\r\n", false, apiutil::head_status::ok, "/p",
         "a=1", ""},
        {"body with the head", "POST /p HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", false,
         apiutil::head_status::ok, "/p", nullptr, "hello"},
        {"body beyond the head buffer", "POST /p HTTP/1.0\r\ncontent-length: 10000\r\n\r\n" + big,
         false, apiutil::head_status::ok, "/p", nullptr, big},
        {"body cut short by the client is never taken for the body",
         "POST /p HTTP/1.0\r\nContent-Length: 9000\r\n\r\nabc", true,
         apiutil::head_status::truncated, "/p", nullptr, ""},
        {"body beyond the declared length is not read",
         "POST /p HTTP/1.0\r\nContent-Length: 4100\r\n\r\n" + std::string(4200, 'x'), false,
         apiutil::head_status::ok, "/p", nullptr, std::string(4100, 'x')},
        {"bytes beyond the declared length that came with the head are not body",
         "POST /p HTTP/1.0\r\nContent-Length: 2\r\n\r\nhiEXTRA", false, apiutil::head_status::ok,
         "/p", nullptr, "hi"},
        {"half a head, then the client closes", "GET /p HTTP/1.0\r\nHost:", true,
         apiutil::head_status::malformed, nullptr, nullptr, ""},
        {"request line without a space", "GARBAGE\r\n\r\n", true, apiutil::head_status::malformed,
         nullptr, nullptr, ""},
        {"target without version", "GET /p\r\n\r\n", true, apiutil::head_status::ok, "/p", nullptr,
         ""},
        {"negative length", "POST /p HTTP/1.0\r\nContent-Length: -5\r\n\r\n", true,
         apiutil::head_status::bad_length, "/p", nullptr, ""},
        {"length not a number", "POST /p HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n", true,
         apiutil::head_status::bad_length, "/p", nullptr, ""},
        {"empty length", "POST /p HTTP/1.0\r\nContent-Length:\r\n\r\n", true,
         apiutil::head_status::bad_length, "/p", nullptr, ""},
        {"two different lengths",
         "POST /p HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true,
         apiutil::head_status::bad_length, "/p", nullptr, ""},
        {"length beyond the body bound",
         "POST /p HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", true,
         apiutil::head_status::too_large, "/p", nullptr, ""},
        {"NUL byte inside the head", bytes("GET /p\0x HTTP/1.0\r\n\r\n"), true,
         apiutil::head_status::malformed, nullptr, nullptr, ""},
        {"NUL byte in a header value", bytes("GET /p HTTP/1.0\r\nX: a\0b\r\n\r\n"), true,
         apiutil::head_status::malformed, nullptr, nullptr, ""},
        {"NUL byte in the body is data", bytes("POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\na\0b"),
         false, apiutil::head_status::ok, "/p", nullptr, std::string("a\0b", 3)},
        {"chunked body",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
         apiutil::head_status::bad_framing, "/p", nullptr, ""},
        {"coded and chunked", "POST /p HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n", true,
         apiutil::head_status::bad_framing, "/p", nullptr, ""},
        {"identity is no coding",
         "POST /p HTTP/1.1\r\nTransfer-Encoding:  Identity \r\nContent-Length: 2\r\n\r\nhi", false,
         apiutil::head_status::ok, "/p", nullptr, "hi"},
        {"head beyond the head bound",
         "GET /p HTTP/1.0\r\nX: " + std::string(70 * 1024, 'h') + "\r\n\r\n", false,
         apiutil::head_status::too_large, nullptr, nullptr, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        // Writing runs beside reading because the largest head, over 70 KiB, may not fit into the
        // socket buffer. Without the thread the write could block before the reader starts.
        std::thread writer([&] {
            write_all(p.peer, row.input);
            if (row.shut_wr) shutdown(p.peer, SHUT_WR);
        });
        apiutil::head_status status = apiutil::read_http_head(p.req);
        // Unblock a writer that the reader stopped listening to.
        shutdown(p.req->fd, SHUT_RD);
        // The thread uses p and row by reference, so it has to end before this round of the loop
        // does, and before any ASSERT below can leave the test.
        writer.join();
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(row.status));
        // Path, options and body are compared only for a head that was accepted.
        if (status == apiutil::head_status::ok) {
            ASSERT_NE(p.req->path, nullptr);
            EXPECT_STREQ(p.req->path, row.path);
            // EXPECT_STREQ takes two null pointers as equal and a null and an empty string as
            // different, so a row with null demands that no options were set at all.
            EXPECT_STREQ(p.req->http_env, row.env);
            ASSERT_NE(p.req->request_buf, nullptr);
            EXPECT_EQ(std::string(p.req->request_buf, p.req->request_len), row.body);
            // The body is followed by a NUL byte that request_len does not count, so code that
            // treats it as a C string stops at its end.
            EXPECT_EQ(p.req->request_buf[p.req->request_len], '\0');
        }
        if (status == apiutil::head_status::too_large ||
            status == apiutil::head_status::bad_length) {
            // Only the head buffer: the declared body was never allocated.
            EXPECT_EQ(p.req->mem.allocs, 1);
        }
    }
}

// Bytes the request's pool holds in all its blocks.
size_t pool_bytes(const apireq *req)
{
    size_t n = 0;
    for (const nbmem_block *b = req->mem.head; b; b = b->next)
        n += b->size;
    return n;
}

// The body's room follows the bytes that arrived, never the announced
// length: an announced length costs the peer nothing to send.
TEST(Worker, BodyRoomFollowsTheBytes)
{
    struct Row {
        const char *name;
        std::string input;
        apiutil::head_status status;
        // An upper bound and not an exact size, which leaves the reader free in how it grows its
        // blocks.
        size_t most; // pool bytes at most once the read is over
    };
    const std::string whole(100000, 'w');
    // The first two rows announce 16777215 bytes and then stop. With 3 bytes sent the pool may
    // hold 65536 bytes, with 40000 sent 131072, both far below the announced size. In the last row
    // the bound is 100001 + 8192 = 108193: the body, its closing NUL byte, and 8 KiB for the head
    // and the rest, so spare room left from growing the block would break it.
    const Row rows[] = {
        {"16 MiB announced, 3 bytes sent",
         "POST /p HTTP/1.0\r\nContent-Length: 16777215\r\n\r\nabc", apiutil::head_status::truncated,
         64 * 1024},
        {"16 MiB announced, 40000 bytes sent",
         "POST /p HTTP/1.0\r\nContent-Length: 16777215\r\n\r\n" + std::string(40000, 'p'),
         apiutil::head_status::truncated, 128 * 1024},
        {"100000 announced and sent: the block is cut to the body",
         "POST /p HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + whole, apiutil::head_status::ok,
         100001 + 8 * 1024},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        std::thread writer([&] {
            write_all(p.peer, row.input);
            // Closing the writing side is what turns a short body into truncated; otherwise the
            // reader would go on waiting for the missing bytes.
            shutdown(p.peer, SHUT_WR);
        });
        apiutil::head_status status = apiutil::read_http_head(p.req);
        writer.join();
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(row.status));
        EXPECT_LE(pool_bytes(p.req), row.most);
    }
}

// A client that asks "Expect: 100-continue" waits for the go-ahead before it
// sends its body; one that sent the body with the head is not told.
TEST(Worker, ExpectContinueIsAnsweredBeforeTheBody)
{
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    {
        Pair p;
        std::string interim;
        // The client has to run beside the reader, as each waits for the other: the client holds
        // back its body until the interim answer arrives, and the reader needs the body to finish.
        // "100-Continue" is written with a capital here, so the value must be matched whatever its
        // case.
        std::thread client([&] {
            write_all(p.peer, "POST /p HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: "
                              "4\r\n\r\n");
            char buf[64];
            // Asks for exactly the 25 bytes of the interim answer. MSG_WAITALL joins them if they
            // come in pieces, and anything shorter or different fails the comparison below.
            ssize_t k = recv(p.peer, buf, kContinue.size(), MSG_WAITALL);
            if (k > 0) interim.assign(buf, static_cast<size_t>(k));
            write_all(p.peer, "body");
        });
        EXPECT_EQ(static_cast<int>(apiutil::read_http_head(p.req)),
                  static_cast<int>(apiutil::head_status::ok));
        // The thread fills interim, so it may be read only after the join.
        client.join();
        EXPECT_EQ(interim, kContinue);
        EXPECT_EQ(std::string(p.req->request_buf, p.req->request_len), "body");
    }
    {
        Pair p;
        write_all(p.peer,
                  "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");
        EXPECT_EQ(static_cast<int>(apiutil::read_http_head(p.req)),
                  static_cast<int>(apiutil::head_status::ok));
        char c;
        // The request's end is still open, so with nothing to read a non-blocking recv returns -1.
        // An interim answer would give 1 instead.
        EXPECT_EQ(recv(p.peer, &c, 1, MSG_DONTWAIT), -1);
    }
}

TEST(Worker, HeadersPairUpForGetHeader)
{
    struct Row {
        const char *name;
        const char *header;
        const char *value; // null: not found
    };
    // A line without a colon is the risky case: "Bogus" must count as a header with an empty
    // value, or the names and values of all lines after it would shift against each other.
    static constexpr Row rows[] = {
        {"first line", "host", "example"},
        {"after a line without colon", "Content-Type", "text/plain"},
        {"line without colon has an empty value", "Bogus", ""},
        {"value keeps inner blanks", "X-Two", "a b"},
        {"last line", "x-last", "1"},
        {"missing", "Accept", nullptr},
    };
    // One request is parsed once and all rows ask it in turn, so a lookup must leave the headers
    // as they are for the next one.
    Pair p;
    write_all(p.peer, "GET /p?q=1 HTTP/1.0\r\nHost: example\r\nBogus\r\nContent-Type:  "
                      "text/plain\r\nX-Two: a b\r\nX-Last:1\r\n\r\n");
    ASSERT_EQ(static_cast<int>(apiutil::read_http_head(p.req)),
              static_cast<int>(apiutil::head_status::ok));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const char *v = apireq_get_header(p.req, row.header);
        // Missing and empty are different results: "Accept" must give null, "Bogus" an empty
        // string.
        if (!row.value)
            EXPECT_EQ(v, nullptr);
        else
            EXPECT_STREQ(v, row.value);
    }
}

TEST(Worker, SmallerLimitsAreHonoured)
{
    // The first limit is for the head and the second for the body, in bytes. They belong to no
    // server or request, so they hold for everything that runs until they are set again.
    api_set_limits(512, 100);
    struct Row {
        const char *name;
        std::string input;
        apiutil::head_status status;
    };
    // A body of exactly 100 bytes passes and a declared length of 101 is refused. That last row
    // sends no body at all, so the refusal rests on the declared length alone.
    const Row rows[] = {
        {"head within", "GET /p HTTP/1.0\r\n\r\n", apiutil::head_status::ok},
        {"head beyond", "GET /p HTTP/1.0\r\nX: " + std::string(600, 'h') + "\r\n\r\n",
         apiutil::head_status::too_large},
        {"body at the bound",
         "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
         apiutil::head_status::ok},
        {"body beyond", "POST /p HTTP/1.0\r\nContent-Length: 101\r\n\r\n",
         apiutil::head_status::too_large},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        write_all(p.peer, row.input);
        shutdown(p.peer, SHUT_WR);
        EXPECT_EQ(static_cast<int>(apiutil::read_http_head(p.req)), static_cast<int>(row.status));
    }
    // This call must be reached whatever the rows find. The EXPECT checks above go on after a
    // failure, where an ASSERT would return early and leave 512 and 100 in force for the tests
    // that follow.
    api_set_limits(0, 0);
}

int result_handler(apireq *req, api_server *, void *data)
{
    // The pointer is not an address here: it carries the result code itself, so one handler serves
    // all rows.
    int result = static_cast<int>(reinterpret_cast<intptr_t>(data));
    if (result == API_RESULT_SEND || result == API_RESULT_RESPOND) {
        // Plain JSON: a record without fields.
        apireq_set_response_format(req, API_FORMAT_JSON);
        // For API_RESULT_RESPOND the buffer stays empty and the worker builds the answer from the
        // record, which has no fields and so comes out as "{}". For API_RESULT_SEND the worker
        // adds the HTTP head and sends these five bytes unchanged.
        if (result == API_RESULT_SEND) api_outbuf(req, "sent\n", 5);
    }
    // Written straight to the socket without any HTTP head, so the test can see that the worker
    // adds nothing of its own to a finished request.
    if (result == API_RESULT_DONE) write_timed(req->fd, "done", 4);
    return result;
}

TEST(Worker, ActsOnTheHandlerResult)
{
    struct Row {
        const char *name;
        int result;
        std::string expect;
    };
    const Row rows[] = {
        {"respond builds the record", API_RESULT_RESPOND, http_ok("application/json", "{}\n")},
        {"done leaves the answer to the handler", API_RESULT_DONE, "done"},
        {"bad request", API_RESULT_BAD_REQUEST, kPage400},
        {"server error", API_RESULT_SERVER_ERROR, kPage500},
        {"send writes the buffer as it is", API_RESULT_SEND, http_ok("application/json", "sent\n")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        // The cast goes through intptr_t so that the integer has the width of a pointer;
        // result_handler undoes the two casts in reverse order.
        api_request_add_handler(bs.server, "/r", result_handler,
                                reinterpret_cast<void *>(static_cast<intptr_t>(row.result)));
        EXPECT_EQ(handle(bs.server, "GET /r HTTP/1.0\r\n\r\n"), row.expect);
    }
}

// Writes data->size bytes of a pattern into the buffer and sends it.
int sized_handler(apireq *req, api_server *, void *data)
{
    const std::string &body = *static_cast<const std::string *>(data);
    apireq_set_response_format(req, API_FORMAT_JSON);
    api_outbuf(req, body.data(), static_cast<uint32_t>(body.size()));
    return API_RESULT_SEND;
}

TEST(Worker, AnswersOfAnySizeArriveWhole)
{
    // Small answers go out in one write; one larger than the socket buffer
    // goes out in parts as the peer reads.
    struct Row {
        const char *name;
        size_t body_size;
    };
    // The last size is 3 * 1048576 = 3145728 bytes, chosen to need many writes.
    static constexpr Row rows[] = {
        {"one byte", 1},
        {"a page", 4000},
        {"larger than the socket buffer", 3 << 20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string body(row.body_size, '\0');
        for (size_t i = 0; i < body.size(); i++)
            body[i] = static_cast<char>('a' + i % 23);
        BareServer bs;
        api_request_add_handler(bs.server, "/big", sized_handler, &body);
        Pair p;
        write_all(p.peer, "GET /big HTTP/1.0\r\n\r\n");
        std::string got;
        // The peer has to read while the worker writes. An answer larger than the socket buffer
        // would otherwise block the worker, as nobody would empty the buffer.
        std::thread reader([&] { got = read_all(p.peer); });
        api_handle_request(p.take(), bs.server);
        reader.join();
        // The size is compared on its own to give a readable failure, and the contents through
        // EXPECT_TRUE so that a mismatch does not print megabytes of text.
        EXPECT_EQ(got.size(), http_ok("application/json", body).size());
        EXPECT_TRUE(got == http_ok("application/json", body));
    }
}

TEST(Worker, OversizeRequestsGetTheBadRequestPage)
{
    struct Row {
        const char *name;
        std::string input;
    };
    // 16777217 is 16 MiB plus one byte. The other two rows fail for the head's size and for the
    // sign of the length, yet the client gets the same page for all three.
    const Row rows[] = {
        {"head", "GET /r HTTP/1.0\r\nX: " + std::string(70 * 1024, 'h') + "\r\n\r\n"},
        {"declared body", "POST /r HTTP/1.0\r\nContent-Length: 16777217\r\n\r\n{}"},
        {"negative length", "POST /r HTTP/1.0\r\nContent-Length: -1\r\n\r\n{}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        Seen seen;
        api_request_add_handler(bs.server, "/r", capture_handler, &seen);
        Pair p;
        // The head of over 70 KiB may not fit into the socket buffer, so it is written while the
        // worker reads.
        std::thread writer([&] { write_all(p.peer, row.input); });
        api_handle_request(p.take(), bs.server);
        writer.join();
        EXPECT_EQ(read_all(p.peer), kPage400);
        // A request refused while its head is read must not reach a handler, even though "/r" is
        // registered.
        EXPECT_EQ(seen.calls, 0);
    }
}

// Declines every action, after spoiling the request text the way a parser
// does (NUL bytes written in place).
int declining_handler(apireq *req, api_server *, void *data)
{
    auto *seen = static_cast<Seen *>(data);
    ++seen->calls;
    // The body is saved before the lines below spoil it, so the test can compare what both
    // handlers were given.
    seen->body.assign(req->request_buf, static_cast<size_t>(req->request_len));
    if (req->request_len > 0) req->request_buf[0] = '\0';
    // Moving the pointer and clearing the length, besides overwriting the first byte, means that
    // the worker has to restore all three before it asks the next handler.
    req->request_buf += req->request_len;
    req->request_len = 0;
    // This error code with API_RESULT_RESPOND is what marks a decline; result_handler returns the
    // same result without the code and its record is sent. The fault texts are string literals
    // with const cast away, so nothing may write to them or free them.
    req->api_error = API_ERR_ACTION_SENDER;
    req->fault.FaultCode = const_cast<char *>("ter:UnknownAction");
    req->fault.FaultReason = const_cast<char *>("Unknown action");
    req->error_msg = const_cast<char *>("declined");
    return API_RESULT_RESPOND;
}

int clean_state_handler(apireq *req, api_server *, void *data)
{
    auto *seen = static_cast<Seen *>(data);
    ++seen->calls;
    seen->body.assign(req->request_buf, static_cast<size_t>(req->request_len));
    // Here env holds a verdict and not the options: "clean" only if the error code, the message
    // and the fault code left by an earlier handler are all gone.
    seen->env =
        (req->api_error == 0 && !req->error_msg && !req->fault.FaultCode) ? "clean" : "dirty";
    return API_RESULT_DONE;
}

TEST(Worker, DecliningHandlerPassesTheRequestOn)
{
    BareServer bs;
    Seen first, second;
    // Both handlers share one path and are asked in the order they were registered, so the
    // declining one has to come first.
    api_request_add_handler(bs.server, "/api", declining_handler, &first);
    api_request_add_handler(bs.server, "/api", clean_state_handler, &second);
    const std::string body = "{\"GetItem\":{\"id\":\"a\"}}";
    // The empty answer shows that the first handler's fault was not sent once the second one took
    // the request.
    EXPECT_EQ(handle(bs.server, "POST /api HTTP/1.0\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body),
              "");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.body, body);
    EXPECT_EQ(second.calls, 1);
    // The first handler blanked the opening brace and moved the pointer 22 bytes on to the end,
    // yet the second must see the body from its start.
    EXPECT_EQ(second.body, body);
    EXPECT_EQ(second.env, "clean");
}

TEST(Worker, LastDeclineIsTheAnswer)
{
    BareServer bs;
    Seen first, second;
    api_request_add_handler(bs.server, "/api", declining_handler, &first);
    api_request_add_handler(bs.server, "/api", declining_handler, &second);
    // The handlers set no response format, so the option in the request is what asks for a JSON
    // fault.
    std::string got = handle(bs.server, "POST /api?format=json HTTP/1.0\r\nContent-Length: "
                                        "2\r\n\r\n{}");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.body, "{}");
    // The texts come from the fields the handler set: FaultMsg is its error_msg, "env:Sender"
    // follows from the error code, and the subcode it left unset appears as null.
    const std::string fault = "{\n  \"Fault\": \"env:Sender\",\n  \"FaultCode\": "
                              "\"ter:UnknownAction\",\n  \"FaultSubCode\": null,\n  "
                              "\"FaultReason\": \"Unknown action\",\n  \"FaultMsg\": "
                              "\"declined\"\n}\n";
    EXPECT_EQ(got, http_bad("application/json", fault));
}

// API_RESULT_KEPT passes the request to whoever holds the stored pointer. The worker then neither
// answers nor releases it, so the test must call apireq_free itself.
int keeping_handler(apireq *req, api_server *, void *data)
{
    *static_cast<apireq **>(data) = req;
    return API_RESULT_KEPT;
}

TEST(Worker, KeptRequestStaysAlive)
{
    BareServer bs;
    apireq *kept = nullptr;
    api_request_add_handler(bs.server, "/k", keeping_handler, &kept);
    Pair p;
    write_all(p.peer, "GET /k HTTP/1.0\r\n\r\n");
    // Noted now because take() sets p.req to null.
    int fd = p.req->fd;
    api_handle_request(p.take(), bs.server);
    // An ASSERT, since the lines below read through the pointer.
    ASSERT_NE(kept, nullptr);
    // Still open and still ours: answer it, then release it.
    EXPECT_EQ(kept->fd, fd);
    EXPECT_STREQ(kept->path, "/k");
    write_timed(kept->fd, "late", 4);
    // Released before the peer reads, so that the answer is followed by the end of the stream.
    apireq_free(kept);
    EXPECT_EQ(read_all(p.peer), "late");
}

} // namespace

namespace
{

TEST(Worker, TracesRoutingAndTiming)
{
    struct Row {
        const char *name;
        const char *target;
        bool keep;
        const char *want; // a trace line that must appear
        const char *not_want;
    };
    // The length in a trace is that of the options: "format=json&action=GetItem&x=1" has 30
    // characters, and "format=json&x=1", before the action is put in, has 15. The timing texts
    // stop before the number, which differs from run to run.
    static constexpr Row rows[] = {
        {"prefix found", "/svc/api/GetItem?format=json&x=1", false,
         "Found function in path: /svc/api/GetItem options: format=json&action=GetItem&x=1 "
         "len: 30\n",
         nullptr},
        {"each cut is traced", "/svc/api/GetItem?format=json&x=1", false,
         "Check: path: /svc/api options: format=json&x=1 len: 15\n", nullptr},
        {"timing of a finished request", "/svc/api", false, "Request: /svc/api took ", nullptr},
        {"no timing for a kept request", "/svc/api", true, nullptr, "Request: /svc/api took "},
    };
    const uint32_t saved = api_debug_mask;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        Seen seen;
        apireq *kept = nullptr;
        if (row.keep)
            api_request_add_handler(bs.server, "/svc/api", keeping_handler, &kept);
        else
            api_request_add_handler(bs.server, "/svc/api", capture_handler, &seen);
        log_recorder logs;
        // The mask is global, so it is set just before the worker runs and put back right after,
        // ahead of the checks. The recorder has to exist by then to catch the lines.
        api_debug_mask = 2;
        Pair p;
        write_all(p.peer, std::string("GET ") + row.target + " HTTP/1.0\r\n\r\n");
        api_handle_request(p.take(), bs.server);
        api_debug_mask = saved;
        if (row.want) {
            EXPECT_TRUE(logs.contains(row.want));
        }
        if (row.not_want) {
            EXPECT_FALSE(logs.contains(row.not_want));
        }
        // In the row with keep set the worker left the request to the test; in the others the
        // pointer is still null.
        if (kept) apireq_free(kept);
    }
}

} // namespace

namespace
{

// A peer that sends its head a byte at a time, far slower than the bound for
// the whole head: the reader gives up with what it has.
TEST(Worker, TricklingHeadIsCutOff)
{
    Pair p;
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        const std::string head = "GET /p HTTP/1.0\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
        // The head has 229 bytes, so at 20 ms each it would take about 4.6 seconds to send.
        for (char c : head) {
            if (stop.load() || send(p.peer, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // With a bound of 100 ms only about five bytes arrive. A byte comes every 20 ms, so a limit on
    // each single read would not run out; the bound has to cover the whole head. What has arrived
    // by then is an incomplete head, hence malformed.
    EXPECT_EQ(static_cast<int>(apiutil::read_http_head(p.req, 100)),
              static_cast<int>(apiutil::head_status::malformed));
    // Ends the thread after its current byte, so the join does not wait for the rest of the head.
    stop.store(true);
    trickler.join();
}

} // namespace
