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

// Reads one HTTP/1.0 response from fd into a fresh output buffer of the
// request, dropping the head.  Each wait lasts the request's timeout (42 s
// when 0).  Returns the number of body bytes held.  A body larger than
// max_body_size() is not read past that bound and marks the request
// API_ERR_ACTION_RECEIVER; a refused pool block marks it API_ERR_NOMEM.
long api_read_response(apireq *req, int fd);

// When the answer at resp_start begins like a fault in JSON or simple form,
// decodes it: the five strings go to the request's fault, api_error becomes
// API_ERR_ACTION and error_msg the FaultMsg (or the decoder's error stays).
// Any other answer is left alone.
void client_recognise_fault(apireq *req);

// Writes len bytes to a socket, waiting at most timeout_ms for room before
// each write, never raising SIGPIPE.  Returns true when all was written.
bool client_write_all(int fd, const char *bytes, size_t len, int timeout_ms);

} // namespace apiutil
