// The four records the library itself exchanges: the fault, the JSON-RPC and
// Google-JSON envelope, its error object and the Google-JSON error.  Read-only
// data shared by every thread; sizes and offsets come from the declarations
// in apiutil.h so they follow the host's word size.
#include "apiutil.h"

#include <cstddef>

namespace
{

constexpr uint32_t kText = API_TYPE_STRING;
constexpr uint32_t kOptText = API_TYPE_STRING | API_FIELD_OPTIONAL;
constexpr uint32_t kOptRaw = API_TYPE_RAWJSON | API_FIELD_OPTIONAL;
constexpr uint32_t kOptStruct = API_TYPE_STRUCT | API_FIELD_OPTIONAL;

static_assert(kOptText == 0x205 && kOptRaw == 0x20C && kOptStruct == 0x209);

constexpr api_field_info kFaultFields[] = {
    {"Fault", offsetof(api__APIFault, Fault), kText, nullptr},
    {"FaultCode", offsetof(api__APIFault, FaultCode), kText, nullptr},
    {"FaultSubCode", offsetof(api__APIFault, FaultSubCode), kText, nullptr},
    {"FaultReason", offsetof(api__APIFault, FaultReason), kText, nullptr},
    {"FaultMsg", offsetof(api__APIFault, FaultMsg), kText, nullptr},
};

constexpr api_field_info kGoogleErrorFields[] = {
    {"domain", offsetof(api__GoogleJSONError, domain), kOptText, nullptr},
    {"reason", offsetof(api__GoogleJSONError, reason), kOptText, nullptr},
    {"message", offsetof(api__GoogleJSONError, message), kOptText, nullptr},
    {"location", offsetof(api__GoogleJSONError, location), kOptText, nullptr},
    {"locationType", offsetof(api__GoogleJSONError, locationType), kOptText, nullptr},
    {"extendedHelp", offsetof(api__GoogleJSONError, extendedHelp), kOptText, nullptr},
    {"sendReport", offsetof(api__GoogleJSONError, sendReport), kOptText, nullptr},
};

} // namespace

extern "C" {

const api_struct_info api__APIFault_info = {
    "api__APIFault", nullptr, sizeof(api__APIFault),
    static_cast<int32_t>(sizeof kFaultFields / sizeof kFaultFields[0]), kFaultFields};

const api_struct_info api__GoogleJSONError_info = {
    "api__GoogleJSONError", nullptr, sizeof(api__GoogleJSONError),
    static_cast<int32_t>(sizeof kGoogleErrorFields / sizeof kGoogleErrorFields[0]),
    kGoogleErrorFields};

} // extern "C"

namespace
{

// Two members share the name "data": the encoder writes whichever is set,
// a decoder fills the first (the fault record).
const api_field_info kRpcErrorFields[] = {
    {"code", offsetof(api__JSONRPCError, code), API_TYPE_INT, nullptr},
    {"message", offsetof(api__JSONRPCError, message), kOptText, nullptr},
    {"data", offsetof(api__JSONRPCError, data), kOptStruct, &api__APIFault_info},
    {"data", offsetof(api__JSONRPCError, data_json), kOptRaw, nullptr},
    {"__sizeerrors", offsetof(api__JSONRPCError, __sizeerrors), API_TYPE_COUNT, nullptr},
    {"errors", offsetof(api__JSONRPCError, errors), kOptStruct, &api__GoogleJSONError_info},
};

} // namespace

extern "C" const api_struct_info api__JSONRPCError_info = {
    "api__JSONRPCError", nullptr, sizeof(api__JSONRPCError),
    static_cast<int32_t>(sizeof kRpcErrorFields / sizeof kRpcErrorFields[0]), kRpcErrorFields};

namespace
{

// "jsonrpc" is written before "apiVersion" although it lies after it.
const api_field_info kRpcFields[] = {
    {"jsonrpc", offsetof(api__JSONRPC, jsonrpc), kOptText, nullptr},
    {"apiVersion", offsetof(api__JSONRPC, apiVersion), kOptText, nullptr},
    {"context", offsetof(api__JSONRPC, context), kOptText, nullptr},
    {"method", offsetof(api__JSONRPC, method), kOptText, nullptr},
    {"params", offsetof(api__JSONRPC, params), kOptRaw, nullptr},
    {"result", offsetof(api__JSONRPC, result), kOptRaw, nullptr},
    {"data", offsetof(api__JSONRPC, data), kOptRaw, nullptr},
    {"error", offsetof(api__JSONRPC, error), kOptStruct, &api__JSONRPCError_info},
    {"id", offsetof(api__JSONRPC, id), kOptRaw, nullptr},
};

} // namespace

extern "C" const api_struct_info api__JSONRPC_info = {
    "JSON-RPC", nullptr, sizeof(api__JSONRPC),
    static_cast<int32_t>(sizeof kRpcFields / sizeof kRpcFields[0]), kRpcFields};
