/* apiutil-call: calls an action of any daemon built on libapiutil.
 *
 *   apiutil-call door ListDoors --format=csv
 *   apiutil-call --socket=/run/x/doord.sock --url-path=/api/door door GetDoor id=d1
 *   apiutil-call http://127.0.0.1:8470/api/door SetDoor id=d1 name="Main entrance"
 *   echo '{"id": "d1"}' | apiutil-call unix:/run/x/http.sock GetDoor --data=-
 *
 * The target is a service prefix, reached through the serving daemon's
 * transfer socket as the device's web server would reach it, or an endpoint
 * (unix:PATH, tcp:HOST:PORT, http://HOST[:PORT][/PATH]).  Inputs are given
 * as key=value (a text) and key:=json (a JSON value) arguments, or as a body.
 * The answer body goes to standard output, everything else (faults, errors,
 * log lines of the library and of GLib, the -v trace) to standard error.
 * Exit status: 0 for an answer, 1 for a fault (its reason and message on
 * standard error), 2 for a usage error or a failed call, 3 when the service
 * is unknown or cannot be reached, 4 when no complete answer came in time.
 *
 * Uses only the public header: the generic request text is built here, sent
 * with api_client_call_raw, and the answer is checked for a fault in
 * whatever format it came.
 */
#include "apiutil.h"
#include "describe.h"

#include <glib.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef APIUTIL_CALL_VERSION
#define APIUTIL_CALL_VERSION "0"
#endif

enum { EXIT_ANSWER = 0, EXIT_FAULT = 1, EXIT_USAGE = 2, EXIT_UNREACHABLE = 3, EXIT_TIMEOUT = 4 };

/* ------------------------------------------------------------------------ */
/* Log lines                                                                 */

/* -v: the call's trace and every log line; otherwise warnings and worse. */
static gboolean call_verbose;
/* Set when the library reports that a wait for the answer ran out. */
static gboolean call_timed_out;

/* The library reports internal events (client failures among them) at the
 * first user-defined level. */
#define CALL_LOG_INTERNAL (1 << G_LOG_LEVEL_USER_SHIFT)

/* How the library's response reader reports a wait that ran out. */
static const char call_timeout_log[] = "api_read_response: timeout";

static const char *call_level_name(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR) return "error";
    if (level & G_LOG_LEVEL_CRITICAL) return "critical";
    if (level & G_LOG_LEVEL_WARNING) return "warning";
    if (level & G_LOG_LEVEL_MESSAGE) return "message";
    if (level & G_LOG_LEVEL_INFO) return "info";
    if (level & G_LOG_LEVEL_DEBUG) return "debug";
    if (level & CALL_LOG_INTERNAL) return "internal";
    return "log";
}

static void call_log_line(const char *domain, GLogLevelFlags level, const char *message)
{
    if (!message) message = "";
    if ((level & CALL_LOG_INTERNAL) && g_str_has_prefix(message, call_timeout_log))
        call_timed_out = TRUE;
    if (!call_verbose &&
        !(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)))
        return;
    /* The library logs in the default domain. */
    g_printerr("%s %s: %s\n", domain && *domain ? domain : "libapiutil", call_level_name(level),
               message);
}

static void call_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                             gpointer data)
{
    (void)data;
    call_log_line(domain, level, message);
}

/* Structured log records (GLib's own, when it logs that way). */
static GLogWriterOutput call_log_writer(GLogLevelFlags level, const GLogField *fields,
                                        gsize n_fields, gpointer data)
{
    (void)data;
    const char *domain = NULL;
    const char *message = NULL;
    for (gsize i = 0; i < n_fields; i++) {
        if (fields[i].length >= 0) continue; /* not a text */
        if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = fields[i].value;
        if (strcmp(fields[i].key, "MESSAGE") == 0) message = fields[i].value;
    }
    call_log_line(domain, level, message);
    return G_LOG_WRITER_HANDLED;
}

typedef struct call_format {
    const char *name;  /* as given to --format */
    const char *token; /* as sent after format= */
    uint32_t code;
    gboolean json; /* the request text is JSON */
} call_format;

static const call_format call_formats[] = {
    {"simple", "simple", API_FORMAT_SIMPLE, FALSE},
    {"json", "JSON", API_FORMAT_JSON, TRUE},
    {"jsonrpc", "JSONRPC", API_FORMAT_JSONRPC, TRUE},
    {"googlejson", "GoogleJSON", API_FORMAT_GOOGLEJSON, TRUE},
    {"xml", "XML", API_FORMAT_XML, FALSE},
    {"soap", "SOAP", API_FORMAT_SOAP, FALSE},
    {"csv", "CSV", API_FORMAT_CSV, FALSE},
};

