// What the server units share: the pool's work function, the incoming-request
// function handed to listeners, the mark that tells workers a server is being
// torn down, and the pieces of the worker that tests reach directly (the
// prefix router; the request reader of request/reader.h comes with this
// header).  Private to the library.
#pragma once

#include "apiutil.h"
#include "faults/faults.h"
#include "request/reader.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>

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

// Whether the data of a path handler of the library that reads it (the
// default service handlers, the description handlers) is sound; logs the
// first problem of one that is not, naming the path.  True for any other
// handler.  Runs where handlers are registered.
bool server_handler_data_sound(const char *path, api_request_handler function, const void *data);

// Looks up the chain for path, or for the longest prefix of it; on a prefix
// match the next segment becomes the action and is written into http_env.
// Null when nothing matches.  path is restored whole before returning.
api_handler_entry *route_request(apireq *req, GHashTable *handlers);

// True while api_server_done is ending this server.
bool server_is_closing(const api_server *server);

// ---- sleeping requests -----------------------------------------------------

// How long api_server_done waits for running actions beyond the grace time
// of reads and writes before it goes on without them.
inline constexpr int kShutdownActionSlackMs = 250;

// Makes server the one whose request this thread runs (null: none), so that
// api_thread_sleep lists a sleep with it; returns the one before.
const api_server *sleep_scope_enter(const api_server *server);
// Wakes every request of server asleep in api_thread_sleep, as a time-out
// of the action's own would; from now on a sleep of its requests returns at
// once.  Any thread.
void sleepers_wake(const api_server *server);
// Forgets that server is ending, just before its memory is freed.
void sleepers_forget(const api_server *server);

// Blocks until every server that api_server_done left to finish on its own
// (an action still running after the grace time) has been freed.
void wait_servers_finished();

// ---- held connections ------------------------------------------------------

struct server_core;
struct conn;

// Default bound of connections a server holds at once.
inline constexpr unsigned kDefaultMaxConnections = 512;
// Default bound of the bytes of answers a server holds for peers that have
// not taken them yet.
inline constexpr size_t kDefaultMaxUnsent = 64 * 1024 * 1024;
// How long api_server_done gives requests that still read or write.
inline constexpr int kShutdownGraceMs = 1000;

// The part of a server that outlives it: counts, the connections it holds,
// and the pool.  Found by the server's address; a done server's core stays
// known (marked dead) so that a request pushed to it later is answered
// without touching the freed server.
server_core *core_create(api_server *server);
server_core *core_of(const api_server *server);
void core_set_max(server_core *core, unsigned max);
void core_set_max_unsent(server_core *core, size_t bytes);

// What a server's core holds at the moment, for tests and diagnostics.
struct core_census {
    unsigned held = 0;               // connections queued, running, parked, lingering and kept
    unsigned parked_read = 0;        // waiting on the main loop for their peer's bytes
    unsigned parked_write = 0;       // waiting on the main loop for their peer to take an answer
    unsigned parked_pool_blocks = 0; // pool blocks the parked writers still hold
    size_t unsent = 0;               // bytes of parked answers not yet taken
    unsigned queued = 0;             // waiting for a worker
    unsigned running = 0;            // taken by a worker
    unsigned kept = 0;               // kept by their handlers, not yet released
    unsigned lingering = 0;          // answered, reading what the peer still sends before the close
    unsigned workers = 0;            // worker shifts started (or queued for a thread)
    unsigned waiting = 0;            // workers waiting for a connection or a ready request
};
core_census core_census_of(const api_server *server);
// Waits until done(census, ctx) holds for the server's census, looking again whenever the
// core changes under its lock (lists, counts and states), at most
// timeout_ms; whether it held.  done runs under the core's lock: it must not
// call into the server.  A worker counts itself waiting again without the
// lock, so a wait on that count is woken by the next change.  For tests.
bool core_census_wait(const api_server *server, bool (*done)(const core_census &, void *ctx),
                      void *ctx, int timeout_ms);
