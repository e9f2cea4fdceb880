// The OpenAPI 3.1 document of a service: one POST operation per action at
// <path>/<Action>, its input record as the JSON body (or as simple key=value
// pairs in a form or multipart body), its output record as the JSON answer and
// the fault record as the answer to a refused request.  Runs on the thread
// that holds the request; writes through the request's output buffer.
#include "codecs/describe.h"

#include "foundation/common.h"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace apiutil
{
namespace
{

// Content types an answer may come in besides JSON, by format= token.
struct answer_type {
    const char *content_type;
    const char *tokens;
};
constexpr answer_type kOtherAnswers[] = {
    {"application/json-rpc", "JSONRPC (the JSON-RPC 2.0 envelope)"},
    {"text/plain", "simple (key=value lines)"},
    {"text/xml", "XML"},
    {"application/soap+xml", "SOAP (a SOAP 1.2 envelope)"},
    {"text/csv", "CSV"},
};
// A fault comes in the request's format too; a JSON-RPC fault is an answer
// of its own (200, its error object), so it is not among them.
constexpr answer_type kFaultAnswers[] = {
    {"text/plain", "simple (key=value lines)"},
    {"text/xml", "XML"},
    {"application/soap+xml", "SOAP (a SOAP 1.2 envelope)"},
    {"text/csv", "CSV"},
};

// The error object of a Google-JSON fault: the JSON-RPC style code, the
// message, and one item that carries the fault's strings.
constexpr std::string_view kGoogleErrorSchema =
    R"({"type": "object", "properties": {"code": {"type": "integer"}, "message": {"type": )"
    R"("string"}, "errors": {"type": "array", "items": {"type": "object", "properties": )"
    R"({"domain": {"type": "string"}, "reason": {"type": "string"}, "message": {"type": )"
    R"("string"}, "location": {"type": "string"}, "locationType": {"type": "string"}, )"
    R"("extendedHelp": {"type": "string"}, "sendReport": {"type": "string"}}, )"
    R"("additionalProperties": false}}}, "required": ["code"], "additionalProperties": false})";

bool _openapi_has_action(const api_action_table *const *tables, const api_action_table *upto,
                         const char *name)
{
    for (; *tables && *tables != upto; ++tables)
        for (const api_action_entry *e = (*tables)->entries; e && e->name; ++e)
            if (strcmp(e->name, name) == 0) return true;
    return false;
}

void _openapi_format_parameter(doc_writer &w)
{
    w.begin_object();
    w.member("name", "format");
    w.member("in", "query");
    w.key("required");
    w.boolean(false);
    w.member("description",
             "Format of the answer (and of a body that does not show its own): any case of the "
             "tokens listed. Without it the answer is JSON (XML for an XML body). GoogleJSON and "
             "ZorvJSON wrap the JSON answer in an envelope.");
    w.key("schema");
    w.begin_object();
    w.member("type", "string");
    // What an answer is without the option (a tool that picks a value of
    // its own would pick the first, which is not JSON).
    w.member("default", "json");
    w.key("enum");
    w.begin_array();
    for (int i = 0; i < kDescribeFormatTokenCount; i++) {
        const char *token = kDescribeFormatTokens[i].token;
        w.string(token);
        char lower[32];
        g_strlcpy(lower, token, sizeof lower);
        for (char *p = lower; *p; ++p)
            *p = g_ascii_tolower(*p);
        if (strcmp(lower, token) != 0) w.string(lower);
    }
    w.end_array();
    w.end_object();
    w.end_object();
}

// The output record as the JSON answer holds it.
void _openapi_output_schema(doc_writer &w, const record_set &set, const api_action_entry *e)
{
    if (e->output) {
        describe_ref(w, set, e->output);
        return;
    }
    // Answered as a record without fields.
    w.begin_object();
    w.member("type", "object");
    w.key("additionalProperties");
    w.boolean(false);
    w.end_object();
}

// A JSON answer with format=GoogleJSON (or to a Google-JSON request) is an
// envelope: apiVersion and what the request's envelope carried, then the
// output record under data or, for a fault, the error object.
void _openapi_google_envelope(doc_writer &w, const record_set &set, const api_action_entry *e,
                              bool fault)
{
    w.begin_object();
    w.member("type", "object");
    w.member("description", fault ? "With format=GoogleJSON: the fault in the error object."
                                  : "With format=GoogleJSON: the output record under data.");
    w.key("properties");
    w.begin_object();
    w.key("apiVersion");
    w.literal(R"({"type": "string"})");
    w.key("context");
    w.literal(R"({"type": "string"})");
    // Any JSON value, answered as the request sent it.
    w.key("id");
    w.literal("{}");
    w.key("data");
    if (fault)
        w.literal("{}");
    else
        _openapi_output_schema(w, set, e);
    if (fault) {
        w.key("error");
        w.literal(kGoogleErrorSchema);
    }
    w.end_object();
    w.key("required");
    w.begin_array();
    w.string("apiVersion");
    w.string(fault ? "error" : "data");
    w.end_array();
    w.key("additionalProperties");
    w.boolean(false);
    w.end_object();
}

// A JSON answer: the record itself, or the same in its Google-JSON envelope.
void _openapi_json_answer(doc_writer &w, const record_set &set, const api_action_entry *e,
                          bool fault)
{
    w.begin_object();
    w.key("anyOf");
    w.begin_array();
    if (fault)
        describe_ref(w, set, &api__APIFault_info);
    else
        _openapi_output_schema(w, set, e);
    _openapi_google_envelope(w, set, e, fault);
    w.end_array();
    w.end_object();
}

// The answers in the formats other than JSON, as texts.
void _openapi_text_answers(doc_writer &w, const answer_type *types, size_t count, const char *what)
{
    for (size_t i = 0; i < count; i++) {
        w.key(types[i].content_type);
        w.begin_object();
        w.key("schema");
        w.begin_object();
        w.member("type", "string");
        char text[128];
        snprintf(text, sizeof text, "%s with format=%s.", what, types[i].tokens);
        w.member("description", text);
        w.end_object();
        w.end_object();
    }
}

void _openapi_namespace_parameter(doc_writer &w, const char *prefix)
{
    w.begin_object();
    w.member("name", "namespace");
    w.member("in", "query");
    w.key("required");
    w.boolean(true);
    w.member("description", "Selects the service of the action at this path.");
    w.key("schema");
    w.begin_object();
    w.key("const");
    w.string(prefix);
    w.end_object();
    w.end_object();
}

void _openapi_operation(doc_writer &w, const record_set &set, const api_action_table *table,
                        bool first_table, const api_action_entry *e, uint32_t flags,
                        const api_access_rule *access)
{
    const char *prefix = describe_prefix(table);
    char id[API_NAMESPACE_LEN + API_ACTION_LEN + 2];
    snprintf(id, sizeof id, "%s%s%s", prefix, *prefix ? ":" : "", e->name);

    w.key("post");
    w.begin_object();
    w.member("operationId", id);
    w.member("summary", e->name);
    if (*prefix) {
        w.key("tags");
        w.begin_array();
        w.string(prefix);
        w.end_array();
    }
    // The library authenticates nobody; a web server in front may.  Access
    // rules go by the peer's credentials, which no security scheme names.
    w.key("security");
    w.begin_array();
    w.end_array();
    describe_access(w, access, e->name);
    w.key("parameters");
    w.begin_array();
    _openapi_format_parameter(w);
    if (!first_table) _openapi_namespace_parameter(w, prefix);
    w.end_array();

    if (e->input) {
        w.key("requestBody");
        w.begin_object();
        w.member("description", "The input record; fields may also come as query options.");
        w.key("required");
        w.boolean(false);
        w.key("content");
        w.begin_object();
        w.key("application/json");
        w.begin_object();
        w.key("schema");
        describe_ref(w, set, e->input);
        w.end_object();
        w.key("application/x-www-form-urlencoded");
        w.begin_object();
        w.key("schema");
        describe_form_schema(w, e->input, false, flags);
        w.end_object();
        w.key("multipart/form-data");
        w.begin_object();
        w.key("schema");
        describe_form_schema(w, e->input, true, flags);
        w.end_object();
        w.end_object();
        w.end_object();
    }

    w.key("responses");
    w.begin_object();
    w.key("200");
    w.begin_object();
    w.member("description", "The output record, in the format of the request.");
    w.key("content");
    w.begin_object();
    w.key("application/json");
    w.begin_object();
    w.key("schema");
    _openapi_json_answer(w, set, e, false);
    w.end_object();
    for (const answer_type &a : kOtherAnswers) {
        w.key(a.content_type);
        w.begin_object();
        w.key("schema");
        w.begin_object();
        w.member("type", "string");
        char text[96];
        snprintf(text, sizeof text, "With format=%s.", a.tokens);
        w.member("description", text);
        w.end_object();
        w.end_object();
    }
    w.end_object();
    w.end_object();
    const bool refusable = describe_access_of(access, e->name).refusable();
    w.key("400");
    w.begin_object();
    w.member("description",
             refusable ? "The request was refused (also a caller the access rules do not admit: "
                         "ter:NotAuthorized) or the action failed: the fault record."
                       : "The request was refused or the action failed: the fault record.");
    w.key("content");
    w.begin_object();
    w.key("application/json");
    w.begin_object();
    w.key("schema");
    _openapi_json_answer(w, set, e, true);
    if (refusable) describe_refusal_example(w, e->name);
    w.end_object();
    _openapi_text_answers(w, kFaultAnswers, std::size(kFaultAnswers), "The fault record");
    w.end_object();
    w.end_object();
    w.end_object();
    w.end_object();
}

} // namespace

void describe_openapi(apireq *req, const api_service_description *service,
                      const api_access_rule *access)
{
    const char *path = service->path ? service->path : "";
    static const api_action_table *const kNone[] = {nullptr};
    const api_action_table *const *tables = service->tables ? service->tables : kNone;
    const api_action_table *first = tables[0];
    const api_namespace *ns = first ? first->ns : nullptr;
    const uint32_t flags = req->encode_flags;
    // "/api/door/" and "/api/door" serve the same actions.
    size_t path_len = strnlen(path, 400);
    while (path_len > 0 && path[path_len - 1] == '/')
        path_len--;

    record_set set(req);
    set.collect(tables);
    if (req->api_error) return;

    doc_writer w(req);
    w.begin_object();
    w.member("openapi", "3.1.0");
    w.key("info");
    w.begin_object();
    w.member("title", ns && ns->prefix && *ns->prefix ? ns->prefix : path);
    w.member("version", ns && ns->version ? ns->version : "0");
    if (ns && ns->uri) w.member("summary", ns->uri);
    char text[512];
    snprintf(text, sizeof text,
             "The actions served at %.200s. Each takes its input record and answers its output "
             "record; a refused request or a failed action is answered with the fault record.",
             path);
    w.member("description", text);
    w.end_object();
    w.key("servers");
    w.begin_array();
    w.begin_object();
    w.member("url", "/");
    w.end_object();
    w.end_array();

    w.key("tags");
    w.begin_array();
    for (const api_action_table *const *t = tables; *t; ++t) {
        const char *prefix = describe_prefix(*t);
        bool seen = !*prefix;
        for (const api_action_table *const *p = tables; p != t && !seen; ++p)
            seen = strcmp(describe_prefix(*p), prefix) == 0;
        if (seen) continue;
        w.begin_object();
        w.member("name", prefix);
        if ((*t)->ns && (*t)->ns->uri) w.member("description", (*t)->ns->uri);
        w.end_object();
    }
    w.end_array();

    w.key("paths");
    w.begin_object();
    for (const api_action_table *const *t = tables; *t; ++t) {
        // The service path falls back to the first table; the others are
        // reached with namespace=.
        bool first_table = t == tables || strcmp(describe_prefix(*t), describe_prefix(first)) == 0;
        for (const api_action_entry *e = (*t)->entries; e && e->name; ++e) {
            // One path holds one operation: an action name a table before
            // this one has is reached there.
            if (_openapi_has_action(tables, *t, e->name)) continue;
            bool again = false;
            for (const api_action_entry *p = (*t)->entries; p != e; ++p)
                again = again || strcmp(p->name, e->name) == 0;
            if (again) continue;
            char key[512];
            snprintf(key, sizeof key, "%.*s/%s", static_cast<int>(path_len), path, e->name);
            w.key(key);
            w.begin_object();
            _openapi_operation(w, set, *t, first_table, e, flags, access);
            w.end_object();
        }
    }
    w.end_object();

    w.key("components");
    w.begin_object();
    w.key("schemas");
    w.begin_object();
    describe_record_schemas(w, set, flags);
    w.end_object();
    w.end_object();
    w.end_object();
}

} // namespace apiutil

extern "C" {

void api_describe_openapi(apireq *req, const api_service_description *service)
{
    g_assert(req);
    g_assert(service);
    if (req->api_error != API_ERR_NONE) return;
    apiutil::describe_openapi(req, service, nullptr);
}

size_t api_describe_openapi_text(const api_service_description *service, uint32_t encode_flags,
                                 char *out, size_t size)
{
    g_assert(service);
    return apiutil::describe_into(apiutil::describe_openapi, service, encode_flags, out, size);
}

} // extern "C"
