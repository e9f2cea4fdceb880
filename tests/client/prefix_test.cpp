// The service prefix table: the built-in rows of the device, look-up, and
// registration with its heap copy and restore.

#include "client/client.h"
#include "support/guarded.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace
{

// The end is recognised by the null socket_path, not by the empty prefix, and the end row is not
// counted. The table must have such a row or the loop runs past it.
size_t rows(const api_transfer_path *t)
{
    size_t n = 0;
    while (t[n].socket_path)
        ++n;
    return n;
}

// Leaves the process-wide table as the library starts with it.
struct PrefixTable : ::testing::Test {
    // Runs after a fatal assertion too, so a test that stops half-way does not leave its heap copy
    // installed for the next one.
    void TearDown() override { api_client_done(); }
};

TEST_F(PrefixTable, BuiltInTableHasTheDeviceRowsAndTheEndRow)
{
    ASSERT_EQ(transfer_paths, default_transfer_paths);
    // Fatal on purpose: the fixed index 28 below is the end row only if exactly 28 rows come
    // before it.
    ASSERT_EQ(rows(default_transfer_paths), 28u);
    const api_transfer_path &end = default_transfer_paths[28];
    EXPECT_STREQ(end.prefix, "");
    EXPECT_EQ(end.socket_path, nullptr);
    EXPECT_EQ(end.url_path, nullptr);

    std::set<std::string> prefixes;
    for (size_t i = 0; i < 28; ++i) {
        const api_transfer_path &r = default_transfer_paths[i];
        SCOPED_TRACE(r.prefix);
        // insert reports false for a prefix already in the set. A look-up by prefix returns one
        // row, so a second row with the same prefix could not be reached.
        EXPECT_TRUE(prefixes.insert(r.prefix).second) << "prefix given twice";
        // rfind with position 0 can match only at the start, which makes it a test for a leading
        // directory: it gives 0 on a match and npos otherwise.
        EXPECT_EQ(std::string(r.socket_path).rfind("/run/apiutil/", 0), 0u);
        ASSERT_NE(r.url_path, nullptr);
        EXPECT_EQ(r.url_path[0], '/');
    }
}

TEST_F(PrefixTable, LooksUpTheFirstRowWithTheSamePrefix)
{
    struct row {
        const char *name;
        const char *prefix;
        const char *socket_path; // null: not found
    };
    // "doo" against "door" shows that whole prefixes are compared, and the empty prefix must not
    // match the end row, whose prefix is empty too. "tdc" and "door" share one socket, so socket
    // paths are not unique.
    static constexpr row kRows[] = {
        {"standard namespace", "tdc", "/run/apiutil/doord.sock"},
        {"device service", "door", "/run/apiutil/doord.sock"},
        {"last row", "intercom", "/run/apiutil/intercomd.sock"},
        {"unknown prefix", "nosuch", nullptr},
        {"prefix of a prefix", "doo", nullptr},
        {"end row's empty prefix", "", nullptr},
        {"null prefix", nullptr, nullptr},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        const api_transfer_path *found = apiutil::client_find_prefix(r.prefix);
        // Rows expecting nothing stop here, because the checks below dereference the result.
        if (!r.socket_path) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->socket_path, r.socket_path);
    }
}

TEST_F(PrefixTable, ChangingAnExistingPrefixKeepsItsRowAndTheOtherPath)
{
    // Both pointers are saved before the first change, since the later calls overwrite them in the
    // row.
    const char *old_socket = apiutil::client_find_prefix("door")->socket_path;
    const char *old_url = apiutil::client_find_prefix("door")->url_path;

    // A null argument means that this path stays as it is. The first call replaces only the URL
    // path and the second only the socket path, and each checks that the other one survived.
    api_client_register_prefix("door", nullptr, "/api/door2");
    EXPECT_EQ(transfer_paths, default_transfer_paths) << "no copy for a changed row";
    EXPECT_STREQ(apiutil::client_find_prefix("door")->socket_path, old_socket);
    EXPECT_STREQ(apiutil::client_find_prefix("door")->url_path, "/api/door2");

    api_client_register_prefix("door", "/tmp/other.sock", nullptr);
    EXPECT_STREQ(apiutil::client_find_prefix("door")->socket_path, "/tmp/other.sock");
    EXPECT_STREQ(apiutil::client_find_prefix("door")->url_path, "/api/door2");

    // The changes went into the built-in array itself, not into a copy, so both paths are written
    // back for the tests that compare this row with its original values.
    api_client_register_prefix("door", old_socket, old_url);
    EXPECT_STREQ(apiutil::client_find_prefix("door")->url_path, old_url);
}

