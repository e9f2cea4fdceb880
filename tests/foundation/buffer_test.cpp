// Response output buffer and plain scratch buffer: exact capacities, the
// NUL at the write position, and behaviour once memory is refused.
#include "foundation/foundation.h"
#include "support/log_recorder.h"

#include "apiutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace
{

using apiutil_test::log_recorder;

class ResponseBufferTest : public ::testing::Test
{
  protected:
    void SetUp() override { apireq_init(&req); }
    void TearDown() override { apireq_done(&req); }

    int32_t used() const { return static_cast<int32_t>(req.resp_end - req.resp_start); }
    apireq req;
};

enum class grow { outbuf, make_room };

struct capacity_row {
    const char *name;
    bool reserve_first; // api_make_room(0) first: a 2048-byte block, empty
    uint32_t prefill;   // bytes appended before the step
    grow step;
    int32_t n; // bytes appended, or n of api_make_room
    int32_t capacity;
};

// One byte of the block is kept for the NUL. A first block takes twice n+1 but at least 2048, so
// 3000 gives 2 * 3001 = 6002. After 2040 bytes 8 are free: n = 7 fits, n = 8 grows to 2048 + 8 + 1
// = 2057, and an append of 10 grows to 2048 + 10 + 2 = 2060.
constexpr capacity_row kCapacityRows[] = {
    {"first append of 10 bytes takes 2048", false, 0, grow::outbuf, 10, 2048},
    {"first make_room of 3000 doubles n+1", false, 0, grow::make_room, 3000, 6002},
    {"first make_room of 0 takes 2048", false, 0, grow::make_room, 0, 2048},
    {"append past a full block grows by len+2", true, 2040, grow::outbuf, 10, 2060},
    {"n equal to the free room grows", true, 2040, grow::make_room, 8, 2057},
    {"n one below the free room does nothing", true, 2040, grow::make_room, 7, 2048},
    {"negative n does nothing", true, 2040, grow::make_room, -5, 2048},
};

TEST_F(ResponseBufferTest, CapacitiesGrowExactly)
{
    for (const auto &row : kCapacityRows) {
        SCOPED_TRACE(row.name);
        apireq_done(&req);
        apireq_init(&req);
        // A first append of 2040 bytes could pick a block size of its own; reserving the empty
        // 2048 bytes beforehand makes sure that exactly 8 are left after the fill.
        if (row.reserve_first) {
            ASSERT_EQ(api_make_room(&req, 0), 0);
        }
        std::string fill(row.prefill, 'a');
        if (row.prefill) api_outbuf(&req, fill.data(), row.prefill);
        std::string expected = fill;
        if (row.step == grow::outbuf) {
            std::string more(static_cast<size_t>(row.n), 'b');
            api_outbuf(&req, more.data(), static_cast<uint32_t>(row.n));
            expected += more;
        } else {
            EXPECT_EQ(api_make_room(&req, row.n), 0);
        }
        EXPECT_EQ(req.resp_capacity, row.capacity);
        ASSERT_NE(req.resp_start, nullptr);
        EXPECT_EQ(used(), static_cast<int32_t>(expected.size()));
        // Building the string reads up to the NUL, so a missing one shows up as extra text.
        EXPECT_EQ(std::string(req.resp_start), expected) << "text and its NUL";
        EXPECT_EQ(req.api_error, API_ERR_NONE);
        EXPECT_EQ(nbmem_check(&req.mem), 0u);
    }
}

// A refusal has to leave text, end and capacity as they were; here 2048 + 2147483637 is already
// above INT32_MAX. Later appends are dropped even where they would fit, so the response stays an
// unbroken beginning and not a text with a hole in it.
TEST_F(ResponseBufferTest, RefusedGrowthKeepsTextAndDropsLaterAppends)
{
    api_outbuf(&req, "kept", 4);
    char *end = req.resp_end;
    int32_t capacity = req.resp_capacity;
    // Beyond what the 32-bit capacity can describe: refused like a full heap.
    EXPECT_EQ(api_make_room(&req, INT32_MAX - 10), -1);
    EXPECT_EQ(req.api_error, API_ERR_NOMEM);
    EXPECT_EQ(req.resp_end, end);
    EXPECT_EQ(req.resp_capacity, capacity);
    api_outbuf(&req, "more", 4);
    EXPECT_EQ(req.resp_end, end);
    EXPECT_STREQ(req.resp_start, "kept");
}

// Fault answers are written while an error is set, so API_ERR_INVALID_ARGS must not close the
// buffer the way API_ERR_NOMEM does.
TEST_F(ResponseBufferTest, OtherErrorsDoNotStopAppends)
{
    apireq_set_simple_error(&req, API_ERR_INVALID_ARGS, "bad");
    api_outbuf(&req, "ab", 2);
    api_outbuf(&req, "cd", 2);
    EXPECT_STREQ(req.resp_start, "abcd");
    EXPECT_EQ(req.api_error, API_ERR_INVALID_ARGS);
}

TEST_F(ResponseBufferTest, TakenTextStaysWhileANewBufferStarts)
{
    api_outbuf(&req, "inner", 5);
    char *inner = req.resp_start;
    // These three members describe one block and are cleared together, which makes the next append
    // start a new one. The old block still belongs to the request's memory, so inner stays
    // readable until apireq_done.
    req.resp_start = nullptr;
    req.resp_capacity = 0;
    req.resp_end = nullptr;
    api_outbuf(&req, "outer", 5);
    EXPECT_NE(req.resp_start, inner);
    EXPECT_STREQ(req.resp_start, "outer");
    EXPECT_STREQ(inner, "inner");
    EXPECT_EQ(req.resp_capacity, 2048);
}

TEST_F(ResponseBufferTest, OverrunIsLoggedAndTheTextFitsAgain)
{
    ASSERT_EQ(api_make_room(&req, 0), 0);
    // A writer that ran two bytes past the block (the end is never read).
    req.resp_end = req.resp_start + req.resp_capacity + 2;
    log_recorder logs;
    EXPECT_EQ(api_make_room(&req, 0), 0);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, 256u);
    EXPECT_EQ(logs.lines()[0].text, "api_make_room: -2 left of 2048");
    EXPECT_GT(req.resp_capacity, used());
}

