// Value conversions: date-times both ways, durations with their end
// positions, enumerations, URL unescaping, booleans and hex digits.  Local
// times are read in a fixed zone with summer time, set for the whole suite.
#include "apiutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

namespace
{

// Central European time as a POSIX rule: no zone database needed.
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// TZ belongs to the whole process, so the suite sets it once and puts it back for tests that run
// later. In POSIX notation CET-1 lies one hour ahead of UTC: local 12:00 is 11:00 UTC in winter
// and 10:00 in summer.
class ConvertTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        const char *old = getenv("TZ");
        // Copied, since setenv may invalidate the pointer that getenv returned. The flag had_
        // tells an unset TZ from an empty one, so that TearDownTestSuite can restore either.
        saved_ = old ? old : "";
        had_ = old != nullptr;
        setenv("TZ", kZone, 1);
        tzset();
    }
    static void TearDownTestSuite()
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static inline std::string saved_;
    static inline bool had_ = false;
};

struct bool_row {
    const char *name;
    const char *text;
    int expected;
};

constexpr bool_row kBoolRows[] = {
    {"true", "true", 1}, {"t alone", "t", 1}, {"t prefix", "tx", 1},
    {"True", "True", 0}, {"TRUE", "TRUE", 0}, {"one", "1", 0},
    {"yes", "yes", 0},   {"empty", "", 0},    {"false", "false", 0},
};

TEST(Convert, BoolLooksAtTheFirstCharacter)
{
    for (const auto &row : kBoolRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(str_to_bool(row.text), row.expected);
    }
}

// Whether this build's time_t holds an instant: where it is 32 bits (a
// target without 64-bit time), dates before 1901-12-13T20:45:52Z or after
// 2038-01-19T03:14:07Z cannot be held, and decoding them fails.
bool fits_time_t(int64_t seconds)
{
    // Compared in 64 bits: casting seconds to time_t first could cut it down to a value that seems
    // to fit.
    return seconds >= static_cast<int64_t>(std::numeric_limits<time_t>::min()) &&
           seconds <= static_cast<int64_t>(std::numeric_limits<time_t>::max());
}

struct write_row {
    const char *name;
    int64_t value; // written when time_t holds it
    int utc;
    const char *expected;
};

// Local rows end without a Z and carry the zone's offset: 1719835200 is 12:00 UTC and reads 14:00
// in summer. With a four-digit year the UTC text takes 20 characters and a NUL, 21 bytes; year
// 10000 needs one more, so its Z is lost.
constexpr write_row kWriteRows[] = {
    {"epoch in UTC", 0, 1, "1970-01-01T00:00:00Z"},
    {"epoch in local winter time", 0, 0, "1970-01-01T01:00:00"},
    {"second before the epoch", -1, 1, "1969-12-31T23:59:59Z"},
    {"summer local time", 1719835200, 0, "2024-07-01T14:00:00"},
    {"leap day in UTC", 1709164799, 1, "2024-02-28T23:59:59Z"},
    {"last second of 32 bits", 2147483647, 1, "2038-01-19T03:14:07Z"},
    {"first second past 32 bits", 2147483648, 1, "2038-01-19T03:14:08Z"},
    {"first second of 1900", -2208988800, 1, "1900-01-01T00:00:00Z"},
    {"last second of year 9999", 253402300799, 1, "9999-12-31T23:59:59Z"},
    {"year 10000 is cut to the buffer", 253402300800, 1, "10000-01-01T00:00:00"},
};

TEST_F(ConvertTest, DateTimeIsWrittenWithinTwentyOneBytes)
{
    for (const auto &row : kWriteRows) {
        SCOPED_TRACE(row.name);
        if (!fits_time_t(row.value)) continue; // no such time_t to write
        char out[32];
        // The marks reveal an overrun: those from byte 21 on must survive, however long the text
        // is.
        memset(out, '#', sizeof out);
        EXPECT_EQ(time_t_to_dateTimestr(static_cast<time_t>(row.value), row.utc, out), out);
        EXPECT_STREQ(out, row.expected);
        for (size_t i = 21; i < sizeof out; i++)
            EXPECT_EQ(out[i], '#') << "byte " << i << " written";
    }
}

struct read_row {
    const char *name;
    const char *text;
    int rc;
    int64_t expected; // when rc is 0; a value time_t cannot hold makes it -1
};

// Differs from each expected value in kReadRows, so finding it afterwards proves that a failed
// call stored nothing.
constexpr time_t kUntouched = 4242;

