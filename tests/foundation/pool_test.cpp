// Tracked memory pool: counters, release rules, resize order, the damage
// reports of the three walks, and large blocks as mappings of their own.
#include "foundation/foundation.h"
#include "support/log_recorder.h"

#include "apiutil.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

using apiutil_test::format;
using apiutil_test::log_recorder;

// The library's own log level, a plain number outside GLogLevelFlags; the recorded lines are
// compared with it.
constexpr unsigned kInternal = 256;

// Steps back over the fixed-size header, so the pointer must be the start of a block's data. For a
// piece carved out of a block the result would point into that block's data or header.
nbmem_block *block_of(void *data)
{
    return reinterpret_cast<nbmem_block *>(static_cast<char *>(data) - apiutil::kBlockHeader);
}

// Gives each test a pool of its own. A test may call nbmem_done itself, because done leaves an
// empty pool that TearDown can release again.
class PoolTest : public ::testing::Test
{
  protected:
    void SetUp() override { nbmem_init(&mem); }
    void TearDown() override { nbmem_done(&mem); }
    nbmem mem;
};

// The calls that the switch in CountersFollowEachOperation can make. The realloc_too_large case
// passes SIZE_MAX itself, so its row carries size 0.
enum class op {
    malloc_,
    malloc0,
    strdup_,
    realloc_null,
    realloc_empty_array,
    free_live,
    free_foreign,
    free_empty,
    realloc_too_large
};

// One call and its expected effect. The deltas are counted from the state after the row's live
// 8-byte block was made: malloc of 10 takes allocs from 1 to 2, a delta of 1. Only the malloc and
// realloc-of-nothing cases read size, and only strdup reads text.
struct counter_row {
    const char *name;
    op what;
    size_t size;
    const char *text;
    // When false, the call must give null, or the shared nb_empty_string for a strdup of empty
    // text.
    bool returns_block; // a new pool block comes back
    int32_t allocs_delta;
    uint32_t failures_delta;
    bool zeroed;
};

// Releasing a live block leaves allocs alone and raises failures, since blocks are meant to go
// with their pool. Pointers the pool does not know, and the empty string, change neither counter.
constexpr counter_row kCounterRows[] = {
    {"malloc of 0 gives null and counts nothing", op::malloc_, 0, nullptr, false, 0, 0, false},
    {"malloc of 10", op::malloc_, 10, nullptr, true, 1, 0, false},
    {"malloc0 of 10 is zeroed", op::malloc0, 10, nullptr, true, 1, 0, true},
    {"strdup of empty text allocates nothing", op::strdup_, 0, "", false, 0, 0, false},
    {"strdup of null gives null", op::strdup_, 0, nullptr, false, 0, 0, false},
    {"strdup copies the terminator", op::strdup_, 0, "abc", true, 1, 0, false},
    {"realloc of null makes a zeroed block", op::realloc_null, 10, nullptr, true, 1, 0, true},
    {"realloc of the empty array makes a zeroed block", op::realloc_empty_array, 10, nullptr, true,
     1, 0, true},
    {"free of a live block counts a failure, not an alloc", op::free_live, 0, nullptr, false, 0, 1,
     false},
    {"free of a foreign pointer does nothing", op::free_foreign, 0, nullptr, false, 0, 0, false},
    {"free of the empty string does nothing", op::free_empty, 0, nullptr, false, 0, 0, false},
    {"refused resize keeps the old block", op::realloc_too_large, 0, nullptr, false, 0, 1, false},
};

