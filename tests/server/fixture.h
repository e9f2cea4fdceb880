// Shared pieces of the server tests: a small service (records, descriptors,
// action tables), a temp directory, the GLib main loop run in the test thread
// while a client thread talks to the server, and blocking clients for Unix,
// TCP and transfer sockets.
#pragma once

#include "support/descriptors.h"
#include "apiutil.h"
#include "handover/handover.h"
#include "server/server.h"
#include "support/log_recorder.h"
#include "support/loopback.h"
#include "support/programs.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace srvtest
{

// ---- the service ---------------------------------------------------------

struct ItemIn {
    char *id;
    int32_t count;
};
struct ItemOut {
    char *name;
    int32_t count;
};

inline constexpr api_namespace kSvc1Ns = {"svc1", "urn:test:svc1", "1.0"};
inline constexpr api_namespace kSvc2Ns = {"svc2", "urn:test:svc2", "1.0"};

inline constexpr api_field_info kItemInFields[] = {
    {"id", offsetof(ItemIn, id), API_TYPE_STRING, nullptr},
    {"count", offsetof(ItemIn, count), API_TYPE_INT, nullptr},
};
inline constexpr api_field_info kItemOutFields[] = {
    {"name", offsetof(ItemOut, name), API_TYPE_STRING, nullptr},
    {"count", offsetof(ItemOut, count), API_TYPE_INT, nullptr},
};
inline constexpr api_struct_info kItemInInfo = {"ItemIn", &kSvc1Ns, sizeof(ItemIn), 2,
                                                kItemInFields};
inline constexpr api_struct_info kItemOutInfo = {"ItemOut", &kSvc1Ns, sizeof(ItemOut), 2,
                                                 kItemOutFields};

// out.name = "<tag>:<id>", out.count = in.count + 1.
inline int fill_item(apireq *req, const char *tag)
{
    auto *in = static_cast<ItemIn *>(req->request_data);
    auto *out = static_cast<ItemOut *>(req->response_data);
    const char *id = in && in->id ? in->id : "";
    size_t n = strlen(tag) + strlen(id) + 2;
    out->name = static_cast<char *>(nb_malloc(&req->mem, n));
    snprintf(out->name, n, "%s:%s", tag, id);
    out->count = in ? in->count + 1 : 0;
    return API_RESULT_RESPOND;
}

inline int svc1_get_item(apireq *req)
{
    return fill_item(req, "svc1");
}
inline int svc2_get_item(apireq *req)
{
    return fill_item(req, "svc2");
}
inline int svc2_other(apireq *req)
{
    return fill_item(req, "other");
}
inline int svc1_fail(apireq *req)
{
    apireq_set_simple_error(req, API_ERR_NOT_FOUND, "no such item");
    return API_RESULT_RESPOND;
}

// Blocks its worker until another thread wakes it.
inline int svc1_nap(apireq *req)
{
    api_thread_prepare_sleep(req);
    std::thread waker([req] { api_thread_wakeup(req); });
    void *item = api_thread_sleep(req);
    waker.join();
    auto *out = static_cast<ItemOut *>(req->response_data);
    out->name = const_cast<char *>(item == req ? "woken" : "wrong item");
    return API_RESULT_RESPOND;
}

inline constexpr api_action_entry kSvc1Entries[] = {
    {"GetItem", &kItemInInfo, &kItemOutInfo, svc1_get_item},
    {"Fail", &kItemInInfo, &kItemOutInfo, svc1_fail},
    {"Nap", nullptr, &kItemOutInfo, svc1_nap},
    {nullptr, nullptr, nullptr, nullptr},
};
inline constexpr api_action_entry kSvc2Entries[] = {
    {"GetItem", &kItemInInfo, &kItemOutInfo, svc2_get_item},
    {"Other", &kItemInInfo, &kItemOutInfo, svc2_other},
    {nullptr, nullptr, nullptr, nullptr},
};
inline constexpr api_action_table kSvc1Table = {&kSvc1Ns, kSvc1Entries};
inline constexpr api_action_table kSvc2Table = {&kSvc2Ns, kSvc2Entries};
inline const api_action_table *const kBothTables[] = {&kSvc1Table, &kSvc2Table, nullptr};

// The canned pages, byte for byte.
inline constexpr char kPage400[] =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 243\r\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad "
    "Request, The request had bad syntax or was inherently impossible to be "
    "satisfied.</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nThe request had bad syntax or "
    "was inherently impossible to be satisfied.\n</BODY></HTML>\n";
inline constexpr char kPage500[] =
    "HTTP/1.0 500 Server Error\r\nContent-Type: text/html\r\nContent-Length: 255\r\n\r\n"
    "<HTML><HEAD><TITLE>500 "
    "Server Error, The server encountered an internal error and could not complete your "
    "request.</TITLE></HEAD>\n<BODY><H1>500 Server Error</H1>\nThe server encountered an "
    "internal error and could not complete your request.\n</BODY></HTML>\n";
inline constexpr char kPage404[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 189\r\n\r\n"
    "<HTML><HEAD><TITLE>404 Not Found, The requested URL was not found on this "
    "server.</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\nThe requested URL was not found on "
    "this server.\n</BODY></HTML>\n";
inline constexpr char kPage405[] =
    "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n";
static_assert(sizeof kPage400 - 1 == 317 && sizeof kPage500 - 1 == 330 &&
              sizeof kPage404 - 1 == 261);

// The head apireq_send_response writes in front of a body.
inline std::string response_head(const char *status, const char *type, size_t len)
{
    return std::string("HTTP/1.0 ") + status +
           "\r\nCache-Control: no-cache, no-store, max-age=0\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
}
inline std::string http_ok(const char *type, const std::string &body)
{
    return response_head("200 OK", type, body.size()) + body;
}
inline std::string http_bad(const char *type, const std::string &body)
{
    return response_head("400 Bad Request", type, body.size()) + body;
}
inline std::string item_json(const std::string &name, int count)
{
    return "{\n  \"name\": \"" + name + "\",\n  \"count\": " + std::to_string(count) + "\n}\n";
}

// ---- log capture -----------------------------------------------------------

using apiutil_test::log_recorder;

// ---- clients ---------------------------------------------------------------

inline void set_timeouts(int fd)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool write_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t k = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (k <= 0) return false;
        off += static_cast<size_t>(k);
    }
    return true;
}

