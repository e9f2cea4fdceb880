/* libapiutil: publish and call HTTP APIs of named actions from GLib daemons.
 *
 * This is the whole public contract of libapiutil.so.0: plain C records,
 * codes with fixed values and function-pointer types.  It is valid C11 and
 * C++17 and includes only system headers and <glib.h>.
 *
 * Ownership in one paragraph: every byte a request allocates comes from the
 * request's pool (apireq.mem) and is released with the request; decoded
 * records point into the request text and pool and must be copied out
 * (nb_struct_copy) to outlive it.  Descriptors, action tables and the transfer
 * path table are read-only data shared by all threads.
 */
#ifndef APIUTIL_H
#define APIUTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <glib.h>

#ifdef __cplusplus
#include <type_traits>
#endif

/* Date-time fields of records are time_t: a caller built with another width
 * than the library's would lay its records out differently.  The library's
 * time_t is 64 bits: on 32-bit glibc targets it is built with -D_TIME_BITS=64
 * -D_FILE_OFFSET_BITS=64, and pkg-config --cflags apiutil and the CMake
 * target apiutil::apiutil pass those flags on.  A library configured with a
 * 32-bit time_t (APIUTIL_TIME64=OFF, or a C library without the wide one)
 * passes -DAPIUTIL_TIME32 instead. */
#ifdef APIUTIL_TIME32
#define APIUTIL_TIME_T_SIZE 4
#else
#define APIUTIL_TIME_T_SIZE 8
#endif
#define APIUTIL_TIME_T_MISMATCH                                                                    \
    "time_t differs in width from the time_t of libapiutil: build with the flags of "              \
    "pkg-config --cflags apiutil, or link the CMake target apiutil::apiutil"
#ifdef __cplusplus
static_assert(sizeof(time_t) == APIUTIL_TIME_T_SIZE, APIUTIL_TIME_T_MISMATCH);
#else
_Static_assert(sizeof(time_t) == APIUTIL_TIME_T_SIZE, APIUTIL_TIME_T_MISMATCH);
#endif
#undef APIUTIL_TIME_T_MISMATCH

