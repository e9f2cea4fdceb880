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
extern "C" {
#endif

#if defined(APIUTIL_BUILDING)
#define API_EXPORT __attribute__((visibility("default")))
#else
#define API_EXPORT
#endif

/* ------------------------------------------------------------------------ */
/* Shared codes                                                              */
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

/* apireq.conn_flags: transport kind in bits 0-7, plus option bits. */
enum {
    API_CONN_TRANSFER = 0,
    API_CONN_RAW = 1,
    API_CONN_HTTP = 2,
    API_CONN_KIND_MASK = 0xff,
    API_CONN_NO_HEAD = 0x100,
    API_CONN_SHUTDOWN = 0x200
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

/* apireq.encode_flags: write fields flagged API_FIELD_HIDDEN too. */
#define API_ENCODE_HIDDEN 0x800u

/* Stored in an optional array field whose array arrived present and empty.
 * Never dereferenced. */
#define API_EMPTY_ARRAY ((void *)0xB10DECAFu)

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

struct nbmem_block;

/* Tracked memory pool.  A zeroed nbmem is an empty, valid pool. */
typedef struct nbmem {
    int32_t allocs;           /* blocks allocated since init or last release */
    struct nbmem_block *head; /* newest block, null when empty */
    uint32_t failures;        /* refused allocations, damaged blocks, frees */
} nbmem;

typedef struct api_namespace {
    const char *prefix; /* service prefix, also the SOAP namespace prefix */
    const char *uri;    /* namespace URI */
    const char *version; /* API version text (Google-JSON apiVersion) */
} api_namespace;

typedef struct api_field_info {
    const char *name;
    uint32_t offset;  /* byte offset of the field's storage in the record */
    uint32_t type;    /* type code | flags | subtype | API_MAXLENGTH(n) */
    const void *ref;  /* enum table or nested api_struct_info, else null */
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
    api__APIFault *data;   /* the fault record */
    char *data_json;       /* the second "data" member: raw JSON */
    int32_t __sizeerrors;
    api__GoogleJSONError *errors;
} api__JSONRPCError;

typedef struct api__JSONRPC {
    char *apiVersion;
    char *jsonrpc;
    char *context;
    char *method;
    char *params;  /* raw JSON */
    char *result;  /* raw JSON */
    char *data;    /* raw JSON */
    api__JSONRPCError *error;
    char *id;      /* raw JSON */
} api__JSONRPC;

typedef struct apireq apireq;
typedef struct api_server api_server;

typedef int (*api_action_func)(apireq *req);
typedef int (*api_request_handler)(apireq *req, api_server *server, void *handler_data);
typedef int (*api_action_runner)(apireq *req);
typedef int (*api_send_func)(apireq *req, void *send_data, const char *bytes, int len);

/* The request object: one request on the server side, or the context of one
 * client call.  Used by one thread at a time. */
struct apireq {
    int32_t fd;              /* connection; 0 = none, never closed */
    char *path;
    char *http_env;          /* options text, key=value pairs joined by & */
    int32_t http_env_len;
    char *request_buf;       /* text to decode into the input record */
    int32_t request_len;
    char *resp_start;        /* response output buffer, a pool block */
    int32_t resp_capacity;
    char *resp_end;          /* write position; a NUL always stands here */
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
    int32_t timeout;         /* client wait per answer part, seconds; 0 = 42 */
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

typedef struct api_servergroup {
    GList *servers; /* api_server *, in the order added; owned */
} api_servergroup;

/* ------------------------------------------------------------------------ */
/* Exported data                                                             */
/* ------------------------------------------------------------------------ */

/* Process-wide trace bits, read once from API_DEBUG_MASK: 1 JSON action split,
 * 2 request reading/routing/timing, 4 client transfer calls, 8 pool. */
API_EXPORT extern uint32_t api_debug_mask;

/* Stands for any empty text; never written to or freed. */
API_EXPORT extern const char nb_empty_string[];

API_EXPORT extern const api_struct_info api__APIFault_info;
API_EXPORT extern const api_struct_info api__JSONRPC_info;
API_EXPORT extern const api_struct_info api__JSONRPCError_info;
API_EXPORT extern const api_struct_info api__GoogleJSONError_info;

/* ------------------------------------------------------------------------ */
/* Foundation: memory pool, buffers, conversions                            */
/* ------------------------------------------------------------------------ */
/* @@FOUNDATION@@ */

/* ------------------------------------------------------------------------ */
/* Request object                                                            */
/* ------------------------------------------------------------------------ */
/* @@REQUEST_OBJECT@@ */

/* ------------------------------------------------------------------------ */
/* Record operations                                                         */
/* ------------------------------------------------------------------------ */
/* @@TYPES@@ */

/* ------------------------------------------------------------------------ */
/* Codecs: scalar output, JSON                                               */
/* ------------------------------------------------------------------------ */
/* @@CODECS_JSON@@ */

/* ------------------------------------------------------------------------ */
/* Codecs: XML and SOAP, CSV, simple key=value                               */
/* ------------------------------------------------------------------------ */
/* @@CODECS_TEXT@@ */

/* ------------------------------------------------------------------------ */
/* Request pipeline: parsing, format detection, responses, faults            */
/* ------------------------------------------------------------------------ */
/* @@PIPELINE@@ */

/* ------------------------------------------------------------------------ */
/* Listeners                                                                 */
/* ------------------------------------------------------------------------ */
/* @@LISTENER@@ */

/* ------------------------------------------------------------------------ */
/* Server                                                                    */
/* ------------------------------------------------------------------------ */
/* @@SERVER@@ */

/* ------------------------------------------------------------------------ */
/* Client                                                                    */
/* ------------------------------------------------------------------------ */
/* @@CLIENT@@ */

#ifdef __cplusplus
}
#endif

#endif /* APIUTIL_H */
