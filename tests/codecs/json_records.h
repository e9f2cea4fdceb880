// Records and descriptors the JSON tests share: one record that holds every
// type code, optional and hidden fields, a nested record, arrays of records,
// a string list and blobs; and a request fixture.
#pragma once

#include "apiutil.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace jt
{

// Describes two C records to the JSON code through tables of names, offsets, type flags and extra
// data, and gives tests a request to use them with. Each row ties a JSON name to a member by its
// offset, so tables and structs must change together. The last column leads from an enum field to
// its value table and from a nested record to its own description. The colour table ends at the
// null name, because 0 is also the value of red. The fixture pairs init with done and can repeat
// that pair within one test.
inline constexpr api_enum_entry kColours[] = {{0, "red"}, {1, "green"}, {5, "blue"}, {0, nullptr}};

struct Inner {
    int32_t code;
    char *model;
};

inline constexpr api_field_info kInnerFields[] = {
    {"code", offsetof(Inner, code), API_TYPE_INT, nullptr},
    {"model", offsetof(Inner, model), API_TYPE_STRING | API_FIELD_OPTIONAL, nullptr},
};
// The field count 2 is written by hand and has to follow kInnerFields: a row added there without
// raising it would lie outside the described range.
inline constexpr api_struct_info kInnerInfo = {"Inner", nullptr, sizeof(Inner), 2, kInnerFields};

struct All {
    int32_t i;
    // A pointer, so that null can mean absent while 0 stays a real value.
    int32_t *oi;
    time_t when;
    int32_t colour;
    int32_t *ocolour;
    char *s;
    char *os;
    char *stamp; // date-time text
    int32_t n_list;
    char **list;
    int32_t b;
    int32_t *ob;
    double d;
    double *od;
    int64_t l;
    int64_t *ol;
    Inner *inner;
    // With a count of 0, recs may be null or the marker API_EMPTY_ARRAY, so compare it with the
    // marker before using it as the address of records.
    int32_t n_recs;
    Inner *recs;
    api_blob blob;
    api_blob *oblob;
    int32_t n_blobs;
    api_blob *blobs;
    int32_t n_more;
    Inner *more;
    char *raw;
    char *secret;
};

inline constexpr uint32_t kOpt = API_FIELD_OPTIONAL;

// Rows keep the member order, with each count directly before its array.
inline constexpr api_field_info kAllFields[] = {
    {"i", offsetof(All, i), API_TYPE_INT, nullptr},
    {"oi", offsetof(All, oi), API_TYPE_INT | kOpt, nullptr},
    {"when", offsetof(All, when), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr},
    {"colour", offsetof(All, colour), API_TYPE_ENUM | API_FIELD_ATTRIBUTE, kColours},
    {"ocolour", offsetof(All, ocolour), API_TYPE_ENUM | kOpt, kColours},
    {"s", offsetof(All, s), API_TYPE_STRING | API_MAXLENGTH(40), nullptr},
    {"os", offsetof(All, os), API_TYPE_STRING | kOpt, nullptr},
    {"stamp", offsetof(All, stamp), API_TYPE_STRING | API_SUBTYPE_DATETIME | kOpt, nullptr},
    {"n_list", offsetof(All, n_list), API_TYPE_COUNT, nullptr},
    {"list", offsetof(All, list), API_TYPE_STRINGLIST | kOpt | API_MAXLENGTH(8), nullptr},
    {"b", offsetof(All, b), API_TYPE_BOOL, nullptr},
    {"ob", offsetof(All, ob), API_TYPE_BOOL | kOpt, nullptr},
    {"d", offsetof(All, d), API_TYPE_DOUBLE, nullptr},
    {"od", offsetof(All, od), API_TYPE_DOUBLE | kOpt, nullptr},
    {"l", offsetof(All, l), API_TYPE_INT64, nullptr},
    {"ol", offsetof(All, ol), API_TYPE_INT64 | kOpt, nullptr},
    {"inner", offsetof(All, inner), API_TYPE_STRUCT, &kInnerInfo},
    {"n_recs", offsetof(All, n_recs), API_TYPE_COUNT, nullptr},
    {"recs", offsetof(All, recs), API_TYPE_STRUCT | kOpt, &kInnerInfo},
    {"blob", offsetof(All, blob), API_TYPE_HEXBLOB | API_MAXLENGTH(4), nullptr},
    {"oblob", offsetof(All, oblob), API_TYPE_HEXBLOB | kOpt, nullptr},
    {"n_blobs", offsetof(All, n_blobs), API_TYPE_COUNT, nullptr},
    {"blobs", offsetof(All, blobs), API_TYPE_HEXBLOB | kOpt, nullptr},
    {"n_more", offsetof(All, n_more), API_TYPE_COUNT, nullptr},
    {"more", offsetof(All, more), API_TYPE_STRUCT, &kInnerInfo},
    {"raw", offsetof(All, raw), API_TYPE_RAWJSON | kOpt, nullptr},
    {"secret", offsetof(All, secret), API_TYPE_STRING | API_FIELD_HIDDEN | kOpt, nullptr},
};
inline constexpr api_struct_info kAllInfo = {"All", nullptr, sizeof(All),
                                             sizeof kAllFields / sizeof kAllFields[0], kAllFields};

// A request of its own for each test; released (pool included) at the end.
class request_test : public ::testing::Test
{
  protected:
    void SetUp() override { apireq_init(&req); }
    void TearDown() override { apireq_done(&req); }
    std::string out() const
    {
        return req.resp_start ? std::string(req.resp_start, req.resp_end) : std::string();
    }
    // Gives each row of a table a fresh request, since SetUp runs once per test. Done comes first,
    // because init would overwrite what has to be released. Set flags and format after this call.
    void reset()
    {
        apireq_done(&req);
        apireq_init(&req);
    }
    apireq req;
};

} // namespace jt