#ifdef __cplusplus
extern "C" {
#endif

#if defined(APIUTIL_BUILDING)
#define API_EXPORT __attribute__((visibility("default")))
#else
#define API_EXPORT
#endif

/* ======================================================================== */
/* The daemon author's interface, in the order of the README                */
/* ======================================================================== */

/* ------------------------------------------------------------------------ */
/* Records and their descriptors: how each record of an API is described    */
/* ------------------------------------------------------------------------ */
/* Type words of field descriptors: a type code OR-ed with flags. */
enum {
    API_TYPE_INT = 2,
    API_TYPE_COUNT = 3,
    API_TYPE_ENUM = 4,
    API_TYPE_STRING = 5,
    API_TYPE_STRINGLIST = 6,
    API_TYPE_BOOL = 7,
    API_TYPE_DOUBLE = 8,
    API_TYPE_STRUCT = 9,
    API_TYPE_INT64 = 10,
    API_TYPE_HEXBLOB = 11,
    API_TYPE_RAWJSON = 12
};

/* Flags of a type word.  ATTRIBUTE: the field is an XML attribute (and
 * "@name" names it in JSON and simple input too).  OPTIONAL: the value is
 * reached through a pointer, null when absent (see the storage table below).
 * HIDDEN: encoders leave the field out unless encode_flags has
 * API_ENCODE_HIDDEN.  REQUIRED: every decoder refuses a record without the
 * field, in every format: API_ERR_INVALID_ARGS with "<name> missing." (the
 * field may come in the options text or the body; a nested record or array
 * element is held to its own required fields when it is there at all); on a
 * count, the array after it is the field required.  A field without the flag
 * that does not come keeps what the record held (zero, for the records the
 * library decodes into), and the descriptions list as required exactly the
 * fields flagged. */
#define API_TYPE_MASK 0xffu
#define API_FIELD_ATTRIBUTE 0x100u
#define API_FIELD_OPTIONAL 0x200u
#define API_FIELD_HIDDEN 0x800u
#define API_SUBTYPE_SHIFT 16
#define API_SUBTYPE_MASK 0xf0000u
#define API_SUBTYPE_DATETIME 0x10000u
#define API_FIELD_REQUIRED 0x100000u
#define API_MAXLENGTH_SHIFT 21
#define API_MAXLENGTH(n) ((uint32_t)(n) << API_MAXLENGTH_SHIFT)
#define API_FIELD_MAXLENGTH(type) ((uint32_t)(type) >> API_MAXLENGTH_SHIFT)

/* Stored in an optional array field whose array arrived present and empty.
 * Never dereferenced. */
#define API_EMPTY_ARRAY ((void *)0xB10DECAFu)

typedef struct api_namespace {
    const char *prefix;  /* service prefix, also the SOAP namespace prefix */
    const char *uri;     /* namespace URI */
    const char *version; /* API version text (Google-JSON apiVersion) */
} api_namespace;

typedef struct api_field_info {
    const char *name;
    uint32_t offset; /* byte offset of the field's storage in the record */
    uint32_t type;   /* type code | flags | subtype | API_MAXLENGTH(n) */
    const void *ref; /* enum table or nested api_struct_info, else null */
} api_field_info;

typedef struct api_struct_info {
    const char *name;
    const api_namespace *ns; /* may be null */
    uint32_t size;           /* record size in bytes */
    int32_t field_count;
    const api_field_info *fields;
} api_struct_info;

typedef struct api_blob {
    unsigned char *data;
    uint32_t len;
} api_blob;

/* One row of an enumeration table; the table ends with a null name. */
typedef struct api_enum_entry {
    int32_t value;
    const char *name;
} api_enum_entry;

/* How a field is stored in its record, by type code:
 *   API_TYPE_INT       int32_t (with API_SUBTYPE_DATETIME: time_t)
 *   API_TYPE_COUNT     int32_t, never boxed: the number of elements of the
 *                      array field that follows it
 *   API_TYPE_ENUM      int32_t, a value of the ref table
 *   API_TYPE_BOOL      int32_t, 0 or 1
 *   API_TYPE_DOUBLE    double
 *   API_TYPE_INT64     int64_t
 *   API_TYPE_STRING    char * (after a count: char **, a list of texts)
 *   API_TYPE_RAWJSON   char *, the JSON text as it came
 *   API_TYPE_STRINGLIST  char **, after a count
 *   API_TYPE_STRUCT    a pointer to the ref record (after a count: to the
 *                      first of count records)
 *   API_TYPE_HEXBLOB   api_blob in the record (after a count: api_blob[n],
 *                      as many as the member holds)
 * With API_FIELD_OPTIONAL an INT, ENUM, BOOL, DOUBLE, INT64 or HEXBLOB field
 * is a pointer to that storage instead (int32_t *, double *, api_blob *...),
 * null when the value is absent; the other codes do not change. */

/* Whether a member of size bytes can hold a field of the type word. */
#define API_FIELD_FITS(type, size)                                                                 \
    (((type)&API_TYPE_MASK) == API_TYPE_COUNT ? (size) == 4                                        \
     : ((type)&API_TYPE_MASK) == API_TYPE_STRING || ((type)&API_TYPE_MASK) == API_TYPE_RAWJSON ||  \
             ((type)&API_TYPE_MASK) == API_TYPE_STRINGLIST ||                                      \
             ((type)&API_TYPE_MASK) == API_TYPE_STRUCT || ((type)&API_FIELD_OPTIONAL)              \
         ? (size) == sizeof(void *)                                                                \
     : ((type)&API_TYPE_MASK) == API_TYPE_INT                                                      \
         ? (size) == (((type)&API_SUBTYPE_MASK) == API_SUBTYPE_DATETIME ? sizeof(time_t) : 4)      \
     : ((type)&API_TYPE_MASK) == API_TYPE_ENUM || ((type)&API_TYPE_MASK) == API_TYPE_BOOL          \
         ? (size) == 4                                                                             \
     : ((type)&API_TYPE_MASK) == API_TYPE_DOUBLE || ((type)&API_TYPE_MASK) == API_TYPE_INT64       \
         ? (size) == 8                                                                             \
     : ((type)&API_TYPE_MASK) == API_TYPE_HEXBLOB                                                  \
         ? (size) >= sizeof(api_blob) && (size) % sizeof(api_blob) == 0                            \
         : 1)

#define API_FIELD_MISFIT                                                                           \
    "member size does not fit the type code: texts, lists, records and optional "                  \
    "scalars are pointers, counts, ints, enums and bools int32_t, doubles and int64 8 bytes"

/* The kind of a member, as API_FIELD tells it apart: a pointer, an integer
 * (an enum or bool too), a floating-point number, anything else, or unknown
 * to a compiler without the means to tell. */
#define API_FIELD_KIND_OTHER 0
#define API_FIELD_KIND_POINTER 1
#define API_FIELD_KIND_INTEGER 2
#define API_FIELD_KIND_FLOATING 3
#define API_FIELD_KIND_UNKNOWN 4

/* Whether a member of that kind can hold a field of the type word: texts,
 * lists, records and every optional field are pointers; counts, ints,
 * enums, bools and int64 are integers and doubles floating point, never
 * pointers.  A blob is checked by its size alone. */
#define API_FIELD_KIND_FITS(type, kind)                                                            \
    ((kind) == API_FIELD_KIND_UNKNOWN           ? 1                                                \
     : ((type)&API_TYPE_MASK) == API_TYPE_COUNT ? (kind) == API_FIELD_KIND_INTEGER                 \
     : ((type)&API_TYPE_MASK) == API_TYPE_STRING || ((type)&API_TYPE_MASK) == API_TYPE_RAWJSON ||  \
             ((type)&API_TYPE_MASK) == API_TYPE_STRINGLIST ||                                      \
             ((type)&API_TYPE_MASK) == API_TYPE_STRUCT || ((type)&API_FIELD_OPTIONAL)              \
         ? (kind) == API_FIELD_KIND_POINTER                                                        \
     : ((type)&API_TYPE_MASK) == API_TYPE_INT || ((type)&API_TYPE_MASK) == API_TYPE_ENUM ||        \
             ((type)&API_TYPE_MASK) == API_TYPE_BOOL || ((type)&API_TYPE_MASK) == API_TYPE_INT64   \
         ? (kind) == API_FIELD_KIND_INTEGER                                                        \
     : ((type)&API_TYPE_MASK) == API_TYPE_DOUBLE ? (kind) == API_FIELD_KIND_FLOATING               \
                                                 : 1)

#define API_FIELD_MISKIND                                                                          \
    "member type does not fit the type code: texts, lists, records and every optional field "      \
    "are pointers; counts, ints, enums, bools and int64 are integers and doubles floating "        \
    "point, never pointers"

/* A descriptor row for member of the record type rec, named as the member
 * (API_FIELD_NAMED: named name).  A member whose size or type does not fit
 * the type code is refused at compile time (so an optional double declared
 * as a plain double is, although a double and a pointer may share a size);
 * usable in static initialisers, in C11 and C++.  C compilers other than GCC
 * and clang check the size only, and C cannot tell an array from a pointer
 * of the same size. */
#define API_FIELD(rec, member, type, ref) API_FIELD_NAMED(rec, member, #member, type, ref)
#define API_FIELD_NAMED(rec, member, name, type, ref)                                              \
    {                                                                                              \
        (name), API_FIELD_OFFSET(rec, member, type), API_FIELD_WORD(type), (ref)                   \
    }

/* A record descriptor for the C type type, named name, in namespace ns (may
 * be null), with the rows of the array fields; it counts the rows itself,
 * and an array is required, not a pointer to its first row.  An initialiser:
 *   const api_struct_info door_info = API_RECORD("Door", NULL, door, door_fields); */
#define API_RECORD(name, ns, type, fields)                                                         \
    {                                                                                              \
        (name), (ns), API_RECORD_SIZE(type), API_RECORD_COUNT(fields), (fields)                    \
    }
#define API_RECORD_NOT_ARRAY                                                                       \
    "API_RECORD counts the rows of an array: name the array of api_field_info itself"

#ifdef __cplusplus
extern "C++" {
template <uint32_t Type, size_t Size, int Kind> struct api_field_fit_check {
    static_assert(API_FIELD_FITS(Type, Size), API_FIELD_MISFIT);
    static_assert(API_FIELD_KIND_FITS(Type, Kind), API_FIELD_MISKIND);
    static constexpr uint32_t zero = 0;
};
template <typename T> struct api_field_kind {
    static constexpr int value = std::is_pointer<T>::value ? API_FIELD_KIND_POINTER
                                 : std::is_integral<T>::value || std::is_enum<T>::value
                                     ? API_FIELD_KIND_INTEGER
                                 : std::is_floating_point<T>::value ? API_FIELD_KIND_FLOATING
                                                                    : API_FIELD_KIND_OTHER;
};
template <bool IsArray> struct api_record_array_check {
    static_assert(IsArray, API_RECORD_NOT_ARRAY);
    static constexpr int32_t zero = 0;
};
}
#define API_FIELD_WORD(type) static_cast<uint32_t>(type)
#define API_FIELD_OFFSET(rec, member, type)                                                        \
    (static_cast<uint32_t>(offsetof(rec, member)) +                                                \
     api_field_fit_check<API_FIELD_WORD(type), sizeof(rec::member),                                \
                         api_field_kind<decltype(rec::member)>::value>::zero)
#define API_RECORD_SIZE(type) static_cast<uint32_t>(sizeof(type))
#define API_RECORD_COUNT(fields)                                                                   \
    (static_cast<int32_t>(sizeof(fields) / sizeof((fields)[0])) +                                  \
     api_record_array_check<std::is_array<decltype(fields)>::value>::zero)
#else
#if defined(__GNUC__)
/* __builtin_classify_type: 1 to 4 integer, char, enum and bool, 5 pointer
 * (an array decays to one), 8 floating point. */
#define API_FIELD_KIND_OF_CLASS(c)                                                                 \
    ((c) == 5               ? API_FIELD_KIND_POINTER                                               \
     : (c) >= 1 && (c) <= 4 ? API_FIELD_KIND_INTEGER                                               \
     : (c) == 8             ? API_FIELD_KIND_FLOATING                                              \
                            : API_FIELD_KIND_OTHER)
#define API_FIELD_KIND(rec, member)                                                                \
    API_FIELD_KIND_OF_CLASS(__builtin_classify_type(((rec *)0)->member))
#define API_RECORD_IS_ARRAY(fields)                                                                \
    (!__builtin_types_compatible_p(__typeof__(fields), __typeof__(&(fields)[0])))
#else
#define API_FIELD_KIND(rec, member) API_FIELD_KIND_UNKNOWN
#define API_RECORD_IS_ARRAY(fields) 1
#endif
#define API_FIELD_WORD(type) ((uint32_t)(type))
#define API_FIELD_OFFSET(rec, member, type)                                                        \
    ((uint32_t)(offsetof(rec, member) +                                                            \
                0 * sizeof(struct {                                                                \
                    int api_field_row;                                                             \
                    _Static_assert(API_FIELD_FITS((uint32_t)(type), sizeof(((rec *)0)->member)),   \
                                   API_FIELD_MISFIT);                                              \
                    _Static_assert(                                                                \
                        API_FIELD_KIND_FITS((uint32_t)(type), API_FIELD_KIND(rec, member)),        \
                        API_FIELD_MISKIND);                                                        \
                })))
#define API_RECORD_SIZE(type) ((uint32_t)sizeof(type))
#define API_RECORD_COUNT(fields)                                                                   \
    ((int32_t)(sizeof(fields) / sizeof((fields)[0]) +                                              \
               0 * sizeof(struct {                                                                 \
                   int api_record_row;                                                             \
                   _Static_assert(API_RECORD_IS_ARRAY(fields), API_RECORD_NOT_ARRAY);              \
               })))
#endif

/* ------------------------------------------------------------------------ */
/* Memory: the pools that own what is decoded, and copies out of them       */
/* ------------------------------------------------------------------------ */
struct nbmem_block;

/* Tracked memory pool.  A zeroed nbmem is an empty, valid pool. */
typedef struct nbmem {
    int32_t allocs;           /* blocks allocated since init or last release */
    struct nbmem_block *head; /* newest block, null when empty */
    uint32_t failures;        /* refused allocations, damaged blocks, frees */
} nbmem;

/* Stands for any empty text; never written to or freed. */
API_EXPORT extern const char nb_empty_string[];

/* Tracked memory pool.  Every block is its own heap allocation with a guard
 * word before the data and two trailer bytes ("x", NUL) after it; damage is
 * logged and counted in `failures`, never repaired.  No lock: a pool belongs
 * to one thread at a time. */
API_EXPORT void nbmem_init(nbmem *mem);

/* A new zeroed pool from the heap, or null without memory. */
API_EXPORT nbmem *nbmem_new(void);

/* Releases every block; `failures` keeps its value. */
API_EXPORT void nbmem_done(nbmem *mem);

/* nbmem_done, then frees a pool made by nbmem_new. */
API_EXPORT void nbmem_free(nbmem *mem);

/* Checks every block's guard and trailer; returns `failures`. */
API_EXPORT uint32_t nbmem_check(nbmem *mem);

/* size uninitialised bytes, or null (size 0, or the heap refused). */
API_EXPORT void *nb_malloc(nbmem *mem, size_t size);

/* size zero bytes, or null. */
API_EXPORT void *nb_malloc0(nbmem *mem, size_t size);

/* A pool copy of text; nb_empty_string for "", null for null or no memory. */
API_EXPORT char *nb_strdup(nbmem *mem, const char *text);

/* Resizes a block of the pool (moving it to the front of the list); null,
 * nb_empty_string and API_EMPTY_ARRAY make a new zeroed block; size 0
 * releases the block and returns null.  On a refused resize the old block
 * stays valid and null is returned.  A piece a decoder carved out of a
 * larger block (a decoded text, array or boxed value) moves to a block of
 * its own; the old piece is released with the pool. */
API_EXPORT void *nb_realloc(nbmem *mem, void *p, size_t size);

/* Releases one block; nb_empty_string and pointers the pool never gave out
 * are ignored. */
API_EXPORT void nb_free(nbmem *mem, void *p);

/* Deep copy of src into dst, every block from mem.  Texts, arrays, nested
 * records and blob bytes are copied; null and API_EMPTY_ARRAY pass on. */
API_EXPORT void nb_struct_copy(void *dst, const void *src, const api_struct_info *info, nbmem *mem);

/* A new array of count deep copies in mem, or null (count < 1, no memory). */
API_EXPORT void *nb_struct_array_copy(const void *src, int32_t count, const api_struct_info *info,
                                      nbmem *mem);

/* Index of the first element for which cmp(element, key) is 0, or -1. */
API_EXPORT int nb_index_of(const void *array, int32_t count, size_t size, const void *key,
                           int (*cmp)(const void *element, const void *key));

/* Prints the record as JSON to standard output (debugging). */
API_EXPORT void print_struct(const void *rec, const api_struct_info *info, int depth,
                             const char *suffix);

/* ------------------------------------------------------------------------ */
/* Codes of requests and answers: formats, errors, results of actions       */
/* ------------------------------------------------------------------------ */
/* Request and response formats; one code names both. */
enum {
    API_FORMAT_UNSET = 0,
    API_FORMAT_SIMPLE = 1,
    API_FORMAT_JSON = 2,
    API_FORMAT_SOAP = 3,
    API_FORMAT_XML = 4,
    API_FORMAT_CSV = 5,
    API_FORMAT_JSONRPC = 6,
    API_FORMAT_GOOGLEJSON = 7
};

/* Request error codes; each is the index of a row of the fault table.  Any
 * value outside 0..13 is answered as API_ERR_CRITICAL. */
enum {
    API_ERR_NONE = 0,
    API_ERR_DATABASE = 1,
    API_ERR_NOMEM = 2,
    API_ERR_NOT_FOUND = 3,
    API_ERR_INVALID_ARGS = 4,
    API_ERR_TAG_MISMATCH = 5,
    API_ERR_WELL_FORMED = 6,
    API_ERR_INVALID_ARG_VAL = 7,
    API_ERR_NOT_AUTHORIZED = 8,
    API_ERR_ACTION_FAILURE = 9,
    API_ERR_ACTION_SENDER = 10,
    API_ERR_ACTION_RECEIVER = 11,
    API_ERR_CRITICAL = 12,
    API_ERR_ACTION = 13
};

/* Results of path handlers and actions, read by the request worker. */
enum {
    API_RESULT_RESPOND = 0,      /* build the response and send it */
    API_RESULT_DONE = 1,         /* nothing left to do */
    API_RESULT_KEPT = 2,         /* the action kept the request; do not release it */
    API_RESULT_BAD_REQUEST = 3,  /* write the canned 400 page */
    API_RESULT_SERVER_ERROR = 4, /* write the canned 500 page */
    API_RESULT_SEND = 5          /* the response buffer is ready: send it */
};

/* ------------------------------------------------------------------------ */
/* Built-in records: the fault, the JSON-RPC and Google-JSON envelopes      */
/* ------------------------------------------------------------------------ */
/* Built-in records. */
typedef struct api__APIFault {
    char *Fault;
    char *FaultCode;
    char *FaultSubCode;
    char *FaultReason;
    char *FaultMsg;
} api__APIFault;

typedef struct api__GoogleJSONError {
    char *domain;
    char *reason;
    char *message;
    char *location;
    char *locationType;
    char *extendedHelp;
    char *sendReport;
} api__GoogleJSONError;

typedef struct api__JSONRPCError {
    int32_t code;
    char *message;
    api__APIFault *data; /* the fault record */
    char *data_json;     /* the second "data" member: raw JSON */
    int32_t __sizeerrors;
    api__GoogleJSONError *errors;
} api__JSONRPCError;

typedef struct api__JSONRPC {
    char *apiVersion;
    char *jsonrpc;
    char *context;
    char *method;
    char *params; /* raw JSON */
    char *result; /* raw JSON */
    char *data;   /* raw JSON */
    api__JSONRPCError *error;
    char *id; /* raw JSON */
} api__JSONRPC;

API_EXPORT extern const api_struct_info api__APIFault_info;
API_EXPORT extern const api_struct_info api__JSONRPC_info;
API_EXPORT extern const api_struct_info api__JSONRPCError_info;
API_EXPORT extern const api_struct_info api__GoogleJSONError_info;

/* ------------------------------------------------------------------------ */
/* Actions: the request an action reads and answers, and action tables      */
/* ------------------------------------------------------------------------ */
typedef struct apireq apireq;
typedef struct api_server api_server;

typedef int (*api_action_func)(apireq *req);
typedef int (*api_request_handler)(apireq *req, api_server *server, void *handler_data);
typedef int (*api_action_runner)(apireq *req);
typedef int (*api_send_func)(apireq *req, void *send_data, const char *bytes, int len);

/* apireq.encode_flags: write fields flagged API_FIELD_HIDDEN too. */
#define API_ENCODE_HIDDEN 0x800u

/* The request object: one request on the server side, or the context of one
 * client call.  Used by one thread at a time. */
struct apireq {
    int32_t fd; /* connection; 0 = none, never closed */
    char *path;
    char *http_env; /* options text, key=value pairs joined by & */
    int32_t http_env_len;
    char *request_buf; /* text to decode into the input record */
    int32_t request_len;
    char *resp_start; /* response output buffer, a pool block */
    int32_t resp_capacity;
    char *resp_end; /* write position; a NUL always stands here */
    uint32_t response_format;
    uint32_t encode_flags;
    uint32_t conn_flags;
    int32_t api_error;
    int32_t parse_error_pos;
    char *error_msg;
    api__APIFault fault;
    api__JSONRPC *envelope;
    uint32_t enum_errors;
    nbmem mem;
    void *user_data;
    int32_t timeout; /* client wait per answer part, seconds; 0 = 42 */
    const api_struct_info *request_info;
    void *request_data;
    const api_struct_info *response_info;
    void *response_data;
    api_action_func action_func;
    GAsyncQueue *sleep_queue;
    api_send_func send_func;
    void *send_data;
    char *method;
};

/* A new zeroed request on the heap, or null; release with apireq_free. */
API_EXPORT apireq *apireq_new(void);

/* apireq_done, then frees a request made by apireq_new. */
API_EXPORT void apireq_free(apireq *req);

/* The request's pool, for nb_malloc and its siblings. */
API_EXPORT nbmem *apireq_mem(apireq *req);

API_EXPORT void *apireq_get_request_data(apireq *req);

API_EXPORT void *apireq_get_response_data(apireq *req);

API_EXPORT void *apireq_get_user_data(apireq *req);

/* Stores code and msg (by pointer: a literal or a pool text). */
API_EXPORT void apireq_set_simple_error(apireq *req, int code, const char *msg);

/* Returns api_error; *msg (when msg is not null) receives error_msg. */
API_EXPORT int apireq_get_api_error(apireq *req, const char **msg);
API_EXPORT int apireq_get_parse_error_pos(apireq *req);

/* An action's own fault, answered in the request's format: code (an API_ERR_*
 * value; 0 is taken as API_ERR_ACTION_FAILURE) selects the row of the fault
 * table (Fault, FaultReason, the HTTP status and the JSON-RPC error code),
 * fault_code (null: the row's) becomes FaultCode, and the message formatted
 * from format (null: the row's) FaultMsg; both texts are copied into the
 * request's pool.  Every format carries both: the simple, JSON, XML, SOAP and
 * CSV fault records, a JSON-RPC error (message, data.FaultCode) and a
 * Google-JSON error (message, errors[0].location).  Members of req->fault
 * set before (FaultSubCode, FaultReason: literals or pool texts) are kept.
 * Replaces any error the request carried; returns API_RESULT_RESPOND, so
 *   return apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, "thermo:OutOfRange",
 *                           "setpoint %d out of range 5..30", in->setpoint); */
API_EXPORT int apireq_set_fault(apireq *req, int code, const char *fault_code, const char *format,
                                ...) G_GNUC_PRINTF(4, 5);

/* The value of the first header named name (any case) of an HTTP request
 * whose head the worker split, or null. */
API_EXPORT const char *apireq_get_header(apireq *req, const char *name);

/* One row of an action table; a null name ends the table. */
typedef struct api_action_entry {
    const char *name;
    const api_struct_info *input;
    const api_struct_info *output;
    api_action_func function;
} api_action_entry;

/* One service: its namespace and its actions. */
typedef struct api_action_table {
    const api_namespace *ns;
    const api_action_entry *entries;
} api_action_table;

/* Registration checks the tables it is given before it trusts them:
 * api_request_add_handler (and the group's) for the default service
 * handlers and the description handlers, and api_client_register_prefix for
 * the prefix table.  The walk reads every row of an action table up to its
 * end row (at most 4096 rows), every record it reaches, each once (the
 * field count against what the rows hold, each field's type code, flags,
 * offset and width against the record's size, fields that share bytes,
 * enumeration tables to their end row, nested records), through a probe that
 * cannot fault, so a table that lacks its end row is found, not crashed on.
 * A registration that finds a problem logs it (critical) naming the table
 * and the row, counted from 0, and registers nothing.
 *
 * The same walk for a daemon's own tests: 0 when the table (or the record)
 * is sound, otherwise -1 with the first problem in problem, as snprintf
 * writes it (at most size - 1 bytes and a NUL; problem may be null).  Logs
 * nothing. */
API_EXPORT int api_action_table_check(const api_action_table *table, char *problem, size_t size);
API_EXPORT int api_struct_info_check(const api_struct_info *info, char *problem, size_t size);

/* ------------------------------------------------------------------------ */
/* Servers: where a daemon listens, its path handlers, start and end        */
/* ------------------------------------------------------------------------ */
/* Servers.  A server joins one listener to one GLib thread pool that runs the
 * request worker; it owns both and its handler table.  Create, register,
 * start and done on the set-up thread; requests arrive once the default main
 * loop runs. */

/* A server on a transfer socket at socket_path in dir (made with mode 0770
 * if missing); user and group (null or empty: unchanged) own the socket.
 * user_data becomes every request's user_data (see the action runner).
 * Null after logging why, with everything released. */
API_EXPORT api_server *api_transfer_server_create(const char *dir, const char *socket_path,
                                                  const char *user, const char *group,
                                                  void *user_data);

/* As api_transfer_server_create, for HTTP/1.0 on a Unix stream socket. */
API_EXPORT api_server *api_uds_http_server_create(const char *dir, const char *path,
                                                  const char *user, const char *group,
                                                  void *user_data);

/* "tcp:host:port" (raw requests, answered without a head and shut down),
 * "http:host[:port]" (HTTP/1.0, port 80 by default) or a socket path
 * beginning with "/" (transfer server in the path's directory).  Null for
 * any other URI (logged) or when the listener cannot be prepared. */
API_EXPORT api_server *api_uri_server_create(const char *uri, void *user_data);

/* api_transfer_server_create, then api_server_start; the started server or
 * null. */
API_EXPORT api_server *api_transfer_server_setup(const char *dir, const char *socket_path,
                                                 const char *user, const char *group,
                                                 int max_threads, void *user_data);

/* Makes the pool (max_threads at most, -1 = no limit) and opens the listener
 * on the first call; later calls do nothing.  Returns server (null for
 * null).  A pool or listener that cannot be had ends the process.  GLib's
 * process-wide limit of parked pool threads is raised only as far as the
 * started servers may run together (one per processor for an unbounded
 * pool), and lowered again by api_server_done. */
API_EXPORT api_server *api_server_start(api_server *server, int max_threads);

/* Queues req for the server's pool, which then owns it; used to hand back a
 * request that a handler kept.  A request pushed to a server that is done
 * (or being done) is answered with the canned 500 page and released at once;
 * the server is not touched, so this stays safe after api_server_done.  When
 * no thread can be started (address space or task limit) a warning is
 * logged: the request waits for a thread of the pool that runs, or, with
 * none running, is answered with the 500 page. */
API_EXPORT void api_server_push_request(apireq *req, api_server *server);

/* Closes the listener and ends the server within about a second even while
 * peers trickle: requests still queued get the canned 500 page, requests
 * waiting for their peer and requests being read have their read side shut
 * down (they go on with what arrived), and answers still being written get
 * what is left of that second.  Actions of the server asleep in
 * api_thread_sleep are woken as a wake-up of their own (a time-out) would
 * wake them, and a later sleep of its requests returns at once.  Running
 * actions are waited for until that second and a quarter have passed; then
 * the handler table and the server are freed.  Should an action still run
 * then, api_server_done logs a warning and returns without it: the server's
 * memory is freed once that action has ended, and what the action uses must
 * outlive it.  Null is ignored.
 * A request that a handler kept (API_RESULT_KEPT) is not waited for: with
 * nothing sent yet it gets the 500 page, and its connection is shut down but
 * its descriptor stays its holder's, who may still answer it (which then
 * writes nothing and returns -1) and release it (apireq_free), or hand it to
 * api_server_push_request, which releases it; it must not use the server
 * for anything else.
 * Until its holder releases it or hands it back, a kept request counts
 * toward the server's bound of connections, and its write time runs on: one
 * with nothing sent when that time passes gets the 500 page the same way,
 * and an answer its holder sends is bounded by that time. */
API_EXPORT void api_server_done(api_server *server);

/* Default service handlers; register them with api_request_add_handler and
 * an action table (or a null-terminated array of them) as handler data.
 * They parse the request, find the action (namespace from the request, else
 * the first table's), decode its input, run it (through the server's runner
 * when it has one) and send the answer.  A request without an action gets
 * the list of actions.  An action no table holds is left in the request as
 * "ter:UnknownAction" with API_RESULT_RESPOND, so that the next handler of the
 * same path is tried.  Registered as the path's handler, their answer to a
 * slow peer is finished by the server after they return; called from
 * another handler, it is written whole before they return. */
API_EXPORT int api_default_multi_service_handler(apireq *req, api_server *server, void *tables);
API_EXPORT int api_default_service_handler(apireq *req, api_server *server, void *table);

/* Appends a handler to the chain of path (the path is copied).  Register
 * before the server starts: the table has no lock. */
API_EXPORT void api_request_add_handler(api_server *server, const char *path,
                                        api_request_handler function, void *handler_data);

/* Stores the runner (may be null) and its data, which replaces the user data
 * given at creation. */
API_EXPORT void api_server_set_action_runner(api_server *server, api_action_runner runner,
                                             void *runner_data);

/* The runner (null when none); *runner_data receives its data unless
 * runner_data is null. */
API_EXPORT api_action_runner api_server_get_action_runner(api_server *server, void **runner_data);

typedef struct api_servergroup {
    GList *servers; /* api_server *, in the order added; owned */
} api_servergroup;

/* Server groups: the group owns its servers; every operation applies to all
 * of them in the order added. */
API_EXPORT api_servergroup *api_servergroup_create(void);
API_EXPORT void api_servergroup_server_add(api_servergroup *group, api_server *server);
API_EXPORT void api_servergroup_set_action_runner(api_servergroup *group, api_action_runner runner,
                                                  void *runner_data);
API_EXPORT void api_servergroup_request_add_handler(api_servergroup *group, const char *path,
                                                    api_request_handler function,
                                                    void *handler_data);

/* Starts every server with its own pool of max_threads; 0. */
API_EXPORT int api_servergroup_start(api_servergroup *group, int max_threads);

/* Ends every server, frees the group and sets *grouppp to null.  The
 * sleeping actions of all of them are woken first (see api_server_done). */
API_EXPORT void api_servergroup_destroy(api_servergroup **grouppp);

/* ------------------------------------------------------------------------ */
/* Answering later: sleeping until woken, or keeping the request            */
/* ------------------------------------------------------------------------ */
/* Sleep and wake-up of a request's worker.  prepare_sleep makes the
 * request's wake-up queue (on the thread that owns the request, before
 * anyone may wake it); sleep blocks until a wake-up is queued and returns
 * req (null at once without a queue); wakeup queues one wake-up from any
 * thread and returns 1, or 0 without a queue.  Wake-ups are counted: one
 * before the sleep is not lost.  The queue goes with apireq_done.
 * A sleep in an action that a server's worker runs is also ended by
 * api_server_done (or api_servergroup_destroy) of that server: it returns
 * req, as for a wake-up, and once the server is ending a sleep of its
 * requests returns at once; an action that must tell this from its own
 * wake-up keeps its own state for it. */
API_EXPORT void api_thread_prepare_sleep(apireq *req);
API_EXPORT void *api_thread_sleep(apireq *req);
API_EXPORT int api_thread_wakeup(apireq *req);

/* api_gen_error when api_error is set, else api_build_response with
 * response_data and response_info. */
API_EXPORT int apireq_build_response(apireq *req);

/* Writes the HTTP/1.0 head (status 400 when api_error is set; not with
 * API_CONN_NO_HEAD) and the response buffer, then shuts fd down with
 * API_CONN_SHUTDOWN.  0, or -1 when the head or body could not be written.
 * Called by a path handler or an action (an early answer), it has written
 * everything before it returns, each wait bounded as write_timed's and the
 * whole by the write time of api_set_deadlines: the caller may change the
 * buffer, hand the request on (API_RESULT_KEPT) or free it right after.
 * Only the server's own answer leaves what a slow peer has not taken to the
 * main loop: the one it sends for the handler's result code, and that of a
 * default service handler registered as the path's handler itself. */
API_EXPORT int apireq_send_response(apireq *req);

/* ------------------------------------------------------------------------ */
/* Calling another daemon: the service prefix table and the call            */
/* ------------------------------------------------------------------------ */
/* One row of the service prefix table; a null socket_path ends the table. */
typedef struct api_transfer_path {
    const char *prefix;
    const char *socket_path;
    const char *url_path;
} api_transfer_path;

/* The built-in table of the device: 28 rows and the end row {"", 0, 0}. */
API_EXPORT extern api_transfer_path default_transfer_paths[];

/* The active table; replace it only at start-up, before any call. */
API_EXPORT extern api_transfer_path *transfer_paths;

/* Adds a row, or changes the non-null paths of an existing one (in place).
 * Texts are kept by pointer and must outlive the table.  A new row makes
 * transfer_paths a heap copy (the built-in table stays untouched); a new
 * prefix without a socket path, and a refused allocation, change nothing.
 * Not thread-safe: start-up only. */
API_EXPORT void api_client_register_prefix(const char *prefix, const char *socket_path,
                                           const char *url_path);

/* Frees the table api_client_register_prefix built and makes transfer_paths
 * the built-in table again. */
API_EXPORT void api_client_done(void);

API_EXPORT void apireq_set_response_format(apireq *req, uint32_t format);

API_EXPORT void apireq_set_timeout(apireq *req, int seconds);

/* Builds the request from input (unless request_buf is set and input is
 * null), sends it (to endpoint, or through the transfer socket of the input
 * descriptor's namespace prefix when endpoint is null) and decodes the answer
 * into output.  A null input sends the empty form of the action's input; an
 * action without input may be called with neither input nor input_info,
 * when nothing else is to be sent: it is named after the output record
 * without its "Response" (GetStatusResponse: GetStatus), in its namespace,
 * and an output name without that ending is API_ERR_INVALID_ARGS before
 * anything is sent.  Returns api_error (0 = success).  Decoded data lives in
 * the request's pool; a request object serves one call. */
API_EXPORT int api_client_call(apireq *req, const char *endpoint, const void *input,
                               const api_struct_info *input_info, void *output,
                               const api_struct_info *output_info);

/* ------------------------------------------------------------------------ */
/* Describing a service: its OpenAPI and OpenRPC documents                  */
/* ------------------------------------------------------------------------ */
/* A service as its handler serves it: the URL path of the default service
 * handler and its action tables (null-terminated, as for
 * api_default_multi_service_handler).  Read-only; must outlive the servers
 * whose handlers use it. */
typedef struct api_service_description {
    const char *path;
    const api_action_table *const *tables;
} api_service_description;

/* Appends the OpenAPI 3.1 document of the service to the response buffer:
 * one operation "POST <path>/<Action>" per action (JSON, form and multipart
 * bodies, the format= option, the output record as the 200 answer, the fault
 * record as the 400 answer) and every record once under
 * components/schemas.  The first table's namespace gives title and version.
 * Hidden fields appear only when encode_flags has API_ENCODE_HIDDEN.
 * Writes nothing while api_error is set; out of memory is API_ERR_NOMEM. */
API_EXPORT void api_describe_openapi(apireq *req, const api_service_description *service);

/* As api_describe_openapi, the OpenRPC 1.3 document: one method
 * "<prefix>:<Action>" per action with its input fields as parameters by name,
 * the output record as result, and the fault record as the data of the
 * errors of the fault table. */
API_EXPORT void api_describe_openrpc(apireq *req, const api_service_description *service);

/* The same documents into a caller's buffer, like snprintf: at most size - 1
 * bytes and a NUL (nothing for size 0); returns the document's whole length,
 * or 0 when memory ran out.  encode_flags as in apireq. */
API_EXPORT size_t api_describe_openapi_text(const api_service_description *service,
                                            uint32_t encode_flags, char *out, size_t size);
API_EXPORT size_t api_describe_openrpc_text(const api_service_description *service,
                                            uint32_t encode_flags, char *out, size_t size);

/* Path handlers answering a GET (or a transfer request) with the document of
 * the api_service_description given as handler data, in JSON; any other
 * method is answered with the fault "Only GET reads the description".
 * Register them at paths of their own beside the service path (an exact path
 * wins over the service path's action fallback):
 *   api_request_add_handler(server, "/api/door/openapi.json",
 *                           api_openapi_handler, &door_description); */
API_EXPORT int api_openapi_handler(apireq *req, api_server *server, void *service);
API_EXPORT int api_openrpc_handler(apireq *req, api_server *server, void *service);

/* ------------------------------------------------------------------------ */
/* Settings and limits: bounds set at start-up, and the trace mask          */
/* ------------------------------------------------------------------------ */
/* Bounds on what a request may bring from the network: max_head bytes of an
 * HTTP head (default 64 KiB) and max_body bytes of a request body, raw TCP
 * stream or long transfer text (default 16 MiB).  0 keeps the default.  Call
 * at start-up, before servers run; larger input is refused, not truncated. */
API_EXPORT void api_set_limits(size_t max_head, size_t max_body);

/* Bounds on how long a peer may take, so that a slow or stalled client costs
 * a descriptor, never a worker thread.  A request must arrive whole (HTTP head
 * and body, raw TCP stream, the rest of a long transfer text) within read_ms
 * of its accept or transfer message (default 30000), and its answer must be
 * taken within write_ms of the same moment (default 60000); each single wait
 * stays bounded as well (17 s reading, 30 s writing).  A request over its read
 * time is closed, with the canned 400 page when its HTTP head had arrived; an
 * answer over its write time is cut off.  0 keeps the default.  Call at
 * start-up, before servers run. */
API_EXPORT void api_set_deadlines(unsigned read_ms, unsigned write_ms);

/* The most connections a server holds at once: queued, waiting for a slow
 * peer and being handled (default 512, and never more than the process's
 * descriptor limit leaves room for; 0 restores the default).  A connection
 * that arrives at the bound closes one request waiting for its peer: the one
 * that has moved the fewest bytes a second since its accept, so that a
 * request making progress goes only after every slower one; when none waits,
 * the server stops accepting until a request ends (new connections wait in
 * the kernel's backlog).  Call before api_server_start. */
API_EXPORT void api_server_set_max_connections(api_server *server, unsigned max);

/* The most bytes of answers a server holds for peers that have not taken
 * them yet (default 64 MiB; 0 restores the default).  An answer its peer
 * does not take at once waits on the main loop in a copy of what is left of
 * it, its request's memory released.  When the waiting answers pass the
 * bound, the waiting one whose peer has taken its answer slowest is cut off
 * and closed, then the next slowest, until they are within it.  An answer
 * whose rest alone is over the bound is written by its worker with bounded
 * waits instead. */
API_EXPORT void api_server_set_max_unsent_bytes(api_server *server, size_t bytes);

/* Process-wide trace bits, read once from API_DEBUG_MASK: 1 JSON action split,
 * 2 request reading/routing/timing, 4 client transfer calls, 8 pool.  The
 * library reads it with relaxed atomic loads on any thread; a program that
 * changes it while servers run stores it atomically too, e.g.
 * __atomic_store_n(&api_debug_mask, bits, __ATOMIC_RELAXED). */
API_EXPORT extern uint32_t api_debug_mask;

/* ------------------------------------------------------------------------ */
/* Who may call an action: the peer of a request, and access rules          */
/* ------------------------------------------------------------------------ */
/* Who sent a request, and which actions each caller may run. */
/* The credentials of the process at the other end of a request's
 * connection, as the kernel recorded them when that process connected (or
 * made the socket pair): its process id, effective user id and effective
 * group id.  Only the primary group is known; supplementary groups are not. */
typedef struct api_peer {
    int64_t pid, uid, gid;
} api_peer;

/* Fills *peer with the credentials of the request's connection (fd) and
 * returns 0, or returns -1 (and sets *peer to pid 0, uid -1, gid -1) when it
 * carries none.  Unix-socket HTTP requests carry them; TCP requests do not.
 * A transfer request carries them when its passed descriptor is a Unix
 * socket whose other end is the very process that sent the transfer message
 * (as the socket pair of a client call through the transfer socket is), or
 * when a root process sent the message; any other passed descriptor (a TCP
 * connection, a Unix socket the sender got from someone else) has none, so
 * that no sender can borrow another process's credentials.  A request made
 * by hand has those of its fd.  Read once per connection while a server
 * handles the request, by the thread that first asks; safe on any thread. */
API_EXPORT int apireq_get_peer(apireq *req, api_peer *peer);

/* One access rule: the callers that may run an action.  action is an action
 * name (in every namespace of the server) or "*" for every action; uid and
 * gid are -1 for any.  A rule matches a peer when both are -1 (every peer,
 * also one without credentials), or when the peer has credentials and its
 * uid equals a uid that is not -1, or its gid (the primary group only) equals
 * a gid that is not -1: one id is enough.  An id no process has (such as -2)
 * matches nobody, so {"X", -2, -2} closes action X to every caller. */
typedef struct api_access_rule {
    const char *action;
    int64_t uid;
    int64_t gid;
} api_access_rule;

/* Sets the access rules of the server: a table ended by a row with a null
 * action, copied (null or an empty table: no rules).  An action that some
 * rule names (by its name or by "*") runs only for a peer that one of those
 * rules matches; anyone else gets the fault API_ERR_NOT_AUTHORIZED
 * ("ter:NotAuthorized", "Sender not authorized") in the request's format,
 * and the action does not run.  An action no rule names runs for everyone.
 * The default service handlers check after they found the action and before
 * its input is decoded, however the request names the action (URL path,
 * options, JSON member, JSON-RPC or Google-JSON method).  The documents
 * api_openapi_handler and api_openrpc_handler serve mark each action this
 * server's rules name ("x-apiutil-access": the uids and gids admitted; in
 * OpenAPI also the NotAuthorized fault as an example of the 400 answer);
 * api_describe_* know no server and mark nothing.  Call before
 * api_server_start; a later call holds for the requests that reach the
 * action after it (the table it replaces is kept until api_server_done). */
API_EXPORT void api_server_set_access(api_server *server, const api_access_rule *rules);

/* ======================================================================== */
/* Lower-level pieces: what the pieces above are built of, for handlers     */
/* of a daemon's own, its own listeners and the library's tools             */
/* ======================================================================== */

/* ------------------------------------------------------------------------ */
/* Transport codes of a request, and the sizes of the parser's buffers      */
/* ------------------------------------------------------------------------ */
/* apireq.conn_flags: transport kind in bits 0-7, plus option bits. */
enum {
    API_CONN_TRANSFER = 0,
    API_CONN_RAW = 1,
    API_CONN_HTTP = 2,
    API_CONN_KIND_MASK = 0xff,
    API_CONN_NO_HEAD = 0x100,
    API_CONN_SHUTDOWN = 0x200
};

/* Sizes of the caller's buffers for apireq_parse_req. */
#define API_ACTION_LEN 64
#define API_NAMESPACE_LEN 32

/* ------------------------------------------------------------------------ */
/* Listener and handler records: what a server is made of                   */
/* ------------------------------------------------------------------------ */
typedef struct api_listener {
    int (*listener_prepare_func)(void *priv, GError **error);
    int (*listener_open_func)(void *priv, GError **error);
    int (*listener_close_func)(void *priv, GError **error);
    void *priv;
    void (*listener_destroy_func)(void *priv);
} api_listener;

typedef struct api_listener_callbacks {
    void (*incfunc)(apireq *req, void *user_data);
    void *user_data;
    void (*user_data_destroy)(void *user_data);
} api_listener_callbacks;

/* One link of a path's handler chain. */
typedef struct api_handler_entry {
    api_request_handler function;
    void *handler_data;
    struct api_handler_entry *next;
} api_handler_entry;

struct api_server {
    api_listener *listener;
    GThreadPool *pool;
    GHashTable *handlers; /* path -> first api_handler_entry of its chain */
    void *runner_data;
    api_action_runner runner;
};

/* ------------------------------------------------------------------------ */
/* The request object member by member, for handlers of a daemon's own      */
/* ------------------------------------------------------------------------ */
/* Sets every field to zero (the pool included).  The first init of the
 * process reads API_DEBUG_MASK. */
API_EXPORT void apireq_init(apireq *req);

/* Closes fd (unless 0; a failing close is logged as a warning), drops the
 * wake-up queue and releases the pool.  The object may then only be
 * initialised again or freed. */
API_EXPORT void apireq_done(apireq *req);

API_EXPORT void apireq_clear_error(apireq *req);

API_EXPORT int apireq_get_fd(apireq *req);

API_EXPORT char *apireq_get_path(apireq *req);

API_EXPORT void apireq_set_path(apireq *req, char *path);

API_EXPORT char *apireq_get_method(apireq *req);

API_EXPORT void apireq_set_method(apireq *req, char *method);

API_EXPORT char *apireq_get_request_buf(apireq *req, int *len);

API_EXPORT void apireq_set_request_buf(apireq *req, char *buf, int len);

API_EXPORT char *apireq_get_resp_start(apireq *req);

API_EXPORT char *apireq_get_resp_end(apireq *req);

API_EXPORT void apireq_set_resp_start_end(apireq *req, char *start, char *end);

API_EXPORT void apireq_set_user_data(apireq *req, void *data);

API_EXPORT const api_struct_info *apireq_get_request_info(apireq *req);

API_EXPORT void apireq_set_request_info(apireq *req, const api_struct_info *info);

API_EXPORT void apireq_set_request_data(apireq *req, void *data);

API_EXPORT const api_struct_info *apireq_get_response_info(apireq *req);

API_EXPORT void apireq_set_response_info(apireq *req, const api_struct_info *info);

API_EXPORT void apireq_set_response_data(apireq *req, void *data);

/* ------------------------------------------------------------------------ */
/* Buffers and value conversions: the response buffer, dates, enumerations  */
/* ------------------------------------------------------------------------ */
/* Plain heap scratch buffer; a NUL always stands at `pos`. */
typedef struct buf {
    char *start;
    char *pos;
    char *end;
} buf;

/* Makes sure more than n bytes are free at resp_end (n bytes and a NUL fit).
 * Returns 0, or -1 after marking the request API_ERR_NOMEM (the old text stays
 * intact). */
API_EXPORT int api_make_room(apireq *req, int32_t n);

/* Appends len bytes and a NUL to the response text; dropped silently once the
 * request is API_ERR_NOMEM. */
API_EXPORT void api_outbuf(apireq *req, const void *data, uint32_t len);

/* A new heap block of size bytes holding an empty text; returns start, or
 * null without memory (the buffer is then all null). */
API_EXPORT char *buf_init(buf *b, size_t size);
API_EXPORT void buf_done(buf *b);

/* Makes sure more than n bytes are free after pos; returns 0, or -1 without
 * memory (the buffer is left as it was). */
API_EXPORT int buf_make_room(buf *b, int32_t n);

/* Value conversions: reentrant, no allocation. */
/* 1 when the text starts with a lower-case t. */
API_EXPORT int str_to_bool(const char *text);

/* Writes "YYYY-MM-DDThh:mm:ss" (plus "Z" when utc) into out, which must hold
 * at least 21 bytes (never more is written); returns out. */
API_EXPORT char *time_t_to_dateTimestr(time_t t, int utc, char *out);

/* Parses an xs:dateTime; 0 or -1.  *utc is 1 when the text ends in Z. */
API_EXPORT int xs_dateTime2tm(const char *text, struct tm *tm, int *utc);

/* Parses an xs:dateTime into a time_t; 0, or -1 leaving *out untouched. */
API_EXPORT int xs_dateTime2time_t(const char *text, time_t *out);

/* An xs:duration in seconds: 0 on a syntax error (with *end at the offending
 * character), 2147483647 on overflow (with *end at the offending unit).  *end
 * is the terminating NUL after a unit letter, null when the text ends in a
 * bare number or is null.  end may be null. */
API_EXPORT int32_t durationstr2long(const char *text, const char **end);

/* The value of the first row named name, or -1. */
API_EXPORT int32_t api_parse_enum_noreq(const api_enum_entry *table, const char *name);

/* As api_parse_enum_noreq; a result of -1 also counts one in enum_errors. */
API_EXPORT int32_t api_parse_enum(apireq *req, const api_enum_entry *table, const char *name);

/* The name of the first row with value, or null. */
API_EXPORT const char *api_enum_to_string(const api_enum_entry *table, int32_t value);

/* Undoes + and %XX escapes in place; returns the decoded length. */
API_EXPORT int url_decode(char *text);

/* 0-15 for a hexadecimal digit, 0 for anything else. */
API_EXPORT int parse_hex_digit(char c);

/* ------------------------------------------------------------------------ */
/* Codecs: single values and JSON, written into and read from requests      */
/* ------------------------------------------------------------------------ */
/* Single named values written straight into the response, in the request's
 * format (simple or JSON; nothing for any other). */
API_EXPORT void api_out_str(apireq *req, const char *name, const char *text);
API_EXPORT void api_out_int(apireq *req, const char *name, int32_t value);
API_EXPORT void api_out_int64(apireq *req, const char *name, int64_t value);
API_EXPORT void api_out_double(apireq *req, const char *name, double value);
API_EXPORT void api_out_bool(apireq *req, const char *name, int value);
API_EXPORT void api_out_enum(apireq *req, const char *name, int32_t value,
                             const api_enum_entry *table);

/* Appends len bytes of text as a quoted, escaped JSON string (null: null).
 * Out of memory leaves api_error API_ERR_NOMEM. */
API_EXPORT void api_out_str_JSON(apireq *req, const char *text, int32_t len);

/* Appends the record as indented JSON at the given depth, then suffix and a
 * newline.  Writes nothing while api_error is set and stops at the first
 * error (out of memory: API_ERR_NOMEM).  Nothing is written at depth 21 and
 * beyond; a member whose record would lie that deep is written as null. */
API_EXPORT void JSON_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                            const char *suffix);

