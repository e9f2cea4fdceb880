// simple_decode_struct into a record that uses every type code (optional,
// attribute, date-time and maxlength variants, nested and self-referring
// records, arrays of records, string lists, text arrays, blobs in the record
// and behind a pointer, a file part with its name), in the pair form and as
// multipart/form-data.  A text that decodes is encoded again; from the
// second round on, decoding and encoding must give the same text back.
#include "apiutil.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

constexpr api_enum_entry kModes[] = {
    {0, "off"}, {1, "on"}, {-1, "unknown"}, {9, "auto"}, {0, nullptr}};

struct Rec;
extern const api_struct_info kRecInfo;

struct Rec {
    int32_t i;
    int32_t *oi;
    time_t when;
    time_t *owhen;
    int32_t mode;
    int32_t *omode;
    char *s;
    char *os;
    char *stamp;
    int32_t nlist;
    char **list;
    int32_t b;
    int32_t *ob;
    double d;
    double *od;
    int64_t l;
    int64_t *ol;
    Rec *child;
    int32_t nkids;
    Rec *kids;
    int32_t nmore;
    Rec *more;
    api_blob file;
    char *filename;
    api_blob *oblob;
    int32_t nblobs;
    api_blob *blobs;
    int32_t ninblobs;
    api_blob inblobs[2];
    char *raw;
    int32_t ntexts;
    char **texts;
    char *hidden;
    char **strange;
    int32_t none0;
    int32_t none13;
};

constexpr uint32_t O = API_FIELD_OPTIONAL;

constexpr api_field_info kRecFields[] = {
    {"i", offsetof(Rec, i), API_TYPE_INT | API_FIELD_ATTRIBUTE, nullptr},
    {"oi", offsetof(Rec, oi), API_TYPE_INT | O, nullptr},
    {"when", offsetof(Rec, when), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr},
    {"owhen", offsetof(Rec, owhen), API_TYPE_INT | API_SUBTYPE_DATETIME | O, nullptr},
    {"mode", offsetof(Rec, mode), API_TYPE_ENUM, kModes},
    {"omode", offsetof(Rec, omode), API_TYPE_ENUM | O, kModes},
    {"s", offsetof(Rec, s), API_TYPE_STRING | API_MAXLENGTH(16), nullptr},
    {"os", offsetof(Rec, os), API_TYPE_STRING | O, nullptr},
    {"stamp", offsetof(Rec, stamp), API_TYPE_STRING | API_SUBTYPE_DATETIME | O, nullptr},
    {"nlist", offsetof(Rec, nlist), API_TYPE_COUNT, nullptr},
    {"list", offsetof(Rec, list), API_TYPE_STRINGLIST | API_MAXLENGTH(8), nullptr},
    {"b", offsetof(Rec, b), API_TYPE_BOOL, nullptr},
    {"ob", offsetof(Rec, ob), API_TYPE_BOOL | O, nullptr},
    {"d", offsetof(Rec, d), API_TYPE_DOUBLE, nullptr},
    {"od", offsetof(Rec, od), API_TYPE_DOUBLE | O, nullptr},
    {"l", offsetof(Rec, l), API_TYPE_INT64, nullptr},
    {"ol", offsetof(Rec, ol), API_TYPE_INT64 | O, nullptr},
    {"child", offsetof(Rec, child), API_TYPE_STRUCT | O, &kRecInfo},
    {"nkids", offsetof(Rec, nkids), API_TYPE_COUNT | API_FIELD_REQUIRED, nullptr},
    {"kids", offsetof(Rec, kids), API_TYPE_STRUCT | O, &kRecInfo},
    {"nmore", offsetof(Rec, nmore), API_TYPE_COUNT, nullptr},
    {"more", offsetof(Rec, more), API_TYPE_STRUCT, &kRecInfo},
    {"file", offsetof(Rec, file), API_TYPE_HEXBLOB | API_MAXLENGTH(64), nullptr},
    {"filename", offsetof(Rec, filename), API_TYPE_STRING | API_FIELD_ATTRIBUTE | O, nullptr},
    {"oblob", offsetof(Rec, oblob), API_TYPE_HEXBLOB | O, nullptr},
    {"nblobs", offsetof(Rec, nblobs), API_TYPE_COUNT, nullptr},
    {"blobs", offsetof(Rec, blobs), API_TYPE_HEXBLOB | O, nullptr},
    {"ninblobs", offsetof(Rec, ninblobs), API_TYPE_COUNT, nullptr},
    {"inblobs", offsetof(Rec, inblobs), API_TYPE_HEXBLOB, nullptr},
    {"raw", offsetof(Rec, raw), API_TYPE_RAWJSON | O, nullptr},
    {"ntexts", offsetof(Rec, ntexts), API_TYPE_COUNT, nullptr},
    {"texts", offsetof(Rec, texts), API_TYPE_STRING, nullptr},
    {"hidden", offsetof(Rec, hidden), API_TYPE_STRING | API_FIELD_HIDDEN | O, nullptr},
    {"strange", offsetof(Rec, strange), API_TYPE_STRINGLIST | O, nullptr},
    {"none0", offsetof(Rec, none0), 0, nullptr},
    {"none13", offsetof(Rec, none13), 13, nullptr},
};

