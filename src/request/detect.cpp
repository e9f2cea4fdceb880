// Works out a request's format (format tokens, first-byte guess, the JSON
// envelopes), splits a JSON request into action name and record text, and
// decodes the options text and the request text into an action's input
// record.  Runs on the thread that owns the request; decoding works in place,
// so the texts must be writable pool memory.
#include "request/request.h"

#include "codecs/codecs.h"
#include "codecs/required.h"
#include "foundation/common.h"

#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

struct format_token {
    std::string_view token;
    int code;
};

// Tried in this order; the end test keeps "JSON" from matching JSONRPC.
constexpr format_token kFormatTokens[] = {
    {"simple", API_FORMAT_SIMPLE},       {"JSON", API_FORMAT_JSON},
    {"JSONRPC", API_FORMAT_JSONRPC},     {"GoogleJSON", API_FORMAT_GOOGLEJSON},
    {"ZorvJSON", API_FORMAT_GOOGLEJSON}, {"XML", API_FORMAT_XML},
    {"SOAP", API_FORMAT_SOAP},           {"CSV", API_FORMAT_CSV},
};

// SOAP is told from plain XML by an envelope element near the start.
constexpr ptrdiff_t kSoapEnvelopeWindow = 100;

bool _detect_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int _detect_xml_kind(const char *text)
{
    const char *env = std::strstr(text, ":Envelope");
    return env && env - text < kSoapEnvelopeWindow ? API_FORMAT_SOAP : API_FORMAT_XML;
}

// Records an error whose message is a pool copy (null when the pool refuses).
void _detect_error(apireq *req, int code, const char *msg)
{
    req->api_error = code;
    req->error_msg = nb_strdup(&req->mem, msg);
}

// One pass over the options text per pair line: a pair that names no field
// stops a pass with an error that is cleared, and the next pass resumes
// after the NUL the decoder wrote at that pair's end.
void _detect_decode_options(apireq *req, void *rec, const api_struct_info *info)
{
    char *p = req->http_env;
    char *const end = p + std::strlen(p);
    do {
        char *stop = simple_decode_options(req, p, rec, info);
        if (!stop || stop < p || stop > end) stop = p;
        char *nul = stop;
        while (nul < end && *nul)
            ++nul;
        apireq_clear_error(req);
        p = nul + 1;
    } while (p < end);
}

// True when text lies within the options text (the transfer form whose
// request text and options are one text).
bool _detect_inside_options(const apireq *req, const char *text)
{
    return req->http_env && text >= req->http_env && text <= req->http_env + req->http_env_len;
}

// Whether the quoted JSON name at name (its opening quote) up to end (after
// its closing quote) decodes to want.  A name with escapes is decoded into a
// small copy; one too long for it cannot be any of the names asked for.
bool _detect_name_is(const char *name, const char *end, std::string_view want)
{
    std::string_view raw(name + 1, static_cast<size_t>(end - name - 2));
    if (raw.find('\\') == std::string_view::npos) return raw == want;
    char copy[64];
    if (raw.size() + 3 > sizeof(copy)) return false;
    std::memcpy(copy, name, raw.size() + 2);
    copy[raw.size() + 2] = '\0';
    int len = 0, consumed = 0, error = 0;
    char *decoded = JSON_decode_string(copy, &len, &consumed, &error);
    return decoded && !error && std::string_view(decoded, static_cast<size_t>(len)) == want;
}

} // namespace

const char *find_option_key(const char *text, const char *end, std::string_view key)
{
    if (!text || !end || end <= text || key.empty()) return nullptr;
    std::string_view all(text, static_cast<size_t>(end - text));
    for (size_t at = all.find(key); at != std::string_view::npos; at = all.find(key, at + 1))
        if (at == 0 || all[at - 1] == '&' || all[at - 1] == '\n') return text + at;
    return nullptr;
}

const char *find_option_key(const char *text, std::string_view key)
{
    return text ? find_option_key(text, text + std::strlen(text), key) : nullptr;
}

int json_envelope_kind(const char *text)
{
    if (!text || text[0] != '{') return 0;
    bool api_version = false;
    // The scanner reads only; it takes a writable pointer for its callers
    // that decode.
    char *p = const_cast<char *>(text) + 1;
    for (;;) {
        while (_detect_space(*p))
            ++p;
        if (*p != '"') break;
        char *err = nullptr;
        char *name_end = json_skip_json_value(p, &err);
        if (err) break;
        if (_detect_name_is(p, name_end, "jsonrpc")) return API_FORMAT_JSONRPC;
        if (!api_version && _detect_name_is(p, name_end, "apiVersion")) api_version = true;
        p = name_end;
        while (_detect_space(*p))
            ++p;
        if (*p != ':') break;
        p = json_skip_json_value(p + 1, &err);
        if (err) break;
        while (_detect_space(*p))
            ++p;
        if (*p != ',') break;
        ++p;
    }
    return api_version ? API_FORMAT_GOOGLEJSON : 0;
}

int api_format_token(const char *text)
{
    if (!text) return 0;
    for (const format_token &row : kFormatTokens) {
        if (g_ascii_strncasecmp(text, row.token.data(), row.token.size()) != 0) continue;
        char after = text[row.token.size()];
        if (after == '&' || after == '\0') return row.code;
    }
    return 0;
}

} // namespace apiutil

using namespace apiutil;

