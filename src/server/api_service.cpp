// The default service handlers: parse the request, find the action by
// namespace and name in the service's action tables, decode its input, run it
// (directly or through the server's action runner) and send the answer.  A
// request without an action gets the list of actions.  Failures before the
// action runs are left in the request for the worker to answer; once the
// action has run, the handler answers itself.  Runs on a pool thread; the
// tables are read-only and shared.
#include "server/server.h"

#include "foundation/common.h"
#include "request/request.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace apiutil
{
namespace
{

const char *_api_service_ns_name(const api_action_table *table)
{
    return table->ns && table->ns->prefix ? table->ns->prefix : "";
}

void _api_service_out(apireq *req, const char *text)
{
    api_outbuf(req, text, static_cast<uint32_t>(strlen(text)));
}

// The plain-text list of what the service offers, in lookup order.
void _api_service_help(apireq *req, const api_action_table *const *tables)
{
    static constexpr char kNoAction[] = "\nNo action specified!\npath:\n";
    static constexpr char kOptions[] = "\noptions:\n";
    static constexpr char kFunctions[] = "\nAPI functions:\n";
    static_assert(sizeof kNoAction - 1 == 28 && sizeof kOptions - 1 == 10 &&
                  sizeof kFunctions - 1 == 16);
    _api_service_out(req, kNoAction);
    if (req->path) _api_service_out(req, req->path);
    _api_service_out(req, kOptions);
    if (req->http_env) _api_service_out(req, req->http_env);
    _api_service_out(req, kFunctions);
    for (; *tables; ++tables) {
        const char *ns = _api_service_ns_name(*tables);
        for (const api_action_entry *e = (*tables)->entries; e && e->name; ++e) {
            _api_service_out(req, ns);
            _api_service_out(req, ":");
            _api_service_out(req, e->name);
            _api_service_out(req, "\n");
        }
    }
}

const api_action_entry *_api_service_find(const api_action_table *const *tables, const char *ns,
                                          const char *action)
{
    for (; *tables; ++tables) {
        if (strcmp(_api_service_ns_name(*tables), ns) != 0) continue;
        for (const api_action_entry *e = (*tables)->entries; e && e->name; ++e)
            if (strcmp(e->name, action) == 0) return e;
    }
    return nullptr;
}

void _api_service_unknown_action(apireq *req, const char *ns, const char *action)
{
    g_log(nullptr, kLogDebug, "api: Function %s:%s not found", ns, action);
    req->api_error = API_ERR_ACTION_SENDER;
    req->fault.FaultCode = const_cast<char *>("ter:UnknownAction");
    req->fault.FaultReason = const_cast<char *>("Unknown action");
    size_t size = strlen(action) + 32;
    auto *msg = static_cast<char *>(nb_malloc(&req->mem, size));
    if (msg) snprintf(msg, size, "Function '%s' not found", action);
    req->error_msg = msg;
}

// Selects the row and decodes its input; false when decoding left an error.
bool _api_service_prepare(apireq *req, const api_action_entry *e, const char *action)
{
    req->response_info = e->output;
    req->action_func = e->function;
    req->request_info = e->input;
    if (e->input) {
        req->request_data = nb_malloc0(&req->mem, e->input->size ? e->input->size : 1);
        if (!req->request_data && !req->api_error)
            apireq_set_simple_error(req, API_ERR_NOMEM, nullptr);
        else
            api_parse_request(req, req->request_buf, req->request_data, e->input);
    }
    if (!req->api_error && e->output) {
        req->response_data = nb_malloc0(&req->mem, e->output->size ? e->output->size : 1);
        if (!req->response_data) apireq_set_simple_error(req, API_ERR_NOMEM, nullptr);
    }
    if (req->api_error) {
        g_log(nullptr, kLogDebug, "api: action_prepare %s failed: %i %s", action, req->api_error,
              req->error_msg ? req->error_msg : "");
        return false;
    }
    return true;
}

} // namespace
} // namespace apiutil

using namespace apiutil;

extern "C" {

int api_default_multi_service_handler(apireq *request, api_server *server, void *handler_data)
{
    g_assert(request);
    apireq *req = request;
    auto *tables = static_cast<const api_action_table *const *>(handler_data);
    static const api_action_table *const kNoTables[] = {nullptr};
    if (!tables) tables = kNoTables;

    char action[API_ACTION_LEN];
    char ns[API_NAMESPACE_LEN];
    action[0] = ns[0] = '\0';
    apireq_parse_req(req, action, ns);
    if (debug_on(kTraceRequest))
        g_log(nullptr, kLogMessage, "%sParsed: action='%s' namespace='%s' len=%i", kLogPrefix,
              action, ns, req->request_len);

    // A request that names no namespace addresses the first service.
    if (ns[0] == '\0' && tables[0]) g_strlcpy(ns, _api_service_ns_name(tables[0]), sizeof ns);

    if (req->api_error) return API_RESULT_RESPOND;

    if (action[0] == '\0') {
        _api_service_help(req, tables);
        return API_RESULT_SEND;
    }

    const api_action_entry *e = _api_service_find(tables, ns, action);
    if (!e) {
        _api_service_unknown_action(req, ns, action);
        return API_RESULT_RESPOND;
    }

    if (_api_service_prepare(req, e, action)) {
        int result;
        if (server && server->runner) {
            if (debug_on(kTraceRequest))
                g_log(nullptr, kLogMessage, "%sCalling api_runner: %s %p\n", kLogPrefix, action,
                      reinterpret_cast<void *>(e->function));
            result = server->runner(req);
            if (result == API_RESULT_KEPT) return result;
        } else {
            if (debug_on(kTraceRequest))
                g_log(nullptr, kLogMessage, "%sCalling %s %p\n", kLogPrefix, action,
                      reinterpret_cast<void *>(e->function));
            result = e->function ? e->function(req) : API_RESULT_RESPOND;
        }
        if (result != API_RESULT_RESPOND && result != API_RESULT_SEND) return result;
        if (result == API_RESULT_RESPOND) build_response_or_fault(req);
    } else {
        build_response_or_fault(req);
    }
    // Nothing touches the request after this send: when the worker called
    // this handler itself, the server may finish what a slow peer has not
    // taken.
    begin_handler_answer();
    return apireq_send_response(req) == -1 ? API_RESULT_BAD_REQUEST : API_RESULT_DONE;
}

int api_default_service_handler(apireq *request, api_server *server, void *handler_data)
{
    const api_action_table *tables[] = {static_cast<const api_action_table *>(handler_data),
                                        nullptr};
    return api_default_multi_service_handler(request, server, tables);
}

} // extern "C"
