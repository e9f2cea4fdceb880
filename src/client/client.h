// Internals of the client units that their neighbours use: the prefix
// look-up shared by the transfer and the HTTP senders (prefix.cpp), and the
// half of a call both share (exchange.cpp): taking over the request text,
// bounded writes, the answer reader and the recognition of fault answers.
// Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <cstdint>

namespace apiutil
{

// Bounds of an explicit endpoint text and of a Unix socket path in it.
// Longer ones are refused before any connection is made.
inline constexpr size_t kEndpointMax = 127;
inline constexpr size_t kUnixPathMax = 108;

// Default wait, in seconds, for each part of a called service's answer.
inline constexpr int kDefaultClientTimeout = 42;

// The wait for each part of the answer, and for room to write, in
// milliseconds: the request's timeout, or 42 s when it is not positive.
int client_wait_ms(const apireq *req);

// The first row of the active prefix table whose prefix equals prefix, or
// null (also for a null prefix).  Stops at the row whose socket path is null.
const api_transfer_path *client_find_prefix(const char *prefix);

// Records "prefix not supported" on the request, as both senders answer a
// prefix that is not in the table, and logs it.
void client_prefix_not_supported(apireq *req, const char *prefix);

// Makes the text built in the output buffer the request text when the
// request holds none yet (the output buffer is then empty), and fills in a
// missing length.  Afterwards request_buf is null only when there is no text.
void client_take_request_text(apireq *req);

// What the head of an answer said.
struct answer_head {
    bool seen = false;   // a head with a status line, or a raw answer without one
    int status = 0;      // the status code; 0 without a status line
    char *status_line{}; // pool copy of the status line, without its line end
    long received = 0;   // every byte read, head included
};

// Reads one HTTP/1.0 response from fd into a fresh output buffer of the
// request, dropping the head, and tells what the head said.  A request with
// API_CONN_NO_HEAD (a raw TCP peer) has a head only when the answer begins
// with "HTTP/".  Each wait lasts the request's timeout (42 s when 0).
// Returns the number of body bytes held.  The body's length is the
// Content-Length header's (its name at a line start, in any case), else it
// runs to the end of the stream.  An answer that ends (close, time-out, a
// failed wait) before its Content-Length marks the request
// API_ERR_ACTION_RECEIVER "Incomplete API response".  A body larger than
// max_body_size() is not read past that bound and marks the request
// API_ERR_ACTION_RECEIVER; a refused pool block marks it API_ERR_NOMEM.
long client_read_answer(apireq *req, int fd, answer_head *head);

// client_read_answer without the head's report.
long api_read_response(apireq *req, int fd);

// Judges a read answer, unless an error is recorded already: no bytes, or no
// complete head with a status line, is API_ERR_ACTION_RECEIVER "No API
// response"; a fault in JSON or simple form is recognised
// (client_recognise_fault).  Every sender does this.
void client_check_answer(apireq *req, const answer_head &head);

// Then, for a caller that does not read the body itself: an answer with a
// status of 400 or above that is neither a recognised fault nor a JSON-RPC
// or Google-JSON envelope (whose error object the decoder reads) is
// API_ERR_ACTION with the status line as message.  A 200 with an empty body
// stays a success.
void client_check_status(apireq *req, const answer_head &head);

// The two senders, reporting the answer's head; api_do_transfer and
// api_client_call_device are these followed by client_check_status.
void client_transfer(apireq *req, const char *prefix, answer_head *head);
void client_call_device(apireq *req, const char *endpoint, const char *prefix, answer_head *head);

// When the answer at resp_start begins like a fault in JSON or simple form,
// decodes it: the five strings go to the request's fault, api_error becomes
// API_ERR_ACTION and error_msg the FaultMsg (or the decoder's error stays).
// Any other answer is left alone.
void client_recognise_fault(apireq *req);

// Writes len bytes to a socket, waiting at most timeout_ms for room before
// each write, never raising SIGPIPE.  Returns true when all was written.
bool client_write_all(int fd, const char *bytes, size_t len, int timeout_ms);

} // namespace apiutil
