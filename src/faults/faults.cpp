// Turns a request's error state into a complete fault and writes it as the
// response body in the request's format.  Runs on the thread that handles the
// request; reads only that request and the read-only fault table.
#include "faults/faults.h"

#include "codecs/codecs.h"
#include "foundation/common.h"

#include <cstdio>
#include <cstring>

namespace apiutil
{
namespace
{

// clang-format off
constexpr fault_row kFaultTable[kFaultRows] = {
    {API_ERR_NONE,            nullptr,        nullptr,              nullptr,        nullptr,                 nullptr},
    {API_ERR_DATABASE,        "env:Receiver", "ter:Database",       nullptr,        nullptr,                 nullptr},
    {API_ERR_NOMEM,           "env:Receiver", "ter:OutofMemory",    nullptr,        "Out of memory",         nullptr},
    {API_ERR_NOT_FOUND,       "env:Sender",   "ter:InvalidArgVal",  "ter:NotFound", "Item not found",        nullptr},
    {API_ERR_INVALID_ARGS,    "env:Sender",   "ter:InvalidArgs",    nullptr,        "Invalid argument",      nullptr},
    {API_ERR_TAG_MISMATCH,    "env:Sender",   "ter:TagMismatch",    nullptr,        "Tag mismatch",          nullptr},
    {API_ERR_WELL_FORMED,     "env:Sender",   "ter:WellFormed",     nullptr,        "Well-formed error",     nullptr},
    {API_ERR_INVALID_ARG_VAL, "env:Sender",   "ter:InvalidArgVal",  nullptr,        "Invalid argument",      nullptr},
    {API_ERR_NOT_AUTHORIZED,  "env:Sender",   "ter:NotAuthorized",  nullptr,        "Sender not authorized", nullptr},
    {API_ERR_ACTION_FAILURE,  "env:Receiver", "ter:Action",         "ter:Failure",  "Action failed",         nullptr},
    {API_ERR_ACTION_SENDER,   "env:Sender",   "ter:Action",         nullptr,        "Action failed",         "The requested action failed"},
    {API_ERR_ACTION_RECEIVER, "env:Receiver", "ter:Action",         nullptr,        "Action failed",         "The requested action failed"},
    {API_ERR_CRITICAL,        "env:Receiver", "ter:CriticalError",  nullptr,        "Critical error",        nullptr},
    {API_ERR_ACTION,          "env:Receiver", "ter:Action",         nullptr,        "Action failed",         nullptr},
};
// clang-format on

constexpr bool _faults_rows_in_order()
{
    // The table is read by direct index, so this runs at compile time and demands that row i hold
    // code i. A row left out at the end is zero-filled, and its code 0 then differs from its
    // index, which also stops the build.
    for (int i = 0; i < kFaultRows; ++i)
        if (kFaultTable[i].code != i) return false;
    return true;
}
static_assert(_faults_rows_in_order(), "fault rows must be indexed by their code");

struct rpc_code {
    int code;
    int rpc;
};

// JSON-RPC 2.0: invalid params, parse error, invalid request, method not
// found, internal error.  Every other code answers 42.
constexpr rpc_code kRpcCodes[] = {
    {API_ERR_INVALID_ARGS, -32602},    {API_ERR_TAG_MISMATCH, -32700},
    {API_ERR_WELL_FORMED, -32600},     {API_ERR_INVALID_ARG_VAL, -32700},
    {API_ERR_ACTION_FAILURE, -32603},  {API_ERR_ACTION_SENDER, -32601},
    {API_ERR_ACTION_RECEIVER, -32603}, {API_ERR_CRITICAL, -32603},
};
constexpr int kRpcOtherCode = 42;

// "DB code: " and a signed 32-bit number, plus the terminator.
constexpr size_t kDbReasonSize = sizeof "DB code: " - 1 + 11 + 1;

// Fault and envelope members are plain char *, so literals need this cast to be stored there.
// Nothing may write through or free a member filled this way.
char *_faults_text(const char *literal)
{
    return const_cast<char *>(literal);
}

// Gives access to the five members by index, so they can be copied, defaulted and printed in
// loops. The order must match kMemberNames and the defaults array in api_fill_fault; i must be 0
// to 4 and is not checked.
char **_faults_member(api__APIFault *f, int i)
{
    char **members[] = {&f->Fault, &f->FaultCode, &f->FaultSubCode, &f->FaultReason, &f->FaultMsg};
    return members[i];
}

constexpr const char *kMemberNames[5] = {"Fault", "FaultCode", "FaultSubCode", "FaultReason",
                                         "FaultMsg"};

// The caller has already cleared req->api_error, so the original code comes in as entry_code.
void _faults_envelope(apireq *req, api__APIFault *fault, int entry_code)
{
    const bool rpc = req->response_format == API_FORMAT_JSONRPC;
    api__JSONRPC *env = req->envelope;
    if (!env) {
        // Zeroed memory leaves every member not set below null. The block belongs to the request's
        // pool and is not stored in req->envelope.
        env = static_cast<api__JSONRPC *>(nb_malloc0(&req->mem, sizeof(api__JSONRPC)));
        if (!env) {
            // No envelope to be had: the fault record alone still tells the
            // client what went wrong.
            JSON_encode(req, fault, &api__APIFault_info, 0, "");
            return;
        }
        if (rpc)
            env->jsonrpc = _faults_text("2.0");
        else
            env->apiVersion = _faults_text("1.0");
    }
    api__JSONRPCError error = {};
    api__GoogleJSONError item = {};
    // A code with a row in kRpcCodes gets its value, such as API_ERR_WELL_FORMED giving -32600;
    // API_ERR_NOT_FOUND has none and gives 42.
    error.code = jsonrpc_error_code(entry_code);
    error.message = fault->FaultMsg;
    // JSON-RPC carries the whole fault record under data, while the other format spreads it over a
    // single error item, where FaultSubCode has no place.
    if (rpc) {
        error.data = fault;
    } else {
        item.domain = fault->Fault;
        item.reason = fault->FaultReason;
        item.message = fault->FaultMsg;
        item.location = fault->FaultCode;
        error.__sizeerrors = 1;
        error.errors = &item;
    }
    // A reused envelope may still hold these from earlier use; clearing them leaves the error as
    // the only payload.
    env->method = nullptr;
    env->params = nullptr;
    env->result = nullptr;
    env->error = &error;
    JSON_encode(req, env, &api__JSONRPC_info, 2, "");
    // The error object lives on this stack only; the envelope must not keep it.
    env->error = nullptr;
}

} // namespace

const fault_row &api_fault_row(int code)
{
    // The unsigned casts let one comparison catch both ends: -1 becomes a huge value and lands on
    // the critical row, just as 14 does.
    if (static_cast<unsigned>(code) >= static_cast<unsigned>(kFaultRows)) code = API_ERR_CRITICAL;
    return kFaultTable[code];
}

int jsonrpc_error_code(int code)
{
    for (const rpc_code &row : kRpcCodes)
        if (row.code == code) return row.rpc;
    return kRpcOtherCode;
}

} // namespace apiutil

