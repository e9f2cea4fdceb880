// The fault table and the canned HTTP error pages, for the request worker
// and the tests.  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <string_view>

namespace apiutil
{

// One row of the built-in fault table; a dash of the table is a null.
struct fault_row {
    int code;
    const char *fault;
    const char *fault_code;
    const char *fault_subcode;
    const char *fault_reason;
    const char *fault_msg;
};

inline constexpr int kFaultRows = API_ERR_ACTION + 1;

// The row that answers code; codes outside the table give the
// API_ERR_CRITICAL row.
const fault_row &api_fault_row(int code);

// JSON-RPC 2.0 / Google-JSON error code for a request error code.
int jsonrpc_error_code(int code);

// Complete HTTP/1.0 responses, written unchanged when no formatted answer can
// be produced.
inline constexpr char kBadRequestPage[] =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request, The request had bad syntax or was inherently "
    "impossible to be satisfied.</TITLE></HEAD>\n"
    "<BODY><H1>400 Bad Request</H1>\n"
    "The request had bad syntax or was inherently impossible to be satisfied.\n"
    "</BODY></HTML>\n";
inline constexpr char kServerErrorPage[] =
    "HTTP/1.0 500 Server Error\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>500 Server Error, The server encountered an internal error and could "
    "not complete your request.</TITLE></HEAD>\n"
    "<BODY><H1>500 Server Error</H1>\n"
    "The server encountered an internal error and could not complete your request.\n"
    "</BODY></HTML>\n";
static_assert(sizeof kBadRequestPage - 1 == 296);
static_assert(sizeof kServerErrorPage - 1 == 309);

// Indexed by handler result code: entry 3 (API_RESULT_BAD_REQUEST) and 4
// (API_RESULT_SERVER_ERROR); the others are null.
inline constexpr const char *api_error_pages[6] = {nullptr,         nullptr,          nullptr,
                                                   kBadRequestPage, kServerErrorPage, nullptr};
inline constexpr int api_error_page_lengths[6] = {0,
                                                  0,
                                                  0,
                                                  static_cast<int>(sizeof kBadRequestPage - 1),
                                                  static_cast<int>(sizeof kServerErrorPage - 1),
                                                  0};
static_assert(API_RESULT_BAD_REQUEST == 3 && API_RESULT_SERVER_ERROR == 4);

} // namespace apiutil