/* JSON_encode inside an object whose single member is name (null: plain). */
API_EXPORT void JSON_encode_wrap(apireq *req, const void *rec, const api_struct_info *info,
                                 int depth, const char *name, const char *suffix);

/* Decodes the JSON object at text into rec, in place: the text must be
 * writable and NUL-terminated; names and strings are decoded where they
 * stand, raw JSON values and blob bytes stay in the text, field texts,
 * nested records, arrays and boxed optional values come from the request's
 * pool.  Returns the position after the object, or where decoding stopped.
 * The first error is recorded in the request (api_error, parse_error_pos,
 * error_msg); records nested deeper than 512 levels are refused, and so is a
 * record without a field flagged API_FIELD_REQUIRED ("<name> missing."). */
API_EXPORT char *JSON_decode_struct(apireq *req, char *text, void *rec,
                                    const api_struct_info *info);

/* Records a positioned parse error unless one is recorded already:
 * API_ERR_WELL_FORMED, parse_error_pos = errpos - start, and a pool text
 * naming the record type, msg, the position and the text around it. */
API_EXPORT void JSON_parse_error(apireq *req, const api_struct_info *info, const char *msg,
                                 const char *errpos, const char *start);

/* Decodes the JSON string (or null) at text in place.  Returns the decoded
 * text (NUL-terminated unless the text ended first) or null for the literal
 * null or a non-string; *error is 1 for a bad escape or a missing closing
 * quote. */