// Day and second may run over: 31 February 2024 becomes 2 March and second 60 the next midnight. A
// time without a date falls on day 0 of January 1900, which is 31 December 1899, so 12:00 UTC
// gives -2208988800 - 86400 + 43200 = -2209032000. An expected -1 with rc 0 is a real instant, one
// second before the epoch, and must not be taken for a failure.
constexpr read_row kReadRows[] = {
    {"day 31 of February carries into March", "2024-02-31T00:00:00Z", 0, 1709337600},
    {"year before 1900", "1899-12-31T23:59:59Z", -1, 0},
    {"five-digit year", "10000-01-01T00:00:00Z", -1, 0},
    {"month 13", "2024-13-01T00:00:00", -1, 0},
    {"hour 24", "2024-01-01T24:00:00", -1, 0},
    {"minute 60", "2024-01-01T23:60:00Z", -1, 0},
    {"leap second", "2024-01-01T23:59:60Z", 0, 1704153600},
    {"date without a time", "2024-01-01", -1, 0},
    {"text cut after the hour", "2024-01-01T12", -1, 0},
    {"text cut after a separator", "2024-01-", -1, 0},
    {"empty text", "", -1, 0},
    {"fraction with Z is UTC", "2024-01-01T12:00:00.123Z", 0, 1704110400},
    {"fraction without Z is local", "2024-01-01T12:00:00.123", 0, 1704106800},
    {"numeric offset is ignored: local", "2024-01-01T12:00:00+01:00", 0, 1704106800},
    {"UTC in summer", "2024-07-01T12:00:00Z", 0, 1719835200},
    {"local in summer", "2024-07-01T12:00:00", 0, 1719828000},
    {"any separators", "2024/01/01T12.00.00Z", 0, 1704110400},
    {"time of day only", "T12:00:00Z", 0, -2209032000},
    {"local second before the epoch", "1970-01-01T00:59:59", 0, -1},
    {"last second of 32 bits", "2038-01-19T03:14:07Z", 0, 2147483647},
    {"first second past 32 bits", "2038-01-19T03:14:08Z", 0, 2147483648},
    {"local last second of 32 bits", "2038-01-19T04:14:07", 0, 2147483647},
    {"local first second past 32 bits", "2038-01-19T04:14:08", 0, 2147483648},
    {"first second of 32 bits", "1901-12-13T20:45:52Z", 0, -2147483648},
    {"last second before 32 bits", "1901-12-13T20:45:51Z", 0, -2147483649},
    {"first second of 1900", "1900-01-01T00:00:00Z", 0, -2208988800},
    {"year 2100", "2100-01-01T00:00:00Z", 0, 4102444800},
    {"last second of year 9999", "9999-12-31T23:59:59Z", 0, 253402300799},
    {"local last second of year 9999", "9999-12-31T23:59:59", 0, 253402297199},
};

void expect_read(const read_row &row)
{
    // A well-formed date that time_t cannot hold is expected to fail like a malformed one, so the
    // same rows serve both widths of time_t.
    const bool held = row.rc == 0 && fits_time_t(row.expected);
    time_t out = kUntouched;
    EXPECT_EQ(xs_dateTime2time_t(row.text, &out), held ? 0 : -1);
    EXPECT_EQ(out, held ? static_cast<time_t>(row.expected) : kUntouched);
}

TEST_F(ConvertTest, DateTimeIsRead)
{
    for (const auto &row : kReadRows) {
        SCOPED_TRACE(row.name);
        expect_read(row);
    }
}

// A UTC text names one instant whatever the local zone is, also at the
// edges of time_t.
TEST_F(ConvertTest, UtcDateTimeDoesNotDependOnTheZone)
{
    // POSIX offsets have the opposite sign of the usual notation: "<+14>-14" is 14 hours ahead of
    // UTC and "<-12>12" is 12 behind.
    constexpr const char *kZones[] = {"UTC0", "<+14>-14", "<-12>12", "EST5EDT,M3.2.0,M11.1.0"};
    for (const char *zone : kZones) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        for (const auto &row : kReadRows) {
            size_t len = strlen(row.text);
            // Rows without a Z depend on the zone and are skipped. The length is tested first,
            // because len - 1 would wrap around for the empty text.
            if (len == 0 || row.text[len - 1] != 'Z') continue;
            SCOPED_TRACE(row.name);
            expect_read(row);
        }
    }
    // SetUpTestSuite runs only once, so without this the tests after it would read local times in
    // the last zone of the loop.
    setenv("TZ", kZone, 1);
    tzset();
}

struct tm_row {
    const char *name;
    const char *text;
    int rc;
    int utc;
    // As struct tm has them, with years from 1900 and months from 0: March 2024 is 124 and 2.
    int year, mon, mday, hour, min, sec, isdst;
};

