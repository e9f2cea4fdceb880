// Built-in descriptors and the generic record operations: deep copy, array
// copy, search and the debug printer.
#include "../codecs/json_records.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace jt;

namespace
{

// What a descriptor row should hold, apart from its offset, which builtin_row keeps in a list of
// its own.
struct field_row {
    const char *name;
    uint32_t type;
    const void *ref;
};

struct builtin_row {
    const char *name;
    const api_struct_info *info;
    const char *type_name;
    uint32_t size;
    std::vector<field_row> fields;
    // Matched to fields by index, without a check of the length, so it needs exactly one offset
    // for each entry of fields. The Google error spells its offsets as multiples of a pointer's
    // size, which also pins the order of its seven members and the absence of padding.
    std::vector<uint32_t> offsets;
};

TEST(BuiltinDescriptors, Tables)
{
    // Type words are given as numbers, so a changed bit in a built-in row shows up even if the
    // header's constants change with it. Rows are compared by position: the error object has two
    // rows named "data", told apart by type, ref and offset, and swapping them fails.
    const builtin_row rows[] = {
        {"fault",
         &api__APIFault_info,
         "api__APIFault",
         sizeof(api__APIFault),
         {{"Fault", 5, nullptr},
          {"FaultCode", 5, nullptr},
          {"FaultSubCode", 5, nullptr},
          {"FaultReason", 5, nullptr},
          {"FaultMsg", 5, nullptr}},
         {offsetof(api__APIFault, Fault), offsetof(api__APIFault, FaultCode),
          offsetof(api__APIFault, FaultSubCode), offsetof(api__APIFault, FaultReason),
          offsetof(api__APIFault, FaultMsg)}},
        {"envelope",
         &api__JSONRPC_info,
         "JSON-RPC",
         sizeof(api__JSONRPC),
         {{"jsonrpc", 0x205, nullptr},
          {"apiVersion", 0x205, nullptr},
          {"context", 0x205, nullptr},
          {"method", 0x205, nullptr},
          {"params", 0x20C, nullptr},
          {"result", 0x20C, nullptr},
          {"data", 0x20C, nullptr},
          {"error", 0x209, &api__JSONRPCError_info},
          {"id", 0x20C, nullptr}},
         {offsetof(api__JSONRPC, jsonrpc), offsetof(api__JSONRPC, apiVersion),
          offsetof(api__JSONRPC, context), offsetof(api__JSONRPC, method),
          offsetof(api__JSONRPC, params), offsetof(api__JSONRPC, result),
          offsetof(api__JSONRPC, data), offsetof(api__JSONRPC, error), offsetof(api__JSONRPC, id)}},
        {"error object",
         &api__JSONRPCError_info,
         "api__JSONRPCError",
         sizeof(api__JSONRPCError),
         {{"code", 2, nullptr},
          {"message", 0x205, nullptr},
          {"data", 0x209, &api__APIFault_info},
          {"data", 0x20C, nullptr},
          {"__sizeerrors", 3, nullptr},
          {"errors", 0x209, &api__GoogleJSONError_info}},
         {offsetof(api__JSONRPCError, code), offsetof(api__JSONRPCError, message),
          offsetof(api__JSONRPCError, data), offsetof(api__JSONRPCError, data_json),
          offsetof(api__JSONRPCError, __sizeerrors), offsetof(api__JSONRPCError, errors)}},
        {"Google error",
         &api__GoogleJSONError_info,
         "api__GoogleJSONError",
         sizeof(api__GoogleJSONError),
         {{"domain", 0x205, nullptr},
          {"reason", 0x205, nullptr},
          {"message", 0x205, nullptr},
          {"location", 0x205, nullptr},
          {"locationType", 0x205, nullptr},
          {"extendedHelp", 0x205, nullptr},
          {"sendReport", 0x205, nullptr}},
         {0, 1 * sizeof(char *), 2 * sizeof(char *), 3 * sizeof(char *), 4 * sizeof(char *),
          5 * sizeof(char *), 6 * sizeof(char *)}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(row.info->name, row.type_name);
        EXPECT_EQ(row.info->ns, nullptr);
        EXPECT_EQ(row.info->size, row.size);
        // Fatal, since the loop below indexes the descriptor's rows up to the expected count and
        // would run past a shorter table.
        ASSERT_EQ(row.info->field_count, static_cast<int32_t>(row.fields.size()));
        for (size_t k = 0; k < row.fields.size(); k++) {
            EXPECT_STREQ(row.info->fields[k].name, row.fields[k].name);
            EXPECT_EQ(row.info->fields[k].type, row.fields[k].type);
            EXPECT_EQ(row.info->fields[k].ref, row.fields[k].ref);
            EXPECT_EQ(row.info->fields[k].offset, row.offsets[k]);
        }
    }
}

// One entry for each case of a copied text: ordinary, null and empty. The casts only satisfy the
// char * type; these are literals, and nothing may write to them.
char *g_list[] = {const_cast<char *>("one"), nullptr, const_cast<char *>("")};
// Shared by the copy, array copy and print tests, which expect the codes 1 and 2 and the model
// "a"; a change here changes their expected results too.
Inner g_recs[] = {{1, const_cast<char *>("a")}, {2, nullptr}};
unsigned char g_bytes[] = {1, 2, 3};
api_blob g_blobs[] = {{g_bytes, 3}, {nullptr, 0}};
int32_t g_oi = 77;

std::string encode(const void *rec, const api_struct_info *info)
{
    // The text is copied into a string before apireq_done ends the request it came from. A null
    // resp_start becomes "", as a std::string must not be built from a null pointer.
    apireq req;
    apireq_init(&req);
    req.encode_flags = API_ENCODE_HIDDEN;
    JSON_encode(&req, rec, info, 0, "");
    std::string text = req.resp_start ? req.resp_start : "";
    apireq_done(&req);
    return text;
}

// Each test gets a pool of its own, and freeing it in TearDown disposes of all copies made in it,
// so the tests free none of them singly. The rows of one test share the pool.
class RecordCopy : public ::testing::Test
{
  protected:
    void SetUp() override { pool = nbmem_new(); }
    void TearDown() override { nbmem_free(pool); }
    nbmem *pool = nullptr;
};

struct copy_row {
    const char *name;
    // Plain function pointers, so the lambdas in kCopies cannot capture anything; their data comes
    // from literals and the globals above. fill starts from a zeroed record and sets only what its
    // row is about.
    void (*fill)(All *);
    void (*check)(const All &src, const All &copy);
};

const copy_row kCopies[] = {
    {"empty text becomes the shared empty text",
     [](All *r) {
         r->s = const_cast<char *>("");
         r->os = const_cast<char *>("x");
     },
     [](const All &src, const All &copy) {
         // EXPECT_EQ on two char pointers compares addresses, not text: an empty text must become
         // nb_empty_string itself, while "x" must have the same text at another address.
         EXPECT_EQ(copy.s, nb_empty_string);
         EXPECT_STREQ(copy.os, "x");
         EXPECT_NE(copy.os, src.os);
     }},
    {"optional array that arrived empty passes on",
     [](All *r) {
         r->recs = static_cast<Inner *>(API_EMPTY_ARRAY);
         r->list = static_cast<char **>(API_EMPTY_ARRAY);
     },
     [](const All &, const All &copy) {
         // The copy must carry the very same marker pointer, with a count of 0, and not a new
         // block of its own.
         EXPECT_EQ(copy.recs, API_EMPTY_ARRAY);
         EXPECT_EQ(copy.n_recs, 0);
         EXPECT_EQ(copy.list, API_EMPTY_ARRAY);
     }},
    {"record array of two is copied deeply",
     [](All *r) {
         r->n_recs = 2;
         r->recs = g_recs;
     },
     [](const All &src, const All &copy) {
         // An ASSERT in a check leaves only that lambda, so the pool check in DeepCopy still runs
         // after it.
         ASSERT_EQ(copy.n_recs, 2);
         ASSERT_NE(copy.recs, src.recs);
         EXPECT_STREQ(copy.recs[0].model, "a");
         EXPECT_NE(copy.recs[0].model, src.recs[0].model);
         // Writing through the copy shows that its text has storage of its own: the source must
         // still read "a" afterwards. The const on copy covers the record, not what its pointers
         // lead to.
         copy.recs[0].model[0] = 'z';
         EXPECT_STREQ(src.recs[0].model, "a");
         EXPECT_EQ(copy.recs[1].code, 2);
     }},
    {"non-optional null record stays null", [](All *) {},
     [](const All &, const All &copy) { EXPECT_EQ(copy.inner, nullptr); }},
    {"lists, boxes and blobs get their own memory",
     [](All *r) {
         r->n_list = 3;
         r->list = g_list;
         r->oi = &g_oi;
         r->blob = {g_bytes, 3};
         r->n_blobs = 2;
         r->blobs = g_blobs;
         r->inner = g_recs;
         r->raw = const_cast<char *>("[1]");
         r->secret = const_cast<char *>("s");
     },
     [](const All &src, const All &copy) {
         EXPECT_NE(copy.list, src.list);
         EXPECT_NE(copy.list[0], src.list[0]);
         EXPECT_EQ(copy.list[1], nullptr);
         EXPECT_EQ(copy.list[2], nb_empty_string);
         EXPECT_NE(copy.oi, src.oi);
         EXPECT_EQ(*copy.oi, 77);
         EXPECT_NE(copy.blob.data, src.blob.data);
         EXPECT_EQ(copy.blob.data[3], 0); // one byte more, zero
         EXPECT_NE(copy.blobs, src.blobs);
         EXPECT_EQ(copy.blobs[1].data, nullptr);
         EXPECT_NE(copy.inner, src.inner);
         EXPECT_NE(copy.raw, src.raw);
     }},
};

TEST_F(RecordCopy, DeepCopy)
{
    for (const auto &row : kCopies) {
        SCOPED_TRACE(row.name);
        // Zeroed, so the pointers a row does not fill are null and its counts are 0.
        All src{};
        row.fill(&src);
        All copy{};
        nb_struct_copy(&copy, &src, &kAllInfo, pool);
        // Comparing the JSON of both records covers the encoded fields that the row's own check
        // does not name. It comes first because a check may change the copy, as the "z" above
        // does.
        EXPECT_EQ(encode(&copy, &kAllInfo), encode(&src, &kAllInfo));
        row.check(src, copy);
        // Checked after each row, so trouble in the pool is reported under the row that caused it.
        EXPECT_EQ(nbmem_check(pool), 0u);
    }
}

TEST_F(RecordCopy, ArrayCopy)
{
    // With a record size of 0 even a count of 2 asks for no bytes, which must give null like a
    // count of 0.
    static const api_struct_info empty = {"Empty", nullptr, 0, 0, nullptr};
    // Two of these pass 2^32 bytes (by 2, where a 32-bit size_t would wrap).
    static const api_struct_info huge = {"Huge", nullptr, 0x80000001u, 0, nullptr};
    struct row {
        const char *name;
        int32_t count;
        const api_struct_info *info;
        bool made;
    };
    // Two records of 0x80000001 bytes make 0x100000002, which 32 bits would cut down to 2, a
    // request that could succeed. g_recs holds just two small records, so the refusal has to come
    // before anything is read.
    const row rows[] = {
        {"two records", 2, &kInnerInfo, true},
        {"count 0", 0, &kInnerInfo, false},
        {"negative count", -1, &kInnerInfo, false},
        {"records of size 0", 2, &empty, false},
        {"more bytes than size_t counts", 2, &huge, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Noted before the call, so that a refused copy can be shown to have made no allocation at
        // all.
        int32_t allocs = pool->allocs;
        auto *copy = static_cast<Inner *>(nb_struct_array_copy(g_recs, r.count, r.info, pool));
        EXPECT_EQ(copy != nullptr, r.made);
        if (r.made) {
            EXPECT_EQ(copy[1].code, 2);
            EXPECT_STREQ(copy[0].model, "a");
        } else {
            EXPECT_EQ(pool->allocs, allocs);
        }
    }
}

TEST(RecordSearch, IndexOf)
{
    static const int32_t values[] = {4, 8, 15, 16, 8};
    // Static, so that the lambda can count without a capture and still convert to a function
    // pointer; it therefore keeps its value between rows and is reset for each.
    static int calls;
    // Returns 0 for equal, in the manner of memcmp, not true.
    auto equal = [](const void *e, const void *k) {
        calls++;
        return *static_cast<const int32_t *>(e) == *static_cast<const int32_t *>(k) ? 0 : 1;
    };
    struct row {
        const char *name;
        int32_t count;
        int32_t key;
        bool null_key;
        int expected;
        int max_calls;
    };
    // Key 8 is at 1 and 4, so the result 1 within 2 calls shows the search stops at the first
    // match. With count 4 the final 8 is out of range and 16 is the last element. The count 0 row
    // looks for 4, which is at index 0, so reading it anyway would show. With a null key a call
    // would dereference null, hence the limit of 0.
    const row rows[] = {
        {"first match wins", 5, 8, false, 1, 2}, {"last element", 4, 16, false, 3, 4},
        {"no match", 5, 42, false, -1, 5},       {"count 0 calls nothing", 0, 4, false, -1, 0},
        {"null key", 5, 4, true, -1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        calls = 0;
        EXPECT_EQ(
            nb_index_of(values, r.count, sizeof values[0], r.null_key ? nullptr : &r.key, equal),
            r.expected);
        EXPECT_LE(calls, r.max_calls);
    }
}

// Runs f with standard output going into a file and returns what it wrote.
template <typename F> std::string capture_stdout(F f)
{
    // Empties the buffer first, or text printed earlier would end up in the file.
    fflush(stdout);
    FILE *tmp = tmpfile();
    // The redirection works on descriptor 1, beneath stdio, so the code under test needs no
    // change; saved keeps the real output for the way back.
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    f();
    // Must come before descriptor 1 is restored, or text still in the buffer would go to the real
    // output and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    // The writes through descriptor 1 moved the file position that tmp shares, so reading starts
    // with a return to the beginning.
    rewind(tmp);
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, tmp)) > 0)
        text.append(chunk, n);
    fclose(tmp);
    return text;
}

TEST(RecordPrint, PrintsJsonAndAnEmptyLine)
{
    struct row {
        const char *name;
        int depth;
        const char *suffix;
        const char *expected;
    };
    // The suffix goes straight after the closing brace, before the line end and the empty line. At
    // depth 21 even the empty line is left out.
    const row rows[] = {
        {"record", 0, "", "{\n  \"code\": 1,\n  \"model\": \"a\"\n}\n\n"},
        {"suffix", 0, ",", "{\n  \"code\": 1,\n  \"model\": \"a\"\n},\n\n"},
        {"too deep prints nothing", 21, "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(capture_stdout([&] { print_struct(g_recs, &kInnerInfo, r.depth, r.suffix); }),
                  r.expected);
    }
}

} // namespace
