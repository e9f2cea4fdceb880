// Helpers the listener tests share: a temporary directory, a collector of
// delivered requests, a log recorder, a bounded main-loop wait, descriptor
// counting and running a check in a forked child.
#pragma once

#include "support/descriptors.h"
#include "apiutil.h"
#include "listener/listener.h"
#include "support/log_recorder.h"
#include "support/temp_tree.h"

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
    return apiutil_test::open_descriptors();
}

using apiutil_test::kLevelInternal;
using apiutil_test::log_recorder;
using apiutil_test::remove_tree;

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

// An owner's gate that admits everything and notes, for each connection it
// is told of, the pending count it was given and how many requests had
// been delivered by then.
struct RecordingGate {
    apiutil::accept_gate gate; // first: the gate's address is the record's
    Collector *collector = nullptr;
    std::vector<unsigned> pending; // per accepted connection
    std::vector<size_t> delivered; // requests delivered before it was told
    unsigned asked = 0;
    static bool admit(apiutil::accept_gate *g, unsigned)
    {
        reinterpret_cast<RecordingGate *>(g)->asked++;
        return true;
    }
    static void accepted(apiutil::accept_gate *g, unsigned pending)
    {
        auto *r = reinterpret_cast<RecordingGate *>(g);
        r->pending.push_back(pending);
        r->delivered.push_back(r->collector->requests.size());
    }
};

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
