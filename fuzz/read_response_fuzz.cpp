// Feeds a called service's answer to the client's answer reader, as it
// arrives on a socket in pieces, and then to the fault recognition that
// follows it: the head is found across piece boundaries and dropped, the
// length and size bounds hold, and a fault text is decoded.  The peer has
// closed its end, so the reader never waits.
//
// Input: the first byte sets the piece size (1 to 256 bytes, more when the
// input would need too many pieces); the rest is the answer as sent.
#include "client/client.h"

#include "apiutil.h"

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Enough pieces to split a head many ways, few enough that a socket's
// queue holds them all without blocking the sender.
constexpr size_t kMaxPieces = 64;

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(quiet, nullptr);
    // A small body bound, so the limit paths are reachable.
    api_set_limits(0, 1 << 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    const char *answer = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    size_t piece = static_cast<size_t>(data[0]) + 1;
    piece = std::max(piece, (len + kMaxPieces - 1) / kMaxPieces);

    // Packets keep the pieces apart: each read of the reader takes at most
    // one of them.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    for (size_t at = 0; at < len; at += piece) {
        size_t n = std::min(piece, len - at);
        if (send(sv[1], answer + at, n, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
    }
    close(sv[1]);

    apireq *req = apireq_new();
    if (!req) abort();
    req->timeout = 1;
    long held = apiutil::api_read_response(req, sv[0]);
    if (held < 0) abort();
    if (req->resp_start) {
        // What the reader reports held is what lies in the buffer, ended
        // with a NUL, and never more than fits in it.
        if (req->resp_end - req->resp_start != held) abort();
        if (held > req->resp_capacity) abort();
        if (*req->resp_end != '\0') abort();
        if (static_cast<size_t>(held) > len) abort();
    }
    apiutil::client_recognise_fault(req);
    close(sv[0]);
    apireq_free(req);
    return 0;
}