using namespace apiutil;

// Sources are applied by precedence: the request's own non-null fault members replace those in
// fault, error_msg then replaces FaultMsg, and table texts fill only what is still null. With a
// null fault the request's record is completed in place. Pointers are copied, not the texts, so
// they must outlive the fault.
extern "C" void api_fill_fault(apireq *req, api__APIFault *fault)
{
    int code = req->api_error;
    if (static_cast<unsigned>(code) >= static_cast<unsigned>(kFaultRows)) {
        req->api_error = API_ERR_CRITICAL;
        code = API_ERR_CRITICAL;
    }
    api__APIFault *target = fault ? fault : &req->fault;
    if (fault) {
        for (int i = 0; i < 5; ++i)
            if (char *v = *_faults_member(&req->fault, i)) *_faults_member(target, i) = v;
    }
    if (req->error_msg) target->FaultMsg = req->error_msg;
    // For database errors parse_error_pos holds the database's code, so -803 there gives "DB code:
    // -803". If the allocation fails the reason stays null, since the table row has no default for
    // it.
    if (code == API_ERR_DATABASE && !req->fault.FaultReason) {
        auto *reason = static_cast<char *>(nb_malloc(&req->mem, kDbReasonSize));
        if (reason) std::snprintf(reason, kDbReasonSize, "DB code: %i", req->parse_error_pos);
        target->FaultReason = reason;
    }
    const fault_row &row = kFaultTable[code];
    const char *defaults[5] = {row.fault, row.fault_code, row.fault_subcode, row.fault_reason,
                               row.fault_msg};
    // A null default leaves the member null: API_ERR_NOT_FOUND gains the subcode "ter:NotFound",
    // but FaultMsg stays null unless the request supplied one.
    for (int i = 0; i < 5; ++i)
        if (!*_faults_member(target, i)) *_faults_member(target, i) = _faults_text(defaults[i]);
}

extern "C" int api_gen_error(apireq *req)
{
    api__APIFault fault = req->fault;
    const int entry_code = req->api_error;
    api_fill_fault(req, &fault);

    // The writers stop once a request carries an error; the fault must be
    // written all the same.
    req->api_error = API_ERR_NONE;
    switch (req->response_format) {
    case API_FORMAT_SIMPLE:
        // Escaped as every value of the format is: a message may hold a
        // line feed or a double quote (parse errors end in a line feed).
        for (int i = 0; i < 5; ++i) {
            const char *value = *_faults_member(&fault, i);
            api_outbuf(req, kMemberNames[i], static_cast<uint32_t>(strlen(kMemberNames[i])));
            api_outbuf(req, "=", 1);
            api_out_str_simple(req, value, value ? static_cast<int32_t>(strlen(value)) : 0);
            api_outbuf(req, "\n", 1);
        }
        break;
    case API_FORMAT_JSONRPC:
    case API_FORMAT_GOOGLEJSON:
        _faults_envelope(req, &fault, entry_code);
        break;
    default:
        api_build_response(req, &fault, &api__APIFault_info, "Fault");
        break;
    }
    req->api_error = entry_code;
    return 1;
}

// An error takes priority: response_data is then ignored and the result is 1. Otherwise the result
// is that of api_build_response, with a null name when there is no type information.
extern "C" int apireq_build_response(apireq *req)
{
    if (req->api_error) return api_gen_error(req);
    const api_struct_info *info = req->response_info;
    return api_build_response(req, req->response_data, info, info ? info->name : nullptr);
}
