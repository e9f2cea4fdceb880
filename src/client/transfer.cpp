// Transfer calls: a daemon calls another daemon's action by handing it one
// end of a fresh socket pair over that daemon's transfer socket, together
// with the URL path and the request text, and reads the HTTP/1.0 answer from
// its own end.
//
// Runs on the caller's thread and touches only its request and its own
// descriptors; every wait is bounded by the request's timeout so a daemon that
// never answers cannot hold the caller for longer.

#include "client/client.h"

#include "foundation/common.h"
#include "handover/handover.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

using apiutil::kLogInternal;
using apiutil::kLogPrefix;
using apiutil::kLogWarning;

// The receiver reads one message into 32768 bytes; a text up to this many
// bytes travels in the message, the rest of a longer one through the pair.
constexpr int32_t kTransferTextMax = 32000;
constexpr char kCountedLength[] = "32000";
static_assert(sizeof(kCountedLength) == 6);

// The service cannot be reached: the caller learns which prefix failed.
void _transfer_not_responding(apireq *req, const char *prefix)
{
    req->api_error = API_ERR_ACTION_RECEIVER;
    req->error_msg = nb_strdup(&req->mem, prefix);
    if (!req->error_msg) req->api_error = API_ERR_NOMEM;
    req->fault.FaultSubCode = const_cast<char *>("ter:ServiceNotResponding");
}

} // namespace

namespace apiutil
{

void client_transfer(apireq *req, const char *prefix, answer_head *head)
{
    *head = answer_head{};
    timeval started{};
    gettimeofday(&started, nullptr);

    const api_transfer_path *row = client_find_prefix(prefix);
    if (!row) {
        client_prefix_not_supported(req, prefix);
        return;
    }

    unique_fd link(handover_client_socket(row->socket_path));
    if (!link) {
        g_log(nullptr, kLogWarning, "%sapi_do_transfer: path %s not connected!", kLogPrefix,
              row->socket_path);
        _transfer_not_responding(req, prefix);
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        g_log(nullptr, kLogInternal, "%sapi_do_transfer: Failed to create pipe", kLogPrefix);
        _transfer_not_responding(req, prefix);
        return;
    }
    unique_fd mine(pair[0]);
    unique_fd passed(pair[1]);

    client_take_request_text(req);
    static const char kNoText[1] = "";
    char *text = req->request_buf ? req->request_buf : const_cast<char *>(kNoText);
    const int32_t len = req->request_buf ? req->request_len : 0;
    const char *url = row->url_path ? row->url_path : "";
    static const char kNul[1] = "";
    const int wait_ms = client_wait_ms(req);

    // The text's own NUL is sent as a range of its own: the message carries
    // exactly len bytes of the text even if the caller's buffer is not
    // terminated where request_len says.
    bool sent;
    if (len <= kTransferTextMax) {
        iovec ranges[] = {
            {const_cast<char *>(url), strlen(url) + 1},
            {text, static_cast<size_t>(len)},
            {const_cast<char *>(kNul), 1}, // iovec is not const; only read
        };
        sent = handover_send(link.get(), ranges, 3, passed.get()) != 0;
        // The server holds its own copy now; ours must not keep the pair open,
        // or a server that drops the message would leave us waiting the whole
        // time-out instead of reading end of stream.
        passed.reset();
    } else {
        char options[48];
        snprintf(options, sizeof(options), "&&content_length=%d&", len);
        iovec ranges[] = {
            {const_cast<char *>(url), strlen(url) + 1},
            {const_cast<char *>(kCountedLength), sizeof(kCountedLength)},
            {text, static_cast<size_t>(kTransferTextMax)},
            {options, strlen(options) + 1},
        };
        sent = handover_send(link.get(), ranges, 4, passed.get()) != 0;
        // Closed before the rest is written: a server that is gone then makes
        // the write fail at once instead of filling the pair and blocking.
        passed.reset();
        if (sent && !client_write_all(mine.get(), text + kTransferTextMax,
                                      static_cast<size_t>(len - kTransferTextMax), wait_ms))
            g_log(nullptr, kLogWarning,
                  "%sapi_do_transfer: writing %i bytes after the message "
                  "failed: %s",
                  kLogPrefix, len - kTransferTextMax, g_strerror(errno));
    }

    long answer = 0;
    if (!sent) {
        g_log(nullptr, kLogInternal, "%sapi_do_transfer: handover_send %i failed", kLogPrefix, len);
        _transfer_not_responding(req, prefix);
    } else {
        answer = client_read_answer(req, mine.get(), head);
        if (head->received == 0 || !head->seen)
            g_log(nullptr, kLogWarning, "%sNo API response", kLogPrefix);
        client_check_answer(req, *head);
    }
    mine.reset();
    link.reset();

    if (debug_on(kTraceTransfer)) {
        timeval ended{};
        gettimeofday(&ended, nullptr);
        long sec = ended.tv_sec - started.tv_sec;
        long usec = ended.tv_usec - started.tv_usec;
        if (usec < 0) {
            usec += 1000000;
            --sec;
        }
        g_log(nullptr, kLogMessage, "%sapi_do_transfer: %s in:%i out:%li %lu.%06lu s", kLogPrefix,
              prefix, len, answer, static_cast<unsigned long>(sec),
              static_cast<unsigned long>(usec));
    }
}

} // namespace apiutil

extern "C" void api_do_transfer(apireq *req, const char *prefix)
{
    apiutil::answer_head head;
    apiutil::client_transfer(req, prefix, &head);
    apiutil::client_check_status(req, head);
}
