// Helpers the listener tests share: a temporary directory, a collector of
// delivered requests, a log recorder, a bounded main-loop wait, descriptor
// counting and running a check in a forked child.
#pragma once

#include "apiutil.h"
#include "listener/listener.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace listener_test
{

inline int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1; // the directory stream itself
}

// Removes a directory tree made by a test.
inline void remove_tree(const std::string &path)
{
    GDir *d = g_dir_open(path.c_str(), 0, nullptr);
    if (d) {
        while (const char *name = g_dir_read_name(d)) {
            std::string child = path + "/" + name;
            if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
                remove_tree(child);
            else
                g_unlink(child.c_str());
        }
        g_dir_close(d);
    }
    g_rmdir(path.c_str());
}

// Every request a listener delivers, in order; released with the collector.
struct Collector {
    std::vector<apireq *> requests;
    ~Collector() { clear(); }
    void clear()
    {
        for (apireq *r : requests)
            apireq_free(r);
        requests.clear();
    }
    static void incfunc(apireq *req, void *user_data)
    {
        static_cast<Collector *>(user_data)->requests.push_back(req);
    }
    api_listener_callbacks *callbacks()
    {
        return api_listener_callbacks_create(incfunc, this, nullptr);
    }
};

// Records what the library logs while it exists, instead of printing it.
class LogRecorder
{
  public:
    // Levels as plain numbers: the user-defined 256 is no GLogLevelFlags
    // enumerator.
    struct Line {
        unsigned level;
        std::string text;
    };
    LogRecorder() { old_ = g_log_set_default_handler(handler, this); }
    ~LogRecorder() { g_log_set_default_handler(old_, nullptr); }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    std::vector<Line> lines;
    int count(unsigned level, const std::string &text) const
    {
        int n = 0;
        for (const Line &l : lines)
            if (l.level == level && l.text == text) n++;
        return n;
    }
    bool has(unsigned level, const std::string &text) const { return count(level, text) > 0; }

  private:
    static void handler(const char *, GLogLevelFlags level, const char *message, gpointer data)
    {
        static_cast<LogRecorder *>(data)->lines.push_back(
            {static_cast<unsigned>(level) &
                 ~static_cast<unsigned>(G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
             message ? message : ""});
    }
    GLogFunc old_;
};

inline constexpr unsigned kLevelInternal = 256;

// Runs the default main context until done() holds or the guard expires;
// returns done().  The guard only bounds a broken test.
inline bool run_until(const std::function<bool()> &done, unsigned guard_ms = 10000)
{
    bool expired = false;
    guint guard = g_timeout_add(
        guard_ms,
        [](gpointer p) -> gboolean {
            *static_cast<bool *>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(guard);
    return done();
}

// Runs fn in a forked child and returns its exit code (128 + signal when it
// died of one).  Descriptor layouts and resource limits set up there cannot
// disturb the test program.
inline int run_in_child(const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// A fresh temporary directory, removed with everything in it afterwards;
// checks that the test left no descriptor open.
class TempDirTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GError *err = nullptr;
        char *dir = g_dir_make_tmp("listener-XXXXXX", &err);
        ASSERT_NE(dir, nullptr) << err->message;
        dir_ = dir;
        g_free(dir);
        // The default context makes its wake-up descriptor on first use; let
        // that happen before counting.
        g_main_context_iteration(nullptr, FALSE);
        fds_before_ = open_fd_count();
    }
    void TearDown() override
    {
        // Sources a failed test left behind must not fire into the next.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
        }
        remove_tree(dir_);
        EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked";
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    int fds_before_ = 0;
};

} // namespace listener_test
