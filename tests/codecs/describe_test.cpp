// The description writers over tables of our own: a record using every type
// code gives documents the real validators accept and whose schemas accept
// exactly what the JSON encoder writes; a field added to a descriptor shows
// up in both documents; every form key the OpenAPI document names is one the
// simple-format decoder takes; the format tokens are the parser's.
#include "codecs/describe.h"
#include "support/programs.h"
#include "request/request.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

using namespace apiutil;

namespace
{

// Hand-built descriptor tables go to the two description writers, and the text is judged from
// outside the process: it is saved through TempDir, then read by redocly, a node script or a short
// Python script started with run(). The Python scripts print what they find in a fixed layout, so
// the C++ side only compares strings or feeds the printed lines to the decoder. One large record,
// with its tables, is shared by several tests, while a small one is described afresh for each
// table row. Documents must be on disk before a child starts, and a TempDir must outlive the
// children that read from it.
std::string npm_dir()
{
    // A set, non-empty environment variable wins over the path compiled in under the same name, so
    // a built test can be pointed at another source tree.
    const char *env = g_getenv("APIUTIL_SOURCE_DIR");
    return std::string(env && *env ? env : APIUTIL_SOURCE_DIR) + "/tests/npm";
}

using Spawned = apiutil_test::program_result;

Spawned run(const std::vector<std::string> &argv)
{
    return apiutil_test::run_program(argv);
}

// A temporary directory for the documents, removed with its files.
class TempDir
{
  public:
    TempDir()
    {
        gchar *d = g_dir_make_tmp("describe-XXXXXX", nullptr);
        path_ = d ? d : "/tmp";
        // g_dir_make_tmp hands over an allocated string, which can go once path_ holds its copy;
        // g_free accepts null.
        g_free(d);
    }
    ~TempDir()
    {
        // Files go first because rmdir removes only an empty directory. A name written twice
        // stands in the list twice, and the second unlink fails without harm.
        for (const auto &f : files_)
            g_unlink(f.c_str());
        g_rmdir(path_.c_str());
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string file = path_ + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a child started next reads the whole text. Writing a name again replaces the earlier
        // content, which the loops below rely on.
        std::ofstream(file, std::ios::binary) << text;
        files_.push_back(file);
        return file;
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// The first call has no buffer and only measures; the second writes. The size n + 1 is right
// because a std::string of n characters also owns the terminator at data()[n], and the writer puts
// its own NUL there. Comparing both results proves that measuring and writing agree on the length.
std::string openapi(const api_service_description *service, uint32_t flags = 0)
{
    size_t n = api_describe_openapi_text(service, flags, nullptr, 0);
    std::string text(n, '\0');
    EXPECT_EQ(api_describe_openapi_text(service, flags, text.data(), n + 1), n);
    return text;
}

std::string openrpc(const api_service_description *service, uint32_t flags = 0)
{
    // The length excludes the NUL, so the string ends up with exactly the document's characters
    // and no zero byte at its end.
    size_t n = api_describe_openrpc_text(service, flags, nullptr, 0);
    std::string text(n, '\0');
    EXPECT_EQ(api_describe_openrpc_text(service, flags, text.data(), n + 1), n);
    return text;
}

// ------------------------------------------------------------------------
// A record with every type code

const api_enum_entry kModes[] = {{0, "Locked"}, {1, "Open"}, {2, "Locked"}, {0, nullptr}};

struct leaf {
    int32_t x;
};
const api_field_info kLeafFields[] = {{"x", offsetof(leaf, x), API_TYPE_INT, nullptr}};
const api_struct_info kLeafInfo = {"Leaf", nullptr, sizeof(leaf), 1, kLeafFields};

// Each count stands directly before the array it counts: nlist before list, nblobs before blobs,
// nsubs before subs, ntexts before texts. Optional scalars are pointers, so that null can mean
// "not given" while a pointer to 0 is a real value.
struct every {
    int32_t i;
    int32_t *oi;
    // A date-time integer is kept as time_t, not as the int32_t that a plain API_TYPE_INT uses;
    // the subtype bit in the descriptor changes the width of the storage.
    time_t when;
    int32_t nlist;
    char **list;
    int32_t e;
    int32_t *oe;
    char *s;
    char *ds;
    char *ods;
    int32_t b;
    double d;
    int64_t l;
    leaf *sub;
    leaf *osub;
    api_blob blob;
    int32_t nblobs;
    api_blob *blobs;
    char *raw;
    int32_t nsubs;
    leaf *subs;
    int32_t ntexts;
    char **texts;
    char *secret;
    int32_t none;
};

// The field's text is the member's own name, so F(oi, t, r) becomes {"oi", offsetof(every, oi), t,
// r}. Renaming a member therefore renames its JSON and form key as well.
#define F(name, type, ref)                                                                         \
    {                                                                                              \
#name, offsetof(every, name), (type), (ref)                                                \
    }
// Order matters here: a count row applies to the row that follows it. That is what turns the plain
// API_TYPE_STRING of texts into an array of strings, and the struct type of subs into an array of
// records, while sub and osub, with no count before them, are single records. The ref column holds
// the name table for enumerations and the nested descriptor for structs.
const api_field_info kEveryFields[] = {
    F(i, API_TYPE_INT, nullptr),
    F(oi, API_TYPE_INT | API_FIELD_OPTIONAL, nullptr),
    F(when, API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr),
    F(nlist, API_TYPE_COUNT, nullptr),
    F(list, API_TYPE_STRINGLIST | API_MAXLENGTH(8), nullptr),
    F(e, API_TYPE_ENUM, kModes),
    F(oe, API_TYPE_ENUM | API_FIELD_OPTIONAL, kModes),
    F(s, API_TYPE_STRING | API_MAXLENGTH(16), nullptr),
    F(ds, API_TYPE_STRING | API_SUBTYPE_DATETIME, nullptr),
    F(ods, API_TYPE_STRING | API_SUBTYPE_DATETIME | API_FIELD_OPTIONAL, nullptr),
    F(b, API_TYPE_BOOL, nullptr),
    F(d, API_TYPE_DOUBLE, nullptr),
    F(l, API_TYPE_INT64, nullptr),
    F(sub, API_TYPE_STRUCT, &kLeafInfo),
    F(osub, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kLeafInfo),
    F(blob, API_TYPE_HEXBLOB | API_MAXLENGTH(4), nullptr),
    F(nblobs, API_TYPE_COUNT, nullptr),
    F(blobs, API_TYPE_HEXBLOB | API_FIELD_OPTIONAL, nullptr),
    F(raw, API_TYPE_RAWJSON, nullptr),
    F(nsubs, API_TYPE_COUNT, nullptr),
    F(subs, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kLeafInfo),
    F(ntexts, API_TYPE_COUNT, nullptr),
    F(texts, API_TYPE_STRING, nullptr),
    F(secret, API_TYPE_STRING | API_FIELD_HIDDEN, nullptr),
    F(none, 1, nullptr),
};
#undef F
// The first text becomes the prefix of method names, as in every:Echo, and also the document's
// title; the third becomes its version. TwoServicesAtOnePath checks both.
const api_namespace kEveryNs = {"every", "urn:example:every", "2.5"};
const api_struct_info kEveryInfo = {"Every", &kEveryNs, sizeof(every),
                                    sizeof kEveryFields / sizeof kEveryFields[0], kEveryFields};
// Echo uses the record on both sides, so one schema serves both, and Nothing covers an action
// without any record. The row with a null name ends the list.
const api_action_entry kEveryActions[] = {
    {"Echo", &kEveryInfo, &kEveryInfo, nullptr},
    {"Nothing", nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const api_action_table kEveryTable = {&kEveryNs, kEveryActions};
const api_action_table *const kEveryTables[] = {&kEveryTable, nullptr};
// The path ends in a slash here, while other tests use "/svc" and "/api/two" without one. All give
// a single slash before the action: /api/every/Echo, /svc/Put, /api/two/Echo.
const api_service_description kEveryService = {"/api/every/", kEveryTables};

// Encodes one record as the server would and returns the text. The flags are set after
// apireq_init, so that initialising cannot reset them, and before JSON_encode, which has to see
// them.
std::string encode(const every &rec, uint32_t flags)
{
    apireq req;
    apireq_init(&req);
    req.encode_flags = flags;
    JSON_encode(&req, &rec, &kEveryInfo, 0, "");
    // The text is copied out before apireq_done gives up the request's memory. If nothing was
    // written the result is empty, and the loop over the rows stops on that.
    std::string text = req.resp_start ? std::string(req.resp_start, req.resp_end) : "";
    apireq_done(&req);
    return text;
}

TEST(Describe, EveryTypeCodeValidatesAndMatchesWhatTheEncoderWrites)
{
    // FAIL leaves the test at once, so a machine without the validators reports a failure instead
    // of a pass that checked nothing.
    if (!g_file_test((npm_dir() + "/node_modules/.bin/redocly").c_str(), G_FILE_TEST_EXISTS))
        FAIL() << "the validators are missing: run scripts/deps.sh";
    TempDir dir;
    std::string api = dir.write("openapi.json", openapi(&kEveryService));
    std::string rpc = dir.write("openrpc.json", openrpc(&kEveryService));
    // This third document is written with hidden fields described; it is needed to judge the
    // records encoded with the same flag.
    std::string api_hidden =
        dir.write("openapi-hidden.json", openapi(&kEveryService, API_ENCODE_HIDDEN));

    Spawned lint = run({npm_dir() + "/node_modules/.bin/redocly", "lint", "--format=stylish", api});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    Spawned lint_hidden =
        run({npm_dir() + "/node_modules/.bin/redocly", "lint", "--format=stylish", api_hidden});
    EXPECT_EQ(lint_hidden.status, 0) << lint_hidden.out << lint_hidden.err;
    Spawned rpc_check = run({"node", npm_dir() + "/describe-check.js", "openrpc", rpc});
    EXPECT_EQ(rpc_check.status, 0) << rpc_check.out << rpc_check.err;

    every zero{};
    char a[] = "a", quote[] = "say \"hi\"/", when[] = "2024-02-29T12:00:00Z";
    char *list[] = {a, nullptr};
    // The last byte is zero, so only the length can say where the data ends. The second blob in
    // the array below has no data at all.
    unsigned char bytes[] = {0x0a, 0xff, 0x00};
    api_blob blobs[] = {{bytes, 3}, {nullptr, 0}};
    leaf leaves[] = {{1}, {-2}};
    int32_t seven = 7, open = 1;
    char raw[] = "{\"a\": [1, null]}";
    char empty[] = "";
    every full{};
    // INT32_MIN here and INT64_MAX further down sit exactly on the bounds the schemas give, so a
    // bound that excluded its own limit would refuse this record.
    full.i = INT32_MIN;
    full.oi = &seven;
    full.when = 86400;
    full.nlist = 2;
    full.list = list;
    full.e = 1;
    full.oe = &open;
    full.s = quote;
    full.ds = when;
    // An optional date-time holding an empty text: whatever the encoder makes of it has to satisfy
    // the schema, since this record is expected to be valid.
    full.ods = empty;
    // Not 0 or 1 on purpose. The schema admits only a JSON boolean, so a 5 written through as a
    // number would be refused.
    full.b = 5;
    full.d = -1.25;
    full.l = INT64_MAX;
    full.sub = &leaves[0];
    full.osub = &leaves[1];
    full.blob = {bytes, 2};
    full.nblobs = 2;
    full.blobs = blobs;
    full.raw = raw;
    full.nsubs = 2;
    full.subs = leaves;
    full.ntexts = 2;
    full.texts = list;
    full.secret = a;
    // The copy is shallow: both records share the same texts, leaves and boxed values, and only
    // the members assigned below differ.
    every empties = full;
    empties.nlist = 0;
    empties.list = nullptr;
    empties.nblobs = 0;
    // API_EMPTY_ARRAY marks an optional array that is given but empty, as opposed to null, which
    // leaves it out. The list above is not optional, so a count of 0 with a null pointer is enough
    // there.
    empties.blobs = static_cast<api_blob *>(API_EMPTY_ARRAY);
    empties.nsubs = 0;
    empties.subs = static_cast<leaf *>(API_EMPTY_ARRAY);
    empties.ods = when;
    empties.blob = {nullptr, 0};
    empties.e = 9; // no row: written as "9?"

    struct Row {
        const char *name;
        const every *rec;
        uint32_t flags;
        const std::string *doc;
        bool valid;
    };
    // The last two rows encode the same record with the same flag and differ only in the document
    // that judges it. The schema without the hidden member must refuse the extra key, which shows
    // that it does not let unknown members pass.
    const Row rows[] = {
        {"all zero: nulls, optionals left out", &zero, 0, &api, true},
        {"every member set", &full, 0, &api, true},
        {"empty arrays, a blob without data", &empties, 0, &api, false},
        {"hidden member written, described", &full, API_ENCODE_HIDDEN, &api_hidden, true},
        {"hidden member written, not described", &full, API_ENCODE_HIDDEN, &api, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = encode(*row.rec, row.flags);
        ASSERT_FALSE(text.empty());
        // The encoded record is spliced in without quotes because it is JSON already. The row's
        // name goes in unescaped, so it must contain no quote or backslash.
        std::string checks = "[{\"label\": \"" + std::string(row.name) +
                             "\", \"schema\": \"Every\", \"instance\": " + text + "}]";
        std::string file = dir.write("checks.json", checks);
        Spawned r = run({"node", npm_dir() + "/describe-check.js", "instances", *row.doc, file});
        // Both directions count: a record expected to be refused fails the test when the validator
        // accepts it.
        EXPECT_EQ(r.status == 0, row.valid) << text << r.out << r.err;
    }
    // Only the enumeration without a row makes the third record invalid.
    empties.e = 0;
    std::string file = dir.write("checks.json", "[{\"label\": \"empties\", \"schema\": \"Every\", "
                                                "\"instance\": " +
                                                    encode(empties, 0) + "}]");
    Spawned r = run({"node", npm_dir() + "/describe-check.js", "instances", api, file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Every key the form schemas name (patterns with index 0) is one the
// simple-format decoder takes into the record.
TEST(Describe, FormKeysAreTheDecodersKeys)
{
    TempDir dir;
    std::string api = dir.write("openapi.json", openapi(&kEveryService));
    // Prints one key=value line per form key, with a value that suits the key's type; AB serves
    // both as text and as a pair of hex digits. A pattern loses its first and last character, then
    // its optional index group, and each remaining index becomes 0, so ^subs_[0-9]+_x$ would yield
    // subs_0_x. The optional group has to go first, or the next replacement would change the
    // digits inside it and leave brackets in the key.
    static constexpr char script[] = R"(import json, re, sys
d = json.load(open(sys.argv[1]))
body = d['paths']['/api/every/Echo']['post']['requestBody']['content'][sys.argv[2]]['schema']
def value(s):
    if 'items' in s: s = s['items']
    t = s.get('type')
    if 'enum' in s: return s['enum'][0]
    if s.get('format') == 'date-time': return '2020-01-01T00:00:00Z'
    return {'integer': '1', 'boolean': 'true', 'number': '1.5'}.get(t, 'AB')
keys = []
for k, s in body.get('properties', {}).items():
    keys.append((k, value(s)))
for p, s in body.get('patternProperties', {}).items():
    k = p[1:-1].replace('(_[0-9]+)?', '').replace('[0-9]+', '0').replace('\\', '')
    keys.append((k, value(s)))
print('\n'.join(k + '=' + v for k, v in keys))
)";
    for (const char *type : {"application/x-www-form-urlencoded", "multipart/form-data"}) {
        SCOPED_TRACE(type);
        Spawned r = run({"python3", "-c", script, api, type});
        ASSERT_EQ(r.status, 0) << r.err;
        // Nested keys and indexed keys are both there.
        EXPECT_NE(r.out.find("sub_x=1\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("subs_0_x=1\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("list_0=AB\n"), std::string::npos) << r.out;
        // The document was written without API_ENCODE_HIDDEN, so the hidden member must not appear
        // as a form key either.
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
        gchar **lines = g_strsplit(r.out.c_str(), "\n", -1);
        for (gchar **l = lines; *l; ++l) {
            // The printed text ends in a newline, so splitting leaves an empty last piece that is
            // no key.
            if (!**l) continue;
            SCOPED_TRACE(*l);
            apireq req;
            apireq_init(&req);
            // Each line gets a fresh request and record, so one refused key cannot mask another.
            // The decoder takes writable text, hence the copy.
            std::string text = *l;
            every rec{};
            simple_decode_struct(&req, text.data(), &rec, &kEveryInfo, 0);
            EXPECT_EQ(req.api_error, API_ERR_NONE) << (req.error_msg ? req.error_msg : "");
            apireq_done(&req);
        }
        g_strfreev(lines);
    }
}

// ------------------------------------------------------------------------
// A field added to a small descriptor

struct small {
    char *id;
    int32_t n;
    // No object of this struct is made; only its offsets and size are used. The field called
    // "added" is placed on this pointer, on value or on wide, whichever has the storage its type
    // needs.
    void *added;
    int32_t value;
    int64_t wide;
};

// The three texts are the first three lines the script prints, so they follow Python's spelling:
// "True True" is the record's required list, then the parameter. A schema of "absent" also means
// that the parameter list holds id alone.
struct AddedRow {
    const char *name;
    api_field_info field;
    const char *schema;   // the JSON schema of "added", compact with sorted keys
    const char *required; // whether it is required in JSON and as a parameter
    const char *form;     // form keys naming it
};

// Being required follows API_FIELD_REQUIRED alone: the boolean that is both optional and required
// gives True True, while the integer with neither flag gives False False. In a form a nested
// record is flattened, so its member x appears as added_x. The enumeration lists Locked once,
// though two values in kModes bear that name.
constexpr AddedRow kAdded[] = {
    {"required integer",
     {"added", offsetof(small, value), API_TYPE_INT | API_FIELD_REQUIRED, nullptr},
     R"({"maximum":2147483647,"minimum":-2147483648,"type":"integer"})",
     "True True",
     "added"},
    {"integer without the flag",
     {"added", offsetof(small, value), API_TYPE_INT, nullptr},
     R"({"maximum":2147483647,"minimum":-2147483648,"type":"integer"})",
     "False False",
     "added"},
    {"optional boolean",
     {"added", offsetof(small, added), API_TYPE_BOOL | API_FIELD_OPTIONAL, nullptr},
     R"({"type":"boolean"})",
     "False False",
     "added"},
    {"required optional boolean",
     {"added", offsetof(small, added), API_TYPE_BOOL | API_FIELD_OPTIONAL | API_FIELD_REQUIRED,
      nullptr},
     R"({"type":"boolean"})",
     "True True",
     "added"},
    {"64-bit integer",
     {"added", offsetof(small, wide), API_TYPE_INT64 | API_FIELD_REQUIRED, nullptr},
     R"({"maximum":9223372036854775807,"minimum":-9223372036854775808,"type":"integer"})",
     "True True",
     "added"},
    {"text with a maximum length",
     {"added", offsetof(small, added), API_TYPE_STRING | API_MAXLENGTH(5) | API_FIELD_REQUIRED,
      nullptr},
     R"({"maxLength":5,"type":["string","null"]})",
     "True True",
     "added"},
    {"enumeration",
     {"added", offsetof(small, value), API_TYPE_ENUM | API_FIELD_REQUIRED, kModes},
     R"({"enum":["Locked","Open"],"type":"string"})",
     "True True",
     "added"},
    {"date-time integer",
     {"added", offsetof(small, wide), API_TYPE_INT | API_SUBTYPE_DATETIME | API_FIELD_REQUIRED,
      nullptr},
     R"({"format":"date-time","type":"string"})",
     "True True",
     "added"},
    {"nested record",
     {"added", offsetof(small, added), API_TYPE_STRUCT | API_FIELD_REQUIRED, &kLeafInfo},
     R"({"anyOf":[{"$ref":"#/components/schemas/Leaf"},{"type":"null"}]})",
     "True True",
     "added_x"},
    {"optional blob",
     {"added", offsetof(small, added), API_TYPE_HEXBLOB | API_FIELD_OPTIONAL, nullptr},
     R"({"pattern":"^([0-9A-F]{2})*$","type":["string","null"]})",
     "False False",
     "added"},
    {"raw JSON",
     {"added", offsetof(small, added), API_TYPE_RAWJSON | API_FIELD_REQUIRED, nullptr},
     R"({"description":"Any JSON value, passed on as it stands."})",
     "True True",
     "added"},
    {"text without the flag",
     {"added", offsetof(small, added), API_TYPE_STRING, nullptr},
     R"({"type":["string","null"]})",
     "False False",
     "added"},
    {"hidden text",
     {"added", offsetof(small, added), API_TYPE_STRING | API_FIELD_HIDDEN, nullptr},
     "absent",
     "False False",
     ""},
    {"code without a value",
     {"added", offsetof(small, value), 13, nullptr},
     "absent",
     "False False",
     ""},
};

TEST(Describe, AFieldAddedToADescriptorShowsUpInBothDocuments)
{
    TempDir dir;
    // An empty schema object would also print as absent, because Python treats it as false; the
    // raw JSON row shows only because its schema has a description. Form keys are matched by
    // prefix so that added_x is found too.
    static constexpr char script[] = R"(import json, sys
a = json.load(open(sys.argv[1]))
r = json.load(open(sys.argv[2]))
rec = a['components']['schemas']['Small']
s = rec['properties'].get('added')
print(json.dumps(s, sort_keys=True, separators=(',', ':')) if s else 'absent')
params = r['methods'][0]['params']
print('added' in rec.get('required', []),
      any(p['name'] == 'added' and p['required'] for p in params))
form = a['paths']['/svc/Put']['post']['requestBody']['content']
form = form['application/x-www-form-urlencoded']['schema']['properties']
print(' '.join(k for k in form if k.startswith('added')))
print([p['name'] for p in params])
)";
    for (const AddedRow &row : kAdded) {
        SCOPED_TRACE(row.name);
        // The descriptors live on the stack for one turn of the loop, long enough because both
        // documents are complete text before the turn ends.
        const api_field_info fields[] = {
            {"id", offsetof(small, id), API_TYPE_STRING, nullptr},
            row.field,
        };
        const api_struct_info info = {"Small", nullptr, sizeof(small), 2, fields};
        const api_action_entry actions[] = {{"Put", &info, &info, nullptr},
                                            {nullptr, nullptr, nullptr, nullptr}};
        const api_action_table table = {nullptr, actions};
        const api_action_table *const tables[] = {&table, nullptr};
        const api_service_description service = {"/svc", tables};
        std::string a = dir.write("a.json", openapi(&service));
        std::string r = dir.write("r.json", openrpc(&service));
        Spawned out = run({"python3", "-c", script, a, r});
        ASSERT_EQ(out.status, 0) << out.err;
        bool shown = std::string(row.schema) != "absent";
        std::string want = std::string(row.schema) + "\n" + row.required + "\n" + row.form + "\n" +
                           (shown ? "['id', 'added']" : "['id']") + "\n";
        EXPECT_EQ(out.out, want);
    }
}

// A count flagged API_FIELD_REQUIRED makes the array after it required, in
// the record's schema and as a parameter; the count itself never shows.
TEST(Describe, ARequiredCountMakesItsArrayRequired)
{
    TempDir dir;
    static constexpr char script[] = R"(import json, sys
a = json.load(open(sys.argv[1]))
r = json.load(open(sys.argv[2]))
rec = a['components']['schemas']['Small']
params = r['methods'][0]['params']
print(rec.get('required', []), [(p['name'], p['required']) for p in params])
)";
    struct row {
        const char *name;
        uint32_t count_type;
        const char *expected;
    };
    constexpr row kRows[] = {
        {"flagged count", API_TYPE_COUNT | API_FIELD_REQUIRED,
         "['id', 'added'] [('id', True), ('added', True)]\n"},
        {"count without the flag", API_TYPE_COUNT, "['id'] [('id', True), ('added', False)]\n"},
    };
    for (const row &r : kRows) {
        SCOPED_TRACE(r.name);
        // The flag sits on the count, never on the array row, so the array can be required only if
        // the writers carry the flag over. The id field is always required, as a fixed point in
        // both results.
        const api_field_info fields[] = {
            {"id", offsetof(small, id), API_TYPE_STRING | API_FIELD_REQUIRED, nullptr},
            {"n", offsetof(small, n), r.count_type, nullptr},
            {"added", offsetof(small, added), API_TYPE_STRINGLIST, nullptr},
        };
        const api_struct_info info = {"Small", nullptr, sizeof(small), 3, fields};
        const api_action_entry actions[] = {{"Put", &info, &info, nullptr},
                                            {nullptr, nullptr, nullptr, nullptr}};
        const api_action_table table = {nullptr, actions};
        const api_action_table *const tables[] = {&table, nullptr};
        const api_service_description service = {"/svc", tables};
        std::string a = dir.write("a.json", openapi(&service));
        std::string rp = dir.write("r.json", openrpc(&service));
        Spawned out = run({"python3", "-c", script, a, rp});
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.out, r.expected);
    }
}

// The format= option lists exactly the parser's tokens.
TEST(Describe, FormatTokensAreTheParsers)
{
    // Indexed by format code, with room for the highest one. The first loop proves that each
    // listed token parses to its code, the second that no code from API_FORMAT_SIMPLE upwards
    // lacks a token.
    bool codes[API_FORMAT_GOOGLEJSON + 1] = {};
    for (int i = 0; i < kDescribeFormatTokenCount; i++) {
        const describe_format_token &row = kDescribeFormatTokens[i];
        SCOPED_TRACE(row.token);
        EXPECT_EQ(static_cast<uint32_t>(api_format_token(row.token)), row.code);
        // This has to come before the assignment below, which uses the code as an index.
        ASSERT_LE(row.code, static_cast<uint32_t>(API_FORMAT_GOOGLEJSON));
        codes[row.code] = true;
    }
    for (uint32_t code = API_FORMAT_SIMPLE; code <= API_FORMAT_GOOGLEJSON; code++)
        EXPECT_TRUE(codes[code]) << "no token for format " << code;
}

// The caller's buffer gets a truncated, terminated copy and the full length.
TEST(Describe, CallersBufferIsFilledLikeSnprintf)
{
    std::string whole = openapi(&kEveryService);
    ASSERT_GT(whole.size(), 100u);
    char small_buf[17];
    // Filling with x first means the terminator can only come from the writer: 17 bytes must end
    // up as 16 characters and a NUL at index 16.
    memset(small_buf, 'x', sizeof small_buf);
    EXPECT_EQ(api_describe_openapi_text(&kEveryService, 0, small_buf, sizeof small_buf),
              whole.size());
    EXPECT_EQ(std::string(small_buf), whole.substr(0, 16));
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(whole.rfind("{\n  \"openapi\": \"3.1.0\",\n", 0), 0u);
    EXPECT_EQ(whole.back(), '\n');
}

} // namespace

// Two services at one path: the first one's actions need no namespace, the
// second one's carry namespace=, and an action name both have is one
// OpenAPI operation (the first service's) but two OpenRPC methods.
TEST(Describe, TwoServicesAtOnePath)
{
    if (!g_file_test((npm_dir() + "/node_modules/.bin/redocly").c_str(), G_FILE_TEST_EXISTS))
        FAIL() << "the validators are missing: run scripts/deps.sh";
    static const api_namespace other_ns = {"other", "urn:example:other", "3"};
    // Echo clashes on purpose with the action in kEveryTable and uses another record; Ping exists
    // only here.
    static const api_action_entry other_actions[] = {
        {"Echo", &kLeafInfo, &kLeafInfo, nullptr},
        {"Ping", nullptr, &kLeafInfo, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    static const api_action_table other = {&other_ns, other_actions};
    // The order decides the outcome: the first table gives the document its title and version, and
    // its actions go without a namespace parameter.
    static const api_action_table *const tables[] = {&kEveryTable, &other, nullptr};
    const api_service_description service = {"/api/two", tables};
    TempDir dir;
    std::string api = dir.write("openapi.json", openapi(&service));
    std::string rpc = dir.write("openrpc.json", openrpc(&service));
    Spawned lint = run({npm_dir() + "/node_modules/.bin/redocly", "lint", "--format=stylish", api});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    Spawned rpc_check = run({"node", npm_dir() + "/describe-check.js", "openrpc", rpc});
    EXPECT_EQ(rpc_check.status, 0) << rpc_check.out << rpc_check.err;

    static constexpr char script[] = R"(import json, sys
a = json.load(open(sys.argv[1]))
r = json.load(open(sys.argv[2]))
for path, item in a['paths'].items():
    op = item['post']
    ns = [p['schema'].get('const') for p in op['parameters'] if p['name'] == 'namespace']
    print(path, op['operationId'], ns)
print([m['name'] for m in r['methods']])
print(a['info']['title'], a['info']['version'], [t['name'] for t in a['tags']])
)";
    Spawned out = run({"python3", "-c", script, api, rpc});
    ASSERT_EQ(out.status, 0) << out.err;
    // The path /api/two/Echo appears once and belongs to every, while other:Echo survives only
    // among the method names. Ping alone carries the constant namespace other.
    EXPECT_EQ(out.out, "/api/two/Echo every:Echo []\n"
                       "/api/two/Nothing every:Nothing []\n"
                       "/api/two/Ping other:Ping ['other']\n"
                       "['every:Echo', 'every:Nothing', 'other:Echo', 'other:Ping']\n"
                       "every 2.5 ['every', 'other']\n");
}