static void call_usage_error(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
static void call_usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gchar *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    g_printerr("apiutil-call: %s\nTry 'apiutil-call --help' for more information.\n", text);
    g_free(text);
}

/* ------------------------------------------------------------------------ */
/* Input arguments                                                           */

/* One key=value or key:=json argument. */
typedef struct call_arg {
    gchar **path;   /* key split at '.' */
    gboolean array; /* key ended in [] */
    gboolean raw;   /* := : the value is JSON text */
    const char *value;
} call_arg;

static gboolean call_parse_arg(const char *text, call_arg *arg)
{
    const char *eq = strchr(text, '=');
    if (!eq || eq == text) return FALSE;
    const char *key_end = eq;
    arg->raw = FALSE;
    if (eq[-1] == ':') {
        arg->raw = TRUE;
        key_end--;
    }
    gchar *key = g_strndup(text, (gsize)(key_end - text));
    size_t len = strlen(key);
    arg->array = len > 2 && strcmp(key + len - 2, "[]") == 0;
    if (arg->array) key[len - 2] = '\0';
    arg->path = g_strsplit(key, ".", -1);
    g_free(key);
    arg->value = eq + 1;
    for (gchar **p = arg->path; *p; p++)
        if (!**p) return FALSE;
    return arg->path[0] != NULL;
}

/* Simple format: keys descend with "_", values are escaped so that no
 * separator, quote or option name inside them is taken for syntax. */
static void call_append_simple_value(GString *out, const char *value)
{
    for (const unsigned char *p = (const unsigned char *)value; *p; p++) {
        if (*p == ' ')
            g_string_append_c(out, '+');
        else if (*p < 0x20 || *p == 0x7f || strchr("&\"=+%#;", *p))
            g_string_append_printf(out, "%%%02X", *p);
        else
            g_string_append_c(out, (char)*p);
    }
}

static void call_append_simple(GString *out, const call_arg *args, int n)
{
    for (int i = 0; i < n; i++) {
        g_string_append_c(out, '&');
        for (gchar **p = args[i].path; *p; p++) {
            if (p != args[i].path) g_string_append_c(out, '_');
            g_string_append(out, *p);
        }
        g_string_append_c(out, '=');
        call_append_simple_value(out, args[i].value);
    }
}

/* JSON: a small tree of objects, arrays and leaves built from the keys. */
typedef struct call_node {
    gchar *key;
    gchar *leaf; /* JSON text of a leaf, or null */
    gboolean array;
    GPtrArray *children; /* call_node * */
} call_node;

static call_node *call_node_new(const char *key)
{
    call_node *n = g_new0(call_node, 1);
    n->key = g_strdup(key);
    n->children = g_ptr_array_new();
    return n;
}

static void call_node_free(call_node *n)
{
    for (guint i = 0; i < n->children->len; i++)
        call_node_free(g_ptr_array_index(n->children, i));
    g_ptr_array_free(n->children, TRUE);
    g_free(n->key);
    g_free(n->leaf);
    g_free(n);
}

static call_node *call_node_child(call_node *parent, const char *key)
{
    for (guint i = 0; i < parent->children->len; i++) {
        call_node *c = g_ptr_array_index(parent->children, i);
        if (c->key && strcmp(c->key, key) == 0) return c;
    }
    call_node *c = call_node_new(key);
    g_ptr_array_add(parent->children, c);
    return c;
}

static void call_json_string(GString *out, const char *text)
{
    g_string_append_c(out, '"');
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        switch (*p) {
        case '"':
            g_string_append(out, "\\\"");
            break;
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        case '\t':
            g_string_append(out, "\\t");
            break;
        default:
            if (*p < 0x20)
                g_string_append_printf(out, "\\u%04x", *p);
            else
                g_string_append_c(out, (char)*p);
        }
    }
    g_string_append_c(out, '"');
}

