// The JSON encoder: layout, separators, escapes, optional, hidden and
// nested members, arrays, and stopping at the first error.
#include "codecs/codecs.h"
#include "json_records.h"
#include "utf8_rows.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>

using namespace jt;

namespace
{

// The null first and last members are not optional in the descriptor, so the envelope test expects
// them written as "Fault": null and "FaultMsg": null.
api__APIFault g_fault = {nullptr, const_cast<char *>("env:Sender"),
                         const_cast<char *>("ter:InvalidArgs"),
                         const_cast<char *>("Invalid argument"), nullptr};
api__GoogleJSONError g_gerror = {nullptr,
                                 const_cast<char *>("ter:InvalidArgs"),
                                 const_cast<char *>("Invalid argument"),
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
// The 1 is the element count for the pointer after it, and g_fault is reached by pointer as the
// nested "data" object. The null between them leaves no trace in the expected text.
api__JSONRPCError g_rpc_error = {
    4, const_cast<char *>("Invalid argument"), &g_fault, nullptr, 1, &g_gerror};

// The slash in "b/c" shows that list elements go through the same escaping as single texts: it
// comes out as "b\/c".
char *g_two[] = {const_cast<char *>("a"), const_cast<char *>("b/c")};
char *g_one[] = {const_cast<char *>("x")};
char *g_with_null[] = {nullptr, const_cast<char *>("y")};
Inner g_inners[] = {{1, const_cast<char *>("m1")}, {2, nullptr}};
// The blobs below use a length of 2, so they print as "0AFF". The third byte lies past that length
// and must not show up in the output.
unsigned char g_bytes[] = {0x0A, 0xFF, 0x00};
// The second blob has no data, and as an array element it is written as null rather than skipped,
// which keeps the element count right.
api_blob g_blob_pair[] = {{g_bytes, 2}, {nullptr, 0}};
// Optional scalars are held by pointer, where null means absent, so the values need objects that
// outlive the fill functions. This one serves both as a plain integer and as an enum value without
// a name, written "7?".
int32_t g_seven = 7;
// A present zero must be told apart from an absent member: ob pointing here is written as false,
// while a null ob is left out.
int32_t g_zero = 0;
double g_half = 0.5;
int64_t g_big = -9000000000000000000LL;

// One encoding case. fill changes a zeroed record, which is then encoded at the given depth with
// the given suffix. A null expected means that the row is checked through kFragments instead of
// against a whole text.
struct encode_row {
    const char *name;
    void (*fill)(All *);
    uint32_t encode_flags;
    int depth;
    // Goes straight after the closing brace and before the newline, so "," gives "},".
    const char *suffix;
    const char *expected;
};

// Every member of an All record that is not optional, the rest absent.
constexpr const char kPlainAll[] = R"({
  "i": 0,
  "when": "1970-01-01T00:00:00Z",
  "colour": "red",
  "s": null,
  "b": false,
  "d": 0.000000,
  "l": 0,
  "inner": null,
  "blob": null,
  "more": []
}
)";