TEST_F(PoolTest, CountersFollowEachOperation)
{
    for (const auto &row : kCounterRows) {
        SCOPED_TRACE(row.name);
        // Done releases the blocks of the previous row but keeps its failure count; init then
        // starts the counters afresh. Init alone would lose the blocks still on the list.
        nbmem_done(&mem);
        nbmem_init(&mem);
        // One live block so release and resize rows have something to act on.
        auto *live = static_cast<char *>(nb_malloc(&mem, 8));
        ASSERT_NE(live, nullptr);
        // Seven characters and the terminator fill all 8 bytes, so a write one byte further would
        // hit the trailer, which nbmem_check looks at below.
        memcpy(live, "1234567", 8);
        char foreign[16];
        // Read after the live block is made, so that block is not part of the deltas.
        int32_t allocs = mem.allocs;
        uint32_t failures = mem.failures;

        void *got = nullptr;
        switch (row.what) {
        case op::malloc_:
            got = nb_malloc(&mem, row.size);
            break;
        case op::malloc0:
            got = nb_malloc0(&mem, row.size);
            break;
        case op::strdup_:
            got = nb_strdup(&mem, row.text);
            break;
        case op::realloc_null:
            got = nb_realloc(&mem, nullptr, row.size);
            break;
        case op::realloc_empty_array:
            got = nb_realloc(&mem, API_EMPTY_ARRAY, row.size);
            break;
        case op::free_live:
            nb_free(&mem, live);
            break;
        case op::free_foreign:
            nb_free(&mem, foreign);
            break;
        case op::free_empty:
            nb_free(&mem, const_cast<char *>(nb_empty_string));
            break;
        case op::realloc_too_large:
            got = nb_realloc(&mem, live, SIZE_MAX); // more than any size word or heap holds
            EXPECT_STREQ(live, "1234567");
            // A refused resize must neither release the old block nor unlink it.
            EXPECT_EQ(mem.head, block_of(live));
            break;
        }
        EXPECT_EQ(mem.allocs - allocs, row.allocs_delta);
        EXPECT_EQ(mem.failures - failures, row.failures_delta);
        if (row.returns_block) {
            ASSERT_NE(got, nullptr);
            char *data;
            size_t size;
            // The pool must know the pointer, and the data start it reports must equal the
            // pointer, which shows a block of its own and not a place inside another one.
            ASSERT_TRUE(apiutil::nbmem_find_block(&mem, got, &data, &size));
            EXPECT_EQ(data, got);
            if (row.zeroed) {
                for (size_t i = 0; i < row.size; i++)
                    EXPECT_EQ(static_cast<char *>(got)[i], 0) << i;
            }
            if (row.text) {
                EXPECT_STREQ(static_cast<char *>(got), row.text);
            }
        } else if (row.what == op::strdup_ && row.text) {
            // Compared by address: strdup of empty text gives the shared constant and no copy. The
            // row with null text goes on to the next branch and expects null.
            EXPECT_EQ(got, nb_empty_string);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        // nbmem_check returns the running failure count, not the damage found by this call. After
        // free_live the count is already 1, so the check must return 1 again.
        uint32_t before = mem.failures;
        EXPECT_EQ(nbmem_check(&mem), before) << "no block may be damaged";
    }
}

TEST_F(PoolTest, ResizeMovesTheBlockToTheFrontAndKeepsItsData)
{
    auto *older = static_cast<char *>(nb_strdup(&mem, "older"));
    auto *newer = static_cast<char *>(nb_strdup(&mem, "newer"));
    // New blocks go to the front, so the list is newer, older before the resize and grown, newer
    // after it.
    ASSERT_EQ(mem.head, block_of(newer));
    auto *grown = static_cast<char *>(nb_realloc(&mem, older, 4000));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "older");
    EXPECT_EQ(mem.head, block_of(grown));
    EXPECT_EQ(mem.head->next, block_of(newer));
    // A third entry would mean that the old place of the resized block is still linked.
    EXPECT_EQ(mem.head->next->next, nullptr);
    // A resize of a whole block is not a new allocation: two strdups, two allocs.
    EXPECT_EQ(mem.allocs, 2);
    auto *shrunk = static_cast<char *>(nb_realloc(&mem, grown, 3));
    ASSERT_NE(shrunk, nullptr);
    // The three bytes left hold no terminator, so they can't be compared as a string.
    EXPECT_EQ(memcmp(shrunk, "old", 3), 0);
    EXPECT_EQ(nbmem_check(&mem), 0u);
}