/* Returns FALSE when a key is used both as a value and as an object. */
static gboolean call_tree_add(call_node *root, const call_arg *arg)
{
    call_node *n = root;
    for (gchar **p = arg->path; *p; p++) {
        if (n->leaf || n->array) return FALSE;
        n = call_node_child(n, *p);
    }
    GString *leaf = g_string_new(NULL);
    if (arg->raw)
        g_string_append(leaf, arg->value);
    else
        call_json_string(leaf, arg->value);
    if (arg->array) {
        if (n->leaf || (n->children->len && !n->array)) {
            g_string_free(leaf, TRUE);
            return FALSE;
        }
        n->array = TRUE;
        call_node *item = call_node_new(NULL);
        item->leaf = g_string_free(leaf, FALSE);
        g_ptr_array_add(n->children, item);
        return TRUE;
    }
    if (n->leaf || n->children->len) {
        g_string_free(leaf, TRUE);
        return FALSE;
    }
    n->leaf = g_string_free(leaf, FALSE);
    return TRUE;
}

static void call_tree_write(GString *out, const call_node *n)
{
    if (n->leaf) {
        g_string_append(out, n->leaf);
        return;
    }
    g_string_append_c(out, n->array ? '[' : '{');
    for (guint i = 0; i < n->children->len; i++) {
        const call_node *c = g_ptr_array_index(n->children, i);
        if (i) g_string_append(out, ", ");
        if (!n->array) {
            call_json_string(out, c->key);
            g_string_append(out, ": ");
        }
        call_tree_write(out, c);
    }
    g_string_append_c(out, n->array ? ']' : '}');
}

/* ------------------------------------------------------------------------ */
/* The request text                                                          */

typedef struct call_input {
    const call_format *format;
    const char *ns;
    const char *action; /* may be null: the body names its action */
    const char *api_version;
    const call_arg *args;
    int nargs;
    const char *body; /* from --data, or null */
} call_input;

/* The request text, or null after reporting a usage error. */
static gchar *call_build_text(const call_input *in)
{
    if (!in->action) {
        if (!in->body) {
            call_usage_error("an action or a request body (--data) is needed");
            return NULL;
        }
        return g_strdup(in->body);
    }
    GString *out = g_string_new(NULL);
    gchar *method = in->ns ? g_strdup_printf("%s:%s", in->ns, in->action) : g_strdup(in->action);

    if (!in->format->json) {
        g_string_append_printf(out, "format=%s&", in->format->token);
        if (in->ns) g_string_append_printf(out, "namespace=%s&", in->ns);
        g_string_append_printf(out, "action=%s", in->action);
        if (in->body) {
            g_string_append_c(out, '\n');
            g_string_append(out, in->body);
        } else {
            call_append_simple(out, in->args, in->nargs);
        }
        g_free(method);
        return g_string_free(out, FALSE);
    }

    GString *record = g_string_new(NULL);
    if (in->body) {
        g_string_append(record, in->body);
    } else {
        call_node *root = call_node_new(NULL);
        for (int i = 0; i < in->nargs; i++) {
            if (!call_tree_add(root, &in->args[i])) {
                gchar *key = g_strjoinv(".", in->args[i].path);
                call_usage_error("argument '%s' clashes with an earlier one", key);
                g_free(key);
                call_node_free(root);
                g_string_free(record, TRUE);
                g_string_free(out, TRUE);
                g_free(method);
                return NULL;
            }
        }
        call_tree_write(record, root);
        call_node_free(root);
    }

    switch (in->format->code) {
    case API_FORMAT_JSONRPC:
        g_string_append(out, "{\"jsonrpc\": \"2.0\", \"method\": ");
        call_json_string(out, method);
        g_string_append_printf(out, ", \"params\": %s, \"id\": 1}\n", record->str);
        break;
    case API_FORMAT_GOOGLEJSON:
        g_string_append(out, "{\"apiVersion\": ");
        call_json_string(out, in->api_version);
        g_string_append(out, ", \"method\": ");
        call_json_string(out, method);
        g_string_append_printf(out, ", \"params\": %s}\n", record->str);
        break;
    default:
        g_string_append_c(out, '{');
        call_json_string(out, method);
        g_string_append_printf(out, ": %s}\n", record->str);
        break;
    }
    g_string_free(record, TRUE);
    g_free(method);
    return g_string_free(out, FALSE);
}

/* ------------------------------------------------------------------------ */
/* Faults in the answer                                                      */

typedef struct call_fault {
    gchar *code;
    gchar *reason;
    gchar *msg;
} call_fault;

static void call_fault_set(call_fault *f, const char *code, const char *reason, const char *msg)
{
    f->code = g_strdup(code);
    f->reason = g_strdup(reason);
    f->msg = g_strdup(msg);
}

static const char *call_skip_space(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    return p;
}