API_EXPORT char *JSON_decode_string(char *text, int *len, int *consumed, int *error);

/* The first member name at text (quoted or bare), after white space. */
API_EXPORT char *JSON_find_name(char *text, int *len, int *consumed);

/* Validates and skips one JSON value.  *errpos must be null on entry; on
 * error it is set and returned.  Objects and arrays nested deeper than 512
 * levels are an error at the bracket that goes deeper. */
API_EXPORT char *json_skip_json_value(char *text, char **errpos);

/* ------------------------------------------------------------------------ */
/* Codecs: XML and SOAP, CSV and simple key=value                           */
/* ------------------------------------------------------------------------ */
/* XML and SOAP 1.2 output (no XML decoder).  All three write into the
 * response buffer and stop once api_error is set; out of memory is
 * API_ERR_NOMEM on the request and leaves a partial document. */
/* The whole document for API_FORMAT_XML or API_FORMAT_SOAP (nothing for
 * other formats): rec (may be null) under the element name. */
API_EXPORT void api_soap_response(apireq *req, const void *rec, const api_struct_info *info,
                                  int depth, const char *name);

/* One record as an element indented by 2*depth blanks (null rec: an
 * xsi:nil element; null name: only the children). */
API_EXPORT void xml_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                           const char *name);

/* len bytes of text, XML-escaped; a null text writes null. */
API_EXPORT void api_out_str_XML(apireq *req, const char *text, int32_t len);

