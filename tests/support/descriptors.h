// Counting a process's open descriptors, to catch calls that leak one, and
// the folder of the lock files that claim test ports (their descriptors stay
// open for the life of the process and are not counted).
#pragma once

#include <glib.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace apiutil_test
{

// The folder of this user's port claims.
inline std::string port_claim_dir()
{
    return std::string(g_get_tmp_dir()) + "/apiutil-test-ports-" +
           std::to_string(static_cast<unsigned long>(getuid()));
}

// Open descriptors of this process, less the directory stream that lists
// them and the port claims.
inline int open_descriptors()
{
    const std::string claims = port_claim_dir() + "/";
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (atoi(e->d_name) == dirfd(d)) continue;
        char target[512];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(claims, 0) == 0)
            continue;
        n++;
    }
    closedir(d);
    return n;
}

} // namespace apiutil_test