/* Decodes a fault record (JSON or simple) from a copy of text. */
static gboolean call_decode_fault(const char *text, gboolean json, call_fault *f)
{
    apireq *scratch = apireq_new();
    if (!scratch) return FALSE;
    char *copy = nb_strdup(apireq_mem(scratch), text);
    api__APIFault fault = {0};
    if (copy) {
        if (json)
            JSON_decode_struct(scratch, copy, &fault, &api__APIFault_info);
        else
            simple_decode_struct(scratch, copy, &fault, &api__APIFault_info, 0);
    }
    gboolean ok = copy && fault.Fault;
    if (ok) call_fault_set(f, fault.FaultCode, fault.FaultReason, fault.FaultMsg);
    apireq_free(scratch);
    return ok;
}

static gboolean call_envelope_fault(const char *text, call_fault *f)
{
    apireq *scratch = apireq_new();
    if (!scratch) return FALSE;
    char *copy = nb_strdup(apireq_mem(scratch), text);
    api__JSONRPC env = {0};
    if (copy) JSON_decode_struct(scratch, copy, &env, &api__JSONRPC_info);
    gboolean fault = copy && !env.result && !env.data && env.error;
    if (fault) {
        const api__JSONRPCError *e = env.error;
        if (e->data)
            call_fault_set(f, e->data->FaultCode, e->data->FaultReason, e->data->FaultMsg);
        else if (e->__sizeerrors > 0 && e->errors && (void *)e->errors != API_EMPTY_ARRAY)
            call_fault_set(f, e->errors[0].location, e->errors[0].reason, e->errors[0].message);
        else
            call_fault_set(f, NULL, NULL, e->message);
    }
    apireq_free(scratch);
    return fault;
}

