// Simple key=value input: values by type, arrays and nested records, the
// error table (message, code, position), value unescaping, and round trips
// through the encoder.  Every input sits at the end of a page followed by a
// guard page, so that a read past its NUL faults.
#include "support/comma_locale.h"
#include "support/guarded.h"
#include "text_records.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

using apiutil_test::guarded_text;

namespace
{

using tt::Rec;
using tt::text_request;

// Runs the simple decoder over tables of inputs and compares the filled record, the error or the
// stop offset with what each row expects. A row starts with reset(), places its text before the
// guard page, zeroes a record, decodes and checks. The request req carries the error state through
// every step, and a request that already holds an error makes the decoder do nothing. Where Rec
// lacks the needed shape, small local records come with their own field tables. Later tests enter
// through api_parse_request or simple_decode_string, and the last one encodes a Door and decodes
// the output again.
class SimpleDecode : public text_request
{
  protected:
    // Decodes text (placed before a guard page) into rec; returns the
    // offset at which decoding stopped.
    long decode(guarded_text &g, void *rec, const api_struct_info *info)
    {
        // The decoder writes into the text it reads, a line feed becoming a NUL for example, so
        // each row builds a fresh guarded_text and keeps it alive while the record is checked.
        char *stop = simple_decode_struct(&req, g.data(), rec, info, 0);
        return g.offset(stop);
    }
};

// Makes a null pointer comparable and printable: building a std::string from null is undefined,
// while "(null)" simply fails the comparison and shows up in the message.
std::string text_of(const char *s)
{
    return s ? s : "(null)";
}

// Every row must decode without an error, and its check then looks only at the fields its input
// names.
TEST_F(SimpleDecode, ValuesByType)
{
    struct row {
        const char *name;
        std::string_view input;
        // The lambdas in the table capture nothing, so they convert to plain function pointers and
        // the table can be constexpr.
        void (*check)(const Rec &);
    };
    static constexpr row rows[] = {
        {"pairs joined by ampersands", "id=7&name=x+y%21",
         [](const Rec &r) {
             EXPECT_EQ(r.id, 7);
             // In a value a plus sign stands for a blank and %21 for an exclamation mark, so
             // x+y%21 becomes "x y!".
             EXPECT_EQ(text_of(r.name), "x y!");
         }},
        {"pairs on lines", "id=7\nname=x+y%21\n",
         [](const Rec &r) {
             EXPECT_EQ(r.id, 7);
             EXPECT_EQ(text_of(r.name), "x y!");
         }},
        {"quoted values and CR LF lines", "id=8\r\nname=\"a b\"\r\n",
         [](const Rec &r) {
             // The carriage return before the line feed must not count as part of the number, and
             // the quotes around the name must not stay in the text.
             EXPECT_EQ(r.id, 8);
             EXPECT_EQ(text_of(r.name), "a b");
         }},
        {"blanks after a number", "id=12  ", [](const Rec &r) { EXPECT_EQ(r.id, 12); }},
        {"integers saturate at 32 bits", "id=99999999999",
         [](const Rec &r) { EXPECT_EQ(r.id, INT32_MAX); }},
        {"booleans", "flag=true&ob=false",
         [](const Rec &r) {
             EXPECT_EQ(r.flag, 1);
             // An optional boolean is a pointer, so false has to arrive as a pointer to 0; a null
             // pointer is what an absent key leaves in the zeroed record.
             ASSERT_NE(r.ob, nullptr);
             EXPECT_EQ(*r.ob, 0);
         }},
        {"numbers", "d=1.5&l=-9000000000&od=2e3&ol=5",
         [](const Rec &r) {
             EXPECT_EQ(r.d, 1.5);
             // -9000000000 lies outside 32 bits, so this shows that l keeps its full width where
             // id above saturates.
             EXPECT_EQ(r.l, -9000000000);
             ASSERT_NE(r.od, nullptr);
             EXPECT_EQ(*r.od, 2000.0);
             ASSERT_NE(r.ol, nullptr);
             EXPECT_EQ(*r.ol, 5);
         }},
        {"enumerations, quoted or not", "colour=\"blue\"&ocolour=green",
         [](const Rec &r) {
             // The record receives the number that belongs to the name, 5 for blue and 1 for
             // green, and quotes around the name make no difference.
             EXPECT_EQ(r.colour, 5);
             ASSERT_NE(r.ocolour, nullptr);
             EXPECT_EQ(*r.ocolour, 1);
         }},
        {"date-times", "when=\"1970-01-02T00:00:00Z\"&stamp=2024-01-01T00:00:00Z&owhen=",
         [](const Rec &r) {
             // One day after the start of 1970 is 24 * 3600 = 86400 seconds. The field stamp takes
             // the same notation but keeps it as text.
             EXPECT_EQ(r.when, 86400);
             EXPECT_EQ(text_of(r.stamp), "2024-01-01T00:00:00Z");
             // An empty value leaves an optional date-time null, whereas ErrorTable expects an
             // error when the field is not optional.
             EXPECT_EQ(r.owhen, nullptr);
         }},
        {"boxed optional integer", "oi=-5",
         [](const Rec &r) {
             ASSERT_NE(r.oi, nullptr);
             EXPECT_EQ(*r.oi, -5);
         }},
        {"null text", "name=null", [](const Rec &r) { EXPECT_EQ(r.name, nullptr); }},
        {"nested record", "door_code=3&door_model=m",
         [](const Rec &r) {
             // The underscore splits the key: door selects the nested record and the rest selects
             // its member. Both keys must land in the same record, so the second may not replace
             // the one the first created.
             ASSERT_NE(r.door, nullptr);
             EXPECT_EQ(r.door->code, 3);
             EXPECT_EQ(text_of(r.door->model), "m");
         }},
        {"nested record set to null", "door_code=3&door=null",
         [](const Rec &r) { EXPECT_EQ(r.door, nullptr); }},
        {"records in ascending order", "doors_0_code=1&doors_1_code=2",
         [](const Rec &r) {
             // The count is asserted before the elements are read, so a short array ends the check
             // instead of being read past its end.
             ASSERT_EQ(r.ndoors, 2);
             EXPECT_EQ(r.doors[0].code, 1);
             EXPECT_EQ(r.doors[1].code, 2);
         }},
        {"records in descending order leave the last count", "doors_1_code=2&doors_0_code=1",
         [](const Rec &r) {
             // The count follows the last index written: index 1 makes it 2, then index 0 sets it
             // back to 1. The element with code 2 is then no longer covered by the count, so a
             // sender has to write records in ascending order.
             ASSERT_EQ(r.ndoors, 1);
             EXPECT_EQ(r.doors[0].code, 1);
         }},
        {"records without an index are appended", "doors_code=5&doors_code=6",
         [](const Rec &r) {
             // Without an index each doors_code key starts a new element, so the second value does
             // not overwrite the first.
             ASSERT_EQ(r.ndoors, 2);
             EXPECT_EQ(r.doors[0].code, 5);
             EXPECT_EQ(r.doors[1].code, 6);
         }},
        {"record array that arrived empty", "doors=null",
         [](const Rec &r) {
             // API_EMPTY_ARRAY marks an array that was sent but has no elements. With a count of 0
             // in both cases, only the pointer tells it from an array that never arrived, which
             // stays null.
             EXPECT_EQ(r.doors, API_EMPTY_ARRAY);
             EXPECT_EQ(r.ndoors, 0);
         }},
        {"list entries appended", "tags=a&tags=b+c",
         [](const Rec &r) {
             ASSERT_EQ(r.ntags, 2);
             EXPECT_EQ(text_of(r.tags[0]), "a");
             EXPECT_EQ(text_of(r.tags[1]), "b c");
         }},
        {"list entry by index grows the list", "tags_2=c",
         [](const Rec &r) {
             // Index 2 needs three entries, so the count becomes 3 and the two that were skipped
             // are null.
             ASSERT_EQ(r.ntags, 3);
             EXPECT_EQ(r.tags[0], nullptr);
             EXPECT_EQ(r.tags[1], nullptr);
             EXPECT_EQ(text_of(r.tags[2]), "c");
         }},
        {"null without an index discards the list", "tags=a&tags=null",
         [](const Rec &r) {
             // The entry "a" is dropped and the list ends in the same state as one that arrived
             // empty, not as an absent one.
             EXPECT_EQ(r.tags, API_EMPTY_ARRAY);
             EXPECT_EQ(r.ntags, 0);
         }},
        {"null with an index nulls one entry", "tags=a&tags_0=null",
         [](const Rec &r) {
             // Here the index limits the null to entry 0, so the count stays 1 and the list itself
             // survives.
             ASSERT_EQ(r.ntags, 1);
             EXPECT_EQ(r.tags[0], nullptr);
         }},
        {"texts after a count", "names=a&names_2=c",
         [](const Rec &r) {
             // The first key appends entry 0 and the second goes straight to index 2, which leaves
             // a null at 1.
             ASSERT_EQ(r.nnames, 3);
             EXPECT_EQ(text_of(r.names[0]), "a");
             EXPECT_EQ(r.names[1], nullptr);
             EXPECT_EQ(text_of(r.names[2]), "c");
         }},
        {"blobs in the record", "bl=x&bl=%00y",
         [](const Rec &r) {
             // These blobs lie in the record itself, and a key without an index takes the next
             // free place.
             ASSERT_EQ(r.nbl, 2);
             EXPECT_EQ(std::string(reinterpret_cast<char *>(r.bl[0].data), r.bl[0].len), "x");
             // The value begins with a zero byte, so both strings are built with an explicit
             // length; without it the expected text would be empty.
             EXPECT_EQ(std::string(reinterpret_cast<char *>(r.bl[1].data), r.bl[1].len),
                       std::string("\0y", 2));
         }},
        {"blob with escapes", "file=%00%01%ff&oblob=\"\"",
         [](const Rec &r) {
             // Nine characters of input decode to three bytes. The length is the only guide to the
             // size, since the first byte is already zero.
             ASSERT_EQ(r.file.len, 3u);
             EXPECT_EQ(r.file.data[0], 0);
             EXPECT_EQ(r.file.data[1], 1);
             EXPECT_EQ(r.file.data[2], 0xff);
             ASSERT_NE(r.oblob, nullptr);
             EXPECT_EQ(r.oblob->len, 0u);
             // A quoted empty value is present but has no bytes, so data must be non-null although
             // len is 0.
             EXPECT_NE(r.oblob->data, nullptr);
         }},
        {"attribute name with an at sign, name after a prefix", "@attr=v&ns:name=w",
         [](const Rec &r) {
             // The at sign is dropped before the name is looked up, and so is everything up to the
             // colon in ns:name.
             EXPECT_EQ(text_of(r.attr), "v");
             EXPECT_EQ(text_of(r.name), "w");
         }},
        {"count keys are passed over", "ntags=5&id=3",
         [](const Rec &r) {
             // A count is derived from the elements that arrive. Taking 5 from the text would
             // leave a count of 5 beside a null array, and whoever loops over tags would read
             // through null.
             EXPECT_EQ(r.ntags, 0);
             EXPECT_EQ(r.id, 3);
         }},
        {"raw text", "raw=%7b%22a%22:1%7d",
         [](const Rec &r) { EXPECT_EQ(text_of(r.raw), "{\"a\":1}"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Without this an error from one row would stay in req and the decoder would refuse all
        // the rows after it.
        reset();
        guarded_text g(r.input);
        // The checks rely on the zeroed start: a field the input does not name must still be 0 or
        // null.
        Rec rec = {};
        decode(g, &rec, &tt::kRecInfo);
        EXPECT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg);
        r.check(rec);
    }
}

// A record that holds itself, so that keys can nest as deep as a test likes.
struct Chain {
    int32_t v;
    Chain *next;
};
// The field table needs the address of the record description and the description needs the table,
// so the name is declared before either is defined.
extern const api_struct_info kChainInfo;
constexpr api_field_info kChainFields[] = {
    {"v", offsetof(Chain, v), API_TYPE_INT, nullptr},
    {"next", offsetof(Chain, next), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kChainInfo},
};
// The 2 is the number of entries in kChainFields and has to change with that table.
constexpr api_struct_info kChainInfo = {"Chain", nullptr, sizeof(Chain), 2, kChainFields};

// Keys as URLSearchParams, requests, httpie and axios write lists and nested
// records: escaped, with brackets.  The keys the encoder writes read as ever.
TEST_F(SimpleDecode, FormKeysAsBrowsersWriteThem)
{
    struct row {
        const char *name;
        std::string_view input;
        void (*check)(const Rec &);
    };
    static constexpr row rows[] = {
        {"list items with empty brackets", "tags[]=a&tags[]=b+c",
         [](const Rec &r) {
             // Empty brackets mean the same as repeating the bare key: each value is appended.
             ASSERT_EQ(r.ntags, 2);
             EXPECT_EQ(text_of(r.tags[0]), "a");
             EXPECT_EQ(text_of(r.tags[1]), "b c");
         }},
        {"list items with escaped brackets", "tags%5B%5D=a&tags%5b%5d=b",
         [](const Rec &r) {
             // The hex digits of %5B and %5b are accepted in either case, and the key is unescaped
             // before its brackets are interpreted.
             ASSERT_EQ(r.ntags, 2);
             EXPECT_EQ(text_of(r.tags[0]), "a");
             EXPECT_EQ(text_of(r.tags[1]), "b");
         }},
        {"list item by index in brackets", "tags[1]=b",
         [](const Rec &r) {
             // Index 1 makes a list of two, the first entry being null, just as tags_1 would.
             ASSERT_EQ(r.ntags, 2);
             EXPECT_EQ(r.tags[0], nullptr);
             EXPECT_EQ(text_of(r.tags[1]), "b");
         }},
        {"member in brackets", "door[code]=3&door%5Bmodel%5D=m",
         [](const Rec &r) {
             ASSERT_NE(r.door, nullptr);
             EXPECT_EQ(r.door->code, 3);
             EXPECT_EQ(text_of(r.door->model), "m");
         }},
        {"records by index and member in brackets", "doors[0][code]=1&doors[1][code]=2",
         [](const Rec &r) {
             ASSERT_EQ(r.ndoors, 2);
             EXPECT_EQ(r.doors[0].code, 1);
             EXPECT_EQ(r.doors[1].code, 2);
         }},
        {"records appended with empty brackets", "doors[][code]=5&doors[][code]=6",
         [](const Rec &r) {
             ASSERT_EQ(r.ndoors, 2);
             EXPECT_EQ(r.doors[0].code, 5);
             EXPECT_EQ(r.doors[1].code, 6);
         }},
        {"brackets and underscores mixed", "door[code]=4&door_model=x&tags_0=a&tags[]=b",
         [](const Rec &r) {
             ASSERT_NE(r.door, nullptr);
             EXPECT_EQ(r.door->code, 4);
             EXPECT_EQ(text_of(r.door->model), "x");
             // tags_0 fills the first entry and tags[] appends after it, so both notations work on
             // the same count.
             ASSERT_EQ(r.ntags, 2);
             EXPECT_EQ(text_of(r.tags[1]), "b");
         }},
        {"escaped key", "n%61me=w&%69d=4",
         [](const Rec &r) {
             // %61 is the letter a and %69 the letter i, so the keys read name and id once they
             // are unescaped.
             EXPECT_EQ(text_of(r.name), "w");
             EXPECT_EQ(r.id, 4);
         }},
        {"escaped underscore descends like an underscore", "door%5Fcode=7",
         [](const Rec &r) {
             // %5F is an underscore. It splits the key into door and code, so the split happens
             // after unescaping.
             ASSERT_NE(r.door, nullptr);
             EXPECT_EQ(r.door->code, 7);
         }},
        {"pairs on lines", "tags[]=a\ndoor[code]=2\n",
         [](const Rec &r) {
             ASSERT_EQ(r.ntags, 1);
             ASSERT_NE(r.door, nullptr);
             EXPECT_EQ(r.door->code, 2);
         }},
        {"value keeps its own escapes", "name[]=a%26b%3Dc",
         [](const Rec &r) { EXPECT_EQ(text_of(r.name), "a&b=c"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.input);
        Rec rec = {};
        decode(g, &rec, &tt::kRecInfo);
        EXPECT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg);
        r.check(rec);
    }
}

// Brackets, escaped brackets and underscores must all describe the same path, even mixed within
// one key. The depth of a row is the number of times next occurs in its key:
// next[next]_next[next]_next_v has five.
TEST_F(SimpleDecode, FormKeysNestToAnyDepth)
{
    struct row {
        const char *name;
        std::string_view input;
        int depth; // of the node that gets v
        int32_t v;
    };
    static constexpr row rows[] = {
        {"top", "v=1", 0, 1},
        {"brackets, three deep", "next[next][next][v]=3", 3, 3},
        {"escaped brackets, two deep", "next%5Bnext%5D%5Bv%5D=2", 2, 2},
        {"underscores, four deep", "next_next_next_next_v=4", 4, 4},
        {"both, five deep", "next[next]_next[next]_next_v=5", 5, 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.input);
        Chain top = {};
        decode(g, &top, &kChainInfo);
        EXPECT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg);
        const Chain *n = &top;
        // The test for null stops the walk on a chain that is too short, so the assertion below
        // reports it instead of the loop crashing.
        for (int i = 0; i < r.depth && n; i++)
            n = n->next;
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->v, r.v);
        // The node that received the value must be the last one; a further node would mean that
        // the key was split once too often.
        EXPECT_EQ(n->next, nullptr);
    }
}

// Keys of a great many brackets: a run that never closes stays in the key,
// empty pairs each add an item, members nest only as deep as the decoder
// allows.
TEST_F(SimpleDecode, KeysOfManyBrackets)
{
    std::string empties, members = "door";
    // 2^19 pairs make 2^20 characters, the same length as the run of unclosed brackets. At that
    // size, work that grows with the square of the key length would be plain to see.
    for (int i = 0; i < (1 << 19); i++)
        empties += "[]";
    for (int i = 0; i < 100000; i++)
        members += "[door]";
    struct row {
        const char *name;
        // The inputs are assembled at run time, so the rows own their text as std::string and the
        // table cannot be constexpr.
        std::string input;
        const char *message; // null: decodes
    };
    const row rows[] = {
        {"brackets that never close", "tags" + std::string(1 << 20, '[') + "=1",
         "Unhandled field: 'tags["},
        {"empty brackets, many", "tags" + empties + "=x", nullptr},
        {"members nested deeper than records go", members + "=1", "Unhandled field: 'door'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.input);
        Rec rec = {};
        decode(g, &rec, &tt::kRecInfo);
        if (!r.message) {
            EXPECT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg);
            // All the empty brackets belong to one key with one value, so the list ends up with a
            // single entry.
            ASSERT_EQ(rec.ntags, 1);
            EXPECT_EQ(text_of(rec.tags[0]), "x");
            continue;
        }
        EXPECT_NE(req.api_error, API_ERR_NONE);
        // Only the start of the message is looked for, because the key it quotes can be about a
        // million characters long; the failure output is cut to 200 characters for the same
        // reason.
        EXPECT_NE(text_of(req.error_msg).find(r.message), std::string::npos)
            << text_of(req.error_msg).substr(0, 200);
    }
}

// Numbers are read as the encoders write them, in the C locale, whatever
// locale the daemon runs under: a daemon with a comma-decimal locale reads
// the "1.500000" that the library itself writes.
TEST_F(SimpleDecode, DoublesIgnoreTheLocale)
{
    const apiutil_test::comma_locale &comma = apiutil_test::comma_decimal_locale();
    // Without an installed comma-decimal locale the test would prove nothing, so it is skipped and
    // gives the reason.
    if (!comma.loc) GTEST_SKIP() << comma.why;
    struct row {
        const char *name;
        std::string_view input;
        double d, od;
    };
    static constexpr row rows[] = {
        {"six decimals as the encoder writes them", "d=1.500000&od=-0.250000", 1.5, -0.25},
        {"an exponent", "d=2.5e3&od=1E-2", 2500.0, 0.01},
        {"a negative number and a whole one", "d=-3.75&od=100.000000", -3.75, 100.0},
        {"on lines, as a multipart value is read", "d=7.125\nod=0.5\n", 7.125, 0.5},
    };
    // uselocale changes the locale of the calling thread only and returns the earlier one. A
    // conversion that followed this locale would stop at the point and read 1.500000 as 1.
    locale_t old = uselocale(comma.loc);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.input);
        Rec rec = {};
        decode(g, &rec, &tt::kRecInfo);
        EXPECT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg);
        // The comparison is exact. 1.5 and 7.125 have exact binary forms; 0.01 has none, so the
        // decoder must arrive at the same nearest double as the compiler.
        EXPECT_EQ(rec.d, r.d);
        ASSERT_NE(rec.od, nullptr);
        EXPECT_EQ(*rec.od, r.od);
    }
    // Later tests can run in the same thread, so it gets its earlier locale back.
    uselocale(old);
}

