// The descriptor row and record macros: rows that fit their members build
// the same row a hand-written initialiser would, in C and C++, with GCC and
// clang; a member whose size or type does not fit the type code does not
// compile, and the record macro counts the rows of an array and refuses a
// pointer.
#include "apiutil.h"
#include "support/programs.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace
{

// Every type code with storage that fits it, the optional boxes included.
struct every_type {
    // Members without a box hold the value in the record; the maybe_ members hold a pointer to it.
    // The macro tells the two apart by API_FIELD_OPTIONAL in the type word.
    int32_t number;
    int32_t *maybe_number;
    // A date-time under API_TYPE_INT is stored as time_t, not as int32_t, so the size that fits
    // depends on the subtype as well as on the type code.
    time_t when;
    int32_t *maybe_when; // an optional date-time is boxed too
    int32_t mode;
    int32_t *maybe_mode;
    int32_t flag;
    int32_t *maybe_flag;
    double ratio;
    double *maybe_ratio;
    int64_t big;
    int64_t *maybe_big;
    char *text;
    char *stamp;
    char *raw;
    // Each count stands directly before the member it counts: sizetags before tags, sizechildren
    // before children, sizepair before pair.
    int32_t sizetags;
    char **tags;
    int32_t sizechildren;
    every_type *children;
    every_type *child;
    api_blob bytes;
    api_blob *maybe_bytes;
    int32_t sizepair;
    // Two blobs inside the record itself. The row has the same type word as the single blob in
    // bytes, so an array of blobs must be accepted where an array of char for a text is refused.
    api_blob pair[2];
};

// Both enumeration rows refer to this one table, and the test compares the reference by address.
constexpr api_enum_entry kModes[] = {{0, "Off"}, {1, "On"}, {0, nullptr}};

// A static const table, as a daemon writes it.
const api_field_info kRows[] = {
    API_FIELD(every_type, number, API_TYPE_INT, nullptr),
    API_FIELD(every_type, maybe_number, API_TYPE_INT | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, when, API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr),
    API_FIELD(every_type, maybe_when, API_TYPE_INT | API_SUBTYPE_DATETIME | API_FIELD_OPTIONAL,
              nullptr),
    API_FIELD(every_type, mode, API_TYPE_ENUM, kModes),
    API_FIELD(every_type, maybe_mode, API_TYPE_ENUM | API_FIELD_OPTIONAL, kModes),
    API_FIELD(every_type, flag, API_TYPE_BOOL, nullptr),
    API_FIELD(every_type, maybe_flag, API_TYPE_BOOL | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, ratio, API_TYPE_DOUBLE, nullptr),
    API_FIELD(every_type, maybe_ratio, API_TYPE_DOUBLE | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, big, API_TYPE_INT64, nullptr),
    API_FIELD(every_type, maybe_big, API_TYPE_INT64 | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, text, API_TYPE_STRING | API_MAXLENGTH(16) | API_FIELD_ATTRIBUTE, nullptr),
    API_FIELD(every_type, stamp, API_TYPE_STRING | API_SUBTYPE_DATETIME, nullptr),
    API_FIELD_NAMED(every_type, raw, "json", API_TYPE_RAWJSON, nullptr),
    API_FIELD(every_type, sizetags, API_TYPE_COUNT | API_FIELD_REQUIRED, nullptr),
    API_FIELD(every_type, tags, API_TYPE_STRINGLIST | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, sizechildren, API_TYPE_COUNT, nullptr),
    API_FIELD(every_type, children, API_TYPE_STRUCT | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, child, API_TYPE_STRUCT, nullptr),
    API_FIELD(every_type, bytes, API_TYPE_HEXBLOB, nullptr),
    API_FIELD(every_type, maybe_bytes, API_TYPE_HEXBLOB | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, sizepair, API_TYPE_COUNT, nullptr),
    API_FIELD(every_type, pair, API_TYPE_HEXBLOB, nullptr),
};

TEST(FieldMacro, BuildsTheRowAHandWrittenInitialiserWould)
{
    // Spelled out without the macro and in the order of kRows, since the comparison goes by index.
    // A row added to one table has to be added at the same place in the other.
    const api_field_info expected[] = {
        {"number", offsetof(every_type, number), API_TYPE_INT, nullptr},
        {"maybe_number", offsetof(every_type, maybe_number), API_TYPE_INT | API_FIELD_OPTIONAL,
         nullptr},
        {"when", offsetof(every_type, when), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr},
        {"maybe_when", offsetof(every_type, maybe_when),
         API_TYPE_INT | API_SUBTYPE_DATETIME | API_FIELD_OPTIONAL, nullptr},
        {"mode", offsetof(every_type, mode), API_TYPE_ENUM, kModes},
        {"maybe_mode", offsetof(every_type, maybe_mode), API_TYPE_ENUM | API_FIELD_OPTIONAL,
         kModes},
        {"flag", offsetof(every_type, flag), API_TYPE_BOOL, nullptr},
        {"maybe_flag", offsetof(every_type, maybe_flag), API_TYPE_BOOL | API_FIELD_OPTIONAL,
         nullptr},
        {"ratio", offsetof(every_type, ratio), API_TYPE_DOUBLE, nullptr},
        {"maybe_ratio", offsetof(every_type, maybe_ratio), API_TYPE_DOUBLE | API_FIELD_OPTIONAL,
         nullptr},
        {"big", offsetof(every_type, big), API_TYPE_INT64, nullptr},
        {"maybe_big", offsetof(every_type, maybe_big), API_TYPE_INT64 | API_FIELD_OPTIONAL,
         nullptr},
        {"text", offsetof(every_type, text),
         API_TYPE_STRING | API_MAXLENGTH(16) | API_FIELD_ATTRIBUTE, nullptr},
        {"stamp", offsetof(every_type, stamp), API_TYPE_STRING | API_SUBTYPE_DATETIME, nullptr},
        {"json", offsetof(every_type, raw), API_TYPE_RAWJSON, nullptr},
        {"sizetags", offsetof(every_type, sizetags), API_TYPE_COUNT | API_FIELD_REQUIRED, nullptr},
        {"tags", offsetof(every_type, tags), API_TYPE_STRINGLIST | API_FIELD_OPTIONAL, nullptr},
        {"sizechildren", offsetof(every_type, sizechildren), API_TYPE_COUNT, nullptr},
        {"children", offsetof(every_type, children), API_TYPE_STRUCT | API_FIELD_OPTIONAL, nullptr},
        {"child", offsetof(every_type, child), API_TYPE_STRUCT, nullptr},
        {"bytes", offsetof(every_type, bytes), API_TYPE_HEXBLOB, nullptr},
        {"maybe_bytes", offsetof(every_type, maybe_bytes), API_TYPE_HEXBLOB | API_FIELD_OPTIONAL,
         nullptr},
        {"sizepair", offsetof(every_type, sizepair), API_TYPE_COUNT, nullptr},
        {"pair", offsetof(every_type, pair), API_TYPE_HEXBLOB, nullptr},
    };
    // Equal sizes mean equal numbers of rows, so the loop cannot run past kRows and no row of it
    // is left out.
    static_assert(sizeof kRows == sizeof expected);
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; i++) {
        SCOPED_TRACE(expected[i].name);
        // Names are compared as text, because equal literals need not share an address. The row
        // for raw shows the named form: it is called "json" but keeps the offset of raw.
        EXPECT_STREQ(kRows[i].name, expected[i].name);
        EXPECT_EQ(kRows[i].offset, expected[i].offset);
        EXPECT_EQ(kRows[i].type, expected[i].type);
        EXPECT_EQ(kRows[i].ref, expected[i].ref);
    }
}

