// First step of every request the default service handler sees: gets the
// whole request text into memory (the rest of a raw TCP stream, the rest of a
// long transfer body from the passed descriptor), splits off transfer
// options, decides the format and finds the action and the namespace.  Runs
// on the pool thread that owns the request.  The bytes still on the
// descriptor are read by the request reader (reader.cpp), which bounds every
// wait (17 s, and the request's read time) and grows no buffer beyond the
// configured body limit, so a slow or endless peer can neither hold a worker
// forever nor exhaust memory.
// Text is split in place; the request text must be writable pool memory.
#include "request/request.h"

#include "foundation/common.h"
#include "request/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

// A long transfer body starts with room for what came in the message plus
// kLongExtra, whatever total it announces: the announced total costs the
// sender nothing, so it buys no memory.  The reader grows it from there.
constexpr size_t kLongExtra = 8192;

constexpr size_t kActionMax = API_ACTION_LEN - 1;
constexpr size_t kNamespaceMax = API_NAMESPACE_LEN - 1;

// The bytes right after the first occurrence of needle in [text, end), or
// null.  For the multipart markers, which stand anywhere.
char *_parse_find(char *text, const char *end, std::string_view needle)
{
    if (!text || !end || end <= text) return nullptr;
    void *hit = memmem(text, static_cast<size_t>(end - text), needle.data(), needle.size());
    return hit ? static_cast<char *>(hit) + needle.size() : nullptr;
}

// The value of the option key in [text, end): the bytes right after the
// key where it begins the text or follows "&" or a line feed (a key that
// merely ends in it, or a value holding it, does not count); not cut,
// whoever reads it finds its end.
char *_parse_option(char *text, const char *end, std::string_view key)
{
    const char *at = find_option_key(text, end, key);
    return at ? text + (at - text) + key.size() : nullptr;
}

char *_parse_option_z(char *text, std::string_view key)
{
    return text ? _parse_option(text, text + std::strlen(text), key) : nullptr;
}

bool _parse_decimal(std::string_view text, long *out)
{
    size_t v = 0;
    if (!parse_transfer_count(text, &v)) return false;
    *out = static_cast<long>(v);
    return true;
}

// The digits of a value that runs to "&" or the end of [p, end).
std::string_view _parse_value_view(const char *p, const char *end)
{
    const char *q = p;
    while (q < end && *q && *q != '&')
        ++q;
    return {p, static_cast<size_t>(q - p)};
}

int _parse_format_of_content_type(const char *options, const char *end)
{
    char *value = _parse_option(const_cast<char *>(options), end, "content_type=");
    if (!value) return API_FORMAT_SIMPLE;
    std::string_view type = _parse_value_view(value, end);
    if (type.starts_with("application/json")) return API_FORMAT_JSON;
    if (type.starts_with("text/xml")) return API_FORMAT_XML;
    if (type.starts_with("application/soap+xml")) return API_FORMAT_SOAP;
    return API_FORMAT_SIMPLE;
}

// Copies a value up to NUL, "&", CR or LF, at most max bytes, with a NUL.
void _parse_copy_value(char *dst, size_t max, const char *value)
{
    size_t n = 0;
    if (value) {
        while (n < max && value[n] && value[n] != '&' && value[n] != '\r' && value[n] != '\n')
            ++n;
        std::memcpy(dst, value, n);
    }
    dst[n] = '\0';
}

// ---- multipart bodies ------------------------------------------------------
//
// The options of a form come from its parts named format, namespace and
// action, never from what another part holds: an uploaded file may contain
// any text, "action=DeleteDoor" or a header line naming a part included.
// So the body is walked part by part, by the boundary its content type
// names, and only a part's own header names it.

constexpr std::string_view kPartDisposition = "content-disposition:";

// The boundary parameter of a multipart content type: a token, or a quoted
// text without its quotes.  Empty when there is none.
std::string_view _parse_boundary(std::string_view content_type)
{
    size_t at = content_type.find("boundary=");
    if (at == std::string_view::npos) return {};
    std::string_view v = content_type.substr(at + 9);
    if (v.starts_with('"')) {
        v.remove_prefix(1);
        return v.substr(0, v.find('"'));
    }
    return v.substr(0, v.find_first_of("; \t\r\n&"));
}