constexpr int kPreset = 7; // what the fields held before the call

// Members are stored as they are read: month 13 fails after the year 124 has gone in, and the
// members behind it keep kPreset. That text ends in Z, yet utc is 0, since reading stopped before
// the Z.
constexpr tm_row kTmRows[] = {
    {"UTC keeps the summer-time field", "2024-03-05T06:07:08Z", 0, 1, 124, 2, 5, 6, 7, 8, kPreset},
    {"local lets the system decide", "2024-03-05T06:07:08", 0, 0, 124, 2, 5, 6, 7, 8, -1},
    {"fields before a failure are stored", "2024-13-05T06:07:08Z", -1, 0, 124, kPreset, kPreset,
     kPreset, kPreset, kPreset, -1},
    {"time only keeps the date fields", "T01:02:03Z", 0, 1, kPreset, kPreset, kPreset, 1, 2, 3,
     kPreset},
};

TEST(Convert, DateTimeFillsOnlyWhatItRead)
{
    for (const auto &row : kTmRows) {
        SCOPED_TRACE(row.name);
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = kPreset;
        tm.tm_isdst = kPreset;
        // Neither 0 nor 1, so both expected results prove that the call wrote it.
        int utc = 5;
        EXPECT_EQ(xs_dateTime2tm(row.text, &tm, &utc), row.rc);
        EXPECT_EQ(utc, row.utc);
        EXPECT_EQ(tm.tm_year, row.year);
        EXPECT_EQ(tm.tm_mon, row.mon);
        EXPECT_EQ(tm.tm_mday, row.mday);
        EXPECT_EQ(tm.tm_hour, row.hour);
        EXPECT_EQ(tm.tm_min, row.min);
        EXPECT_EQ(tm.tm_sec, row.sec);
        EXPECT_EQ(tm.tm_isdst, row.isdst);
    }
}

// Negative, because offset 0 is a real end position: a text without P stops at its first
// character.
constexpr int kEndNull = -1;

struct duration_row {
    const char *name;
    const char *text;
    int32_t expected;
    int end; // offset of the end position, or kEndNull
};

// A year counts 365 days and a month 30: the row with every unit is 31536000 + 5184000 + 259200 +
// 14400 + 300 + 6 = 36993906. 69 years would be 2175984000, so the result is held at 2147483647
// and the end stays on the unit that overflowed, offset 3, while P68Y ends behind its unit at 4. A
// wrong character gives 0 with the end on it; a number without a unit gives a null end.
constexpr duration_row kDurationRows[] = {
    {"units may repeat", "P1D1D", 172800, 5},
    {"hours and minutes", "PT1H30M", 5400, 7},
    {"every unit", "P1Y2M3DT4H5M6S", 36993906, 14},
    {"negative", "-PT10S", -10, 6},
    {"fraction point is a syntax error", "PT1.5S", 0, 3},
    {"week is a syntax error", "P1W", 0, 2},
    {"largest minutes", "PT35791394M", 2147483640, 11},
    {"sum reaching the largest value", "PT35791394M7S", 2147483647, 13},
    {"sum passing the largest value", "PT35791394M1M", 2147483647, 12},
    {"years at their bound", "P69Y", 2147483647, 3},
    {"months at their bound", "P829M", 2147483647, 4},
    {"years below their bound", "P68Y", 2144448000, 4},
    {"saturated number", "PT99999999999S", 2147483647, 13},
    {"negative component", "P-5D", 2147483647, 3},
    {"negated overflow stays positive", "-P69Y", 2147483647, 4},
    {"number without unit counts as seconds", "P5", 5, kEndNull},
    {"P alone", "P", 0, 1},
    {"minus P alone", "-P", 0, 2},
    {"T with nothing after", "PT", 0, kEndNull},
    {"no P", "5S", 0, 0},
    {"empty text", "", 0, 0},
};

TEST(Convert, DurationsAndTheirEndPositions)
{
    for (const auto &row : kDurationRows) {
        SCOPED_TRACE(row.name);
        // An address that is neither null nor inside a row's text, so no expected outcome can pass
        // unless the call sets end.
        const char *end = reinterpret_cast<const char *>(&kDurationRows);
        EXPECT_EQ(durationstr2long(row.text, &end), row.expected);
        if (row.end == kEndNull) {
            EXPECT_EQ(end, nullptr);
        } else {
            EXPECT_EQ(end, row.text + row.end);
        }
        EXPECT_EQ(durationstr2long(row.text, nullptr), row.expected) << "without an end pointer";
    }
    // A null text sets the end to null, unlike the empty text, whose end is its own start.
    const char *end = "set";
    EXPECT_EQ(durationstr2long(nullptr, &end), 0);
    EXPECT_EQ(end, nullptr);
}

