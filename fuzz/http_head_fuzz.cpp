// Feeds bytes to the in-place splitter of an HTTP head as the worker's reader
// hands it a complete head: a block of the request's pool holding the bytes
// and a NUL after them.  Then looks up headers the way handlers do, which
// walks the texts the splitter left behind, and checks what the splitter
// promised: a path only when the head was whole and free of NUL bytes, and
// a body that lies inside the block.
#include "apiutil.h"
#include "server/server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    apireq req;
    apireq_init(&req);
    req.conn_flags = API_CONN_HTTP;
    auto *buf = static_cast<char *>(nb_malloc(&req.mem, size + 1));
    if (!buf) return 0;
    if (size) memcpy(buf, data, size);
    buf[size] = '\0';

    apiutil::head_split split = apiutil::split_http_head(&req, buf, size);
    const void *blank = size ? memmem(data, size, "\r\n\r\n", 4) : nullptr;
    if (req.path) {
        if (!blank) abort();
        if (memchr(data, '\0', static_cast<size_t>(static_cast<const uint8_t *>(blank) - data)))
            abort();
        if (req.path < buf || req.path > buf + size) abort();
    }
    if (split.body) {
        if (split.body < buf || split.body + split.got != buf + size) abort();
    }
    if (split.status == apiutil::head_status::ok) {
        if (!req.path || !req.method) abort();
        static constexpr const char *kNames[] = {"Content-Type", "content-length",    "Host",
                                                 "Expect",       "Transfer-Encoding", ""};
        for (const char *name : kNames) {
            const char *value = apireq_get_header(&req, name);
            if (value && (value < buf || value > buf + size)) abort();
        }
        if (req.http_env && strlen(req.http_env) != static_cast<size_t>(req.http_env_len)) abort();
    }
    apireq_done(&req);
    return 0;
}