TEST(FieldMacro, RecordCountsTheRowsOfItsArray)
{
    // Being constexpr, this also proves that API_RECORD gives a constant expression, which the two
    // static assertions after it need.
    static constexpr api_struct_info kInfo = API_RECORD("Every", nullptr, every_type, kRows);
    // The number is written out so that a wrong count cannot hide behind the same sizeof
    // arithmetic in the macro and the test. It has to be raised with each row added to kRows.
    static_assert(kInfo.field_count == 24);
    static_assert(kInfo.size == sizeof(every_type));
    EXPECT_STREQ(kInfo.name, "Every");
    EXPECT_EQ(kInfo.ns, nullptr);
    // The descriptor refers to the array itself, not to a copy of the rows.
    EXPECT_EQ(kInfo.fields, kRows);
    EXPECT_EQ(kInfo.field_count, static_cast<int32_t>(sizeof kRows / sizeof kRows[0]));
}

// The record every snippet describes a member of; "member" is declared by
// the row.
constexpr char kPrologue[] = "#include <apiutil.h>\n"
                             "typedef struct sub { int32_t x; } sub;\n"
                             "enum mode_e { MODE_OFF, MODE_ON };\n";

// What a refused row is refused for.
constexpr char kSize[] = "member size does not fit the type code";
// Seen where the size is right but the type is not, such as a plain double where a pointer of 8
// bytes is wanted.
constexpr char kKind[] = "member type does not fit the type code";