constexpr encode_row kEncodeRows[] = {
    {"zeroed record: non-optional nulls written, optional ones left out", [](All *) {}, 0, 0, "",
     kPlainAll},
    {"every scalar type and its optional box",
     [](All *r) {
         r->i = -12;
         r->oi = &g_seven;
         // 365 days of 86400 seconds after the epoch. 1970 was not a leap year, so this is exactly
         // the start of 1971.
         r->when = 86400 * 365;
         r->colour = 5;
         r->ocolour = &g_seven;
         r->s = const_cast<char *>("q\"\\/\b\t\n\f\r\x1f\x7f\xc3\xa9");
         // Any nonzero value counts as true; 2 shows that the number itself is not printed.
         r->b = 2;
         r->ob = &g_zero;
         r->d = 1.5;
         r->od = &g_half;
         r->l = 9000000000000000000LL;
         r->ol = &g_big;
         // Raw text is copied as it stands, without quotes or escapes, so it has to be valid JSON
         // already.
         r->raw = const_cast<char *>("{\"a\": [1, 2]}");
     },
     0, 0, "",
     "{\n  \"i\": -12,\n  \"oi\": 7,\n  \"when\": \"1971-01-01T00:00:00Z\",\n"
     "  \"colour\": \"blue\",\n  \"ocolour\": \"7?\",\n"
     "  \"s\": \"q\\\"\\\\\\/\\b\\t\\n\\f\\r\\u001f\x7f\xc3\xa9\",\n"
     "  \"b\": true,\n  \"ob\": false,\n  \"d\": 1.500000,\n  \"od\": 0.500000,\n"
     "  \"l\": 9000000000000000000,\n  \"ol\": -9000000000000000000,\n  \"inner\": null,\n"
     "  \"blob\": null,\n  \"more\": [],\n  \"raw\": {\"a\": [1, 2]}\n}\n"},
    {"string list of one element stays on the member's line",
     [](All *r) {
         r->n_list = 1;
         r->list = g_one;
     },
     0, 0, "", nullptr},
    {"string list of two elements spans five lines",
     [](All *r) {
         r->n_list = 2;
         r->list = g_two;
     },
     0, 0, "", nullptr},
    {"record array, nested record and blobs",
     [](All *r) {
         r->inner = &g_inners[0];
         r->n_recs = 2;
         r->recs = g_inners;
         r->blob = {g_bytes, 2};
         r->n_blobs = 2;
         r->blobs = g_blob_pair;
     },
     0, 1, ",", nullptr},
    {"optional arrays that arrived empty are written as []",
     [](All *r) {
         // The marker is a non-null pointer with a count of zero, which sets an array that arrived
         // empty apart from an absent one. With a null pointer these optional arrays would be left
         // out, as in kPlainAll.
         r->list = static_cast<char **>(API_EMPTY_ARRAY);
         r->recs = static_cast<Inner *>(API_EMPTY_ARRAY);
         r->blobs = static_cast<api_blob *>(API_EMPTY_ARRAY);
     },
     0, 0, "", nullptr},
    {"hidden member written when asked for", [](All *r) { r->secret = const_cast<char *>("pw"); },
     API_ENCODE_HIDDEN, 0, "", nullptr},
    {"hidden member left out otherwise, comma follows the last written member",
     [](All *r) { r->secret = const_cast<char *>("pw"); }, 0, 0, "", kPlainAll},
    {"record array with a count but no records is null", [](All *r) { r->n_more = 3; }, 0, 0, "",
     nullptr},
    {"null elements of a string list",
     [](All *r) {
         r->n_list = 2;
         r->list = g_with_null;
     },
     0, 0, "", nullptr},
};

// The rows without a literal expectation are checked against these
// fragments, which must appear in the output exactly.
struct fragment_row {
    // Must equal the name of an encode_row letter for letter, since the text is the only link
    // between the tables. Several fragments may share one name, and each of them is looked for.
    const char *name;
    const char *fragment;
};
// The fragments include line breaks and indentation, so they pin the layout as well as the values.
// In the row at depth 1 members stand four blanks in, while blob elements start at the left
// margin. An empty blob array keeps its brackets on two lines, where the other empty arrays print
// [] on the member's line.
constexpr fragment_row kFragments[] = {
    {"string list of one element stays on the member's line", "\n  \"list\": [\"x\"],\n"},
    {"string list of two elements spans five lines",
     "\n  \"list\": \n    [\n      \"a\",\n      \"b\\/c\"\n    ],\n"},
    {"record array, nested record and blobs", "{\n    \"i\": 0,\n"},
    {"record array, nested record and blobs",
     "    \"inner\": {\n      \"code\": 1,\n      \"model\": \"m1\"\n    },\n"},
    {"record array, nested record and blobs",
     "    \"recs\": \n      [\n        {\n          \"code\": 1,\n          \"model\": \"m1\"\n"
     "        },\n        {\n          \"code\": 2\n        }\n      ],\n"},
    {"record array, nested record and blobs", "    \"blob\": \"0AFF\",\n"},
    {"record array, nested record and blobs",
     "    \"blobs\": \n    [\n\"0AFF\",\nnull\n  ],\n    \"more\": []\n  },\n"},
    {"optional arrays that arrived empty are written as []", "  \"list\": [],\n"},
    {"optional arrays that arrived empty are written as []", "  \"recs\": [],\n"},
    {"optional arrays that arrived empty are written as []",
     "  \"blob\": null,\n  \"blobs\": \n  [\n  ],\n  \"more\": []\n}\n"},
    {"hidden member written when asked for", "  \"more\": [],\n  \"secret\": \"pw\"\n}\n"},
    {"record array with a count but no records is null", "  \"more\": null\n}\n"},
    {"null elements of a string list", "    [\n      null,\n      \"y\"\n    ],\n"},
};

// The tests share one request, req, from the base class. Each case calls reset(), encodes into
// req, and reads the text back through out(); without the reset, the text or error of the case
// before would spoil the comparison.
class JsonEncode : public request_test
{
};

