// Date-time fields at the edges of time_t in every codec: each instant is
// written by the JSON, simple, CSV and XML encoders and read back by the JSON
// and simple decoders.  Where time_t is 32 bits (a target built without
// 64-bit time), instants it cannot hold are refused when decoded instead of
// wrapping into another date.
#include "support/guarded.h"
#include "text_records.h"

#include <cstring>
#include <limits>
#include <string>

using apiutil_test::guarded_text;

namespace
{

// Both descriptor tables below reach into this struct by offsetof, so a field may move but must
// not change type without its row changing too. The width of when follows the target's time_t,
// which is what the range checks turn on.
struct Stamp {
    int32_t id;
    time_t when;
};
constexpr api_field_info kStampFields[] = {
    {"id", offsetof(Stamp, id), API_TYPE_INT, nullptr},
    {"when", offsetof(Stamp, when), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr},
};
// The 2 is written by hand and has to match the number of rows in kStampFields; the same holds for
// kStampAttrInfo.
constexpr api_struct_info kStampInfo = {"Stamp", nullptr, sizeof(Stamp), 2, kStampFields};
// The same record with the date-time as an XML attribute.
constexpr api_field_info kStampAttrFields[] = {
    {"id", offsetof(Stamp, id), API_TYPE_INT, nullptr},
    {"when", offsetof(Stamp, when), API_TYPE_INT | API_SUBTYPE_DATETIME | API_FIELD_ATTRIBUTE,
     nullptr},
};
constexpr api_struct_info kStampAttrInfo = {"Stamp", nullptr, sizeof(Stamp), 2, kStampAttrFields};

// Both limits are widened to int64_t, so the comparison itself cannot wrap. With a 32-bit time_t,
// 2147483647 fits and 2147483648 does not; with a 64-bit one the whole table fits.
bool fits_time_t(int64_t seconds)
{
    return seconds >= static_cast<int64_t>(std::numeric_limits<time_t>::min()) &&
           seconds <= static_cast<int64_t>(std::numeric_limits<time_t>::max());
}

struct instant_row {
    const char *name;
    int64_t seconds;
    const char *text;
};

// The rows lie on both sides of the signed 32-bit range: -2208988800 is below -2147483648, so a
// 32-bit time_t loses the year 1900 as well as the dates after January 2038.
constexpr instant_row kInstants[] = {
    {"epoch", 0, "1970-01-01T00:00:00Z"},
    {"second before the epoch", -1, "1969-12-31T23:59:59Z"},
    {"last second of 32 bits", 2147483647, "2038-01-19T03:14:07Z"},
    {"first second past 32 bits", 2147483648, "2038-01-19T03:14:08Z"},
    {"first second of 1900", -2208988800, "1900-01-01T00:00:00Z"},
    {"year 2100", 4102444800, "2100-01-01T00:00:00Z"},
    {"leap day of 2400", 13574563200, "2400-02-29T00:00:00Z"},
    {"last second of year 9999", 253402300799, "9999-12-31T23:59:59Z"},
};

class DateTimes : public tt::text_request
{
  protected:
    std::string encoded(void (*encode)(apireq *, const Stamp &), const Stamp &rec)
    {
        // The fixture's request serves one encode after another, so it is emptied first; what
        // out() and api_error show must belong to this codec.
        reset();
        encode(&req, rec);
        EXPECT_EQ(req.api_error, API_ERR_NONE);
        return out();
    }
    // Decodes text into a record whose date-time holds a marker; returns the
    // error message, empty when none.
    std::string decode(bool json, const std::string &text, Stamp *rec)
    {
        reset();
        // The guarded copy is gone when this function returns. Stamp can outlive it because its
        // fields are plain numbers that keep no pointer into the text.
        guarded_text g(text);
        *rec = Stamp{0, 4242};
        if (json)
            JSON_decode_struct(&req, g.data(), rec, &kStampInfo);
        else
            simple_decode_struct(&req, g.data(), rec, &kStampInfo, 0);
        // An error that carries no message still gives non-empty text, so a comparison with the
        // empty string cannot mistake it for success.
        return req.api_error ? std::string(req.error_msg ? req.error_msg : "(no message)") : "";
    }
};

void json_out(apireq *req, const Stamp &rec)
{
    JSON_encode(req, &rec, &kStampInfo, 0, "");
}
void simple_out(apireq *req, const Stamp &rec)
{
    simple_encode_wrap(req, &rec, &kStampInfo, 0, "", "");
}
void csv_out(apireq *req, const Stamp &rec)
{
    CSV_encode(req, &rec, &kStampInfo, 0, "");
}
void xml_element_out(apireq *req, const Stamp &rec)
{
    xml_encode(req, &rec, &kStampInfo, 0, "Stamp");
}
void xml_attribute_out(apireq *req, const Stamp &rec)
{
    xml_encode(req, &rec, &kStampAttrInfo, 0, "Stamp");
}

TEST_F(DateTimes, EveryCodecWritesAndReadsTheInstant)
{
    for (const auto &row : kInstants) {
        SCOPED_TRACE(row.name);
        if (!fits_time_t(row.seconds)) continue; // no record can hold it
        Stamp rec{1, static_cast<time_t>(row.seconds)};
        const std::string quoted = std::string("\"") + row.text + "\"";

        std::string json = encoded(json_out, rec);
        EXPECT_NE(json.find("\"when\": " + quoted), std::string::npos) << json;
        std::string simple = encoded(simple_out, rec);
        EXPECT_NE(simple.find("when=" + quoted), std::string::npos) << simple;
        std::string csv = encoded(csv_out, rec);
        EXPECT_NE(csv.find(quoted), std::string::npos) << csv;
        // XML writes a date-time element as the stored number, an attribute
        // as text.
        std::string element = encoded(xml_element_out, rec);
        EXPECT_NE(element.find("<when>" + std::to_string(row.seconds) + "</when>"),
                  std::string::npos)
            << element;
        std::string attribute = encoded(xml_attribute_out, rec);
        EXPECT_NE(attribute.find("when=" + quoted), std::string::npos) << attribute;

        // Left unset here because decode() puts the marker 4242 into it before parsing.
        Stamp back;
        EXPECT_EQ(decode(true, json, &back), "") << json;
        EXPECT_EQ(static_cast<int64_t>(back.when), row.seconds) << "JSON";
        EXPECT_EQ(decode(false, simple, &back), "") << simple;
        EXPECT_EQ(static_cast<int64_t>(back.when), row.seconds) << "simple";
    }
}

TEST_F(DateTimes, AnInstantTimeCannotHoldIsRefusedNotWrapped)
{
    for (const auto &row : kInstants) {
        SCOPED_TRACE(row.name);
        const bool held = fits_time_t(row.seconds);
        const std::string quoted = std::string("\"") + row.text + "\"";
        // JSON comes first and simple second, which is why the loop picks inputs[1 - json]: json 1
        // takes index 0 and json 0 takes index 1.
        const std::string inputs[2] = {"{\"id\": 1, \"when\": " + quoted + "}",
                                       "id=1\nwhen=" + quoted + "\n"};
        for (int json = 1; json >= 0; json--) {
            SCOPED_TRACE(json ? "JSON" : "simple");
            Stamp back;
            std::string error = decode(json, inputs[1 - json], &back);
            if (held) {
                EXPECT_EQ(error, "");
                EXPECT_EQ(static_cast<int64_t>(back.when), row.seconds);
            } else {
                // The fragment is the same for both formats. It stops before the number because
                // the two inputs hold the value at different offsets.
                EXPECT_NE(error.find(" - Invalid xs:dateTime string at pos "), std::string::npos)
                    << error;
                EXPECT_EQ(req.api_error, API_ERR_INVALID_ARG_VAL);
                // The marker must survive: a refused instant leaves the record's old value in
                // place, neither a wrapped date nor zero.
                EXPECT_EQ(back.when, 4242) << "the field was written";
            }
        }
    }
}

} // namespace
