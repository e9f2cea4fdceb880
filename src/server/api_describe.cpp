// Path handlers that answer with a service's description: the OpenAPI or
// the OpenRPC document of the api_service_description given as handler data,
// as JSON, marking the actions the serving server's access rules restrict.
// Registered at exact paths beside the service path, so the service's own
// routing is untouched.  Runs on a pool thread; the description is read-only
// and shared.
#include "server/server.h"

#include "codecs/describe.h"

#include "foundation/common.h"

#include <glib.h>

#include <cstring>

namespace apiutil
{
namespace
{

using describe_writer = void (*)(apireq *, const api_service_description *,
                                 const api_access_rule *);

int _api_describe_answer(apireq *req, api_server *server, void *data, describe_writer write)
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
    // The document of the service as this server serves it: the actions its
    // access rules restrict are marked.
    if (req->api_error == API_ERR_NONE) write(req, service, server_access_rules(server));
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

int api_openapi_handler(apireq *req, api_server *server, void *service)
{
    return apiutil::_api_describe_answer(req, server, service, apiutil::describe_openapi);
}

int api_openrpc_handler(apireq *req, api_server *server, void *service)
{
    return apiutil::_api_describe_answer(req, server, service, apiutil::describe_openrpc);
}

} // extern "C"
