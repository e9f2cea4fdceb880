// Records what the library logs through the default GLib handler while it
// lives, from every thread, instead of printing it; tests check exact texts
// and levels.
#pragma once

#include <glib.h>

#include <cstdarg>
#include <cstring>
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
    }

    GLogFunc old_ = nullptr;
    mutable std::mutex mu_;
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