/* The text of the first element <name> after from, entities undone. */
static gchar *call_xml_text(const char *from, const char *name)
{
    gchar *open = g_strdup_printf("<%s>", name);
    gchar *close = g_strdup_printf("</%s>", name);
    const char *start = strstr(from, open);
    const char *end = start ? strstr(start, close) : NULL;
    gchar *value = NULL;
    if (start && end) {
        start += strlen(open);
        GString *out = g_string_new(NULL);
        static const struct {
            const char *entity, *text;
        } entities[] = {
            {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"},
        };
        for (const char *p = start; p < end;) {
            gboolean done = FALSE;
            for (size_t i = 0; i < G_N_ELEMENTS(entities) && *p == '&'; i++) {
                size_t n = strlen(entities[i].entity);
                if (strncmp(p, entities[i].entity, n) == 0) {
                    g_string_append(out, entities[i].text);
                    p += n;
                    done = TRUE;
                    break;
                }
            }
            if (!done) g_string_append_c(out, *p++);
        }
        value = g_string_free(out, FALSE);
    }
    g_free(open);
    g_free(close);
    return value;
}

static gboolean call_xml_fault(const char *text, call_fault *f)
{
    const char *p = call_skip_space(text);
    if (g_str_has_prefix(p, "<?xml")) {
        p = strstr(p, "?>");
        if (!p) return FALSE;
        p = call_skip_space(p + 2);
    }
    if (g_str_has_prefix(p, "<SOAP-ENV:Envelope")) {
        p = strstr(p, "<SOAP-ENV:Body>");
        if (!p) return FALSE;
        p = call_skip_space(p + strlen("<SOAP-ENV:Body>"));
    }
    /* The root element Fault, perhaps with namespace declarations. */
    if (!g_str_has_prefix(p, "<Fault") || !strchr("> \t\r\n", p[6])) return FALSE;
    p = strchr(p, '>');
    if (!p) return FALSE;
    f->code = call_xml_text(p, "FaultCode");
    f->reason = call_xml_text(p, "FaultReason");
    f->msg = call_xml_text(p, "FaultMsg");
    return TRUE;
}

/* One CSV cell at *p (quotes doubled inside quoted cells); moves *p past
 * the separator. */
static gchar *call_csv_cell(const char **p)
{
    GString *cell = g_string_new(NULL);
    const char *s = *p;
    if (*s == '"') {
        for (s++; *s; s++) {
            if (*s == '"' && s[1] == '"')
                g_string_append_c(cell, *s++);
            else if (*s == '"') {
                s++;
                break;
            } else
                g_string_append_c(cell, *s);
        }
    }
    while (*s && *s != ';' && *s != '\r' && *s != '\n')
        g_string_append_c(cell, *s++);
    if (*s == ';') s++;
    *p = s;
    return g_string_free(cell, FALSE);
}

static gboolean call_csv_fault(const char *text, call_fault *f)
{
    static const char header[] = "Fault;FaultCode;FaultSubCode;FaultReason;FaultMsg";
    if (!g_str_has_prefix(text, header)) return FALSE;
    const char *p = text + strlen(header);
    p = call_skip_space(p);
    gchar *cells[5] = {0};
    for (int i = 0; i < 5; i++)
        cells[i] = call_csv_cell(&p);
    call_fault_set(f, cells[1], cells[3], cells[4]);
    for (int i = 0; i < 5; i++)
        g_free(cells[i]);
    return TRUE;
}

/* Whether the answer is a fault, in any of the formats. */
static gboolean call_answer_fault(const char *text, call_fault *f)
{
    const char *p = call_skip_space(text);
    if (text[0] == '{') {
        const char *m = call_skip_space(text + 1);
        if (g_str_has_prefix(m, "\"Fault\"")) return call_decode_fault(text, TRUE, f);
        if (g_str_has_prefix(m, "\"jsonrpc\"") || g_str_has_prefix(m, "\"apiVersion\""))
            return call_envelope_fault(text, f);
        return FALSE;
    }
    if (g_str_has_prefix(text, "Fault=")) return call_decode_fault(text, FALSE, f);
    if (*p == '<') return call_xml_fault(p, f);
    return call_csv_fault(text, f);
}

/* The HTML page a server writes when it cannot answer in a format (no
 * handler for the path, a malformed request) begins so. */
static const char call_page_open[] = "<HTML><HEAD><TITLE>";

/* Reports an error page with its title; FALSE for any other text. */
static gboolean call_error_page(const char *text)
{
    if (!g_str_has_prefix(text, call_page_open)) return FALSE;
    const char *title = text + strlen(call_page_open);
    const char *end = strstr(title, "</TITLE>");
    int len = end ? (int)(end - title) : (int)strlen(title);
    g_printerr("apiutil-call: the service refused the request: %.*s\n", len, title);
    return TRUE;
}

static void call_print_fault(const call_fault *f)
{
    const char *reason = f->reason && *f->reason ? f->reason : "Fault";
    /* Parse-error messages end in a line feed of their own. */
    int len = f->msg ? (int)strlen(f->msg) : 0;
    while (len > 0 && g_ascii_isspace(f->msg[len - 1]))
        len--;
    if (len)
        g_printerr("%s: %.*s\n", reason, len, f->msg);
    else
        g_printerr("%s\n", reason);
}

/* ------------------------------------------------------------------------ */

static gchar *call_read_body(const char *file)
{
    gchar *text = NULL;
    gsize len = 0;
    GError *error = NULL;
    if (strcmp(file, "-") == 0) {
        GString *in = g_string_new(NULL);
        char chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0)
            g_string_append_len(in, chunk, (gssize)n);
        if (ferror(stdin)) {
            g_printerr("apiutil-call: cannot read standard input: %s\n", g_strerror(errno));
            g_string_free(in, TRUE);
            return NULL;
        }
        len = in->len;
        text = g_string_free(in, FALSE);
    } else if (!g_file_get_contents(file, &text, &len, &error)) {
        g_printerr("apiutil-call: %s\n", error->message);
        g_error_free(error);
        return NULL;
    }
    if (strlen(text) != len) {
        g_printerr("apiutil-call: the request body from %s holds a NUL byte\n", file);
        g_free(text);
        return NULL;
    }
    return text;
}

gboolean call_is_endpoint(const char *target)
{
    return g_str_has_prefix(target, "unix:") || g_str_has_prefix(target, "tcp:") ||
           g_str_has_prefix(target, "http://");
}

/* The row of prefix in the active prefix table, or null. */
const api_transfer_path *call_prefix_row(const char *prefix)
{
    for (const api_transfer_path *row = transfer_paths; row->socket_path; row++)
        if (row->prefix && strcmp(row->prefix, prefix) == 0) return row;
    return NULL;
}

/* The URL path the request goes to, with its leading '/' (a new text). */
static gchar *call_request_path(const char *target, const char *url_path)
{
    const char *path = "";
    if (g_str_has_prefix(target, "unix:")) {
        path = url_path ? url_path : "";
    } else if (g_str_has_prefix(target, "http://")) {
        const char *slash = strchr(target + strlen("http://"), '/');
        path = slash ? slash : "";
    } else if (!call_is_endpoint(target)) {
        const api_transfer_path *row = call_prefix_row(target);
        path = row && row->url_path ? row->url_path : "";
    }
    while (*path == '/')
        path++;
    return g_strconcat("/", path, NULL);
}