/* CSV output.  The context lives for one CSV_encode call. */
typedef struct csv_ctx {
    const char *separator;      /* between cells; ";" by default */
    const char *item_separator; /* between string-list items in one cell */
    const char *row_end;        /* "\r\n" */
    int text_number;            /* write digit strings in text form */
    int array_level;
    int max_depth;
    int expansion_row;
    int expansion_count;
    int json_mode; /* options hold "&csvtype=json&" */
    buf header;
    buf name_prefix;
    buf row;
    apireq *req; /* where a failed scratch allocation is reported */
} csv_ctx;

/* The whole CSV text (header line, rows) of rec into the response buffer;
 * separator null or empty means ";"; depth is not used.  The scratch
 * buffers are released before it returns; out of memory is API_ERR_NOMEM. */
API_EXPORT void CSV_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                           const char *separator);

/* Appends the column names of info to ctx->header. */
API_EXPORT void CSV_build_header(apireq *req, csv_ctx *ctx, const api_struct_info *info, int depth);

/* Appends the cells of rec (may be null) to ctx->row, suffix after the last;
 * at depth 0 ends the row and appends it to the response.  Writes nothing
 * while api_error is set. */
API_EXPORT void CSV_encode_rec(apireq *req, csv_ctx *ctx, const void *rec,
                               const api_struct_info *info, int depth, const char *suffix);

