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
// be produced.  Each names its length, so that a client need not wait for
// the connection to close to know the page is whole.
#define APIUTIL_PAGE_BODY_400                                                                      \
    "<HTML><HEAD><TITLE>400 Bad Request, The request had bad syntax or was inherently "            \
    "impossible to be satisfied.</TITLE></HEAD>\n"                                                 \
    "<BODY><H1>400 Bad Request</H1>\n"                                                             \
    "The request had bad syntax or was inherently impossible to be satisfied.\n"                   \
    "</BODY></HTML>\n"
#define APIUTIL_PAGE_BODY_404                                                                      \
    "<HTML><HEAD><TITLE>404 Not Found, The requested URL was not found on this "                   \
    "server.</TITLE></HEAD>\n"                                                                     \
    "<BODY><H1>404 Not Found</H1>\n"                                                               \
    "The requested URL was not found on this server.\n"                                            \
    "</BODY></HTML>\n"
#define APIUTIL_PAGE_BODY_500                                                                      \
    "<HTML><HEAD><TITLE>500 Server Error, The server encountered an internal error and could "     \
    "not complete your request.</TITLE></HEAD>\n"                                                  \
    "<BODY><H1>500 Server Error</H1>\n"                                                            \
    "The server encountered an internal error and could not complete your request.\n"              \
    "</BODY></HTML>\n"
inline constexpr char kBadRequestPage[] =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: "
    "243\r\n\r\n" APIUTIL_PAGE_BODY_400;
inline constexpr char kNotFoundPage[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: "
    "189\r\n\r\n" APIUTIL_PAGE_BODY_404;
inline constexpr char kServerErrorPage[] =
    "HTTP/1.0 500 Server Error\r\nContent-Type: text/html\r\nContent-Length: "
    "255\r\n\r\n" APIUTIL_PAGE_BODY_500;
// A HEAD request asks for the head of what GET would answer; an action or
// service path answers nothing to it, so no action runs for it.
inline constexpr char kMethodNotAllowedPage[] =
    "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n";
static_assert(sizeof APIUTIL_PAGE_BODY_400 - 1 == 243);
static_assert(sizeof APIUTIL_PAGE_BODY_404 - 1 == 189);
static_assert(sizeof APIUTIL_PAGE_BODY_500 - 1 == 255);
#undef APIUTIL_PAGE_BODY_400
#undef APIUTIL_PAGE_BODY_404
#undef APIUTIL_PAGE_BODY_500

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

// The pages the worker writes for what no handler is asked about: a path
// that no handler serves, and HEAD on an action or service path.
enum class canned_page { bad_request, server_error, not_found, method_not_allowed };

constexpr std::string_view canned_page_text(canned_page page)
{
    switch (page) {
    case canned_page::bad_request:
        return {kBadRequestPage, sizeof kBadRequestPage - 1};
    case canned_page::server_error:
        return {kServerErrorPage, sizeof kServerErrorPage - 1};
    case canned_page::not_found:
        return {kNotFoundPage, sizeof kNotFoundPage - 1};
    case canned_page::method_not_allowed:
        return {kMethodNotAllowedPage, sizeof kMethodNotAllowedPage - 1};
    }
    return {};
}

// The head of a page, for a HEAD request: up to and with its blank line.
constexpr std::string_view canned_page_head(std::string_view page)
{
    size_t end = page.find("\r\n\r\n");
    return end == std::string_view::npos ? page : page.substr(0, end + 4);
}
static_assert(API_RESULT_BAD_REQUEST == 3 && API_RESULT_SERVER_ERROR == 4);

} // namespace apiutil
