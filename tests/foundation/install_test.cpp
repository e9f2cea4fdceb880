// Installs the current build into a scratch prefix and builds a C11 program
// against it through pkg-config alone, as a daemon's build would, then runs
// it; then again after moving the installed tree.
#include "support/programs.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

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
    apiutil_test::temp_tree prefix("apiutil-install");
    ASSERT_FALSE(prefix.path.empty());
#if defined(__SANITIZE_ADDRESS__)
    // The library of this build carries the sanitizer runtime; the program
    // must load it first.
    const std::string sanitize = "-fsanitize=address,undefined";
#else
    const std::string sanitize;
#endif
    apiutil_test::program_result r =
        apiutil_test::run_program({"/bin/sh", "-ec", kScript}, {{"BUILD", APIUTIL_BINARY_DIR},
                                                                {"SOURCE", APIUTIL_SOURCE_DIR},
                                                                {"PREFIX", prefix.path},
                                                                {"SANITIZE", sanitize}});
    std::string out = r.out + r.err;
    EXPECT_EQ(r.status, 0) << out;
    // The same lines from the tree where it was installed and where it moved.
    const std::string once = "len=3000 err=0 nul=1 tail=6789 copy=pool failures=0\n"
                             "{\n  \"who\": \"lab\",\n  \"times\": 3\n}\n";
    EXPECT_EQ(out, once + once);
}

} // namespace
