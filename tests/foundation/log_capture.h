// Collects what the library logs through the default GLib handler while a
// test runs, so tests can check exact texts and levels.
#pragma once

#include <glib.h>

#include <cstdarg>
#include <cstring>

#include <string>
#include <vector>

namespace apiutil_test
{

// Levels are kept as plain numbers: the library's own level (256) lies
// outside the values of GLogLevelFlags.
struct log_line {
    unsigned level;
    std::string text;
};

class log_capture
{
  public:
    log_capture() { old_ = g_log_set_default_handler(&log_capture::handle, this); }
    ~log_capture() { g_log_set_default_handler(old_, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    const std::vector<log_line> &lines() const { return lines_; }
    void clear() { lines_.clear(); }

  private:
    static void handle(const char *, GLogLevelFlags level, const char *message, gpointer self)
    {
        auto *c = static_cast<log_capture *>(self);
        // Copied as bytes: reading 256 as a GLogLevelFlags is out of range.
        unsigned raw;
        static_assert(sizeof raw == sizeof level);
        memcpy(&raw, &level, sizeof raw);
        c->lines_.push_back({raw & G_LOG_LEVEL_MASK, message});
    }

    GLogFunc old_ = nullptr;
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