TEST_F(SimpleDecode, ManyRecordsAndEntries)
{
    // Thousands of appended elements: the arrays grow by doubling, so this
    // stays fast, and every element keeps its value.
    std::string text;
    // Each step writes one record by index and one list entry by appending, for example
    // doors_7_code=7&tags=t7&, so both ways of growing are exercised together. The ampersand left
    // at the very end must not count as another pair.
    for (int i = 0; i < 5000; i++)
        text += "doors_" + std::to_string(i) + "_code=" + std::to_string(i) + "&tags=t" +
                std::to_string(i) + "&";
    guarded_text g(text);
    Rec rec = {};
    decode(g, &rec, &tt::kRecInfo);
    ASSERT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg);
    ASSERT_EQ(rec.ndoors, 5000);
    ASSERT_EQ(rec.ntags, 5000);
    for (int i = 0; i < 5000; i++) {
        EXPECT_EQ(rec.doors[i].code, i);
        EXPECT_EQ(text_of(rec.tags[i]), "t" + std::to_string(i));
    }
}

// An index takes a sender a few characters but asks for an array of that many elements plus one.
// 900000 is refused as too much memory while 900 is accepted. This is a different refusal from the
// one in ErrorTable, where 99999999 is a parse error.
TEST_F(SimpleDecode, FewBytesCannotClaimMuchMemory)
{
    struct row {
        const char *name;
        std::string_view input;
        int32_t code;
    };
    static constexpr row rows[] = {
        {"far index into a record array", "doors_900000_code=1", API_ERR_NOMEM},
        {"far index into a list", "tags_900000=x", API_ERR_NOMEM},
        {"near index is fine", "doors_900_code=1", API_ERR_NONE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.input);
        Rec rec = {};
        decode(g, &rec, &tt::kRecInfo);
        EXPECT_EQ(req.api_error, r.code);
        if (r.code == API_ERR_NOMEM) {
            // The array was refused before anything was allocated for it.
            EXPECT_EQ(rec.doors, nullptr);
            EXPECT_EQ(rec.tags, nullptr);
        } else {
            // The highest index is 900, so the count is one more.
            ASSERT_EQ(rec.ndoors, 901);
            EXPECT_EQ(rec.doors[900].code, 1);
        }
    }
}

