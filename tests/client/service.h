// The small service the client tests call: records, descriptors and an
// action table, served by the library's own servers in the end-to-end tests.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace clitest
{

// Serves as input and as output record of the actions. The text is a borrowed pointer that the
// record does not free.
struct Echo {
    char *text;
    int32_t count;
};

inline constexpr api_namespace kCliNs = {"cli", "urn:test:cli", "2.1"};

// Ties each name on the wire to its place in Echo. The descriptors below give the number of
// entries as a literal 2, so a new field means changing them too.
inline constexpr api_field_info kEchoFields[] = {
    {"text", offsetof(Echo, text), API_TYPE_STRING, nullptr},
    {"count", offsetof(Echo, count), API_TYPE_INT, nullptr},
};
inline constexpr api_struct_info kEchoInfo = {"Echo", &kCliNs, sizeof(Echo), 2, kEchoFields};
inline constexpr api_struct_info kEchoOutInfo = {"EchoResult", &kCliNs, sizeof(Echo), 2,
                                                 kEchoFields};
inline constexpr api_struct_info kFailInfo = {"Fail", &kCliNs, sizeof(Echo), 2, kEchoFields};
// An action without input fields.
inline constexpr api_struct_info kPingInfo = {"Ping", &kCliNs, 0, 0, nullptr};

// out.text = in.text, out.count = in.count + 1.
inline int cli_echo(apireq *req)
{
    auto *in = static_cast<Echo *>(req->request_data);
    auto *out = static_cast<Echo *>(req->response_data);
    // The pointer is passed on without a copy, so the answer's text lives only as long as the
    // request's data. Missing input gives an empty string, not null.
    out->text = in && in->text ? in->text : const_cast<char *>("");
    // A count of 41 comes back as 42; without an input record it is 0.
    out->count = in ? in->count + 1 : 0;
    return API_RESULT_RESPOND;
}

inline int cli_fail(apireq *req)
{
    // Leaves response_data untouched and still asks for a response: the error recorded on the
    // request marks the failure, not the return value.
    apireq_set_simple_error(req, API_ERR_NOT_FOUND, "no such item");
    return API_RESULT_RESPOND;
}

inline int cli_ping(apireq *req)
{
    auto *out = static_cast<Echo *>(req->response_data);
    out->text = const_cast<char *>("pong");
    out->count = 1;
    return API_RESULT_RESPOND;
}

// An action without input at all (no input descriptor in its row), whose
// output record is named after it.
inline constexpr api_struct_info kStatusResponseInfo = {"StatusResponse", &kCliNs, sizeof(Echo), 2,
                                                        kEchoFields};
inline int cli_status(apireq *req)
{
    auto *out = static_cast<Echo *>(req->response_data);
    out->text = const_cast<char *>("up");
    out->count = req->request_data ? -1 : 7;
    return API_RESULT_RESPOND;
}

inline constexpr api_action_entry kCliEntries[] = {
    {"Echo", &kEchoInfo, &kEchoOutInfo, cli_echo},
    {"Fail", &kFailInfo, &kEchoOutInfo, cli_fail},
    {"Ping", &kPingInfo, &kEchoOutInfo, cli_ping},
    {"Status", nullptr, &kStatusResponseInfo, cli_status},
    {nullptr, nullptr, nullptr, nullptr},
};
inline constexpr api_action_table kCliTable = {&kCliNs, kCliEntries};

} // namespace clitest
