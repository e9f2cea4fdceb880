// Installs the current build into a scratch prefix and builds a C11 program
// against it through pkg-config, as a daemon's build would, then runs it.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>

#include <string>

namespace
{

// Runs a shell script with the given environment additions; returns its exit
// status and collects what it printed.
int run_script(const char *script, const std::vector<std::pair<const char *, std::string>> &env,
               std::string *out)
{
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-ec"),
                    const_cast<char *>(script), nullptr};
    char **envp = g_get_environ();
    for (const auto &[name, value] : env)
        envp = g_environ_setenv(envp, name, value.c_str(), TRUE);
    gchar *stdout_text = nullptr;
    gchar *stderr_text = nullptr;
    int status = -1;
    GError *error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, argv, envp, G_SPAWN_DEFAULT, nullptr, nullptr,
                                &stdout_text, &stderr_text, &status, &error);
    g_strfreev(envp);
    if (!ran) {
        *out = error->message;
        g_error_free(error);
        return -1;
    }
    *out = std::string(stdout_text ? stdout_text : "") + (stderr_text ? stderr_text : "");
    g_free(stdout_text);
    g_free(stderr_text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Installed files are found rather than assumed: the library directory
// depends on the platform's layout.  The .pc file carries the configured
// prefix; its copy is pointed at the scratch prefix the way a relocating
// packager would (a prefix given on the command line would also move GLib's
// paths, which come through Requires).
constexpr char kScript[] = R"(
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
pc=$(find "$PREFIX" -name apiutil.pc | head -n 1)
test -n "$pc"
sed -i "s|^prefix=.*|prefix=$PREFIX|" "$pc"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir apiutil)
test -e "$libdir/libapiutil.so.0"
cc -std=c11 -Wall -Wextra -Werror -pedantic $SANITIZE "$SOURCE/tests/foundation/c_consumer.c" \
   $(pkg-config --cflags --libs apiutil) -o "$PREFIX/c_consumer"
LD_LIBRARY_PATH="$libdir" "$PREFIX/c_consumer"
)";

TEST(InstalledLibrary, CProgramBuildsAgainstItAndRuns)
{
    gchar *prefix = g_dir_make_tmp("apiutil-install-XXXXXX", nullptr);
    ASSERT_NE(prefix, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The library of this build carries the sanitizer runtime; the program
    // must load it first.
    const std::string sanitize = "-fsanitize=address,undefined";
#else
    const std::string sanitize;
#endif
    std::string out;
    int rc = run_script(kScript,
                        {{"BUILD", APIUTIL_BINARY_DIR},
                         {"SOURCE", APIUTIL_SOURCE_DIR},
                         {"PREFIX", prefix},
                         {"SANITIZE", sanitize}},
                        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "len=3000 err=0 nul=1 tail=6789 copy=pool failures=0\n");
    std::string ignored;
    EXPECT_EQ(run_script("rm -rf \"$PREFIX\"", {{"PREFIX", prefix}}, &ignored), 0);
    g_free(prefix);
}

} // namespace
