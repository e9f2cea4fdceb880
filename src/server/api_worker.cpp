// The request worker: what a server's thread pool runs for every request once
// it has arrived whole (the held connections park a request whose peer is
// slow on the main loop instead of letting it hold a worker).  Finds the
// handler chain for the path (or for a shorter path whose removed segment
// names the action), calls it, and turns the handler's result into a
// response, a canned page or nothing.  Called directly, outside a pool, it
// also reads the request, with bounded waits on the calling thread.
#include "server/server.h"

#include "faults/faults.h"
#include "foundation/common.h"
#include "request/request.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace apiutil
{

namespace
{

void _api_worker_trace_check(const apireq *req)
{
    if (debug_on(kTraceRequest))
        g_log(nullptr, kLogMessage, "%sCheck: path: %s options: %s len: %i\n", kLogPrefix,
              req->path, req->http_env ? req->http_env : "(null)", req->http_env_len);
}

// Writes the options that name the action: format= (when given) stays first,
// then action=, then what followed the format option (or the old options).
void _api_worker_name_action(apireq *req, const char *action)
{
    const char *env = req->http_env ? req->http_env : "";
    size_t env_len = strlen(env);
    if (req->http_env_len > 0 && static_cast<size_t>(req->http_env_len) > env_len)
        env_len = static_cast<size_t>(req->http_env_len);
    size_t size = env_len + strlen(action) + 10;
    auto *text = static_cast<char *>(nb_malloc(&req->mem, size));
    if (!text) return;
    int n;
    const char *format = find_option_key(env, "format=");
    // The options before "format=" are dropped, unless they name another
    // action than the path: then all stay, for the parser to refuse.
    if (format && *action && !option_actions_agree(env, format, action)) format = nullptr;
    if (format) {
        if (const char *amp = strchr(format, '&'))
            n = snprintf(text, size, "%.*s&action=%s&%s", static_cast<int>(amp - format), format,
                         action, amp + 1);
        else
            n = snprintf(text, size, "%s&action=%s&", format, action);
    } else {
        n = snprintf(text, size, "action=%s&%s", action, env);
    }
    req->http_env = text;
    req->http_env_len = n < 0 ? 0 : static_cast<int32_t>(strlen(text));
    // The parser holds the request to this action (a front end may have
    // authorised it by the path).
    if (*action) req->conn_flags |= kConnActionFromPath;
}

} // namespace

api_handler_entry *route_request(apireq *req, GHashTable *handlers)
{
    if (!handlers || !req->path) return nullptr;
    auto *chain = static_cast<api_handler_entry *>(g_hash_table_lookup(handlers, req->path));
    if (chain) return chain;

    _api_worker_trace_check(req);
    // Cut the path one segment at a time.  The candidate action is the single
    // segment after the prefix: the cut before it stays NUL to end it, and a
    // cut two steps back is restored.
    char *cut_prev = nullptr;  // ends the current candidate
    char *cut_older = nullptr; // restored on the next cut
    char *cut = nullptr;
    for (;;) {
        cut = strrchr(req->path, '/');
        if (!cut) break;
        if (cut_older) *cut_older = '/';
        cut_older = cut_prev;
        cut_prev = cut;
        *cut = '\0';
        chain = static_cast<api_handler_entry *>(g_hash_table_lookup(handlers, req->path));
        _api_worker_trace_check(req);
        if (chain) break;
    }
    if (chain) _api_worker_name_action(req, cut + 1);
    if (cut_older) *cut_older = '/';
    if (cut_prev) *cut_prev = '/';
    if (chain && (debug_on(kTraceRequest)))
        g_log(nullptr, kLogMessage, "%sFound function in path: %s options: %s len: %i\n",
              kLogPrefix, req->path, req->http_env, req->http_env_len);
    return chain;
}

namespace
{

// Describes a record without fields; answers a request whose action has no
// output record.
constexpr api_struct_info kNoOutput = {"Response", nullptr, 0, 0, nullptr};
constexpr char kNoRecord[1] = {};

bool _api_worker_declined(const apireq *req)
{
    return req->api_error == API_ERR_ACTION_SENDER && req->fault.FaultCode &&
           strcmp(req->fault.FaultCode, "ter:UnknownAction") == 0;
}

// Calls one handler of the chain.  The library's default service handlers
// are told that the worker called them itself, so that their answer may be
// finished by the server; the answer of any other handler is written before
// its send returns.
int _api_worker_call_one(apireq *req, api_server *server, api_handler_entry *link)
{
    enter_handler(link->function == api_default_multi_service_handler ||
                  link->function == api_default_service_handler);
    return link->function(req, server, link->handler_data);
}

// Calls the chain; a handler that declines the action with
// "ter:UnknownAction" passes the request, as it arrived, to the next one.
int _api_worker_call_chain(apireq *req, api_server *server, api_handler_entry *link)
{
    char *saved = nullptr;
    int32_t saved_len = req->request_len;
    char *saved_env = req->http_env;
    int32_t saved_env_len = req->http_env_len;
    ptrdiff_t env_offset = -1; // options inside the request text (transfer requests)
    // What a parse derives from the text goes back with it: a stale envelope
    // would point into the text released below.
    uint32_t saved_format = req->response_format;
    api__JSONRPC *saved_envelope = req->envelope;
    if (link->next && req->request_buf) {
        size_t n = req->request_len > 0 ? static_cast<size_t>(req->request_len) : 0;
        saved = static_cast<char *>(nb_malloc(&req->mem, n + 1));
        if (saved) {
            memcpy(saved, req->request_buf, n);
            saved[n] = '\0';
            if (req->http_env >= req->request_buf && req->http_env <= req->request_buf + n)
                env_offset = req->http_env - req->request_buf;
        }
    }

    int result = _api_worker_call_one(req, server, link);
    while (result == API_RESULT_RESPOND && link->next && _api_worker_declined(req)) {
        link = link->next;
        apireq_clear_error(req);
        if (req->request_buf != saved) nb_free(&req->mem, req->request_buf);
        if (saved) {
            // Hand the next handler a fresh copy too, so it can decline in
            // turn without spoiling the text for the one after it.
            size_t n = saved_len > 0 ? static_cast<size_t>(saved_len) : 0;
            auto *fresh = static_cast<char *>(nb_malloc(&req->mem, n + 1));
            char *text = fresh ? fresh : saved;
            if (fresh) memcpy(fresh, saved, n + 1);
            req->request_buf = text;
            req->http_env = env_offset >= 0 ? text + env_offset : saved_env;
        } else {
            req->request_buf = nullptr;
            req->http_env = saved_env;
        }
        req->request_len = saved_len;
        req->http_env_len = saved_env_len;
        req->response_format = saved_format;
        req->envelope = saved_envelope;
        result = _api_worker_call_one(req, server, link);
    }
    return result;
}

// Whether the request is an HTTP HEAD (transfer requests carry no method:
// the web server has dealt with it).
bool _api_worker_is_head(const apireq *req)
{
    return req->method && strcmp(req->method, "HEAD") == 0;
}

// The description documents answer HEAD with their head; every other path
// handler runs actions or lists them, which HEAD must not do.
bool _api_worker_answers_head(const api_handler_entry *chain)
{
    return chain->function == api_openapi_handler || chain->function == api_openrpc_handler;
}

void _api_worker_write_page(apireq *req, int result)
{
    write_canned_page(req,
                      result == API_RESULT_BAD_REQUEST ? canned_page::bad_request
                                                       : canned_page::server_error,
                      page_wait::bounded, _api_worker_is_head(req));
}

// The answer could not be sent: the 400 page, unless the peer itself failed.
void _api_worker_send_failed(apireq *req)
{
    request_scope *scope = request_scope_of(req->fd);
    if (scope && scope->write_failed) return;
    _api_worker_write_page(req, API_RESULT_BAD_REQUEST);
}

} // namespace

bool write_canned_page(apireq *req, canned_page page, page_wait wait, bool head_only)
{
    const int fd = req->fd;
    request_scope *scope = request_scope_of(fd);
    if (scope && scope->write_failed) return false;
    std::string_view text = canned_page_text(page);
    if (head_only) text = canned_page_head(text);
    if (wait == page_wait::none) {
        ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) {
            // A passed pipe or file: written only when it takes it now.
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT))
                n = write_nosignal(fd, text.data(), text.size());
        }
        return n > 0;
    }
    const int len = static_cast<int>(text.size());
    const int rc = scope && scope->send ? scope->send(scope, text.data(), text.size(), nullptr, 0)
                                        : write_timed(fd, text.data(), len);
    if (rc < 0) {
        // The log line names the status of a page no handler asked for, and
        // the handler's result code of the others.
        static constexpr int kLogCode[] = {API_RESULT_BAD_REQUEST, API_RESULT_SERVER_ERROR, 404,
                                           405};
        g_log(nullptr, kLogWarning, "Could not write %d response",
              kLogCode[static_cast<int>(page)]);
    }
    return rc >= 0;
}

