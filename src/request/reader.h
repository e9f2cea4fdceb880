// The reader of a request's bytes off its connection: the resumable reader
// that the server drives without waiting (head, body, raw TCP stream, the
// rest of a counted transfer), the in-place splitter of an HTTP head, and
// the blocking read of the request parser.  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <cstdint>

namespace apiutil
{

// Growth of the head buffer.
inline constexpr size_t kHeadStep = 4000;   // initial capacity and growth step
inline constexpr size_t kHeadMinFree = 256; // grow when fewer bytes are free
// The whole read must arrive within this time when the worker is called
// directly, outside a server's pool (each wait is also bounded by the read
// wait of the pipeline).
inline constexpr int kHeadDeadlineMs = 60000;

// Outcome of reading an HTTP head.
enum class head_status {
    ok,          // head split; path set; body (or what arrived of it) in request_buf
    malformed,   // no complete head, a NUL in it, or a request line without a space: no path
    too_large,   // head or declared body beyond the configured bounds
    bad_length,  // Content-Length negative, not a number, or contradicting itself
    bad_framing, // a Transfer-Encoding other than identity: the body's end is unknown
    truncated,   // the body (or the rest of a counted transfer) ended before its length
};

// What the splitter found in a complete head.
struct head_split {
    head_status status = head_status::malformed;
    char *body = nullptr;  // the bytes after the empty line
    size_t got = 0;        // how many of them arrived with the head
    long long length = -1; // Content-Length, -1 without one
    bool expect_continue = false;
};

// Splits the head in buf (a block of req's pool holding len bytes and a NUL
// after them) in place: method, path and http_env of req, the header lines
// as apireq_get_header finds them.  A head that lacks its empty line or holds
// a NUL byte is malformed (no path).
head_split split_http_head(apireq *req, char *buf, size_t len);

// A request being read off its connection, resumable: its state lives in
// the request's pool between reads, so that a reader that finds no data can
// leave and come back when the descriptor is readable.  A raw stream is
// read to its end, or to `length` bytes when that is set (the rest of a
// counted transfer body that the parser reads), bounded by the body limit.
struct http_reader {
    enum class phase : uint8_t { done, head, body, raw, transfer_rest };
    // Which reads are logged under the request trace bit of the debug mask,
    // in the parser's wording: none (the server's reads), each read, or each
    // read announced first (a raw stream the parser reads).
    enum class trace : uint8_t { none, reads, announced };
    phase ph = phase::done;
    head_status status = head_status::ok;
    trace traced = trace::none;
    bool head_read = false; // the HTTP head arrived whole and was split
    bool refused = false;   // a raw stream stopped beyond the body limit or for want of memory
    char *buf = nullptr;    // head buffer, or the raw stream
    size_t cap = 0;
    size_t len = 0;       // bytes in buf, or in body
    char *body = nullptr; // body block when the body came after the head
    size_t body_cap = 0;  // room in body (or for the rest of a counted transfer)
    size_t length = 0;    // declared body length (a raw stream: 0, to its end)
    bool overrun = false; // bytes beyond the declared length came with the head
    bool drained = true;  // the last read took less than it asked: nothing more waited then
    // The rest of a counted transfer body is read into a block laid out as
    // the message itself: count digits, NUL, body, then the options text.
    const char *tail = nullptr; // the options text of the message
    size_t tail_len = 0;
    size_t at = 0;    // where the body begins in buf
    size_t taken = 0; // bytes read off the descriptor so far, head and body
};

enum class read_step { done, blocked };

// The first block of a raw stream, and of the parser's raw read.
inline constexpr size_t kRawCapacity = 8100;

// Sets r up for what req still lacks: the HTTP head (and body), a raw TCP
// stream to its end, the rest of a counted transfer body, or nothing (phase
// done).
void reader_begin(apireq *req, http_reader *r);
// Reads what the descriptor holds without waiting: done once the read is
// complete (r->status tells how), blocked when it must wait for more or
// when it has read `budget` bytes in this call (the main loop reads a
// parked request's bytes itself, and must not be held by one fast peer).
// A body ends whole or not at all: one cut short (end of stream, an error,
// or reader_stop) is truncated.  Buffers grow with the bytes that arrive,
// never to an announced length up front.
read_step reader_step(apireq *req, http_reader *r, size_t budget = SIZE_MAX);
// The wait for more data ended without any: finish with what arrived.
void reader_stop(apireq *req, http_reader *r);
// reader_step with bounded waits between steps, never beyond end (a
// g_get_monotonic_time value).
head_status read_request_blocking(apireq *req, http_reader *r, int64_t end);

// The request parser's read of the rest of its text: request_buf holds
// request_len bytes in a pool block of capacity bytes and a NUL.  Reads on
// until the end of the stream, a wait without data (wait_readable: the
// request's own read time bounds it), total bytes when total > 0, or one
// byte beyond the body limit; the block grows with the bytes that arrive and
// request_buf and request_len follow it.  Each read follows a wait for the
// descriptor; fd <= 0 is no descriptor and reads nothing.  Traced under the
// request bit of the debug mask, each read announced first when announce is
// set.  False when reading stopped beyond the body limit
// (API_ERR_WELL_FORMED "Request body exceeds the size limit") or for want
// of memory (API_ERR_NOMEM), either recorded unless an error was already.
bool read_rest_blocking(apireq *req, size_t capacity, size_t total, bool announce);

// Reads and splits the head of an HTTP request on req->fd into the request's
// pool and reads the body by its Content-Length, waiting on this thread.
// Sets method, path, http_env, request_buf and request_len as far as they
// are known.
head_status read_http_head(apireq *req);
// The same with another bound for the whole read, in milliseconds.
head_status read_http_head(apireq *req, int deadline_ms);

} // namespace apiutil