/* -v: what is sent, where, before the call. */
static void call_trace_request(const char *target, const char *path, const char *text, int timeout)
{
    int wait = timeout > 0 ? timeout : 42;
    if (g_str_has_prefix(target, "tcp:")) {
        g_printerr("* raw TCP call to %s, time-out %d s per wait\n", target + strlen("tcp:"), wait);
    } else if (call_is_endpoint(target)) {
        g_printerr("* HTTP/1.0 POST to %s, URL path %s, time-out %d s per wait\n", target, path,
                   wait);
    } else {
        const api_transfer_path *row = call_prefix_row(target);
        g_printerr("* transfer call to %s through %s, URL path %s, time-out %d s per wait\n",
                   target, row ? row->socket_path : "?", path, wait);
    }
    size_t len = strlen(text);
    for (const char *line = text; *line;) {
        const char *nl = strchr(line, '\n');
        int n = nl ? (int)(nl - line) : (int)strlen(line);
        g_printerr("> %.*s\n", n, line);
        line += n + (nl ? 1 : 0);
    }
    g_printerr("* %zu bytes to send\n", len);
}

/* -v: the head of the answer as far as the call reports it. */
static void call_trace_answer(const char *start, size_t len, const char *kind)
{
    if (!call_verbose) return;
    const char *nl = len ? memchr(start, '\n', len) : NULL;
    int first = nl ? (int)(nl - start) : (int)len;
    if (first > 120) first = 120;
    g_printerr("< %s, %zu bytes%s%.*s%s\n", kind, len, first ? ": " : "", first, start,
               first < (int)len ? " ..." : "");
}

/* Whether a failed call never reached the service: no such prefix, or no
 * daemon (nothing listening, a name that does not resolve). */
static gboolean call_unreachable(const apireq *req, int rc)
{
    const char *sub = req->fault.FaultSubCode;
    const char *msg = req->error_msg;
    if (rc == API_ERR_ACTION_RECEIVER && sub && strcmp(sub, "ter:ServiceNotResponding") == 0)
        return TRUE;
    if (rc != API_ERR_ACTION_SENDER) return FALSE;
    if (sub && strcmp(sub, "ter:NoSuchService") == 0) return TRUE;
    return msg && (strcmp(msg, "Failed to connect") == 0 || strcmp(msg, "Failed to resolve") == 0);
}

/* Sends text to the target and prints the answer; returns the exit status. */
static int call_send(const char *target, const char *text, const char *url_path, int timeout)
{
    apireq *req = apireq_new();
    if (!req) {
        g_printerr("apiutil-call: out of memory\n");
        return EXIT_USAGE;
    }
    /* The library's own trace of a transfer call: its size and its time. */
    if (call_verbose) api_debug_mask |= 4;
    apireq_set_timeout(req, timeout);
    char *copy = nb_strdup(apireq_mem(req), text);
    apireq_set_request_buf(req, copy, (int)strlen(text));
    gchar *path = call_request_path(target, url_path);
    if (call_verbose) call_trace_request(target, path, text, timeout);

    int rc;
    if (call_is_endpoint(target)) {
        /* The HTTP client adds the leading '/' of the request path. */
        if (g_str_has_prefix(target, "unix:"))
            apireq_set_path(req, nb_strdup(apireq_mem(req), path + 1));
        apireq_set_method(req, "POST");
        rc = api_client_call_raw(req, target, NULL);
    } else {
        rc = api_client_call_raw(req, NULL, target);
    }

    const char *start = apireq_get_resp_start(req);
    const char *end = apireq_get_resp_end(req);
    size_t len = start && end > start ? (size_t)(end - start) : 0;
    int status = EXIT_ANSWER;
    if (call_timed_out) {
        /* Whatever came before the wait ran out is not the whole answer. */
        call_trace_answer(start, len, "incomplete answer");
        g_printerr("apiutil-call: no complete answer from %s within %d s (time-out)\n", target,
                   timeout > 0 ? timeout : 42);
        status = EXIT_TIMEOUT;
    } else if (rc == API_ERR_ACTION) {
        /* The call recognised and decoded the fault itself. */
        call_trace_answer(start, len, "fault");
        call_fault f = {0};
        call_fault_set(&f, req->fault.FaultCode, req->fault.FaultReason, req->fault.FaultMsg);
        call_print_fault(&f);
        g_free(f.code);
        g_free(f.reason);
        g_free(f.msg);
        status = EXIT_FAULT;
    } else if (rc != API_ERR_NONE) {
        gboolean unreachable = call_unreachable(req, rc);
        api_fill_fault(req, NULL);
        const char *msg = req->error_msg ? req->error_msg : req->fault.FaultMsg;
        g_printerr("apiutil-call: cannot call %s: %s%s%s", target,
                   req->fault.FaultReason ? req->fault.FaultReason : "failed", msg ? ": " : "",
                   msg ? msg : "");
        if (req->fault.FaultSubCode) g_printerr(" (%s)", req->fault.FaultSubCode);
        g_printerr("\n");
        status = unreachable ? EXIT_UNREACHABLE : EXIT_USAGE;
    } else {
        call_fault f = {0};
        if (len == 0) {
            call_trace_answer(start, len, "no answer");
            g_printerr("apiutil-call: no answer from %s\n", target);
            status = EXIT_USAGE;
        } else if (g_str_has_prefix(start, call_page_open)) {
            call_trace_answer(start, len, "error page");
            call_error_page(start);
            if (g_str_has_prefix(target, "http://"))
                g_printerr("apiutil-call: hint: the request went to the URL path %s; put the "
                           "API's path in the URL (such as http://HOST:PORT/api/NAME)\n",
                           path);
            else if (!g_str_has_prefix(target, "tcp:"))
                g_printerr("apiutil-call: hint: the request went to the URL path %s; name the "
                           "API's path with --url-path (such as --url-path /api/%s)\n",
                           path, call_is_endpoint(target) ? "NAME" : target);
            status = EXIT_USAGE;
        } else if (call_answer_fault(start, &f)) {
            call_trace_answer(start, len, "fault");
            call_print_fault(&f);
            status = EXIT_FAULT;
        } else {
            call_trace_answer(start, len, "answer");
            fwrite(start, 1, len, stdout);
            if (start[len - 1] != '\n') fputc('\n', stdout);
        }
        g_free(f.code);
        g_free(f.reason);
        g_free(f.msg);
    }
    g_free(path);
    apireq_free(req);
    return status;
}