void build_response_or_fault(apireq *req)
{
    if (req->api_error) {
        api_gen_error(req);
    } else if (req->response_info) {
        api_build_response(req, req->response_data, req->response_info, req->response_info->name);
    } else {
        api_build_response(req, kNoRecord, &kNoOutput, kNoOutput.name);
    }
}

int run_request(apireq *req, api_server *server, head_status head)
{
    timeval start;
    gettimeofday(&start, nullptr);
    req->user_data = server->runner_data;

    int result = API_RESULT_BAD_REQUEST;
    // A page that answers before any handler is asked: a path no handler
    // serves, or HEAD on a path whose handlers would run an action.
    std::optional<canned_page> page;
    if (head == head_status::too_large) {
        g_log(nullptr, kLogWarning, "%sRequest too large, returning HTTP 400", kLogPrefix);
    } else if (head == head_status::bad_length) {
        g_log(nullptr, kLogWarning, "%sInvalid Content-Length, returning HTTP 400", kLogPrefix);
    } else if (head == head_status::bad_framing) {
        g_log(nullptr, kLogWarning, "%sUnsupported Transfer-Encoding, returning HTTP 400",
              kLogPrefix);
    } else if (head == head_status::truncated) {
        // A dropped upload must not become a partial write: the text that
        // arrived is never decoded.  A peer that has gone gets no page.
        const bool gone = req->fd >= 0 && peer_gone(req->fd);
        g_log(nullptr, kLogWarning, "%sRequest body ended before its length, %s", kLogPrefix,
              gone ? "closing" : "returning HTTP 400");
        if (gone) result = API_RESULT_DONE;
    } else if (!req->path) {
        g_log(nullptr, kLogWarning,
              "%sRequest malformed. Unable to determine request path, returning HTTP 400",
              kLogPrefix);
    } else if (api_handler_entry *chain = route_request(req, server->handlers)) {
        if (_api_worker_is_head(req) && !_api_worker_answers_head(chain)) {
            page = canned_page::method_not_allowed;
        } else {
            if (_api_worker_is_head(req)) req->conn_flags |= kConnHeadOnly;
            // A sleep of the action is the server's to wake when it ends.
            const api_server *outer = sleep_scope_enter(server);
            result = _api_worker_call_chain(req, server, chain);
            sleep_scope_enter(outer);
        }
    } else {
        page = canned_page::not_found;
    }

    timeval end;
    gettimeofday(&end, nullptr);
    long sec = end.tv_sec - start.tv_sec;
    long usec = end.tv_usec - start.tv_usec;
    if (usec < 0) {
        --sec;
        usec += 1000000;
    }

    if (result == API_RESULT_KEPT) return result;
    // What the worker sends from here on may be left to the server to finish.
    begin_worker_answer();
    if (debug_on(kTraceRequest))
        g_log(nullptr, kLogMessage, "%sRequest: %s took %lu.%06lus\n", kLogPrefix,
              req->path ? req->path : "(null)", static_cast<unsigned long>(sec),
              static_cast<unsigned long>(usec));

    if (page) {
        write_canned_page(req, *page, page_wait::bounded, _api_worker_is_head(req));
        return result;
    }
    switch (result) {
    case API_RESULT_RESPOND:
        build_response_or_fault(req);
        if (apireq_send_response(req) == -1) _api_worker_send_failed(req);
        break;
    case API_RESULT_SEND:
        if (apireq_send_response(req) == -1) _api_worker_send_failed(req);
        break;
    case API_RESULT_DONE:
        break;
    case API_RESULT_BAD_REQUEST:
    case API_RESULT_SERVER_ERROR:
        _api_worker_write_page(req, result);
        break;
    default:
        g_assert_not_reached();
    }
    return result;
}

} // namespace apiutil

using namespace apiutil;

// Called directly (outside a server's pool): every wait blocks this thread,
// each bounded, the whole read and write by the configured deadlines.
extern "C" void api_handle_request(gpointer data, gpointer userdata)
{
    g_assert(data);
    g_assert(userdata);
    auto *req = static_cast<apireq *>(data);
    auto *server = static_cast<api_server *>(userdata);

    // A server being torn down releases what reaches it without handling it.
    if (server_is_closing(server)) {
        release_request(req);
        return;
    }
    request_scope scope;
    scope.req = req;
    const int64_t now = g_get_monotonic_time();
    scope.read_end.store(now + int64_t{read_deadline_ms()} * 1000);
    scope.write_end.store(now + int64_t{write_deadline_ms()} * 1000);
    enter_request_scope(&scope);
    http_reader reader;
    reader_begin(req, &reader);
    head_status head = reader.ph == http_reader::phase::done
                           ? reader.status
                           : read_request_blocking(req, &reader, scope.read_end.load());
    int result = run_request(req, server, head);
    enter_request_scope(nullptr);
    if (result != API_RESULT_KEPT) release_request(req);
}
