// Pieces the request and fault tests share: a request with a socketpair
// standing in for its connection, input placed right before a guard page so
// that any over-read faults, and a small record with one field of every type
// code.
#pragma once

#include "apiutil.h"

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

// Bytes placed at the very end of a readable mapping; the page after them is
// inaccessible.
class guarded
{
  public:
    explicit guarded(std::string_view bytes)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t data_pages = (bytes.size() + page_ - 1) / page_ + 1;
        size_ = (data_pages + 1) * page_;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return;
        }
        map_ = static_cast<char *>(m);
        mprotect(map_ + data_pages * page_, page_, PROT_NONE);
        data_ = map_ + data_pages * page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~guarded()
    {
        if (map_) munmap(map_, size_);
    }
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;
    char *data() const { return data_; }

  private:
    char *map_ = nullptr;
    char *data_ = nullptr;
    size_t page_ = 0;
    size_t size_ = 0;
};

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

// A record holding one field of every type code (the fuzzer's target too).
struct every_type {
    int32_t i;
    int32_t e;
    char *s;
    int32_t n_list;
    char **list;
    int32_t b;
    double d;
    struct item *sub;
    int64_t i64;
    api_blob blob;
    char *raw;
    int32_t n_items;
    struct item *items;
    int32_t *opt_i;
};
inline constexpr api_enum_entry kColours[] = {{0, "red"}, {1, "green"}, {0, nullptr}};
inline constexpr api_field_info kEveryFields[] = {
    {"i", offsetof(every_type, i), API_TYPE_INT, nullptr},
    {"e", offsetof(every_type, e), API_TYPE_ENUM, kColours},
    {"s", offsetof(every_type, s), API_TYPE_STRING, nullptr},
    {"n_list", offsetof(every_type, n_list), API_TYPE_COUNT, nullptr},
    {"list", offsetof(every_type, list), API_TYPE_STRINGLIST, nullptr},
    {"b", offsetof(every_type, b), API_TYPE_BOOL, nullptr},
    {"d", offsetof(every_type, d), API_TYPE_DOUBLE, nullptr},
    {"sub", offsetof(every_type, sub), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kItemInfo},
    {"i64", offsetof(every_type, i64), API_TYPE_INT64, nullptr},
    {"blob", offsetof(every_type, blob), API_TYPE_HEXBLOB, nullptr},
    {"raw", offsetof(every_type, raw), API_TYPE_RAWJSON | API_FIELD_OPTIONAL, nullptr},
    {"n_items", offsetof(every_type, n_items), API_TYPE_COUNT, nullptr},
    {"items", offsetof(every_type, items), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kItemInfo},
    {"opt_i", offsetof(every_type, opt_i), API_TYPE_INT | API_FIELD_OPTIONAL, nullptr},
};
inline constexpr api_struct_info kEveryInfo = {
    "Every", nullptr, sizeof(every_type),
    static_cast<int32_t>(sizeof kEveryFields / sizeof kEveryFields[0]), kEveryFields};

} // namespace reqtest
