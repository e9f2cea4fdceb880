// Temporary directories of the tests: made fresh under the system's temp
// directory and removed with everything in them.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

namespace apiutil_test
{

// Removes path and everything under it; symbolic links are removed, not
// followed.
inline void remove_tree(const std::string &path)
{
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir) {
        while (const char *name = g_dir_read_name(dir)) {
            std::string child = path + "/" + name;
            if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
                remove_tree(child);
            else
                g_unlink(child.c_str());
        }
        g_dir_close(dir);
    }
    g_rmdir(path.c_str());
}

// A fresh directory named after prefix, removed with its contents when the
// object goes; path is empty when none could be made.
struct temp_tree {
    std::string path;
    explicit temp_tree(const char *prefix = "apiutil-test")
    {
        std::string tmpl = std::string(prefix) + "-XXXXXX";
        gchar *made = g_dir_make_tmp(tmpl.c_str(), nullptr);
        if (made) path = made;
        g_free(made);
    }
    ~temp_tree()
    {
        if (!path.empty()) remove_tree(path);
    }
    temp_tree(const temp_tree &) = delete;
    temp_tree &operator=(const temp_tree &) = delete;
    std::string file(const char *name) const { return path + "/" + name; }
};

} // namespace apiutil_test