/* One cell value into b with the CSV quoting rules (null writes nothing). */
API_EXPORT void buf_out_str_CSV(csv_ctx *ctx, buf *b, const char *text, int32_t len);

/* One header cell (prefix.name, or prefix.[name]) and suffix; returns the
 * header's new write position. */
API_EXPORT char *csv_add_field(csv_ctx *ctx, const char *name, int32_t len, const char *suffix);
API_EXPORT char *csv_add_field_list(csv_ctx *ctx, const char *name, int32_t len,
                                    const char *suffix);

/* Simple key=value output. */
typedef struct simple_key_prefix {
    char *text; /* pool buffer holding the current key prefix */
    int32_t length;
    int32_t capacity;
    const char *separator; /* "_" */
} simple_key_prefix;

/* rec as key=value lines into the response buffer.  The key-prefix buffer
 * comes from the request's pool (a non-null prefix is copied into it and
 * adds one to the depth).  Stops once api_error is set; a refused
 * allocation is API_ERR_NOMEM. */
API_EXPORT void simple_encode_wrap(apireq *req, const void *rec, const api_struct_info *info,
                                   int depth, const char *prefix, const char *suffix);

/* One record under the key prefix (grown in the pool when a path needs it);
 * records from depth 21 on are left out. */
API_EXPORT void simple_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                              simple_key_prefix *prefix, const char *suffix);

