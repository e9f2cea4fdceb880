// The default service handlers: parse the request, find the action by
// namespace and name in the service's action tables, hold it to the server's
// access rules, decode its input, run it (directly or through the server's
// action runner) and send the answer.  A request without an action gets the
// list of actions.  Failures before the action runs are left in the request
// for the worker to answer; once the action has run, the handler answers
// itself.  A JSON-RPC batch (a JSON array of requests) is answered with an
// array of answers, each element handled on a request object of its own by
// the same steps as a single request, access rules included.  Runs on a pool
// thread; the tables are read-only and shared.
#include "server/server.h"

#include "foundation/common.h"
#include "request/request.h"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string_view>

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

const api_action_entry *service_resolve_action(apireq *req, apireq *caller,
                                               const api_server *server,
                                               const api_action_table *const *tables,
                                               const char *ns, const char *action)
{
    const api_action_entry *e = _api_service_find(tables, ns, action);
    if (!e) {
        _api_service_unknown_action(req, ns, action);
        return nullptr;
    }
    // Before the input is decoded: a caller the rules keep out costs no more
    // than the look-up, and its input reaches no decoder.
    return access_admits(req, caller, server, ns, action) ? e : nullptr;
}

namespace
{

// Everything a request comes to once it is parsed, for a single request
// and for each element of a batch alike (a check added to a step here
// holds for both): the list of actions, the lookup of the action, its
// input, its run; caller as for access_admits.  API_RESULT_SEND: the answer (or the fault of a
// failed action) is in the response buffer.  API_RESULT_RESPOND: a fault before any action ran is
// left in the request (an action no table holds lets the worker offer the request to the next
// handler of the path).  Any other result is the action's, passed on.
int _api_service_answer(apireq *req, apireq *caller, api_server *server,
                        const api_action_table *const *tables, const char *action, char *ns)
{
    // A request that names no namespace addresses the first service.
    if (ns[0] == '\0' && tables[0])
        g_strlcpy(ns, _api_service_ns_name(tables[0]), API_NAMESPACE_LEN);

    if (req->api_error) return API_RESULT_RESPOND;

    if (action[0] == '\0') {
        _api_service_help(req, tables);
        return API_RESULT_SEND;
    }

    const api_action_entry *e = service_resolve_action(req, caller, server, tables, ns, action);
    if (!e) return API_RESULT_RESPOND;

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
    return API_RESULT_SEND;
}

// --- JSON-RPC batches ----------------------------------------------------
//
// Each element runs on a request object of its own, so that nothing one
// element leaves (an error, an envelope, a decoded record, an answer) reaches
// the next, and so that an action that keeps its request takes only that
// element's: the library cannot tell before an action runs whether it will
// answer later, and a batch cannot wait for it.  Such an element is answered
// with kBatchKept; its late answer goes nowhere.  An action that sleeps
// (api_thread_sleep) answers within its run and is waited for like any other.

// The codes of the JSON-RPC 2.0 text; kBatchKept is of the range it leaves
// to the server.
constexpr int kBatchParseError = -32700;
constexpr int kBatchInvalidRequest = -32600;
constexpr int kBatchInternalError = -32603;
constexpr int kBatchKept = -32001;

// What an element's own sends hand over: an action that answers by itself
// (API_RESULT_DONE) is answered so; one that keeps its request writes here
// into the element's pool, read by nobody.
struct _api_service_capture {
    char *text;
    size_t len;
};

int _api_service_capture_send(apireq *req, void *data, const char *bytes, int len)
{
    auto *c = static_cast<_api_service_capture *>(data);
    if (len <= 0) return len;
    auto *grown =
        static_cast<char *>(nb_realloc(&req->mem, c->text, c->len + static_cast<size_t>(len) + 1));
    if (!grown) return -1;
    memcpy(grown + c->len, bytes, static_cast<size_t>(len));
    c->len += static_cast<size_t>(len);
    grown[c->len] = '\0';
    c->text = grown;
    return len;
}

// A pool copy of text, NUL-terminated; null when the pool has no room.
char *_api_service_copy(apireq *req, std::string_view text)
{
    auto *copy = static_cast<char *>(nb_malloc(&req->mem, text.size() + 1));
    if (!copy) return nullptr;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

bool _api_service_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The raw text of the top-level "id" member of a JSON object (valid JSON,
// only read), or an empty view when it has none: a notification.
std::string_view _api_service_element_id(char *text)
{
    char *p = text + 1;
    for (;;) {
        while (_api_service_space(*p))
            ++p;
        if (*p != '"') return {};
        char *err = nullptr;
        char *name_end = json_skip_json_value(p, &err);
        if (err) return {};
        bool is_id = std::string_view(p, static_cast<size_t>(name_end - p)) == "\"id\"";
        p = name_end;
        while (_api_service_space(*p))
            ++p;
        if (*p != ':') return {};
        ++p;
        while (_api_service_space(*p))
            ++p;
        char *value_end = json_skip_json_value(p, &err);
        if (err) return {};
        if (is_id) return {p, static_cast<size_t>(value_end - p)};
        p = value_end;
        while (_api_service_space(*p))
            ++p;
        if (*p != ',') return {};
        ++p;
    }
}

// The batch's answer, built in the request's response buffer: "[", the
// answers joined by commas, "]"; nothing when no element is answered.
struct _api_service_batch {
    apireq *req;
    int answered = 0;

    // Before an answer is appended.
    void next()
    {
        api_outbuf(req, answered == 0 ? "[\n" : ",\n", 2);
        ++answered;
    }
    // After it: its closing line feed goes, the separator brings its own.
    void trim()
    {
        if (req->resp_end && req->resp_end > req->resp_start && req->resp_end[-1] == '\n')
            *--req->resp_end = '\0';
    }
    void append(const char *text, size_t len)
    {
        next();
        api_outbuf(req, text, static_cast<uint32_t>(len));
        trim();
    }
    // A JSON-RPC error answer of the batch's own, with the id given as raw
    // JSON (null when the element's id cannot be told).
    void error(int code, const char *message, std::string_view id, bool alone = false)
    {
        char *id_text = _api_service_copy(req, id.empty() ? std::string_view("null") : id);
        api__JSONRPCError err = {};
        err.code = code;
        err.message = const_cast<char *>(message);
        api__JSONRPC env = {};
        env.jsonrpc = const_cast<char *>("2.0");
        env.error = &err;
        env.id = id_text ? id_text : const_cast<char *>("null");
        if (!alone) next();
        JSON_encode(req, &env, &api__JSONRPC_info, 0, "");
        if (!alone) trim();
    }
    void finish()
    {
        if (answered) api_outbuf(req, "\n]\n", 3);
    }
};

// One element, [text, text + len) of the batch: run on a request of its own
// and answered into the batch unless it is a notification.
void _api_service_batch_element(_api_service_batch &batch, api_server *server,
                                const api_action_table *const *tables, const char *text, size_t len)
{
    apireq *req = batch.req;
    apireq *el = apireq_new();
    if (!el) {
        batch.error(kBatchInternalError, "Internal error", {});
        return;
    }
    char *own = static_cast<char *>(nb_malloc(&el->mem, len + 1));
    auto *capture =
        static_cast<_api_service_capture *>(nb_malloc0(&el->mem, sizeof(_api_service_capture)));
    if (!own || !capture) {
        apireq_free(el);
        batch.error(kBatchInternalError, "Internal error", {});
        return;
    }
    memcpy(own, text, len);
    own[len] = '\0';
    // Only an object that names its JSON-RPC version is a request.
    if (own[0] != '{' || json_envelope_kind(own) != API_FORMAT_JSONRPC) {
        std::string_view id = own[0] == '{' ? _api_service_element_id(own) : std::string_view{};
        batch.error(kBatchInvalidRequest, "Invalid Request", id);
        apireq_free(el);
        return;
    }
    std::string_view id = _api_service_element_id(own);
    const bool notification = id.data() == nullptr;
    // Kept in the batch's pool: the element's request may not outlive its run.
    char *id_copy = notification ? nullptr : _api_service_copy(req, id);
    std::string_view id_text = id_copy ? std::string_view(id_copy) : std::string_view{};

    // The element is read like a request that came alone on the same path:
    // its options, its method and the action the path named.  Its text is
    // in memory, and nothing it sends reaches the connection.
    el->conn_flags = API_CONN_HTTP | API_CONN_NO_HEAD | (req->conn_flags & kConnActionFromPath);
    el->fd = 0;
    el->user_data = req->user_data;
    el->request_buf = own;
    el->request_len = static_cast<int32_t>(len);
    el->path = req->path ? nb_strdup(&el->mem, req->path) : nullptr;
    el->method = req->method ? nb_strdup(&el->mem, req->method) : nullptr;
    if (req->http_env) {
        el->http_env = nb_strdup(&el->mem, req->http_env);
        el->http_env_len = el->http_env ? static_cast<int32_t>(strlen(el->http_env)) : 0;
    }
    el->send_func = _api_service_capture_send;
    el->send_data = capture;

    char action[API_ACTION_LEN];
    char ns[API_NAMESPACE_LEN];
    action[0] = ns[0] = '\0';
    apireq_parse_req(el, action, ns);
    int result;
    if (!el->api_error && !action[0]) {
        // A request without a method: no list of actions in a batch.
        apireq_set_simple_error(el, API_ERR_WELL_FORMED, "Invalid Request");
        result = API_RESULT_RESPOND;
    } else {
        result = _api_service_answer(el, req, server, tables, action, ns);
    }
    if (result == API_RESULT_KEPT) {
        // The element's request is the action's now, to answer and release;
        // the batch does not touch it again.
        if (!notification)
            batch.error(kBatchKept, "The action answers later, which a batch cannot wait for",
                        id_text);
        return;
    }
    if (!notification) {
        if (result == API_RESULT_RESPOND) {
            build_response_or_fault(el);
            result = API_RESULT_SEND;
        }
        if (result == API_RESULT_SEND && el->resp_start && el->resp_end > el->resp_start)
            batch.append(el->resp_start, static_cast<size_t>(el->resp_end - el->resp_start));
        else if (result == API_RESULT_DONE && capture->len > 0)
            batch.append(capture->text, capture->len);
        else
            batch.error(kBatchInternalError, "Internal error", id_text);
    }
    apireq_free(el);
}

// A JSON-RPC batch at request_buf ("[" first): every element in order, the
// answers as one JSON array, sent as one 200 answer.
int _api_service_run_batch(apireq *req, api_server *server, const api_action_table *const *tables)
{
    apireq_clear_error(req);
    req->fault = api__APIFault{};
    req->response_format = API_FORMAT_JSONRPC;
    _api_service_batch batch{req};
    char *text = req->request_buf;
    char *end = text + (req->request_len > 0 ? strnlen(text, static_cast<size_t>(req->request_len))
                                             : strlen(text));
    // The elements are found before any runs: a text that is no JSON array
    // is answered with the one parse error, and runs nothing.
    int count = 0;
    bool ok = false;
    for (char *p = text + 1;;) {
        while (p < end && _api_service_space(*p))
            ++p;
        if (p < end && *p == ']' && count == 0) {
            ok = true;
            p++;
            while (p < end && _api_service_space(*p))
                ++p;
            ok = p == end;
            break;
        }
        char *err = nullptr;
        char *value_end = p < end ? json_skip_json_value(p, &err) : nullptr;
        if (!value_end || err || value_end > end || value_end == p) break;
        ++count;
        p = value_end;
        while (p < end && _api_service_space(*p))
            ++p;
        if (p < end && *p == ',') {
            ++p;
            continue;
        }
        if (p < end && *p == ']') {
            ++p;
            while (p < end && _api_service_space(*p))
                ++p;
            ok = p == end;
        }
        break;
    }
    if (!ok) {
        batch.error(kBatchParseError, "Parse error", {}, true);
    } else if (count == 0) {
        batch.error(kBatchInvalidRequest, "Invalid Request", {}, true);
    } else {
        char *p = text + 1;
        for (int i = 0; i < count; i++) {
            while (_api_service_space(*p))
                ++p;
            char *err = nullptr;
            char *value_end = json_skip_json_value(p, &err);
            _api_service_batch_element(batch, server, tables, p,
                                       static_cast<size_t>(value_end - p));
            p = value_end;
            while (_api_service_space(*p))
                ++p;
            ++p; // the comma, or the closing bracket
        }
        batch.finish();
    }
    // Every element's outcome is in its answer; the batch itself went well.
    // Nothing touches the request after this send (see the single answer).
    apireq_clear_error(req);
    begin_handler_answer();
    return apireq_send_response(req) == -1 ? API_RESULT_BAD_REQUEST : API_RESULT_DONE;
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

    if (req->api_error && (req->conn_flags & kConnJsonBatch))
        return _api_service_run_batch(req, server, tables);

    int result = _api_service_answer(req, req, server, tables, action, ns);
    if (result != API_RESULT_SEND) return result;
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
