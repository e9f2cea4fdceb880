// CSV output: the fault table, cell quoting, one cell per field kind, arrays
// of records spread over rows (also with inline JSON), the depth limit and
// the helpers offered to daemons.
#include "text_records.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using tt::text_request;

// Adds nothing to its base; deriving gives these tests a suite name of their own, while req,
// reset() and out() come from text_request.
class Csv : public text_request
{
};

// Sends the same fault down two paths and expects identical bytes, so a table written from a
// filled-in record and one produced from an error code alone cannot drift apart.
TEST_F(Csv, FaultTable)
{
    struct row {
        const char *name;
        bool through_fault_writer;
    };
    static constexpr row rows[] = {{"encoder", false}, {"fault writer", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        req.response_format = API_FORMAT_CSV;
        api__APIFault fault = {};
        fault.Fault = const_cast<char *>("env:Sender");
        fault.FaultCode = const_cast<char *>("ter:InvalidArgs");
        fault.FaultReason = const_cast<char *>("Invalid argument");
        if (r.through_fault_writer) {
            // The fault record built above is not passed on this path; the error code in req is
            // all the writer gets, so it has to come up with the three strings itself.
            req.api_error = API_ERR_INVALID_ARGS;
            api_gen_error(&req);
        } else {
            CSV_encode(&req, &fault, &api__APIFault_info, 0, "");
        }
        // FaultSubCode and FaultMsg stay null from the zeroed record and become empty cells. Five
        // columns therefore still give four semicolons. The header line ends in a bare line feed,
        // the record in CR LF.
        EXPECT_EQ(out(), "Fault;FaultCode;FaultSubCode;FaultReason;FaultMsg\n"
                         "env:Sender;ter:InvalidArgs;;Invalid argument;\r\n");
    }
}

// Calls the cell writer directly, without a request or a record, so each rule for quoting can be
// checked alone.
TEST(CsvCell, Quoting)
{
    struct row {
        const char *name;
        const char *separator;
        const char *text;
        std::string_view expected;
    };
    // Text made of digits is written as a formula that yields a string: 007 first becomes ="007",
    // then the whole cell is quoted and its inner quotes doubled, giving "=""007""". A minus sign
    // or a decimal point is enough to leave the text plain. Quotes are otherwise forced by the
    // current separator or by a quote in the text, not by a line break.
    static constexpr row rows[] = {
        {"leading zeros keep the text form", ";", "007", "\"=\"\"007\"\"\""},
        {"exponent letters count as digits", ";", "1E5", "\"=\"\"1E5\"\"\""},
        {"minus sign is not a digit", ";", "-12", "-12"},
        {"decimal point is not a digit", ";", "1.5", "1.5"},
        {"separator forces quotes", ";", "a;b", "\"a;b\""},
        {"comma is plain under a semicolon", ";", "a,b", "a,b"},
        {"comma separator quotes a comma", ",", "a,b", "\"a,b\""},
        {"quotes are doubled", ";", "say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line breaks do not quote", ";", "a\nb\r", "a\nb\r"},
        {"empty text", ";", "", ""},
        {"null text", ";", nullptr, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        csv_ctx ctx = {};
        ctx.separator = r.separator;
        // Set by hand because no encoder prepares this context; the rows that expect the formula
        // form are run with it on.
        ctx.text_number = 1;
        buf b;
        // Four bytes are fewer than several results need (the 007 cell takes ten), so the writer
        // also has to grow the buffer.
        ASSERT_NE(buf_init(&b, 4), nullptr);
        // The length is worked out here because strlen must not be given a null pointer; the null
        // row passes 0 instead.
        buf_out_str_CSV(&ctx, &b, r.text, r.text ? static_cast<int32_t>(strlen(r.text)) : 0);
        EXPECT_EQ(std::string(b.start, b.pos), r.expected);
        // A terminator must sit at pos without being counted in the text, so the buffer can also
        // be read as a C string.
        EXPECT_EQ(*b.pos, '\0');
        buf_done(&b);
    }
}

TEST(CsvCell, HeaderHelpers)
{
    csv_ctx ctx = {};
    ctx.separator = ";";
    ASSERT_NE(buf_init(&ctx.header, 8), nullptr);
    ASSERT_NE(buf_init(&ctx.name_prefix, 8), nullptr);
    // A length of 2 for "idx" makes the column "id": the name is cut by the length given, not by
    // its terminator. The return value is the new end of the header.
    char *end = csv_add_field(&ctx, "idx", 2, ";");
    EXPECT_EQ(end, ctx.header.pos);
    strcpy(ctx.name_prefix.start, "door");
    // strcpy leaves pos alone, so it has to be moved past the four letters by hand for the prefix
    // to count as "door".
    ctx.name_prefix.pos = ctx.name_prefix.start + 4;
    csv_add_field(&ctx, "name", 4, ";");
    // The prefix goes outside the brackets, as in door.[tags], and the empty separator leaves the
    // header without a trailing semicolon.
    end = csv_add_field_list(&ctx, "tags", 4, "");
    EXPECT_EQ(std::string(ctx.header.start, ctx.header.pos), "id;door.name;door.[tags]");
    EXPECT_EQ(end, ctx.header.pos);
    buf_done(&ctx.header);
    buf_done(&ctx.name_prefix);
}

// One field per record: its column and its cell.
struct one {
    alignas(8) unsigned char storage[32];
};

TEST_F(Csv, OneCellPerKind)
{
    static unsigned char bytes_hex[] = {0x0a, 0xff};
    static unsigned char bytes_digits[] = {0x12, 0x34};
    struct row {
        const char *name;
        uint32_t type;
        const void *ref;
        // Lambdas without captures convert to plain function pointers, which lets the whole table
        // be constexpr.
        void (*fill)(one &);
        std::string_view expected_cell;
    };
    // Rows with tt::kOpt leave the storage zeroed and still expect a printed value (0.000000,
    // false, red or the epoch), whereas a null string or a blob without data gives an empty cell.
    static constexpr row rows[] = {
        {"int", API_TYPE_INT, nullptr,
         [](one &o) {
             int32_t v = -4;
             memcpy(o.storage, &v, 4);
         },
         "-4"},
        {"date-time int", API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr,
         [](one &o) {
             // 86400 seconds is exactly one day after the epoch, hence 1970-01-02 at midnight.
             time_t v = 86400;
             memcpy(o.storage, &v, sizeof v);
         },
         "\"1970-01-02T00:00:00Z\""},
        {"absent optional date-time is time 0", API_TYPE_INT | API_SUBTYPE_DATETIME | tt::kOpt,
         nullptr, [](one &) {}, "\"1970-01-01T00:00:00Z\""},
        {"int64", API_TYPE_INT64, nullptr,
         [](one &o) {
             // Lies outside the 32-bit range, so a cell cut to int would show a different number.
             int64_t v = -9000000000;
             memcpy(o.storage, &v, 8);
         },
         "-9000000000"},
        {"double", API_TYPE_DOUBLE, nullptr,
         [](one &o) {
             double v = 2.5;
             memcpy(o.storage, &v, 8);
         },
         "2.500000"},
        {"absent optional double is 0", API_TYPE_DOUBLE | tt::kOpt, nullptr, [](one &) {},
         "0.000000"},
        {"bool", API_TYPE_BOOL, nullptr,
         [](one &o) {
             // Uses 2 rather than 1 to show that true is not tied to the value 1.
             int32_t v = 2;
             memcpy(o.storage, &v, 4);
         },
         "true"},
        {"absent optional bool is false", API_TYPE_BOOL | tt::kOpt, nullptr, [](one &) {}, "false"},
        {"enum", API_TYPE_ENUM, tt::kColours,
         [](one &o) {
             int32_t v = 5;
             memcpy(o.storage, &v, 4);
         },
         "blue"},
        {"unknown enum", API_TYPE_ENUM, tt::kColours,
         [](one &o) {
             // A value without a name is printed as its number with a question mark, so the reader
             // still sees what was stored.
             int32_t v = 7;
             memcpy(o.storage, &v, 4);
         },
         "7?"},
        {"absent optional enum is value 0", API_TYPE_ENUM | tt::kOpt, tt::kColours, [](one &) {},
         "red"},
        {"string", API_TYPE_STRING, nullptr,
         [](one &o) {
             const char *s = "0042";
             memcpy(o.storage, &s, sizeof s);
         },
         "\"=\"\"0042\"\"\""},
        {"null string", API_TYPE_STRING, nullptr, [](one &) {}, ""},
        {"date-time string", API_TYPE_STRING | API_SUBTYPE_DATETIME, nullptr,
         [](one &o) {
             // The T between date and time turns into a space, while the shorter text in the next
             // row has no time part and passes through as it is.
             const char *s = "2024-01-02T03:04:05Z";
             memcpy(o.storage, &s, sizeof s);
         },
         "2024-01-02 03:04:05Z"},
        {"short date-time string is unchanged", API_TYPE_STRING | API_SUBTYPE_DATETIME, nullptr,
         [](one &o) {
             const char *s = "2024-01-02";
             memcpy(o.storage, &s, sizeof s);
         },
         "2024-01-02"},
        {"raw json", API_TYPE_RAWJSON, nullptr,
         [](one &o) {
             // Holds both the separator and quotes, so the JSON text goes through the same quoting
             // as a string.
             const char *s = "{\"a\";1}";
             memcpy(o.storage, &s, sizeof s);
         },
         "\"{\"\"a\"\";1}\""},
        {"blob in hexadecimal", API_TYPE_HEXBLOB, nullptr,
         [](one &o) {
             api_blob b = {bytes_hex, 2};
             memcpy(o.storage, &b, sizeof b);
         },
         "0AFF"},
        {"blob of digits in text form", API_TYPE_HEXBLOB, nullptr,
         [](one &o) {
             // These bytes print as 1234, all digits, and so take the formula form; 0AFF above
             // contains letters and stays plain.
             api_blob b = {bytes_digits, 2};
             memcpy(o.storage, &b, sizeof b);
         },
         "\"=\"\"1234\"\"\""},
        {"blob without data", API_TYPE_HEXBLOB, nullptr, [](one &) {}, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        one o = {};
        r.fill(o);
        // Two fields so that the cell is followed by a separator.
        api_field_info fields[] = {{"v", 0, r.type, r.ref}, {"z", 24, API_TYPE_INT, nullptr}};
        api_struct_info info = {"One", nullptr, sizeof o, 2, fields};
        // A null separator falls back to the semicolon, as the expected header shows.
        CSV_encode(&req, &o, &info, 0, nullptr);
        EXPECT_EQ(out(), "v;z\n" + std::string(r.expected_cell) + ";0\r\n");
    }
}

// Arrays of records over rows.
struct Sub {
    int32_t v;
};
constexpr api_field_info kSubFields[] = {{"v", 0, API_TYPE_INT, nullptr}};
constexpr api_struct_info kSubInfo = {"Sub", nullptr, sizeof(Sub), 1, kSubFields};

// Each count stands just before the pointer it belongs to: m gives the length of subs.
struct Mid {
    int32_t a;
    char *b;
    int32_t m;
    Sub *subs;
    int32_t ntags;
    char **tags;
};
// The count entry comes right before its array and gets no column of its own; no expected header
// contains m.
constexpr api_field_info kMidFields[] = {
    {"a", offsetof(Mid, a), API_TYPE_INT, nullptr},
    {"b", offsetof(Mid, b), API_TYPE_STRING, nullptr},
    {"m", offsetof(Mid, m), API_TYPE_COUNT, nullptr},
    {"subs", offsetof(Mid, subs), API_TYPE_STRUCT, &kSubInfo},
};
// Shares the field table with kMidInfo but takes only the first two entries, which hides the
// nested array and leaves plain a and b columns.
constexpr api_struct_info kMidFlatInfo = {"Mid", nullptr, sizeof(Mid), 2, kMidFields};
constexpr api_struct_info kMidInfo = {"Mid", nullptr, sizeof(Mid), 4, kMidFields};

struct Outer {
    int32_t n;
    Mid *items;
};
constexpr api_field_info kOuterFlatFields[] = {
    {"n", offsetof(Outer, n), API_TYPE_COUNT, nullptr},
    {"Items", offsetof(Outer, items), API_TYPE_STRUCT, &kMidFlatInfo},
};
constexpr api_field_info kOuterFields[] = {
    {"n", offsetof(Outer, n), API_TYPE_COUNT, nullptr},
    {"Items", offsetof(Outer, items), API_TYPE_STRUCT, &kMidInfo},
};
constexpr api_struct_info kOuterFlatInfo = {"Outer", nullptr, sizeof(Outer), 2, kOuterFlatFields};
constexpr api_struct_info kOuterInfo = {"Outer", nullptr, sizeof(Outer), 2, kOuterFields};

// Each array element starts its row with its index, and a blank row closes the array. With a
// nested array the parent cells repeat for each inner item: element 0 has three subs, so "0;1;x"
// appears three times, followed by inner index 0 to 2 and the values 10 to 12.
TEST_F(Csv, ArraysOverRows)
{
    struct row {
        const char *name;
        const api_struct_info *info;
        // A view with an explicit length, because the decoded options contain zero bytes that
        // would end a C string early: 7 + 4 + 8 + 5 = 24 bytes including the last terminator.
        std::string_view options;
        int32_t count;
        std::string_view expected;
    };
    static constexpr row rows[] = {
        {"array of records", &kOuterFlatInfo, {}, 2, "[Items];a;b\n0;1;x\r\n1;2;y\r\n\r\n"},
        {"empty array gives one row of empty cells",
         &kOuterFlatInfo,
         {},
         0,
         "[Items];a;b\n0;;\r\n\r\n"},
        {"second-level array fills rows",
         &kOuterInfo,
         {},
         2,
         "[Items];a;b;([subs]);subs.v\n"
         "0;1;x;0;10\r\n0;1;x;1;11\r\n0;1;x;2;12\r\n"
         "1;2;y;0;20\r\n\r\n"},
        {"second-level array as inline JSON", &kOuterInfo, "format=CSV&csvtype=json&", 2,
         "[Items];a;b;[subs] JSON\n"
         "0;1;x;{   \"v\": 10 }, {   \"v\": 11 }, {   \"v\": 12 } \r\n"
         "1;2;y;{   \"v\": 20 } \r\n\r\n"},
        {"decoded options still ask for JSON", &kOuterInfo,
         std::string_view("format\0CSV\0csvtype\0json\0", 24), 2,
         "[Items];a;b;[subs] JSON\n"
         "0;1;x;{   \"v\": 10 }, {   \"v\": 11 }, {   \"v\": 12 } \r\n"
         "1;2;y;{   \"v\": 20 } \r\n\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        Sub subs0[3] = {{10}, {11}, {12}};
        Sub subs1[1] = {{20}};
        Mid items[2] = {{1, const_cast<char *>("x"), 3, subs0, 0, nullptr},
                        {2, const_cast<char *>("y"), 1, subs1, 0, nullptr}};
        // With a count of 0 the pointer is still set, so the encoder has to go by the count and
        // must not print the items.
        Outer o = {r.count, items};
        // The request only points into this copy, so it has to live until the encode call is done.
        std::string options(r.options);
        if (!options.empty()) {
            req.http_env = options.data();
            req.http_env_len = static_cast<int32_t>(options.size());
        }
        CSV_encode(&req, &o, r.info, 0, "");
        EXPECT_EQ(out(), r.expected);
    }
}

struct Node {
    int32_t v;
    Node *child;
};
// The field table and the record description refer to each other, so one must be declared before
// it is defined.
extern const api_struct_info kNodeInfo;
constexpr api_field_info kNodeFields[] = {
    {"v", offsetof(Node, v), API_TYPE_INT, nullptr},
    {"child", offsetof(Node, child), API_TYPE_STRUCT, &kNodeInfo},
};
constexpr api_struct_info kNodeInfo = {"Node", nullptr, sizeof(Node), 2, kNodeFields};

struct Lists {
    int32_t ntags;
    char **tags;
    char *s;
};
constexpr api_field_info kListsFields[] = {
    {"ntags", offsetof(Lists, ntags), API_TYPE_COUNT, nullptr},
    {"tags", offsetof(Lists, tags), API_TYPE_STRINGLIST, nullptr},
    {"s", offsetof(Lists, s), API_TYPE_STRING | API_FIELD_HIDDEN, nullptr},
};
constexpr api_struct_info kListsInfo = {"Lists", nullptr, sizeof(Lists), 3, kListsFields};

struct Wrapped {
    tt::Lock *lock;
    int32_t ok;
};
constexpr api_field_info kWrappedFields[] = {
    {"lock", offsetof(Wrapped, lock), API_TYPE_STRUCT, &tt::kLockInfo},
    {"ok", offsetof(Wrapped, ok), API_TYPE_BOOL, nullptr},
};
constexpr api_struct_info kWrappedInfo = {"Wrapped", nullptr, sizeof(Wrapped), 2, kWrappedFields};

// A nested record between two plain fields: its cells must stay under its
// columns, so the field after it lines up with its header.
struct Framed {
    int32_t id;
    tt::Lock *lock;
    char *name;
};
constexpr api_field_info kFramedFields[] = {
    {"id", offsetof(Framed, id), API_TYPE_INT, nullptr},
    {"lock", offsetof(Framed, lock), API_TYPE_STRUCT, &tt::kLockInfo},
    {"name", offsetof(Framed, name), API_TYPE_STRING, nullptr},
};
constexpr api_struct_info kFramedInfo = {"Framed", nullptr, sizeof(Framed), 3, kFramedFields};

TEST_F(Csv, ShapesOfRecords)
{
    // Seven linked nodes hold 0 to 6, one more than the output shows: the record and five child
    // levels are printed, and the value 6 never appears.
    Node chain[7];
    for (int i = 0; i < 7; i++)
        chain[i] = {i, i < 6 ? &chain[i + 1] : nullptr};
    char *tags[2] = {const_cast<char *>("a;1"), const_cast<char *>("b")};
    Lists lists = {2, tags, const_cast<char *>("hid")};
    tt::Lock lock = {5, const_cast<char *>("m")};
    Wrapped wrapped = {&lock, 1};
    Wrapped empty_wrapper = {nullptr, 0};
    Framed framed = {7, &lock, const_cast<char *>("front")};
    Framed framed_null = {8, nullptr, const_cast<char *>("back")};

    struct row {
        const char *name;
        const void *rec;
        const api_struct_info *info;
        const char *separator;
        uint32_t encode_flags;
        std::string_view expected;
    };
    // Not static constexpr like the other tables, since the rows hold addresses of locals built
    // above.
    const row rows[] = {
        {"records nested six levels deep stop at the fifth", chain, &kNodeInfo, nullptr, 0,
         "v;child.v;child.child.v;child.child.child.v;child.child.child.child.v;"
         "child.child.child.child.child.v;\n"
         "0;1;2;3;4;5;\r\n"},
        {"string list in one cell", &lists, &kListsInfo, nullptr, 0, "[tags];\n\"a;1\",b;\r\n"},
        {"hidden cell on request", &lists, &kListsInfo, nullptr, API_ENCODE_HIDDEN,
         "[tags];s\n\"a;1\",b;hid\r\n"},
        {"comma separator", &lists, &kListsInfo, ",", API_ENCODE_HIDDEN,
         "[tags],s\na;1,b,hid,\r\n"},
        {"nested record keeps later columns aligned", &framed, &kFramedInfo, nullptr, 0,
         "id;lock.code;lock.model;name\n7;5;m;front\r\n"},
        {"null nested record keeps its empty cells", &framed_null, &kFramedInfo, nullptr, 0,
         "id;lock.code;lock.model;name\n8;;;back\r\n"},
        {"single wrapped record gets a title", &wrapped, &kWrappedInfo, nullptr, 0,
         "lock\ncode;model\n5;m\r\n"},
        {"wrapped null record", &empty_wrapper, &kWrappedInfo, nullptr, 0,
         "lock\ncode;model\n;\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        // Has to follow reset(), so the flags of one row do not depend on those of the row before.
        req.encode_flags = r.encode_flags;
        CSV_encode(&req, r.rec, r.info, 0, r.separator);
        EXPECT_EQ(out(), r.expected);
    }
}

// A long list inside an element fills one row per item; the response grows
// by whole rows without moving the text for each (a fuzzer found a short
// multipart body that made the rows crawl).
TEST_F(Csv, LongSecondLevelArray)
{
    constexpr int kItems = 20000;
    std::vector<Sub> subs(kItems);
    for (int i = 0; i < kItems; i++)
        subs[i].v = i;
    // Points into the vector, which must not be resized before the encode call.
    Mid item = {1, const_cast<char *>("x"), kItems, subs.data(), 0, nullptr};
    Outer o = {1, &item};
    CSV_encode(&req, &o, &kOuterInfo, 0, "");
    ASSERT_EQ(req.api_error, API_ERR_NONE);
    std::string text = out();
    size_t rows = 0;
    // Counts CR LF pairs. The header ends in a bare line feed and is left out, so the total is one
    // per item plus the closing blank row.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        rows++;
    EXPECT_EQ(rows, static_cast<size_t>(kItems) + 1);
    // Index and value are equal for each item, so a lost or repeated row would show as a mismatch
    // in this last line.
    EXPECT_NE(text.find("\n0;1;x;19999;19999\r\n\r\n"), std::string::npos);
}

TEST_F(Csv, ErrorStopsRows)
{
    tt::Lock lock = {5, const_cast<char *>("m")};
    // Set before the call, so the record encoder meets a request that has already failed.
    req.api_error = API_ERR_WELL_FORMED;
    csv_ctx ctx = {};
    ctx.separator = ";";
    ctx.req = &req;
    ASSERT_NE(buf_init(&ctx.row, 16), nullptr);
    CSV_encode_rec(&req, &ctx, &lock, &tt::kLockInfo, 1, ";");
    // No cell may reach the row buffer, and the check after it makes sure nothing went to the
    // response either.
    EXPECT_EQ(ctx.row.pos, ctx.row.start);
    EXPECT_EQ(out(), "");
    buf_done(&ctx.row);
}

} // namespace
