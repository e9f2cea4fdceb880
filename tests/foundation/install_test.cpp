// Installs the current build into a scratch prefix and builds a C11 program
// against it through pkg-config alone and through the CMake package, as a
// daemon's build would, then runs it (the pkg-config build again after moving
// the installed tree); checks that the header refuses a caller whose time_t
// differs from the library's; that the install is the library's alone, the
// example only when asked; and that the programs installed find the library
// from where they lie.
#include "emulator.h"
#include "support/programs.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

// Installed files are found rather than assumed: the library directory
// depends on the platform's layout.  Only PKG_CONFIG_PATH points at the
// scratch prefix: the .pc file finds the rest from where it lies.  The
// compilers are the build's, and the program runs through the emulator of a
// cross-build.
constexpr char kInstall[] = R"sh(
cmake --install "$BUILD" --prefix "$PREFIX/first" >/dev/null
use_tree() {
  pc=$(find "$1" -name apiutil.pc | head -n 1)
  test -n "$pc"
  export PKG_CONFIG_PATH=$(dirname "$pc")
}
use_tree "$PREFIX/first"
)sh";

// The paths apiutil.pc gives are normalised: they name the prefix, with no
// "." or ".." steps.  The moved tree is named through apiutil_prefix.
constexpr char kRun[] = R"sh(
build_and_run() { # tree [pkg-config flags]
  use_tree "$1"
  pc="pkg-config $2"
  libdir=$($pc --variable=libdir apiutil)
  test -e "$libdir/libapiutil.so.0"
  cflags=$($pc --cflags apiutil)
  libs=$($pc --libs apiutil)
  test "${cflags#*"$1"/}" != "$cflags" || { echo "cflags outside $1: $cflags"; exit 1; }
  case "$cflags $libs $libdir" in
    */../*|*/./*|*//*) echo "not normalised: $cflags $libs $libdir"; exit 1 ;;
  esac
  "$CC" -std=c11 -Wall -Wextra -Werror -pedantic $SANITIZE "$SOURCE/tests/foundation/c_consumer.c" \
     $cflags $libs -o "$1/c_consumer"
  LD_LIBRARY_PATH="$libdir" $EMULATOR "$1/c_consumer"
}
build_and_run "$PREFIX/first"
mv "$PREFIX/first" "$PREFIX/moved"
build_and_run "$PREFIX/moved" --define-variable=apiutil_prefix="$PREFIX/moved"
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
cmake -S "$PREFIX/consumer" -B "$PREFIX/consumer/build" $toolchain -DCMAKE_PREFIX_PATH="$PREFIX/first" \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$SANITIZE" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" \
  >"$PREFIX/cmake.log" 2>&1 || { cat "$PREFIX/cmake.log"; exit 1; }
cmake --build "$PREFIX/consumer/build" >"$PREFIX/build.log" 2>&1 || { cat "$PREFIX/build.log"; exit 1; }
libdir=$(dirname "$(find "$PREFIX/first" -name libapiutil.so.0 | head -n 1)")
LD_LIBRARY_PATH="$libdir" $EMULATOR "$PREFIX/consumer/build/c_consumer"
)sh";

// The header compiles in C11 and C++17 with the flags of apiutil.pc, and
// refuses a caller whose time_t is not as wide as the library's: one whose
// library has the other width (its definitions say so), and, where
// the library needs flags for its time_t, one built without them.
constexpr char kTimeWidth[] = R"sh(
cflags=$(pkg-config --cflags apiutil)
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

std::vector<std::pair<std::string, std::string>> script_env(const std::string &prefix)
{
    std::vector<std::pair<std::string, std::string>> env = {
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
    // The pkg-config build prints its lines twice: from the tree where it was
    // installed and from where it moved.
    const std::string once = "len=3000 err=0 nul=1 tail=6789 copy=pool failures=0\n"
                             "{\n  \"who\": \"lab\",\n  \"times\": 3\n}\n";
    struct row {
        const char *name;
        const char *build_and_run;
        std::string expected;
    };
    const row rows[] = {{"through pkg-config", kRun, once + once},
                        {"through the CMake package", kCMakeRun, once}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        apiutil_test::temp_tree prefix("apiutil-install");
        ASSERT_FALSE(prefix.path.empty());
        auto env = script_env(prefix.path);
        env.emplace_back("SANITIZE", sanitize);
        apiutil_test::program_result res = apiutil_test::run_program(
            {"/bin/sh", "-ec", std::string(kInstall) + r.build_and_run}, env);
        std::string out = res.out + res.err;
        EXPECT_EQ(res.status, 0) << out;
        EXPECT_EQ(out, r.expected);
    }
}

// What an install puts where: the library, its header, pkg-config and CMake
// files, the valgrind suppressions and apiutil-call, but the example daemon
// and its units only when asked; each installed program runs without
// LD_LIBRARY_PATH, also after the tree has moved, through a RUNPATH relative
// to its own folder.
constexpr char kInstalledFiles[] = R"sh(
supp=$(pkg-config --variable=valgrind_suppressions apiutil)
test -f "$supp" && echo "suppressions ${supp#"$PREFIX/first/"}"
cd "$PREFIX/first"
for f in sbin/door-registry lib/systemd/system/door-registry.service \
         lib/systemd/system/door-registry.socket; do
  if [ -e "$f" ]; then echo "installed without being asked: $f"; fi
done
runs() { # program: its RUNPATH, then its version line with no library path
  readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/runpath \1/p'
  env -u LD_LIBRARY_PATH $EMULATOR "$1" --version
}
runs bin/apiutil-call
cmake --install "$BUILD" --prefix "$PREFIX/first" --component examples >/dev/null
ls lib/systemd/system
runs sbin/door-registry
cd "$PREFIX"
mv first moved
runs moved/bin/apiutil-call
runs moved/sbin/door-registry
)sh";

TEST(InstalledLibrary, InstallsTheLibraryAloneAndProgramsFindIt)
{
#if !APIUTIL_TEST_EXAMPLES
    GTEST_SKIP() << "this build makes no example and no apiutil-call";
#endif
    apiutil_test::temp_tree prefix("apiutil-install");
    ASSERT_FALSE(prefix.path.empty());
    apiutil_test::program_result res = apiutil_test::run_program(
        {"/bin/sh", "-ec", std::string(kInstall) + kInstalledFiles}, script_env(prefix.path));
    std::string out = res.out + res.err;
    EXPECT_EQ(res.status, 0) << out;
    const std::string tool = "runpath $ORIGIN/../lib\napiutil-call 0.1.0\n";
    const std::string daemon = "runpath $ORIGIN/../lib\ndoor-registry 0.1.0\n";
    EXPECT_EQ(out, "suppressions share/apiutil/valgrind/apiutil.supp\n" + tool +
                       "door-registry.service\ndoor-registry.socket\n" + daemon + tool + daemon);
}

TEST(InstalledLibrary, HeaderRefusesACallerWithAnotherTimeT)
{
    apiutil_test::temp_tree prefix("apiutil-install");
    ASSERT_FALSE(prefix.path.empty());
    // This program is built with the library's flags: where they change the
    // width of time_t, leaving them out must be refused.
#if defined(_TIME_BITS)
    const std::string without = "refused";
#else
    const std::string without = "none to leave out";
#endif
    apiutil_test::program_result res = apiutil_test::run_program(
        {"/bin/sh", "-ec", std::string(kInstall) + kTimeWidth}, script_env(prefix.path));
    std::string out = res.out + res.err;
    EXPECT_EQ(res.status, 0) << out;
    EXPECT_EQ(out, "own flags: ok\nlibrary of another width: refused\nwithout the time flags: " +
                       without + "\n");
}

} // namespace
