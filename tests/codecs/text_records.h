// Records and descriptors shared by the XML, CSV and simple-format tests,
// and a request fixture.  Door holds every type code, optional and hidden
// fields, a nested record, arrays of records, a string list and blobs.
#pragma once

#include "apiutil.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tt
{

inline constexpr uint32_t kOpt = API_FIELD_OPTIONAL;
// The null name ends the table, not the value: the last entry repeats the 0 of "red". The values
// have a gap, so "blue" is 5 although it stands at index 2, and code that mixes up index and value
// shows up.
inline constexpr api_enum_entry kColours[] = {{0, "red"}, {1, "green"}, {5, "blue"}, {0, nullptr}};

struct Lock {
    int32_t code;
    char *model;
};

// Each entry gives the name, the offset in the record, the type code with its flags, and a pointer
// to further data, which is null for plain types.
inline constexpr api_field_info kLockFields[] = {
    {"code", offsetof(Lock, code), API_TYPE_INT, nullptr},
    {"model", offsetof(Lock, model), API_TYPE_STRING | kOpt, nullptr},
};
// The 2 is the length of kLockFields written by hand, so it has to change together with that
// table.
inline constexpr api_struct_info kLockInfo = {"Lock", nullptr, sizeof(Lock), 2, kLockFields};

// Optional scalars are pointers (oi, od, ob, ol, ocolour), the required ones are held in place. A
// member's C type and its type code in kDoorFields must change together, because offsetof passes
// on only the position and the compiler can't compare the two.
struct Door {
    int32_t id;
    char *name;
    int32_t open;
    double level;
    int64_t serial;
    int32_t colour;
    time_t when;
    char *stamp;
    Lock *lock;
    // Each count member has its array right after it, here and in the field table: ntags and tags,
    // nevents and events, nblobs and blobs.
    int32_t ntags;
    char **tags;
    int32_t nevents;
    Lock *events;
    api_blob blob;
    api_blob *oblob;
    int32_t *oi;
    double *od;
    int32_t *ob;
    int64_t *ol;
    int32_t *ocolour;
    int32_t nblobs;
    api_blob *blobs;
    char *secret;
    char *raw;
};

// The entries for lock and events have the same type code, flags and nested descriptor. What sets
// the array apart from the single record is the API_TYPE_COUNT entry just before it, so the order
// of the entries matters.
inline constexpr api_field_info kDoorFields[] = {
    {"id", offsetof(Door, id), API_TYPE_INT, nullptr},
    {"name", offsetof(Door, name), API_TYPE_STRING, nullptr},
    {"open", offsetof(Door, open), API_TYPE_BOOL, nullptr},
    {"level", offsetof(Door, level), API_TYPE_DOUBLE, nullptr},
    {"serial", offsetof(Door, serial), API_TYPE_INT64, nullptr},
    {"colour", offsetof(Door, colour), API_TYPE_ENUM, kColours},
    {"when", offsetof(Door, when), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr},
    {"stamp", offsetof(Door, stamp), API_TYPE_STRING | API_SUBTYPE_DATETIME | kOpt, nullptr},
    {"lock", offsetof(Door, lock), API_TYPE_STRUCT | kOpt, &kLockInfo},
    {"ntags", offsetof(Door, ntags), API_TYPE_COUNT, nullptr},
    {"tags", offsetof(Door, tags), API_TYPE_STRINGLIST | kOpt, nullptr},
    {"nevents", offsetof(Door, nevents), API_TYPE_COUNT, nullptr},
    {"events", offsetof(Door, events), API_TYPE_STRUCT | kOpt, &kLockInfo},
    {"blob", offsetof(Door, blob), API_TYPE_HEXBLOB, nullptr},
    {"oblob", offsetof(Door, oblob), API_TYPE_HEXBLOB | kOpt, nullptr},
    {"oi", offsetof(Door, oi), API_TYPE_INT | kOpt, nullptr},
    {"od", offsetof(Door, od), API_TYPE_DOUBLE | kOpt, nullptr},
    {"ob", offsetof(Door, ob), API_TYPE_BOOL | kOpt, nullptr},
    {"ol", offsetof(Door, ol), API_TYPE_INT64 | kOpt, nullptr},
    {"ocolour", offsetof(Door, ocolour), API_TYPE_ENUM | kOpt, kColours},
    {"nblobs", offsetof(Door, nblobs), API_TYPE_COUNT, nullptr},
    {"blobs", offsetof(Door, blobs), API_TYPE_HEXBLOB | kOpt, nullptr},
    {"secret", offsetof(Door, secret), API_TYPE_STRING | API_FIELD_HIDDEN | kOpt, nullptr},
    {"raw", offsetof(Door, raw), API_TYPE_RAWJSON | kOpt, nullptr},
};
// The field count is worked out from the table, so a new entry in kDoorFields needs no change
// here.
inline constexpr api_struct_info kDoorInfo = {
    "Door", nullptr, sizeof(Door), sizeof kDoorFields / sizeof kDoorFields[0], kDoorFields};

// The record of the decoder tests: one field per storage rule.
struct Opt {
    char *s;
};
// The offset is a plain 0 because s is the first member; a member put before it would make that
// wrong.
inline constexpr api_field_info kOptFields[] = {{"s", 0, API_TYPE_STRING | kOpt, nullptr}};
inline constexpr api_struct_info kOptInfo = {"Opt", nullptr, sizeof(Opt), 1, kOptFields};

struct Rec {
    int32_t id;
    char *name;
    int32_t flag;
    double d;
    int64_t l;
    int32_t colour;
    time_t when;
    // Dates come in four forms: when holds a time_t in place, owhen points to one, and stamp and
    // ostamp are strings with the same date subtype, of which only ostamp is optional.
    time_t *owhen;
    char *stamp;
    char *ostamp;
    int32_t *oi;
    Lock *door;
    int32_t ndoors;
    Lock *doors;
    int32_t ntags;
    char **tags;
    char *lim;
    int32_t nnames;
    // The same C type as tags but another type code: names is a counted array of API_TYPE_STRING,
    // while tags is an API_TYPE_STRINGLIST.
    char **names;
    api_blob file;
    char *filename;
    char *attr;
    // A string list with no count entry before it, unlike tags; the entry ahead of it in
    // kRecFields is the attribute attr.
    char **strange;
    int32_t nbl;
    // The elements lie inside the record, with room for two, where the other arrays are pointers.
    // The descriptor entry holds only the offset, so the 2 is stated nowhere else.
    api_blob bl[2];
    int32_t nopts;
    Opt *opts;
    int64_t *ol;
    double *od;
    int32_t *ob;
    int32_t *ocolour;
    api_blob *oblob;
    char *raw;
    int32_t extra; // "under_score": unreachable, its key is cut at the underscore
};

inline constexpr api_field_info kRecFields[] = {
    {"id", offsetof(Rec, id), API_TYPE_INT, nullptr},
    {"name", offsetof(Rec, name), API_TYPE_STRING | kOpt, nullptr},
    {"flag", offsetof(Rec, flag), API_TYPE_BOOL, nullptr},
    {"d", offsetof(Rec, d), API_TYPE_DOUBLE, nullptr},
    {"l", offsetof(Rec, l), API_TYPE_INT64, nullptr},
    {"colour", offsetof(Rec, colour), API_TYPE_ENUM, kColours},
    {"when", offsetof(Rec, when), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr},
    {"owhen", offsetof(Rec, owhen), API_TYPE_INT | API_SUBTYPE_DATETIME | kOpt, nullptr},
    {"stamp", offsetof(Rec, stamp), API_TYPE_STRING | API_SUBTYPE_DATETIME, nullptr},
    {"ostamp", offsetof(Rec, ostamp), API_TYPE_STRING | API_SUBTYPE_DATETIME | kOpt, nullptr},
    {"oi", offsetof(Rec, oi), API_TYPE_INT | kOpt, nullptr},
    {"door", offsetof(Rec, door), API_TYPE_STRUCT | kOpt, &kLockInfo},
    {"ndoors", offsetof(Rec, ndoors), API_TYPE_COUNT, nullptr},
    {"doors", offsetof(Rec, doors), API_TYPE_STRUCT | kOpt, &kLockInfo},
    {"ntags", offsetof(Rec, ntags), API_TYPE_COUNT, nullptr},
    {"tags", offsetof(Rec, tags), API_TYPE_STRINGLIST | kOpt | API_MAXLENGTH(5), nullptr},
    {"lim", offsetof(Rec, lim), API_TYPE_STRING | kOpt | API_MAXLENGTH(3), nullptr},
    {"nnames", offsetof(Rec, nnames), API_TYPE_COUNT, nullptr},
    {"names", offsetof(Rec, names), API_TYPE_STRING | kOpt, nullptr},
    {"file", offsetof(Rec, file), API_TYPE_HEXBLOB, nullptr},
    {"filename", offsetof(Rec, filename), API_TYPE_STRING | API_FIELD_ATTRIBUTE | kOpt, nullptr},
    {"attr", offsetof(Rec, attr), API_TYPE_STRING | API_FIELD_ATTRIBUTE | kOpt, nullptr},
    {"strange", offsetof(Rec, strange), API_TYPE_STRINGLIST | kOpt, nullptr},
    {"nbl", offsetof(Rec, nbl), API_TYPE_COUNT, nullptr},
    {"bl", offsetof(Rec, bl), API_TYPE_HEXBLOB, nullptr},
    {"nopts", offsetof(Rec, nopts), API_TYPE_COUNT, nullptr},
    {"opts", offsetof(Rec, opts), API_TYPE_STRUCT | kOpt, &kOptInfo},
    {"ol", offsetof(Rec, ol), API_TYPE_INT64 | kOpt, nullptr},
    {"od", offsetof(Rec, od), API_TYPE_DOUBLE | kOpt, nullptr},
    {"ob", offsetof(Rec, ob), API_TYPE_BOOL | kOpt, nullptr},
    {"ocolour", offsetof(Rec, ocolour), API_TYPE_ENUM | kOpt, kColours},
    {"oblob", offsetof(Rec, oblob), API_TYPE_HEXBLOB | kOpt, nullptr},
    {"raw", offsetof(Rec, raw), API_TYPE_RAWJSON | kOpt, nullptr},
    {"under_score", offsetof(Rec, extra), API_TYPE_INT, nullptr},
};
inline constexpr api_struct_info kRecInfo = {"Rec", nullptr, sizeof(Rec),
                                             sizeof kRecFields / sizeof kRecFields[0], kRecFields};

// A request of its own for each test; released (pool included) at the end.
class text_request : public ::testing::Test
{
  protected:
    void SetUp() override { apireq_init(&req); }
    // GoogleTest calls this after a failed assertion in the test body too, so the request is
    // released either way.
    void TearDown() override { apireq_done(&req); }
    std::string out() const
    {
        // The bytes from resp_start up to but not including resp_end are copied, so the string
        // outlives a later reset(). A null resp_start gives an empty string.
        return req.resp_start ? std::string(req.resp_start, req.resp_end) : std::string();
    }
    // Lets one test run several requests; the request is initialised again at the end, so TearDown
    // has a valid one to release.
    void reset()
    {
        apireq_done(&req);
        apireq_init(&req);
    }
    apireq req;
};

// Runs command (which reads the file named by its trailing argument) on a
// temporary file holding text; returns the exit status, and the command's
// output in *output.
inline int run_on_file(const std::string &command, const std::string &text, std::string *output)
{
    // mkstemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/apiutil-text-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    // A short write counts as a failure, and the command is then not run. Empty text passes, since
    // 0 bytes written equals size 0.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    int status = -1;
    if (written) {
        // The shell splits the line, so command may carry its own arguments. Standard error is
        // merged into the output.
        std::string line = command + " " + path + " 2>&1";
        if (FILE *p = popen(line.c_str(), "r")) {
            char chunk[512];
            size_t n;
            // Reading goes on to the end of the output before pclose, as closing the pipe early
            // could kill a command that is still writing. 1300 bytes arrive as 512, 512 and 276,
            // appended to whatever *output held before.
            while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
                output->append(chunk, n);
            int rc = pclose(p);
            // pclose returns a wait status, not the exit code: an exit with 3 must be unpacked to
            // give 3. A command the shell can't find gives 127, while -1 means that no normal exit
            // was seen.
            status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        }
    }
    // Removed only after pclose, because the command opens the file by its name.
    unlink(path);
    return status;
}

} // namespace tt
