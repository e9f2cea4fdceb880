// The example daemon under valgrind's memcheck with the suppressions the
// library installs: requests in every form that reaches the JSON scanners
// (JSON bodies, envelopes, the descriptions), the simple format and an
// upload, each answered, and no error left in memcheck's summary.  Where
// memcheck cannot run the daemon (a sanitizer build, an emulated target, no
// valgrind) the test says so and skips.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace door_test;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The test must know at compile time whether it is instrumented: GCC announces a sanitizer through
// these macros, Clang through __has_feature in the branch below.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(ExampleUnderValgrind, AnswersEveryFormWithNoErrorLeft)
{
    // The skips come before anything is created, so a machine that cannot run memcheck leaves no
    // directory or process behind.
    if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot run under valgrind";
    if (*APIUTIL_TEST_EMULATOR) GTEST_SKIP() << "the daemon runs under an emulator";
    if (!apiutil_test::have_program("valgrind"))
        GTEST_SKIP() << "valgrind is not installed (scripts/deps.sh installs it)";

    apiutil_test::temp_tree dir("door-valgrind");
    ASSERT_FALSE(dir.path.empty());
    const std::string transfer = dir.path + "/doord.sock";
    const std::string http = dir.path + "/doord-http.sock";
    // Memcheck turns any error it reports into exit status 99, so the status checked at the end
    // covers both the daemon and the memory errors. Leak checking is off, so unfreed blocks do not
    // count.
    Background daemon({"valgrind", "--error-exitcode=99", "--leak-check=no",
                       "--suppressions=" + source_dir() + "/valgrind/apiutil.supp", daemon_path(),
                       "--transfer-socket", transfer, "--http-socket", http, "--listen", "",
                       "--threads", "4"});
    ASSERT_TRUE(daemon.started());
    // The wait on the right runs only when the assertion has failed, so it does not hold up a
    // daemon that did start.
    ASSERT_TRUE(daemon.wait_line("door-registry: ready", 120000)) << daemon.wait().err;

    const std::string tool = tool_path();
    const std::string image = dir.path + "/photo.bin";
    // The length -1 makes GLib measure the text up to its NUL. The line break and two dashes
    // inside resemble a multipart delimiter, which the upload parser must take as data.
    ASSERT_TRUE(g_file_set_contents(image.c_str(), "\x01\x02photo\r\n--x\r\n", -1, nullptr));
    const std::string unix_socket = "--unix-socket";
    // The order matters: the first call stores the door "front" with tag "a", which the later
    // GetDoor, ListDoors and upload calls name.
    const std::vector<std::vector<std::string>> calls = {
        {tool, "--socket", transfer, "door", "SetDoor", "id=front", "name=Front door",
         "location.building=HQ", "location.floor:=2", "lock.mode=Locked", "lock.relockTime:=5",
         "tags[]=a", "tags[]=b"},
        {tool, "--socket", transfer, "-f", "jsonrpc", "door", "GetDoor", "id=front"},
        {tool, "--socket", transfer, "-f", "googlejson", "door", "ListDoors"},
        {tool, "--socket", transfer, "-f", "simple", "door", "SetDoor", "id=lab", "name=Lab"},
        {tool, "--socket", transfer, "door", "--list"},
        {"curl", "-sf", unix_socket, http, "-d", R"({"GetDoor": {"id": "front"}}   )",
         "http://localhost/api/door"},
        {"curl", "-sf", unix_socket, http, "-d",
         R"({"jsonrpc": "2.0", "method": "ListDoors", "params": {"tag": "a"}, "id": 7})",
         "http://localhost/api/door"},
        {"curl", "-sf", unix_socket, http, "-F", "id=front", "-F", "image=@" + image,
         "http://localhost/api/door/UploadDoorImage"},
        {"curl", "-sf", unix_socket, http, "http://localhost/api/door/openrpc.json"},
    };
    for (const auto &argv : calls) {
        SCOPED_TRACE(argv[argv.size() - 1]);
        Result r = run(argv);
        // With -f curl exits non-zero on an HTTP error status, so a fault answer fails here too.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(r.out.empty());
    }

    kill(daemon.pid(), SIGTERM);
    // Memcheck writes its summary as the process ends, so the output is complete only after this
    // wait.
    Result end = daemon.wait();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos)
        << end.err;
}

} // namespace
