// Installs the current build into a scratch prefix and builds a C11 program
// against it through pkg-config alone, as a daemon's build would, then runs
// it; then again after moving the installed tree.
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
// depends on the platform's layout.  Only PKG_CONFIG_PATH points at the
// scratch prefix: the .pc file finds the rest from where it lies, so the
// tree is then moved elsewhere and a program is built against it again.
constexpr char kScript[] = R"sh(
cmake --install "$BUILD" --prefix "$PREFIX/first" >/dev/null
build_and_run() {
  pc=$(find "$1" -name apiutil.pc | head -n 1)
  test -n "$pc"
  export PKG_CONFIG_PATH=$(dirname "$pc")
  libdir=$(pkg-config --variable=libdir apiutil)
  test -e "$libdir/libapiutil.so.0"
  cflags=$(pkg-config --cflags apiutil)
  test "${cflags#*"$1"/}" != "$cflags" || { echo "cflags outside $1: $cflags"; exit 1; }
  cc -std=c11 -Wall -Wextra -Werror -pedantic $SANITIZE "$SOURCE/tests/foundation/c_consumer.c" \
     $(pkg-config --cflags --libs apiutil) -o "$1/c_consumer"
  LD_LIBRARY_PATH="$libdir" "$1/c_consumer"
}
build_and_run "$PREFIX/first"
mv "$PREFIX/first" "$PREFIX/moved"
build_and_run "$PREFIX/moved"
)sh";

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
    // The same lines from the tree where it was installed and where it moved.
    const std::string once = "len=3000 err=0 nul=1 tail=6789 copy=pool failures=0\n"
                             "{\n  \"who\": \"lab\",\n  \"times\": 3\n}\n";
    EXPECT_EQ(out, once + once);
    std::string ignored;
    EXPECT_EQ(run_script("rm -rf \"$PREFIX\"", {{"PREFIX", prefix}}, &ignored), 0);
    g_free(prefix);
}

} // namespace