TEST_F(PrefixTable, NewPrefixesGoIntoAHeapCopyThatDoneDiscards)
{
    // The first new prefix moves the table to the heap: 28 rows are copied, the new one takes
    // index 28, where the end row was, and the end row moves to index 29.
    api_client_register_prefix("svc1", "/tmp/svc1.sock", "/api/svc1");
    ASSERT_NE(transfer_paths, default_transfer_paths);
    EXPECT_EQ(rows(transfer_paths), 29u);
    EXPECT_EQ(rows(default_transfer_paths), 28u) << "built-in table untouched";
    // Comparing addresses shows that the look-up walks the installed copy and that the new row was
    // appended, so the indexes of the older rows hold.
    EXPECT_EQ(apiutil::client_find_prefix("svc1"), &transfer_paths[28]);
    EXPECT_EQ(transfer_paths[29].socket_path, nullptr);
    EXPECT_STREQ(apiutil::client_find_prefix("door")->socket_path, "/run/apiutil/doord.sock");

    // A second new prefix grows the heap copy.
    api_client_register_prefix("svc2", "/tmp/svc2.sock", "/api/svc2");
    EXPECT_EQ(rows(transfer_paths), 30u);
    EXPECT_STREQ(apiutil::client_find_prefix("svc1")->url_path, "/api/svc1");
    EXPECT_STREQ(apiutil::client_find_prefix("svc2")->url_path, "/api/svc2");

    // Changing a row of the copy does not touch the built-in table.
    api_client_register_prefix("door", nullptr, "/api/elsewhere");
    // Index 7 is the "door" row of the built-in table. Its URL path is read directly because a
    // look-up would search the copy.
    EXPECT_STREQ(default_transfer_paths[7].url_path, "/api/door");

    // Discarding the copy undoes the two new rows and the changed "door" row in one step.
    api_client_done();
    EXPECT_EQ(transfer_paths, default_transfer_paths);
    EXPECT_EQ(apiutil::client_find_prefix("svc1"), nullptr);
    EXPECT_STREQ(apiutil::client_find_prefix("door")->url_path, "/api/door");
}

// A new row needs a prefix to be found by and a socket path. With a null socket_path it would look
// like the end row and hide whatever follows it.
TEST_F(PrefixTable, RegistrationsThatCouldNeverBeFoundChangeNothing)
{
    api_client_register_prefix(nullptr, "/tmp/x.sock", "/api/x");
    api_client_register_prefix("nosocket", nullptr, "/api/x");
    EXPECT_EQ(transfer_paths, default_transfer_paths);
    EXPECT_EQ(apiutil::client_find_prefix("nosocket"), nullptr);
}

// A table the daemon installed itself is copied, never passed to realloc.
TEST_F(PrefixTable, ADaemonsOwnTableIsCopiedNotReallocated)
{
    // Static, so that the array outlives the test body, as transfer_paths is a global pointer that
    // is set to it.
    static api_transfer_path own[] = {
        {"mine", "/tmp/mine.sock", "/api/mine"},
        {"", nullptr, nullptr},
    };
    transfer_paths = own;
    api_client_register_prefix("more", "/tmp/more.sock", "/api/more");
    ASSERT_NE(transfer_paths, own);
    // One row of its own plus the new one. The end row is not counted.
    EXPECT_EQ(rows(transfer_paths), 2u);
    EXPECT_STREQ(own[1].prefix, "") << "the daemon's table is untouched";
    EXPECT_NE(apiutil::client_find_prefix("mine"), nullptr);
    EXPECT_NE(apiutil::client_find_prefix("more"), nullptr);
}

TEST_F(PrefixTable, RegistrationRefusesATableWithoutItsEndRow)
{
    // A table the daemon installed itself, without its end row, right
    // before a page that faults when touched.
    const api_transfer_path own[] = {{"door", "/run/door.sock", "/api/door"},
                                     {"lamp", "/run/lamp.sock", "/api/lamp"}};
    apiutil_test::guarded bytes(std::string_view(reinterpret_cast<const char *>(own), sizeof own));
    auto *table = reinterpret_cast<api_transfer_path *>(bytes.data());
    transfer_paths = table;
    apiutil_test::log_recorder log;
    api_client_register_prefix("fan", "/run/fan.sock", "/api/fan");
    api_client_register_prefix("door", "/run/other.sock", nullptr);
    EXPECT_EQ(log.lines().size(), 2u) << log.all();
    const std::string problem = "prefix table row 2: the row cannot be read (is the end row "
                                "{\"\", NULL, NULL} missing?)";
    EXPECT_TRUE(log.has(G_LOG_LEVEL_CRITICAL,
                        "api_client_register_prefix: prefix fan not registered: " + problem))
        << log.all();
    EXPECT_TRUE(log.has(G_LOG_LEVEL_CRITICAL,
                        "api_client_register_prefix: prefix door not registered: " + problem))
        << log.all();
    EXPECT_EQ(transfer_paths, table);
    EXPECT_STREQ(table[0].socket_path, "/run/door.sock");
    transfer_paths = default_transfer_paths;
}

} // namespace