int main(int argc, char **argv)
{
    gchar *format_name = NULL, *ns = NULL, *data = NULL, *socket_path = NULL, *url_path = NULL;
    gchar *api_version = NULL;
    gint timeout = 0;
    gboolean version = FALSE, list = FALSE, describe = FALSE;
    /* Before anything can log: library and GLib lines go to standard error,
     * standard output carries the answer alone. */
    g_log_set_writer_func(call_log_writer, NULL, NULL);
    g_log_set_default_handler(call_log_handler, NULL);
    const GOptionEntry entries[] = {
        {"format", 'f', 0, G_OPTION_ARG_STRING, &format_name,
         "simple, json (default), jsonrpc, googlejson, xml, soap or csv", "FORMAT"},
        {"namespace", 'n', 0, G_OPTION_ARG_STRING, &ns, "Namespace of the action", "NS"},
        {"data", 'd', 0, G_OPTION_ARG_FILENAME, &data,
         "Request body from FILE ('-': standard input) instead of key=value arguments", "FILE"},
        {"socket", 'S', 0, G_OPTION_ARG_FILENAME, &socket_path,
         "Transfer socket of the service prefix TARGET", "PATH"},
        {"url-path", 'P', 0, G_OPTION_ARG_STRING, &url_path,
         "URL path of the API (of the prefix, or for a unix: endpoint)", "PATH"},
        {"timeout", 't', 0, G_OPTION_ARG_INT, &timeout,
         "Seconds to wait for each part of the answer (default 42)", "SECONDS"},
        {"api-version", 0, 0, G_OPTION_ARG_STRING, &api_version,
         "apiVersion of a googlejson request (default 1.0)", "TEXT"},
        {"list", 0, 0, G_OPTION_ARG_NONE, &list, "List the actions of TARGET and their inputs",
         NULL},
        {"describe", 0, 0, G_OPTION_ARG_NONE, &describe,
         "Print the input and output records of ACTION", NULL},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &call_verbose,
         "Show the request, the answer's head and every log line on standard error", NULL},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", NULL},
        {NULL, 0, 0, 0, NULL, NULL, NULL},
    };
    GOptionContext *ctx = g_option_context_new("TARGET [ACTION] [KEY=VALUE | KEY:=JSON ...]");
    g_option_context_set_summary(
        ctx, "Calls ACTION of the service TARGET and prints the answer.\n\n"
             "TARGET is a service prefix such as door (the call goes through the transfer\n"
             "socket of the daemon that serves it; --socket and --url-path name them when\n"
             "the prefix is not built in) or an endpoint: unix:PATH, tcp:HOST:PORT or\n"
             "http://HOST[:PORT][/PATH].\n\n"
             "Inputs: KEY=VALUE sends a text, KEY:=JSON a JSON value (numbers, true, {...});\n"
             "a.b=v fills member b of record a, tags[]=v appends to a list.");
    g_option_context_set_description(
        ctx, "The answer goes to standard output; faults, errors and log lines (warnings\n"
             "and worse; with -v all of them) go to standard error.\n\n"
             "Exit status:\n"
             "  0  the answer was printed\n"
             "  1  the answer is a fault (reason and message on standard error)\n"
             "  2  usage error, or the call failed otherwise (an empty answer, an error page)\n"
             "  3  no such service, or it could not be reached (nothing listens, no such host)\n"
             "  4  time-out: no complete answer within --timeout seconds");
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError *error = NULL;
    int status = EXIT_USAGE;
    gchar *body = NULL;
    gchar *text = NULL;
    call_arg *args = NULL;
    int nargs = 0;

    if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
        call_usage_error("%s", error->message);
        g_error_free(error);
        goto out;
    }
    if (version) {
        printf("apiutil-call %s\n", APIUTIL_CALL_VERSION);
        status = EXIT_ANSWER;
        goto out;
    }
    if (argc < 2) {
        call_usage_error("no target given");
        goto out;
    }
    const char *target = argv[1];
    const call_format *format = &call_formats[1];
    if (format_name) {
        format = NULL;
        for (size_t i = 0; i < G_N_ELEMENTS(call_formats); i++)
            if (g_ascii_strcasecmp(format_name, call_formats[i].name) == 0)
                format = &call_formats[i];
        if (!format) {
            call_usage_error("unknown format '%s'", format_name);
            goto out;
        }
    }
    if (timeout < 0) {
        call_usage_error("--timeout must not be negative");
        goto out;
    }
    const char *action = NULL;
    int first_arg = 2;
    if (argc > 2 && !strchr(argv[2], '=')) {
        action = argv[2];
        first_arg = 3;
    }
    args = g_new0(call_arg, argc > first_arg ? argc - first_arg : 1);
    for (int i = first_arg; i < argc; i++) {
        if (!call_parse_arg(argv[i], &args[nargs])) {
            g_strfreev(args[nargs].path);
            call_usage_error("argument '%s' is not KEY=VALUE or KEY:=JSON", argv[i]);
            goto out;
        }
        nargs++;
    }
    if (data && nargs) {
        call_usage_error("--data and KEY=VALUE arguments exclude each other");
        goto out;
    }
    if (data && !(body = call_read_body(data))) goto out;

    if (call_is_endpoint(target)) {
        if (socket_path) {
            call_usage_error("--socket names the socket of a service prefix, not of an endpoint");
            goto out;
        }
    } else if (socket_path) {
        /* A prefix of the device table keeps its URL path unless told. */
        const char *url = url_path ? url_path : call_prefix_row(target) ? NULL : "/";
        api_client_register_prefix(target, socket_path, url);
    } else if (!call_prefix_row(target)) {
        g_printerr("apiutil-call: unknown service prefix '%s' (name its transfer socket with "
                   "--socket)\n",
                   target);
        status = EXIT_UNREACHABLE;
        goto out;
    } else if (url_path) {
        api_client_register_prefix(target, NULL, url_path);
    }

    if (list || describe) {
        status = call_describe(target, describe, action, url_path, timeout);
        /* A wait that ran out is a time-out here too, whatever failed next. */
        if (status != EXIT_ANSWER && call_timed_out) {
            g_printerr("apiutil-call: no complete answer from %s within %d s (time-out)\n", target,
                       timeout > 0 ? timeout : 42);
            status = EXIT_TIMEOUT;
        }
        goto out;
    }
    call_input in = {format, ns, action, api_version ? api_version : "1.0", args, nargs, body};
    text = call_build_text(&in);
    if (text) status = call_send(target, text, url_path, timeout);

out:
    api_client_done(); /* before the texts the table points to go */
    for (int i = 0; i < nargs; i++)
        g_strfreev(args[i].path);
    g_free(args);
    g_free(text);
    g_free(body);
    g_free(format_name);
    g_free(ns);
    g_free(data);
    g_free(socket_path);
    g_free(url_path);
    g_free(api_version);
    g_option_context_free(ctx);
    return status;
}
