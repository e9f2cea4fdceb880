// Internals of the request pipeline that neighbours reuse: the writes that
// never raise SIGPIPE, the bounded waits on a descriptor, the size limits for
// what arrives from the network, the format token mapping, the option key
// look-up and the envelope test.  Private to the library.
#pragma once

#include "apiutil.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace apiutil
{

// Longest wait for a readable descriptor, and for a writable one.
inline constexpr int kReadWaitMs = 17000;
inline constexpr int kWriteWaitMs = 30000;

// Defaults of api_set_limits.
inline constexpr size_t kDefaultMaxHead = 64 * 1024;
inline constexpr size_t kDefaultMaxBody = 16 * 1024 * 1024;

// Current limits (api_set_limits); read by every reader of network input.
size_t max_head_size();
size_t max_body_size();

// Defaults of api_set_deadlines: the whole read of a request, and the whole
// write of its answer, counted from the accept (or the transfer message).
inline constexpr unsigned kDefaultReadDeadlineMs = 30000;
inline constexpr unsigned kDefaultWriteDeadlineMs = 60000;

// Current deadlines (api_set_deadlines), in milliseconds.
unsigned read_deadline_ms();
unsigned write_deadline_ms();

// What a server lends the thread that runs one of its requests.  While a
// scope is entered on a thread, no wait on the request's descriptor lasts
// beyond read_end or write_end (g_get_monotonic_time values, 0 = none;
// another thread may bring them forward), and once a write to it has failed
// nothing more is written to it.  With send set, apireq_send_response hands
// the answer to it instead of writing with bounded waits: it returns 0 when
// everything went out, 1 when it took over a rest that the peer has not
// taken yet, -1 when nothing could be written.  Only once answering is set
// may it take over a rest: the worker's own answer after the handler has
// returned, or the answer of the library's default service handler when the
// worker called it itself (library_handler), which returns right after and
// leaves the buffer alone.  Before that a handler or an action may change or
// free the buffer, or hand the request on, as soon as the send returns, so
// everything is written before it does.
struct request_scope {
    apireq *req = nullptr;
    std::atomic<int64_t> read_end{0};
    std::atomic<int64_t> write_end{0};
    bool write_failed = false;
    bool library_handler = false;
    bool answering = false;
    int (*send)(request_scope *scope, const char *head, size_t head_len, const char *body,
                size_t body_len) = nullptr;
    // The credentials of the connection's peer, read by the first thread
    // that asks (apireq_get_peer) and kept for the rest of the connection:
    // peer_state goes from kPeerUnread to kPeerReading (one thread wins) and
    // then to kPeerKnown or kPeerNone, after which peer is read only.
    std::atomic<uint8_t> peer_state{0};
    api_peer peer{};
};
inline constexpr uint8_t kPeerUnread = 0;
inline constexpr uint8_t kPeerReading = 1;
inline constexpr uint8_t kPeerKnown = 2;
inline constexpr uint8_t kPeerNone = 3;

// The credentials SO_PEERCRED gives for fd: false for anything but a Unix
// socket with a peer (a TCP socket, a pipe, a file, a closed descriptor).
// Never blocks.
bool socket_peer_credentials(int fd, api_peer *out);

// Marks a transfer request whose sender does not vouch for the credentials
// of the descriptor it passed (it is not the socket's peer, nor root): the
// request then has no peer, so that a sender cannot pass a socket connected
// to a more privileged process and borrow its credentials.  Called by the
// transfer listener before it hands the request on; apireq_done drops the
// mark (peer_forget).  Kept beside the request, not in it, so that the
// request's fields read as they always did.
void peer_distrust(const apireq *req);
void peer_forget(const apireq *req);

// Enters scope on this thread (null leaves it).
void enter_request_scope(request_scope *scope);
// The worker calls a handler of the chain: whether it is the library's
// default service handler (on the scope entered on this thread, if any).
void enter_handler(bool library_handler);
// The default service handler sends its answer: answering from here on when
// the worker called it itself.
void begin_handler_answer();
// The handler has returned and the worker answers: marks the scope entered
// on this thread, if any, as answering.  Reads nothing of the request, which
// may no longer be the worker's.
void begin_worker_answer();
// The scope entered on this thread when it covers fd, else null.
request_scope *request_scope_of(int fd);

// A request that a handler kept (API_RESULT_KEPT) stays in its server's
// books until its holder releases it or hands it back.  The server lends
// these to the request code, which calls them when a request is answered or
// released outside any scope, that is on the holder's thread.
struct kept_hooks {
    // Before such an answer: the kept request's scope to send in, or null
    // when req is not kept; *refused when nothing may be written to it any
    // more (the server has answered it with a canned page, or cut it off).
    request_scope *(*send_begin)(apireq *req, bool *refused);
    // The answer sent in that scope has been written (or failed).
    void (*send_end)(request_scope *scope);
    // Before req's descriptor is closed: the server forgets it, and writes
    // nothing to it from here on.
    void (*released)(apireq *req);
};
// Set once, by the first server made.
void set_kept_hooks(const kept_hooks *hooks);
const kept_hooks *kept_hooks_now();
// apireq_free for a request that no holder has: the server's own release,
// which needs no look in the books.
void free_unkept_request(apireq *req);

// Milliseconds from now until end (a g_get_monotonic_time value), at most
// cap; cap itself for end 0; 0 once end has passed.
int wait_left_ms(int64_t end, int cap);

// One write that cannot raise SIGPIPE: send(MSG_NOSIGNAL) on sockets, write()
// with SIGPIPE held back for anything else (pipes, files).  A peer that has
// gone away comes back as -1 with errno EPIPE.  Same contract as write(2).
ssize_t write_nosignal(int fd, const void *bytes, size_t len);

enum class wait_result { ready, timeout, failed };

// Waits up to timeout_ms for fd to become readable (POLLIN); EINTR is
// retried.  A poll failure and error or hang-up events without pending data
// are logged as warnings in the wording of the request reader and give
// failed; data still queued before a hang-up is reported ready so that it is
// read to its end.  A negative fd fails at once (poll would wait on it for the
// full time).
wait_result wait_readable(int fd, int timeout_ms = kReadWaitMs);

// wait_readable, then one read of at most len bytes; EAGAIN and EINTR wait
// again.  The bytes read, 0 at the end of the stream, -1 on a time-out or an
// error.
ssize_t read_timed(int fd, void *bytes, size_t len, int timeout_ms = kReadWaitMs);

// The format code of the text that follows "format=": a token (any case)
// followed by "&" or the end of the text; 0 when it names no format.
int api_format_token(const char *text);

// A byte count of a transfer message: digits only, no sign, at most
// 0x7fffffff.  False (out untouched) for anything else.
bool parse_transfer_count(std::string_view text, size_t *out);

// Where an option key such as "format=" stands in [text, end): the first
// occurrence at the start of the text or right after "&" or a line feed, so
// that a value or a longer key that merely ends in the key (uniformat=,
// satisfaction=) is not taken for it.  Null when there is none.
const char *find_option_key(const char *text, const char *end, std::string_view key);
// The same over a NUL-terminated text (null text: null).
const char *find_option_key(const char *text, std::string_view key);

// Whether every "action=" option in [text, end) names the same action as
// the raw value action (both %-decoded, a "namespace:" dropped): the worker
// keeps options that name another one, for the parser to refuse.
bool option_actions_agree(const char *text, const char *end, const char *action);

// Set on a request's conn_flags by the worker when it took the action from
// the URL path and wrote it first into the options.  A front end may have
// authorised the request by that path, so the parser refuses any other
// action named in the options or the text.  Above the bits of the public
// header; apireq_set_sendfunction, which replaces the word, clears it.
inline constexpr uint32_t kConnActionFromPath = 0x10000;
// Set by the worker on a HEAD request that a handler may answer (the
// description documents): the answer goes out without its body, its head
// naming the length the body would have had.
inline constexpr uint32_t kConnHeadOnly = 0x20000;
// Set by the parser on a text that is a JSON array: a JSON-RPC batch, which
// it records as not parsed (handlers that read no batches refuse it as
// before) and leaves whole at request_buf for the default service handler.
inline constexpr uint32_t kConnJsonBatch = 0x40000;

// Which envelope a JSON object at text ("{", NUL-terminated) is, by its
// top-level members in any order: API_FORMAT_JSONRPC when one is named
// "jsonrpc", else API_FORMAT_GOOGLEJSON when one is named "apiVersion", else
// 0.  The text is only read.  A text that stops being valid JSON ends the
// look at the members met so far.
int json_envelope_kind(const char *text);

} // namespace apiutil