// One case: a member, the type word that describes it, and whether the two fit. The strings are
// pasted into source text, so a mistake in them shows up only when a compiler runs.
struct snippet_row {
    const char *name;
    // snippet_source takes the name out of this text, so it must be a single declaration that ends
    // in ';' with the name after the last blank or '*'.
    const char *member; // declaration of the one member of struct rec
    const char *type;   // the type word of its row
    bool fits;
    // Must be set when fits is false, because the test then searches the output for it. Rows that
    // fit may leave it null.
    const char *refusal = nullptr; // the text a refusal carries
};

// The first group differs in size, as 4 bytes of int32_t against a pointer of 8. The second has
// members as wide as the right one and depends on 64-bit hosts for that. The row for a date-time
// as int64 goes by the host: it fits where time_t has 8 bytes and is refused for its size
// elsewhere.
constexpr snippet_row kSnippets[] = {
    {"optional int as a plain int", "int32_t times;", "API_TYPE_INT | API_FIELD_OPTIONAL", false,
     kSize},
    {"optional int as a pointer", "int32_t *times;", "API_TYPE_INT | API_FIELD_OPTIONAL", true},
    {"optional bool as a plain int", "int32_t on;", "API_TYPE_BOOL | API_FIELD_OPTIONAL", false,
     kSize},
    {"text in an array", "char name[16];", "API_TYPE_STRING", false, kSize},
    {"text as a pointer", "char *name;", "API_TYPE_STRING | API_MAXLENGTH(16)", true},
    {"record embedded", "sub inner;", "API_TYPE_STRUCT", false, kSize},
    {"int64 in 32 bits", "int32_t big;", "API_TYPE_INT64", false, kSize},
    {"double as float", "float ratio;", "API_TYPE_DOUBLE", false, kSize},
    {"bool as a byte", "unsigned char on;", "API_TYPE_BOOL", false, kSize},
    {"count as int64", "int64_t n;", "API_TYPE_COUNT", false, kSize},
    {"enum as a short", "int16_t mode;", "API_TYPE_ENUM", false, kSize},
    {"date-time int as int64", "int64_t when;", "API_TYPE_INT | API_SUBTYPE_DATETIME",
     sizeof(time_t) == 8, kSize},
    {"blob as a pointer", "api_blob *image;", "API_TYPE_HEXBLOB", false, kSize},
    {"blob in the record", "api_blob image;", "API_TYPE_HEXBLOB", true},
    // Of the same size on 64-bit hosts: only the member's type tells.
    {"optional double as a plain double", "double ratio;", "API_TYPE_DOUBLE | API_FIELD_OPTIONAL",
     false, kKind},
    {"optional double as a pointer", "double *ratio;", "API_TYPE_DOUBLE | API_FIELD_OPTIONAL",
     true},
    {"optional int64 as a plain int64", "int64_t big;", "API_TYPE_INT64 | API_FIELD_OPTIONAL",
     false, kKind},
    {"optional date-time as a plain time_t", "time_t when;",
     "API_TYPE_INT | API_SUBTYPE_DATETIME | API_FIELD_OPTIONAL", false, kKind},
    {"optional blob as a plain pointer-sized integer", "uintptr_t image;",
     "API_TYPE_HEXBLOB | API_FIELD_OPTIONAL", false, kKind},
    {"text as an integer", "intptr_t name;", "API_TYPE_STRING", false, kKind},
    {"raw JSON as a pointer to constant text", "const char *raw;", "API_TYPE_RAWJSON", true},
    {"string list as an integer", "intptr_t tags;", "API_TYPE_STRINGLIST", false, kKind},
    {"record as an integer", "uintptr_t inner;", "API_TYPE_STRUCT", false, kKind},
    {"double as a pointer", "double *ratio;", "API_TYPE_DOUBLE", false, kKind},
    {"double as an int64", "int64_t ratio;", "API_TYPE_DOUBLE", false, kKind},
    {"int64 as a double", "double big;", "API_TYPE_INT64", false, kKind},
    {"int64 as a pointer", "int64_t *big;", "API_TYPE_INT64", false, kKind},
    {"enum as a C enum", "enum mode_e mode;", "API_TYPE_ENUM", true},
};

