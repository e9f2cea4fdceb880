// JSON_decode_struct into a record that uses every type code (with optional,
// attribute, date-time and maxlength variants, nested and self-referring
// records, arrays of records, string lists and blobs).  A text that decodes
// is encoded again; decoding that encoding must give the same text back.
#include "apiutil.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

// Checks that the JSON decoder and encoder settle on a stable text for one record that mixes the
// field types. The entry point passes the input through decode_encode up to three times, feeding
// each encoding to the next round with a fresh request. It stops quietly when a round is refused
// and aborts if the third text differs from the second or the third round fails. Comparing from
// the second text on lets the first round normalise the input. The modes include a negative value
// and a gap up to 9; the null name ends the list, as its value 0 is also "off".
constexpr api_enum_entry kModes[] = {
    {0, "off"}, {1, "on"}, {-1, "unknown"}, {9, "auto"}, {0, nullptr}};

struct Rec;
// Declared ahead of its definition because kRecFields needs its address for child, kids and more,
// while kRecInfo itself needs kRecFields.
extern const api_struct_info kRecInfo;

// Optional scalars are pointers beside their plain twins, such as oi beside i, so null can stand
// for absent. Each n_ member counts the member that follows it.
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
    int32_t n_list;
    char **list;
    int32_t n_olist;
    char **olist;
    int32_t b;
    int32_t *ob;
    double d;
    double *od;
    int64_t l;
    int64_t *ol;
    Rec *child;
    int32_t n_kids;
    Rec *kids;
    int32_t n_more;
    Rec *more;
    api_blob blob;
    api_blob *oblob;
    int32_t n_blobs;
    api_blob *blobs;
    int32_t n_inblobs;
    api_blob inblobs;
    char *raw;
    char *oraw;
    int32_t n_texts;
    char **texts;
    char *hidden;
    // These three are described with bare type codes 0, 1 and 13 instead of a named constant.
    int32_t none0;
    int32_t none1;
    int32_t none13;
};

constexpr uint32_t O = API_FIELD_OPTIONAL;

// Entries are spelled out with offsetof rather than API_FIELD, so its compile-time size check does
// not apply: a member's type and its code must be kept in step by hand. The low limits of 16, 8
// and 6 let short inputs cross them.
constexpr api_field_info kRecFields[] = {
    {"i", offsetof(Rec, i), API_TYPE_INT | API_FIELD_ATTRIBUTE, nullptr},
    {"oi", offsetof(Rec, oi), API_TYPE_INT | O, nullptr},
    {"when", offsetof(Rec, when), API_TYPE_INT | API_SUBTYPE_DATETIME, nullptr},
    {"owhen", offsetof(Rec, owhen), API_TYPE_INT | API_SUBTYPE_DATETIME | O, nullptr},
    {"mode", offsetof(Rec, mode), API_TYPE_ENUM, kModes},
    {"omode", offsetof(Rec, omode), API_TYPE_ENUM | O, kModes},
    {"s", offsetof(Rec, s), API_TYPE_STRING | API_MAXLENGTH(16), nullptr},
    {"os", offsetof(Rec, os), API_TYPE_STRING | O, nullptr},
    {"stamp", offsetof(Rec, stamp), API_TYPE_STRING | API_SUBTYPE_DATETIME, nullptr},
    {"n_list", offsetof(Rec, n_list), API_TYPE_COUNT, nullptr},
    {"list", offsetof(Rec, list), API_TYPE_STRINGLIST | API_MAXLENGTH(8), nullptr},
    {"n_olist", offsetof(Rec, n_olist), API_TYPE_COUNT, nullptr},
    {"olist", offsetof(Rec, olist), API_TYPE_STRINGLIST | O, nullptr},
    {"b", offsetof(Rec, b), API_TYPE_BOOL, nullptr},
    {"ob", offsetof(Rec, ob), API_TYPE_BOOL | O, nullptr},
    {"d", offsetof(Rec, d), API_TYPE_DOUBLE, nullptr},
    {"od", offsetof(Rec, od), API_TYPE_DOUBLE | O, nullptr},
    {"l", offsetof(Rec, l), API_TYPE_INT64, nullptr},
    {"ol", offsetof(Rec, ol), API_TYPE_INT64 | O, nullptr},
    {"child", offsetof(Rec, child), API_TYPE_STRUCT | O, &kRecInfo},
    {"n_kids", offsetof(Rec, n_kids), API_TYPE_COUNT, nullptr},
    {"kids", offsetof(Rec, kids), API_TYPE_STRUCT | O, &kRecInfo},
    {"n_more", offsetof(Rec, n_more), API_TYPE_COUNT, nullptr},
    {"more", offsetof(Rec, more), API_TYPE_STRUCT, &kRecInfo},
    {"blob", offsetof(Rec, blob), API_TYPE_HEXBLOB | API_MAXLENGTH(6), nullptr},
    {"oblob", offsetof(Rec, oblob), API_TYPE_HEXBLOB | O, nullptr},
    {"n_blobs", offsetof(Rec, n_blobs), API_TYPE_COUNT, nullptr},
    {"blobs", offsetof(Rec, blobs), API_TYPE_HEXBLOB | O, nullptr},
    {"n_inblobs", offsetof(Rec, n_inblobs), API_TYPE_COUNT, nullptr},
    {"inblobs", offsetof(Rec, inblobs), API_TYPE_HEXBLOB, nullptr},
    {"raw", offsetof(Rec, raw), API_TYPE_RAWJSON, nullptr},
    {"oraw", offsetof(Rec, oraw), API_TYPE_RAWJSON | O, nullptr},
    {"n_texts", offsetof(Rec, n_texts), API_TYPE_COUNT, nullptr},
    {"texts", offsetof(Rec, texts), API_TYPE_STRING, nullptr},
    {"hidden", offsetof(Rec, hidden), API_TYPE_STRING | API_FIELD_HIDDEN | O, nullptr},
    {"none0", offsetof(Rec, none0), 0, nullptr},
    {"none1", offsetof(Rec, none1), 1, nullptr},
    {"none13", offsetof(Rec, none13), 13, nullptr},
};

