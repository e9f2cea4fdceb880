// A record encoded as JSON and decoded back is the same record: every type
// code, optional and hidden fields, nested records, record arrays, string
// lists and blobs.
#include "support/guarded.h"
#include "json_records.h"

#include <algorithm>
#include <limits>
#include <string>

using apiutil_test::guarded_text;

using namespace jt;

namespace
{

// Checks that JSON text survives a decode and a second encode unchanged. Each row fills a source
// record, which is encoded, decoded into a zeroed record and encoded again with the same request.
// Equal texts cover the encoded fields together, and direct comparisons then catch a value lost in
// both encodings. The records hold pointers, so their data lives in these globals, which the row
// functions can reach without captures.
char *g_list[] = {const_cast<char *>("one"), nullptr, const_cast<char *>(""),
                  const_cast<char *>("a/\"\\\x01")};
Inner g_inner = {-5, const_cast<char *>("Caf\xc3\xa9 LX")};
Inner g_recs[] = {{1, nullptr}, {2, const_cast<char *>("tab\there")}, {3, const_cast<char *>("")}};
// The values lie on both sides of the sign bit, where treating a byte as a signed char would
// change its hex form.
unsigned char g_bytes[] = {0x00, 0x7F, 0x80, 0xFF};
api_blob g_oblob = {g_bytes + 1, 3};
// The middle blob has no data at all; the last one starts inside g_bytes and holds the single byte
// 0x80.
api_blob g_blobs[] = {{g_bytes, 4}, {nullptr, 0}, {g_bytes + 2, 1}};
// Written as a subtraction because 2147483648 does not fit in a 32-bit int.
int32_t g_oi = -2147483647 - 1;
int32_t g_colour = 1;
int32_t g_true = 1;
double g_od = -2.25;
int64_t g_ol = INT64_MIN;

struct roundtrip_row {
    const char *name;
    void (*fill)(All *);
};

constexpr roundtrip_row kRows[] = {
    {"zeroed record", [](All *) {}},
    {"every field set",
     [](All *r) {
         r->i = 2147483647;
         r->oi = &g_oi;
         // 2100-01-01, or the last second a 32-bit time_t holds
         r->when =
             static_cast<time_t>(std::min<int64_t>(4102444800, std::numeric_limits<time_t>::max()));
         r->colour = 5;
         r->ocolour = &g_colour;
         r->s = const_cast<char *>("quote \" slash / nl \n \x1f \xe2\x82\xac");
         r->os = const_cast<char *>("");
         r->stamp = const_cast<char *>("2024-02-29T12:00:00Z");
         r->n_list = 4;
         r->list = g_list;
         r->b = 1;
         r->ob = &g_true;
         r->d = 0.5;
         r->od = &g_od;
         r->l = -1;
         r->ol = &g_ol;
         r->inner = &g_inner;
         r->n_recs = 3;
         r->recs = g_recs;
         r->blob = {g_bytes, 4};
         r->oblob = &g_oblob;
         r->n_blobs = 3;
         r->blobs = g_blobs;
         r->n_more = 1;
         r->more = g_recs;
         // The closing brace inside the string must not be taken for the end of the object, as
         // plain bracket counting would do.
         r->raw = const_cast<char *>("[1, {\"a\": \"}\"}, null]");
         r->secret = const_cast<char *>("hidden");
     }},
    {"one-element lists and optional arrays that arrived empty",
     [](All *r) {
         r->n_list = 1;
         r->list = g_list;
         // The marker stands for an array that was present but empty; n_recs stays 0, so nothing
         // is read through it.
         r->recs = static_cast<Inner *>(API_EMPTY_ARRAY);
         r->n_blobs = 1;
         r->blobs = g_blobs;
     }},
};

class JsonRoundTrip : public request_test
{
};

// Clears the response pointers and the capacity first, so that a second call on the same request
// starts a new text instead of adding to the first. The returned string is a copy and outlives the
// next call.
std::string encode(apireq *req, const All &rec)
{
    req->resp_start = req->resp_end = nullptr;
    req->resp_capacity = 0;
    JSON_encode(req, &rec, &kAllInfo, 0, "");
    return req->resp_start ? std::string(req->resp_start, req->resp_end) : std::string();
}

TEST_F(JsonRoundTrip, EncodeDecodeEncode)
{
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        reset();
        // Lets the hidden field into the text; the comparison of back.secret below depends on it.
        req.encode_flags = API_ENCODE_HIDDEN;
        All src{};
        row.fill(&src);
        std::string first = encode(&req, src);
        ASSERT_EQ(req.api_error, API_ERR_NONE);

        // Decoding changes its input in place, so it works on this copy and leaves first intact
        // for the comparison.
        guarded_text text(first);
        All back{};
        JSON_decode_struct(&req, text.data(), &back, &kAllInfo);
        ASSERT_EQ(req.api_error, API_ERR_NONE) << req.error_msg << first;
        EXPECT_EQ(encode(&req, back), first);

        EXPECT_EQ(back.i, src.i);
        EXPECT_EQ(back.when, src.when);
        EXPECT_EQ(back.n_list, src.n_list);
        for (int k = 0; k < src.n_list; k++) {
            if (src.list[k]) {
                EXPECT_STREQ(back.list[k], src.list[k]);
            } else {
                EXPECT_EQ(back.list[k], nullptr);
            }
        }
        EXPECT_EQ(back.n_recs, src.n_recs);
        // Compares whether both sides are the marker, as real arrays have different addresses in
        // src and back.
        EXPECT_EQ(back.recs == API_EMPTY_ARRAY, src.recs == API_EMPTY_ARRAY);
        EXPECT_EQ(back.blob.len, src.blob.len);
        if (src.blob.len) {
            EXPECT_EQ(memcmp(back.blob.data, src.blob.data, src.blob.len), 0);
        }
        if (src.s) {
            EXPECT_STREQ(back.s, src.s);
        }
        if (src.ol) {
            EXPECT_EQ(*back.ol, *src.ol);
        }
        if (src.secret) {
            EXPECT_STREQ(back.secret, src.secret);
        }
    }
}

} // namespace