// One way to compile a snippet. cplusplus has to agree with the language in flags, since it
// decides how the snippet spells a null pointer.
struct compiler {
    const char *program;
    const char *flags;
    bool cplusplus;
};
// The language is given with -x because the snippet is saved as row.src, an ending that tells a
// compiler nothing.
constexpr compiler kCompilers[] = {
    {"gcc", "-x c -std=c11 -pedantic", false},
    {"clang", "-x c -std=c11 -pedantic", false},
    {"g++", "-x c++ -std=c++17 -pedantic", true},
    {"clang++", "-x c++ -std=c++17 -pedantic", true},
};

// Compiles src with c; the exit status and everything it printed.
apiutil_test::program_result compile_snippet(const compiler &c, const std::string &dir,
                                             const std::string &src)
{
    // The same file is written again for every snippet, so the runs in one directory have to
    // follow one another.
    std::string file = dir + "/row.src";
    // A failed write gives status -1, which looks like a refusal. The case still fails, as "no
    // file" does not contain the text a refusal must carry.
    if (!g_file_set_contents(file.c_str(), src.c_str(), -1, nullptr)) return {-1, "", "no file"};
    // Goes through the shell so that the pkg-config call is expanded. -Werror turns a warning into
    // a failure, so a row that fits has to compile without any, and -c stops before linking, as a
    // snippet has no main.
    return apiutil_test::run_program({"/bin/sh", "-c",
                                      std::string(c.program) + " " + c.flags +
                                          " -Wall -Wextra -Werror -I" APIUTIL_SOURCE_DIR "/include "
                                          "$(pkg-config --cflags glib-2.0) -c '" +
                                          file + "' -o '" + dir + "/row.o'"});
}

// Builds a whole source file around one row: the prologue, a record with the member, a table with
// its API_FIELD row and a function that uses the table.
std::string snippet_source(const snippet_row &row, bool cplusplus)
{
    std::string src = kPrologue;
    // The member before it moves the tested one away from offset 0.
    src += std::string("typedef struct rec { int32_t before; ") + row.member + " } rec;\n";
    std::string member = row.member;
    // Cuts the name out of the declaration. For "char name[16];" the ';' is at 13 and the last
    // blank at 4, so the piece from 5 is "name[16]", and cutting at the bracket leaves "name". For
    // "int32_t *times;" the '*' at 8 is the last mark, which leaves "times".
    size_t end = member.find(';');
    size_t start = member.find_last_of(" *", end) + 1;
    std::string name = member.substr(start, end - start);
    if (size_t bracket = name.find('['); bracket != std::string::npos) name.resize(bracket);
    // C11 has no nullptr, so the C snippets need NULL.
    const char *null = cplusplus ? "nullptr" : "NULL";
    src += "static const api_field_info rows[] = {API_FIELD(rec, " + name + ", " + row.type + ", " +
           null + ")};\n";
    // Reads the table, so that it does not count as unused; under -Werror such a warning would
    // fail the rows that fit.
    src += "int probe(void);\nint probe(void) { return (int)rows[0].offset; }\n";
    return src;
}