/* len bytes as a quoted, %-escaped value; a null text writes null. */
API_EXPORT void api_out_str_simple(apireq *req, const char *text, int32_t len);

/* Simple key=value and multipart/form-data input, decoded in place: NULs
 * are written into text, and text fields of rec point into it, so text must
 * outlive rec; everything else comes from the request's pool.  flags is the
 * starting depth (0).  Returns where decoding stopped; errors are recorded
 * in the request (the first one stays) and nothing is done while api_error
 * is set.  A record without a field flagged API_FIELD_REQUIRED is refused
 * ("<name> missing."); so is, as it always was, a text without any pair for
 * a record whose fields are not all optional. */
API_EXPORT char *simple_decode_struct(apireq *req, char *text, void *rec,
                                      const api_struct_info *info, int flags);

/* Unescapes the value at text in place; returns it (NUL-terminated), or
 * null for the literal null.  *len gets its length, *consumed the input
 * characters read, *flag 0. */
API_EXPORT char *simple_decode_string(char *text, int *len, int *consumed, int *flag);

/* Records API_ERR_WELL_FORMED with a positioned message (a pool text)
 * unless the request already carries an error. */
API_EXPORT void simple_parse_error(apireq *req, const api_struct_info *info, const char *msg,
                                   const char *pos, const char *start);

/* ------------------------------------------------------------------------ */
/* Request pipeline: parsing, format detection, responses, faults           */
/* ------------------------------------------------------------------------ */
/* Reads the rest of the request (a raw TCP stream to its end, the rest of a
 * long transfer body from fd; each wait at most 17 s, never beyond the body
 * limit; fd <= 0 is not read), splits off transfer options, decides
 * response_format and finds the action (into action, API_ACTION_LEN bytes)
 * and the namespace (into ns, API_NAMESPACE_LEN bytes); both are always
 * written and NUL-terminated.  The request text is split in place and
 * request_buf moved to the record text.  Errors (api_error, error_msg) stay in
 * the request; a malformed long transfer text is API_ERR_WELL_FORMED and
 * nothing is read for it. */
API_EXPORT void apireq_parse_req(apireq *req, char *action, char *ns);

/* The format the first byte of text suggests ("{" JSON, "<" SOAP or XML, 0
 * otherwise); stored in response_format when that is still unset. */
API_EXPORT int apireq_detect_type(apireq *req, const char *text);

/* Splits the JSON text at request_buf (writable, split in place) into action
 * name and record text: a JSON-RPC or Google-JSON envelope (decoded into the
 * pool, kept in req->envelope) or an object whose one member names the
 * action.  Moves request_buf to the record, sets response_format and returns
 * the name (null: envelope without method); errors are recorded. */
API_EXPORT char *apireq_parse_json_start(apireq *req);

/* Decodes the options text (http_env), then text, into the zeroed record rec
 * in place; values in text win.  Errors of the options passes are cleared,
 * those of the text stay in the request.  Fields flagged API_FIELD_REQUIRED
 * are checked once both are read (either may bring them).  Always 0. */
API_EXPORT int api_parse_request(apireq *req, char *text, void *rec, const api_struct_info *info);

/* Selects the action of entry: input and output records (zeroed pool
 * memory), action_func, and decodes request_buf into the input.  Errors stay
 * in the request (no output record then). */
API_EXPORT void api_action_prepare(apireq *req, const api_action_entry *entry);

/* Encodes rec into the response buffer in response_format (unset becomes
 * JSON; JSON-RPC and Google-JSON are enveloped, answering with the request's
 * envelope members).  name is the XML element name.  0, or -1 with nothing
 * written for an unknown format; encoder errors stay in the request. */
API_EXPORT int api_build_response(apireq *req, const void *rec, const api_struct_info *info,
                                  const char *name);

/* Routes the response through f(req, send_data, bytes, len) instead of fd;
 * flags replace conn_flags whole (transport kind included). */
