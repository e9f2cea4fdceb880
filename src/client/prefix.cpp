// The process-wide service prefix table: which daemon's transfer socket
// serves a namespace prefix, and under which URL path its API is published.
// The built-in rows are configuration of the device build (transfer_paths.def).
// The table has no lock: it is changed at start-up and shut-down only, while
// no other thread performs calls; calls only read it.

#include "client/client.h"

#include "foundation/common.h"
#include "types/check.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

extern "C" {

#define API_TRANSFER_PATH(prefix, socket_path, url_path) {prefix, socket_path, url_path},
api_transfer_path default_transfer_paths[] = {
#include "client/transfer_paths.def"
    {"", nullptr, nullptr},
};
#undef API_TRANSFER_PATH

api_transfer_path *transfer_paths = default_transfer_paths;

} // extern "C"

namespace
{

// The exported table has a fixed shape: 28 device rows and the end row.
static_assert(std::size(default_transfer_paths) == 29, "28 rows and the end row");
static_assert(sizeof(default_transfer_paths) == 29 * 3 * sizeof(const char *));

// The table api_client_register_prefix built on the heap, if any.  Only this
// one is ever passed to realloc or free: transfer_paths may also point to
// the built-in table or to one the daemon installed itself.
api_transfer_path *_api_client_heap_table = nullptr;

size_t _api_client_count_rows(const api_transfer_path *table)
{
    size_t n = 0;
    while (table[n].socket_path)
        ++n;
    return n;
}

} // namespace

namespace apiutil
{

const api_transfer_path *client_find_prefix(const char *prefix)
{
    if (!prefix || !transfer_paths) return nullptr;
    for (const api_transfer_path *row = transfer_paths; row->socket_path; ++row)
        if (row->prefix && strcmp(row->prefix, prefix) == 0) return row;
    return nullptr;
}

void client_prefix_not_supported(apireq *req, const char *prefix)
{
    g_log(nullptr, kLogInternal, "%sapi_do_transfer: prefix %s not supported!", kLogPrefix,
          prefix ? prefix : "(null)");
    req->fault.FaultCode = const_cast<char *>("ter:ActionNotSupported");
    req->fault.FaultSubCode = const_cast<char *>("ter:NoSuchService");
    req->api_error = API_ERR_ACTION_SENDER;
}

} // namespace apiutil

extern "C" {

void api_client_register_prefix(const char *prefix, const char *socket_path, const char *url_path)
{
    // A row without a prefix could never be found, and a new row without a
    // socket path would end the table at itself: neither is a registration.
    if (!prefix) return;
    if (!transfer_paths) transfer_paths = default_transfer_paths;
    // The table may be one the daemon installed itself: it is walked before
    // it is changed, so that a missing end row is refused, not written past.
    char problem[apiutil::kCheckProblemSize];
    if (!apiutil::check_prefix_table(transfer_paths, problem, sizeof problem)) {
        g_log(nullptr, apiutil::kLogCritical,
              "%sapi_client_register_prefix: prefix %s not registered: %s", apiutil::kLogPrefix,
              prefix, problem);
        return;
    }

    for (api_transfer_path *row = transfer_paths; row->socket_path; ++row) {
        if (row->prefix && strcmp(row->prefix, prefix) == 0) {
            if (socket_path) row->socket_path = socket_path;
            if (url_path) row->url_path = url_path;
            return;
        }
    }
    if (!socket_path) return;

    size_t n = _api_client_count_rows(transfer_paths);
    api_transfer_path *table;
    if (transfer_paths == _api_client_heap_table) {
        table = static_cast<api_transfer_path *>(
            realloc(_api_client_heap_table, (n + 2) * sizeof(api_transfer_path)));
        if (!table) return; // the old table stays valid and active
    } else {
        // The built-in table (or one the daemon installed) stays untouched.
        table = static_cast<api_transfer_path *>(malloc((n + 2) * sizeof(api_transfer_path)));
        if (!table) return;
        memcpy(table, transfer_paths, (n + 1) * sizeof(api_transfer_path));
        free(_api_client_heap_table);
    }
    table[n] = {prefix, socket_path, url_path};
    table[n + 1] = {nullptr, nullptr, nullptr};
    _api_client_heap_table = table;
    transfer_paths = table;
}

void api_client_done(void)
{
    free(_api_client_heap_table);
    _api_client_heap_table = nullptr;
    transfer_paths = default_transfer_paths;
}

} // extern "C"
