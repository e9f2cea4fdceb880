// Internals of the listener kinds that their neighbours and the tests use:
// the instance records, the kinds' operations, the shared accept handler
// that pauses while descriptors run out, and the lookups of sockets passed
// by the service manager.  Private to the library.
#pragma once

#include "apiutil.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

// A fatal check of a required argument whose message names it: "'ptr'
// should not be NULL".  (GLib's own check spells it nullptr in C++.)
#define API_LISTENER_REQUIRE(arg)                                                                  \
    do {                                                                                           \
        if (G_UNLIKELY((arg) == nullptr))                                                          \
            g_assertion_message(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,                       \
                                "'" #arg "' should not be NULL");                                  \
    } while (0)

namespace apiutil
{

// The whole byte part of a transfer message must be shorter than this; a
// message that fills it is taken to be cut and is dropped.
inline constexpr int MAX_RECV_BUFFER = 32768;

// How long a stream listener stops watching after accept ran out of
// descriptors (or failed in a way that would repeat at once), so that a
// pending connection cannot spin the main loop.
inline constexpr unsigned kAcceptPauseMs = 100;

// Connections a stream listener accepts per watch event at most: a burst is
// taken in one wake-up of the main loop, and the bound keeps a flood from
// starving the loop's other sources.
inline constexpr unsigned kAcceptBatch = 64;
// Of a batch, this many requests are handed on as each is accepted; the rest
// is handed on together at the end of the batch.
inline constexpr unsigned kAcceptAtOnce = 8;

// A failure that comes in floods while it lasts (descriptors, memory,
// threads) is logged once a second at most, with the count of the ones left
// out.  Any thread may ask.
struct once_a_second {
    std::atomic<int64_t> last{0};
    std::atomic<unsigned> quiet{0};
    // True when this report is to be logged; *skipped is then the count
    // left out since the last one logged.
    bool due(unsigned *skipped)
    {
        const int64_t now = g_get_monotonic_time();
        int64_t seen = last.load(std::memory_order_relaxed);
        if ((seen != 0 && now - seen < G_USEC_PER_SEC) ||
            !last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) {
            quiet.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        *skipped = quiet.exchange(0, std::memory_order_relaxed);
        return true;
    }
};

// Lets the owner of a listener hold new connections back, on the main-loop
// thread (pending: connections accepted in this event but not handed on
// yet).  admit is asked before each accept whether one more may come and
// changes nothing; accepted is told of each connection actually accepted,
// before it is handed on, and makes room for it then, so that an accept that
// finds the backlog empty costs no other connection.  A listener that is
// told no stops watching and leaves reopen behind; the owner calls
// _api_listener_gate_reopen on the main-loop thread once it would say yes.
struct accept_gate {
    bool (*admit)(accept_gate *gate, unsigned pending) = nullptr;
    void (*accepted)(accept_gate *gate, unsigned pending) = nullptr;
    void (*reopen)(void *ctx) = nullptr;
    void *reopen_ctx = nullptr;
};

// Puts gate on a listener of any kind (null takes it off).  The gate must
// outlive the listener.
void _api_listener_set_gate(api_listener *listener, accept_gate *gate);
void _api_listener_gate_reopen(accept_gate *gate);

// The watch state every stream listener shares, by reference into its
// instance, so that one handler can pause and resume any kind.
struct stream_watch {
    api_listener_callbacks *callbacks;
    uint32_t flags;
    int *fd;
    GIOChannel **channel;
    unsigned *watch;
    unsigned *retry;
    const char *open_failed_log; // "%sFailed to open uds listener: %s" or the tcp one
    GQuark (*domain)();          // error domain of the kind
    const char *prefix;          // "UDS: " or "TCP: "
    bool batch;                  // the listening socket is non-blocking: accept until empty
    bool in_event;               // the handler is running: a nested main loop must not re-enter it
    bool lone = false;           // the last event found one connection and then an empty socket
    accept_gate *gate = nullptr; // the owner's hold on new connections
    bool fed = false;            // the owner's threads take the connections: no watch of its own
};

// A socket file a listener bound itself (not one the service manager
// passed): destroy removes it, when the path still names that very file.
struct socket_file {
    char *path; // null: nothing to remove
    dev_t dev;
    ino_t ino;
};

struct api_listener_transfer {
    char *dir;
    char *socket_path;
    char *user;
    char *group;
    api_listener_callbacks *callbacks;
    int fd;
    GIOChannel *channel;
    unsigned watch;
    socket_file made;
    accept_gate *gate; // the owner's hold on new messages
    bool fed;          // the owner's threads take the messages: no watch of its own
};

struct api_listener_uds {
    char *dir;
    char *path;
    char *user;
    char *group;
    uint32_t flags;
    api_listener_callbacks *callbacks;
    int fd;
    GIOChannel *channel;
    unsigned watch;
    unsigned retry;  // timeout that re-adds the watch after a pause, 0 = none
    stream_watch sw; // points at the members above
    socket_file made;
};

struct api_listener_tcp {
    api_listener_callbacks *callbacks;
    char *address;
    uint32_t default_port;
    uint32_t flags;
    int fd;
    GIOChannel *channel;
    unsigned watch;
    unsigned retry;  // timeout that re-adds the watch after a pause, 0 = none
    stream_watch sw; // points at the members above
};

int _api_listener_transfer_prepare(void *ptr, GError **error);
int _api_listener_transfer_open(void *ptr, GError **error);
int _api_listener_transfer_close(void *ptr, GError **error);
void _api_listener_transfer_destroy(void *ptr);
gboolean _api_listener_transfer_handle_handover(GIOChannel *channel, GIOCondition condition,
                                                gpointer ptr);
void _api_listener_transfer_rewatch(void *ctx);

int _api_listener_uds_prepare(void *ptr, GError **error);
int _api_listener_uds_open(void *ptr, GError **error);
int _api_listener_uds_close(void *ptr, GError **error);
void _api_listener_uds_destroy(void *ptr);

int _api_listener_tcp_prepare(void *ptr, GError **error);
int _api_listener_tcp_open(void *ptr, GError **error);
int _api_listener_tcp_close(void *ptr, GError **error);
void _api_listener_tcp_destroy(void *ptr);

// Outcome of one accept on a stream listener.
enum class accept_outcome {
    delivered, // a request went to incfunc
    failed,    // logged; the next event may well succeed
    pause,     // logged; would fail again at once (no descriptors, no memory)
    empty,     // non-blocking socket with nothing pending; logged unless quiet
};

// Receives one message as a request: delivered, empty (nothing pending) or
// failed (the message was dropped, and logged).  Any thread.
accept_outcome _api_listener_transfer_take(api_listener_transfer *inst, apireq **out);

// Accepts one connection on listen_fd and hands it to cbs->incfunc as a
// request with conn_flags = flags; logs "%saccept failed" on failure.  With
// quiet_when_empty, a non-blocking socket that has nothing pending is the
// end of a batch, not a failure, and is not logged.
accept_outcome _api_listener_accept(int listen_fd, api_listener_callbacks *cbs, uint32_t flags,
                                    bool quiet_when_empty = false);
// The same without handing the request on: it is stored at *out and *made
// counts it (when the outcome is delivered); the caller delivers it.
accept_outcome _api_listener_accept(int listen_fd, uint32_t flags, bool quiet_when_empty,
                                    apireq **out, unsigned *made);

// ---- listeners whose owner takes the connections --------------------------
//
// A server's workers take its listener's connections themselves, each on the
// thread that then answers: such a listener is opened without a watch on the
// main loop, and its owner waits on the descriptor and takes one connection
// (or transfer message) at a time.  A listener used on its own delivers its
// requests on the main loop.

// Before open: the owner takes the connections.
void _api_listener_set_fed(api_listener *listener);
// The descriptor the owner waits on (non-blocking), -1 while the listener is
// not open or is watched on the main loop.
int _api_listener_fed_fd(const api_listener *listener);
// Takes one pending connection or message as a new request (outcome
// delivered, *out set); empty when none is pending, another taker having
// been first.  Any thread, while the listener is open.
accept_outcome _api_listener_take(api_listener *listener, apireq **out);
// Watches a fed listener on the main loop as well, delivering to incfunc
// through the gate: for an owner that has no thread to take with.  On the
// main-loop thread.
void _api_listener_watch_as_well(api_listener *listener);

// Open and close shared by the stream kinds.  Open makes *fd non-blocking
// (so that one event can accept every pending connection), wraps it in a
// channel and watches it; a handler that meets exhaustion removes the watch and re-adds
// it kAcceptPauseMs later.  Close removes the watch or the pending re-add and
// shuts the channel down (closing the descriptor).  The stream_watch must
// stay valid while the listener is open: the kinds keep it in their
// instance.
int _api_listener_stream_open(stream_watch *sw, GError **error);
int _api_listener_stream_close(stream_watch *sw);

// The socket-activation environment: the range of passed descriptors, or
// false when none were passed to this process.  The count is bounded so that
// a bogus LISTEN_FDS cannot make a lookup walk billions of numbers.
bool _api_listener_systemd_fds(int *first, int *count);

// Where a TCP listener binds: the host and port read from its address text.
// Returns false (errno set, host_error filled when the name did not resolve)
// when the address names no usable host or port.
struct tcp_bind_target {
    union {
        sockaddr sa;
        sockaddr_in in;   // family AF_INET
        sockaddr_in6 in6; // family AF_INET6: a bracketed literal, or a name without IPv4
    } addr;
    socklen_t len;   // of the address in use
    bool named_host; // false for an empty host, "*" or 0.0.0.0
};
bool _api_listener_tcp_parse_address(const char *address, uint32_t default_port,
                                     tcp_bind_target *out, const char **host_error);

// A passed stream socket of want's family that listens on want's port and,
// when match_address is set, on want's address; close-on-exec and
// non-blocking are set on it.  -1 when none.
int _api_listener_tcp_fd_from_systemd(const tcp_bind_target &want, bool match_address);

// Gives path the owner user and the group group (null or empty: unchanged)
// in one change, without following a symbolic link at path (the link itself
// would change).  Failures are set in domain with the codes -4 (no such
// user), -5 (no such group) and -6 (change refused), without a prefix.
bool _api_listener_set_owner(const char *path, const char *user, const char *group, GQuark domain,
                             GError **error);

// Makes path free for a new socket of type (SOCK_STREAM or SOCK_DGRAM):
// a socket file nobody listens on any more is removed, as is any other
// file that is not a directory; a socket that still answers a connection is
// refused, and so is a path that cannot be cleared.  Failures are set in
// domain with code -2 (not removable) or bind_code, and the message
// "Could not create <what> <path>: <reason>\n".
bool _api_listener_claim_socket_path(const char *path, int type, GQuark domain, int bind_code,
                                     const char *what, GError **error);

// Completes a socket file just bound at path: it must still be a socket
// (never a link or another file put in its place), gets mode in full (bind
// leaves out what the umask masks) and the owner user:group, and is
// recorded in *made for removal.  Failures as for _api_listener_set_owner,
// and code -6 when the path no longer names a socket.
bool _api_listener_finish_socket_file(const char *path, mode_t mode, const char *user,
                                      const char *group, GQuark domain, socket_file *made,
                                      GError **error);

// Removes the recorded socket file if the path still names it, and forgets
// it.
void _api_listener_remove_socket_file(socket_file *made);

// A descriptor moved off 0, which a request reads as "no descriptor": a
// connection that landed there would never be answered or closed.  Returns
// fd itself for any other number, -1 (fd closed) when no other number is
// free.
int _api_listener_fd_off_zero(int fd);

} // namespace apiutil
