// The JSON record decoder: what it stores for each type, and the error table
// (message, code, position) of every way a text can be refused.  Every input
// sits right before a guard page, so an over-read faults.
#include "support/guarded.h"
#include "json_records.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using apiutil_test::guarded_text;

using namespace jt;

namespace
{

// Each test hands a text to decode(), which places it before a guard page, points the request at
// it and runs the decoder, then checks the record, the request's error members and the position
// where decoding stopped. Most cases are rows of two tables, one for refused texts and one for
// accepted values, and both loops follow the same path. The request comes from the base fixture
// and keeps its first error, so loops call reset() before each row. Blobs and raw values point
// into the text itself, which is why the fixture owns it until the next decode.
class JsonDecode : public request_test
{
  protected:
    // Decodes text into rec; the text stays alive in the fixture.
    char *decode(std::string_view input, void *rec, const api_struct_info *info)
    {
        // Replacing the text unmaps the previous one, so blobs and raw values from an earlier
        // decode must not be read after this.
        text_ = std::make_unique<guarded_text>(input);
        // Positions in error messages count from the start of the request text, so the buffer and
        // its length are set before decoding starts. The length leaves out the NUL.
        req.request_buf = text_->data();
        req.request_len = static_cast<int32_t>(text_->size());
        return JSON_decode_struct(&req, text_->data(), rec, info);
    }
    long at(const char *p) const { return text_->offset(p); }
    std::unique_ptr<guarded_text> text_;
};

struct Strict {
    // In the struct but in no descriptor row, so the decoder finds no count for the list below and
    // must refuse it.
    int32_t n;
    char **list; // a string list without a count before it
};
constexpr api_field_info kStrictFields[] = {
    {"list", offsetof(Strict, list), API_TYPE_STRINGLIST, nullptr},
};
constexpr api_struct_info kStrictInfo = {"Strict", nullptr, sizeof(Strict), 1, kStrictFields};
// With a field count of 0 the null field table must never be read; a member given for this record
// has to end as an unhandled field.
constexpr api_struct_info kNoFieldsInfo = {"NoFields", nullptr, 0, 0, nullptr};

struct Node {
    int32_t v;
    Node *next;
};
// The field table and the descriptor refer to each other, so the descriptor is declared before the
// table can take its address.
extern const api_struct_info kNodeInfo;
constexpr api_field_info kNodeFields[] = {
    {"v", offsetof(Node, v), API_TYPE_INT, nullptr},
    {"next", offsetof(Node, next), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kNodeInfo},
};
constexpr api_struct_info kNodeInfo = {"Node", nullptr, sizeof(Node), 2, kNodeFields};

// Both positions differ only for nested records. In {"inner":{"code":x}} the inner record opens at
// 9 and the bad value stands at 17, so pos is 17 and record_pos is 17 - 9 = 8. For the array
// element in {"recs":[1]} the record would start at the 1 itself, hence 9 and 0.
struct error_row {
    const char *name;
    const api_struct_info *info;
    std::string_view input;
    const char *message; // the reason inside the message text
    int32_t code;
    long pos;                     // in the request text
    long record_pos;              // parse_error_pos: from the failing record's start
    const char *report;           // the whole message text, where checked
    const char *record = nullptr; // the failing record's type, when nested
};

constexpr int32_t kWell = API_ERR_WELL_FORMED;
constexpr int32_t kValue = API_ERR_INVALID_ARG_VAL;

// Where an error points depends on its kind. An unknown member is reported at its value: in
// {"zz":1} the 1 stands at 6. A text that is too long or broken is reported at its opening quote,
// as in {"s":"abc, position 5. A date-time is read first and judged afterwards, so "garbage",
// which starts at 8, is reported just past its closing quote at 17. Elements of a string list that
// are too long are likewise reported after the element.
const error_row kErrors[] = {
    {"no opening brace", &kAllInfo, "[1]", "Missing initial {", kWell, 0, 0,
     "JSON parse error: All - Missing initial { at pos 0  [1]\n"},
    {"end of text after the brace", &kAllInfo, "{", "Struct missing ending }", kWell, 1, 1,
     nullptr},
    {"member names no field", &kAllInfo, R"({"zz":1})", "Unhandled field: 'zz'",
     API_ERR_TAG_MISMATCH, 6, 6, "JSON parse error: All - Unhandled field: 'zz' at pos 6 {zz 1}\n"},
    {"at sign on a field that is no attribute", &kAllInfo, R"({"@i":1})", "Unhandled field: '@i'",
     API_ERR_TAG_MISMATCH, 6, 6, nullptr},
    {"descriptor without fields", &kNoFieldsInfo, R"({"a":1})", "Unhandled field: 'a'",
     API_ERR_TAG_MISMATCH, 5, 5, nullptr},
    {"bad separator", &kAllInfo, R"({"i":1 2})", "Missing , or }", kWell, 7, 7,
     "JSON parse error: All - Missing , or } at pos 7 {i 2}\n"},
    {"integer without digits", &kAllInfo, R"({"i":x})", "Integer parse error", kWell, 5, 5,
     nullptr},
    {"integer before a bracket", &kAllInfo, R"({"i":12]})", "Integer parse error", kWell, 7, 7,
     nullptr},
    {"example of the error object", &api__JSONRPCError_info, R"({"code": 12x})",
     "Integer parse error", kWell, 11, 11,
     "JSON parse error: api__JSONRPCError - Integer parse error at pos 11  12 x}\n"},
    {"date-time that is no string", &kAllInfo, R"({"when":5})", "String parse error", kWell, 8, 8,
     nullptr},
    {"empty non-optional date-time", &kAllInfo, R"({"when":""})",
     "Empty non-optional xs:dateTime string", kValue, 10, 10, nullptr},
    {"invalid date-time", &kAllInfo, R"({"when":"garbage"})", "Invalid xs:dateTime string", kValue,
     17, 17, nullptr},
    {"invalid date-time text", &kAllInfo, R"({"stamp":"nope"})", "Invalid xs:dateTime string",
     kValue, 15, 15, nullptr},
    {"enumeration name not in the table", &kAllInfo, R"({"colour":"pink"})", "Unhandled enum",
     kValue, 10, 10, nullptr},
    {"enumeration given as a number", &kAllInfo, R"({"colour":1})", "Unhandled enum", kValue, 10,
     10, nullptr},
    {"text longer than its maxlength", &kAllInfo,
     R"({"s":"12345678901234567890123456789012345678901"})", "String maxlength exceeded", kValue, 5,
     5, nullptr},
    {"bad escape in a text longer than its maxlength", &kAllInfo,
     R"({"s":"\q23456789012345678901234567890123456789012"})", "String maxlength exceeded", kValue,
     5, 5, nullptr},
    {"number for a text", &kAllInfo, R"({"s":5})", "String parse error", kValue, 5, 5, nullptr},
    {"unterminated text", &kAllInfo, R"({"s":"abc)", "String parse error", kValue, 5, 5, nullptr},
    {"bad escape in a text", &kAllInfo, R"({"s":"\q"})", "String parse error", kValue, 5, 5,
     nullptr},
    {"string list without a count", &kStrictInfo, R"({"list":[]})", "Strange stringlist", kWell, 8,
     8, nullptr},
    {"string list without a bracket", &kAllInfo, R"({"list":"a"})", "Missing [", kWell, 8, 8,
     nullptr},
    {"string list without a comma", &kAllInfo, R"({"list":["a" "b"]})", "Missing , or ]", kWell, 13,
     13, nullptr},
    {"string list ending in a comma", &kAllInfo, R"({"list":["a",]})", "Missing string after ,",
     kWell, 13, 13, nullptr},
    {"string list element that is a number", &kAllInfo, R"({"list":[1]})", "String parse error",
     kWell, 9, 9, nullptr},
    {"string list element too long", &kAllInfo, R"({"list":["123456789"]})",
     "String maxlength exceeded", kValue, 20, 20, nullptr},
    {"string list closed by a brace", &kAllInfo, R"({"list":["a"})", "Missing , or ]", kWell, 12,
     12, nullptr},
    {"string list not closed", &kAllInfo, R"({"list":[})", "Missing ]", kWell, 9, 9, nullptr},
    {"record array ending in a comma", &kAllInfo, R"({"recs":[{"code":1},]})", "Missing { after ,",
     kWell, 20, 20, nullptr},
    {"record array without a comma", &kAllInfo, R"({"recs":[{"code":1} {}]})", "Missing , or ]",
     kWell, 20, 20, nullptr},
    {"record array cut off", &kAllInfo, R"({"recs":[)", "Missing ]", kWell, 9, 9, nullptr},
    {"record array element that is no object", &kAllInfo, R"({"recs":[1]})", "Missing initial {",
     kWell, 9, 0, nullptr, "Inner"},
    {"error inside a nested record", &kAllInfo, R"({"inner":{"code":x}})", "Integer parse error",
     kWell, 17, 8, "JSON parse error: Inner - Integer parse error at pos 17 {code x}}\n", "Inner"},
    {"only the part after the first colon counts", &kAllInfo, R"({"x:y:b":true})",
     "Unhandled field: 'x:y:b'", API_ERR_TAG_MISMATCH, 9, 9, nullptr},
    {"neither true nor false", &kAllInfo, R"({"b":yes})", "Not a boolean value", kWell, 5, 5,
     nullptr},
    {"junk after a boolean", &kAllInfo, R"({"b":truex})", "Unexpected after boolean value", kWell,
     5, 5, nullptr},
    {"text ends after a boolean", &kAllInfo, R"({"b":true)", "Missing , or }", kWell, 9, 9,
     nullptr},
    {"junk after a double", &kAllInfo, R"({"d":1.5x})", "Missing , or }", kWell, 8, 8, nullptr},
    {"malformed raw value", &kAllInfo, R"({"raw":[1,})", "Error", kWell, 10, 10, nullptr},
    {"blob longer than its maxlength", &kAllInfo, R"({"blob":"0102030405"})",
     "String maxlength exceeded", kValue, 8, 8, nullptr},
    {"blob that is no string", &kAllInfo, R"({"blob":12})", "String parse error", kValue, 8, 8,
     nullptr},
    {"blob array without a comma", &kAllInfo, R"({"blobs":["00" "11"]})", "Missing , or ]", kWell,
     15, 15, nullptr},
    {"end of text after a comma", &kAllInfo, R"({"i":1,)", "Struct missing ending }", kWell, 7, 7,
     nullptr},
    {"empty member name", &kAllInfo, R"({"":1})", "Struct missing ending }", kWell, 1, 1, nullptr},
    {"count fields are not given", &kAllInfo, R"({"n_list":3})", "Missing , or }", kWell, 10, 10,
     nullptr},
};

TEST_F(JsonDecode, ErrorTable)
{
    for (const auto &row : kErrors) {
        SCOPED_TRACE(row.name);
        // The request keeps its first error, so without this every row after the first would see
        // the old message.
        reset();
        // The record is an All whatever descriptor the row names, and the decoder stores at that
        // descriptor's offsets. A descriptor used in this table must therefore fit inside an All.
        All rec{};
        char *end = decode(row.input, &rec, row.info);
        EXPECT_EQ(req.api_error, row.code);
        EXPECT_EQ(req.parse_error_pos, row.record_pos);
        ASSERT_NE(req.error_msg, nullptr);
        // A nested failure is reported under the inner record's name, not the one decoding began
        // with. The space after the number matters: without it an expected position of 1 would
        // also match 17.
        std::string head = std::string("JSON parse error: ") +
                           (row.record ? row.record : row.info->name) + " - " + row.message +
                           " at pos " + std::to_string(row.pos) + " ";
        EXPECT_EQ(std::string(req.error_msg).substr(0, head.size()), head) << req.error_msg;
        EXPECT_EQ(std::string(req.error_msg).back(), '\n');
        if (row.report) {
            EXPECT_STREQ(req.error_msg, row.report);
        }
        // On failure the returned pointer is the place of the error, the same position the message
        // gives.
        EXPECT_EQ(at(end), row.pos);
    }
}

TEST_F(JsonDecode, NestingOfRecordsIsBounded)
{
    // One level is the 8 bytes {"next": so level k opens at 8k. 512 levels fill positions 0 to
    // 4095, and the next brace, at 8 * 512 = 4096, is the one refused. The text is otherwise
    // complete, with 600 closing braces, so depth is its only fault.
    std::string s;
    for (int k = 0; k < 600; k++)
        s += "{\"next\":";
    s += "null";
    s += std::string(600, '}');
    Node rec{};
    decode(s, &rec, &kNodeInfo);
    EXPECT_EQ(req.api_error, API_ERR_WELL_FORMED);
    ASSERT_NE(req.error_msg, nullptr);
    EXPECT_NE(std::string(req.error_msg).find("Struct nesting too deep at pos 4096 "),
              std::string::npos)
        << req.error_msg;
}

TEST_F(JsonDecode, FirstErrorStays)
{
    All rec{};
    decode(R"({"i":x})", &rec, &kAllInfo);
    // Copied as text, so the later comparisons look at the message's content and not just its
    // address.
    std::string first = req.error_msg;
    guarded_text second(R"({"zz":1})");
    // Called directly rather than through decode(), which would free the first text. With an error
    // already set the decoder must return its input pointer unmoved and leave the message alone.
    char *end = JSON_decode_struct(&req, second.data(), &rec, &kAllInfo);
    EXPECT_EQ(end, second.data());
    EXPECT_EQ(req.error_msg, first);
    EXPECT_EQ(req.api_error, API_ERR_WELL_FORMED);
    // Reporting a further error by hand must not replace the first one either.
    JSON_parse_error(&req, &kAllInfo, "Other", second.data(), second.data());
    EXPECT_EQ(req.error_msg, first);
}

// The end offset includes white space after the closing brace: "{}  " ends at 4, and {"i":1,} )
// ends at 9, on the bracket that is not part of the record. The check also gets the start of the
// text, so it can tell values left in place from copies.
struct value_row {
    const char *name;
    std::string_view input;
    long end;
    void (*check)(const All &r, const char *text);
};

// Every row must decode without an error. The checks capture nothing, which lets them convert to
// the plain function pointer in value_row.
const value_row kValues[] = {
    {"empty object", "{}  ", 4, [](const All &r, const char *) { EXPECT_EQ(r.i, 0); }},
    {"empty object with white space", "{ }", 3,
     [](const All &r, const char *) { EXPECT_EQ(r.s, nullptr); }},
    {"trailing comma", R"({"i":1,} )", 9, [](const All &r, const char *) { EXPECT_EQ(r.i, 1); }},
    // A run of white space that starts with a byte other than a blank or a
    // line feed (the scalar scanner measures those two in whole words).
    {"carriage return and tab after the brace",
     "{\r\n\t\"i\" :\t\r5,\t\"l\" : 1, \"s\": \"the text runs past sixteen bytes\"}", 63,
     [](const All &r, const char *) {
         EXPECT_EQ(r.i, 5);
         EXPECT_EQ(r.l, 1);
     }},
    {"bare names and repeated colons", "{ i ::  -7 , \"l\" : 9000000000000000001}", 39,
     [](const All &r, const char *) {
         // Member names may come without quotes, and a run of colons counts as one.
         EXPECT_EQ(r.i, -7);
         EXPECT_EQ(r.l, 9000000000000000001LL);
     }},
    {"integers out of range are clamped", R"({"i":99999999999,"oi":-99999999999})", 35,
     [](const All &r, const char *) {
         // Clamping is silent: both numbers are outside 32 bits, yet the row expects no error.
         EXPECT_EQ(r.i, INT32_MAX);
         ASSERT_NE(r.oi, nullptr);
         EXPECT_EQ(*r.oi, INT32_MIN);
     }},
    {"64-bit limits and beyond",
     R"({"l":9223372036854775808,"ol":-9223372036854775809,"i":-2147483648})", 67,
     [](const All &r, const char *) {
         // Each number is one step beyond its 64-bit limit, while i sits exactly on the 32-bit
         // minimum and must come through unchanged.
         EXPECT_EQ(r.l, INT64_MAX);
         ASSERT_NE(r.ol, nullptr);
         EXPECT_EQ(*r.ol, INT64_MIN);
         EXPECT_EQ(r.i, INT32_MIN);
     }},
    {"exact 64-bit limits", R"({"l":-9223372036854775808,"ol":9223372036854775807})", 51,
     [](const All &r, const char *) {
         EXPECT_EQ(r.l, INT64_MIN);
         EXPECT_EQ(*r.ol, INT64_MAX);
     }},
    {"attribute named with an at sign", R"({"@colour":"blue"})", 18,
     [](const All &r, const char *) { EXPECT_EQ(r.colour, 5); }},
    {"name with a prefix", R"({"ns:i":4,"x:b":true})", 21,
     [](const All &r, const char *) {
         // A prefix up to the first colon is dropped, so ns:i finds i. Only one is dropped, which
         // is why x:y:b is refused in the error table.
         EXPECT_EQ(r.i, 4);
         EXPECT_EQ(r.b, 1);
     }},
    {"optional scalars are boxed", R"({"oi":3,"ob":false,"od":-2.5e3,"ol":-4,"ocolour":"green"})",
     57,
     [](const All &r, const char *) {
         // The pointers are checked first because the lines below read through them. A given false
         // still gets a box holding 0; null would mean that the member was left out.
         ASSERT_TRUE(r.oi && r.ob && r.od && r.ol && r.ocolour);
         EXPECT_EQ(*r.oi, 3);
         EXPECT_EQ(*r.ob, 0);
         EXPECT_EQ(*r.od, -2500.0);
         EXPECT_EQ(*r.ol, -4);
         EXPECT_EQ(*r.ocolour, 1);
     }},
    {"texts are pool copies, empty is the shared empty text", R"({"s":"a\nb","os":"","stamp":""})",
     31,
     [](const All &r, const char *text) {
         EXPECT_STREQ(r.s, "a\nb");
         // The text must lie outside the 31 bytes of input, so it outlives the request buffer and
         // can be changed without touching it.
         EXPECT_FALSE(r.s >= text && r.s < text + 31);
         EXPECT_EQ(r.os, nb_empty_string);
         // An empty text is accepted for this date-time kept as text, while the date-time kept as
         // an integer refuses one in the error table. The comparison is by address: empty texts
         // share one object.
         EXPECT_EQ(r.stamp, nb_empty_string);
     }},
    {"null text", R"({"s":null})", 10, [](const All &r, const char *) { EXPECT_EQ(r.s, nullptr); }},
    {"date-time integer", R"({"when":"1971-01-01T00:00:00Z"})", 31,
     [](const All &r, const char *) { EXPECT_EQ(r.when, 86400 * 365); }},
    {"optional string list given as []", R"({"list":[ ]})", 12,
     [](const All &r, const char *) {
         EXPECT_EQ(r.n_list, 0);
         // An optional array given as [] gets this marker, so it can be told from one that was
         // left out, which stays null.
         EXPECT_EQ(r.list, API_EMPTY_ARRAY);
     }},
    {"string list with null and a maxlength-long element", R"({"list":["12345678",null,""]})", 29,
     [](const All &r, const char *) {
         ASSERT_EQ(r.n_list, 3);
         // Eight characters are exactly the maximum; the error table refuses the nine of
         // "123456789".
         EXPECT_STREQ(r.list[0], "12345678");
         // A null element keeps its place in the list and its count, and it differs from the empty
         // text that follows.
         EXPECT_EQ(r.list[1], nullptr);
         EXPECT_EQ(r.list[2], nb_empty_string);
     }},
    {"non-optional record array given as []", R"({"more":[]})", 11,
     [](const All &r, const char *) {
         EXPECT_EQ(r.n_more, 0);
         // Without the optional flag an empty array needs no marker, so the pointer stays null and
         // the count of 0 says it all.
         EXPECT_EQ(r.more, nullptr);
     }},
    {"record array of three", R"({"recs":[{"code":1},{"code":2,"model":"x"},{}]})", 47,
     [](const All &r, const char *) {
         ASSERT_EQ(r.n_recs, 3);
         EXPECT_EQ(r.recs[0].code, 1);
         EXPECT_EQ(r.recs[0].model, nullptr);
         EXPECT_STREQ(r.recs[1].model, "x");
         // The array comes from the decoder, not from the zeroed record of the test, so the
         // decoder itself must clear an element that is given as {}.
         EXPECT_EQ(r.recs[2].code, 0);
     }},
    {"blob of four hex digits", R"({"blob":"0aFf"})", 15,
     [](const All &r, const char *text) {
         ASSERT_EQ(r.blob.len, 2u);
         EXPECT_EQ(r.blob.data[0], 0x0A);
         EXPECT_EQ(r.blob.data[1], 0xFF);
         // The bytes are written over the hex digits, starting at the opening quote at offset 8.
         // The blob is thus valid only as long as the request text.
         EXPECT_EQ(reinterpret_cast<char *>(r.blob.data), text + 8); // in place
     }},
    {"blob with an odd digit", R"({"oblob":"abc"})", 15,
     [](const All &r, const char *) {
         ASSERT_NE(r.oblob, nullptr);
         // Three digits make one whole byte, AB; the single digit left over adds nothing to the
         // length.
         ASSERT_EQ(r.oblob->len, 1u);
         EXPECT_EQ(r.oblob->data[0], 0xAB);
     }},
    {"blob array", R"({"blobs":["01", null, "ffee"]})", 30,
     [](const All &r, const char *) {
         ASSERT_EQ(r.n_blobs, 3);
         EXPECT_EQ(r.blobs[0].data[0], 1);
         // A null in the array still takes up an element, with no data.
         EXPECT_EQ(r.blobs[1].data, nullptr);
         EXPECT_EQ(r.blobs[2].len, 2u);
     }},
    {"raw object holding an array, terminated in place", R"({"raw":{"a":[1,{"b":null}]} ,"i":2})",
     35,
     [](const All &r, const char *text) {
         // The value starts at offset 7 and stays there. Its terminator goes into the text right
         // behind the closing brace, and the decoder must still find the comma and read i after
         // it.
         EXPECT_EQ(r.raw, text + 7);
         EXPECT_STREQ(r.raw, R"({"a":[1,{"b":null}]})");
         EXPECT_EQ(r.i, 2);
     }},
    {"raw null is the text null", R"({"raw":null})", 12,
     [](const All &r, const char *) { EXPECT_STREQ(r.raw, "null"); }},
    {"null record", R"({"inner":null})", 14,
     [](const All &r, const char *) { EXPECT_EQ(r.inner, nullptr); }},
    {"nested record", R"({"inner":{"code":9,"model":"m"}})", 32,
     [](const All &r, const char *) {
         // Stops here when the record is missing, because the next lines read through the pointer.
         ASSERT_NE(r.inner, nullptr);
         EXPECT_EQ(r.inner->code, 9);
         EXPECT_STREQ(r.inner->model, "m");
     }},
    {"member given twice: the later value wins", R"({"i":1,"i":2})", 13,
     [](const All &r, const char *) { EXPECT_EQ(r.i, 2); }},
};

TEST_F(JsonDecode, Values)
{
    for (const auto &row : kValues) {
        SCOPED_TRACE(row.name);
        reset();
        // Zeroed anew for each row, since many checks expect null or 0 in members the text does
        // not mention.
        All rec{};
        char *end = decode(row.input, &rec, &kAllInfo);
        EXPECT_EQ(req.api_error, API_ERR_NONE) << (req.error_msg ? req.error_msg : "");
        EXPECT_EQ(at(end), row.end);
        row.check(rec, text_->data());
    }
}

// Arrays start small and move to blocks of their own as they grow.
TEST_F(JsonDecode, LongArrays)
{
    struct row {
        const char *name;
        int count;
    };
    // One element needs no separator, eight and nine are neighbours that would show a growth step
    // between them, and a thousand forces growth again and again.
    const row rows[] = {{"one", 1}, {"eight", 8}, {"nine", 9}, {"a thousand", 1000}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        std::string s = "{\"list\":[";
        std::string recs = "\"recs\":[";
        std::string blobs = "\"blobs\":[";
        for (int k = 0; k < r.count; k++) {
            const char *sep = k ? "," : "";
            // The remainder keeps an element to seven digits, within the list's limit of eight
            // characters. For the counts used here it changes nothing, so the check below can
            // compare with k itself.
            s += sep + std::string("\"") + std::to_string(k % 10000000) + "\"";
            // Each record brings a text of its own, so copies are made in the pool while the array
            // around them is still growing. The loop below checks that both survive.
            recs += sep + std::string("{\"code\":") + std::to_string(k) + ",\"model\":\"m" +
                    std::to_string(k) + "\"}";
            blobs += sep + std::string("\"") + (k % 2 ? "0a" : "ff") + "\"";
        }
        // All three arrays share one object and one pool, so an array that ran over its block
        // could damage another one and be caught by the comparisons.
        s += "]," + recs + "]," + blobs + "]}";
        All rec{};
        decode(s, &rec, &kAllInfo);
        ASSERT_EQ(req.api_error, API_ERR_NONE) << req.error_msg;
        ASSERT_EQ(rec.n_list, r.count);
        ASSERT_EQ(rec.n_recs, r.count);
        ASSERT_EQ(rec.n_blobs, r.count);
        for (int k = 0; k < r.count; k++) {
            EXPECT_EQ(std::string(rec.list[k]), std::to_string(k));
            EXPECT_EQ(rec.recs[k].code, k);
            EXPECT_EQ(std::string(rec.recs[k].model), "m" + std::to_string(k));
            EXPECT_EQ(rec.blobs[k].data[0], k % 2 ? 0x0A : 0xFF);
        }
        // After the contents the pool's own bookkeeping is checked; 0 means it found nothing
        // amiss.
        EXPECT_EQ(nbmem_check(&req.mem), 0u);
    }
}

TEST_F(JsonDecode, EnvelopeFindsTheFirstDataMember)
{
    api__JSONRPC env{};
    decode(R"({"jsonrpc":"2.0","error":{"code":-1,"data":{"FaultCode":"c"}},"id":3})", &env,
           &api__JSONRPC_info);
    ASSERT_EQ(req.api_error, API_ERR_NONE);
    ASSERT_NE(env.error, nullptr);
    EXPECT_EQ(env.error->code, -1);
    ASSERT_NE(env.error->data, nullptr);
    EXPECT_STREQ(env.error->data->FaultCode, "c");
    // The object went into the typed record, so the member that would keep it as plain JSON stays
    // null.
    EXPECT_EQ(env.error->data_json, nullptr);
    // The id is given as a bare number but arrives as text, so a client's id can be sent back in
    // the form it came.
    EXPECT_STREQ(env.id, "3");
    EXPECT_EQ(req.enum_errors, 0u);
}

} // namespace

