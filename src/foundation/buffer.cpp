// Growable text buffers: the response output buffer of a request, a block of
// the request's pool that every encoder appends to, and the plain heap
// scratch buffer `buf` of the CSV encoder.  Both stay NUL-terminated at their
// write position.  Used by the one thread that holds the request.
#include "foundation/common.h"
#include "foundation/foundation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace apiutil
{
namespace
{

// The first block of a response is large enough for most answers, so small
// responses cost one allocation.
constexpr int64_t kBufferFirstMin = 2048;
// Plain buffers grow in whole KiB.
constexpr int64_t kBufferStep = 1024;

} // namespace

char *buf_init_req(apireq *req, buf *b, size_t size)
{
    char *start = buf_init(b, size);
    if (!start) req->api_error = API_ERR_NOMEM;
    return start;
}

bool buf_make_room_req(apireq *req, buf *b, int32_t n)
{
    if (buf_make_room(b, n) == 0) return true;
    req->api_error = API_ERR_NOMEM;
    return false;
}

} // namespace apiutil

using namespace apiutil;

extern "C" {

int api_make_room(apireq *req, int32_t n)
{
    int64_t used = req->resp_end - req->resp_start;
    int64_t left = req->resp_capacity - used;
    if (left < 0)
        g_log(nullptr, kLogInternal, "%sapi_make_room: %i left of %i", kLogPrefix,
              static_cast<int>(left), req->resp_capacity);
    if (n < left) return 0;

    int64_t want = n < 0 ? 0 : n;
    int64_t cap;
    if (req->resp_capacity == 0)
        cap = std::max<int64_t>(2 * (want + 1), kBufferFirstMin);
    else
        cap = req->resp_capacity + want + 1;
    // A writer that ran past the block must at least get its text back
    // inside the new one.
    cap = std::max(cap, used + want + 1);
    // resp_capacity is a 32-bit field; a larger request is out of memory.
    void *grown = cap > INT32_MAX ? nullptr : nb_realloc(&req->mem, req->resp_start, cap);
    if (!grown) {
        req->api_error = API_ERR_NOMEM;
        return -1;
    }
    req->resp_start = static_cast<char *>(grown);
    req->resp_end = req->resp_start + used;
    req->resp_capacity = static_cast<int32_t>(cap);
    if (used == 0) *req->resp_end = '\0';
    return 0;
}

void api_outbuf(apireq *req, const void *data, uint32_t len)
{
    if (len >= INT32_MAX) {
        req->api_error = API_ERR_NOMEM;
        return;
    }
    // The return value, not only api_error, decides: an earlier error of
    // another kind must not let a copy run past a block that did not grow.
    if (api_make_room(req, static_cast<int32_t>(len) + 1) != 0 || req->api_error == API_ERR_NOMEM)
        return;
    memcpy(req->resp_end, data, len);
    req->resp_end += len;
    *req->resp_end = '\0';
}

char *buf_init(buf *b, size_t size)
{
    // One byte at least: the NUL at start must lie inside the block.
    size_t alloc = size ? size : 1;
    auto *start = static_cast<char *>(malloc(alloc));
    if (!start) {
        b->start = b->pos = b->end = nullptr;
        return nullptr;
    }
    b->start = start;
    b->pos = start;
    b->end = start + alloc;
    *start = '\0';
    return start;
}

void buf_done(buf *b)
{
    free(b->start);
    b->start = b->pos = b->end = nullptr;
}

int buf_make_room(buf *b, int32_t n)
{
    if (n < b->end - b->pos) return 0;
    int64_t used = b->pos - b->start;
    int64_t size = (used + n + kBufferStep) / kBufferStep * kBufferStep;
    if (size > INT32_MAX) return -1;
    auto *start = static_cast<char *>(realloc(b->start, static_cast<size_t>(size)));
    if (!start) return -1;
    b->start = start;
    b->pos = start + used;
    b->end = start + size;
    if (used == 0) *b->pos = '\0';
    return 0;
}

} // extern "C"
