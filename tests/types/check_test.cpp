// The walk registration runs over a daemon's tables: a sound table passes,
// and each mistake the codecs would crash on later is named by table and row.
// Tables that lack their end row sit right before a page that faults when
// touched, so a walk that read one row too far would crash the test.
#include "apiutil.h"
#include "support/guarded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace
{

// On a 64-bit host x takes bytes 0 to 3 and name bytes 8 to 15, so the record has 16 bytes. The
// test that counts fields over another record's rows relies on x starting at offset 0.
struct Inner {
    int32_t x;
    char *name;
};
// Holds storage for a nested record, an enumeration, a counted string list, a boxed double and a
// link to its own type. sizetags stands right before tags because the check refuses a string list
// that does not follow its count field.
struct Outer {
    char *id;
    Inner *inner;
    int32_t mode;
    int32_t sizetags;
    char **tags;
    double *ratio;
    Outer *next; // a record that refers to itself
};

// The prefix "svc" is what the messages expected below name the table by, as in "action table svc,
// row 2".
constexpr api_namespace kNs = {"svc", "urn:test:svc", "1.0"};
// The null name ends the table, not the value 0: the row for "Off" has the value 0 too. Tests that
// need the table without its end take the first two rows.
constexpr api_enum_entry kModes[] = {{0, "Off"}, {1, "On"}, {0, nullptr}};

// A field table has no end row. Its length is known from field_count alone, which API_RECORD takes
// from the array, so the tests for a wrong count have to write their descriptors by hand.
const api_field_info kInnerFields[] = {
    API_FIELD(Inner, x, API_TYPE_INT, nullptr),
    API_FIELD(Inner, name, API_TYPE_STRING | API_MAXLENGTH(8), nullptr),
};
const api_struct_info kInnerInfo = API_RECORD("Inner", nullptr, Inner, kInnerFields);

// Declared ahead of its definition because the two need each other: the row for next takes the
// address of kOuterInfo, and kOuterInfo is built from the finished array of rows.
extern const api_struct_info kOuterInfo;
const api_field_info kOuterFields[] = {
    API_FIELD(Outer, id, API_TYPE_STRING | API_FIELD_ATTRIBUTE | API_FIELD_REQUIRED, nullptr),
    API_FIELD(Outer, inner, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kInnerInfo),
    API_FIELD(Outer, mode, API_TYPE_ENUM, kModes),
    API_FIELD(Outer, sizetags, API_TYPE_COUNT, nullptr),
    API_FIELD(Outer, tags, API_TYPE_STRINGLIST, nullptr),
    API_FIELD(Outer, ratio, API_TYPE_DOUBLE | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(Outer, next, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kOuterInfo),
};
const api_struct_info kOuterInfo = API_RECORD("Outer", &kNs, Outer, kOuterFields);

// Fills the handler column of the action rows. Nothing in this file calls it; the checks are given
// tables, not requests.
int act(apireq *)
{
    return API_RESULT_RESPOND;
}

// kInnerInfo is reached by three ways here: as output of "Get", as input of "Put" and nested in
// kOuterInfo. The null output of "Put" is sound. Rows 0 and 1 are reused below without the end
// row, so both must stay free of mistakes, or the walk would stop before the row under test.
const api_action_entry kEntries[] = {
    {"Get", &kOuterInfo, &kInnerInfo, act},
    {"Put", &kInnerInfo, nullptr, act},
    {nullptr, nullptr, nullptr, nullptr},
};
const api_action_table kTable = {&kNs, kEntries};

// Bytes that are no text a table row would carry.
constexpr char kNoName[] = "\xff\xfe";

// The rows of an array, the last of them right before a page that faults.
template <typename T> class guarded_rows
{
  public:
    // Hands the rows over as plain bytes, so T must be a type that may be copied that way.
    // Pointers inside the rows still lead to the original names and descriptors, which therefore
    // have to outlive this object.
    guarded_rows(const T *rows, size_t n)
        : bytes_(std::string_view(reinterpret_cast<const char *>(rows), n * sizeof(T)))
    {
    }
    // The pointer is valid for n rows and as long as this object lives. Reading row n touches the
    // page that faults.
    const T *get() const { return reinterpret_cast<const T *>(bytes_.data()); }
    // The first byte of the page that faults.
    const void *past() const { return bytes_.data() + bytes_.size(); }

  private:
    apiutil_test::guarded bytes_;
};

// A record of one field of each type word given, on a record of 16 bytes.
struct one_field {
    // The members point at each other: table at entries, entries at info, info at field. A copy of
    // the object would still point into the one it was copied from, so each instance is used where
    // it was built.
    api_field_info field;
    api_struct_info info;
    api_action_entry entries[2];
    api_action_table table;
    // Everything but the four arguments is sound, so the one mistake lies in the field. The record
    // size is fixed at 16 bytes whatever the field needs, which is what the offset tests measure
    // against.
    one_field(const char *name, uint32_t offset, uint32_t type, const void *ref)
        : field{name, offset, type, ref}, info{"One", &kNs, 16, 1, &field},
          entries{{"Set", &info, nullptr, act}, {nullptr, nullptr, nullptr, nullptr}}, table{
                                                                                           &kNs,
                                                                                           entries}
    {
    }
};

// Returns the message and ties it to the result: an empty text must come with 0, any other with
// -1. The buffer starts as "unchanged", so a check that returned 0 without clearing it would leave
// a non-empty text and fail here.
std::string check(const api_action_table *table)
{
    char problem[512] = "unchanged";
    int rc = api_action_table_check(table, problem, sizeof problem);
    EXPECT_EQ(rc, problem[0] ? -1 : 0) << problem;
    return problem;
}

TEST(TableCheck, SoundTablesPass)
{
    // A record that refers to itself is walked once.
    EXPECT_EQ(check(&kTable), "");
    // A table whose first row is the end row has no actions, and passes even without a namespace.
    const api_action_entry only_end[] = {{nullptr, nullptr, nullptr, nullptr}};
    const api_action_table empty = {nullptr, only_end};
    EXPECT_EQ(check(&empty), "");
    // No table at all counts as sound, and the message is still cleared.
    EXPECT_EQ(check(nullptr), "");
    char problem[64] = "unchanged";
    EXPECT_EQ(api_struct_info_check(&kOuterInfo, problem, sizeof problem), 0);
    EXPECT_STREQ(problem, "");
    // A caller that wants the result alone may pass no buffer with size 0.
    EXPECT_EQ(api_struct_info_check(&api__JSONRPC_info, nullptr, 0), 0);
}

TEST(TableCheck, NamesTheTableAndTheRowOfEachMistake)
{
    // The action rows without their end row, before the page that faults.
    guarded_rows<api_action_entry> no_end(kEntries, 2);
    // The walk finds rows 0 and 1 sound and goes on to row 2, whose first byte is the first one of
    // the page that faults. It has to report that row instead of crashing on it.
    const api_action_table no_end_table = {&kNs, no_end.get()};

    // The same rows followed by something that is no row.
    struct {
        // Both members are of the same type, so after lies directly behind rows[1] and the walk
        // takes it for row 2. That memory can be read, so here the name has to give the mistake
        // away.
        api_action_entry rows[2];
        api_action_entry after;
    } followed = {{kEntries[0], kEntries[1]}, {kNoName, nullptr, nullptr, nullptr}};
    const api_action_table followed_table = {&kNs, followed.rows};

    // An enumeration without its end row.
    guarded_rows<api_enum_entry> modes(kModes, 2);
    // The field itself is sound; the mistake is in the table it refers to, so the message goes one
    // step deeper and names row 2 of the enumeration.
    one_field enum_no_end("mode", 0, API_TYPE_ENUM, modes.get());

    // A field count one too many, the rows before the page that faults.
    guarded_rows<api_field_info> inner_rows(kInnerFields, 2);
    // Written by hand because API_RECORD would count the rows itself. field_count 3 against two
    // rows makes field 2 the first byte of the page that faults.
    api_struct_info counted_past = {"Inner", nullptr, sizeof(Inner), 3, inner_rows.get()};
    const api_action_entry counted_entries[] = {{"Set", &counted_past, nullptr, act},
                                                {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table counted_table = {&kNs, counted_entries};

    // A field count one too many where the rows of another record follow.
    struct {
        // The stray row can be read and has a good name and type, so its position alone tells: it
        // claims offset 0, where the 4 bytes of x from field 0 already lie.
        api_field_info rows[2];
        api_field_info other[1];
    } two_tables = {{kInnerFields[0], kInnerFields[1]}, {{"other", 0, API_TYPE_INT, nullptr}}};
    api_struct_info counted_over = {"Inner", nullptr, sizeof(Inner), 3, two_tables.rows};
    const api_action_entry over_entries[] = {{"Set", &counted_over, nullptr, act},
                                             {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table over_table = {&kNs, over_entries};

    // A record nested in a sound one holds the mistake.
    const api_field_info bad_fields[] = {{"x", 0, 13, nullptr}};
    // Type code 13 is the mistake. The record is reached through field 1 of the outer record, so
    // the expected message carries the whole path from the action row down to field 0 (x).
    const api_struct_info bad = {"Bad", nullptr, 8, 1, bad_fields};
    const api_field_info outer_fields[] = {{"id", 0, API_TYPE_STRING, nullptr},
                                           {"inner", 8, API_TYPE_STRUCT, &bad}};
    // The two pointers fill the 16 bytes exactly, id at 0 to 7 and inner at 8 to 15, so nothing
    // about the outer record itself is refused first.
    const api_struct_info outer = {"Outer", &kNs, 16, 2, outer_fields};
    const api_action_entry nested_entries[] = {{"Get", &outer, nullptr, act},
                                               {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table nested_table = {&kNs, nested_entries};

    // A descriptor pointer into memory that cannot be read.
    const api_action_entry unreadable_entries[] = {
        {"Get", static_cast<const api_struct_info *>(no_end.past()), nullptr, act},
        {nullptr, nullptr, nullptr, nullptr}};
    // The descriptor pointer is not null but leads to the page that faults. The test only passes
    // the address on; the check must find out that it cannot be read before using it.
    const api_action_table unreadable_table = {&kNs, unreadable_entries};

    one_field unknown_code("b", 0, 14, nullptr);
    one_field code_zero("b", 0, 0, nullptr);
    // The message shows the stray bit and the whole word: 0x400 joined with the code of
    // API_TYPE_STRING, 5, gives 0x405.
    one_field unused_bits("b", 0, API_TYPE_STRING | 0x400u, nullptr);
    // The subtype is counted from bit 16 of the type word, so 0x20000 is reported as subtype 2.
    one_field unknown_subtype("b", 0, API_TYPE_STRING | 0x20000u, nullptr);
    // Starts right at the end: 16 + 4 = 20 is more than 16. The next one starts inside the record
    // but ends outside it, as 12 + 8 = 20.
    one_field past_end("b", 16, API_TYPE_INT, nullptr);
    one_field wide_past_end("b", 12, API_TYPE_DOUBLE, nullptr);
    one_field enum_no_table("mode", 0, API_TYPE_ENUM, nullptr);
    one_field struct_no_info("inner", 0, API_TYPE_STRUCT, nullptr);
    // The list is field 0, so no count field can stand before it.
    one_field list_no_count("tags", 0, API_TYPE_STRINGLIST, nullptr);
    one_field no_name(nullptr, 0, API_TYPE_INT, nullptr);

    // The field pointer is good, so only the count of -1 can be refused. no_fields is the reverse:
    // a count in range with no rows behind it.
    api_struct_info negative_count = {"Neg", nullptr, 8, -1, kInnerFields};
    api_struct_info no_fields = {"None", nullptr, 8, 2, nullptr};
    const api_action_entry count_entries[] = {{"Neg", &negative_count, nullptr, act},
                                              {"None", &no_fields, nullptr, act},
                                              {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table negative_table = {&kNs, count_entries};
    // The walk stops at the first mistake, and count_entries is reported for its row "Neg". The
    // record without fields needs a table of its own to be seen.
    const api_action_entry none_entries[] = {{"None", &no_fields, nullptr, act},
                                             {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table none_table = {&kNs, none_entries};

    const api_action_entry colon_entries[] = {{"svc:Get", nullptr, nullptr, act},
                                              {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table colon_table = {&kNs, colon_entries};
    // One byte more than the 63 an action name may have. The string has to outlive the table,
    // which keeps the pointer from c_str().
    const std::string long_name(64, 'A');
    const api_action_entry long_entries[] = {{long_name.c_str(), nullptr, nullptr, act},
                                             {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table long_table = {&kNs, long_entries};
    // One byte more than the 31 a prefix may have. The action rows are the sound kEntries, so the
    // message names the table and no row.
    const std::string long_prefix(32, 'p');
    const api_namespace long_ns = {long_prefix.c_str(), "urn:x", "1"};
    const api_action_table long_prefix_table = {&long_ns, kEntries};

    struct row {
        const char *name;
        const api_action_table *table;
        std::string expected;
    };
    // Shared start of the messages for the one_field records whose field is called "b"; the rows
    // below append just the complaint.
    const std::string in_set = "action table svc, row 0 (Set), input record One, field 0 (b): ";
    const row rows[] = {
        {"table without its end row", &no_end_table,
         "action table svc, row 2: the row cannot be read (is the end row {NULL} missing?)"},
        {"table without its end row before other data", &followed_table,
         "action table svc, row 2: the name is no action name a request can give (printable "
         "ASCII without blanks, ':', '&' or '=', 1 to 63 bytes); is the end row {NULL} missing?"},
        {"enumeration without its end row", &enum_no_end.table,
         "action table svc, row 0 (Set), input record One, field 0 (mode), its enumeration: row 2 "
         "cannot be read (is the end row {0, NULL} missing?)"},
        {"field count past the rows", &counted_table,
         "action table svc, row 0 (Set), input record Inner, field 2: the row cannot be read (is "
         "field_count 3 more than the rows?)"},
        {"field count into the rows of another record", &over_table,
         "action table svc, row 0 (Set), input record Inner, field 2 (other): its bytes at offset "
         "0 overlap those of field 0 (is field_count 3 more than the rows?)"},
        {"nested record", &nested_table,
         "action table svc, row 0 (Get), input record Outer, field 1 (inner), record Bad, field 0 "
         "(x): unknown type code 13"},
        {"descriptor that cannot be read", &unreadable_table,
         "action table svc, row 0 (Get), input record: the record descriptor cannot be read"},
        {"unknown type code", &unknown_code.table, in_set + "unknown type code 14"},
        {"type code 0", &code_zero.table, in_set + "unknown type code 0"},
        {"unused flag bits", &unused_bits.table,
         in_set + "unknown flag bits 0x400 in the type word 0x405"},
        {"unknown subtype", &unknown_subtype.table, in_set + "unknown subtype 2"},
        {"offset at the record's end", &past_end.table,
         in_set + "4 bytes at offset 16 pass the end of the record (16 bytes)"},
        {"double across the record's end", &wide_past_end.table,
         in_set + "8 bytes at offset 12 pass the end of the record (16 bytes)"},
        {"enumeration without a table", &enum_no_table.table,
         "action table svc, row 0 (Set), input record One, field 0 (mode): an enumeration field "
         "without its table"},
        {"record field without a descriptor", &struct_no_info.table,
         "action table svc, row 0 (Set), input record One, field 0 (inner): a record field without "
         "its record descriptor"},
        {"string list without a count", &list_no_count.table,
         "action table svc, row 0 (Set), input record One, field 0 (tags): a string list must "
         "follow its count field"},
        {"field without a name", &no_name.table,
         "action table svc, row 0 (Set), input record One, field 0: the field has no name (is "
         "field_count 1 more than the rows?)"},
        {"negative field count", &negative_table,
         "action table svc, row 0 (Neg), input record Neg: field_count -1 is out of range (0 to "
         "4096)"},
        {"field count without fields", &none_table,
         "action table svc, row 0 (None), input record None: field_count is 2 but there is no "
         "field table"},
        {"action name with a colon", &colon_table,
         "action table svc, row 0: the name is no action name a request can give (printable ASCII "
         "without blanks, ':', '&' or '=', 1 to 63 bytes); is the end row {NULL} missing?"},
        {"action name longer than a request keeps", &long_table,
         "action table svc, row 0: the name is no action name a request can give (printable ASCII "
         "without blanks, ':', '&' or '=', 1 to 63 bytes); is the end row {NULL} missing?"},
        {"namespace prefix longer than a request keeps", &long_prefix_table,
         "action table " + long_prefix +
             ": the namespace prefix is no name a request can give (printable ASCII without "
             "blanks, ':', '&' or '=', at most 31 bytes)"},
    };
    for (const row &r : rows) {
        // Names the case in a failure, including one from the expectation inside check().
        SCOPED_TRACE(r.name);
        EXPECT_EQ(check(r.table), r.expected);
    }
}

TEST(TableCheck, ReportsLikeSnprintf)
{
    guarded_rows<api_action_entry> no_end(kEntries, 2);
    const api_action_table table = {&kNs, no_end.get()};
    const std::string whole =
        "action table svc, row 2: the row cannot be read (is the end row {NULL} missing?)";
    // Room for 10 characters and the terminator, so the text must be cut to "action tab". The fill
    // with 'x' makes sure that a terminator found there was written by the check and not left
    // over.
    char small[11];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(api_action_table_check(&table, small, sizeof small), -1);
    EXPECT_EQ(std::string(small), whole.substr(0, 10));
    // Without a buffer the mistake is still reported through the result.
    EXPECT_EQ(api_action_table_check(&table, nullptr, 0), -1);
    char untouched = 'x';
    // With size 0 not even a terminator may be written, although the pointer is good.
    EXPECT_EQ(api_action_table_check(&table, &untouched, 0), -1);
    EXPECT_EQ(untouched, 'x');
}

} // namespace
