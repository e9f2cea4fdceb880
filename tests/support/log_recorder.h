// Records what the library logs through the default GLib handler while it
// lives, from every thread, instead of printing it; tests check exact texts
// and levels.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace apiutil_test
{

// The level of the library's internal reports, the first user-defined one.
inline constexpr unsigned kLevelInternal = 256;

// Levels are kept as plain numbers: 256 lies outside the values of
// GLogLevelFlags.
struct log_line {
    unsigned level;
    std::string text;
};

class log_recorder
{
  public:
    log_recorder() { old_ = g_log_set_default_handler(&log_recorder::handle, this); }
    ~log_recorder() { g_log_set_default_handler(old_, nullptr); }
    log_recorder(const log_recorder &) = delete;
    log_recorder &operator=(const log_recorder &) = delete;

    // A copy: other threads may be logging meanwhile.
    std::vector<log_line> lines() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }
    int count(unsigned level, const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const log_line &l : lines_)
            if (l.level == level && l.text == text) n++;
        return n;
    }
    bool has(unsigned level, const std::string &text) const { return count(level, text) > 0; }
    // Whether any line holds part.
    bool contains(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const log_line &l : lines_)
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    // Waits until done() holds, looking again at each line logged (and at
    // each touch()); false after 20 s (a broken test).  done() runs without
    // the recorder's lock, so it may read the lines.
    bool wait_for(const std::function<bool()> &done) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::unique_lock<std::mutex> lock(mu_);
            const unsigned long seen = changes_;
            lock.unlock();
            if (done()) return true;
            lock.lock();
            if (!changed_.wait_until(lock, end, [&] { return changes_ != seen; })) return done();
        }
    }
    // Wakes the waiters to look again: something besides a log line changed.
    void touch()
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++changes_;
        changed_.notify_all();
    }
    // Every line as "level: text", for failure messages.
    std::string all() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::string out;
        for (const log_line &l : lines_)
            out += std::to_string(l.level) + ": " + l.text + "\n";
        return out;
    }

  private:
    static void handle(const char *, GLogLevelFlags level, const char *message, gpointer self)
    {
        auto *r = static_cast<log_recorder *>(self);
        // Copied as bytes: reading 256 as a GLogLevelFlags is out of range.
        unsigned raw;
        static_assert(sizeof raw == sizeof level);
        memcpy(&raw, &level, sizeof raw);
        std::lock_guard<std::mutex> lock(r->mu_);
        r->lines_.push_back({raw & G_LOG_LEVEL_MASK, message ? message : ""});
        ++r->changes_;
        r->changed_.notify_all();
    }

    GLogFunc old_ = nullptr;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    unsigned long changes_ = 0; // lines logged and touches, for wait_for
    std::vector<log_line> lines_;
};

// printf into a std::string, for building expected log texts with pointers.
inline std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
inline std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    std::string out(s);
    g_free(s);
    return out;
}

} // namespace apiutil_test
