/* --list and --describe: asks a service what it offers.
 *
 * The OpenAPI document a daemon serves at <service path>/openapi.json names
 * every action with its input and output records; it is fetched with GET over
 * the same transports a call uses (the transfer socket of a prefix, unix: or
 * http:// endpoints).  A daemon that serves none is asked for its help page
 * ("No action specified!" and the action names), which names the actions
 * only.  A small JSON reader of its own keeps the tool free of another
 * library.
 */
#include "describe.h"

#include "apiutil.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Fetches a service's OpenAPI document, parses it into a tree of jnode and prints either one line
   per action or the records of a single action; these constants are the exit statuses
   call_describe returns. call_describe fetches the text, jparse builds the tree, and
   describe_from_document walks it with the describe_* helpers. If the answer is not such a
   document, a second fetch gets the help page for describe_from_help. The tree owns its strings,
   and the printing code borrows names from it, so it must outlive all printing. */
enum { DESCRIBE_OK = 0, DESCRIBE_NO_ACTION = 1, DESCRIBE_FAILED = 2, DESCRIBE_UNREACHABLE = 3 };

/* ------------------------------------------------------------------------ */
/* A small JSON reader                                                       */

typedef enum { J_NULL, J_BOOL, J_NUMBER, J_STRING, J_ARRAY, J_OBJECT } jkind;

/* One parsed value, which owns everything below it. Nodes are allocated zeroed, so the fields that
   do not belong to the kind stay 0 or null: truth matters only for J_BOOL, number only for
   J_NUMBER. In a finished object, names and items run in parallel, so entry i of one belongs to
   entry i of the other. */
typedef struct jnode {
    jkind kind;
    gboolean truth;
    double number;
    gchar *text;      /* J_STRING */
    GPtrArray *items; /* J_ARRAY, J_OBJECT: jnode * */
    GPtrArray *names; /* J_OBJECT: gchar *, one per item */
} jnode;

/* Documents nest a few levels; anything deeper is refused, not recursed. */
#define J_MAX_DEPTH 64

/* Frees a whole tree: the items array is created with jfree as its element destructor, so freeing
   the array recurses into the children. It accepts null, which lets call_describe pass a document
   that failed to parse. */
static void jfree(gpointer p)
{
    jnode *n = p;
    if (!n) return;
    g_free(n->text);
    if (n->items) g_ptr_array_free(n->items, TRUE);
    if (n->names) g_ptr_array_free(n->names, TRUE);
    g_free(n);
}

static const char *jspace(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    return p;
}

