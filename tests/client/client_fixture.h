// Shared pieces of the client tests: a request guard, a temp directory, a
// thread-safe capture of what the library logs, and two small peers of the
// test's own that record byte for byte what the client sends and write a
// canned HTTP/1.0 answer: one on a transfer socket, one on a stream socket
// (TCP on loopback, or a Unix socket).
#pragma once

#include "support/descriptors.h"
#include "apiutil.h"
#include "handover/handover.h"
#include "support/log_recorder.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clitest
{

// Owns one client call context.
struct request {
    apireq req;
    request() { apireq_init(&req); }
    ~request() { apireq_done(&req); }
    request(const request &) = delete;
    request &operator=(const request &) = delete;
    apireq *operator->() { return &req; }
    apireq *get() { return &req; }
    std::string answer() const
    {
        return req.resp_start ? std::string(req.resp_start, req.resp_end - req.resp_start)
                              : std::string();
    }
};

// A fresh directory under the system temp dir, removed with its files.
struct temp_dir : apiutil_test::temp_tree {
    temp_dir() : temp_tree("apiutil-client") {}
};

// What the library logs, from every thread.
using apiutil_test::kLevelInternal;
using apiutil_test::log_recorder;

// Open descriptors of the process, to catch calls that leak one.
inline int open_fd_count()
{
    return apiutil_test::open_descriptors();
}

// An HTTP/1.0 answer with the given body, as the library's servers write it.
inline std::string http_answer(const std::string &body, const char *type = "application/json")
{
    return "HTTP/1.0 200 OK\r\nCache-Control: no-cache, no-store, max-age=0\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Reads from fd until end of stream or until stop reports readable; waits at
// most 10 s per read so a broken client fails the test instead of hanging.
inline std::string read_to_end(int fd, int stop = -1)
{
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        int r = poll(p, stop >= 0 ? 2 : 1, 10000);
        if (r <= 0 || (stop >= 0 && (p[1].revents & POLLIN))) return got;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

inline void write_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// A transfer socket that takes one message, records its bytes and the rest
// of a long text read from the passed descriptor, then answers, closes the
// passed descriptor without answering (close_unread: without reading the
// rest either), or holds it until the peer is destroyed.
class transfer_peer
{
  public:
    enum class mode { answer, close_silently, close_unread, hold };

    transfer_peer(const std::string &path, mode m, std::string answer = {})
        : path_(path), mode_(m), answer_(std::move(answer))
    {
        fd_ = handover_server_socket(path.c_str(), 0660);
        if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~transfer_peer()
    {
        if (stop_[1] >= 0) {
            char c = 1;
            ssize_t n = write(stop_[1], &c, 1);
            (void)n;
        }
        thread_.join();
        if (fd_ >= 0) close(fd_);
        close(stop_[0]);
        close(stop_[1]);
        g_remove(path_.c_str());
    }
    transfer_peer(const transfer_peer &) = delete;
    transfer_peer &operator=(const transfer_peer &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Valid once the client call has returned (the peer is done with it or
    // holds it): joins nothing, so read only after the call.
    std::string message()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return message_;
    }
    std::string rest()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return rest_;
    }
    bool got_descriptor()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return got_fd_;
    }

  private:
    void run()
    {
        if (fd_ < 0) return;
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, 20000) <= 0 || !(p[0].revents & POLLIN)) return;
        std::vector<char> buf(32768);
        int passed = -1;
        ssize_t n = handover_recv(fd_, buf.data(), buf.size(), &passed);
        if (n < 0) return;
        std::string msg(buf.data(), static_cast<size_t>(n));
        std::string rest;
        // Counted form: path, NUL, N, NUL, N bytes, options with the total.
        size_t path_end = msg.find('\0');
        if (path_end != std::string::npos && passed >= 0 && mode_ != mode::close_unread) {
            std::string data = msg.substr(path_end + 1);
            size_t first = data.find('\0');
            if (first != std::string::npos && first + 1 < data.size()) {
                long counted = atol(data.c_str());
                size_t at = data.find("&content_length=", first + 1 + counted);
                if (at != std::string::npos) {
                    long total = atol(data.c_str() + at + 16);
                    char chunk[65536];
                    while (static_cast<long>(rest.size()) < total - counted) {
                        pollfd q{passed, POLLIN, 0};
                        if (poll(&q, 1, 10000) <= 0) break;
                        ssize_t k = read(passed, chunk, sizeof(chunk));
                        if (k <= 0) break;
                        rest.append(chunk, static_cast<size_t>(k));
                    }
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            message_ = msg;
            rest_ = rest;
            got_fd_ = passed >= 0;
        }
        if (passed < 0) return;
        switch (mode_) {
        case mode::answer:
            write_all(passed, answer_);
            break;
        case mode::close_silently:
        case mode::close_unread:
            break;
        case mode::hold: {
            pollfd s{stop_[0], POLLIN, 0};
            poll(&s, 1, 20000);
            break;
        }
        }
        close(passed);
    }

    std::string path_;
    mode mode_;
    std::string answer_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::string message_;
    std::string rest_;
    bool got_fd_ = false;
};

// A stream socket (TCP on 127.0.0.1 or a Unix socket) that accepts one
// connection and records what arrives.  HTTP: answers as soon as the head
// is complete, then reads on until the client closes (http_close: closes
// at once after the answer).  Raw: reads until the client shuts its side
// down, then answers.  The answer is written as given.
class stream_peer
{
  public:
    enum class mode { http, http_close, raw, silent };

    // TCP on loopback with a port of the kernel's choice.
    stream_peer(mode m, std::string answer) : mode_(m), answer_(std::move(answer))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            close(fd_);
            fd_ = -1;
        }
        port_ = ntohs(a.sin_port);
        start();
    }
    // TCP on the IPv6 loopback (::1), port of the kernel's choice; ok() is
    // false where the machine has no IPv6 loopback.
    struct ipv6_loopback {
    };
    stream_peer(ipv6_loopback, mode m, std::string answer) : mode_(m), answer_(std::move(answer))
    {
        fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof(a);
        if (fd_ >= 0 &&
            (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0 ||
             getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)) {
            close(fd_);
            fd_ = -1;
        }
        port_ = ntohs(a.sin6_port);
        start();
    }
    // A Unix socket at path.
    stream_peer(const std::string &path, mode m, std::string answer)
        : mode_(m), answer_(std::move(answer)), path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0) {
            close(fd_);
            fd_ = -1;
        }
        start();
    }
    ~stream_peer()
    {
        char c = 1;
        ssize_t n = write(stop_[1], &c, 1);
        (void)n;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        close(stop_[0]);
        close(stop_[1]);
        if (!path_.empty()) g_remove(path_.c_str());
    }
    stream_peer(const stream_peer &) = delete;
    stream_peer &operator=(const stream_peer &) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // What arrived; waits until the peer has finished with the connection.
    std::string received()
    {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    void start()
    {
        if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    void run()
    {
        if (fd_ < 0) return;
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, 20000) <= 0 || !(p[0].revents & POLLIN)) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (mode_ == mode::http || mode_ == mode::http_close) {
            std::string got;
            char buf[65536];
            while (got.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 10000) <= 0) break;
                ssize_t n = read(c, buf, sizeof(buf));
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            write_all(c, answer_);
            if (mode_ == mode::http) got += read_to_end(c, stop_[0]);
            received_ = got;
        } else if (mode_ == mode::raw) {
            received_ = read_to_end(c, stop_[0]);
            write_all(c, answer_);
        } else {
            received_ = read_to_end(c, stop_[0]);
        }
        close(c);
    }

    mode mode_;
    std::string answer_;
    std::string path_;
    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::string received_;
};

} // namespace clitest