TEST_F(JsonEncode, RecordLayout)
{
    for (const auto &row : kEncodeRows) {
        SCOPED_TRACE(row.name);
        reset();
        // Set after reset() and for every row, so that API_ENCODE_HIDDEN from one row cannot carry
        // over into the next, which expects the hidden member to be missing.
        req.encode_flags = row.encode_flags;
        // The braces zero the whole record, so whatever a fill function does not touch is null,
        // zero or absent.
        All rec{};
        row.fill(&rec);
        JSON_encode(&req, &rec, &kAllInfo, row.depth, row.suffix);
        EXPECT_EQ(req.api_error, API_ERR_NONE);
        std::string text = out();
        if (row.expected) {
            EXPECT_EQ(text, row.expected);
        }
        // Counts the fragments found for this row, so that a row with neither a literal nor a
        // matching fragment fails below instead of passing unchecked.
        int fragments = 0;
        for (const auto &f : kFragments)
            if (std::string(f.name) == row.name) {
                fragments++;
                EXPECT_NE(text.find(f.fragment), std::string::npos) << f.fragment << "\nin\n"
                                                                    << text;
            }
        EXPECT_TRUE(row.expected || fragments > 0);
        // resp_end points at the terminating NUL, not past it, so the text can be used as a C
        // string and its length is resp_end minus resp_start.
        EXPECT_EQ(*req.resp_end, '\0');
    }
}

TEST_F(JsonEncode, BuiltInEnvelopeRecords)
{
    struct row {
        const char *name;
        const void *rec;
        const api_struct_info *info;
        const char *expected;
    };
    // The version "1.0" comes first in the struct but second in the output, because the descriptor
    // sets the order. The strings "{}" and "7" appear without quotes: result and id are written as
    // raw JSON.
    static api__JSONRPC envelope = {const_cast<char *>("1.0"),
                                    const_cast<char *>("2.0"),
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    const_cast<char *>("{}"),
                                    nullptr,
                                    nullptr,
                                    const_cast<char *>("7")};
    static api__JSONRPCError bare = {-32600, nullptr, nullptr, nullptr, 0, nullptr};
    // The blank after "errors": in the raw literal belongs to the expected text. An editor that
    // strips trailing blanks would make this row fail.
    const row rows[] = {
        {"error object with a fault and one Google error", &g_rpc_error, &api__JSONRPCError_info,
         R"({
  "code": 4,
  "message": "Invalid argument",
  "data": {
    "Fault": null,
    "FaultCode": "env:Sender",
    "FaultSubCode": "ter:InvalidArgs",
    "FaultReason": "Invalid argument",
    "FaultMsg": null
  },
  "errors": 
    [
      {
        "reason": "ter:InvalidArgs",
        "message": "Invalid argument"
      }
    ]
}
)"},
        {"envelope written in descriptor order, jsonrpc first", &envelope, &api__JSONRPC_info,
         "{\n  \"jsonrpc\": \"2.0\",\n  \"apiVersion\": \"1.0\",\n  \"result\": {},\n"
         "  \"id\": 7\n}\n"},
        {"optional members all absent: the last member has no comma", &bare,
         &api__JSONRPCError_info, "{\n  \"code\": -32600\n}\n"},
        {"null record", nullptr, &api__JSONRPC_info, "null\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        JSON_encode(&req, r.rec, r.info, 0, "");
        EXPECT_EQ(out(), r.expected);
    }
}