namespace
{

// Numbers are read as strtod reads them in the C locale, on the quick path
// (few digits, small exponents) and on the path that hands over to strtod.
TEST_F(JsonDecode, DoublesReadAsStrtodReads)
{
    // Hard cases for rounding and range. 1e22 is the largest power of ten a double holds exactly,
    // and 1e23 has to be rounded. 9007199254740993 is 2^53 + 1, halfway between two doubles.
    // 4.9e-324 is the smallest value above zero, while 1e-400 falls to zero and 1e400 becomes
    // infinity. For "1e" and "1e+" strtod stops after the 1, so those texts must be refused.
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "1.5",
                                      "1.",
                                      "0.1",
                                      "-2.5e-3",
                                      "1e22",
                                      "1e23",
                                      "9007199254740993",
                                      "123456789012345678901234",
                                      "1e-400",
                                      "1e400",
                                      "4.9e-324",
                                      "0.000001",
                                      "17E+2",
                                      "2.2250738585072011e-308",
                                      "0x1p3",
                                      "-0x10",
                                      "1e",
                                      "1e+",
                                      "3.14159265358979323846",
                                      "00012",
                                      "0.30000000000000004"};
    // The fixed seed keeps the texts the same from run to run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    char buf[64];
    for (int k = 0; k < 3000; k++) {
        uint64_t bits = rng();
        double v;
        // Copying random bits spreads the values over the whole exponent range, very small numbers
        // included. Bit patterns for infinity and NaN are skipped, as JSON has no way to write
        // them.
        memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const char *forms[] = {"%.17g", "%.3f", "%e", "%.15g"};
        // The plain %.3f form could need over 300 digits for a large double. Taking the remainder
        // by 1e6 in just that case, k % 4 == 1, keeps the text within the 64 bytes of buf.
        snprintf(buf, sizeof buf, forms[k % 4], k % 4 == 1 ? fmod(v, 1e6) : v);
        texts.push_back(buf);
        // A second text with few digits and an exponent from -30 to 29, to reach the quick path
        // and its edges, which the random bit patterns rarely do.
        snprintf(buf, sizeof buf, "%llu.%llue%d",
                 static_cast<unsigned long long>(rng() % 100000000),
                 static_cast<unsigned long long>(rng() % 1000), static_cast<int>(rng() % 60) - 30);
        texts.push_back(buf);
    }
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        reset();
        All rec{};
        decode("{\"od\":" + t + "}", &rec, &kAllInfo);
        char *end;
        // strtod sees the bare number while the decoder sees it followed by a brace, so both
        // should stop at the same character. An end pointer short of the NUL marks a text that
        // JSON must refuse.
        double expected = strtod(t.c_str(), &end);
        if (*end) {
            // strtod stops early: the decoder sees junk after the number.
            EXPECT_NE(req.api_error, API_ERR_NONE);
            continue;
        }
        ASSERT_EQ(req.api_error, API_ERR_NONE) << req.error_msg;
        ASSERT_NE(rec.od, nullptr);
        // The bytes are compared, not the values, because == would take -0 and 0 as equal and miss
        // a lost sign.
        EXPECT_EQ(memcmp(rec.od, &expected, sizeof expected), 0) << *rec.od << " " << expected;
    }
}

