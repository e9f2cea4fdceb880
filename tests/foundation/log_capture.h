// Collects what the library logs through the default GLib handler while a
// test runs, so tests can check exact texts and levels.
#pragma once

#include <glib.h>

#include <cstdarg>

#include <string>
#include <vector>

namespace apiutil_test {

struct log_line {
    GLogLevelFlags level;
    std::string text;
};

class log_capture {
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
        c->lines_.push_back({static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message});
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
