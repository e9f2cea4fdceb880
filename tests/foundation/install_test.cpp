// Installs the current build into a scratch prefix and builds a C11 program
// against it through pkg-config and through the CMake package, as a daemon's
// build would, then runs it; and checks that the header refuses a caller
// whose time_t differs from the library's.
#include "emulator.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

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
// paths, which come through Requires).  The compilers are the build's, and
// the program runs through the emulator of a cross-build.
constexpr char kInstall[] = R"sh(
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
pc=$(find "$PREFIX" -name apiutil.pc | head -n 1)
test -n "$pc"
sed -i "s|^prefix=.*|prefix=$PREFIX|" "$pc"
export PKG_CONFIG_PATH=$(dirname "$pc")
)sh";

constexpr char kRun[] = R"sh(
libdir=$(pkg-config --variable=libdir apiutil)
test -e "$libdir/libapiutil.so.0"
"$CC" -std=c11 -Wall -Wextra -Werror -pedantic $SANITIZE "$SOURCE/tests/foundation/c_consumer.c" \
   $(pkg-config --cflags --libs apiutil) -o "$PREFIX/c_consumer"
LD_LIBRARY_PATH="$libdir" $EMULATOR "$PREFIX/c_consumer"
)sh";

// The same program built by a CMake project through the installed package
// (with the cross-build's toolchain file, if any): the exported target
// carries the include folder, GLib and the definitions that set the width of
// time_t.
constexpr char kCMakeRun[] = R"sh(
mkdir "$PREFIX/consumer"
cat >"$PREFIX/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(apiutil REQUIRED)
add_executable(c_consumer "$ENV{SOURCE}/tests/foundation/c_consumer.c")
set_target_properties(c_consumer PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(c_consumer PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(c_consumer PRIVATE apiutil::apiutil)
EOF
toolchain=
[ -z "$TOOLCHAIN" ] || toolchain="-DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN"
cmake -S "$PREFIX/consumer" -B "$PREFIX/consumer/build" $toolchain -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$SANITIZE" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" \
  >"$PREFIX/cmake.log" 2>&1 || { cat "$PREFIX/cmake.log"; exit 1; }
cmake --build "$PREFIX/consumer/build" >"$PREFIX/build.log" 2>&1 || { cat "$PREFIX/build.log"; exit 1; }
libdir=$(dirname "$(find "$PREFIX" -name libapiutil.so.0 | head -n 1)")
LD_LIBRARY_PATH="$libdir" $EMULATOR "$PREFIX/consumer/build/c_consumer"
)sh";

// The header compiles in C11 and C++17 with the flags of apiutil.pc, and
// refuses a caller whose time_t is not as wide as the library's: one whose
// library has the other width (its definitions say so), and, where
// the library needs flags for its time_t, one built without them.
constexpr char kTimeWidth[] = R"sh(
cflags=$(pkg-config --cflags apiutil)
includedir=$(pkg-config --variable=includedir apiutil)
printf '#include <apiutil.h>\nint main(void) { return 0; }\n' >"$PREFIX/caller.c"
cp "$PREFIX/caller.c" "$PREFIX/caller.cpp"
compile() { # flags...: prints ok, refused or another failure
  if "$CC" -std=c11 -pedantic -Werror -fsyntax-only "$@" "$PREFIX/caller.c" 2>"$PREFIX/c.err" &&
     "$CXX" -std=c++17 -pedantic -Werror -fsyntax-only "$@" "$PREFIX/caller.cpp" 2>"$PREFIX/cxx.err"
  then echo ok
  elif grep -q "time_t differs in width from the time_t of libapiutil" "$PREFIX/c.err" &&
       ! "$CXX" -std=c++17 -fsyntax-only "$@" "$PREFIX/caller.cpp" 2>"$PREFIX/cxx.err" &&
       grep -q "time_t differs in width from the time_t of libapiutil" "$PREFIX/cxx.err"
  then echo refused
  else cat "$PREFIX/c.err" "$PREFIX/cxx.err"
  fi
}
echo "own flags: $(compile $cflags)"
case " $cflags " in
  *" -DAPIUTIL_TIME32 "*) other=$(echo " $cflags " | sed 's/ -DAPIUTIL_TIME32 / /') ;;
  *) other="$cflags -DAPIUTIL_TIME32" ;;
esac
echo "library of another width: $(compile $other)"
plain=$(echo " $cflags " | sed 's/ -D_TIME_BITS=64 / /; s/ -D_FILE_OFFSET_BITS=64 / /')
if [ "$plain" = " $cflags " ]; then
  echo "without the time flags: none to leave out"
else
  echo "without the time flags: $(compile $plain)"
fi
)sh";

std::vector<std::pair<const char *, std::string>> script_env(const char *prefix)
{
    std::vector<std::pair<const char *, std::string>> env = {
        {"BUILD", APIUTIL_BINARY_DIR},
        {"SOURCE", APIUTIL_SOURCE_DIR},
        {"PREFIX", prefix},
        {"CC", APIUTIL_TEST_CC},
        {"CXX", APIUTIL_TEST_CXX},
        {"EMULATOR", apiutil_test::emulator_command()},
        {"TOOLCHAIN", APIUTIL_TEST_TOOLCHAIN}};
    // GLib's flags (Requires) must come from the target's .pc files, which a
    // cross-build names at configure time.
    if (*APIUTIL_TEST_PKG_CONFIG_LIBDIR)
        env.emplace_back("PKG_CONFIG_LIBDIR", APIUTIL_TEST_PKG_CONFIG_LIBDIR);
    return env;
}

TEST(InstalledLibrary, CProgramBuildsAgainstItAndRuns)
{
#if defined(__SANITIZE_ADDRESS__)
    // The library of this build carries the sanitizer runtime; the program
    // must load it first.
    const std::string sanitize = "-fsanitize=address,undefined";
#else
    const std::string sanitize;
#endif
    struct row {
        const char *name;
        const char *build_and_run;
    };
    constexpr row rows[] = {{"through pkg-config", kRun}, {"through the CMake package", kCMakeRun}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        gchar *prefix = g_dir_make_tmp("apiutil-install-XXXXXX", nullptr);
        ASSERT_NE(prefix, nullptr);
        auto env = script_env(prefix);
        env.emplace_back("SANITIZE", sanitize);
        std::string out;
        int rc = run_script((std::string(kInstall) + r.build_and_run).c_str(), env, &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "len=3000 err=0 nul=1 tail=6789 copy=pool failures=0\n");
        std::string ignored;
        EXPECT_EQ(run_script("rm -rf \"$PREFIX\"", {{"PREFIX", prefix}}, &ignored), 0);
        g_free(prefix);
    }
}

TEST(InstalledLibrary, HeaderRefusesACallerWithAnotherTimeT)
{
    gchar *prefix = g_dir_make_tmp("apiutil-install-XXXXXX", nullptr);
    ASSERT_NE(prefix, nullptr);
    // This program is built with the library's flags: where they change the
    // width of time_t, leaving them out must be refused.
#if defined(_TIME_BITS)
    const std::string without = "refused";
#else
    const std::string without = "none to leave out";
#endif
    std::string out;
    int rc = run_script((std::string(kInstall) + kTimeWidth).c_str(), script_env(prefix), &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "own flags: ok\nlibrary of another width: refused\nwithout the time flags: " +
                       without + "\n");
    std::string ignored;
    EXPECT_EQ(run_script("rm -rf \"$PREFIX\"", {{"PREFIX", prefix}}, &ignored), 0);
    g_free(prefix);
}

} // namespace