TEST_F(SimpleDecode, PassEndsAtTheLine)
{
    struct XYZ {
        int32_t x, y, z;
    };
    // The offsets 0, 4 and 8 follow from three adjacent 32-bit integers and must be kept in step
    // with XYZ.
    static constexpr api_field_info fields[] = {{"x", 0, API_TYPE_INT, nullptr},
                                                {"y", 4, API_TYPE_INT, nullptr},
                                                {"z", 8, API_TYPE_INT, nullptr}};
    static constexpr api_struct_info info = {"XYZ", nullptr, sizeof(XYZ), 3, fields};
    guarded_text g("x=1&y=2\nz=3");
    XYZ v = {};
    long stop = decode(g, &v, &info);
    // The seven characters x=1&y=2 take offsets 0 to 6, which puts the line feed at 7.
    EXPECT_EQ(stop, 7); // the NUL that replaced the line feed
    EXPECT_EQ(v.x, 1);
    EXPECT_EQ(v.y, 2);
    // z still has its initial value, so the first call did not go on to the second line.
    EXPECT_EQ(v.z, 0);
    // A caller resuming after the NUL decodes the next line.
    simple_decode_struct(&req, g.data() + stop + 1, &v, &info, 0);
    EXPECT_EQ(v.z, 3);
    // There is no reset between the two calls, so this one check covers both: an error from the
    // first would still be in req.
    EXPECT_EQ(req.api_error, API_ERR_NONE);
}

