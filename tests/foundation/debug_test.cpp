// The trace mask: the text of API_DEBUG_MASK, and its first reading when
// many threads start at once.
#include "foundation/debug.h"

#include "emulator.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{

struct mask_row {
    const char *name;
    const char *text;
    uint32_t expected;
};

constexpr mask_row kMaskRows[] = {
    {"hexadecimal", "0x3", 3},   {"octal", "010", 8},
    {"decimal", "12", 12},       {"all bits", "0xffffffff", 0xffffffffu},
    {"not a number", "junk", 0},
};

TEST(DebugMask, TextIsReadWithBaseZero)
{
    for (const auto &row : kMaskRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(apiutil::parse_debug_mask(row.text), row.expected);
    }
}

// Runs this program again with only the named test and the given mask text
// in the environment (the mask is read once per process); returns the exit
// status of that run.
int run_in_fresh_process(const char *filter, const char *mask_text)
{
    gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    if (!self) return -1;
    gchar *filter_arg = g_strconcat("--gtest_filter=", filter, nullptr);
    const char *own[] = {self, filter_arg, nullptr};
    std::vector<char *> argv = apiutil_test::target_argv(own);
    char **envp = g_get_environ();
    envp = g_environ_setenv(envp, "APIUTIL_MASK_CHILD", "1", TRUE);
    envp = g_environ_setenv(envp, "API_DEBUG_MASK", mask_text, TRUE);
    int status = -1;
    gboolean ran =
        g_spawn_sync(nullptr, argv.data(), envp,
                     static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_SEARCH_PATH),
                     nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    g_strfreev(envp);
    g_free(filter_arg);
    g_free(self);
    if (!ran || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Threads that all start at once: none may return from the first
// initialisation before the value is in place, and setting or reading the
// mask from several threads is no data race (the sanitizer build checks).
TEST(DebugMask, FirstReadingIsCompleteForEveryThread)
{
    constexpr int kThreads = 8;
    if (getenv("APIUTIL_MASK_CHILD")) {
        std::atomic<int> waiting{kThreads};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                apiutil::debug_mask_init();
                if (apiutil::debug_mask() != 0x14) wrong.fetch_add(1);
            });
        for (auto &t : threads)
            t.join();
        if (wrong.load() != 0) _exit(10);

        // Readers beside a writer: each read sees one of the stored values.
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop.load()) {
                uint32_t m = apiutil::debug_mask();
                if (m != 0x14 && m != 0x2) wrong.fetch_add(1);
                (void)apiutil::debug_on(apiutil::kTraceRequest);
            }
        });
        for (int i = 0; i < 1000; i++)
            apiutil::set_debug_mask(i % 2 ? 0x14 : 0x2);
        stop.store(true);
        reader.join();
        _exit(wrong.load() == 0 ? 0 : 11);
    }
    EXPECT_EQ(run_in_fresh_process("DebugMask.FirstReadingIsCompleteForEveryThread", "0x14"), 0);
}

} // namespace