struct plain_row {
    const char *name;
    size_t size;
    size_t used;
    int32_t n;
    ptrdiff_t expected_size;
};

// Growth goes to the next multiple of 1024 above used + n: 1000 + 100 = 1100 gives 2048, and 1000
// + 5000 = 6000 gives 6144. A sum that is itself a multiple moves up one more step, so 1000 + 24 =
// 1024 gives 2048 and leaves space for the NUL.
constexpr plain_row kPlainRows[] = {
    {"1000 of 1024 used, room for 100 grows to 2048", 1024, 1000, 100, 2048},
    {"n below the free room does nothing", 1024, 1000, 23, 1024},
    {"n equal to the free room grows", 1024, 1000, 24, 2048},
    {"empty block, n of its size, grows one step", 1024, 0, 1024, 2048},
    {"large n rounds down to whole KiB above used+n", 1024, 1000, 5000, 6144},
};

TEST(PlainBuffer, GrowsInWholeKiB)
{
    for (const auto &row : kPlainRows) {
        SCOPED_TRACE(row.name);
        buf b;
        ASSERT_NE(buf_init(&b, row.size), nullptr);
        EXPECT_EQ(b.end - b.start, static_cast<ptrdiff_t>(row.size));
        EXPECT_EQ(b.pos, b.start);
        EXPECT_EQ(*b.start, '\0');
        memset(b.start, 'q', row.used);
        b.pos = b.start + row.used;
        *b.pos = '\0';
        EXPECT_EQ(buf_make_room(&b, row.n), 0);
        EXPECT_EQ(b.end - b.start, row.expected_size);
        // The block may have moved while growing, so the position is compared as an offset and not
        // as an address.
        EXPECT_EQ(b.pos - b.start, static_cast<ptrdiff_t>(row.used));
        EXPECT_EQ(strlen(b.start), row.used);
        buf_done(&b);
        EXPECT_EQ(b.start, nullptr);
        EXPECT_EQ(b.pos, nullptr);
        EXPECT_EQ(b.end, nullptr);
    }
}

TEST(PlainBuffer, RefusedGrowthIsReportedOnTheRequest)
{
    apireq req;
    apireq_init(&req);
    buf b;
    ASSERT_NE(apiutil::buf_init_req(&req, &b, 16), nullptr);
    char *start = b.start;
    EXPECT_TRUE(apiutil::buf_make_room_req(&req, &b, 100));
    EXPECT_EQ(req.api_error, API_ERR_NONE);
    // Growing may have moved the block, so its address is read again before the refused call is
    // shown to leave it alone.
    start = b.start;
    EXPECT_FALSE(apiutil::buf_make_room_req(&req, &b, INT32_MAX));
    EXPECT_EQ(req.api_error, API_ERR_NOMEM);
    EXPECT_EQ(b.start, start) << "left as it was";
    buf_done(&b);
    apireq_done(&req);
}

} // namespace