// Nests in itself like Chain, but here v is optional as well. ErrorTable uses it to go past the
// nesting limit.
struct Node {
    int32_t v;
    Node *child;
};
extern const api_struct_info kNodeInfo;
constexpr api_field_info kNodeFields[] = {
    {"v", offsetof(Node, v), API_TYPE_INT | API_FIELD_OPTIONAL, nullptr},
    {"child", offsetof(Node, child), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kNodeInfo},
};
constexpr api_struct_info kNodeInfo = {"Node", nullptr, sizeof(Node), 2, kNodeFields};

// x is not optional and y is, so an empty body is reported as "x missing." and never blames y.
struct XY {
    int32_t x;
    int32_t *y;
};
constexpr api_field_info kXYFields[] = {
    {"x", 0, API_TYPE_INT, nullptr},
    {"y", offsetof(XY, y), API_TYPE_INT | API_FIELD_OPTIONAL, nullptr},
};
constexpr api_struct_info kXYInfo = {"XY", nullptr, sizeof(XY), 2, kXYFields};

// The required flag sits on the count, yet the error names the array that follows it: "items
// missing."
struct Req {
    int32_t n;
    char **items;
};
// The count entry comes directly before the array it counts. ErrorTable shows a string list
// without one being rejected as strange.
constexpr api_field_info kReqFields[] = {
    {"n", 0, API_TYPE_COUNT | API_FIELD_REQUIRED, nullptr},
    {"items", offsetof(Req, items), API_TYPE_STRINGLIST, nullptr},
};
constexpr api_struct_info kReqInfo = {"Req", nullptr, sizeof(Req), 2, kReqFields};