// Makes the effective bound from the setting and the descriptor limit,
// makes the workers' waiting set, and puts the gate on the server's listener
// (which its workers take from when the set could be made).  On
// api_server_start, before the listener opens.
void core_start(server_core *core, GThreadPool *pool);
// Once the listener is open: the workers wait on it, and the first one
// starts.  Without a thread to take with, the main loop accepts.
void core_feed(server_core *core, api_listener *listener);
// Before the listener closes: no worker takes from it any more, and what
// waits in its backlog is answered with the 500 page.
void core_unfeed(server_core *core);
// Ends what the core holds within the grace time; returns once only the
// pool's running work is left.  core_pool_gone just before the pool is
// freed (no worker starts from then on), core_dead after.
void core_begin_close(server_core *core);
void core_pool_gone(server_core *core);
void core_dead(server_core *core);

// Takes a request pushed in from outside into the core and queues it for
// the workers; false when the core no longer takes requests (then req has
// been answered with the 500 page and released).
bool conn_enter(server_core *core, apireq *req);
// A request handed back to target's server (api_server_push_request): true
// when that is done with (a kept request queued again for the server that
// kept it, or, answered already by that server, released; or marked for the
// worker whose handler is still returning it); false when req is to enter
// target as a new request.
bool conn_take_back(server_core *target, apireq *req);

// The pool's work function: one worker shift (data and userdata the core).
// Waits for the server's listener and ready list, and takes, runs and
// answers one request after the other, until the server ends or the shift
// has been idle a few seconds while another waits.
void conn_work(gpointer data, gpointer userdata);

// Releases a request object as it came from a listener: apireq_done, then
// the object's own memory.
void release_request(apireq *req);

// Ends the sending side of a connection about to be closed after a page and,
// when the page went out, takes in a bounded amount of what the peer sent so
// far, so that unread input does not make the close a reset that loses the
// page.
void drain_before_close(int fd, bool page_sent);

// Whether the peer of fd can no longer read what is written to it: a reset,
// or (on a Unix socket) its full close.  A half-close is not that: the peer
// has ended its request and waits for the answer.  On TCP a full close
// looks like a half-close until a write is refused, so it is not seen here.
bool peer_gone(int fd);

// Logs a failed start of a pool thread: at most one warning a second, with
// the count of the ones not logged since; answered says whether the request
// got the 500 page or was left queued for the running threads.
void warn_thread_start(const char *message, bool answered);

// How a canned page may wait for its peer.
enum class page_wait {
    bounded, // behind what the request's server still sends, within its write time
    none,    // one try without any wait: a peer being dropped, or a thread that must not wait
};
// The one writer of the canned pages: page to req's descriptor (only its
// head when head_only), nothing once a write to the peer has failed.  A
// bounded write goes through the request scope entered on this thread when
// it has a sender, else with bounded waits of its own; its failure is
// logged.  False when nothing went out.
bool write_canned_page(apireq *req, canned_page page, page_wait wait, bool head_only = false);

// Routes and handles a request that has been read (head: how the read
// ended) and answers it as the handler's result says; returns that result.
// Does not release the request.
int run_request(apireq *req, api_server *server, head_status head);

// The handler-result step shared by the worker and the default handler:
// builds the fault (api_error set) or the output record into the response
// buffer.  A request without an output descriptor is answered like a record
// without fields.
void build_response_or_fault(apireq *req);

// ---- access rules ------------------------------------------------------------

// The server's access rules (ended by a null action), or null when it has
// none.  The table stays valid until api_server_done.
const api_access_rule *server_access_rules(const api_server *server);
// Whether the server's rules let the peer of caller run action (of
// namespace ns, for the log); otherwise req carries the
// API_ERR_NOT_AUTHORIZED fault.  caller is the request whose connection
// tells who calls: req itself, or the batch an element of it came in (the
// element's own request has no connection).  Reads the peer only when a rule
// needs it.
bool access_admits(apireq *req, apireq *caller, const api_server *server, const char *ns,
                   const char *action);
// Drops the server's rules; on api_server_done, once no worker runs.
void access_forget(const api_server *server);

// Finds the row of action in the tables (namespace ns) and holds it to the
// server's access rules (server may be null: no rules).  Null with the
// fault recorded in the request when no table has it ("ter:UnknownAction",
// which the next handler of the path may take up) or when the caller may not
// run it (API_ERR_NOT_AUTHORIZED).  Every way the default service handlers
// resolve an action goes through here, so the rules hold for each; caller
// as for access_admits.
const api_action_entry *service_resolve_action(apireq *req, apireq *caller,
                                               const api_server *server,
                                               const api_action_table *const *tables,
                                               const char *ns, const char *action);

} // namespace apiutil