// A pointer inside a live block (a piece carved out of it) moves to a block
// of its own when resized; the carrying block and its other pieces stay.
// A pointer the pool never gave out is still refused.
TEST_F(PoolTest, ResizeOfACarvedPieceMovesItAlone)
{
    auto *chunk = static_cast<char *>(nb_malloc(&mem, 64));
    ASSERT_NE(chunk, nullptr);
    memcpy(chunk, "0123456789abcdef", 16);
    uint32_t failures = mem.failures;
    struct row {
        const char *name;
        size_t offset, size;
        const char *kept; // what the moved piece starts with
    };
    // Offsets count from the start of the 64-byte chunk, of which only the first 16 bytes are
    // written. Offset 4 therefore starts with "456789abcdef" and offset 10 cut to 3 bytes gives
    // "abc". Offset 63 is the last data byte; the test never wrote it, so nothing is compared
    // there.
    const row rows[] = {
        {"grown", 4, 100, "456789abcdef"},
        {"shrunk", 10, 3, "abc"},
        {"last byte grown", 63, 10, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto *moved = static_cast<char *>(nb_realloc(&mem, chunk + r.offset, r.size));
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(mem.head, block_of(moved));
        // The header holds the size asked for, which is also where the trailer begins.
        EXPECT_EQ(block_of(moved)->size, r.size);
        if (r.kept) {
            EXPECT_EQ(memcmp(moved, r.kept, strlen(r.kept)), 0);
        }
        EXPECT_EQ(memcmp(chunk, "0123456789abcdef", 16), 0);
    }
    // Unlike the resize of a whole block, each moved piece counts as an allocation: the chunk and
    // three pieces make 4.
    EXPECT_EQ(mem.allocs, 4);
    // A carved piece cannot be released alone; it goes with its block.
    nb_free(&mem, chunk + 4);
    EXPECT_EQ(memcmp(chunk, "0123456789abcdef", 16), 0);
    char foreign[8];
    EXPECT_EQ(nb_realloc(&mem, foreign, 10), nullptr);
    // One past offset 63, which was accepted above, so the two calls mark the exact end of the
    // data.
    EXPECT_EQ(nb_realloc(&mem, chunk + 64, 10), nullptr); // the trailer is not data
    EXPECT_EQ(mem.allocs, 4);
    // An unknown pointer is refused without counting a failure, while a resize that can't be met
    // for a known block does count one.
    EXPECT_EQ(mem.failures, failures);
    EXPECT_EQ(nbmem_check(&mem), failures);
}

TEST_F(PoolTest, DoneEmptiesThePoolAndKeepsFailures)
{
    // Done on a pool that never held a block must be harmless.
    nbmem_done(&mem);
    EXPECT_EQ(mem.head, nullptr);
    EXPECT_EQ(mem.allocs, 0);
    void *p = nb_malloc(&mem, 5);
    nb_free(&mem, p);
    ASSERT_NE(nb_malloc(&mem, 7), nullptr);
    nbmem_done(&mem);
    EXPECT_EQ(mem.head, nullptr);
    EXPECT_EQ(mem.allocs, 0);
    // The one failure comes from the nb_free above. Done resets head and allocs but leaves this
    // count for whoever reads it afterwards.
    EXPECT_EQ(mem.failures, 1u);
    // The pool is usable again.
    EXPECT_NE(nb_malloc(&mem, 7), nullptr);
}

TEST(PoolNew, FreeStandingPoolIsZeroedAndReleased)
{
    nbmem *pool = nbmem_new();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->allocs, 0);
    EXPECT_EQ(pool->head, nullptr);
    EXPECT_EQ(pool->failures, 0u);
    // Left live on purpose: nbmem_free has to release the blocks along with the pool itself.
    EXPECT_NE(nb_strdup(pool, "kept until nbmem_free"), nullptr);
    nbmem_free(pool);
}

enum class damage { trailer, guard, guard_and_size };
// The realloc_ walk is driven through nb_free, which reports damage in the same form as a resize.
enum class walker { check, done, realloc_ };

struct damage_row {
    const char *name;
    damage what;
    walker who;
};

constexpr damage_row kDamageRows[] = {
    {"check finds an overwritten trailer", damage::trailer, walker::check},
    {"check finds an overwritten guard", damage::guard, walker::check},
    {"done finds an overwritten trailer", damage::trailer, walker::done},
    {"done finds an overwritten guard", damage::guard, walker::done},
    {"done releases a block whose size word is damaged too", damage::guard_and_size, walker::done},
    {"realloc finds an overwritten trailer", damage::trailer, walker::realloc_},
    {"realloc finds an overwritten guard", damage::guard, walker::realloc_},
};