// Every array and boxed value the decoder hands out can be grown with
// nb_realloc, keeping its contents, and growing one leaves the others as
// they were.
TEST_F(JsonDecode, DecodedPiecesGrowWithRealloc)
{
    All rec{};
    decode(R"({"oi":7,"os":"text","list":["a","bb"],"od":2.5,"ol":-9,"ob":true,)"
           R"("recs":[{"code":1,"model":"m1"},{"code":2}],"oblob":"a1b2",)"
           R"("blobs":["01","0203"],"inner":{"code":5,"model":"x"}})",
           &rec, &kAllInfo);
    ASSERT_EQ(req.api_error, API_ERR_NONE) << req.error_msg;
    // Saves the old bytes, grows the piece, checks that they came along, then fills the new space
    // with 0x5a. If that space overlapped another piece, the checks after all the growing would
    // find the damage. When nb_realloc fails the old pointer is returned, so the record stays
    // readable.
    auto grow = [this](auto *p, size_t old_size, size_t new_size) {
        std::string before(reinterpret_cast<const char *>(p), old_size);
        auto *q = static_cast<decltype(p)>(nb_realloc(&req.mem, p, new_size));
        EXPECT_NE(q, nullptr);
        if (!q) return p;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(q), old_size), before);
        memset(reinterpret_cast<char *>(q) + old_size, 0x5a, new_size - old_size);
        return q;
    };
    // Each result goes back into the record at once, since the old pointer is no longer valid when
    // the piece has moved.
    rec.list = grow(rec.list, 2 * sizeof(char *), 64 * sizeof(char *));
    rec.oi = grow(rec.oi, sizeof(int32_t), 4096);
    rec.od = grow(rec.od, sizeof(double), 100);
    rec.ol = grow(rec.ol, sizeof(int64_t), 100);
    rec.ob = grow(rec.ob, sizeof(int32_t), 100);
    rec.recs = grow(rec.recs, 2 * sizeof(Inner), 300 * sizeof(Inner));
    rec.oblob = grow(rec.oblob, sizeof(api_blob), 10 * sizeof(api_blob));
    rec.blobs = grow(rec.blobs, 2 * sizeof(api_blob), 10 * sizeof(api_blob));
    rec.inner = grow(rec.inner, sizeof(Inner), 50 * sizeof(Inner));
    // Five bytes are the four letters of "text" and its NUL.
    rec.os = grow(rec.os, 5, 1000);
    // Checked only after all pieces have grown, so that damage done by a later one to an earlier
    // one shows as well.
    EXPECT_EQ(*rec.oi, 7);
    EXPECT_EQ(*rec.od, 2.5);
    EXPECT_EQ(*rec.ol, -9);
    EXPECT_EQ(*rec.ob, 1);
    EXPECT_STREQ(rec.os, "text");
    ASSERT_EQ(rec.n_list, 2);
    EXPECT_STREQ(rec.list[0], "a");
    EXPECT_STREQ(rec.list[1], "bb");
    ASSERT_EQ(rec.n_recs, 2);
    EXPECT_EQ(rec.recs[0].code, 1);
    EXPECT_STREQ(rec.recs[0].model, "m1");
    EXPECT_EQ(rec.recs[1].code, 2);
    EXPECT_EQ(rec.oblob->len, 2u);
    // Growing moves the blob structs, not the bytes they point to, so the decoded data must still
    // be reachable: "a1b2" gives a1 and b2.
    EXPECT_EQ(rec.oblob->data[1], 0xb2);
    EXPECT_EQ(rec.blobs[1].data[1], 0x03);
    EXPECT_EQ(rec.inner->code, 5);
    EXPECT_STREQ(rec.inner->model, "x");
    // A grown piece is a block of its own now: it grows again, and freeing
    // it releases it.
    char **again = static_cast<char **>(nb_realloc(&req.mem, rec.list, 128 * sizeof(char *)));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again[1], "bb");
    EXPECT_EQ(nbmem_check(&req.mem), 0u);
}

} // namespace
