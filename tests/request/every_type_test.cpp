// The record with a field of every type code (the one the request fuzz target
// decodes into), filled by api_parse_request from a JSON body, a simple body
// and the options: each field read straight from its storage, the optional
// ones through their boxes.
#include "support.h"
#include "support/every_type.h"

#include <cstdio>
#include <string>

using apiutil_test::every_item;
using apiutil_test::every_type;
using apiutil_test::kEveryInfo;
using reqtest::request_fixture;

namespace
{

// A null name prints as nothing after the slash, so the item {"id": 1} shows as "1/". That is why
// the rows expect "items=1/,2/y" for one item without a name and one with it.
std::string item_text(const every_item &it)
{
    return std::to_string(it.id) + "/" + (it.name ? it.name : "");
}

// One line naming every field that holds a value, in descriptor order.
std::string describe(const every_type &r)
{
    // The numbers i, e, b, d and i64 have no null state and are printed even when zero; "{}"
    // therefore still gives "i=0 e=0 b=0 d=0 i64=0".
    std::string out = "i=" + std::to_string(r.i) + " e=" + std::to_string(r.e);
    if (r.s) out += std::string(" s=") + r.s;
    // API_EMPTY_ARRAY is tested apart from null because it is a marker and not storage to index; a
    // list equal to it is left out of the line just like an absent one.
    if (r.list && r.list != API_EMPTY_ARRAY) {
        out += " list=";
        for (int32_t k = 0; k < r.n_list; k++)
            out += std::string(k ? "," : "") + r.list[k];
    }
    char d[32];
    snprintf(d, sizeof d, "%g", r.d);
    out += " b=" + std::to_string(r.b) + " d=" + d;
    if (r.sub) out += " sub=" + item_text(*r.sub);
    out += " i64=" + std::to_string(r.i64);
    if (r.blob.data) {
        out += " blob=";
        // The blob is walked by its length and not up to a NUL, since a zero byte may be part of
        // it. The text "01ab" in the body becomes two bytes, printed again as 01 and ab.
        for (uint32_t k = 0; k < r.blob.len; k++) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", r.blob.data[k]);
            out += hex;
        }
    }
    if (r.raw) out += std::string(" raw=") + r.raw;
    if (r.items && r.items != API_EMPTY_ARRAY) {
        out += " items=";
        for (int32_t k = 0; k < r.n_items; k++)
            out += (k ? "," : "") + item_text(r.items[k]);
    }
    // The pointer decides, not the number: a given 0 prints "opt_i=0", while an absent field
    // prints nothing. The row with "opt_i": 0 depends on this difference.
    if (r.opt_i) out += " opt_i=" + std::to_string(*r.opt_i);
    if (r.when) out += std::string(" when=") + r.when;
    return out;
}

struct every_row {
    const char *name;
    const char *options; // null: none
    const char *text;
    const char *fields;
};

constexpr every_row kRows[] = {
    {"JSON body", nullptr,
     R"({"i": -3, "e": "green", "s": "door", "list": ["a", "b"], "b": true, "d": 2.5,
         "sub": {"id": 4, "name": "x"}, "i64": 9000000000, "blob": "01ab", "raw": [1,2],
         "items": [{"id": 1}, {"id": 2, "name": "y"}], "opt_i": 7,
         "when": "2026-01-02T03:04:05Z"})",
     "i=-3 e=1 s=door list=a,b b=1 d=2.5 sub=4/x i64=9000000000 blob=01ab raw=[1,2] "
     "items=1/,2/y opt_i=7 when=2026-01-02T03:04:05Z"},
    {"simple body", nullptr,
     "i=-3&e=green&s=door&b=true&d=2.5&sub_id=4&sub_name=x&i64=9000000000&items_0_id=1&"
     "items_1_id=2&items_1_name=y&when=2026-01-02T03:04:05Z",
     "i=-3 e=1 s=door b=1 d=2.5 sub=4/x i64=9000000000 items=1/,2/y "
     "when=2026-01-02T03:04:05Z"},
    {"options fill what the JSON body lacks", "i=-3&e=green&s=door&format=json",
     R"({"d": 2.5, "opt_i": 0})", "i=-3 e=1 s=door b=0 d=2.5 i64=0 opt_i=0"},
    {"nothing given: every optional box stays null", nullptr, "{}", "i=0 e=0 b=0 d=0 i64=0"},
};

class EveryType : public request_fixture
{
};

TEST_F(EveryType, EachFieldLandsInItsStorage)
{
    for (const every_row &row : kRows) {
        SCOPED_TRACE(row.name);
        char *text = fresh_request(row.options, row.text);
        // The record starts zeroed for each row, because describe takes a null pointer to mean
        // "not given".
        every_type rec = {};
        api_parse_request(&req, text, &rec, &kEveryInfo);
        EXPECT_EQ(req.api_error, API_ERR_NONE) << (req.error_msg ? req.error_msg : "");
        EXPECT_EQ(describe(rec), row.fields);
        EXPECT_EQ(nbmem_check(&req.mem), 0u);
    }
}

} // namespace