// The delimiter line of the next part at or after p: "--" and the boundary
// at the start of a line of the body [body, end), followed by the line's
// end, blanks or the closing "--" (a longer boundary is another text).
// Null when none follows.
char *_parse_next_delimiter(char *body, char *p, const char *end, std::string_view boundary)
{
    while (p < end) {
        auto *hit = static_cast<char *>(
            memmem(p, static_cast<size_t>(end - p), boundary.data(), boundary.size()));
        if (!hit) return nullptr;
        const char *after = hit + boundary.size();
        const bool ends = after == end || *after == '\r' || *after == '\n' || *after == ' ' ||
                          *after == '\t' ||
                          (end - after >= 2 && after[0] == '-' && after[1] == '-');
        if (hit - body >= 2 && hit[-2] == '-' && hit[-1] == '-' &&
            (hit - 2 == body || hit[-3] == '\n') && ends)
            return hit - 2;
        p = hit + 1;
    }
    return nullptr;
}

// The name parameter of the Content-Disposition line among the header lines
// [h, end) of one part; empty when the part has none.  Its filename (or any
// other parameter) is not its name.
std::string_view _parse_part_name(const char *h, const char *end)
{
    std::string_view head(h, static_cast<size_t>(end - h));
    while (!head.empty()) {
        size_t eol = head.find('\n');
        std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
        if (line.size() < kPartDisposition.size() ||
            g_ascii_strncasecmp(line.data(), kPartDisposition.data(), kPartDisposition.size()) != 0)
            continue;
        // Parameters: key=value or key="value", after ";" (a quoted value may
        // hold one).
        size_t i = kPartDisposition.size();
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ';' || line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t key = i;
            while (i < line.size() && line[i] != '=' && line[i] != ';')
                ++i;
            std::string_view name = line.substr(key, i - key);
            if (i >= line.size() || line[i] != '=') continue;
            ++i;
            size_t value = i;
            size_t value_end;
            if (i < line.size() && line[i] == '"') {
                value = ++i;
                while (i < line.size() && line[i] != '"')
                    ++i;
                value_end = i;
                if (i < line.size()) ++i;
            } else {
                while (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t' &&
                       line[i] != '\r')
                    ++i;
                value_end = i;
            }
            if (name.size() == 4 && g_ascii_strncasecmp(name.data(), "name", 4) == 0)
                return line.substr(value, value_end - value);
        }
        return {};
    }
    return {};
}

// Calls visit(name, value) for each part of the multipart body [body, end),
// in order: its name parameter and the first byte of its value (after the
// blank line that ends the part's header lines).  A part whose header lines
// do not end before the next delimiter is passed over.
template <typename Visit>
void _parse_each_part(char *body, char *end, std::string_view boundary, Visit visit)
{
    if (boundary.empty() || !body || end <= body) return;
    char *at = _parse_next_delimiter(body, body, end, boundary);
    while (at) {
        char *line = at + 2 + boundary.size();
        if (end - line >= 2 && line[0] == '-' && line[1] == '-') return; // the closing one
        char *next = _parse_next_delimiter(body, line, end, boundary);
        const char *part_end = next ? next : end;
        auto *eol = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(part_end - line)));
        if (eol) {
            // From the delimiter line's own CR: a part may have no header
            // lines at all.
            char *blank = _parse_find(eol > line ? eol - 1 : eol, part_end, "\r\n\r\n");
            if (blank) {
                std::string_view name = _parse_part_name(eol + 1, blank);
                if (!name.empty()) visit(name, blank);
            }
        }
        at = next;
    }
}

void _parse_set_format(apireq *req, const char *value)
{
    int code = api_format_token(value);
    req->response_format = static_cast<uint32_t>(code);
    if (code == API_FORMAT_UNSET) {
        req->api_error = API_ERR_INVALID_ARG_VAL;
        req->error_msg = const_cast<char *>("Unknown format");
    }
}

void _parse_xml(apireq *req, char *action, char *ns, const char *text)
{
    req->response_format = API_FORMAT_XML;
    const char *body = std::strstr(text, ":Body>");
    if (body) {
        const char *p = body + 6;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')
            ++p;
        if (*p == '<') {
            const char *name = p + 1;
            const char *close = std::strchr(name, '>');
            size_t len = close ? static_cast<size_t>(close - name) : std::strlen(name);
            if (close && len > 0 && name[len - 1] == '/') --len;
            if (len > kActionMax) len = kActionMax;
            std::memcpy(action, name, len);
            action[len] = '\0';
            if (char *colon = std::strchr(action, ':')) {
                size_t ns_len = static_cast<size_t>(colon - action);
                if (ns_len > kNamespaceMax) ns_len = kNamespaceMax;
                std::memcpy(ns, action, ns_len);
                ns[ns_len] = '\0';
                std::memmove(action, colon + 1, std::strlen(colon + 1) + 1);
            }
        }
    }
    req->api_error = API_ERR_WELL_FORMED;
    req->error_msg = nb_strdup(&req->mem, "XML requests not yet supported.");
}