TEST(FieldMacro, RefusesAMemberThatDoesNotFitInCAndCxx)
{
    apiutil_test::temp_tree tmp("apiutil-field");
    ASSERT_FALSE(tmp.path.empty());
    // Counts the compilers found, so that skipping absent ones cannot let the test pass without
    // having tried anything.
    int compilers_run = 0;
    for (const compiler &c : kCompilers) {
        if (!apiutil_test::have_program(c.program)) continue;
        compilers_run++;
        for (const snippet_row &row : kSnippets) {
            SCOPED_TRACE(std::string(c.program) + ": " + row.name);
            std::string src = snippet_source(row, c.cplusplus);
            apiutil_test::program_result run = compile_snippet(c, tmp.path, src);
            // Both streams are joined, so the search for the refusal does not depend on where a
            // compiler prints its errors.
            std::string out = run.out + run.err;
            if (row.fits) {
                // The source is shown along with the output, since it exists only while the test
                // runs.
                EXPECT_EQ(run.status, 0) << src << out;
            } else {
                EXPECT_NE(run.status, 0) << src;
                // Refused by the check, not by some other mistake.
                EXPECT_NE(out.find(row.refusal), std::string::npos) << out;
            }
        }
    }
    // Two of the four are enough, so a host with just one family of compilers still passes.
    EXPECT_GE(compilers_run, 2) << "neither a C nor a C++ compiler on the path";
}

TEST(FieldMacro, RecordRefusesAPointerToTheRows)
{
    // A case differs only in the expression handed to API_RECORD; the rest of the source is the
    // same, so a refusal can come from nothing else.
    struct row {
        const char *name;
        const char *fields; // what API_RECORD is given
        bool compiles;
    };
    // Both expressions lead to the same rows, but only the array carries its length. The size of a
    // pointer would give a count that has nothing to do with the rows.
    constexpr row kRecordRows[] = {
        {"the array", "rows", true},
        {"a pointer to its first row", "first", false},
    };
    apiutil_test::temp_tree tmp("apiutil-record");
    ASSERT_FALSE(tmp.path.empty());
    int compilers_run = 0;
    for (const compiler &c : kCompilers) {
        if (!apiutil_test::have_program(c.program)) continue;
        compilers_run++;
        const char *null = c.cplusplus ? "nullptr" : "NULL";
        for (const row &r : kRecordRows) {
            SCOPED_TRACE(std::string(c.program) + ": " + r.name);
            // first is declared and read by probe in both cases, so it never counts as unused. The
            // extern declaration gives rec_info external linkage in C++ too, where a const object
            // would otherwise be local to the file and unused.
            std::string src = std::string(kPrologue) +
                              "typedef struct rec { int32_t a; char *b; } rec;\n"
                              "static const api_field_info rows[] = {\n"
                              "    API_FIELD(rec, a, API_TYPE_INT, " +
                              null + "), API_FIELD(rec, b, API_TYPE_STRING, " + null +
                              ")};\n"
                              "static const api_field_info *const first = rows;\n"
                              "extern const api_struct_info rec_info;\n"
                              "const api_struct_info rec_info = API_RECORD(\"Rec\", " +
                              null + ", rec, " + r.fields +
                              ");\n"
                              "int probe(void);\n"
                              "int probe(void) { return (int)first[0].offset; }\n";
            apiutil_test::program_result run = compile_snippet(c, tmp.path, src);
            std::string out = run.out + run.err;
            if (r.compiles) {
                EXPECT_EQ(run.status, 0) << src << out;
            } else {
                EXPECT_NE(run.status, 0) << src;
                // A failed compile is not enough: the macro's own message must appear, so that a
                // slip in the snippet cannot pass for the refusal.
                EXPECT_NE(out.find("API_RECORD counts the rows of an array"), std::string::npos)
                    << out;
            }
        }
    }
    EXPECT_GE(compilers_run, 2) << "neither a C nor a C++ compiler on the path";
}

} // namespace
