// The client call API: encodes an input record as a request in the format
// chosen on the request object, sends it through the service's transfer
// socket or to an explicit endpoint, and decodes the answer into an output
// record, turning fault answers and envelope errors into errors.
//
// Runs on the caller's thread.  The request object is the call context: its
// pool owns the built text, the answer and everything decoded from it.

#include "client/client.h"

#include "foundation/common.h"
#include "request/request.h"

#include <cstring>
#include <string_view>

namespace
{

constexpr std::string_view kSimpleHead = "format=simple&action=";
static_assert(kSimpleHead.size() == 21);

constexpr char kStrangeEnvelope[] = "Strange JSON response, neither result, data or error";

void _call_out(apireq *req, std::string_view text)
{
    api_outbuf(req, text.data(), static_cast<uint32_t>(text.size()));
}

bool _call_nomem(apireq *req)
{
    if (req->api_error == API_ERR_NONE) req->api_error = API_ERR_NOMEM;
    return false;
}

// The envelope of a JSON-RPC or Google-JSON call.  The record goes into the
// output buffer first, is cut off it and becomes the raw params text, then the
// envelope is written into the emptied buffer.
void _call_build_envelope(apireq *req, const void *input, const api_struct_info *info)
{
    auto *env = static_cast<api__JSONRPC *>(nb_malloc0(&req->mem, sizeof(api__JSONRPC)));
    if (!env) {
        _call_nomem(req);
        return;
    }
    const api__JSONRPC *current = req->envelope;
    if (req->response_format == API_FORMAT_JSONRPC) {
        env->jsonrpc = const_cast<char *>("2.0");
    } else {
        env->apiVersion = info->ns ? const_cast<char *>(info->ns->version) : nullptr;
        env->context = current ? current->context : nullptr;
    }
    env->method = const_cast<char *>(info->name);
    env->id = current ? current->id : nullptr;

    if (input && info->field_count > 0) {
        ptrdiff_t from = req->resp_start ? req->resp_end - req->resp_start : 0;
        JSON_encode(req, input, info, 0, "");
        if (req->api_error != API_ERR_NONE || !req->resp_start) return;
        char *params = req->resp_start + from;
        if (req->resp_end > params && req->resp_end[-1] == '\n') *--req->resp_end = '\0';
        env->params = params;
        // The text stays in the pool; the buffer starts anew for the envelope.
        req->resp_start = nullptr;
        req->resp_end = nullptr;
        req->resp_capacity = 0;
    } else {
        env->params = const_cast<char *>("{}");
    }
    JSON_encode(req, env, &api__JSONRPC_info, 0, "");
}

void _call_copy_fault(apireq *req, const api__APIFault *fault)
{
    req->fault.Fault = fault->Fault;
    req->fault.FaultCode = fault->FaultCode;
    req->fault.FaultSubCode = fault->FaultSubCode;
    req->fault.FaultReason = fault->FaultReason;
    req->fault.FaultMsg = fault->FaultMsg;
}

// Decodes text into the output record when there is one to fill.  Decoder
// positions count from request_buf, so it points at the answer meanwhile.
void _call_decode_record(apireq *req, char *text, bool json, void *output,
                         const api_struct_info *info)
{
    if (!output || !info) return;
    char *saved_buf = req->request_buf;
    int32_t saved_len = req->request_len;
    req->request_buf = text;
    req->request_len = static_cast<int32_t>(strlen(text));
    if (json)
        JSON_decode_struct(req, text, output, info);
    else
        simple_decode_struct(req, text, output, info, 0);
    req->request_buf = saved_buf;
    req->request_len = saved_len;
}

constexpr std::string_view kResponseSuffix = "Response";

// The descriptor of an action's empty input, named after the output record
// (GetStatusResponse: GetStatus) in its namespace.  False, with the reason in
// the request, when the output names no action.
bool _call_action_of_output(apireq *req, const api_struct_info *output_info, api_struct_info *out)
{
    std::string_view name = output_info && output_info->name ? output_info->name : "";
    if (name.size() <= kResponseSuffix.size() || !name.ends_with(kResponseSuffix)) {
        req->api_error = API_ERR_INVALID_ARGS;
        req->error_msg = const_cast<char *>(
            "api_client_call: no input descriptor names the action, and the output record's "
            "name does not end in Response");
        return false;
    }
    size_t len = name.size() - kResponseSuffix.size();
    auto *action = static_cast<char *>(nb_malloc(&req->mem, len + 1));
    if (!action) return _call_nomem(req);
    memcpy(action, name.data(), len);
    action[len] = '\0';
    *out = {action, output_info->ns, 0, 0, nullptr};
    return true;
}

void _call_send(apireq *req, const char *endpoint, const char *prefix, apiutil::answer_head *head)
{
    if (endpoint)
        apiutil::client_call_device(req, endpoint, prefix, head);
    else
        apiutil::client_transfer(req, prefix, head);
}

} // namespace