TEST(PoolDamage, EachWalkReportsAndCountsOnce)
{
    constexpr uint32_t kSize = 24;
    constexpr uint32_t kBadGuard = 0xdeadbeef;
    for (const auto &row : kDamageRows) {
        SCOPED_TRACE(row.name);
        nbmem mem;
        nbmem_init(&mem);
        auto *data = static_cast<unsigned char *>(nb_malloc0(&mem, kSize));
        ASSERT_NE(data, nullptr);
        nbmem_block *b = block_of(data);
        // The trailer starts right after the data asked for, here at data + 24. Its intact first
        // byte is 0x78, so writing 'y' (0x79) is the smallest overrun, one byte.
        unsigned char *trailer = data + kSize;
        if (row.what == damage::trailer)
            data[kSize] = 'y';
        else
            b->guard = kBadGuard;
        // A walk that still used this size to find the trailer would read about 2 GiB past the
        // block. With a bad guard, done must report the guard alone and release the block without
        // relying on the size.
        if (row.what == damage::guard_and_size) b->size = 0x7fffffff;

        // Each walk words its report differently. For the trailer, check prints the address and
        // two bytes, "0x79 0x00 " with a space at the end; done prints the address alone; realloc
        // prints "+24 0x79 != 0x78". The text is built before the walk, which may release the
        // block.
        std::string expected;
        switch (row.who) {
        case walker::check:
            expected = row.what == damage::trailer
                           ? format("nbmem corruption: %p 0x%02x 0x%02x ",
                                    static_cast<void *>(trailer), 'y', 0)
                           : format("nbmem pre corruption: %p", static_cast<void *>(data));
            break;
        case walker::done:
            expected = row.what == damage::trailer
                           ? format("nbmem corruption: %p", static_cast<void *>(trailer))
                           : format("nbmem pre corruption: %p", static_cast<void *>(data));
            break;
        case walker::realloc_:
            expected = row.what == damage::trailer
                           ? format("nbmem corruption: %p+%u 0x%02x != 0x%02x",
                                    static_cast<void *>(data), kSize, 'y', 0x78)
                           : format("nbmem pre corruption: %p %08x != %08x",
                                    static_cast<void *>(data), kBadGuard, 0xcafebabeu);
            break;
        }

        {
            log_recorder logs;
            switch (row.who) {
            case walker::check:
                EXPECT_EQ(nbmem_check(&mem), 1u);
                break;
            case walker::done:
                nbmem_done(&mem);
                break;
            case walker::realloc_:
                nb_free(&mem, data);
                break;
            }
            // Exactly one line: a block with a bad guard must not be reported a second time for
            // its trailer.
            ASSERT_EQ(logs.lines().size(), 1u);
            EXPECT_EQ(logs.lines()[0].level, kInternal);
            EXPECT_EQ(logs.lines()[0].text, expected);
        }
        if (row.who == walker::realloc_) {
            EXPECT_EQ(mem.failures, 2u) << "the damage plus the release";
        } else {
            EXPECT_EQ(mem.failures, 1u);
        }
        // Only check leaves the block in the pool. After done, data and b point to released memory
        // and must not be written.
        if (row.who == walker::check) {
            // Repaired so the release below reports nothing more.
            data[kSize] = 0x78;
            b->guard = 0xcafebabe;
        }
        nbmem_done(&mem);
        EXPECT_EQ(mem.head, nullptr);
    }
}

struct trace_row {
    const char *name;
    bool foreign; // free of a pointer the pool never gave out, else malloc of 0
};

constexpr trace_row kTraceRows[] = {
    {"malloc of 0", false},
    {"free of a foreign pointer", true},
};

TEST(PoolTrace, PoolBitLogsIgnoredCalls)
{
    // The mask is one value for the whole process, so it is put back at the end of a row;
    // otherwise later tests would trace too.
    uint32_t saved = api_debug_mask;
    for (const auto &row : kTraceRows) {
        SCOPED_TRACE(row.name);
        nbmem mem;
        nbmem_init(&mem);
        ASSERT_NE(nb_malloc(&mem, 1), nullptr);
        char foreign[4];
        // Bit 8 turns on the pool's trace. With 0 the same calls must be silent, and in both cases
        // they count no failure.
        for (uint32_t mask : {0u, 8u}) {
            api_debug_mask = mask;
            log_recorder logs;
            if (row.foreign)
                nb_free(&mem, foreign);
            else
                EXPECT_EQ(nb_malloc(&mem, 0), nullptr);
            if (mask == 0) {
                EXPECT_TRUE(logs.lines().empty());
                continue;
            }
            ASSERT_EQ(logs.lines().size(), 1u);
            EXPECT_EQ(logs.lines()[0].level, unsigned{G_LOG_LEVEL_MESSAGE});
            // A release is traced as a resize to 0, so the text for nb_free names nb_realloc.
            EXPECT_EQ(logs.lines()[0].text, row.foreign
                                                ? format("nb_realloc: 1 %p not found size: 0\n",
                                                         static_cast<void *>(foreign))
                                                : std::string("nb_malloc: 1 size: 0\n"));
        }
        api_debug_mask = saved;
        EXPECT_EQ(mem.failures, 0u);
        nbmem_done(&mem);
    }
}

