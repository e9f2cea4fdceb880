// The small JSON action both load benchmarks call: GetItem echoes the id and
// adds one to the count.  The input record is named after the action, which
// is how a client call names its operation.
#pragma once

#include "apiutil.h"

#include <cstddef>

namespace bench
{

struct ItemIn {
    char *id;
    int32_t count;
};
struct ItemOut {
    char *name;
    int32_t count;
};
inline const api_namespace kNs = {"bench", "urn:bench", "1.0"};
inline const api_field_info kInFields[] = {
    {"id", offsetof(ItemIn, id), API_TYPE_STRING, nullptr},
    {"count", offsetof(ItemIn, count), API_TYPE_INT, nullptr},
};
inline const api_field_info kOutFields[] = {
    {"name", offsetof(ItemOut, name), API_TYPE_STRING, nullptr},
    {"count", offsetof(ItemOut, count), API_TYPE_INT, nullptr},
};
inline const api_struct_info kInInfo = {"GetItem", &kNs, sizeof(ItemIn), 2, kInFields};
inline const api_struct_info kOutInfo = {"ItemOut", &kNs, sizeof(ItemOut), 2, kOutFields};

inline int get_item(apireq *req)
{
    auto *in = static_cast<ItemIn *>(req->request_data);
    auto *out = static_cast<ItemOut *>(req->response_data);
    out->name = in->id;
    out->count = in->count + 1;
    return API_RESULT_RESPOND;
}

inline const api_action_entry kEntries[] = {
    {"GetItem", &kInInfo, &kOutInfo, get_item},
    {nullptr, nullptr, nullptr, nullptr},
};
inline const api_action_table kTable = {&kNs, kEntries};

} // namespace bench