// Short layout: the last "&&" of the text ends the request text; the
// options behind it start with its second "&".
void _parse_split_short(apireq *req)
{
    char *env = req->http_env;
    if (!env) return;
    char *last = nullptr;
    for (char *hit = std::strstr(env, "&&"); hit; hit = std::strstr(hit + 2, "&&"))
        last = hit;
    if (!last) return;
    *last = '\0';
    req->http_env = last + 1;
    req->http_env_len -= static_cast<int32_t>(req->http_env - env);
}

// Long layout: a count N, NUL, N body bytes, an options text with
// "&content_length=" (the total) and maybe "&content_type=".  The rest of the
// body follows on the descriptor.  Returns false when the request was refused
// (the error is recorded).
bool _parse_long(apireq *req, size_t count_len, const char **options_out, const char **opt_end)
{
    char *data = req->request_buf;
    const char *data_end = data + req->request_len;
    char *body = data + count_len + 1;
    const size_t avail = static_cast<size_t>(data_end - body);

    long count = 0;
    const char *bad = nullptr;
    if (!_parse_decimal({data, count_len}, &count))
        bad = "Transfer byte count is not a decimal number";
    else if (static_cast<size_t>(count) > avail)
        bad = "Transfer byte count exceeds the data that follow it";
    else if (static_cast<size_t>(count) > max_body_size())
        bad = "Transfer body exceeds the size limit";
    const char *options = bad ? data_end : body + count;
    *options_out = options;
    *opt_end = data_end;

    long total = -1;
    if (!bad) {
        if (char *value = _parse_option(const_cast<char *>(options), data_end, "content_length=")) {
            if (!_parse_decimal(_parse_value_view(value, data_end), &total))
                bad = "Transfer content_length is not a decimal number";
            else if (total < count)
                bad = "Transfer content_length is smaller than the byte count";
            else if (static_cast<size_t>(total) > max_body_size())
                bad = "Transfer content_length exceeds the size limit";
            if (!bad && (debug_on(kTraceRequest)))
                g_log(nullptr, kLogMessage, "%scontent_length: %li\n", kLogPrefix, total);
        }
    }
    if (bad) {
        req->api_error = API_ERR_WELL_FORMED;
        req->error_msg = const_cast<char *>(bad);
        if (req->response_format == API_FORMAT_UNSET)
            req->response_format =
                static_cast<uint32_t>(_parse_format_of_content_type(options, data_end));
        return false;
    }

    // The options text ends at its NUL, or at the end of the message.
    std::string_view opts(options, strnlen(options, static_cast<size_t>(data_end - options)));
    if (debug_on(kTraceRequest)) {
        g_log(nullptr, kLogMessage,
              "%sreq: len: %li, content_len: %li first: (%i)'%s' second:(%i) '%.*s'\n", kLogPrefix,
              static_cast<long>(req->request_len), total, static_cast<int>(count_len), data,
              static_cast<int>(count), static_cast<int>(count), body);
        g_log(nullptr, kLogMessage, "%sreq: body: %.*s http_env %.*s\n", kLogPrefix,
              static_cast<int>(count), body, static_cast<int>(opts.size()), opts.data());
    }

    // Without a total the body runs to the end of the stream, bounded by the
    // limit (plus the byte that shows it was passed); with one, to the total.
    size_t capacity = static_cast<size_t>(count) + kLongExtra;
    if (total >= 0 && capacity > static_cast<size_t>(total)) capacity = static_cast<size_t>(total);
    if (total < 0 && capacity > max_body_size() + 1) capacity = max_body_size() + 1;
    auto *block = static_cast<char *>(nb_malloc(&req->mem, capacity + 1));
    if (!block) {
        req->api_error = API_ERR_NOMEM;
        if (req->response_format == API_FORMAT_UNSET)
            req->response_format =
                static_cast<uint32_t>(_parse_format_of_content_type(options, data_end));
        return false;
    }
    std::memcpy(block, body, static_cast<size_t>(count));
    block[count] = '\0';
    req->request_buf = block;
    req->request_len = static_cast<int32_t>(count);
    if (total != count) {
        if (debug_on(kTraceRequest))
            g_log(nullptr, kLogMessage,
                  "%sread: Body %li/%li, body='%s' http_env='%.*s' reading more\n", kLogPrefix,
                  count, total, block, static_cast<int>(opts.size()), opts.data());
        if (!read_rest_blocking(req, capacity, static_cast<size_t>(total > 0 ? total : 0), false))
            return false;
        // A rest that never came leaves a prefix of the body, which may
        // well decode: a dropped upload must not become a partial write.
        if (total > 0 && req->request_len < total) {
            req->api_error = API_ERR_WELL_FORMED;
            req->error_msg = const_cast<char *>("Transfer body ends before its content_length");
            if (req->response_format == API_FORMAT_UNSET)
                req->response_format =
                    static_cast<uint32_t>(_parse_format_of_content_type(options, data_end));
            return false;
        }
    }
    return true;
}