inline std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) break;
        out.append(buf, static_cast<size_t>(k));
    }
    return out;
}

// Sends bytes on a fresh connection (optionally ending the sending side) and
// reads the answer to the end of the stream.
inline std::string exchange_fd(int fd, const std::string &bytes, bool shut_wr)
{
    if (fd < 0) return "connect failed";
    set_timeouts(fd);
    write_all(fd, bytes);
    if (shut_wr) shutdown(fd, SHUT_WR);
    std::string out = read_all(fd);
    close(fd);
    return out;
}

using apiutil_test::connect_tcp;
using apiutil_test::connect_uds;

inline std::string uds_exchange(const std::string &path, const std::string &bytes,
                                bool shut_wr = false)
{
    return exchange_fd(connect_uds(path), bytes, shut_wr);
}
inline std::string tcp_exchange(int port, const std::string &bytes, bool shut_wr = false)
{
    return exchange_fd(connect_tcp(port), bytes, shut_wr);
}

// Hands one end of a fresh socket pair to the transfer socket at sock with
// "<path>\0<text>\0" and reads the answer from the other end.
inline std::string transfer_exchange(const std::string &sock, const std::string &path,
                                     const std::string &text)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
    int c = handover_client_socket(sock.c_str());
    if (c < 0) {
        close(sv[0]);
        close(sv[1]);
        return "connect failed";
    }
    std::string msg = path;
    msg.push_back('\0');
    msg += text;
    msg.push_back('\0');
    iovec iov{msg.data(), msg.size()};
    int ok = handover_send(c, &iov, 1, sv[1]);
    close(c);
    close(sv[1]);
    if (!ok) {
        close(sv[0]);
        return "send failed";
    }
    set_timeouts(sv[0]);
    std::string out = read_all(sv[0]);
    close(sv[0]);
    return out;
}