// Blobs stored in the record itself, as many as it has room for.
struct Blobs {
    int32_t n;
    // The elements are part of the record and cannot be moved to a larger array, so bl_0 and bl_1
    // fit and bl_2 is an error.
    api_blob bl[2];
};
constexpr api_field_info kBlobsFields[] = {
    {"n", 0, API_TYPE_COUNT, nullptr},
    {"bl", offsetof(Blobs, bl), API_TYPE_HEXBLOB, nullptr},
};
constexpr api_struct_info kBlobsInfo = {"Blobs", nullptr, sizeof(Blobs), 2, kBlobsFields};

// deep_key(2) gives child_child_v=1. Each level adds exactly six characters, which the expected
// position of the nesting error is computed from.
std::string deep_key(int levels)
{
    std::string key;
    for (int i = 0; i < levels; i++)
        key += "child_";
    return key + "v=1";
}

TEST_F(SimpleDecode, ErrorTable)
{
    struct row {
        const char *name;
        const api_struct_info *info;
        std::string_view input;
        const char *message; // the message in the error text
        int32_t code;
        // An offset into the input, counted from 0. In id=12abc it is 5, the first letter after
        // the digits; in id=1&nope=2 it is 10, just past the equals sign of the unknown key.
        long position;
        const char *error_msg; // the whole text, when it is checked
    };
    // Static, and placed before the table, because one row keeps a string_view of it. 70 levels
    // are enough to reach the 65th nested record, where decoding has to stop.
    static const std::string too_deep = deep_key(70);
    static const row rows[] = {
        {"empty body", &kXYInfo, "", "Missing =", API_ERR_INVALID_ARGS, 0, "x missing."},
        {"no pair at all", &kXYInfo, "  hello", "Missing =", API_ERR_INVALID_ARGS, 2, "x missing."},
        {"required array", &kReqInfo, "", "Missing =", API_ERR_INVALID_ARGS, 0, "items missing."},
        {"key of length 0", &tt::kRecInfo, "=1", "Struct name", API_ERR_WELL_FORMED, 1, nullptr},
        {"text after a closing quote", &tt::kRecInfo, "name=\"x\"=y", "Struct name",
         API_ERR_WELL_FORMED, 9, nullptr},
        {"unknown key", &tt::kRecInfo, "id=1&nope=2", "Unhandled field: 'nope'",
         API_ERR_TAG_MISMATCH, 10,
         "simple parse error: Rec - Unhandled field: 'nope' at pos 10 id 2\n"},
        {"underscore cuts the key", &tt::kRecInfo, "under_score=1", "Unhandled field: 'under'",
         API_ERR_TAG_MISMATCH, 6, nullptr},
        {"unknown key in brackets names its first part", &tt::kRecInfo, "nope[x]=1",
         "Unhandled field: 'nope'", API_ERR_TAG_MISMATCH, 6, nullptr},
        {"escaped equals sign stays in the key", &tt::kRecInfo, "na%3Dme=1",
         "Unhandled field: 'na%3Dme'", API_ERR_TAG_MISMATCH, 8, nullptr},
        {"unclosed bracket stays in the key", &tt::kRecInfo, "tags[=1", "Unhandled field: 'tags['",
         API_ERR_TAG_MISMATCH, 6, nullptr},
        {"integer with letters", &tt::kRecInfo, "id=12abc", "Integer parse error",
         API_ERR_WELL_FORMED, 5, "simple parse error: Rec - Integer parse error at pos 5 id abc\n"},
        {"integer without digits", &tt::kRecInfo, "id=abc", "Integer parse error",
         API_ERR_WELL_FORMED, 3, nullptr},
        {"capitalised boolean", &tt::kRecInfo, "flag=True", "Not a boolean value",
         API_ERR_WELL_FORMED, 5, nullptr},
        {"boolean with a tail", &tt::kRecInfo, "flag=truex", "Unexpected after boolean value",
         API_ERR_WELL_FORMED, 5, nullptr},
        {"unknown enumeration", &tt::kRecInfo, "colour=pink", "Unhandled enum",
         API_ERR_INVALID_ARG_VAL, 7, nullptr},
        {"null enumeration", &tt::kRecInfo, "colour=null", "Unhandled enum",
         API_ERR_INVALID_ARG_VAL, 7, nullptr},
        {"text too long", &tt::kRecInfo, "lim=abcd", "String maxlength exceeded",
         API_ERR_INVALID_ARG_VAL, 4, nullptr},
        {"list entry too long", &tt::kRecInfo, "tags=abcdef", "String maxlength exceeded",
         API_ERR_INVALID_ARG_VAL, 5, nullptr},
        {"bad date-time text", &tt::kRecInfo, "stamp=garbage", "Invalid xs:dateTime string",
         API_ERR_INVALID_ARG_VAL, 6, nullptr},
        {"empty date-time text", &tt::kRecInfo, "stamp=", "Empty non-optional xs:dateTime string",
         API_ERR_INVALID_ARG_VAL, 6, nullptr},
        {"null date-time text", &tt::kRecInfo, "stamp=null",
         "Empty non-optional xs:dateTime string", API_ERR_INVALID_ARG_VAL, 6, nullptr},
        {"bad date-time number", &tt::kRecInfo, "when=\"bad\"", "Invalid xs:dateTime string",
         API_ERR_INVALID_ARG_VAL, 10, nullptr},
        {"empty date-time number", &tt::kRecInfo, "when=", "Empty non-optional xs:dateTime string",
         API_ERR_INVALID_ARG_VAL, 5, nullptr},
        {"list without a count", &tt::kRecInfo, "strange=a", "Strange stringlist",
         API_ERR_WELL_FORMED, 8, nullptr},
        {"element that reads nothing", &tt::kRecInfo, "opts=x", "List parse error",
         API_ERR_WELL_FORMED, 5, nullptr},
        {"blob beyond the record", &kBlobsInfo, "bl_2=z", "List parse error", API_ERR_WELL_FORMED,
         3, nullptr},
        {"blob array cannot reach the next field", &tt::kRecInfo, "bl=a&bl=b&bl=c",
         "List parse error", API_ERR_WELL_FORMED, 13, nullptr},
        {"index beyond any array", &tt::kRecInfo, "tags_99999999=x", "List parse error",
         API_ERR_WELL_FORMED, 5, nullptr},
        // The 65th nested record begins after 65 keys of six characters.
        {"nesting too deep", &kNodeInfo, too_deep, "Nesting too deep", API_ERR_WELL_FORMED, 65 * 6,
         nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        guarded_text g(r.input);
        // One buffer serves all the record types in the table; the row's info decides how it is
        // laid out. It is aligned for pointers and 64-bit fields, and a record type added to the
        // table must not be larger than Rec.
        alignas(8) unsigned char rec[sizeof(Rec)] = {};
        decode(g, rec, r.info);
        EXPECT_EQ(req.api_error, r.code);
        EXPECT_EQ(req.parse_error_pos, r.position);
        // The text is turned into a std::string next, which must not be given a null pointer.
        ASSERT_NE(req.error_msg, nullptr);
        std::string msg = req.error_msg;
        if (r.error_msg) {
            EXPECT_EQ(msg, r.error_msg);
        }
        // Missing fields are reported in a form without this head, such as "x missing.", so those
        // rows are left out here.
        if (r.code != API_ERR_INVALID_ARGS) {
            // For id=12abc the head is "simple parse error: Rec - Integer parse error at pos 5 ".
            // The blank at the end matters: without it position 1 would also match 10.
            std::string head = std::string("simple parse error: ") + r.info->name + " - " +
                               r.message + " at pos " + std::to_string(r.position) + " ";
            EXPECT_EQ(msg.substr(0, head.size()), head);
        }
    }
}

TEST_F(SimpleDecode, FirstErrorWinsAndDecodedFieldsStay)
{
    guarded_text g("id=4&flag=maybe&oi=3");
    Rec rec = {};
    decode(g, &rec, &tt::kRecInfo);
    // "maybe" is not a boolean, so decoding ends there: id before it keeps its 4, and oi after it
    // is never reached.
    EXPECT_EQ(req.api_error, API_ERR_WELL_FORMED);
    EXPECT_EQ(rec.id, 4);
    EXPECT_EQ(rec.oi, nullptr);

    char *first = req.error_msg;
    simple_parse_error(&req, &tt::kRecInfo, "later", g.data(), g.data());
    // Comparing the pointers shows that the second error neither replaced the text nor allocated a
    // new one.
    EXPECT_EQ(req.error_msg, first);

    // An error on entry: the decoder does nothing.
    guarded_text g2("id=9");
    // Cleared so that the 0 expected in id below can only mean that nothing was written. req is
    // deliberately not reset and still holds the first error.
    rec = {};
    EXPECT_EQ(decode(g2, &rec, &tt::kRecInfo), 0);
    EXPECT_EQ(rec.id, 0);
}

// The options text of every request names format, action and the like
// besides the record's fields.  Each such key ends a pass whose error the
// options pass clears; what it skips must cost the request no pool block,
// and the fields after it, on the same line or the next, still arrive.
TEST_F(SimpleDecode, OptionsPassSkipsKeysWithoutMemory)
{
    struct row {
        const char *name;
        const char *options;
        int32_t id;
        const char *door_name; // null: left null
        int32_t lock_code;     // -1: no lock record
        int blocks;            // pool blocks the pass may take
    };
    // Only the rows that fill lock may take a block, one for the nested record; texts such as name
    // cost none. With lock_bogus and lock_code in the same options the record is still allocated
    // just once.
    static constexpr row kRows[] = {
        {"format and action around a field", "format=json&action=GetItem&id=7", 7, nullptr, -1, 0},
        {"unknown keys only", "format=simple&action=Get&namespace=x", 0, nullptr, -1, 0},
        {"fields on later lines", "action=Get\nid=3\nbogus=1&name=q", 3, "q", -1, 0},
        {"unknown field of a nested record", "lock_bogus=1&id=5&lock_code=2", 5, nullptr, 2, 1},
        {"prefixed key names a field", "ns:id=9&format=json", 9, nullptr, -1, 0},
        {"keys in brackets and escaped", "format=json&lock[code]=4&n%61me=z&bogus[x]=1", 0, "z", 4,
         1},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        reset();
        const size_t n = strlen(r.options);
        // The decoder writes into its text, so the literal is copied to writable memory, with its
        // NUL. The copy comes from the pool and has to be made before the block count is read.
        auto *env = static_cast<char *>(nb_malloc(&req.mem, n + 1));
        ASSERT_NE(env, nullptr);
        memcpy(env, r.options, n + 1);
        req.http_env = env;
        req.http_env_len = static_cast<int32_t>(n);
        // The body is empty, so whatever arrives in door can only have come from the options.
        char empty[1] = {};
        tt::Door door = {};
        // Read after the copy above, so that the difference counts only the blocks taken while
        // parsing.
        const int32_t before = req.mem.allocs;
        api_parse_request(&req, empty, &door, &tt::kDoorInfo);
        EXPECT_EQ(req.api_error, API_ERR_NONE);
        // Clearing the error code is not enough; no message from a skipped key may be left behind
        // either.
        EXPECT_EQ(req.error_msg, nullptr);
        EXPECT_EQ(req.mem.allocs - before, r.blocks);
        EXPECT_EQ(door.id, r.id);
        // Both sides go through text_of, so an expected null matches a name that was left null.
        EXPECT_EQ(text_of(door.name), text_of(r.door_name));
        if (r.lock_code < 0) {
            EXPECT_EQ(door.lock, nullptr);
        } else {
            ASSERT_NE(door.lock, nullptr);
            EXPECT_EQ(door.lock->code, r.lock_code);
        }
    }
}

// Outside the options pass a key that names no field is reported in full.
TEST_F(SimpleDecode, UnknownKeyInTheTextIsReported)
{
    guarded_text g("id=1&bogus=2");
    tt::Door door = {};
    decode(g, &door, &tt::kDoorInfo);
    EXPECT_EQ(req.api_error, API_ERR_TAG_MISMATCH);
    ASSERT_NE(req.error_msg, nullptr);
    EXPECT_NE(strstr(req.error_msg, "Unhandled field: 'bogus'"), nullptr) << req.error_msg;
    EXPECT_EQ(door.id, 1);
}

// Works on simple_decode_string alone and needs no request, hence no fixture.
TEST(SimpleString, Unescaping)
{
    struct row {
        const char *name;
        std::string_view input;
        bool null;
        std::string_view value;
        // Counts characters of the input, not of the result: a+b%21%7e consumes 9 and yields 5.
        // For quoted text both quotes are included, so "x y"rest consumes 5 and leaves rest to the
        // caller.
        int consumed;
    };
    // Values containing a zero byte are given with a length, since a string_view made from the
    // bare literal would end at that byte. An escape cut short by the end of the text yields no
    // character but still counts as consumed, so ab%4 gives "ab" and 4.
    static constexpr row rows[] = {
        {"plain", "abc", false, "abc", 3},
        {"plus and escapes", "a+b%21%7e", false, "a b!~", 9},
        {"quoted ends at its quote", "\"x y\"rest", false, "x y", 5},
        {"quoted without closing quote", "\"open", false, "open", 5},
        {"null", "null", true, "", 4},
        {"null prefix", "nullx", true, "", 4},
        {"empty", "", false, "", 0},
        {"upper-case hex", "%4A%4a", false, "JJ", 6},
        {"not hex gives 0", "%zz", false, std::string_view("\0", 1), 3},
        {"one hex digit", "%4g", false, "\x04", 3},
        {"escape cut by the end", "ab%4", false, "ab", 4},
        {"percent at the end", "ab%", false, "ab", 3},
        {"escape of NUL", "a%00b", false, std::string_view("a\0b", 3), 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        guarded_text g(r.input);
        // The outputs start at -1, which none of the rows expects, so one that is never written is
        // noticed.
        int len = -1, consumed = -1, flag = -1;
        char *v = simple_decode_string(g.data(), &len, &consumed, &flag);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(consumed, r.consumed);
        if (r.null) {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(len, 0);
            continue;
        }
        ASSERT_NE(v, nullptr);
        // The length comes from the decoder because a value such as a%00b goes on after its zero
        // byte.
        EXPECT_EQ(std::string_view(v, static_cast<size_t>(len)), r.value);
        // The terminator lies just beyond the reported length, so the result can also be used as a
        // C string.
        EXPECT_EQ(v[len], '\0');
    }
}

// --- round trips ---------------------------------------------------------

void expect_same_blob(const api_blob &a, const api_blob &b)
{
    // A null blob and an empty one are different values and must come back as they were. A failed
    // ASSERT returns from this helper only, so the caller carries on with its next field.
    ASSERT_EQ(a.data == nullptr, b.data == nullptr);
    ASSERT_EQ(a.len, b.len);
    // An empty blob may have a null pointer, which memcmp must not be given even for a length of
    // 0.
    if (a.len) {
        EXPECT_EQ(memcmp(a.data, b.data, a.len), 0);
    }
}

void expect_same_text(const char *a, const char *b)
{
    // Null and the empty text are different values, so they are told apart before any characters
    // are compared.
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a) {
        EXPECT_STREQ(a, b);
    }
}

// Optional fields are pointers to a value. The two records hold different addresses, so the check
// is that both are present or both absent, and then that the values agree.
template <typename T> void expect_same_box(const T *a, const T *b)
{
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a) {
        EXPECT_EQ(*a, *b);
    }
}

