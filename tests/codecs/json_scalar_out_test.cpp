// The single-value writers, in the simple format and in JSON, and nothing
// for any other format.
#include "codecs/codecs.h"
#include "json_records.h"

using namespace jt;

namespace
{

// Runs each single-value writer through a function pointer and compares the whole response with
// the expected line. The request is renewed and its format set before the call, so a row sees its
// own output alone. A null expected text marks the one row whose digits are produced with snprintf
// at run time.
struct scalar_row {
    const char *name;
    uint32_t format;
    void (*write)(apireq *);
    const char *expected;
};

// Null text is written as a bare null in both formats, so it differs from the quoted text "null".
// An enum value without a row in kColours becomes its number and a question mark: 7 gives 7? and
// -3 gives -3?, without an error.
constexpr scalar_row kRows[] = {
    {"simple text with a quote stays unescaped", API_FORMAT_SIMPLE,
     [](apireq *r) { api_out_str(r, "Msg", "say \"hi\""); }, "Msg=\"say \"hi\"\"\n"},
    {"simple null text", API_FORMAT_SIMPLE, [](apireq *r) { api_out_str(r, "Msg", nullptr); },
     "Msg=null\n"},
    {"JSON null text", API_FORMAT_JSON, [](apireq *r) { api_out_str(r, "Msg", nullptr); },
     "\"Msg\": null\n"},
    {"JSON text escaped", API_FORMAT_JSON, [](apireq *r) { api_out_str(r, "a/b", "x\ny"); },
     "\"a\\/b\": \"x\\ny\"\n"},
    {"JSON text without a name", API_FORMAT_JSON, [](apireq *r) { api_out_str(r, nullptr, "v"); },
     "\"v\"\n"},
    {"simple integer", API_FORMAT_SIMPLE, [](apireq *r) { api_out_int(r, "N", -42); }, "N=-42\n"},
    {"JSON integer", API_FORMAT_JSON, [](apireq *r) { api_out_int(r, "N", INT32_MIN); },
     "\"N\": -2147483648\n"},
    {"JSON 64-bit integer", API_FORMAT_JSON,
     [](apireq *r) { api_out_int64(r, "N", 9000000000000000000LL); },
     "\"N\": 9000000000000000000\n"},
    {"simple double", API_FORMAT_SIMPLE, [](apireq *r) { api_out_double(r, "D", 1.5); },
     "D=1.500000\n"},
    {"JSON huge double", API_FORMAT_JSON, [](apireq *r) { api_out_double(r, "D", 1e300); },
     nullptr},
    {"bool 2 is true", API_FORMAT_SIMPLE, [](apireq *r) { api_out_bool(r, "B", 2); }, "B=true\n"},
    {"JSON false", API_FORMAT_JSON, [](apireq *r) { api_out_bool(r, "B", 0); }, "\"B\": false\n"},
    {"simple enum", API_FORMAT_SIMPLE, [](apireq *r) { api_out_enum(r, "C", 5, kColours); },
     "C=blue\n"},
    {"JSON enum", API_FORMAT_JSON, [](apireq *r) { api_out_enum(r, "C", 1, kColours); },
     "\"C\": \"green\"\n"},
    {"JSON enum value without a row", API_FORMAT_JSON,
     [](apireq *r) { api_out_enum(r, "C", 7, kColours); }, "\"C\": \"7?\"\n"},
    {"simple enum value without a row", API_FORMAT_SIMPLE,
     [](apireq *r) { api_out_enum(r, "C", -3, kColours); }, "C=-3?\n"},
    {"SOAP writes nothing", API_FORMAT_SOAP,
     [](apireq *r) {
         // All six writers run on one request, so a single byte from one of them would make the
         // row fail.
         api_out_str(r, "a", "b");
         api_out_int(r, "a", 1);
         api_out_int64(r, "a", 1);
         api_out_double(r, "a", 1);
         api_out_bool(r, "a", 1);
         api_out_enum(r, "a", 1, kColours);
     },
     ""},
    {"quoted writer of the fault lines", API_FORMAT_XML,
     [](apireq *r) {
         // This writer gives the name=value form although the format is XML, where the row above
         // shows the plain writers staying silent for SOAP.
         apiutil::api_out_str_quoted(r, "FaultCode", "ter:InvalidArgs");
         apiutil::api_out_str_quoted(r, "Fault", nullptr);
     },
     "FaultCode=\"ter:InvalidArgs\"\nFault=null\n"},
};

class ScalarOut : public request_test
{
};

TEST_F(ScalarOut, Lines)
{
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        reset();
        // Has to follow reset, which initialises the request anew.
        req.response_format = row.format;
        row.write(&req);
        EXPECT_EQ(req.api_error, API_ERR_NONE);
        if (row.expected) {
            EXPECT_EQ(out(), row.expected);
        } else {
            // 1e300 has 301 digits before the point. With the name, colon and space (5), the point
            // and six decimals (7) and the line feed (1) that makes 314 characters, plus the NUL,
            // so 400 is enough.
            char expected[400];
            snprintf(expected, sizeof expected, "\"D\": %f\n", 1e300);
            EXPECT_EQ(out(), expected);
        }
    }
}

} // namespace