TEST_F(JsonEncode, DepthSuffixAndWrap)
{
    // A field count of zero means that the null field table is never needed; only the braces are
    // written.
    static const api_struct_info empty = {"Empty", nullptr, 0, 0, nullptr};
    static Inner inner = {3, nullptr};
    struct row {
        const char *name;
        int depth;
        const char *wrap; // null: JSON_encode
        const void *rec;
        const api_struct_info *info;
        const char *suffix;
        const char *expected;
    };
    // Each level indents by two blanks. At depth 2 the members stand at 2 * (2 + 1) = 6 blanks and
    // the closing brace at 4, while the opening brace follows whatever the caller wrote before it.
    // A wrap name adds an outer object and moves the record one level in.
    const row rows[] = {
        {"descriptor without fields gives two lines", 0, nullptr, &inner, &empty, ",", "{\n},\n"},
        {"null record with a suffix", 2, nullptr, nullptr, &kInnerInfo, ",", "null,\n"},
        {"first brace of a buffer is not indented", 2, nullptr, &inner, &kInnerInfo, "",
         "{\n      \"code\": 3\n    }\n"},
        {"depth 21 writes nothing", 21, nullptr, &inner, &kInnerInfo, "", ""},
        {"wrapped in a named member", 0, "Result", &inner, &kInnerInfo, "",
         "{\n  \"Result\":\n  {\n    \"code\": 3\n  }\n}\n"},
        {"wrap with a null name is plain", 0, nullptr, &inner, &kInnerInfo, "",
         "{\n  \"code\": 3\n}\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        JSON_encode_wrap(&req, r.rec, r.info, r.depth, r.wrap, r.suffix);
        EXPECT_EQ(out(), r.expected);
    }
}

// A record that refers to itself: the member whose record would lie at
// depth 21 is written as null, so the text stays valid JSON.
struct Node {
    int32_t v;
    // Optional, so the null at the end of a short chain would be left out. A null in the output
    // therefore comes from the depth limit.
    Node *next;
};
// Declared ahead of its definition because the two tables need each other: the field "next" points
// to this descriptor, and the descriptor points to the fields.
extern const api_struct_info kNodeInfo;
constexpr api_field_info kNodeFields[] = {
    {"v", offsetof(Node, v), API_TYPE_INT, nullptr},
    {"next", offsetof(Node, next), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kNodeInfo},
};
// The 2 is the number of entries in kNodeFields and has to change along with that table.
constexpr api_struct_info kNodeInfo = {"Node", nullptr, sizeof(Node), 2, kNodeFields};

TEST_F(JsonEncode, TooDeepMemberIsNull)
{
    Node chain[30];
    // Node k is written at depth k, so 30 nodes run well past the limit at depth 21.
    for (int k = 0; k < 30; k++)
        chain[k] = {k, k + 1 < 30 ? &chain[k + 1] : nullptr};
    JSON_encode(&req, chain, &kNodeInfo, 0, "");
    std::string text = out();
    // Node 20 is the last one written. Its members are indented by 2 * (20 + 1) = 42 blanks, and
    // its next, which would be at depth 21, becomes null although the pointer is set.
    EXPECT_NE(text.find("\"v\": 20,\n" + std::string(42, ' ') + "\"next\": null\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\"v\": 21"), std::string::npos);
    // The outermost brace is still closed, so reaching the limit does not cut the text short.
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST_F(JsonEncode, ErrorsStopTheWriter)
{
    All rec{};
    // An error already on the request must keep the encoder from writing anything, even for a
    // valid record.
    req.api_error = API_ERR_INVALID_ARGS;
    JSON_encode(&req, &rec, &kAllInfo, 0, "");
    EXPECT_EQ(out(), "");

    // A text too long to be given room is out of memory; nothing is written.
    reset();
    // The text holds one character, so the length must be refused before any of it is read. At six
    // bytes out for each byte in, the room needed would be over 12 thousand million bytes, far
    // past 32 bits.
    api_out_str_JSON(&req, "x", INT32_MAX);
    EXPECT_EQ(req.api_error, API_ERR_NOMEM);
    EXPECT_EQ(out(), "");
}

// Strict parsers refuse a whole answer for one ill-formed byte, so none is
// written: each ill-formed part is U+FFFD.  Record members take the same
// road as single texts.
TEST_F(JsonEncode, IllFormedUtf8BecomesReplacementCharacters)
{
    for (const auto &r : utf8_rows::kRows) {
        SCOPED_TRACE(r.name);
        reset();
        api_out_str_JSON(&req, r.text.data(), static_cast<int32_t>(r.text.size()));
        EXPECT_EQ(out(), "\"" + std::string(r.expected) + "\"");
        reset();
        // The member is a mutable pointer without a length, so the row's text is copied into a
        // string that is terminated and lives until the encoder has run.
        std::string text(r.text);
        All rec{};
        rec.s = text.data();
        JSON_encode(&req, &rec, &kAllInfo, 0, "");
        EXPECT_NE(out().find("\"s\": \"" + std::string(r.expected) + "\""), std::string::npos)
            << out();
    }
    // A long text of stray bytes (three bytes out for each) always fits.
    reset();
    std::string stray(5000, '\xFF');
    api_out_str_JSON(&req, stray.data(), static_cast<int32_t>(stray.size()));
    // 5000 bytes at three each, plus the two quotes: 15002.
    ASSERT_EQ(out().size(), 5000u * 3 + 2);
    // Strictly less, because the terminating NUL at resp_end needs a byte inside the buffer too.
    EXPECT_LT(req.resp_end - req.resp_start, req.resp_capacity);
}

TEST_F(JsonEncode, StringEscapes)
{
    struct row {
        const char *name;
        const char *text;
        int32_t len;
        const char *expected;
    };
    static const char nul_inside[] = {'a', 0, 'b'};
    // A null pointer gives a bare null, while an empty text gives two quotes. Lengths count bytes,
    // not characters: the UTF-8 row holds two characters in 2 + 4 = 6 bytes.
    const row rows[] = {
        {"null text", nullptr, 0, "null"},
        {"empty text", "", 0, "\"\""},
        {"unit separator", "\x1f", 1, "\"\\u001f\""},
        {"NUL inside the length", nul_inside, 3, "\"a\\u0000b\""},
        {"slash, quote, backslash", "/\"\\", 3, "\"\\/\\\"\\\\\""},
        {"UTF-8 passes unchanged", "\xc3\xa9\xf0\x9f\x98\x80", 6, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        {"length cuts the text", "abcdef", 3, "\"abc\""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        api_out_str_JSON(&req, r.text, r.len);
        EXPECT_EQ(out(), r.expected);
    }
    // A long text of control characters (six bytes each) always fits.
    reset();
    std::string controls(5000, '\x01');
    api_out_str_JSON(&req, controls.data(), static_cast<int32_t>(controls.size()));
    std::string text = out();
    ASSERT_EQ(text.size(), 5000u * 6 + 2);
    // 13 characters are the opening quote and two escapes of six. The size is asserted first, so
    // substr has enough text to cut from.
    EXPECT_EQ(text.substr(0, 13), "\"\\u0001\\u0001");
    EXPECT_LT(req.resp_end - req.resp_start, req.resp_capacity);
}

// The number formatting must give the bytes of "%f", "%i" and "%lli".
TEST(JsonNumbers, FormattingMatchesPrintf)
{
    // The fixed seed brings the same values back on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    // Hand-picked edges: signed zero, values that round to zero, both sides of the 64-bit integer
    // range, the smallest subnormal, a run of nines that rounding may carry through, and the
    // values that are not finite.
    std::vector<double> values = {0.0,       -0.0,     1.5,       -1e-9,          0.0078125,
                                  0.0000005, 2.5e-7,   1e15,      9.2e18,         -9.3e18,
                                  1e300,     -1e-300,  4.9e-324,  123456.7890125, 0.1,
                                  NAN,       INFINITY, -INFINITY, 999999.9999995};
    for (int k = 0; k < 20000; k++) {
        // Random bits taken as a double reach all exponents, mostly huge or tiny numbers. The
        // quotient pushed after it adds values of everyday size, below 2000000000, with up to 29
        // binary places.
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000000)) /
                         static_cast<double>(1u << (rng() % 30)));
    }
    // Exact binary fractions around every scale, ties of the sixth decimal
    // among them (rounded half to even), and integers past 64 bits.
    for (int s = 1; s <= 80; s++)
        for (uint64_t m : {uint64_t{1}, uint64_t{3}, uint64_t{5}, uint64_t{15625}, uint64_t{46875},
                           (uint64_t{1} << 53) - 1, uint64_t{0x1fffffffffffff} / 3})
            values.push_back(std::ldexp(static_cast<double>(m), -s));
    for (int e = 60; e <= 1023; e += 7)
        values.push_back(std::ldexp(1.0 + static_cast<double>(e) / 4096, e));
    values.push_back(DBL_MAX);
    values.push_back(-DBL_MAX);
    // The longest text is that of -DBL_MAX: a sign, 309 digits, the point and six decimals, 317
    // characters. The extra bytes leave room for the terminator.
    char ours[apiutil::kDoubleTextMax + 2];
    char theirs[apiutil::kDoubleTextMax + 2];
    // The formatters return the end of what they wrote and leave termination to the caller, so the
    // NUL is stored through the returned pointer before comparing.
    for (double v : values) {
        *apiutil::format_double(ours, v) = '\0';
        snprintf(theirs, sizeof theirs, "%f", v);
        ASSERT_STREQ(ours, theirs) << v;
    }
    // Includes the steps where the digit count grows (9 to 10, 99 to 100) and the minimum values,
    // whose magnitude does not fit the signed type, so simply negating them would overflow.
    const int64_t ints[] = {0, 1, -1, 9, 10, 99, 100, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    for (int64_t v : ints) {
        *apiutil::format_int64(ours, v) = '\0';
        // int64_t may be long on some platforms, and %lli needs exactly long long, hence the cast.
        snprintf(theirs, sizeof theirs, "%lli", static_cast<long long>(v));
        EXPECT_STREQ(ours, theirs);
    }
    *apiutil::format_int32(ours, INT32_MIN) = '\0';
    EXPECT_STREQ(ours, "-2147483648");
}

} // namespace
