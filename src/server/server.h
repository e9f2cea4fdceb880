// What the server units share: the pool's work function, the incoming-request
// function handed to listeners, the mark that tells workers a server is being
// torn down, and the pieces of the worker that tests reach directly (the head
// reader and the prefix router).  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>

extern "C" {
// The thread pool's work function: data is the pushed apireq, userdata the
// server.  Handles one request from head to release (unless a handler keeps
// it).  Runs on a pool thread.
void api_handle_request(gpointer data, gpointer userdata);

// The listener's incfunc: queues the request for the server's pool.  Runs on
// the main-loop thread and never blocks.
void _api_server_on_incoming_request(apireq *req, void *user_data);
}

namespace apiutil
{

// Growth of the head buffer.
inline constexpr size_t kHeadStep = 4000;   // initial capacity and growth step
inline constexpr size_t kHeadMinFree = 256; // grow when fewer bytes are free
// The whole head must arrive within this time (each wait is also bounded by
// the read wait of the pipeline).
inline constexpr int kHeadDeadlineMs = 60000;

// Outcome of reading an HTTP head.
enum class head_status {
    ok,         // head split; path set; body (or what arrived of it) in request_buf
    malformed,  // no complete head, or a request line without a space: no path
    too_large,  // head or declared body beyond the configured bounds
    bad_length, // Content-Length negative, not a number, or contradicting itself
};

// Reads and splits the head of an HTTP request on req->fd into the request's
// pool and reads the body by its Content-Length.  Sets method, path, http_env,
// request_buf and request_len as far as they are known.
head_status read_http_head(apireq *req);
// The same with another bound for the whole head, in milliseconds.
head_status read_http_head(apireq *req, int deadline_ms);

// Looks up the chain for path, or for the longest prefix of it; on a prefix
// match the next segment becomes the action and is written into http_env.
// Null when nothing matches.  path is restored whole before returning.
api_handler_entry *route_request(apireq *req, GHashTable *handlers);

// True while api_server_done is releasing this server: requests still queued
// are then released without being handled.
bool server_is_closing(const api_server *server);

// Releases a request object as it came from a listener: apireq_done, then
// the object's own memory.
void release_request(apireq *req);

// The handler-result step shared by the worker and the default handler:
// builds the fault (api_error set) or the output record into the response
// buffer.  A request without an output descriptor is answered like a record
// without fields.
void build_response_or_fault(apireq *req);

} // namespace apiutil
