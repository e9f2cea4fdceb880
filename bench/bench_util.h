// Small pieces the benchmark programs share: CPU lists, the descriptor
// limit, elapsed time and whole sends.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace bench
{

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Reads a CPU list such as "0,2-3" into set; false for anything else or an
// empty list.
inline bool parse_cpus(const char *text, cpu_set_t *set)
{
    CPU_ZERO(set);
    const char *p = text;
    while (*p) {
        char *end = nullptr;
        long a = strtol(p, &end, 10);
        if (end == p || a < 0 || a >= CPU_SETSIZE) return false;
        long b = a;
        p = end;
        if (*p == '-') {
            b = strtol(p + 1, &end, 10);
            if (end == p + 1 || b < a || b >= CPU_SETSIZE) return false;
            p = end;
        }
        for (long c = a; c <= b; c++)
            CPU_SET(static_cast<int>(c), set);
        if (*p == ',')
            p++;
        else if (*p)
            return false;
    }
    return CPU_COUNT(set) > 0;
}

// Raises the soft limit of open descriptors to the hard one: the programs
// hold hundreds of connections at once.
inline void raise_fd_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Sends all of bytes on a socket, without SIGPIPE; false when a send fails.
inline bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t k = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (k <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(k));
    }
    return true;
}

} // namespace bench