using apiutil_test::free_port;

// Runs a program and returns what it wrote to standard output.
using apiutil_test::have_program;
using apiutil_test::run_program;

// ---- waiting on state -------------------------------------------------------

// Waits until done holds for the server's census, looking again whenever
// the server's books change; false after 20 s (a broken test).
inline bool wait_census(api_server *server,
                        const std::function<bool(const apiutil::core_census &)> &done)
{
    using test = std::function<bool(const apiutil::core_census &)>;
    return apiutil::core_census_wait(
        server,
        [](const apiutil::core_census &c, void *ctx) {
            return (*static_cast<const test *>(ctx))(c);
        },
        const_cast<test *>(&done), 20000);
}

// From a thread other than the main loop's: waits until the default main
// loop has dispatched an idle source, which it does only in a turn where no
// source of higher priority (a listener's or a parked connection's watch)
// is ready, so whatever was ready when this was called has had its turn.
// False after 20 s (a broken test).
inline bool main_loop_went_idle()
{
    struct turn {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto *t = new turn;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            auto *t = static_cast<turn *>(p);
            // Told under the lock: the waiter frees t once it has it back.
            std::lock_guard<std::mutex> lock(t->mu);
            t->done = true;
            t->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        t, nullptr);
    std::unique_lock<std::mutex> lock(t->mu);
    const bool went = t->cv.wait_for(lock, std::chrono::seconds(20), [&] { return t->done; });
    lock.unlock();
    // A loop that never ran the source still holds it.
    if (went) delete t;
    return went;
}

// ---- the main loop with a temp directory -----------------------------------

class LoopTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GError *error = nullptr;
        char *dir = g_dir_make_tmp("srvtest-XXXXXX", &error);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        g_free(dir);
        loop_ = g_main_loop_new(nullptr, FALSE);
        fds_at_start_ = open_fds();
    }
    void TearDown() override
    {
        // Every server of the test is done by now: nothing may stay open.
        EXPECT_EQ(open_fds(), fds_at_start_) << "descriptor leak";
        g_main_loop_unref(loop_);
        apiutil_test::remove_tree(dir_);
    }

    // Descriptors open in this process (the main context's own wake-up
    // descriptor exists before the first count, since the loop is made
    // first).
    static int open_fds() { return apiutil_test::open_descriptors(); }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // Runs client on a thread of its own while the main loop runs here, and
    // returns once the client is done.  The guard ends a loop whose client
    // never finishes (clients have socket time-outs of their own).
    void run_client(const std::function<void()> &client, unsigned guard_s = 30)
    {
        std::atomic<bool> guard_hit{false};
        struct Ctx {
            GMainLoop *loop;
            std::atomic<bool> *hit;
        } ctx{loop_, &guard_hit};
        unsigned guard = g_timeout_add_seconds(
            guard_s,
            [](gpointer p) -> gboolean {
                auto *c = static_cast<Ctx *>(p);
                c->hit->store(true);
                g_main_loop_quit(c->loop);
                return G_SOURCE_REMOVE;
            },
            &ctx);
        std::thread t([&] {
            client();
            g_idle_add(
                [](gpointer p) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop *>(p));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        });
        g_main_loop_run(loop_);
        t.join();
        if (!guard_hit.load()) g_source_remove(guard);
        // Let the idle source that quit the loop (or a late one) run out.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_FALSE(guard_hit.load()) << "client did not finish in time";
    }

    std::string dir_;
    GMainLoop *loop_ = nullptr;
    int fds_at_start_ = 0;
};

} // namespace srvtest