void expect_same_lock(const tt::Lock &a, const tt::Lock &b)
{
    EXPECT_EQ(a.code, b.code);
    expect_same_text(a.model, b.model);
}

void expect_same_door(const tt::Door &a, const tt::Door &b)
{
    EXPECT_EQ(a.id, b.id);
    expect_same_text(a.name, b.name);
    // Only the truth value is compared, because text that says true cannot carry which nonzero
    // number was stored.
    EXPECT_EQ(a.open != 0, b.open != 0);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.colour, b.colour);
    EXPECT_EQ(a.when, b.when);
    expect_same_text(a.stamp, b.stamp);
    ASSERT_EQ(a.lock == nullptr, b.lock == nullptr);
    if (a.lock) expect_same_lock(*a.lock, *b.lock);
    ASSERT_EQ(a.ntags, b.ntags);
    // API_EMPTY_ARRAY is a marker without elements, so the pointers themselves are compared. The
    // counts are 0 for an absent array too and would not notice if the marker came back as null.
    if (a.tags == API_EMPTY_ARRAY || b.tags == API_EMPTY_ARRAY) {
        EXPECT_EQ(a.tags, b.tags);
    } else {
        for (int i = 0; i < a.ntags; i++)
            expect_same_text(a.tags[i], b.tags[i]);
    }
    ASSERT_EQ(a.nevents, b.nevents);
    if (a.events == API_EMPTY_ARRAY || b.events == API_EMPTY_ARRAY) {
        EXPECT_EQ(a.events, b.events);
    } else {
        for (int i = 0; i < a.nevents; i++)
            expect_same_lock(a.events[i], b.events[i]);
    }
    expect_same_blob(a.blob, b.blob);
    ASSERT_EQ(a.oblob == nullptr, b.oblob == nullptr);
    if (a.oblob) expect_same_blob(*a.oblob, *b.oblob);
    expect_same_box(a.oi, b.oi);
    expect_same_box(a.od, b.od);
    expect_same_box(a.ob, b.ob);
    expect_same_box(a.ol, b.ol);
    expect_same_box(a.ocolour, b.ocolour);
    ASSERT_EQ(a.nblobs, b.nblobs);
    for (int i = 0; i < a.nblobs; i++)
        expect_same_blob(a.blobs[i], b.blobs[i]);
    expect_same_text(a.secret, b.secret);
    expect_same_text(a.raw, b.raw);
}

