// The OpenRPC 1.x document of a service: one method "<prefix>:<Action>" per
// action, its parameters by name from the input record, its result the output
// record, and the fault record as the data of every error (one error per row
// of the fault table, with its JSON-RPC code).  Runs on the thread that holds
// the request; writes through the request's output buffer.
#include "codecs/describe.h"

#include "faults/faults.h"
#include "types/types.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace apiutil
{
namespace
{

// Component names of the fault rows, indexed by request error code.
constexpr const char *kErrorNames[] = {
    nullptr,        "Database",       "OutOfMemory",     "NotFound",      "InvalidArgs",
    "TagMismatch",  "WellFormed",     "InvalidArgValue", "NotAuthorized", "ActionFailure",
    "ActionSender", "ActionReceiver", "CriticalError",   "Action",
};
static_assert(sizeof kErrorNames / sizeof kErrorNames[0] == kFaultRows,
              "one name for every row of the fault table");

void _openrpc_text_or_null(doc_writer &w, const char *name, const char *text)
{
    w.key(name);
    if (text)
        w.string(text);
    else
        w.null();
}

// One fault row as a JSON-RPC error whose data is the fault record.
void _openrpc_error(doc_writer &w, int code)
{
    const fault_row &row = api_fault_row(code);
    w.begin_object();
    w.key("code");
    w.integer(jsonrpc_error_code(code));
    w.member("message", row.fault_reason ? row.fault_reason : kErrorNames[code]);
    w.key("data");
    w.begin_object();
    _openrpc_text_or_null(w, "Fault", row.fault);
    _openrpc_text_or_null(w, "FaultCode", row.fault_code);
    _openrpc_text_or_null(w, "FaultSubCode", row.fault_subcode);
    _openrpc_text_or_null(w, "FaultReason", row.fault_reason);
    _openrpc_text_or_null(w, "FaultMsg", row.fault_msg);
    w.end_object();
    w.end_object();
}

void _openrpc_method(doc_writer &w, const record_set &set, const api_action_table *table,
                     const api_action_entry *e, uint32_t flags, const api_access_rule *access)
{
    const char *prefix = describe_prefix(table);
    char name[API_NAMESPACE_LEN + API_ACTION_LEN + 2];
    snprintf(name, sizeof name, "%s%s%s", prefix, *prefix ? ":" : "", e->name);
    w.begin_object();
    w.member("name", name);
    w.member("summary", e->name);
    if (*prefix) {
        w.key("tags");
        w.begin_array();
        w.begin_object();
        w.member("name", prefix);
        w.end_object();
        w.end_array();
    }
    // Every method lists the NotAuthorized error already; the extension says
    // who is admitted.
    describe_access(w, access, e->name);
    w.member("paramStructure", "by-name");
    w.key("params");
    w.begin_array();
    const api_struct_info *in = e->input;
    for (int32_t i = 0; in && i < in->field_count; i++) {
        const api_field_info &f = in->fields[i];
        if (!describe_field_shown(f, flags)) continue;
        bool shadowed = false;
        for (int32_t k = 0; k < i && !shadowed; k++)
            shadowed = describe_field_shown(in->fields[k], flags) &&
                       strcmp(in->fields[k].name, f.name) == 0;
        if (shadowed) continue;
        w.begin_object();
        w.member("name", f.name);
        w.key("required");
        w.boolean(!type_optional(f.type));
        w.key("schema");
        describe_field_schema(w, set, in, i);
        w.end_object();
    }
    w.end_array();
    w.key("result");
    w.begin_object();
    w.member("name", e->output && e->output->name ? e->output->name : "result");
    w.key("schema");
    if (e->output) {
        describe_ref(w, set, e->output);
    } else {
        w.begin_object();
        w.member("type", "object");
        w.key("additionalProperties");
        w.boolean(false);
        w.end_object();
    }
    w.end_object();
    w.key("errors");
    w.begin_array();
    for (int code = API_ERR_NONE + 1; code < kFaultRows; code++) {
        char ref[64];
        snprintf(ref, sizeof ref, "#/components/errors/%s", kErrorNames[code]);
        w.begin_object();
        w.member("$ref", ref);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

} // namespace

void describe_openrpc(apireq *req, const api_service_description *service,
                      const api_access_rule *access)
{
    const char *path = service->path ? service->path : "";
    static const api_action_table *const kNone[] = {nullptr};
    const api_action_table *const *tables = service->tables ? service->tables : kNone;
    const api_namespace *ns = tables[0] ? tables[0]->ns : nullptr;
    const uint32_t flags = req->encode_flags;

    record_set set(req);
    set.collect(tables);
    if (req->api_error) return;

    doc_writer w(req);
    w.begin_object();
    w.member("openrpc", "1.3.2");
    w.key("info");
    w.begin_object();
    w.member("title", ns && ns->prefix && *ns->prefix ? ns->prefix : path);
    w.member("version", ns && ns->version ? ns->version : "0");
    char text[512];
    snprintf(text, sizeof text,
             "JSON-RPC 2.0 requests POSTed to %.200s. An error carries the fault record as its "
             "data.",
             path);
    w.member("description", text);
    w.end_object();
    w.key("servers");
    w.begin_array();
    w.begin_object();
    if (ns && ns->prefix && *ns->prefix) w.member("name", ns->prefix);
    // A server URL must be absolute; the daemon answers on any host that
    // reaches it, so the host here is only an example.
    snprintf(text, sizeof text, "http://localhost%.200s", path);
    w.member("url", text);
    if (ns && ns->uri) w.member("summary", ns->uri);
    w.end_object();
    w.end_array();

    w.key("methods");
    w.begin_array();
    for (const api_action_table *const *t = tables; *t; ++t)
        for (const api_action_entry *e = (*t)->entries; e && e->name; ++e)
            _openrpc_method(w, set, *t, e, flags, access);
    w.end_array();

    w.key("components");
    w.begin_object();
    w.key("schemas");
    w.begin_object();
    describe_record_schemas(w, set, flags | kDescribeJsonSchemaOnly);
    w.end_object();
    w.key("errors");
    w.begin_object();
    for (int code = API_ERR_NONE + 1; code < kFaultRows; code++) {
        w.key(kErrorNames[code]);
        _openrpc_error(w, code);
    }
    w.end_object();
    w.end_object();
    w.end_object();
}

} // namespace apiutil

extern "C" {

void api_describe_openrpc(apireq *req, const api_service_description *service)
{
    g_assert(req);
    g_assert(service);
    if (req->api_error != API_ERR_NONE) return;
    apiutil::describe_openrpc(req, service, nullptr);
}

size_t api_describe_openrpc_text(const api_service_description *service, uint32_t encode_flags,
                                 char *out, size_t size)
{
    g_assert(service);
    return apiutil::describe_into(apiutil::describe_openrpc, service, encode_flags, out, size);
}

} // extern "C"
