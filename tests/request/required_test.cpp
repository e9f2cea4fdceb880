// Fields flagged API_FIELD_REQUIRED, through api_parse_request as the
// default service handler decodes a request: for each kind of field, a
// request in each format that lacks it is refused with "<name> missing."
// and API_ERR_INVALID_ARGS, and one that brings it (in the body, or in the
// options for a body that lacks it) is decoded.  Fields without the flag
// stay as they were: absent, they keep their zero.  Nested records and
// elements of record arrays keep their own required fields, also when the
// array grows while it is decoded.
#include "support.h"

#include <string>
#include <vector>

using reqtest::request_fixture;

namespace
{

// The nested record of these tests. Only id is required, so an element such as {"name": "n"}
// counts as present and is refused with "id missing.", while {"id": 3} alone is enough.
struct leaf {
    int32_t id;
    char *name;
};
// Offsets and types must match the members of leaf, since the decoder writes through them. The
// field count in kLeafInfo has to follow when a field is added here.
constexpr api_field_info kLeafFields[] = {
    {"id", offsetof(leaf, id), API_TYPE_INT | API_FIELD_REQUIRED, nullptr},
    {"name", offsetof(leaf, name), API_TYPE_STRING, nullptr},
};
constexpr api_struct_info kLeafInfo = {"Leaf", nullptr, sizeof(leaf), 2, kLeafFields};

// Maps the texts to values, so "On" decodes to 1; the entry with a null name ends the list.
constexpr api_enum_entry kModes[] = {{0, "Off"}, {1, "On"}, {0, nullptr}};

// Storage for a field of every kind; each row's record has two fields:
// "other", an optional text, and "x", the required one.
struct holder {
    char *other;
    // Shared by the int, bool and enum rows. That works because a record describes just one of
    // them at a time.
    int32_t i;
    double d;
    int64_t w;
    time_t t;
    char *s;
    leaf *sub;
    api_blob blob;
    int32_t n;
    char **list;
    // An optional int is held through a pointer, so absent is null and can be told from a sent 0.
    int32_t *boxed;
};

// One way to spell the same field x for each family of formats. The tests compare the outcome and
// "other", not the decoded x, so a new row needs spellings that decode without an error.
struct kind {
    const char *name;
    uint32_t offset;
    uint32_t type; // API_FIELD_REQUIRED added by the test where asked
    // What the type refers to: the entry list for an enum, the record description for a nested
    // record, otherwise null.
    const void *ref;
    // Already URL-encoded, because it is pasted into a query string: %5B1%5D stands for [1]. A
    // nested record is reached by joining the names, as in x_id=3.
    const char *simple;    // the pair (or pairs) that bring x, as key=value
    const char *part_name; // multipart part name and value
    const char *part_value;
    // Pasted in unquoted, so texts bring their own quotation marks. The blob is in hex here:
    // "6162" is the two bytes of "ab", which pairs and multipart send as they are.
    const char *json; // the value of x in JSON
};

// The first row, the plain int, is also the record of the tests that use kKinds[0], so it must
// stay first. The int64 value 9000000000 is beyond 2147483647 and would not fit 32 bits.
const kind kKinds[] = {
    {"int", offsetof(holder, i), API_TYPE_INT, nullptr, "x=5", "x", "5", "5"},
    {"double", offsetof(holder, d), API_TYPE_DOUBLE, nullptr, "x=2.5", "x", "2.5", "2.5"},
    {"bool", offsetof(holder, i), API_TYPE_BOOL, nullptr, "x=true", "x", "true", "true"},
    {"enum", offsetof(holder, i), API_TYPE_ENUM, kModes, "x=On", "x", "On", "\"On\""},
    {"int64", offsetof(holder, w), API_TYPE_INT64, nullptr, "x=9000000000", "x", "9000000000",
     "9000000000"},
    {"date-time int", offsetof(holder, t), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr,
     "x=2026-01-02T03:04:05Z", "x", "2026-01-02T03:04:05Z", "\"2026-01-02T03:04:05Z\""},
    {"text", offsetof(holder, s), API_TYPE_STRING, nullptr, "x=t", "x", "t", "\"t\""},
    {"raw JSON", offsetof(holder, s), API_TYPE_RAWJSON, nullptr, "x=%5B1%5D", "x", "[1]", "[1]"},
    {"record", offsetof(holder, sub), API_TYPE_STRUCT, &kLeafInfo, "x_id=3", "x_id", "3",
     "{\"id\": 3}"},
    {"blob", offsetof(holder, blob), API_TYPE_HEXBLOB, nullptr, "x=ab", "x", "ab", "\"6162\""},
    {"optional int", offsetof(holder, boxed), API_TYPE_INT | API_FIELD_OPTIONAL, nullptr, "x=7",
     "x", "7", "7"},
};

// The list after a count flagged API_FIELD_REQUIRED.
const kind kList = {"list after a required count",
                    offsetof(holder, list),
                    API_TYPE_STRINGLIST,
                    nullptr,
                    "x=a",
                    "x",
                    "a",
                    "[\"a\"]"};

// Describes holder with "other" and one kind of x. info points at the fields array inside the same
// object, so a copy would still point into the original; build it in place and keep it alive while
// info is used.
struct record {
    api_field_info fields[3];
    api_struct_info info;
    explicit record(const kind &k, bool required)
    {
        uint32_t flag = required ? API_FIELD_REQUIRED : 0u;
        fields[0] = {"other", offsetof(holder, other), API_TYPE_STRING | API_FIELD_OPTIONAL,
                     nullptr};
        // kList is recognised by its address, not its content, so callers must pass the object
        // itself and never a copy.
        if (&k == &kList) {
            // For a list the flag sits on the count, and the list comes right after it without
            // one. The error still names the list: the test expects "x missing.", not "n
            // missing.".
            fields[1] = {"n", offsetof(holder, n), API_TYPE_COUNT | flag, nullptr};
            fields[2] = {"x", k.offset, k.type, k.ref};
            info = {"Put", nullptr, sizeof(holder), 3, fields};
        } else {
            // The flag is added to the kind's own flags, so the optional int is both optional
            // (held by pointer) and required (must be sent).
            fields[1] = {"x", k.offset, k.type | flag, k.ref};
            info = {"Put", nullptr, sizeof(holder), 2, fields};
        }
    }
};

// Builds a form-data body with the boundary "b". A null name leaves out the second part, and value
// is then not read, so it may be anything.
std::string multipart(const char *name, const char *value)
{
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\no\r\n";
    if (name)
        body += std::string("--b\r\nContent-Disposition: form-data; name=\"") + name +
                "\"\r\n\r\n" + value + "\r\n";
    return body + "--b--\r\n";
}

// Without x the result is {"other": "o"}; with x as 5 it is {"other": "o", "x": 5}. x must be
// valid JSON already.
std::string json_object(const char *x)
{
    return std::string("{\"other\": \"o\"") + (x ? std::string(", \"x\": ") + x : "") + "}";
}

// The last three wrap the record in an outer object that names the action, so decode has to open
// that object before it parses the fields.
enum class format { pairs, options, multipart, json, named, jsonrpc, googlejson };

struct format_row {
    const char *name;
    format f;
};
constexpr format_row kFormats[] = {
    {"form pairs", format::pairs},       {"options of an empty body", format::options},
    {"multipart", format::multipart},    {"JSON", format::json},
    {"JSON named form", format::named},  {"JSON-RPC", format::jsonrpc},
    {"Google-JSON", format::googlejson},
};

class Required : public request_fixture
{
  protected:
    // Decodes the request of format f that carries x (when with) into a
    // zeroed holder, as the default service handler does; the error code
    // and message it leaves.
    std::string decode(format f, const kind &k, const api_struct_info *info, bool with, holder *rec)
    {
        *rec = holder{};
        std::string text;
        const char *options = nullptr;
        // Declared outside the switch because options may point into it, and it has to live until
        // fresh_request has been called.
        std::string pairs = std::string("other=o") + (with ? std::string("&") + k.simple : "");
        switch (f) {
        case format::pairs:
            text = pairs;
            break;
        case format::options:
            options = pairs.c_str();
            text = "";
            break;
        case format::multipart:
            text = multipart(with ? k.part_name : nullptr, k.part_value);
            break;
        case format::json:
            text = json_object(with ? k.json : nullptr);
            break;
        case format::named:
            // The outer member's name is the action: {"Put": {"other": "o"}}. The two envelopes
            // below carry the same name in "method".
            text = "{\"Put\": " + json_object(with ? k.json : nullptr) + "}";
            break;
        case format::jsonrpc:
            text = "{\"jsonrpc\": \"2.0\", \"method\": \"Put\", \"params\": " +
                   json_object(with ? k.json : nullptr) + ", \"id\": 1}";
            break;
        case format::googlejson:
            text = "{\"apiVersion\": \"1.0\", \"method\": \"Put\", \"params\": " +
                   json_object(with ? k.json : nullptr) + "}";
            break;
        }
        fresh_request(options, text.c_str());
        // The wrapped formats need this step first: it finds the action and must succeed even if x
        // is missing, since required fields are checked only in the parse that follows.
        if (f == format::named || f == format::jsonrpc || f == format::googlejson) {
            const char *action = apireq_parse_json_start(&req);
            EXPECT_STREQ(action, "Put");
            EXPECT_EQ(req.api_error, API_ERR_NONE) << (req.error_msg ? req.error_msg : "");
        }
        // Parses from req.request_buf rather than text, so it starts from whatever state the step
        // above has left in the request.
        api_parse_request(&req, req.request_buf, rec, info);
        // Success reads "0 ", with the space, because a null message becomes an empty text. A
        // missing x gives the code, a space and "x missing.".
        return std::to_string(req.api_error) + " " + (req.error_msg ? req.error_msg : "");
    }
};

TEST_F(Required, EveryKindInEveryFormat)
{
    // Pointers, not copies, so that record can still recognise kList by its address.
    std::vector<const kind *> kinds;
    for (const kind &k : kKinds)
        kinds.push_back(&k);
    kinds.push_back(&kList);
    const std::string missing = std::to_string(API_ERR_INVALID_ARGS) + " x missing.";
    const std::string fine = std::to_string(API_ERR_NONE) + " ";
    for (const kind *k : kinds) {
        record required(*k, true);
        record plain(*k, false);
        for (const format_row &f : kFormats) {
            SCOPED_TRACE(std::string(k->name) + " in " + f.name);
            holder rec;
            // decode clears rec first, so the three calls on the same holder do not see each
            // other's values.
            EXPECT_EQ(decode(f.f, *k, &required.info, false, &rec), missing);
            EXPECT_EQ(decode(f.f, *k, &required.info, true, &rec), fine);
            EXPECT_STREQ(rec.other, "o");
            // Without the flag nothing changes: absent is zero.
            EXPECT_EQ(decode(f.f, *k, &plain.info, false, &rec), fine);
            holder zero{};
            // The text pointer differs from null by design, so it is copied over; the comparison
            // then shows that x, and the count before a list, were left at zero.
            zero.other = rec.other;
            EXPECT_EQ(memcmp(&rec, &zero, sizeof rec), 0);
        }
    }
}

// The check has to wait until both sources are read: in the first row the JSON body alone lacks x,
// and only x=5 from the options completes it.
TEST_F(Required, TheOptionsBringWhatTheBodyLacks)
{
    record required(kKinds[0], true);
    struct row {
        const char *name;
        const char *options;
        const char *text;
        const char *outcome;
    };
    // The rows keep pointers into this string, so it must be declared before them and outlive
    // them.
    const std::string missing = std::to_string(API_ERR_INVALID_ARGS) + " x missing.";
    const row rows[] = {
        {"JSON body, x in the options", "x=5&format=json", "{\"other\": \"o\"}", "0 "},
        {"form body, x in the options", "x=5", "other=o", "0 "},
        {"neither", "format=json", "{\"other\": \"o\"}", missing.c_str()},
        {"no body, no options", nullptr, "", missing.c_str()},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        holder rec{};
        fresh_request(r.options, r.text);
        api_parse_request(&req, req.request_buf, &rec, &required.info);
        EXPECT_EQ(std::to_string(req.api_error) + " " + (req.error_msg ? req.error_msg : ""),
                  r.outcome);
    }
}

// A record with a required leaf and an array of them.
struct tree {
    // Null when the request has no "one". The required id inside it then does not apply.
    leaf *one;
    int32_t sizeitems;
    leaf *items;
};
// The count must come directly before its array. It has no required flag, so a request without
// items is accepted, as is an empty array.
constexpr api_field_info kTreeFields[] = {
    {"one", offsetof(tree, one), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kLeafInfo},
    {"sizeitems", offsetof(tree, sizeitems), API_TYPE_COUNT, nullptr},
    {"items", offsetof(tree, items), API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kLeafInfo},
};
constexpr api_struct_info kTreeInfo = {"Tree", nullptr, sizeof(tree), 3, kTreeFields};

// Builds n elements, the one at index without lacking its id; -1 leaves none out. For (2, 1) it
// gives {"items": [{"id": 0}, {"name": "n"}]}. The faulty element still has a name, so it is not
// empty.
std::string many_items_json(int n, int without)
{
    std::string out = "{\"items\": [";
    for (int k = 0; k < n; k++) {
        if (k) out += ", ";
        out += k == without ? "{\"name\": \"n\"}" : "{\"id\": " + std::to_string(k) + "}";
    }
    return out + "]}";
}

// The same array as pairs: (2, 1) gives items_0_id=0&items_1_name=n.
std::string many_items_simple(int n, int without)
{
    std::string out;
    for (int k = 0; k < n; k++) {
        if (k) out += "&";
        out +=
            "items_" + std::to_string(k) + (k == without ? "_name=n" : "_id=" + std::to_string(k));
    }
    return out;
}

TEST_F(Required, NestedRecordsAndArrayElementsKeepTheirOwn)
{
    const std::string missing = std::to_string(API_ERR_INVALID_ARGS) + " id missing.";
    struct row {
        const char *name;
        std::string text;
        std::string outcome;
    };
    // One pair such as one_name=x is enough to create the nested record and make its id required.
    // In pairs, items_1_id=1 also creates element 0, which then lacks its id; as items_0_id=0 may
    // still follow, the check can only run at the end of the pairs.
    const row rows[] = {
        {"absent nested record: nothing of it is required", "{}", "0 "},
        {"empty nested record", "{\"one\": {}}", missing},
        {"nested record with its field", "{\"one\": {\"id\": 1}}", "0 "},
        {"nested record in pairs", "one_name=x", missing},
        {"nested record in pairs with its field", "one_name=x&one_id=2", "0 "},
        {"an element without it", "{\"items\": [{\"id\": 1}, {\"name\": \"b\"}]}", missing},
        {"an empty array", "{\"items\": []}", "0 "},
        // The array grows, and moves, while its elements are decoded.
        {"forty elements with it", many_items_json(40, -1), "0 "},
        {"forty elements, the first without it", many_items_json(40, 0), missing},
        {"forty elements, the last without it", many_items_json(40, 39), missing},
        {"forty elements in pairs", many_items_simple(40, -1), "0 "},
        {"forty elements in pairs, one without it", many_items_simple(40, 17), missing},
        {"an element in pairs after a gap", "items_1_id=1", missing},
        {"elements in pairs out of order", "items_1_id=1&items_0_id=0", "0 "},
        {"element given again after the array moved",
         "items_0_name=a&" + many_items_simple(40, -1).substr(0) + "&items_0_name=b", "0 "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tree rec{};
        fresh_request(nullptr, r.text.c_str());
        api_parse_request(&req, req.request_buf, &rec, &kTreeInfo);
        EXPECT_EQ(std::to_string(req.api_error) + " " + (req.error_msg ? req.error_msg : ""),
                  r.outcome);
    }
}

TEST_F(Required, EachDecoderCalledAloneChecksToo)
{
    record required(kKinds[0], true);
    struct row {
        const char *name;
        bool json;
        const char *text;
        const char *outcome;
    };
    const std::string missing = std::to_string(API_ERR_INVALID_ARGS) + " x missing.";
    // A null outcome marks the row whose message is matched only in part. Its text lacks x as
    // well, so both errors would apply there.
    const row rows[] = {
        {"JSON without x", true, "{\"other\": \"o\"}", missing.c_str()},
        {"JSON with x", true, "{\"x\": 1}", "0 "},
        {"pairs without x", false, "other=o", missing.c_str()},
        {"pairs with x", false, "x=1", "0 "},
        // The first error stays: a decoding error is not replaced.
        {"JSON that does not parse", true, "{\"other\": 12x}", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        holder rec{};
        // Passes the decoder the buffer that fresh_request returns instead of the constant text of
        // the row.
        char *text = fresh_request(nullptr, r.text);
        if (r.json)
            JSON_decode_struct(&req, text, &rec, &required.info);
        else
            simple_decode_struct(&req, text, &rec, &required.info, 0);
        std::string outcome =
            std::to_string(req.api_error) + " " + (req.error_msg ? req.error_msg : "");
        if (r.outcome) {
            EXPECT_EQ(outcome, r.outcome);
        } else {
            // The code tells which error won: a bad value gives API_ERR_INVALID_ARG_VAL, a missing
            // field would give API_ERR_INVALID_ARGS.
            EXPECT_EQ(req.api_error, API_ERR_INVALID_ARG_VAL) << outcome;
            EXPECT_NE(outcome.find("String parse error"), std::string::npos) << outcome;
        }
    }
}

} // namespace