extern "C" {

char *api_client_build_request(apireq *req, const void *input, const api_struct_info *input_info)
{
    if (!req) return nullptr;
    if (!input_info) return req->resp_start;
    const char *name = input_info->name ? input_info->name : "";

    switch (req->response_format) {
    case API_FORMAT_SIMPLE:
        _call_out(req, kSimpleHead);
        _call_out(req, name);
        _call_out(req, "\n");
        if (input) simple_encode_wrap(req, input, input_info, 0, nullptr, "");
        break;
    case API_FORMAT_JSONRPC:
    case API_FORMAT_GOOGLEJSON:
        _call_build_envelope(req, input, input_info);
        break;
    default:
        _call_out(req, "{\"");
        _call_out(req, name);
        if (input) {
            _call_out(req, "\":\n");
            JSON_encode(req, input, input_info, 0, "");
            _call_out(req, "}");
        } else {
            _call_out(req, "\": {}}");
        }
        break;
    }
    return req->resp_start;
}

void api_client_call_decode(apireq *req, void *output, const api_struct_info *output_info)
{
    if (!req) return;
    char *text = req->resp_start;
    if (!text) {
        // Decoders write into the text: an absent answer becomes an empty,
        // writable one, decoded like any empty answer.
        text = static_cast<char *>(nb_malloc0(&req->mem, 1));
        if (!text) {
            _call_nomem(req);
            return;
        }
        req->resp_start = req->resp_end = text;
        req->resp_capacity = 0;
    }

    if (*text != '{') {
        _call_decode_record(req, text, false, output, output_info);
        return;
    }
    // An envelope by its members, in whatever order the peer wrote them.
    if (apiutil::json_envelope_kind(text) == 0) {
        _call_decode_record(req, text, true, output, output_info);
        return;
    }

    if (!req->envelope) {
        req->envelope = static_cast<api__JSONRPC *>(nb_malloc0(&req->mem, api__JSONRPC_info.size));
        if (!req->envelope) {
            _call_nomem(req);
            return;
        }
    }
    api__JSONRPC *env = req->envelope;
    {
        char *saved_buf = req->request_buf;
        int32_t saved_len = req->request_len;
        req->request_buf = text;
        req->request_len = static_cast<int32_t>(strlen(text));
        JSON_decode_struct(req, text, env, &api__JSONRPC_info);
        req->request_buf = saved_buf;
        req->request_len = saved_len;
    }

    char *payload = env->result ? env->result : env->data;
    if (payload) {
        // The payload lies inside the answer's block.  It becomes the output
        // buffer as a block of its own, so that later writes to the buffer
        // grow a real pool block; the envelope's other raw members (such as
        // id) keep pointing into the untouched answer.
        size_t len = strlen(payload);
        auto *copy = static_cast<char *>(nb_malloc(&req->mem, len + 1));
        if (!copy) {
            _call_nomem(req);
            return;
        }
        memcpy(copy, payload, len + 1);
        req->resp_start = copy;
        req->resp_end = copy + len;
        req->resp_capacity = static_cast<int32_t>(len);
        if (req->api_error != API_ERR_NONE) return;
        _call_decode_record(req, copy, true, output, output_info);
        return;
    }
    if (env->error) {
        req->error_msg = env->error->message;
        req->api_error = API_ERR_ACTION;
        if (env->error->data) _call_copy_fault(req, env->error->data);
        return;
    }
    req->error_msg = const_cast<char *>(kStrangeEnvelope);
    req->api_error = API_ERR_WELL_FORMED;
}

int api_client_call_raw(apireq *req, const char *endpoint, const char *prefix)
{
    if (!req) return API_ERR_CRITICAL;
    // The caller reads the body itself, faults of every format and error
    // pages included: an error status is left to it.
    apiutil::answer_head head;
    _call_send(req, endpoint, prefix, &head);
    return req->api_error;
}

int api_client_call(apireq *req, const char *endpoint, const void *input,
                    const api_struct_info *input_info, void *output,
                    const api_struct_info *output_info)
{
    if (!req) return API_ERR_CRITICAL;
    const api_struct_info *named = input_info ? input_info : output_info;
    const char *prefix = named && named->ns ? named->ns->prefix : nullptr;

    // An action without input has no input descriptor: its name is the
    // output record's without "Response", and its input the empty record.
    api_struct_info no_input;
    const bool nothing_to_send =
        !req->request_buf && (!req->resp_start || req->resp_end == req->resp_start);
    if (!input_info && !input && nothing_to_send) {
        if (!_call_action_of_output(req, output_info, &no_input)) return req->api_error;
        input_info = &no_input;
    }
    if (input_info && (!req->request_buf || input)) {
        api_client_build_request(req, input, input_info);
        // A request that could not be built completely is not sent.
        if (req->api_error != API_ERR_NONE) return req->api_error;
    }
    apiutil::answer_head head;
    _call_send(req, endpoint, prefix, &head);
    apiutil::client_check_status(req, head);
    if (req->api_error != API_ERR_NONE) return req->api_error;
    api_client_call_decode(req, output, output_info);
    return req->api_error;
}

} // extern "C"