static int jhex4(const char *p)
{
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int d = g_ascii_xdigit_value(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

/* A string at p (on the opening quote); null on a syntax error. */
static gchar *jstring(const char **pp)
{
    const char *p = *pp + 1;
    GString *out = g_string_new(NULL);
    for (;;) {
        unsigned char c = (unsigned char)*p;
        /* A raw control character or the end of the text inside a string is a syntax error.
           Leaving the loop drops the partial text and leaves *pp untouched; only the closing quote
           advances it. */
        if (c == '\0' || c < 0x20) break;
        if (c == '"') {
            *pp = p + 1;
            return g_string_free(out, FALSE);
        }
        if (c != '\\') {
            g_string_append_c(out, (char)c);
            p++;
            continue;
        }
        char e = p[1];
        /* strchr also finds the terminating NUL of its search string, so a backslash at the very
           end of the text would count as a match without the test of e below. */
        const char *plain = strchr("\"\\/bfnrt", e);
        if (e && plain) {
            static const char map[] = "\"\\/\b\f\n\r\t";
            /* The position in the list of escape letters selects the character from map, so both
               strings must keep the same order: 'n' is at index 5, and map[5] is a newline. */
            g_string_append_c(out, map[plain - "\"\\/bfnrt"]);
            p += 2;
            continue;
        }
        if (e != 'u') break;
        int cp = jhex4(p + 2);
        if (cp < 0) break;
        p += 6;
        if (cp >= 0xD800 && cp < 0xDC00 && p[0] == '\\' && p[1] == 'u') {
            int lo = jhex4(p + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
            }
        }
        g_string_append_unichar(out, (gunichar)cp);
    }
    g_string_free(out, TRUE);
    return NULL;
}

/* Declared ahead because jvalue and jcontainer call each other. */
static jnode *jvalue(const char **pp, int depth);

/* Parses an array or object with *pp on its opening bracket. On success *pp moves past the closing
   bracket; on any error the partial node is freed and *pp stays where it was. */
static jnode *jcontainer(const char **pp, int depth, gboolean object)
{
    jnode *n = g_new0(jnode, 1);
    n->kind = object ? J_OBJECT : J_ARRAY;
    n->items = g_ptr_array_new_with_free_func(jfree);
    if (object) n->names = g_ptr_array_new_with_free_func(g_free);
    const char close = object ? '}' : ']';
    const char *p = jspace(*pp + 1);
    if (*p == close) {
        *pp = p + 1;
        return n;
    }
    for (;;) {
        if (object) {
            if (*p != '"') break;
            gchar *name = jstring(&p);
            if (!name) break;
            /* The array takes ownership of name at once, so the error exits below need no separate
               g_free. names may then be one longer than items, which is harmless because the node
               is freed and never returned. */
            g_ptr_array_add(n->names, name);
            p = jspace(p);
            if (*p != ':') break;
            p = jspace(p + 1);
        }
        jnode *item = jvalue(&p, depth + 1);
        if (!item) break;
        g_ptr_array_add(n->items, item);
        p = jspace(p);
        if (*p == ',') {
            /* After a comma another entry must follow: in "[1,]" jvalue finds no value at ']' and
               the whole array is refused, and in an object the check for a quote does the same. */
            p = jspace(p + 1);
            continue;
        }
        if (*p != close) break;
        *pp = p + 1;
        return n;
    }
    jfree(n);
    return NULL;
}

/* Parses one value of any kind after optional white space. Null means a syntax error, whereas a
   JSON null gives a node of kind J_NULL. *pp advances only on success, and what follows the value
   is left for the caller to check, so "truex" fails there and not here. */
static jnode *jvalue(const char **pp, int depth)
{
    const char *p = jspace(*pp);
    /* The outermost value has depth 0, so 65 nested arrays parse if the innermost, at depth 64, is
       empty; a value inside that one would have depth 65 and is refused. */
    if (depth > J_MAX_DEPTH) return NULL;
    jnode *n = NULL;
    if (*p == '{' || *p == '[') {
        n = jcontainer(&p, depth, *p == '{');
    } else if (*p == '"') {
        gchar *text = jstring(&p);
        if (text) {
            n = g_new0(jnode, 1);
            n->kind = J_STRING;
            n->text = text;
        }
    } else if (strncmp(p, "true", 4) == 0 || strncmp(p, "false", 5) == 0) {
        n = g_new0(jnode, 1);
        n->kind = J_BOOL;
        n->truth = *p == 't';
        p += n->truth ? 4 : 5;
    } else if (strncmp(p, "null", 4) == 0) {
        /* J_NULL is the first kind, thus 0, so the zeroed node already has it. */
        n = g_new0(jnode, 1);
        p += 4;
    } else if (*p == '-' || g_ascii_isdigit(*p)) {
        char *end = NULL;
        /* The ASCII variant expects '.' as the decimal point whatever the locale, as JSON does. */
        double v = g_ascii_strtod(p, &end);
        if (end && end != p) {
            n = g_new0(jnode, 1);
            n->kind = J_NUMBER;
            n->number = v;
            p = end;
        }
    }
    if (n) *pp = p;
    return n;
}

/* The whole text as one value, or null. */
static jnode *jparse(const char *text)
{
    const char *p = text;
    jnode *n = jvalue(&p, 0);
    /* Anything but white space after the value makes the text invalid, so an answer that merely
       starts like JSON does not pass for a document. */
    if (n && *jspace(p) != '\0') {
        jfree(n);
        n = NULL;
    }
    return n;
}

/* Looks up a member by name; with duplicate names the first wins. Null or a node that is not an
   object gives null, so lookups can be chained without checking each step. The result still
   belongs to the tree. */
static jnode *jget(const jnode *obj, const char *name)
{
    if (!obj || obj->kind != J_OBJECT) return NULL;
    for (guint i = 0; i < obj->items->len; i++)
        if (strcmp(g_ptr_array_index(obj->names, i), name) == 0)
            return g_ptr_array_index(obj->items, i);
    return NULL;
}

/* The string of a J_STRING node, or null for another kind or no node; it is borrowed from the
   tree. */
static const char *jtext(const jnode *n)
{
    return n && n->kind == J_STRING ? n->text : NULL;
}

/* Counts array items or object members, and gives 0 for null and for scalars, so loops over an
   absent member simply do not run. */
static guint jlen(const jnode *n)
{
    return n && n->items ? n->items->len : 0;
}

/* Unlike jget this checks nothing: n must have items and i must be below jlen(n). */
static jnode *jat(const jnode *n, guint i)
{
    return g_ptr_array_index(n->items, i);
}

/* ------------------------------------------------------------------------ */
/* Asking the service                                                        */

/* GETs the document at the service path plus suffix ("" for the path
 * itself); the answer body, or null (with *error set when the service could
 * not be reached at all). */
static gchar *describe_fetch(const char *target, const char *url_path, const char *suffix,
                             int timeout, gboolean *unreachable)
{
    apireq *req = apireq_new();
    if (!req) return NULL;
    apireq_set_timeout(req, timeout);
    /* A raw TCP request must hold some text to be sent at all; options
     * alone name no action, which asks for the help page. */
    static char options[] = "format=simple";
    /* "tcp:" is tested by itself here because the choice of request text comes before the choice
       of transport below. */
    if (g_str_has_prefix(target, "tcp:"))
        apireq_set_request_buf(req, options, (int)strlen(options));
    else
        apireq_set_request_buf(req, (char *)nb_empty_string, 0);
    apireq_set_method(req, "GET");
    int rc;
    gchar *owned = NULL;
    if (g_str_has_prefix(target, "http://")) {
        gchar *endpoint = g_strconcat(target, suffix, NULL);
        rc = api_client_call_raw(req, endpoint, NULL);
        g_free(endpoint);
    } else if (call_is_endpoint(target)) {
        const char *path = url_path ? url_path : "/";
        while (*path == '/')
            path++;
        /* The HTTP client adds the leading '/' itself. */
        owned = g_strconcat(path, *path ? suffix : suffix + (*suffix == '/'), NULL);
        apireq_set_path(req, owned);
        rc = api_client_call_raw(req, target, NULL);
    } else {
        /* The transfer message carries the row's URL path: point it at the
         * document for this one call. */
        const api_transfer_path *row = call_prefix_row(target);
        const char *service = row && row->url_path ? row->url_path : "";
        owned = g_strconcat(service, suffix, NULL);
        api_client_register_prefix(target, NULL, owned);
        rc = api_client_call_raw(req, NULL, target);
        api_client_register_prefix(target, NULL, service);
    }
    gchar *body = NULL;
    if (rc == API_ERR_NONE) {
        const char *start = apireq_get_resp_start(req);
        const char *end = apireq_get_resp_end(req);
        /* The body is copied because the request is freed before returning. An empty answer gives
           null, which callers treat like no answer. */
        if (start && end > start) body = g_strndup(start, (gsize)(end - start));
    } else if (rc != API_ERR_ACTION && unreachable) {
        *unreachable = TRUE;
    }
    apireq_free(req);
    g_free(owned);
    return body;
}

/* ------------------------------------------------------------------------ */
/* Printing                                                                  */

static const char *describe_ref_name(const jnode *schema)
{
    /* The record name is what follows the last slash: "#/components/schemas/Door" gives "Door".
       The result points into the tree. */
    const char *ref = jtext(jget(schema, "$ref"));
    if (!ref) return NULL;
    const char *slash = strrchr(ref, '/');
    return slash ? slash + 1 : ref;
}

static const jnode *describe_record(const jnode *doc, const char *name)
{
    return name ? jget(jget(jget(doc, "components"), "schemas"), name) : NULL;
}

/* A short text for a field's schema: "string or null (at most 32)". */
static void describe_type(GString *out, const jnode *schema)
{
    /* The order of the tests matters: a reference, an anyOf or a string const settles the text and
       returns before type is looked at. A reference prints only its name and is not followed, so
       records that refer to themselves cannot cause endless recursion. */
    const char *ref = describe_ref_name(schema);
    if (ref) {
        g_string_append(out, ref);
        return;
    }
    const jnode *any = jget(schema, "anyOf");
    if (any) {
        for (guint i = 0; i < jlen(any); i++) {
            if (i) g_string_append(out, " or ");
            describe_type(out, jat(any, i));
        }
        return;
    }
    const jnode *c = jget(schema, "const");
    if (c && jtext(c)) {
        g_string_append_printf(out, *jtext(c) ? "\"%s\"" : "empty", jtext(c));
        return;
    }
    const jnode *type = jget(schema, "type");
    const jnode *values = jget(schema, "enum");
    if (values) {
        g_string_append(out, "one of ");
        for (guint i = 0; i < jlen(values); i++)
            g_string_append_printf(out, "%s%s", i ? "|" : "", jtext(jat(values, i)));
    } else if (!type) {
        g_string_append(out, "any JSON");
    }
    /* A single type is handled as a list of one, and an enum skips the loop because its values are
       already printed. An array without items reaches describe_type with null and prints "list of
       any JSON". */
    for (guint i = 0; !values && type && i < (type->kind == J_ARRAY ? jlen(type) : 1); i++) {
        const char *t = jtext(type->kind == J_ARRAY ? jat(type, i) : type);
        if (!t) continue;
        if (i) g_string_append(out, " or ");
        if (strcmp(t, "array") == 0) {
            g_string_append(out, "list of ");
            describe_type(out, jget(schema, "items"));
        } else if (strcmp(t, "string") == 0 && jtext(jget(schema, "format"))) {
            g_string_append(out, jtext(jget(schema, "format")));
        } else if (strcmp(t, "string") == 0 && jget(schema, "pattern")) {
            g_string_append(out, "hex bytes");
        } else if (strcmp(t, "integer") == 0 && jget(schema, "maximum")) {
            /* The upper bound selects the width: 2147483647 still prints int32, anything larger
               int64. */
            double max = jget(schema, "maximum")->number;
            g_string_append(out, max > 2147483647.0 ? "int64" : "int32");
        } else {
            g_string_append(out, t);
        }
    }
    const jnode *max = jget(schema, "maxLength");
    if (max && max->kind == J_NUMBER) g_string_append_printf(out, " (at most %.0f)", max->number);
}

static gboolean describe_required(const jnode *record, const char *field)
{
    const jnode *req = jget(record, "required");
    for (guint i = 0; i < jlen(req); i++)
        if (g_strcmp0(jtext(jat(req, i)), field) == 0) return TRUE;
    return FALSE;
}

/* "(id, name?, tags?)": the input fields, ? after the optional ones. */
static void describe_fields_inline(GString *out, const jnode *record)
{
    /* Without a record there are no properties, and the result is "()". */
    const jnode *props = jget(record, "properties");
    g_string_append_c(out, '(');
    for (guint i = 0; i < jlen(props); i++) {
        const char *name = g_ptr_array_index(props->names, i);
        g_string_append_printf(out, "%s%s%s", i ? ", " : "", name,
                               describe_required(record, name) ? "" : "?");
    }
    g_string_append_c(out, ')');
}

static void describe_record_lines(GString *out, const char *what, const char *name,
                                  const jnode *record, GPtrArray *pending)
{
    g_string_append_printf(out, "  %s %s\n", what, name ? name : "(none)");
    const jnode *props = jget(record, "properties");
    for (guint i = 0; i < jlen(props); i++) {
        const char *field = g_ptr_array_index(props->names, i);
        const jnode *schema = jat(props, i);
        /* The name and its "?" are joined first so that the padding to 20 columns covers both and
           the types line up. */
        GString *line = g_string_new(NULL);
        g_string_append_printf(line, "%s%s", field, describe_required(record, field) ? "" : "?");
        g_string_append_printf(out, "    %-20s ", line->str);
        g_string_free(line, TRUE);
        describe_type(out, schema);
        g_string_append_c(out, '\n');
        /* Records this one nests are printed after it, once each. */
        const jnode *walk[] = {schema, jget(schema, "items"), NULL};
        const jnode *any = jget(schema, "anyOf");
        for (guint k = 0; k < jlen(any); k++)
            if (describe_ref_name(jat(any, k))) walk[1] = jat(any, k);
        for (int k = 0; walk[k]; k++) {
            const char *ref = describe_ref_name(walk[k]);
            gboolean seen = FALSE;
            for (guint j = 0; ref && j < pending->len; j++)
                seen = seen || strcmp(g_ptr_array_index(pending, j), ref) == 0;
            if (ref && !seen) g_ptr_array_add(pending, (gpointer)ref);
        }
    }
}

/* The strings are borrowed from the parsed document, so a list of these must not be used after
   jfree of that document. */
typedef struct describe_action {
    const char *name;   /* "door:GetDoor" */
    const char *action; /* "GetDoor" */
    const char *input;  /* record names, or null */
    const char *output;
} describe_action;

static const char *describe_media_ref(const jnode *holder)
{
    const jnode *schema = jget(jget(jget(holder, "content"), "application/json"), "schema");
    /* An answer documented with its envelope lists the record first. */
    const jnode *any = jget(schema, "anyOf");
    /* For an anyOf of [Door, envelope] this takes Door, the first alternative. */
    if (any && any->kind == J_ARRAY && jlen(any) > 0 && !jget(schema, "$ref")) schema = jat(any, 0);
    return describe_ref_name(schema);
}

/* The actions of an OpenAPI document, in its order. */
static GArray *describe_actions(const jnode *doc)
{
    const jnode *paths = jget(doc, "paths");
    if (!paths || paths->kind != J_OBJECT) return NULL;
    GArray *list = g_array_new(FALSE, TRUE, sizeof(describe_action));
    for (guint i = 0; i < jlen(paths); i++) {
        const jnode *post = jget(jat(paths, i), "post");
        if (!post) continue;
        describe_action a = {0};
        a.name = jtext(jget(post, "operationId"));
        a.action = jtext(jget(post, "summary"));
        /* Both names are required, since either may be compared with the action the user typed; an
           entry lacking one is left out of the list. */
        if (!a.name || !a.action) continue;
        a.input = describe_media_ref(jget(post, "requestBody"));
        a.output = describe_media_ref(jget(jget(post, "responses"), "200"));
        g_array_append_val(list, a);
    }
    return list;
}

static int describe_from_document(const jnode *doc, const char *action)
{
    GArray *list = describe_actions(doc);
    if (!list) return DESCRIBE_FAILED;
    /* Listing succeeds even with no actions to print, while a named action counts as missing until
       the loop finds it. */
    int status = action ? DESCRIBE_NO_ACTION : DESCRIBE_OK;
    GString *out = g_string_new(NULL);
    for (guint i = 0; i < list->len; i++) {
        const describe_action *a = &g_array_index(list, describe_action, i);
        if (!action) {
            g_string_append(out, a->name);
            describe_fields_inline(out, describe_record(doc, a->input));
            g_string_append_c(out, '\n');
            continue;
        }
        if (strcmp(action, a->action) != 0 && strcmp(action, a->name) != 0) continue;
        g_string_append_printf(out, "%s\n", a->name);
        GPtrArray *pending = g_ptr_array_new();
        describe_record_lines(out, "input", a->input, describe_record(doc, a->input), pending);
        describe_record_lines(out, "output", a->output, describe_record(doc, a->output), pending);
        /* The length is read again in each round because printing a record may append the records
           it nests. The loop ends because a name enters pending only once, even when records refer
           to each other. */
        for (guint k = 0; k < pending->len; k++) {
            const char *name = g_ptr_array_index(pending, k);
            /* input and output are already printed above, but a nested field may have put them in
               pending again. */
            if (g_strcmp0(name, a->input) == 0 || g_strcmp0(name, a->output) == 0) continue;
            describe_record_lines(out, "record", name, describe_record(doc, name), pending);
        }
        g_ptr_array_free(pending, TRUE);
        status = DESCRIBE_OK;
        break;
    }
    if (status == DESCRIBE_NO_ACTION)
        g_printerr("apiutil-call: the service has no action '%s'\n", action);
    fputs(out->str, stdout);
    g_string_free(out, TRUE);
    g_array_free(list, TRUE);
    return status;
}

/* The help page: "API functions:" and one "ns:Action" per line. */
static int describe_from_help(const char *help, const char *action)
{
    /* The heading must stand on a line of its own, and both markers must be present, or the text
       is not taken for a help page. */
    const char *list = strstr(help, "\nAPI functions:\n");
    if (!strstr(help, "No action specified!") || !list) return DESCRIBE_FAILED;
    gchar **lines = g_strsplit(list + strlen("\nAPI functions:\n"), "\n", -1);
    int status = action ? DESCRIBE_NO_ACTION : DESCRIBE_OK;
    for (gchar **l = lines; *l; l++) {
        if (!**l) continue;
        const char *colon = strchr(*l, ':');
        /* For "door:GetDoor" name is "GetDoor", so the action can be given with or without its
           prefix; a line without a colon is matched whole. */
        const char *name = colon ? colon + 1 : *l;
        if (!action) {
            printf("%s\n", *l);
        } else if (strcmp(action, name) == 0 || strcmp(action, *l) == 0) {
            printf("%s\n", *l);
            g_printerr("apiutil-call: the service serves no description; its records are not "
                       "known\n");
            status = DESCRIBE_OK;
            break;
        }
    }
    g_strfreev(lines);
    if (status == DESCRIBE_NO_ACTION)
        g_printerr("apiutil-call: the service has no action '%s'\n", action);
    return status;
}

int call_describe(const char *target, int describe, const char *action, const char *url_path,
                  int timeout)
{
    if (!describe) {
        /* From here on a null action means listing, and the two printing functions tell the modes
           apart by that alone. */
        action = NULL;
    } else if (!action) {
        g_printerr("apiutil-call: --describe needs an ACTION\n");
        return DESCRIBE_FAILED;
    }
    if (g_str_has_prefix(target, "tcp:")) {
        /* Raw TCP carries no path: only the help page can be had. */
        gboolean unreachable = FALSE;
        gchar *help = describe_fetch(target, url_path, "", timeout, &unreachable);
        int status = help ? describe_from_help(help, action) : DESCRIBE_FAILED;
        if (status == DESCRIBE_FAILED) g_printerr("apiutil-call: %s lists no actions\n", target);
        g_free(help);
        return status;
    }
    gboolean unreachable = FALSE;
    gchar *text = describe_fetch(target, url_path, "/openapi.json", timeout, &unreachable);
    if (unreachable) {
        g_printerr("apiutil-call: cannot reach %s\n", target);
        g_free(text);
        return DESCRIBE_UNREACHABLE;
    }
    jnode *doc = text ? jparse(text) : NULL;
    int status = DESCRIBE_FAILED;
    /* A body that is not JSON, or JSON without an "openapi" string, such as an error answer, leads
       to the help page instead. */
    if (doc && jtext(jget(doc, "openapi"))) {
        status = describe_from_document(doc, action);
    } else {
        /* The first fetch did not report the service as unreachable, so null is passed and a
           failure here ends as DESCRIBE_FAILED. */
        gchar *help = describe_fetch(target, url_path, "", timeout, NULL);
        if (help) status = describe_from_help(help, action);
        g_free(help);
    }
    if (status == DESCRIBE_FAILED)
        g_printerr("apiutil-call: %s serves neither a description nor a list of actions\n", target);
    /* Only now may the tree go, as the printing above used names borrowed from it. */
    jfree(doc);
    g_free(text);
    return status;
}