constexpr api_struct_info kRecInfo = {"Rec", nullptr, sizeof(Rec),
                                      sizeof kRecFields / sizeof kRecFields[0], kRecFields};

// Decodes a private copy of text; returns the re-encoding, or "" on error.
std::string decode_encode(apireq *req, const char *text, size_t len, bool *ok)
{
    // The input is const and the decoder takes a writable buffer, hence the copy. It is exactly
    // len + 1 bytes, so a read past the NUL leaves the allocation, where a memory checker can
    // notice it.
    char *copy = static_cast<char *>(malloc(len + 1));
    memcpy(copy, text, len);
    copy[len] = '\0';
    req->request_buf = copy;
    req->request_len = static_cast<int32_t>(len);
    // Zeroed first, so members the text does not mention are null or 0 when encoded.
    Rec rec{};
    char *end = JSON_decode_struct(req, copy, &rec, &kRecInfo);
    // The returned position may be at most the NUL: for 5 bytes, copy + 5 passes and copy + 6
    // aborts.
    if (end < copy || end > copy + len) abort();
    std::string out;
    *ok = req->api_error == API_ERR_NONE;
    if (*ok) {
        // Without this flag the hidden member could drop out of the text and escape the
        // comparison.
        req->encode_flags = API_ENCODE_HIDDEN;
        JSON_encode(req, &rec, &kRecInfo, 0, "");
        if (req->api_error != API_ERR_NONE) abort();
        out.assign(req->resp_start, req->resp_end);
        // A deep copy must not trip over anything the decoder left.
        nbmem *pool = nbmem_new();
        // The copy gets a pool of its own, so nbmem_check looks at just what the copying wrote.
        Rec copied{};
        nb_struct_copy(&copied, &rec, &kRecInfo, pool);
        if (nbmem_check(pool) != 0) abort();
        nbmem_free(pool);
    } else if (!req->error_msg && req->api_error != API_ERR_NOMEM) {
        // Running out of memory is the one error allowed to come without a message.
        abort(); // every refusal carries its message
    }
    // Freed only after encoding and copying, since rec may still point into the buffer; out holds
    // its own bytes.
    free(copy);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    apireq req;
    apireq_init(&req);
    // Left unset here because decode_encode stores to it before it returns.
    bool ok;
    std::string first = decode_encode(&req, reinterpret_cast<const char *>(data), size, &ok);
    apireq_done(&req);
    if (!ok) return 0;
    apireq_init(&req);
    // The strings outlive apireq_done, so each round can start from an empty request and carry
    // over nothing but the text.
    std::string second = decode_encode(&req, first.data(), first.size(), &ok);
    apireq_done(&req);
    if (!ok) return 0;
    apireq_init(&req);
    std::string third = decode_encode(&req, second.data(), second.size(), &ok);
    apireq_done(&req);
    // By now the text has been through the encoder twice, so a refusal counts as a failure too,
    // not just a difference.
    if (!ok || third != second) abort();
    return 0;
}
