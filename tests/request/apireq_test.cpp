// Request object: release of descriptor, queue and pool; error state;
// header lookup in a head split in place; the read-once trace mask.
#include "emulator.h"
#include "support/log_recorder.h"

#include "apiutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace
{

using apiutil_test::log_recorder;

// Each test gets an initialised request, and the release afterwards runs on whatever the test left
// in it. A test that calls apireq_done itself must initialise again before further use.
class RequestTest : public ::testing::Test
{
  protected:
    void SetUp() override { apireq_init(&req); }
    void TearDown() override { apireq_done(&req); }
    apireq req;
};

// F_GETFD only reads the descriptor's flags and gives -1 for a number that is not open, so the
// probe changes nothing.
bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// What req->fd holds before the release. With already_closed it is a number that no longer names
// an open descriptor, so closing it fails with EBADF.
enum class descriptor { none, open_pipe, already_closed };

struct release_row {
    const char *name;
    descriptor fd;
    bool warns;
};

constexpr release_row kReleaseRows[] = {
    {"fd 0 is never closed", descriptor::none, false},
    {"an open descriptor is closed", descriptor::open_pipe, false},
    {"a failing close warns and goes on", descriptor::already_closed, true},
};

TEST(RequestRelease, DescriptorQueueAndPoolAreReleased)
{
    for (const auto &row : kReleaseRows) {
        SCOPED_TRACE(row.name);
        apireq *req = apireq_new();
        ASSERT_NE(req, nullptr);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The test may run with stdin open or closed, so its state is recorded here and compared
        // after the release.
        bool stdin_open = fd_open(0);
        switch (row.fd) {
        case descriptor::none:
            break;
        case descriptor::open_pipe:
            req->fd = fds[0];
            break;
        case descriptor::already_closed:
            req->fd = fds[0];
            // The number is free from here on. Nothing may open a descriptor before apireq_done
            // runs, or the number could be taken again and the close would succeed.
            close(fds[0]);
            break;
        }
        GAsyncQueue *queue = g_async_queue_new();
        // The request must own a reference, as its release gives one up while the test still holds
        // the queue.
        req->sleep_queue = g_async_queue_ref(queue);
        api_outbuf(req, "text", 4);
        ASSERT_NE(nb_strdup(&req->mem, "pool text"), nullptr);

        log_recorder logs;
        apireq_done(req);
        // Zero stands for no descriptor, so a second release would not close the same number
        // again.
        EXPECT_EQ(req->fd, 0);
        EXPECT_EQ(req->mem.head, nullptr);
        EXPECT_EQ(fd_open(0), stdin_open);
        if (row.fd != descriptor::none) {
            EXPECT_FALSE(fd_open(fds[0]));
        } else {
            EXPECT_TRUE(fd_open(fds[0]));
        }
        if (row.warns) {
            ASSERT_EQ(logs.lines().size(), 1u);
            EXPECT_EQ(logs.lines()[0].level, unsigned{G_LOG_LEVEL_WARNING});
            EXPECT_EQ(logs.lines()[0].text,
                      std::string("Could not close fd: ") + g_strerror(EBADF));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
        // The object may be initialised again and used like a new one.
        apireq_init(req);
        api_outbuf(req, "again", 5);
        EXPECT_STREQ(req->resp_start, "again");
        apireq_free(req);
        // The request held one reference; this drops the last one.
        g_async_queue_unref(queue);
        // In the other rows the read end is closed already, and its number could belong to another
        // descriptor by now.
        if (row.fd == descriptor::none) close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(RequestTest, ErrorStateIsStoredAndCleared)
{
    static const char kMsg[] = "no such item";
    apireq_set_simple_error(&req, API_ERR_NOT_FOUND, kMsg);
    req.parse_error_pos = 17;
    // String literals must not be freed, so apireq_clear_error may only reset these pointers, not
    // release what they point to.
    req.fault.FaultCode = const_cast<char *>("ter:Code");
    req.fault.FaultMsg = const_cast<char *>("msg");
    EXPECT_EQ(apireq_get_api_error(&req, nullptr), API_ERR_NOT_FOUND);
    const char *msg = nullptr;
    EXPECT_EQ(apireq_get_api_error(&req, &msg), API_ERR_NOT_FOUND);
    // Compares addresses, not text: the message is not copied and must live as long as the request
    // may report it.
    EXPECT_EQ(msg, kMsg) << "stored by pointer";
    EXPECT_EQ(apireq_get_parse_error_pos(&req), 17);

    api_outbuf(&req, "kept", 4);
    req.response_format = API_FORMAT_XML;
    apireq_clear_error(&req);
    EXPECT_EQ(apireq_get_api_error(&req, &msg), API_ERR_NONE);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(req.parse_error_pos, 0);
    EXPECT_EQ(req.fault.FaultCode, nullptr);
    EXPECT_EQ(req.fault.FaultMsg, nullptr);
    EXPECT_STREQ(req.resp_start, "kept");
    EXPECT_EQ(req.response_format, static_cast<uint32_t>(API_FORMAT_XML));
}

TEST_F(RequestTest, AccessorsTouchOnlyTheirFields)
{
    char text[] = "body";
    apireq_set_request_buf(&req, text, 4);
    int len = 0;
    EXPECT_EQ(apireq_get_request_buf(&req, &len), text);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(apireq_get_request_buf(&req, nullptr), text);

    api_outbuf(&req, "abc", 3);
    int32_t capacity = req.resp_capacity;
    // Moves the end to one byte after the start, cutting "abc" to "a". The block itself is the
    // same, so the capacity must not change.
    apireq_set_resp_start_end(&req, req.resp_start, req.resp_start + 1);
    EXPECT_EQ(apireq_get_resp_end(&req), apireq_get_resp_start(&req) + 1);
    EXPECT_EQ(req.resp_capacity, capacity);

    apireq_set_timeout(&req, 9);
    apireq_set_response_format(&req, API_FORMAT_CSV);
    EXPECT_EQ(req.timeout, 9);
    EXPECT_EQ(req.response_format, static_cast<uint32_t>(API_FORMAT_CSV));
    EXPECT_EQ(apireq_mem(&req), &req.mem);
}

// A head as the worker leaves it: method NUL path NUL [options NUL] rest of
// the request line with its CR LF, name NUL value NUL LF per header, NUL LF,
// then the body.
struct header_row {
    const char *name;
    std::string_view head;
    bool has_options;
    const char *lookup;
    // Null means the header is not found; an empty string means it is found with no value.
    const char *expected;
};

using namespace std::string_view_literals;

// The sv suffix counts the embedded NULs; a plain C string would end after POST. The body holds
// text shaped like a header, which a lookup running past the head would find.
constexpr std::string_view kPost =
    "POST\0/svc/api\0HTTP/1.0\r\nContent-Type\0 text/xml\0\nHost\0\tdevice\0\n\0\nMissing\0 in body\0"sv;
constexpr std::string_view kWithOptions =
    "GET\0/svc/api\0format=json\0HTTP/1.1\r\nAccept\0 */*\0\n\0\n"sv;
constexpr std::string_view kNoHeaders = "GET\0/svc\0HTTP/1.0\r\n\0\n"sv;
constexpr std::string_view kNoColon = "GET\0/p\0HTTP/1.0\r\nBogus\0\0\nX-A\0 1\0\n\0\n"sv;
constexpr std::string_view kNoVersion = "GET\0/p\0junk\r\nA\0 b\0\n\0\n"sv;
// The extra NUL in the value of X upsets the pairing of names and values, so a scan that only
// counts NULs could step over the end of the head and find Z.
constexpr std::string_view kStrayNul = "GET\0/p\0HTTP/1.0\r\nX\0 a\0b\0\n\0\nZ\0 z\0"sv;
// Neither value nor head is terminated, and b is the last byte of the block, so the lookup must
// give up there.
constexpr std::string_view kUnterminated = "GET\0/p\0HTTP/1.0\r\nA\0 b"sv;

constexpr header_row kHeaderRows[] = {
    {"name in another case, space after the colon dropped", kPost, false, "content-type",
     "text/xml"},
    {"later header, tab dropped", kPost, false, "HOST", "device"},
    {"missing name stops at the end of the head", kPost, false, "Missing", nullptr},
    {"after an options text", kWithOptions, true, "accept", "*/*"},
    {"no headers", kNoHeaders, false, "Host", nullptr},
    {"line without a colon has an empty value", kNoColon, false, "bogus", ""},
    {"line after a line without a colon", kNoColon, false, "x-a", "1"},
    {"no HTTP version after the path", kNoVersion, false, "A", nullptr},
    {"stray NUL bytes cannot lead into the body", kStrayNul, false, "Z", nullptr},
    {"head without its terminators", kUnterminated, false, "A", nullptr},
};

TEST_F(RequestTest, HeaderIsFoundInTheSplitHead)
{
    for (const auto &row : kHeaderRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        // Exactly the head's bytes: nothing after them may be read.
        auto *block = static_cast<char *>(nb_malloc(&req.mem, row.head.size()));
        ASSERT_NE(block, nullptr);
        memcpy(block, row.head.data(), row.head.size());
        req.method = block;
        // Method, path and options are consecutive strings in one block. In kWithOptions the path
        // starts at offset 4 and is 8 bytes long, which puts the options at 4 + 8 + 1 = 13.
        req.path = block + strlen(block) + 1;
        if (row.has_options) req.http_env = req.path + strlen(req.path) + 1;
        // The last header's NUL LF and the head's own NUL LF stand side by side. Without headers
        // the second search matches from the CR LF of the request line: in kNoHeaders at offset
        // 17, so the body starts at 21, the end of the block. If neither matches, request_buf is
        // not set.
        size_t body = row.head.find("\0\n\0\n"sv);
        if (body == std::string_view::npos) body = row.head.find("\r\n\0\n"sv);
        if (body != std::string_view::npos) req.request_buf = block + body + 4;
        const char *got = apireq_get_header(&req, row.lookup);
        if (row.expected) {
            EXPECT_STREQ(got, row.expected);
        } else {
            EXPECT_EQ(got, nullptr) << got;
        }
    }
}

TEST_F(RequestTest, RequestsWithoutASplitHeadHaveNoHeaders)
{
    // A transfer request: the path is a pool copy of its own.
    req.path = nb_strdup(&req.mem, "/svc/api");
    req.http_env = nb_strdup(&req.mem, "format=json");
    EXPECT_EQ(apireq_get_header(&req, "Content-Type"), nullptr);
    // The bytes after this path look like a complete head, but they are not the request's own
    // block; a lookup going by the bytes alone would find A.
    req.path = const_cast<char *>("/literal\0HTTP/1.0\r\nA\0 b\0\n\0\n");
    EXPECT_EQ(apireq_get_header(&req, "A"), nullptr);
    req.path = nullptr;
    EXPECT_EQ(apireq_get_header(&req, "A"), nullptr);
}

// Run in a fresh process (the mask is read once per process): the first
// initialisation reads the variable, later ones do not look again.
TEST(DebugMask, ReadOnceAtTheFirstInitialisation)
{
    // The variable marks the child process. Its exit code names the failed step: 10 for a mask set
    // before any initialisation, 11 for a wrong first reading, 12 for a mask that changed later.
    if (getenv("APIUTIL_MASK_CHILD")) {
        if (api_debug_mask != 0) _exit(10);
        apireq req;
        apireq_init(&req);
        // The variable holds "010", which must be read as octal and so gives 8.
        if (api_debug_mask != 8) _exit(11);
        setenv("API_DEBUG_MASK", "0x3", 1);
        apireq *other = apireq_new();
        apireq_free(other);
        apireq_done(&req);
        _exit(api_debug_mask == 8 ? 0 : 12);
    }
    gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    const char *own[] = {self, "--gtest_filter=DebugMask.ReadOnceAtTheFirstInitialisation",
                         nullptr};
    std::vector<char *> argv = apiutil_test::target_argv(own);
    char **envp = g_get_environ();
    // g_environ_setenv takes over the list and returns the one to use next. Only this copy
    // changes, not the parent's own environment.
    envp = g_environ_setenv(envp, "APIUTIL_MASK_CHILD", "1", TRUE);
    envp = g_environ_setenv(envp, "API_DEBUG_MASK", "010", TRUE);
    int status = -1;
    GError *error = nullptr;
    gboolean ran =
        g_spawn_sync(nullptr, argv.data(), envp,
                     static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_SEARCH_PATH),
                     nullptr, nullptr, nullptr, nullptr, &status, &error);
    g_strfreev(envp);
    g_free(self);
    ASSERT_TRUE(ran) << (error ? error->message : "");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