// Lookups take the first match in either direction: "dup" parses to 3, and 3 is named "dup", not
// "triple". Going there and back can change a value, as 4 is named "dup" and returns as 3. The
// null name ends the table.
constexpr api_enum_entry kColours[] = {
    {1, "red"}, {2, "green"}, {3, "dup"}, {4, "dup"}, {-1, "unknown"}, {3, "triple"}, {0, nullptr},
};

struct enum_row {
    const char *name;
    const char *text;
    int32_t expected;
    uint32_t counted; // enum_errors added by api_parse_enum
};

// The value -1 stands for a miss, so a row that maps a known name to -1 cannot be told from one
// and is counted too.
constexpr enum_row kEnumRows[] = {
    {"first row", "red", 1, 0},     {"first of two equal names", "dup", 3, 0},
    {"case matters", "RED", -1, 1}, {"no such name", "blue", -1, 1},
    {"null name", nullptr, -1, 1},  {"row mapped to -1 is a miss", "unknown", -1, 1},
};

TEST(Convert, EnumNamesAreParsedAndMissesCounted)
{
    for (const auto &row : kEnumRows) {
        SCOPED_TRACE(row.name);
        // A new request for each row, because enum_errors adds up over calls.
        apireq req;
        apireq_init(&req);
        EXPECT_EQ(api_parse_enum(&req, kColours, row.text), row.expected);
        EXPECT_EQ(req.enum_errors, row.counted);
        EXPECT_EQ(api_parse_enum_noreq(kColours, row.text), row.expected);
        apireq_done(&req);
    }
    EXPECT_EQ(api_parse_enum_noreq(nullptr, "red"), -1);
}

struct enum_name_row {
    const char *name;
    int32_t value;
    const char *expected;
};

constexpr enum_name_row kEnumNameRows[] = {
    {"plain", 2, "green"},
    {"first row with a repeated value", 3, "dup"},
    {"value of a repeated name", 4, "dup"},
    {"minus one", -1, "unknown"},
    {"no such value", 99, nullptr},
};

TEST(Convert, EnumValuesGiveTheirFirstName)
{
    for (const auto &row : kEnumNameRows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(api_enum_to_string(kColours, row.value), row.expected);
    }
}

struct url_row {
    const char *name;
    const char *text;
    const char *expected;
    int length;
};

// %41 becomes A, while %zz and the lone % stay as written, so the first row leaves x, A, %, z, z,
// % and a length of 6.
constexpr url_row kUrlRows[] = {
    {"valid and invalid escapes", "x%41%zz%", "xA%zz%", 6},
    {"plus is a blank", "a+b", "a b", 3},
    {"half an escape stays", "%4g", "%4g", 3},
    {"escape cut by the end", "%2", "%2", 2},
    {"percent at the end", "%", "%", 1},
    {"either case", "%e9%C3", "\xe9\xc3", 2},
    {"zero byte is counted", "a%00b", "a\0b", 3},
    {"empty", "", "", 0},
};

TEST(Convert, UrlEscapesAreUndoneInPlace)
{
    for (const auto &row : kUrlRows) {
        SCOPED_TRACE(row.name);
        char text[32];
        // Decoding overwrites its argument, so the literal is copied into a writable array first.
        g_strlcpy(text, row.text, sizeof text);
        int len = url_decode(text);
        // The length serves as compare size and index below, so a wrong one has to end the test
        // here.
        ASSERT_EQ(len, row.length);
        // A string compare would stop at the zero byte that a%00b decodes to and miss the b behind
        // it.
        EXPECT_EQ(memcmp(text, row.expected, static_cast<size_t>(len)), 0);
        EXPECT_EQ(text[len], '\0');
    }
}

struct hex_row {
    char c;
    int expected;
};

// In ASCII '/' and ':' are the neighbours of the digits, and 'g' and 'G' follow the last hex
// letters. Such characters give 0, the same as '0', so a caller that needs the difference must
// test the character itself.
constexpr hex_row kHexRows[] = {
    {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
    {'g', 0}, {'G', 0}, {' ', 0},  {'/', 0},  {':', 0},  {'\0', 0},
};

TEST(Convert, HexDigits)
{
    for (const auto &row : kHexRows) {
        SCOPED_TRACE(testing::Message() << "character " << static_cast<int>(row.c));
        EXPECT_EQ(parse_hex_digit(row.c), row.expected);
    }
}

} // namespace