API_EXPORT void apireq_set_sendfunction(apireq *req, api_send_func f, void *send_data,
                                        uint32_t flags);

/* Writes len bytes to fd, waiting at most 30 s each time for it to become
 * writable; the bytes written, or -1 when nothing was (also for len 0 and a
 * negative fd).  A peer that has gone away is an error, never a SIGPIPE. */
API_EXPORT int write_timed(int fd, const char *bytes, int len);

/* Completes fault (or, when null, the request's own fault) for api_error:
 * the request's fault members, then error_msg as FaultMsg, a "DB code: %i"
 * reason (pool text) for API_ERR_DATABASE, and the fault table row for what
 * is still null.  A code outside 0..13 becomes API_ERR_CRITICAL. */
API_EXPORT void api_fill_fault(apireq *req, api__APIFault *fault);

/* Writes the request's fault into the response buffer in response_format
 * (JSON-RPC and Google-JSON as error envelopes).  The request's fault and
 * api_error are left as they were.  Always 1. */
API_EXPORT int api_gen_error(apireq *req);

/* ------------------------------------------------------------------------ */
/* Listeners: the sockets that requests arrive on, and their set-up         */
/* ------------------------------------------------------------------------ */
/* Listeners run their watches on the default main context; every set-up
 * failure is a GError in the kind's domain ("TRANSFER", "RPROXY", "TCP"),
 * logged (level 256) and passed on with the prefix "Transfer: ", "UDS: " or
 * "TCP: ".  A null listener, set or instance is a fatal assertion. */
/* A new callback set (g_free'd by api_listener_callbacks_destroy).  incfunc
 * receives every request, on the main-loop thread, and owns it from then on
 * (release it with apireq_free). */
API_EXPORT api_listener_callbacks *
api_listener_callbacks_create(void (*incfunc)(apireq *req, void *user_data), void *user_data,
                              void (*user_data_destroy)(void *user_data));

/* Calls user_data_destroy(user_data) when both are set, frees the set and
 * nulls *cbspp. */
API_EXPORT void api_listener_callbacks_destroy(api_listener_callbacks **cbspp);

/* A new listener with the kind's operations and instance data. */
API_EXPORT api_listener *api_listener_create_internal(int (*prepare)(void *priv, GError **error),
                                                      int (*open)(void *priv, GError **error),
                                                      int (*close)(void *priv, GError **error),
                                                      void *priv, void (*destroy)(void *priv));

/* Prepare creates or adopts the listening descriptor, open starts watching
 * it, close stops watching and closes it (a prepared, never opened
 * descriptor stays open until destroy).  0, or -1 with *error set (error may
 * be null). */
API_EXPORT int api_listener_prepare(api_listener *listener, GError **error);
API_EXPORT int api_listener_open(api_listener *listener, GError **error);
API_EXPORT int api_listener_close(api_listener *listener, GError **error);

/* Runs the kind's destroy (which also closes any descriptor still held and
 * destroys the callback set), frees the listener and nulls *listenerpp. */
API_EXPORT void api_listener_destroy(api_listener **listenerpp);

/* A Unix socket bound to exactly path among those the service manager
 * passed ("LISTEN_PID", "LISTEN_FDS", from descriptor 3), made close-on-exec,
 * or -1.  The environment is left as it is. */
API_EXPORT int get_fd_from_systemd(const char *path);
API_EXPORT GQuark _api_listener_transfer_quark(void);
API_EXPORT GQuark _api_listener_uds_quark(void);
API_EXPORT GQuark _api_listener_tcp_quark(void);

/* A transfer listener: a datagram socket at socket_path (mode 0660 from the
 * moment it exists, whatever the umask; in dir made with mode 0770), owner
 * user:group when given (a link at the path is never followed).  Prepare
 * replaces a socket file nobody serves any more, and fails with code -3 and
 * a message naming the path where a server still answers.  Destroy removes
 * the file prepare made (not one socket activation passed).  Each message
 * (path, NUL, request data, one passed descriptor) becomes a request with
 * fd, path, http_env and request_buf set.  Strings are copied; cbs is taken
 * over. */
API_EXPORT api_listener *api_listener_transfer_create(const char *dir, const char *socket_path,
                                                      const char *user, const char *group,
                                                      api_listener_callbacks *cbs);

/* A Unix-socket stream listener at path (as above); each accepted
 * connection becomes a request whose conn_flags are flags.  Strings are
 * copied; cbs is taken over. */
API_EXPORT api_listener *api_listener_uds_create(const char *dir, const char *path,
                                                 const char *user, const char *group,
                                                 uint32_t flags, api_listener_callbacks *cbs);

/* A TCP listener for "scheme:host:port" or "scheme://host:port": binds the
 * IPv4 host named (every interface for an empty host, "*" or 0.0.0.0) on the
 * port, default_port when none is given; a passed listening socket on that
 * port (and host, when one is named) is adopted.  address is copied; cbs is
 * taken over.  Raw requests (flags low byte API_CONN_RAW) get path "tcp:". */
API_EXPORT api_listener *api_listener_tcp_create(const char *address, int default_port,
                                                 uint32_t flags, api_listener_callbacks *cbs);

/* A listening Unix stream socket at path (a passed one when there is one),
 * mode 0660, owner user:group, made as for the listeners above; -1 with
 * *error set ("RPROXY" codes -1 to -6; -3 also for a path where a server
 * still answers).  The caller owns the descriptor and the socket file. */
API_EXPORT int api_listener_create_unixsocket(const char *dir, const char *path, const char *user,
                                              const char *group, GError **error);

/* Changes the owner and group of path in one call (null or empty names:
 * unchanged), of a symbolic link itself rather than what it points to; on
 * failure *error is set ("RPROXY" -4, -5, -6, prefix "UDS: ").  Logs
 * nothing. */
API_EXPORT void api_file_set_owner(const char *path, const char *user, const char *group,
                                   GError **error);

/* Accepts one connection on the channel's descriptor and hands it to
 * cbs->incfunc as a request with conn_flags = flags; logs "accept failed"
 * (level 256) on failure.  Always TRUE: the watch stays. */
API_EXPORT gboolean api_listener_socket_on_iowatch(GIOChannel *channel, GIOCondition condition,
                                                   api_listener_callbacks *cbs, uint32_t flags);

/* ------------------------------------------------------------------------ */
/* Client calls piece by piece: transfer, HTTP, building and decoding       */
/* ------------------------------------------------------------------------ */
/* One transfer call to the daemon serving prefix: sends request_buf (or the
 * text built in the output buffer, which then becomes request_buf) and reads
 * the answer body into a fresh output buffer.  Outcome in api_error:
 * API_ERR_ACTION_SENDER for an unknown prefix, API_ERR_ACTION_RECEIVER when
 * the daemon cannot be reached or does not answer (no bytes, or no complete
 * head with a status line: error_msg "No API response"; an answer that ends
 * before its Content-Length: "Incomplete API response"), API_ERR_ACTION with
 * the request's fault and error_msg filled for a fault answer, and
 * API_ERR_ACTION with the status line as error_msg for any other answer of
 * status 400 or above that is no JSON-RPC or Google-JSON envelope.  Each wait
 * lasts `timeout` seconds (42 when 0). */
API_EXPORT void api_do_transfer(apireq *req, const char *prefix);

/* Sends the request text to "unix:path", "tcp:host[:port]" or
 * "http://host[:port][/path]" and reads the answer body into the output
 * buffer.  Endpoints over 127 characters, Unix paths over 108 and other forms
 * fail with API_ERR_ACTION_SENDER before any connection; so do names that do
 * not resolve ("Failed to resolve") and refused connections ("Failed to
 * connect").  prefix (may be null) selects the URL path of a built head.
 * The answer is judged as by api_do_transfer; a "tcp:" peer's answer has a
 * head only when it begins with "HTTP/". */
API_EXPORT void api_client_call_device(apireq *req, const char *endpoint, const char *prefix);

/* Sends what the request holds, without building or decoding; returns
 * api_error.  The caller reads the body itself: unlike api_do_transfer, an
 * answer of status 400 or above is left to it (only silence and the JSON and
 * simple faults are errors). */
API_EXPORT int api_client_call_raw(apireq *req, const char *endpoint, const char *prefix);

/* Appends the request for input (may be null) in the request's
 * response_format (simple, JSON-RPC, Google-JSON, otherwise plain JSON) to
 * the output buffer; returns resp_start.  Out of memory: API_ERR_NOMEM. */
API_EXPORT char *api_client_build_request(apireq *req, const void *input,
                                          const api_struct_info *input_info);

/* Decodes the answer at resp_start into output: simple text, plain JSON, or a
 * JSON-RPC / Google-JSON envelope (kept in req->envelope) whose error becomes
 * API_ERR_ACTION.  Errors of the decoders stay in the request. */
API_EXPORT void api_client_call_decode(apireq *req, void *output,
                                       const api_struct_info *output_info);

#ifdef __cplusplus
}
#endif

#endif /* APIUTIL_H */