extern "C" int apireq_detect_type(apireq *req, const char *text)
{
    if (!text) return API_FORMAT_UNSET;
    int format;
    if (text[0] == '{')
        format = API_FORMAT_JSON;
    else if (text[0] == '<')
        format = _detect_xml_kind(text);
    else
        return API_FORMAT_UNSET;
    if (req->response_format == API_FORMAT_UNSET)
        req->response_format = static_cast<uint32_t>(format);
    return format;
}

extern "C" char *apireq_parse_json_start(apireq *req)
{
    char *text = req->request_buf;
    if (!text || text[0] != '{') {
        _detect_error(req, API_ERR_WELL_FORMED, "Missing {");
        return nullptr;
    }
    // An envelope is told by its members, which JSON does not order: a
    // client may put "jsonrpc" last.
    if (int kind = json_envelope_kind(text)) {
        auto *env = static_cast<api__JSONRPC *>(nb_malloc0(&req->mem, sizeof(api__JSONRPC)));
        if (!env) {
            req->api_error = API_ERR_NOMEM;
            return nullptr;
        }
        req->envelope = env;
        JSON_decode_struct(req, text, env, &api__JSONRPC_info);
        req->response_format = static_cast<uint32_t>(kind);
        if (env->params && env->params[0] == '{') {
            req->request_buf = env->params;
            // The params text was terminated in place; keep the length true to it.
            req->request_len = static_cast<int32_t>(std::strlen(env->params));
        } else if (!env->params) {
            // A method without arguments may leave params out: an empty
            // record, whose required fields then fail as usual.  Writable,
            // since the decoder works in place.
            char *empty = nb_strdup(&req->mem, "{}");
            if (!empty) {
                req->api_error = API_ERR_NOMEM;
                req->request_buf = empty_text();
                req->request_len = 0;
            } else {
                req->request_buf = empty;
                req->request_len = 2;
            }
        } else {
            req->request_buf = empty_text();
            req->request_len = 0;
            _detect_error(req, API_ERR_WELL_FORMED, "Missing {");
        }
        return env->method;
    }

    // Named form: {"Action": {record}}.
    // The text ends at its first NUL, even when request_len says more (the
    // transfer form keeps its options behind a NUL).  Measured before the
    // name is decoded in place.
    size_t limit = req->request_len > 0 ? static_cast<size_t>(req->request_len) : std::strlen(text);
    char *end = text + strnlen(text, limit);
    int name_len = 0, consumed = 0;
    char *name = JSON_find_name(text + 1, &name_len, &consumed);
    char *after = name + consumed;
    if (after > end) after = end;
    req->request_buf = after;

    char *q = after;
    while (_detect_space(*q))
        ++q;
    if (*q == ':') {
        ++q;
    } else {
        _detect_error(req, API_ERR_WELL_FORMED, "Missing :");
    }
    if (after < end) *after = '\0'; // ends a bare name; a quoted one is ended already
    while (_detect_space(*q))
        ++q;
    req->request_buf = q;

    char *close = end;
    while (close > q && close[-1] != '}')
        --close;
    if (close > q) {
        close[-1] = '\0';
        req->request_len = static_cast<int32_t>(close - 1 - q);
    } else {
        req->request_len = static_cast<int32_t>(strnlen(q, static_cast<size_t>(end - q)));
        _detect_error(req, API_ERR_WELL_FORMED, "Missing }");
    }
    if (debug_on(kTraceJsonSplit))
        g_log(nullptr, kLogMessage, "%sJSON action: '%s' parsedlen: %i req: '%s'", kLogPrefix, name,
              consumed, req->request_buf);
    req->response_format = API_FORMAT_JSON;
    if (req->request_buf[0] != '{') _detect_error(req, API_ERR_WELL_FORMED, "Missing {");
    return name;
}

extern "C" int api_parse_request(apireq *req, char *text, void *rec, const api_struct_info *info)
{
    if (!rec || !info) return 0;
    // The options and the text fill one record: what is required may come
    // in either, and is checked once both are read.
    required_scope required(req, rec, info);
    if (!text) {
        required.finish();
        return 0;
    }
    if (text[0] == '{') {
        if (req->response_format == API_FORMAT_UNSET) req->response_format = API_FORMAT_JSON;
        if (req->http_env && !_detect_inside_options(req, text))
            _detect_decode_options(req, rec, info);
        JSON_decode_struct(req, text, rec, info);
    } else if (text[0] == '<') {
        if (req->response_format == API_FORMAT_UNSET)
            req->response_format = static_cast<uint32_t>(_detect_xml_kind(text));
        _detect_error(req, API_ERR_INVALID_ARG_VAL, "XML format not supported");
    } else {
        if (req->http_env && !_detect_inside_options(req, text))
            _detect_decode_options(req, rec, info);
        if (text[0] != '\0') simple_decode_struct(req, text, rec, info, 0);
    }
    required.finish();
    return 0;
}

extern "C" void api_action_prepare(apireq *req, const api_action_entry *entry)
{
    if (!entry) return;
    req->response_info = entry->output;
    req->action_func = entry->function;
    req->request_info = entry->input;
    if (entry->input) {
        req->request_data = nb_malloc0(&req->mem, entry->input->size ? entry->input->size : 1);
        if (!req->request_data) {
            req->api_error = API_ERR_NOMEM;
            return;
        }
        api_parse_request(req, req->request_buf, req->request_data, entry->input);
    }
    if (req->api_error == API_ERR_NONE && entry->output) {
        req->response_data = nb_malloc0(&req->mem, entry->output->size ? entry->output->size : 1);
        if (!req->response_data) req->api_error = API_ERR_NOMEM;
    }
}