constexpr api_struct_info kRecInfo = {"Rec", nullptr, sizeof(Rec),
                                      sizeof kRecFields / sizeof kRecFields[0], kRecFields};

// The CSV encoder writes every nested record down to five levels even when
// it is null, which for a record that refers to itself three times is a
// very wide table; it sees the nested records as flat ones instead.
constexpr size_t kRecCount = sizeof kRecFields / sizeof kRecFields[0];
constexpr size_t kFlatCount = [] {
    size_t n = 0;
    for (const api_field_info &f : kRecFields)
        n += (f.type & API_TYPE_MASK) != API_TYPE_STRUCT;
    return n;
}();
constexpr std::array<api_field_info, kFlatCount> kFlatFields = [] {
    std::array<api_field_info, kFlatCount> a{};
    size_t n = 0;
    for (const api_field_info &f : kRecFields)
        if ((f.type & API_TYPE_MASK) != API_TYPE_STRUCT) a[n++] = f;
    return a;
}();
constexpr api_struct_info kFlatInfo = {"Flat", nullptr, sizeof(Rec), kFlatCount,
                                       kFlatFields.data()};
constexpr std::array<api_field_info, kRecCount> kCsvFields = [] {
    std::array<api_field_info, kRecCount> a{};
    for (size_t i = 0; i < kRecCount; i++) {
        a[i] = kRecFields[i];
        if (a[i].ref == &kRecInfo) a[i].ref = &kFlatInfo;
    }
    return a;
}();
constexpr api_struct_info kCsvInfo = {"Rec", nullptr, sizeof(Rec), kRecCount, kCsvFields.data()};

// Decodes a private copy of text as the request's text; returns the
// simple-format encoding of the record, or "" when decoding failed.
std::string decode_encode(const char *text, size_t len, bool *ok, bool *date_refused = nullptr)
{
    apireq req;
    apireq_init(&req);
    char *copy = static_cast<char *>(malloc(len + 1));
    memcpy(copy, text, len);
    copy[len] = '\0';
    req.request_buf = copy;
    req.request_len = static_cast<int32_t>(len);
    Rec rec{};
    char *end = simple_decode_struct(&req, copy, &rec, &kRecInfo, 0);
    if (end < copy || end > copy + len) abort();
    std::string out;
    *ok = req.api_error == API_ERR_NONE;
    if (*ok) {
        req.encode_flags = API_ENCODE_HIDDEN;
        simple_encode_wrap(&req, &rec, &kRecInfo, 0, "", "");
        if (req.api_error != API_ERR_NONE) abort();
        out.assign(req.resp_start, req.resp_end);
        // The other encoders walk the same record.
        req.response_format = API_FORMAT_XML;
        req.resp_end = req.resp_start;
        api_soap_response(&req, &rec, &kRecInfo, 0, "Rec");
        req.resp_end = req.resp_start;
        CSV_encode(&req, &rec, &kCsvInfo, 0, "");
        if (req.api_error != API_ERR_NONE) abort();
        nbmem *pool = nbmem_new();
        Rec copied{};
        nb_struct_copy(&copied, &rec, &kRecInfo, pool);
        if (nbmem_check(pool) != nbmem_check(pool)) abort();
        nbmem_free(pool);
    } else if (!req.error_msg && req.api_error != API_ERR_NOMEM) {
        abort(); // every refusal carries its message
    } else if (date_refused) {
        *date_refused = strstr(req.error_msg, "xs:dateTime") != nullptr;
    }
    // Releases count as events too; a damaged block is counted on every
    // walk, so two walks in a row differ only when something was damaged.
    if (nbmem_check(&req.mem) != nbmem_check(&req.mem)) abort();
    apireq_done(&req);
    free(copy);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool ok;
    std::string first = decode_encode(reinterpret_cast<const char *>(data), size, &ok);
    if (!ok) return 0;
    // What the encoder writes always decodes, except a time of day without a
    // date: it is read as a day before 1900, which no date-time text holds.
    bool date_refused = false;
    std::string second = decode_encode(first.data(), first.size(), &ok, &date_refused);
    if (!ok && date_refused) return 0;
    if (!ok) abort();
    std::string third = decode_encode(second.data(), second.size(), &ok);
    if (!ok || third != second) abort();
    return 0;
}
