// Blocking client sockets for the tests: a loopback TCP port picked free,
// and connections to a loopback port or a Unix socket path.
#pragma once

#include "support/descriptors.h"

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace apiutil_test
{

// Whether a loopback TCP port can be bound right now.
inline bool port_is_bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A loopback TCP port that nothing listens on right now, or -1.
//
// A port the kernel hands out for bind(0) is also one it hands out as the
// source port of the next outgoing connection, and tests running side by
// side would race for it.  So the port comes from below the kernel's
// ephemeral range, and is claimed with a lock file that stays locked until
// this process ends: no other test process picks it, and no client socket
// is given it as its own port.
inline int free_port()
{
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
        fclose(f);
    }
    // Ports between 10000 and the ephemeral range, or above it if the range
    // starts too low to leave room.
    int first = 10000, last = low - 1;
    if (last - first < 1000) first = high + 1, last = 65535;
    if (last < first) return -1;

    const std::string dir = port_claim_dir();
    g_mkdir_with_parents(dir.c_str(), 0700);

    const int span = last - first + 1;
    int at = g_random_int_range(0, span);
    for (int tries = 0; tries < span && tries < 4096; tries++, at = (at + 7919) % span) {
        const int port = first + at;
        std::string lock = dir + "/" + std::to_string(port);
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (!port_is_bindable(port)) {
            close(fd);
            continue;
        }
        // Left open on purpose: the lock is the claim, released when the
        // process ends.
        return port;
    }
    return -1;
}

// A connected descriptor, or -1.
inline int connect_tcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected descriptor, or -1.
inline int connect_uds(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    g_strlcpy(a.sun_path, path.c_str(), sizeof a.sun_path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected loopback TCP pair on a port the system picks (sv[0] the
// accepted end); its peer has no credentials.  False, with nothing left
// open, when the system refuses.
inline bool tcp_pair(int sv[2])
{
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bool ok = lst >= 0 && bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              listen(lst, 1) == 0 && getsockname(lst, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    sv[1] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && sv[1] >= 0 && connect(sv[1], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    sv[0] = ok ? accept4(lst, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (lst >= 0) close(lst);
    if (sv[0] >= 0) return true;
    if (sv[1] >= 0) close(sv[1]);
    return false;
}

} // namespace apiutil_test