// ---- large blocks ----------------------------------------------------------

constexpr size_t kLarge = 1u << 20; // well past the size that gets a mapping

// Asked at run time, since the page size differs between machines.
size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The pages that hold [p, p + len), header and trailer of a block included.
struct page_range {
    void *start;
    size_t len;
};
// Rounds the start down and the end up to whole pages, as mincore needs an aligned start. With
// 4096-byte pages, a block from 4112 to 8200 gives 4096 to 12288, two pages. It only computes
// addresses and takes the size from the caller, so the result stays usable after the block is
// released or its header damaged.
page_range pages_of_block(void *data, size_t size)
{
    auto first = reinterpret_cast<uintptr_t>(block_of(data)) / page_size() * page_size();
    auto end = reinterpret_cast<uintptr_t>(data) + size + apiutil::kBlockTrailer;
    end = (end + page_size() - 1) / page_size() * page_size();
    return {reinterpret_cast<void *>(first), end - first};
}

// Whether every page of the range is mapped in this process (mincore fails
// with ENOMEM on a range that holds an unmapped page), and how many of them
// are resident.
bool mapped(page_range r, size_t *resident = nullptr)
{
    std::vector<unsigned char> vec(r.len / page_size());
    if (mincore(r.start, r.len, vec.data()) != 0) {
        EXPECT_EQ(errno, ENOMEM);
        return false;
    }
    if (resident) {
        *resident = 0;
        // Only the lowest bit of each byte tells whether the page is resident.
        for (unsigned char v : vec)
            *resident += v & 1;
    }
    return true;
}

// A daemon that has had large answers already: the C library then serves
// blocks of this size from its heap, where they stay after free.
void heap_after_a_burst()
{
    // In glibc, freeing a mapped block can raise the size from which malloc uses mappings. After
    // 16 MiB, a plain malloc of kLarge may then come from the heap, and the tests below would
    // notice pages that stay.
    free(malloc(16u << 20));
}

enum class large_release { done, free_, done_damaged_guard, shrink_to_heap };

struct large_row {
    const char *name;
    large_release how;
};

constexpr large_row kLargeRows[] = {
    {"released with the pool", large_release::done},
    {"released alone", large_release::free_},
    {"released with a damaged guard", large_release::done_damaged_guard},
    {"shrunk into the heap", large_release::shrink_to_heap},
};

// A large block is a mapping of its own: only the pages written become
// resident, the wipe at release does not touch the others, and its pages go
// back to the system with it, so a burst of bodies leaves nothing behind.
TEST(PoolLarge, ABlockOfItsOwnGoesBackWhole)
{
    heap_after_a_burst();
    for (const auto &row : kLargeRows) {
        SCOPED_TRACE(row.name);
        nbmem mem;
        nbmem_init(&mem);
        auto *data = static_cast<char *>(nb_malloc0(&mem, kLarge));
        ASSERT_NE(data, nullptr);
        // Taken while the block is live, for the check after its release.
        page_range pages = pages_of_block(data, kLarge);
        data[0] = 'x'; // the one page that held a byte, besides the trailer's
        size_t resident = 0;
        ASSERT_TRUE(mapped(pages, &resident));
        // One page for the header and the 'x', one for the trailer at the far end.
        EXPECT_LE(resident, 2u) << "a zeroed large block is not written whole";
        // Read only after the resident pages were counted, because the read itself can bring in a
        // page.
        EXPECT_EQ(data[kLarge / 2], 0);
        EXPECT_EQ(nbmem_check(&mem), 0u);

        uint32_t failures = mem.failures;
        switch (row.how) {
        case large_release::done:
            nbmem_done(&mem);
            break;
        case large_release::free_:
            nb_free(&mem, data);
            EXPECT_EQ(mem.head, nullptr);
            EXPECT_EQ(mem.failures, failures + 1);
            break;
        case large_release::done_damaged_guard: {
            block_of(data)->guard = 0xdeadbeef;
            // With 12 in the size word, a release that went by it would take the block for a small
            // one and leave its 1 MiB of pages behind.
            block_of(data)->size = 12; // the size word damaged too
            log_recorder logs;
            nbmem_done(&mem);
            EXPECT_TRUE(
                logs.has(kInternal, format("nbmem pre corruption: %p", static_cast<void *>(data))));
            EXPECT_EQ(mem.failures, failures + 1);
            break;
        }
        case large_release::shrink_to_heap: {
            memset(data, 'k', 1000);
            // The mapping has to go during this resize or with the pool; the page check after the
            // switch covers both.
            auto *small = static_cast<char *>(nb_realloc(&mem, data, 1000));
            ASSERT_NE(small, nullptr);
            EXPECT_EQ(std::string(small, 1000), std::string(1000, 'k'));
            EXPECT_EQ(mem.head, block_of(small));
            EXPECT_EQ(nbmem_check(&mem), 0u);
            nbmem_done(&mem);
            break;
        }
        }
        EXPECT_FALSE(mapped(pages)) << "the block's pages stay with the process";
    }
}

