// Path handlers that answer with a service's description: the OpenAPI or
// the OpenRPC document of the api_service_description given as handler data,
// as JSON.  Registered at exact paths beside the service path, so the
// service's own routing is untouched.  Runs on a pool thread; the
// description is read-only and shared.
#include "server/server.h"

#include "foundation/common.h"

#include <glib.h>

#include <cstring>

namespace apiutil
{
namespace
{

using describe_writer = void (*)(apireq *, const api_service_description *);

int _api_describe_answer(apireq *req, void *data, describe_writer write)
{
    g_assert(req);
    const auto *service = static_cast<const api_service_description *>(data);
    req->response_format = API_FORMAT_JSON;
    if (!service) return API_RESULT_SERVER_ERROR;
    // Transfer requests carry no method: the web server has checked it.
    // HEAD gets the head of the document (the worker leaves the body out).
    if (req->method && strcmp(req->method, "GET") != 0 && strcmp(req->method, "HEAD") != 0) {
        req->api_error = API_ERR_ACTION_SENDER;
        req->error_msg = const_cast<char *>("Only GET reads the description");
        return API_RESULT_RESPOND;
    }
    write(req, service);
    if (req->api_error != API_ERR_NONE) {
        g_log(nullptr, kLogInternal, "%sdescription of %s: error %i", kLogPrefix,
              service->path ? service->path : "", req->api_error);
        return API_RESULT_SERVER_ERROR;
    }
    return API_RESULT_SEND;
}

} // namespace
} // namespace apiutil

extern "C" {

int api_openapi_handler(apireq *req, api_server *, void *service)
{
    return apiutil::_api_describe_answer(req, service, api_describe_openapi);
}

int api_openrpc_handler(apireq *req, api_server *, void *service)
{
    return apiutil::_api_describe_answer(req, service, api_describe_openrpc);
}

} // extern "C"
