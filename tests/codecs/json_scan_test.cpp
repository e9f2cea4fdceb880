// The JSON scanners: strings decoded in place, member names, and the
// checked skip over any value.  Every input sits right before a guard page.
#include "codecs/codecs.h"
#include "support/guarded.h"

#include <gtest/gtest.h>

#include <string>

using apiutil_test::guarded_text;

namespace
{

// Feeds short texts to the three JSON scanners and checks where each one stops as well as what it
// returns. Strings and names are decoded inside the input buffer, so results are compared as
// offsets into it and by length. The skip function returns an end position and sets a separate
// error pointer on failure. Out parameters start with values that a correct call must replace or,
// for the error pointer, leave null.
struct string_row {
    const char *name;
    std::string_view input;
    const char *expected; // null: the literal null
    size_t expected_len;
    // Counts input bytes with the quotes, not decoded bytes: the escape for the euro sign takes 8
    // and yields 3.
    int consumed;
    int error;
};

// A faulty escape is dropped and the scan goes on, so one call reports the error and still finds
// the end. A surrogate pair is joined: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 =
// 0x1F600, four bytes in UTF-8. A high surrogate followed by an escape that is not a low one loses
// both escapes.
constexpr string_row kStrings[] = {
    {"plain", R"("abc" x)", "abc", 3, 5, 0},
    {"empty", R"("")", "", 0, 2, 0},
    {"two-byte escape", R"("\u00e9")", "\xc3\xa9", 2, 8, 0},
    {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", 4, 14, 0},
    {"surrogate pair of a CJK extension", R"("\ud840\udc00")", "\xf0\xa0\x80\x80", 4, 14, 0},
    {"three-byte escape", R"("\u20ac")", "\xe2\x82\xac", 3, 8, 0},
    {"escape below 0x80", R"("\u0041")", "A", 1, 8, 0},
    {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", 8, 18, 0},
    {"lone low surrogate adds nothing", R"("a\udc00b")", "ab", 2, 10, 1},
    {"high surrogate without a second escape", R"("\ud83dx")", "x", 1, 9, 1},
    {"high surrogate before a non-low escape", R"("\ud83d\u0041z")", "z", 1, 15, 1},
    {"escape with a bad digit", R"("\u00g1z")", "z", 1, 9, 1},
    {"unknown escape", R"("a\qb")", "ab", 2, 6, 1},
    {"control characters copied", "\"\x01\t\"", "\x01\t", 2, 4, 0},
    {"null, anything may follow", "nullx", nullptr, 0, 4, 0},
    {"not a string", "abc", nullptr, 0, 0, 1},
    {"unterminated", R"("abc)", "abc", 3, 4, 1},
    {"cut inside an escape", R"("ab\u00)", "ab", 2, 7, 1},
    {"cut after a backslash", R"("ab\)", "ab", 2, 4, 1},
    {"cut inside the second escape of a pair", R"("\ud83d\ude)", "", 0, 11, 1},
};

TEST(JsonScan, DecodeString)
{
    for (const auto &row : kStrings) {
        SCOPED_TRACE(row.name);
        guarded_text text(row.input);
        int len = -1, consumed = -1, error = -1;
        char *s = JSON_decode_string(text.data(), &len, &consumed, &error);
        EXPECT_EQ(consumed, row.consumed);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(static_cast<size_t>(len), row.expected_len);
        // Both the literal null and a text that is no string return a null pointer; the error flag
        // tells them apart.
        if (!row.expected) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        // The result starts where the opening quote was. Decoding in place works because an escape
        // is longer than its bytes: six characters give at most three, and a pair of twelve gives
        // four.
        ASSERT_EQ(s, text.data());
        EXPECT_EQ(std::string(s, static_cast<size_t>(len)), row.expected);
        // The terminator is checked for error-free rows alone; after an error, rely on the length.
        if (!row.error) {
            EXPECT_EQ(s[len], '\0');
        }
    }
}

// The consumed count starts at the returned name, not at the start of the input. In the first row
// the name is at 2 and takes 10, so the colon is at 12.
struct name_row {
    const char *name;
    std::string_view input;
    long offset; // of the returned name
    const char *expected;
    int len;
    int consumed;
};

// A brace, a colon or the end of the text gives an empty name with nothing consumed, so a caller
// must test the length to avoid looping on the spot.
constexpr name_row kNames[] = {
    {"quoted after white space", "  \"na\\u00e9\": 1", 2, "na\xc3\xa9", 4, 10},
    {"bare name is not terminated", " name: 1", 1, "name", 4, 4},
    {"bare name up to a brace", "ab}", 0, "ab", 2, 2},
    {"closing brace", " }", 1, "", 0, 0},
    {"colon", ":x", 0, "", 0, 0},
    {"end of text", "   ", 3, "", 0, 0},
};

TEST(JsonScan, FindName)
{
    for (const auto &row : kNames) {
        SCOPED_TRACE(row.name);
        guarded_text text(row.input);
        int len = -1, consumed = -1;
        char *name = JSON_find_name(text.data(), &len, &consumed);
        EXPECT_EQ(text.offset(name), row.offset);
        EXPECT_EQ(len, row.len);
        EXPECT_EQ(consumed, row.consumed);
        EXPECT_EQ(std::string(name, static_cast<size_t>(len)), row.expected);
    }
    // A bare name has no closing quote to overwrite. The colon after it must survive for the
    // caller, so the name has to be read by its length.
    guarded_text bare(" name: 1");
    int len, consumed;
    char *name = JSON_find_name(bare.data(), &len, &consumed);
    EXPECT_EQ(name[len], ':');
}

struct skip_row {
    const char *name;
    std::string_view input;
    long end;   // offset returned
    bool error; // whether the error position was set (it equals end then)
};

// Trailing commas are accepted. In [01] the 0 is already a complete number, so the error is at the
// 1, offset 2. A wrong word is reported at its first letter, while a right one ends after its last
// letter whatever follows.
constexpr skip_row kSkips[] = {
    {"trailing comma in an array", "[1,2,]", 6, false},
    {"trailing comma in an object", R"({"a":1,})", 8, false},
    {"empty containers", R"( {"a":[],"b":{}} x)", 16, false},
    {"leading zero", "[01]", 2, true},
    {"junk after a number", "1x", 1, true},
    {"number forms", "-0.5e+10,", 8, false},
    {"sign without digits", "-x", 1, true},
    {"words", "[true,false,null]", 17, false},
    {"word mismatch", "nul", 0, true},
    {"word followed by anything", "truex", 4, false},
    {"string ending in a u escape", R"("ab\u0041" )", 10, false},
    {"unterminated string", R"("abc)", 4, true},
    {"bad escape", R"("a\x")", 3, true},
    {"bad u escape digit", R"("\u12G4")", 5, true},
    {"object key not a string", "{a:1}", 1, true},
    {"missing colon", R"({"a" 1})", 5, true},
    {"missing separator", "[1 2]", 3, true},
    {"end of text inside an array", "[1,", 3, true},
    {"only white space", "  ", 2, true},
    {"comma without a member", "{,}", 1, true},
};

TEST(JsonScan, SkipValue)
{
    for (const auto &row : kSkips) {
        SCOPED_TRACE(row.name);
        guarded_text text(row.input);
        // Null on entry, so that a value still null afterwards means success.
        char *errpos = nullptr;
        char *end = json_skip_json_value(text.data(), &errpos);
        EXPECT_EQ(text.offset(end), row.end);
        EXPECT_EQ(errpos != nullptr, row.error);
        if (row.error) {
            EXPECT_EQ(errpos, end);
        }
    }
}

// Nesting is refused past 512 levels, at the bracket that goes deeper, so
// no text can exhaust the stack.
TEST(JsonScan, NestingIsBounded)
{
    struct row {
        const char *name;
        int depth;
        bool error;
    };
    const row rows[] = {
        {"512 levels", 512, false}, {"513 levels", 513, true}, {"a million levels", 1000000, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string s(static_cast<size_t>(r.depth), '[');
        s += std::string(static_cast<size_t>(r.depth), ']');
        guarded_text text(s);
        char *errpos = nullptr;
        char *end = json_skip_json_value(text.data(), &errpos);
        if (r.error) {
            // Offsets start at 0, so the 513th bracket is at 512, for 513 levels and for a million
            // alike.
            EXPECT_EQ(text.offset(errpos), 512);
        } else {
            EXPECT_EQ(errpos, nullptr);
            // Each level has two brackets, so 512 levels end at offset 1024.
            EXPECT_EQ(text.offset(end), 2 * r.depth);
        }
    }
}

} // namespace