// Resizes cross between heap blocks and mappings both ways and keep the
// data, the list order and the trailer; the mapping a block grew out of is
// gone, and a grown mapping is resident only where it was written.
TEST_F(PoolTest, LargeResizesKeepDataAndOrder)
{
    struct step {
        const char *name;
        size_t size;
    };
    constexpr step kSteps[] = {
        {"heap block grown into a mapping", kLarge},     {"mapping grown a little", kLarge + 100},
        {"mapping grown by small steps", kLarge + 5000}, {"mapping grown fourfold", 4 * kLarge},
        {"mapping shrunk but still large", 2 * kLarge},  {"mapping shrunk into the heap", 3000},
    };
    // Made before and after the block under test, so that it starts in the middle of the list, and
    // moving it to the front is a real change.
    auto *older = nb_strdup(&mem, "older");
    auto *p = static_cast<char *>(nb_malloc(&mem, 3000));
    ASSERT_NE(p, nullptr);
    memset(p, 'a', 3000);
    nb_strdup(&mem, "newer");
    size_t size = 3000;
    for (const auto &s : kSteps) {
        SCOPED_TRACE(s.name);
        // Must be worked out before the resize, while p and size still describe the old block.
        page_range before = pages_of_block(p, size);
        const bool was_large = size >= kLarge;
        auto *q = static_cast<char *>(nb_realloc(&mem, p, s.size));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(mem.head, block_of(q));
        EXPECT_EQ(block_of(q)->size, s.size);
        // Only the first 3000 bytes were ever written, and no step goes below that: growing to 1
        // MiB keeps min(3000, 1048576) = 3000, and the last shrink keeps min(2097152, 3000) =
        // 3000.
        size_t kept = std::min(size, s.size);
        EXPECT_EQ(std::string(q, std::min<size_t>(kept, 3000)),
                  std::string(std::min<size_t>(kept, 3000), 'a'));
        // A mapping may be resized without moving. Its old pages are then still in use, so they
        // are checked only when the address changed.
        if (was_large && block_of(q) != block_of(p)) {
            EXPECT_FALSE(mapped(before)) << "the old mapping is given back";
        }
        if (s.size >= kLarge) {
            size_t resident = 0;
            ASSERT_TRUE(mapped(pages_of_block(q, s.size), &resident));
            // A growing mapping can carry along pages that held earlier trailers. With 4096-byte
            // pages these can be the first page and those of the ends at 1 MiB, 1 MiB + 5000 and 4
            // MiB, hence 4.
            EXPECT_LE(resident, 4u) << "only the written pages are resident";
        }
        EXPECT_EQ(nbmem_check(&mem), 0u);
        p = q;
        size = s.size;
    }
    EXPECT_STREQ(older, "older");
    // The resized block went to the front each time; the other two follow.
    EXPECT_EQ(mem.head, block_of(p));
    // The list holds raw blocks, so the header is skipped to reach the text.
    EXPECT_STREQ(reinterpret_cast<char *>(mem.head->next) + apiutil::kBlockHeader, "newer");
}

// Writing past a large block's end is found as for any block.
TEST_F(PoolTest, LargeBlockTrailerIsChecked)
{
    auto *data = static_cast<unsigned char *>(nb_malloc(&mem, kLarge));
    ASSERT_NE(data, nullptr);
    data[kLarge] = 'y';
    log_recorder logs;
    EXPECT_EQ(nbmem_check(&mem), 1u);
    EXPECT_TRUE(logs.has(kInternal, format("nbmem corruption: %p 0x%02x 0x%02x ",
                                           static_cast<void *>(data + kLarge), 'y', 0)));
    // Restored so that the release in TearDown finds an intact block and reports nothing.
    data[kLarge] = 0x78;
}

} // namespace
