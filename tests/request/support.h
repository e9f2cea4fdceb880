// Pieces the request and fault tests share: a request with a socketpair
// standing in for its connection, input placed right before a guard page so
// that any over-read faults, and a small output record.
#pragma once

#include "apiutil.h"
#include "support/guarded.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace reqtest
{

// Bytes placed right before a page that may not be touched.
using apiutil_test::guarded;

// A request whose fd is one end of a socketpair; the test plays the peer on
// the other end.
class request_fixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        apireq_init(&req);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        req.fd = sv[0];
        peer = sv[1];
    }
    void TearDown() override
    {
        apireq_done(&req);
        if (peer >= 0) close(peer);
    }

    // Everything the peer can read now, without waiting for more.
    std::string peer_read_available()
    {
        std::string out;
        char chunk[4096];
        for (;;) {
            ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

    // Reads until the request side closes or shuts down its end.
    std::string peer_read_to_end()
    {
        std::string out;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(peer, chunk, sizeof chunk);
            if (n <= 0) break;
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

    void peer_write(std::string_view bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // A pool copy of bytes (the NUL after them included), as a listener
    // hands the request data over.
    char *pool_copy(std::string_view bytes)
    {
        auto *p = static_cast<char *>(nb_malloc(&req.mem, bytes.size() + 1));
        std::memcpy(p, bytes.data(), bytes.size());
        p[bytes.size()] = '\0';
        return p;
    }

    // A fresh request holding the given options (if any) and text, as a
    // listener hands them over; returns the pool copy of the text.
    char *fresh_request(const char *options, const char *text)
    {
        apireq_done(&req);
        apireq_init(&req);
        if (options) {
            req.http_env = pool_copy(options);
            req.http_env_len = static_cast<int32_t>(std::strlen(options));
        }
        char *copy = pool_copy(text);
        req.request_buf = copy;
        req.request_len = static_cast<int32_t>(std::strlen(text));
        return copy;
    }

    // The response text written so far.
    std::string response() const
    {
        if (!req.resp_start) return {};
        return std::string(req.resp_start, static_cast<size_t>(req.resp_end - req.resp_start));
    }

    apireq req{};
    int peer = -1;
};

// One output record used across the format tests.
struct item {
    int32_t id;
    char *name;
};
inline constexpr api_field_info kItemFields[] = {
    {"id", offsetof(item, id), API_TYPE_INT, nullptr},
    {"name", offsetof(item, name), API_TYPE_STRING, nullptr},
};
inline constexpr api_struct_info kItemInfo = {"Item", nullptr, sizeof(item), 2, kItemFields};

inline constexpr api_struct_info kEmptyInfo = {"Empty", nullptr, 0, 0, nullptr};

} // namespace reqtest
