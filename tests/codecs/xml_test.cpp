// XML and SOAP output: the exact documents of faults and records, text
// escaping, and that real parsers (xmllint, Python's xml.etree) accept what
// the encoder writes.
#include "text_records.h"
#include "utf8_rows.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace
{

using tt::text_request;

// The encoder's output is compared with this byte for byte, so indentation and the final newline
// count. The two xsi:nil elements are the members that invalid_args_fault() leaves null, and their
// prefix is why the root declares xmlns:xsi.
constexpr std::string_view kXmlFault =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Fault xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "  <Fault>env:Sender</Fault>\n"
    "  <FaultCode>ter:InvalidArgs</FaultCode>\n"
    "  <FaultSubCode xsi:nil=\"true\"/>\n"
    "  <FaultReason>Invalid argument</FaultReason>\n"
    "  <FaultMsg xsi:nil=\"true\"/>\n"
    "</Fault>\n";

// The same fault in an envelope. Here the envelope binds xsi, so the inner Fault element carries
// no declaration, and its children keep the two-space indentation they have in kXmlFault although
// they sit deeper in the document.
constexpr std::string_view kSoapFault =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope\n"
    " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"\n"
    " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\"\n"
    " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    ">\n"
    "  <SOAP-ENV:Header>\n"
    "  </SOAP-ENV:Header>\n"
    "<SOAP-ENV:Body>\n"
    "<Fault>\n"
    "  <Fault>env:Sender</Fault>\n"
    "  <FaultCode>ter:InvalidArgs</FaultCode>\n"
    "  <FaultSubCode xsi:nil=\"true\"/>\n"
    "  <FaultReason>Invalid argument</FaultReason>\n"
    "  <FaultMsg xsi:nil=\"true\"/>\n"
    "</Fault>\n"
    "</SOAP-ENV:Body>\n"
    "</SOAP-ENV:Envelope>\n";

// The members point at string literals; the casts only satisfy the char * types. Nothing may write
// through the returned record or free its strings.
api__APIFault invalid_args_fault()
{
    // Value initialisation leaves FaultSubCode and FaultMsg null, which the expected documents
    // show as xsi:nil elements.
    api__APIFault f = {};
    f.Fault = const_cast<char *>("env:Sender");
    f.FaultCode = const_cast<char *>("ter:InvalidArgs");
    f.FaultReason = const_cast<char *>("Invalid argument");
    return f;
}

// Adds nothing to text_request; the tests work on the request, reset() and out() they inherit from
// it.
class Xml : public text_request
{
};

// Two ways must lead to the same bytes: handing a filled fault record to api_soap_response, and
// setting only an error code and letting api_gen_error produce the document.
TEST_F(Xml, FaultDocuments)
{
    struct row {
        const char *name;
        uint32_t format;
        bool through_fault_writer; // api_gen_error instead of api_soap_response
        std::string_view expected;
    };
    static constexpr row rows[] = {
        {"xml", API_FORMAT_XML, false, kXmlFault},
        {"soap", API_FORMAT_SOAP, false, kSoapFault},
        {"xml fault writer", API_FORMAT_XML, true, kXmlFault},
        {"soap fault writer", API_FORMAT_SOAP, true, kSoapFault},
        {"other format writes nothing", API_FORMAT_JSON, false, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        req.response_format = r.format;
        api__APIFault fault = invalid_args_fault();
        // This branch does not use the local fault record. Its text comes from the error code
        // alone, so the expected constants also pin the strings the library gives for
        // API_ERR_INVALID_ARGS.
        if (r.through_fault_writer) {
            req.api_error = API_ERR_INVALID_ARGS;
            EXPECT_EQ(api_gen_error(&req), 1);
            EXPECT_EQ(req.api_error, API_ERR_INVALID_ARGS);
        } else {
            // With the JSON format set, this call must leave the output empty: a format it does
            // not serve is no reason to fall back to XML.
            api_soap_response(&req, &fault, &api__APIFault_info, 0, "Fault");
        }
        EXPECT_EQ(out(), r.expected);
    }
}

TEST_F(Xml, TextEscaping)
{
    struct row {
        const char *name;
        const char *text; // null: the null text
        // Counted in bytes and independent of any terminator: "abcdef" with 3 gives "abc", and
        // "a\0b" with 3 still reaches the b. Zero and negative counts give no output, while the
        // null text gives the word null even with a count of 5.
        int32_t len;
        std::string_view expected;
    };
    // Line breaks and tabs are expected as a backslash and a letter, not as character references.
    // Control bytes that XML 1.0 does not allow become U+FFFD. The expected text of the embedded
    // NUL is split into two literals because b is a hex digit and would otherwise be read as part
    // of the escape before it.
    static constexpr row rows[] = {
        {"markup", "<a&b>", 5, "&lt;a&amp;b&gt;"},
        {"quotes", "\"'", 2, "&quot;&apos;"},
        {"line breaks and tab", "a\nb\rc\td", 7, "a\\nb\\rc\\td"},
        {"other control byte", "\x01", 1, "\xEF\xBF\xBD"},
        {"escape byte", "\x1b", 1, "\xEF\xBF\xBD"},
        {"delete is allowed", "\x7f", 1, "\x7f"},
        {"U+FFFE and U+FFFF are no characters", "\xEF\xBF\xBE\xEF\xBF\xBF", 6,
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"utf-8 passes", "\xc3\xa9t\xc3\xa9", 5, "\xc3\xa9t\xc3\xa9"},
        {"count limits the text", "abcdef", 3, "abc"},
        {"embedded NUL", "a\0b", 3,
         "a\xEF\xBF\xBD"
         "b"},
        {"null text", nullptr, 5, "null"},
        {"empty count", "abc", 0, ""},
        {"negative count", "abc", -1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        api_out_str_XML(&req, r.text, r.len);
        EXPECT_EQ(out(), r.expected);
    }
    // The shared texts contain none of the characters that XML escapes, so the expected column
    // serves here as it stands. The view's size is passed as the count.
    for (const auto &r : utf8_rows::kRows) {
        SCOPED_TRACE(r.name);
        reset();
        api_out_str_XML(&req, r.text.data(), static_cast<int32_t>(r.text.size()));
        EXPECT_EQ(out(), r.expected);
    }
}

// Records for the element layouts.
struct Item {
    int32_t a;
    char *b;
};
// Neither field is optional, so a null b is written as an xsi:nil element instead of being left
// out.
constexpr api_field_info kItemFields[] = {
    {"a", offsetof(Item, a), API_TYPE_INT, nullptr},
    {"b", offsetof(Item, b), API_TYPE_STRING, nullptr},
};
// The 2 is the number of rows in kItemFields; it is written by hand and has to change with the
// table.
constexpr api_struct_info kItemInfo = {"Item", nullptr, sizeof(Item), 2, kItemFields};

// Holds one member for each layout the writer knows. The two counts, n and ntags, stand right
// before the pointers they count, here and in kBoxFields.
struct Box {
    int32_t id;      // attribute
    char *label;     // attribute
    int32_t *weight; // optional element
    // Decides how many items elements are written; with 0 there are none, even when items is set.
    int32_t n;
    Item *items;
    int32_t state;
    // No count precedes it, so it is a single record, and a null pointer gives an xsi:nil element.
    Item *single;
    char *secret; // hidden
    int32_t ntags;
    char **tags;
    time_t since; // date-time attribute
};
// The entry with a null name ends the list. Its value 0 is also that of "idle", so only the name
// can mark the end. A state found in no entry, such as 7, is written as "7?".
constexpr api_enum_entry kStates[] = {{0, "idle"}, {1, "busy"}, {0, nullptr}};
// The order of the rows is the order of the elements. Attributes go into the start tag wherever
// their row stands: since is the last row, yet it is written before the first child element.
constexpr api_field_info kBoxFields[] = {
    {"id", offsetof(Box, id), API_TYPE_INT | API_FIELD_ATTRIBUTE, nullptr},
    {"label", offsetof(Box, label), API_TYPE_STRING | API_FIELD_ATTRIBUTE, nullptr},
    {"weight", offsetof(Box, weight), API_TYPE_INT | API_FIELD_OPTIONAL, nullptr},
    {"n", offsetof(Box, n), API_TYPE_COUNT, nullptr},
    {"items", offsetof(Box, items), API_TYPE_STRUCT, &kItemInfo},
    {"state", offsetof(Box, state), API_TYPE_ENUM, kStates},
    {"single", offsetof(Box, single), API_TYPE_STRUCT, &kItemInfo},
    {"secret", offsetof(Box, secret), API_TYPE_STRING | API_FIELD_HIDDEN, nullptr},
    {"ntags", offsetof(Box, ntags), API_TYPE_COUNT, nullptr},
    {"tags", offsetof(Box, tags), API_TYPE_STRINGLIST, nullptr},
    {"since", offsetof(Box, since), API_TYPE_INT | API_SUBTYPE_DATETIME | API_FIELD_ATTRIBUTE,
     nullptr},
};
// The 11 is the number of rows in kBoxFields, counts and hidden fields included.
constexpr api_struct_info kBoxInfo = {"Box", nullptr, sizeof(Box), 11, kBoxFields};

// The first string becomes the prefix of list items, the second the URI that xmlns:dr declares.
constexpr api_namespace kNs = {"dr", "urn:example:doors", "1.0"};
// Differs from kBoxInfo in the namespace alone, so any difference between their outputs comes from
// the namespace.
constexpr api_struct_info kBoxNsInfo = {"Box", &kNs, sizeof(Box), 11, kBoxFields};
// Has a null table and count 0; the writer must then close the element at once, as in "<Empty/>".
constexpr api_struct_info kEmptyInfo = {"Empty", nullptr, 0, 0, nullptr};
// A date-time past 2038 at the place of the record's since field: 2100 where
// time_t holds it, else the last second a 32-bit time_t holds.
constexpr time_t kLateWhen =
    static_cast<time_t>(std::min<int64_t>(4102444800, std::numeric_limits<time_t>::max()));
// Reads the same member as the since row of kBoxFields, but as an element, where the stored number
// is expected instead of a date text. The value must be read as a whole time_t: 4102444800 cut to
// a signed 32-bit integer would come out as -192522496.
constexpr api_field_info kStampFields[] = {
    {"when", offsetof(Box, since), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr}};
// The size is that of Box because the record handed over is a Box, of which this table shows one
// member.
constexpr api_struct_info kStampInfo = {"Stamp", nullptr, sizeof(Box), 1, kStampFields};

// A box with the storage its pointers may refer to. Once a fill function has run, box points into
// this same object, so a copy would still refer to the original's arrays. The texts "x<y" and
// "t&2" need escaping, and the second item has a null string.
struct box_data {
    Box box = {};
    Item items[2] = {{1, const_cast<char *>("x<y")}, {2, nullptr}};
    char *tags[2] = {const_cast<char *>("t1"), const_cast<char *>("t&2")};
    int32_t weight = 9;
};

// Each row starts from a box with id 5 and nothing else but a time, and its fill function sets
// just the members the row is about. Whatever stays null or zero shows how the writer treats
// absent values.
TEST_F(Xml, RecordLayouts)
{
    struct row {
        const char *name;
        // A lambda without captures converts to this pointer type, which lets the table stay
        // constexpr. It takes a reference because the pointers it sets must refer to the caller's
        // object.
        void (*fill)(box_data &);
        const api_struct_info *info;
        uint32_t encode_flags;
        std::string_view expected;
    };
    static constexpr row rows[] = {
        {"attributes, no arrays", [](box_data &d) { d.box.label = const_cast<char *>("L\"1"); },
         &kBoxInfo, 0,
         "<Box id=\"5\"\n label=\"L&quot;1\" since=\"1970-01-01T00:01:40Z\"\n>\n"
         "  <state>idle</state>\n"
         "  <single xsi:nil=\"true\"/>\n"
         "</Box>\n"},
        {"null string attribute is left out", [](box_data &) {}, &kBoxInfo, 0,
         "<Box id=\"5\"\n since=\"1970-01-01T00:01:40Z\"\n>\n"
         "  <state>idle</state>\n"
         "  <single xsi:nil=\"true\"/>\n"
         "</Box>\n"},
        {"two records, an optional value, an unknown enum, a list",
         [](box_data &d) {
             d.box.n = 2;
             d.box.items = d.items;
             d.box.weight = &d.weight;
             // No entry of kStates has this value, so the writer falls back to the number and a
             // question mark.
             d.box.state = 7;
             // Shares the second item with the array. Its null b makes the same nil element appear
             // under both items and single.
             d.box.single = &d.items[1];
             d.box.ntags = 2;
             d.box.tags = d.tags;
         },
         &kBoxInfo, 0,
         "<Box id=\"5\"\n since=\"1970-01-01T00:01:40Z\"\n>\n"
         "  <weight>9</weight>\n"
         "  <items>\n    <a>1</a>\n    <b>x&lt;y</b>\n  </items>\n"
         "  <items>\n    <a>2</a>\n    <b xsi:nil=\"true\"/>\n  </items>\n"
         "  <state>7?</state>\n"
         "  <single>\n    <a>2</a>\n    <b xsi:nil=\"true\"/>\n  </single>\n"
         "  <tags>t1</tags>\n  <tags>t&amp;2</tags>\n"
         "</Box>\n"},
        {"count 0 writes no element and hidden stays hidden",
         [](box_data &d) {
             // The pointer is set but n stays 0, which shows that the count decides and not the
             // pointer.
             d.box.items = d.items;
             d.box.secret = const_cast<char *>("s");
         },
         &kBoxInfo, 0,
         "<Box id=\"5\"\n since=\"1970-01-01T00:01:40Z\"\n>\n"
         "  <state>idle</state>\n"
         "  <single xsi:nil=\"true\"/>\n"
         "</Box>\n"},
        {"hidden shown on request", [](box_data &d) { d.box.secret = const_cast<char *>("s"); },
         &kBoxInfo, API_ENCODE_HIDDEN,
         "<Box id=\"5\"\n since=\"1970-01-01T00:01:40Z\"\n>\n"
         "  <state>idle</state>\n"
         "  <single xsi:nil=\"true\"/>\n"
         "  <secret>s</secret>\n"
         "</Box>\n"},
        {"list items qualified by the namespace prefix",
         [](box_data &d) {
             // Only the list item takes the prefix in the expected text; Box, state and single
             // stay unqualified although they come from the same namespaced table.
             d.box.ntags = 1;
             d.box.tags = d.tags;
         },
         &kBoxNsInfo, 0,
         "<Box id=\"5\"\n since=\"1970-01-01T00:01:40Z\"\n>\n"
         "  <state>idle</state>\n"
         "  <single xsi:nil=\"true\"/>\n"
         "  <dr:tags xmlns:dr=\"urn:example:doors\">t1</dr:tags>\n"
         "</Box>\n"},
        {"record without fields", [](box_data &) {}, &kEmptyInfo, 0, "<Empty/>\n"},
        {"date-time element holds the stored number", [](box_data &) {}, &kStampInfo, 0,
         "<Stamp>\n  <when>%when%</when>\n</Stamp>\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        box_data d;
        d.box.id = 5;
        // The other rows use 100 seconds after the epoch, which is the 1970-01-01T00:01:40Z in
        // their start tags.
        d.box.since = r.info == &kStampInfo ? kLateWhen : 100;
        r.fill(d);
        req.encode_flags = r.encode_flags;
        // Calls the record writer directly, so the output has no XML declaration and the xsi
        // prefix is not bound. The expected texts are therefore fragments, not complete documents.
        xml_encode(&req, &d.box, r.info, 0, r.info->name);
        std::string expected(r.expected);
        // The number depends on the width of time_t, 4102444800 with 64 bits and 2147483647 with
        // 32, so it cannot be part of the constexpr table.
        if (size_t at = expected.find("%when%"); at != std::string::npos)
            expected.replace(at, 6, std::to_string(kLateWhen));
        EXPECT_EQ(out(), expected);
    }
}

TEST_F(Xml, DepthNilAndErrors)
{
    struct row {
        const char *name;
        bool null_record;
        // Each level indents by two spaces, so depth 2 puts four before the element.
        int depth;
        // Null has two meanings: a null record is written under the name NULL, while a real record
        // loses its own tags and keeps its children, still indented one level deeper.
        const char *element;
        int32_t error_before;
        std::string_view expected;
    };
    static constexpr row rows[] = {
        {"null record at depth 2", true, 2, "Item", 0, "    <Item xsi:nil=\"true\"/>\n"},
        {"null record without a name", true, 0, nullptr, 0, "<NULL xsi:nil=\"true\"/>\n"},
        {"record without a name writes only its children", false, 0, nullptr, 0,
         "  <a>3</a>\n  <b>q</b>\n"},
        {"indentation follows the depth", false, 1, "Item", 0,
         "  <Item>\n    <a>3</a>\n    <b>q</b>\n  </Item>\n"},
        {"an error on the request stops the writer", false, 0, "Item", API_ERR_WELL_FORMED, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        Item item = {3, const_cast<char *>("q")};
        // Set after reset() and before the call, so that the writer meets a request that has
        // already failed. It must then add no output at all.
        req.api_error = r.error_before;
        xml_encode(&req, r.null_record ? nullptr : &item, &kItemInfo, r.depth, r.element);
        EXPECT_EQ(out(), r.expected);
    }
}

// A record of another namespace inside a namespaced one, both with lists.
struct Tagged {
    int32_t n;
    char **tags;
};
// The element takes its name from the table, not from the member: this list is written as tag,
// which tells it apart from the door's tags in the expected text.
constexpr api_field_info kTaggedFields[] = {
    {"n", offsetof(Tagged, n), API_TYPE_COUNT, nullptr},
    {"tag", offsetof(Tagged, tags), API_TYPE_STRINGLIST, nullptr},
};
constexpr api_namespace kLockNs = {"lk", "urn:example:locks", "1.0"};
// Has the prefix of kNs but another URI. A writer that compared prefixes alone would take it as
// declared and put the item into the wrong namespace.
constexpr api_namespace kOtherDoorsNs = {"dr", "urn:example:other", "1.0"};
// A prefix without a URI cannot be declared, so the item has to be written without it.
constexpr api_namespace kNoUriNs = {"nu", nullptr, "1.0"};
// This table and the three after it describe the same record and fields and differ only in the
// namespace.
constexpr api_struct_info kTaggedLockInfo = {"Lock", &kLockNs, sizeof(Tagged), 2, kTaggedFields};
constexpr api_struct_info kTaggedSameInfo = {"Lock", &kNs, sizeof(Tagged), 2, kTaggedFields};
constexpr api_struct_info kTaggedOtherInfo = {"Lock", &kOtherDoorsNs, sizeof(Tagged), 2,
                                              kTaggedFields};
constexpr api_struct_info kTaggedNoUriInfo = {"Lock", &kNoUriNs, sizeof(Tagged), 2, kTaggedFields};
// The outer record, always in the kNs namespace; lock has no count before it and is thus a single
// nested record.
struct Door {
    int32_t n;
    char **tags;
    Tagged *lock;
};

// Every prefix an element carries is in scope: the envelope binds the
// service namespace, and an item of any other namespace declares its own.
TEST_F(Xml, EveryPrefixIsDeclared)
{
    struct row {
        const char *name;
        const api_struct_info *lock_info;
        uint32_t format;
        std::string_view door_tag; // the door's list item
        std::string_view lock_tag; // the nested record's list item
    };
    static constexpr row rows[] = {
        {"SOAP, nested record of the same namespace", &kTaggedSameInfo, API_FORMAT_SOAP,
         "  <dr:tags>d</dr:tags>\n", "    <dr:tag>l</dr:tag>\n"},
        {"SOAP, nested record of another namespace", &kTaggedLockInfo, API_FORMAT_SOAP,
         "  <dr:tags>d</dr:tags>\n", "    <lk:tag xmlns:lk=\"urn:example:locks\">l</lk:tag>\n"},
        {"SOAP, the same prefix bound to another URI", &kTaggedOtherInfo, API_FORMAT_SOAP,
         "  <dr:tags>d</dr:tags>\n", "    <dr:tag xmlns:dr=\"urn:example:other\">l</dr:tag>\n"},
        {"SOAP, a prefix without a URI stays off", &kTaggedNoUriInfo, API_FORMAT_SOAP,
         "  <dr:tags>d</dr:tags>\n", "    <tag>l</tag>\n"},
        {"XML declares every prefix", &kTaggedLockInfo, API_FORMAT_XML,
         "  <dr:tags xmlns:dr=\"urn:example:doors\">d</dr:tags>\n",
         "    <lk:tag xmlns:lk=\"urn:example:locks\">l</lk:tag>\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Built anew for each row, because the lock row refers to that row's table. The array must
        // outlive the call that encodes the door.
        const api_field_info door_fields[] = {
            {"n", offsetof(Door, n), API_TYPE_COUNT, nullptr},
            {"tags", offsetof(Door, tags), API_TYPE_STRINGLIST, nullptr},
            {"lock", offsetof(Door, lock), API_TYPE_STRUCT, r.lock_info},
        };
        const api_struct_info door_info = {"Door", &kNs, sizeof(Door), 3, door_fields};
        char d[] = "d", l[] = "l";
        char *door_tags[] = {d};
        char *lock_tags[] = {l};
        Tagged lock = {1, lock_tags};
        Door door = {1, door_tags, &lock};
        reset();
        req.response_format = r.format;
        api_soap_response(&req, &door, &door_info, 0, "Door");
        std::string text = out();
        // Looks for the end of the Door element instead of comparing the whole document, so that
        // one expectation fits both the bare XML and the envelope. The lock element itself carries
        // no prefix in any row.
        EXPECT_NE(text.find(std::string(r.door_tag) + "  <lock>\n" + std::string(r.lock_tag) +
                            "  </lock>\n</Door>\n"),
                  std::string::npos)
            << text;
    }
}

TEST_F(Xml, NamespacedEnvelopeAndNilRoot)
{
    box_data d;
    d.box.id = 1;
    req.response_format = API_FORMAT_SOAP;
    api_soap_response(&req, &d.box, &kBoxNsInfo, 0, "Box");
    std::string soap = out();
    // The service URI is bound twice, to the prefix and as the default namespace, so elements
    // written without a prefix belong to the service as well.
    EXPECT_NE(soap.find(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
                        " xmlns:dr=\"urn:example:doors\"\n xmlns=\"urn:example:doors\">\n"),
              std::string::npos)
        << soap;

    reset();
    req.response_format = API_FORMAT_XML;
    // A null record makes the root itself nil. The root then has to declare xsi in the same tag,
    // since its own xsi:nil attribute uses the prefix.
    api_soap_response(&req, nullptr, &kItemInfo, 0, "Item");
    EXPECT_EQ(out(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Item xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>\n");
}

// What the encoder writes must be well-formed and namespace-well-formed for
// the parsers that clients use.
TEST_F(Xml, RealParsersAccept)
{
    struct row {
        const char *name;
        uint32_t format;
        bool fault;
    };
    static constexpr row rows[] = {
        {"xml fault", API_FORMAT_XML, true},
        {"soap fault", API_FORMAT_SOAP, true},
        {"xml record", API_FORMAT_XML, false},
        {"soap record", API_FORMAT_SOAP, false},
    };
    // xmllint is optional and its check is left out where it is not installed; the python3 check
    // runs in every case.
    bool have_xmllint = access("/usr/bin/xmllint", X_OK) == 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        req.response_format = r.format;
        api__APIFault fault = invalid_args_fault();
        box_data d;
        d.box.id = 4;
        // Puts a less-than sign, an ampersand and both kinds of quotes into an attribute, where a
        // wrong escape would end the value early or break the tag.
        d.box.label = const_cast<char *>("a<b & \"c\" 'd'");
        d.box.n = 2;
        d.box.items = d.items;
        d.box.single = &d.items[0];
        d.box.ntags = 2;
        d.box.tags = d.tags;
        // The SOAP record uses the namespaced table, so the parsers also see the envelope's
        // service namespace; the XML record has no namespace.
        if (r.fault)
            api_soap_response(&req, &fault, &api__APIFault_info, 0, "Fault");
        else
            api_soap_response(&req, &d.box, r.format == API_FORMAT_SOAP ? &kBoxNsInfo : &kBoxInfo,
                              0, "Box");
        std::string doc = out();
        ASSERT_FALSE(doc.empty());
        if (have_xmllint) {
            // xmllint reports namespace errors but still exits with 0.
            std::string said;
            EXPECT_EQ(tt::run_on_file("/usr/bin/xmllint --noout", doc, &said), 0) << doc;
            EXPECT_EQ(said, "") << doc;
        }
        std::string said;
        // ElementTree raises an exception on ill-formed text and on an unbound prefix, which ends
        // python3 with a non-zero status and a traceback in said.
        EXPECT_EQ(tt::run_on_file("python3 -c 'import sys, xml.etree.ElementTree as E; "
                                  "E.parse(sys.argv[1])'",
                                  doc, &said),
                  0)
            << said << doc;
        EXPECT_EQ(said, "") << doc;
    }
}

} // namespace
