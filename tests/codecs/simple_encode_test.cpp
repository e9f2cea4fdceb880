// Simple key=value output: the layout of keys and values, escaping, absent
// and empty values, hidden fields, the depth limit and long key paths.
#include "text_records.h"

#include <cstring>
#include <string>
#include <string_view>

namespace
{

using tt::text_request;

// Adds nothing to text_request; it only gives these tests their own suite name. req, reset() and
// out() come from the base.
class SimpleEncode : public text_request
{
};

// open is an int32_t although its table entry says API_TYPE_BOOL, so boolean fields are read as
// 32-bit integers.
struct Flag {
    int32_t open;
};
// The offset is a literal 0, which holds only while open is the first member.
constexpr api_field_info kFlagFields[] = {{"open", 0, API_TYPE_BOOL, nullptr}};
// The 1 is the number of entries in kFlagFields and must change with that table.
constexpr api_struct_info kFlagInfo = {"Flag", nullptr, sizeof(Flag), 1, kFlagFields};

// n is the element count of tags. Its API_TYPE_COUNT entry stands just before the list in the
// table and writes no line of its own, so the expected text has no "n=".
struct Example {
    int32_t id;
    char *name;
    Flag *door;
    int32_t n;
    char **tags;
};
constexpr api_field_info kExampleFields[] = {
    {"id", offsetof(Example, id), API_TYPE_INT, nullptr},
    {"name", offsetof(Example, name), API_TYPE_STRING, nullptr},
    {"door", offsetof(Example, door), API_TYPE_STRUCT, &kFlagInfo},
    {"n", offsetof(Example, n), API_TYPE_COUNT, nullptr},
    {"tags", offsetof(Example, tags), API_TYPE_STRINGLIST, nullptr},
};
constexpr api_struct_info kExampleInfo = {"Example", nullptr, sizeof(Example), 5, kExampleFields};

TEST_F(SimpleEncode, FiveLineExample)
{
    // Both prefixes must give the same text, so the expectation is shared and not part of the row.
    struct row {
        const char *name;
        const char *prefix; // server: "", client: null
    };
    static constexpr row rows[] = {{"server", ""}, {"client", nullptr}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        Flag door = {1};
        // The null element still takes an index and a line, tags_1=null; it does not shorten the
        // list.
        char *tags[2] = {const_cast<char *>("x"), nullptr};
        Example e = {7, const_cast<char *>("a b&c"), &door, 2, tags};
        simple_encode_wrap(&req, &e, &kExampleInfo, 0, r.prefix, "");
        // Nested keys join with an underscore (door, open: door_open). In the value the blank
        // turns into + and & into %26, while the quotes around it stay bare.
        EXPECT_EQ(out(), "id=7\nname=\"a+b%26c\"\ndoor_open=true\ntags_0=\"x\"\ntags_1=null\n");
    }
}

TEST_F(SimpleEncode, ValueEscaping)
{
    struct row {
        const char *name;
        const char *text;
        // Passed separately from the text, so a row can hold a NUL byte or give a negative length.
        int32_t len;
        std::string_view expected;
    };
    // Escapes use lowercase hex: '=' is 0x3d and becomes %3d. A null text is a bare null whatever
    // its length, while an empty text or a negative length still gives the two quotes.
    static constexpr row rows[] = {
        {"delimiters and escape characters", "%=+&\"", 5, "\"%25%3d%2b%26%22\""},
        {"blank is a plus", "a b", 3, "\"a+b\""},
        {"controls and high bytes", "\n\x7f\xc3\xa9", 4, "\"%0a%7f%c3%a9\""},
        {"embedded NUL", "a\0b", 3, "\"a%00b\""},
        {"other punctuation passes", "<>'~?/:", 7, "\"<>'~?/:\""},
        {"empty text", "", 0, "\"\""},
        {"negative length", "abc", -3, "\"\""},
        {"null", nullptr, 4, "null"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        // Calls the value writer directly, so the output has neither a key nor a line end.
        api_out_str_simple(&req, r.text, r.len);
        EXPECT_EQ(out(), r.expected);
    }
}

TEST_F(SimpleEncode, AbsentEmptyAndHidden)
{
    // Static, so the captureless lambdas below can name it. The blobs take lengths 2 and 1 from
    // it, giving "h+" and "h".
    static unsigned char bytes[] = {'h', ' ', 0};
    struct row {
        const char *name;
        // A plain function pointer keeps the table constexpr; the lambdas must therefore capture
        // nothing.
        void (*fill)(tt::Door &);
        uint32_t encode_flags;
        std::string_view expected;
    };
    static constexpr row rows[] = {
        {"zeroed record: absent optionals write no line", [](tt::Door &) {}, 0,
         "id=0\nname=null\nopen=false\nlevel=0.000000\nserial=0\ncolour=\"red\"\n"
         "when=\"1970-01-01T00:00:00Z\"\nblob=null\n"},
        {"arrays that arrived empty",
         [](tt::Door &d) {
             // This marker differs from a null pointer: with the count still 0, null writes no
             // line, but the marker writes tags=null.
             d.tags = static_cast<char **>(API_EMPTY_ARRAY);
             d.events = static_cast<tt::Lock *>(API_EMPTY_ARRAY);
         },
         0,
         "id=0\nname=null\nopen=false\nlevel=0.000000\nserial=0\ncolour=\"red\"\n"
         "when=\"1970-01-01T00:00:00Z\"\ntags=null\nevents=null\nblob=null\n"},
        {"values, a nested record, arrays, boxed scalars",
         [](tt::Door &d) {
             // The pointed-to values are static because the record is encoded after this lambda
             // has returned.
             static tt::Lock lock = {3, const_cast<char *>("m 1")};
             // An absent model writes no line for events_0, while an empty one writes
             // events_1_model="".
             static tt::Lock events[2] = {{1, nullptr}, {2, const_cast<char *>("")}};
             static char *tags[1] = {const_cast<char *>("t")};
             static int32_t oi = -1;
             static double od = 0.25;
             static int32_t ob = 0;
             // 2 to the power 40 does not fit in 32 bits, so a narrowed value would show up as a
             // wrong number.
             static int64_t ol = 1LL << 40;
             // No colour name belongs to 9, so the number is written with a question mark: "9?".
             static int32_t ocolour = 9;
             static api_blob blobs[2] = {{bytes, 1}, {nullptr, 0}};
             d.id = 12;
             d.name = const_cast<char *>("");
             // Any nonzero value has to come out as true, not just 1.
             d.open = 3;
             d.level = -1.5;
             d.serial = -7;
             d.colour = 1;
             d.when = 1700000000;
             d.stamp = const_cast<char *>("2024-01-01T00:00:00Z");
             d.lock = &lock;
             d.ntags = 1;
             d.tags = tags;
             d.nevents = 2;
             d.events = events;
             d.blob = {bytes, 2};
             d.oi = &oi;
             d.od = &od;
             d.ob = &ob;
             d.ol = &ol;
             d.ocolour = &ocolour;
             d.nblobs = 2;
             d.blobs = blobs;
             // Raw JSON gets no special treatment here: it is quoted and escaped like a string, so
             // its quotes become %22 and its blank a plus.
             d.raw = const_cast<char *>("{\"a\": 1}");
         },
         0,
         "id=12\nname=\"\"\nopen=true\nlevel=-1.500000\nserial=-7\ncolour=\"green\"\n"
         "when=\"2023-11-14T22:13:20Z\"\nstamp=\"2024-01-01T00:00:00Z\"\n"
         "lock_code=3\nlock_model=\"m+1\"\ntags_0=\"t\"\n"
         "events_0_code=1\nevents_1_code=2\nevents_1_model=\"\"\n"
         "blob=\"h+\"\noi=-1\nod=0.250000\nob=false\nol=1099511627776\nocolour=\"9?\"\n"
         "blobs_0=\"h\"\nblobs_1=null\nraw=\"{%22a%22:+1}\"\n"},
        {"hidden field only on request", [](tt::Door &d) { d.secret = const_cast<char *>("pw"); },
         API_ENCODE_HIDDEN,
         "id=0\nname=null\nopen=false\nlevel=0.000000\nserial=0\ncolour=\"red\"\n"
         "when=\"1970-01-01T00:00:00Z\"\nblob=null\nsecret=\"pw\"\n"},
        {"hidden field left out", [](tt::Door &d) { d.secret = const_cast<char *>("pw"); }, 0,
         "id=0\nname=null\nopen=false\nlevel=0.000000\nserial=0\ncolour=\"red\"\n"
         "when=\"1970-01-01T00:00:00Z\"\nblob=null\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        tt::Door d = {};
        r.fill(d);
        // Set for each row, zero included, so the hidden-field rows do not depend on their order.
        req.encode_flags = r.encode_flags;
        simple_encode_wrap(&req, &d, &tt::kDoorInfo, 0, "", "");
        EXPECT_EQ(out(), r.expected);
    }
}

struct Node {
    int32_t v;
    Node *child;
};
// The table and the record description refer to each other, so the description has to be declared
// before the table that takes its address.
extern const api_struct_info kNodeInfo;
constexpr api_field_info kNodeFields[] = {
    {"v", offsetof(Node, v), API_TYPE_INT, nullptr},
    {"child", offsetof(Node, child), API_TYPE_STRUCT, &kNodeInfo},
};
constexpr api_struct_info kNodeInfo = {"Node", nullptr, sizeof(Node), 2, kNodeFields};

TEST_F(SimpleEncode, NullRecordsDepthAndLongKeys)
{
    // A null record from the server (empty prefix) and from the client.
    simple_encode_wrap(&req, nullptr, &kNodeInfo, 0, "", "");
    // With no prefix the key is empty, which leaves a line that starts with the equals sign.
    EXPECT_EQ(out(), "=null\n");
    reset();
    simple_encode_wrap(&req, nullptr, &kNodeInfo, 0, nullptr, "");
    EXPECT_EQ(out(), "=null\n");

    // Records from depth 21 on are left out: the server starts at depth 1,
    // so 20 levels are written and the 21st writes nothing, not even null.
    Node chain[30];
    // Each v equals its index, so an output line shows which node it came from. The last child is
    // null.
    for (int i = 0; i < 30; i++)
        chain[i] = {i, i < 29 ? &chain[i + 1] : nullptr};
    reset();
    simple_encode_wrap(&req, chain, &kNodeInfo, 0, "", "");
    std::string text = out();
    std::string key = "v";
    std::string expected;
    for (int i = 0; i < 20; i++) {
        expected += key + "=" + std::to_string(i) + "\n";
        // One more level puts another child_ in front: v, child_v, child_child_v.
        key = "child_" + key;
    }
    EXPECT_EQ(text, expected);

    // A key path longer than the first prefix buffer grows it.
    std::string prefix(3000, 'p');
    Flag flag = {1};
    reset();
    simple_encode_wrap(&req, &flag, &kFlagInfo, 0, prefix.c_str(), "");
    EXPECT_EQ(out(), prefix + "_open=true\n");
    reset();
    // Starting at chain[10], the first line ends in _v=10, five characters after the prefix. Two
    // levels down is chain[12], so the long prefix must survive nesting as well.
    simple_encode_wrap(&req, &chain[10], &kNodeInfo, 0, prefix.c_str(), "");
    text = out();
    EXPECT_EQ(text.substr(0, prefix.size() + 5), prefix + "_v=10");
    EXPECT_NE(text.find(prefix + "_child_child_v=12\n"), std::string::npos);
}

TEST_F(SimpleEncode, ErrorStopsTheWriter)
{
    Flag flag = {1};
    // The error is set before the call: the writer must add nothing and leave the code as it was.
    req.api_error = API_ERR_INVALID_ARGS;
    simple_encode_wrap(&req, &flag, &kFlagInfo, 0, "", "");
    EXPECT_EQ(out(), "");
    EXPECT_EQ(req.api_error, API_ERR_INVALID_ARGS);
}

} // namespace