// The action name that an action value gives: up to NUL, "&", CR or line
// feed, at most 63 bytes, %-decoded, without a leading "namespace:".
void _parse_action_name(char *dst, const char *value)
{
    _parse_copy_value(dst, kActionMax, value);
    url_decode(dst);
    if (char *colon = std::strchr(dst, ':'))
        std::memmove(dst, colon + 1, std::strlen(colon + 1) + 1);
}

// Whether every "action=" option in [text, end) names the action want;
// otherwise the first other name goes to other (API_ACTION_LEN bytes).
bool _parse_actions_agree(const char *text, const char *end, const char *want, char *other)
{
    constexpr std::string_view key = "action=";
    // Resumed one byte into a hit, the search starts inside the key, where
    // the key cannot begin again: the start of that rest is never taken for
    // the start of an option.
    for (const char *at = find_option_key(text, end, key); at;
         at = find_option_key(at + 1, end, key)) {
        _parse_action_name(other, at + key.size());
        if (std::strcmp(other, want) != 0) return false;
    }
    return true;
}

// Whether every part named action of the body names the action want;
// otherwise the first other name goes to other (API_ACTION_LEN bytes).
bool _parse_part_actions_agree(char *body, char *end, std::string_view boundary, const char *want,
                               char *other)
{
    bool agree = true;
    _parse_each_part(body, end, boundary, [&](std::string_view name, char *value) {
        if (!agree || name != "action") return;
        _parse_action_name(other, value);
        agree = std::strcmp(other, want) == 0;
    });
    return agree;
}

// The action the URL path named stays the action: a front end may have
// authorised the request by its path, so the text or the options cannot
// name another one.  Refused like an action the service lacks.
void _parse_refuse_action(apireq *req, const char *named, const char *path_action)
{
    req->api_error = API_ERR_ACTION_SENDER;
    req->fault.FaultCode = const_cast<char *>("ter:UnknownAction");
    req->fault.FaultReason = const_cast<char *>("Unknown action");
    size_t size = std::strlen(named) + std::strlen(path_action) + 48;
    auto *msg = static_cast<char *>(nb_malloc(&req->mem, size));
    if (msg)
        snprintf(msg, size, "Action '%s' is not the action '%s' of the URL path", named,
                 path_action);
    req->error_msg = msg;
}

} // namespace

bool parse_transfer_count(std::string_view text, size_t *out)
{
    if (text.empty() || text.size() > 10) return false;
    // Ten digits pass 32 bits: summed in 64 so that the bound below holds on
    // every word size.
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0x7fffffffu) return false;
    *out = static_cast<size_t>(v);
    return true;
}

bool option_actions_agree(const char *text, const char *end, const char *action)
{
    char want[API_ACTION_LEN];
    char other[API_ACTION_LEN];
    _parse_action_name(want, action);
    return _parse_actions_agree(text, end, want, other);
}

} // namespace apiutil

using namespace apiutil;