TEST_F(SimpleDecode, RoundTrips)
{
    // Holds the values 1 to 255. Zero is left out so that the same bytes can serve as a C string
    // below. It is static so that the lambdas can use it without a capture, which keeps them
    // convertible to function pointers.
    static unsigned char every_byte[255];
    for (int i = 0; i < 255; i++)
        every_byte[i] = static_cast<unsigned char>(i + 1);
    static char all_text[256];
    memcpy(all_text, every_byte, 255);
    all_text[255] = '\0';
    static unsigned char zeros[3] = {0, 0, 0};

    struct row {
        const char *name;
        void (*fill)(tt::Door &);
    };
    static constexpr row rows[] = {
        {"zeroed record", [](tt::Door &) {}},
        {"every field set",
         [](tt::Door &d) {
             // Everything the record points to is static, because it has to outlive this lambda:
             // encoding and comparing happen after it returns. The model contains a blank, an
             // ampersand and an equals sign, which would break the pair apart if written
             // unescaped.
             static tt::Lock lock = {3, const_cast<char *>("m 1&x=y")};
             // The three models cover null, empty and every byte a C string can hold.
             static tt::Lock events[3] = {
                 {1, nullptr}, {2, const_cast<char *>("")}, {-3, all_text}};
             // The null in the middle must keep its place, or the last tag would move to index 1.
             // The characters of that tag all have a meaning to the decoder.
             static char *tags[3] = {const_cast<char *>("t"), nullptr, const_cast<char *>("%+\"")};
             static int32_t oi = -1;
             static double od = 0.25;
             static int32_t ob = 1;
             // A value below the 32-bit range, so an optional long that was narrowed on the way
             // would differ.
             static int64_t ol = -(1LL << 40);
             static int32_t ocolour = 5;
             static api_blob oblob = {every_byte, 255};
             // The second blob is null, and has to come back as an element so that the count
             // remains 2.
             static api_blob blobs[2] = {{zeros, 3}, {nullptr, 0}};
             d.id = -12;
             d.name = all_text;
             d.open = 1;
             // A fraction with an exact binary form and few decimals, so it survives being written
             // as text and can be compared exactly.
             d.level = -1.5;
             // The smallest 64-bit integer has no positive counterpart, so code that negates a
             // value before writing or reading its digits would fail here.
             d.serial = INT64_MIN;
             d.colour = 1;
             d.when = 1700000000;
             d.stamp = const_cast<char *>("2024-02-29T12:00:00Z");
             d.lock = &lock;
             d.ntags = 3;
             d.tags = tags;
             d.nevents = 3;
             d.events = events;
             d.blob = {zeros, 2};
             d.oblob = &oblob;
             d.oi = &oi;
             d.od = &od;
             d.ob = &ob;
             d.ol = &ol;
             d.ocolour = &ocolour;
             d.nblobs = 2;
             d.blobs = blobs;
             d.secret = const_cast<char *>("pw");
             d.raw = const_cast<char *>("{\"a\": [1, 2]}");
         }},
        {"arrays that arrived empty",
         [](tt::Door &d) {
             // An empty array must be written in a way that differs from an absent one, or the
             // marker could not be restored.
             d.tags = static_cast<char **>(API_EMPTY_ARRAY);
             d.events = static_cast<tt::Lock *>(API_EMPTY_ARRAY);
             d.name = const_cast<char *>("");
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        tt::Door original = {};
        r.fill(original);
        req.encode_flags = API_ENCODE_HIDDEN;
        simple_encode_wrap(&req, &original, &tt::kDoorInfo, 0, "", "");
        ASSERT_EQ(req.api_error, API_ERR_NONE);
        // The encoder's output becomes the input, placed before a guard page like any other text.
        guarded_text g(out());
        tt::Door decoded = {};
        long stop = decode(g, &decoded, &tt::kDoorInfo);
        ASSERT_EQ(req.api_error, API_ERR_NONE) << text_of(req.error_msg) << "\n" << out();
        // The decoder must have used the whole output; stopping earlier would mean that some of it
        // was never read.
        EXPECT_EQ(stop, static_cast<long>(g.size()));
        expect_same_door(original, decoded);
    }
}

} // namespace
