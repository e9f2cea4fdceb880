// multipart/form-data bodies: parts by field kind, file names, malformed
// bodies, and a body sent by a real client (curl) to a local socket.
#include "support/guarded.h"
#include "text_records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

using apiutil_test::guarded_text;

namespace
{

using tt::Rec;
using tt::text_request;

// Makes a null pointer comparable and printable, since building a std::string from null is
// undefined. A text that really reads "(null)" would look the same.
std::string text_of(const char *s)
{
    return s ? s : "(null)";
}

// Copies by length, so NUL bytes survive. Only null data gives "(null)"; a blob with data and
// length 0 gives an empty string.
std::string blob_of(const api_blob &b)
{
    return b.data ? std::string(reinterpret_cast<const char *>(b.data), b.len) : "(null)";
}

class Multipart : public text_request
{
  protected:
    // Decodes body as the request's text (its length counts, so a part may
    // hold NUL bytes); the offset where decoding stopped.
    long decode(guarded_text &g, Rec *rec)
    {
        // Only the text and its length are set here, neither a content type nor a boundary.
        req.request_buf = g.data();
        req.request_len = static_cast<int32_t>(g.size());
        char *stop = simple_decode_struct(&req, g.data(), rec, &tt::kRecInfo, 0);
        return g.offset(stop);
    }
};

// Builds one part with the fixed boundary XyZ. Each extra header must bring its own CRLF, because
// the blank line follows directly. The CRLF after the value belongs to the next delimiter and not
// to the value. The closing --XyZ-- is left to the caller.
std::string part(const std::string &disposition, const std::string &value,
                 const std::string &extra_headers = "")
{
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra_headers +
           "\r\n" + value + "\r\n";
}

TEST_F(Multipart, PartsByKind)
{
    struct row {
        const char *name;
        std::string body;
        // Returns void because the ASSERT macros need it. A failing ASSERT leaves only the check,
        // and the loop goes on to the next row.
        void (*check)(const Rec &);
    };
    const std::string end = "--XyZ--\r\n";
    const row rows[] = {
        {"numbers, words and raw texts",
         part("name=\"id\"", "42") + part("name=\"flag\"", "true") + part("name=\"d\"", "0.5") +
             part("name=\"l\"", "-3") + part("name=\"name\"", "a+b%21 c") + end,
         [](const Rec &r) {
             EXPECT_EQ(r.id, 42);
             EXPECT_EQ(r.flag, 1);
             EXPECT_EQ(r.d, 0.5);
             EXPECT_EQ(r.l, -3);
             EXPECT_EQ(text_of(r.name), "a+b%21 c"); // no unescaping in parts
         }},
        {"file part with its name",
         part("name=\"file\"; filename=\"a.txt\"", std::string("hello\0world\r\n", 13),
              "Content-Type: application/octet-stream\r\n") +
             end,
         [](const Rec &r) {
             // The count 13 is 5 + 1 + 5 + 2: hello, NUL, world, CRLF. The value ends in its own
             // CRLF, so exactly one line end may be removed before the boundary.
             EXPECT_EQ(blob_of(r.file), std::string("hello\0world\r\n", 13));
             EXPECT_EQ(text_of(r.filename), "a.txt");
         }},
        {"empty values",
         part("name=\"name\"", "") +
             "--XyZ\r\nContent-Disposition: form-data; name=\"lim\"\r\n\r\n" + end,
         [](const Rec &r) {
             // The name part has an empty line as its value; the lim part has its delimiter
             // straight after the blank line. Both must give an empty text, not null.
             EXPECT_EQ(text_of(r.name), "");
             EXPECT_EQ(text_of(r.lim), "");
         }},
        {"LF line ends", "--XyZ\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7\n--XyZ--\n",
         [](const Rec &r) { EXPECT_EQ(r.id, 7); }},
        {"nested record and arrays by part name",
         part("name=\"door_code\"", "5") + part("name=\"door_model\"", "m") +
             part("name=\"tags\"", "t1") + part("name=\"tags_2\"", "t3") +
             part("name=\"doors_0_code\"", "8") + part("name=\"colour\"", "blue") + end,
         [](const Rec &r) {
             ASSERT_NE(r.door, nullptr);
             EXPECT_EQ(r.door->code, 5);
             EXPECT_EQ(text_of(r.door->model), "m");
             // Plain tags fills slot 0 and tags_2 names slot 2, so the count is 3 and the skipped
             // slot 1 stays null.
             ASSERT_EQ(r.ntags, 3);
             EXPECT_EQ(text_of(r.tags[0]), "t1");
             EXPECT_EQ(r.tags[1], nullptr);
             EXPECT_EQ(text_of(r.tags[2]), "t3");
             ASSERT_EQ(r.ndoors, 1);
             EXPECT_EQ(r.doors[0].code, 8);
             EXPECT_EQ(r.colour, 5);
         }},
        {"part names as browsers write them: brackets and escapes",
         part("name=\"tags[]\"", "t1") + part("name=\"tags%5B%5D\"", "t2") +
             part("name=\"door[code]\"", "5") + part("name=\"door[model]\"", "m") +
             part("name=\"doors[0][code]\"", "8") + part("name=\"doors[][code]\"", "9") +
             part("name=\"n%61me\"", "x") + end,
         [](const Rec &r) {
             // %5B%5D is the escaped form of [], so both names mean the same list and each appends
             // one element. Part names are unescaped, unlike part values.
             ASSERT_EQ(r.ntags, 2);
             EXPECT_EQ(text_of(r.tags[0]), "t1");
             EXPECT_EQ(text_of(r.tags[1]), "t2");
             ASSERT_NE(r.door, nullptr);
             EXPECT_EQ(r.door->code, 5);
             EXPECT_EQ(text_of(r.door->model), "m");
             // doors[0] names its element, while the empty brackets in doors[] start a new one at
             // index 1.
             ASSERT_EQ(r.ndoors, 2);
             EXPECT_EQ(r.doors[0].code, 8);
             EXPECT_EQ(r.doors[1].code, 9);
             EXPECT_EQ(text_of(r.name), "x");
         }},
        {"a part without its blank line counts as absent",
         "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n" + part("name=\"oi\"", "3") +
             end,
         [](const Rec &r) {
             // The incomplete id part raises no error; its field keeps the zero from the
             // initialiser and decoding goes on with the next part.
             EXPECT_EQ(r.id, 0);
             ASSERT_NE(r.oi, nullptr);
             EXPECT_EQ(*r.oi, 3);
         }},
        {"boundary text inside a line is data", part("name=\"name\"", "x--XyZ y") + end,
         [](const Rec &r) { EXPECT_EQ(text_of(r.name), "x--XyZ y"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.body);
        Rec rec = {};
        long stop = decode(g, &rec);
        // Stops the whole test, because the checks below make sense only for a decoded record.
        ASSERT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg);
        // The closing boundary and its line end must be consumed too.
        EXPECT_EQ(stop, static_cast<long>(g.size()));
        r.check(rec);
    }
}

TEST_F(Multipart, Refused)
{
    struct row {
        const char *name;
        std::string body;
        const char *message;
        int32_t code;
        long position; // -1: not checked
        int32_t id;    // the id part decoded before the fault, if any
    };
    const std::string first = "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n1\r\n";
    // Offset of the second part's delimiter, here 55: 7 bytes of boundary line, 43 of header, 2 of
    // blank line and 3 for "1" with its CRLF.
    const long second = static_cast<long>(first.size());
    // If no delimiter follows the first part, the fault is at offset 6, the LF of the opening
    // boundary line, and id is still 0. Faults in the second part come after id was stored as 1,
    // and those with a checked position point to that part's start.
    const row rows[] = {
        {"part not closed by a boundary",
         first + "--XyZ\r\nContent-Disposition: form-data; name=\"oi\"\r\n\r\n2",
         "Expected boundary", API_ERR_WELL_FORMED, second, 1},
        {"body cut after a part", "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n1",
         "Expected boundary", API_ERR_WELL_FORMED, 6, 0},
        {"text instead of the closing boundary", first + "trailing", "Expected boundary",
         API_ERR_WELL_FORMED, 6, 0},
        {"part name without its closing quote",
         first + "--XyZ\r\nContent-Disposition: form-data; name=\"oi\r\n\r\n2\r\n--XyZ--\r\n",
         "Could not find value", API_ERR_WELL_FORMED, second, 1},
        {"part without a name", first + "--XyZ\r\nContent-Type: text/plain\r\n\r\n2\r\n--XyZ--\r\n",
         "Could not find value", API_ERR_WELL_FORMED, second, 1},
        {"unknown part", first + part("name=\"nope\"", "2") + "--XyZ--\r\n",
         "Unhandled field: 'nope'", API_ERR_TAG_MISMATCH, -1, 1},
        {"bad number", first + part("name=\"oi\"", "2x") + "--XyZ--\r\n", "Integer parse error",
         API_ERR_WELL_FORMED, -1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.body);
        Rec rec = {};
        decode(g, &rec);
        EXPECT_EQ(req.api_error, r.code);
        if (r.position >= 0) {
            EXPECT_EQ(req.parse_error_pos, r.position);
        }
        ASSERT_NE(req.error_msg, nullptr);
        // The text around the message pins both of its ends, as in " - Expected boundary at pos ".
        // The number after it is left open, since parse_error_pos is compared above.
        EXPECT_NE(std::string(req.error_msg).find(std::string(" - ") + r.message + " at pos "),
                  std::string::npos)
            << req.error_msg;
        // Fields decoded before the fault stay in the record.
        EXPECT_EQ(rec.id, r.id);
    }
}

// Reads one HTTP request from a connection: its body by Content-Length.
std::string read_body(int fd)
{
    std::string data;
    // npos means the head is not complete yet. Afterwards want is the size of the whole request,
    // head included.
    size_t want = std::string::npos;
    size_t head_end = std::string::npos;
    char chunk[4096];
    while (want == std::string::npos || data.size() < want) {
        pollfd p = {fd, POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole request. A timeout leaves the loop
        // and ends in the empty result below.
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
        if (head_end == std::string::npos &&
            (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            size_t at = data.find("Content-Length: ");
            // A match past the head would be body data, so it does not count.
            if (at == std::string::npos || at > head_end) return {};
            // 16 is the length of "Content-Length: " and 4 that of the blank line. With head_end
            // 200 and a length of 500, want is 704.
            want = head_end + 4 + std::stoul(data.substr(at + 16));
            // find gives npos when the header is absent, which is never below head_end, so one
            // comparison covers both cases.
            if (data.find("Expect: 100-continue") < head_end) {
                const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
                // A client that sent Expect holds its body back for this answer, so it must go out
                // before the next read.
                if (write(fd, cont, sizeof cont - 1) < 0) return {};
            }
        }
    }
    // A request cut short counts as none; the caller takes an empty body as failure.
    if (want == std::string::npos || data.size() < want) return {};
    return data.substr(head_end + 4, want - head_end - 4);
}

TEST_F(Multipart, BodyFromCurl)
{
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    // A writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/apiutil-upload-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Holds a NUL, a high byte and a line that starts with two dashes, so neither string handling
    // nor a loose boundary search would return it whole.
    static const char bytes[] = "\x00\x01 binary\r\n--not a boundary\r\n\xff";
    const std::string content(bytes, sizeof bytes - 1);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(file);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so the system picks a free one; getsockname reads it
    // back for the command line.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening starts before curl does, so its connection can queue until accept.
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);

    // The single quotes keep & and ; away from the shell. The -m 10 limits how long curl can run,
    // and so how long pclose can wait.
    std::string command =
        "curl -s -m 10 -o /dev/null -F id=17 -F 'name=a b&c' -F 'file=@" + std::string(path) +
        ";filename=up.bin' http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/upload";
    // popen returns while curl is still running, which lets this one thread act as the server.
    FILE *client = popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    pollfd p = {listener, POLLIN, 0};
    std::string body;
    if (poll(&p, 1, 10000) == 1) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn >= 0) {
            body = read_body(conn);
            const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
            // A failed answer clears the body, so the test fails at the check below.
            if (write(conn, answer, sizeof answer - 1) < 0) body.clear();
            close(conn);
        }
    }
    pclose(client);
    close(listener);
    // The file is removed before the next ASSERT, which could otherwise leave it behind.
    unlink(path);
    ASSERT_FALSE(body.empty()) << "no request from curl";

    guarded_text g(body);
    Rec rec = {};
    // curl chose its own boundary and read_body dropped the head that names it, so decode() gets
    // it only from the body.
    long stop = decode(g, &rec);
    ASSERT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg) << "\n" << body;
    EXPECT_EQ(stop, static_cast<long>(g.size()));
    EXPECT_EQ(rec.id, 17);
    EXPECT_EQ(text_of(rec.name), "a b&c");
    EXPECT_EQ(blob_of(rec.file), content);
    // The name comes from the filename option in the command, not from the temporary path.
    EXPECT_EQ(text_of(rec.filename), "up.bin");
}

} // namespace