extern "C" void apireq_parse_req(apireq *req, char *action, char *ns)
{
    action[0] = '\0';
    ns[0] = '\0';

    // The action the worker took from the URL path leads the options it
    // wrote.  Kept aside before the options are split.
    char path_action[API_ACTION_LEN] = "";
    const char *path_value = nullptr;
    if ((req->conn_flags & kConnActionFromPath) && req->http_env) {
        path_value = _parse_option_z(req->http_env, "action=");
        if (path_value) _parse_action_name(path_action, path_value);
    }
    char path_raw[API_ACTION_LEN] = "";
    if (path_value) _parse_copy_value(path_raw, kActionMax, path_value);

    // The transfer options text (after "&&", or behind the counted body),
    // where "&content_type=" is looked up.
    const char *transfer_opts = nullptr;
    const char *transfer_end = nullptr;
    const uint32_t kind = req->conn_flags & API_CONN_KIND_MASK;

    if (!req->request_buf && kind != API_CONN_HTTP) {
        // Raw stream: read to its end.
        req->request_buf = static_cast<char *>(nb_malloc(&req->mem, kRawCapacity + 1));
        if (!req->request_buf) return;
        req->request_len = 0;
        req->request_buf[0] = '\0';
        read_rest_blocking(req, kRawCapacity, 0, true);
        if (req->api_error) return;
    } else if (!req->request_buf) {
        // An HTTP request whose body never came: an empty text.
        req->request_buf = static_cast<char *>(nb_malloc0(&req->mem, 1));
        req->request_len = 0;
        if (!req->request_buf) {
            req->api_error = API_ERR_NOMEM;
            return;
        }
    } else if (kind == API_CONN_TRANSFER) {
        // Transfer request.  The data may lack a NUL altogether: then they
        // are copied into a terminated block so that nothing reads past them.
        size_t count = req->request_len > 0 ? static_cast<size_t>(req->request_len) : 0;
        size_t first = count ? strnlen(req->request_buf, count) : std::strlen(req->request_buf);
        if (count && first == count) {
            auto *copy = static_cast<char *>(nb_malloc(&req->mem, count + 1));
            if (!copy) {
                req->api_error = API_ERR_NOMEM;
                return;
            }
            std::memcpy(copy, req->request_buf, count);
            copy[count] = '\0';
            if (req->http_env == req->request_buf) {
                req->http_env = copy;
                req->http_env_len = static_cast<int32_t>(count);
            }
            req->request_buf = copy;
        }
        if (req->request_len == 0) req->request_len = static_cast<int32_t>(first);
        if (first + 1 < static_cast<size_t>(req->request_len)) {
            if (!_parse_long(req, first, &transfer_opts, &transfer_end)) return;
        } else {
            _parse_split_short(req);
            transfer_opts = req->http_env;
            transfer_end = req->http_env ? req->http_env + std::strlen(req->http_env) : nullptr;
        }
    }

    char *text = req->request_buf;
    // The request text ends at its first NUL (behind it may lie the options
    // of a transfer message).
    size_t bound = req->request_len > 0 ? static_cast<size_t>(req->request_len) : 0;
    char *text_end = text + (bound ? strnlen(text, bound) : std::strlen(text));
    // A multipart body may hold NUL bytes: its parts are searched over the
    // whole received length.
    char *body_end = text + (bound ? bound : static_cast<size_t>(text_end - text));
    if (body_end < text_end) body_end = text_end;

    char *format_val = nullptr;
    char *ns_val = nullptr;
    char *action_val = nullptr;
    bool multipart = false;
    std::string_view boundary;

    switch (text[0]) {
    case '{':
        if (!req->http_env) {
            action_val = apireq_parse_json_start(req);
        } else {
            format_val = _parse_option_z(req->http_env, "format=");
            ns_val = _parse_option_z(req->http_env, "namespace=");
            action_val = _parse_option_z(req->http_env, "action=");
            if (format_val) _parse_set_format(req, format_val);
            if (!action_val) action_val = apireq_parse_json_start(req);
        }
        break;
    case '[':
        // A JSON-RPC batch: the default service handler answers it element
        // by element; to any other caller it stays a text not parsed.
        req->api_error = API_ERR_WELL_FORMED;
        req->error_msg = nb_strdup(&req->mem, "JSONRPC array request not yet supported.");
        req->conn_flags |= kConnJsonBatch;
        return;
    case '<':
        _parse_xml(req, action, ns, text);
        return;
    default: {
        std::string_view content_type;
        if (char *ct = transfer_opts ? _parse_option(const_cast<char *>(transfer_opts),
                                                     transfer_end, "content_type=")
                                     : nullptr)
            content_type = _parse_value_view(ct, transfer_end);
        else if (kind == API_CONN_HTTP)
            if (const char *h = apireq_get_header(req, "content-type")) content_type = h;

        bool action_not_in_text = false;
        if (content_type.starts_with("multipart/form-data") &&
            content_type.find("boundary=") != std::string_view::npos) {
            multipart = true;
            boundary = _parse_boundary(content_type);
            // The first part of each name gives its option.
            _parse_each_part(text, body_end, boundary, [&](std::string_view name, char *value) {
                if (name == "format" && !format_val) format_val = value;
                if (name == "namespace" && !ns_val) ns_val = value;
                if (name == "action" && !action_val) action_val = value;
            });
            if (format_val && action_val && format_val < action_val) {
                // The format token must end at "&".
                if (char *lf = static_cast<char *>(std::memchr(
                        format_val, '\n', static_cast<size_t>(body_end - format_val)))) {
                    *lf = '&';
                    if (lf > format_val && lf[-1] == '\r') lf[-1] = '&';
                }
            }
            if (!action_val && req->http_env) {
                if (char *v = _parse_option_z(req->http_env, "format=")) format_val = v;
                if (char *v = _parse_option_z(req->http_env, "namespace=")) ns_val = v;
                if (char *v = _parse_option_z(req->http_env, "action=")) {
                    action_val = v;
                    action_not_in_text = true;
                }
            }
        } else if (req->http_env) {
            format_val = _parse_option_z(req->http_env, "format=");
            ns_val = _parse_option_z(req->http_env, "namespace=");
            action_val = _parse_option_z(req->http_env, "action=");
        }
        // A form's text is its pairs; a multipart body's parts are data
        // (files among them), whose content names no option.
        if (!multipart) {
            if (char *v = _parse_option(text, text_end, "format=")) format_val = v;
            if (char *v = _parse_option(text, text_end, "namespace=")) ns_val = v;
            if (char *v = _parse_option(text, text_end, "action=")) action_val = v;
        }
        if (format_val) _parse_set_format(req, format_val);

        // Skip the leading options: the record starts after the action and
        // namespace values.
        char *rec_end = text + req->request_len;
        if (!action_not_in_text && action_val && action_val >= text && action_val < rec_end) {
            char *last = action_val;
            if (ns_val && ns_val >= text && ns_val < rec_end && ns_val > last) last = ns_val;
            // A multipart value may lie behind a NUL byte of an upload, so
            // the scan is bounded by the received length, not the first NUL.
            char *scan_end = last < text_end ? text_end : body_end;
            char *stop = last;
            while (stop < scan_end && *stop && *stop != '&' && *stop != '\n')
                ++stop;
            if (stop < scan_end && *stop) ++stop;
            req->request_len -= static_cast<int32_t>(stop - text);
            if (req->request_len < 0) req->request_len = 0;
            req->request_buf = stop;
        }
        break;
    }
    }

    if (path_value) {
        // Every action the options and the text name must be the path's.
        const char *env_end = req->http_env ? req->http_env + std::strlen(req->http_env) : nullptr;
        char named[API_ACTION_LEN] = "";
        if (action_val) _parse_action_name(named, action_val);
        bool agree = !action_val || std::strcmp(named, path_action) == 0;
        if (agree) agree = _parse_actions_agree(req->http_env, env_end, path_action, named);
        // Only the simple format and forms carry options in their text; a
        // multipart body only in its parts of that name.
        if (agree && multipart)
            agree = _parse_part_actions_agree(text, body_end, boundary, path_action, named);
        else if (agree && text[0] != '{')
            agree = _parse_actions_agree(text, text_end, path_action, named);
        if (!agree && req->api_error == API_ERR_NONE) _parse_refuse_action(req, named, path_action);
        // The path's action runs, also when a split of the options dropped
        // it; a value that agrees is kept for the namespace it may carry.
        if (!action_val || !agree) action_val = path_raw;
    }

    _parse_copy_value(ns, kNamespaceMax, ns_val);
    _parse_copy_value(action, kActionMax, action_val);
    if (action_val) url_decode(action);
    if (char *colon = std::strchr(action, ':')) {
        size_t ns_len = static_cast<size_t>(colon - action);
        if (ns_len > kNamespaceMax) ns_len = kNamespaceMax;
        std::memcpy(ns, action, ns_len);
        ns[ns_len] = '\0';
        std::memmove(action, colon + 1, std::strlen(colon + 1) + 1);
    }
}
