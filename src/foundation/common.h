// Small pieces every unit of the library shares: log levels, the guards that
// own descriptors and GLib objects, and the cast used for the read-only empty
// text.  Private to the library; nothing here crosses the C interface.
#pragma once

#include "apiutil.h"
#include "foundation/debug.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace apiutil
{

// Log levels.  Internal reports (pool corruption, listener set-up errors,
// client failures) use the first user-defined level.
inline constexpr GLogLevelFlags kLogError = G_LOG_LEVEL_ERROR;       // 4
inline constexpr GLogLevelFlags kLogCritical = G_LOG_LEVEL_CRITICAL; // 8
inline constexpr GLogLevelFlags kLogWarning = G_LOG_LEVEL_WARNING;   // 16
inline constexpr GLogLevelFlags kLogMessage = G_LOG_LEVEL_MESSAGE;   // 32
inline constexpr GLogLevelFlags kLogInfo = G_LOG_LEVEL_INFO;         // 64
inline constexpr GLogLevelFlags kLogDebug = G_LOG_LEVEL_DEBUG;       // 128
inline constexpr GLogLevelFlags kLogInternal =
    static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT); // 256
static_assert(kLogInternal == 256);

// Most log formats begin with "%s", filled with this empty prefix.
inline constexpr const char kLogPrefix[] = "";

// nb_empty_string is read-only, but record fields are char *; codecs store it
// in them and nothing ever writes through it.
inline char *empty_text()
{
    return const_cast<char *>(nb_empty_string);
}

// Owns one descriptor; closes it on scope exit unless released.
class unique_fd
{
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Owns one reference to a GLib object through its release function, such as
// g_io_channel_unref, g_error_free or g_free.
template <typename T, auto Release> class glib_ptr
{
  public:
    glib_ptr() = default;
    explicit glib_ptr(T *p) : p_(p) {}
    glib_ptr(const glib_ptr &) = delete;
    glib_ptr &operator=(const glib_ptr &) = delete;
    glib_ptr(glib_ptr &&o) noexcept : p_(o.release()) {}
    glib_ptr &operator=(glib_ptr &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~glib_ptr() { reset(); }

    T *get() const { return p_; }
    T **out()
    {
        reset();
        return &p_;
    }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr)
    {
        if (p_) Release(p_);
        p_ = p;
    }

  private:
    T *p_ = nullptr;
};

using gerror_ptr = glib_ptr<GError, g_error_free>;
using gchars_ptr = glib_ptr<char, g_free>;

} // namespace apiutil
