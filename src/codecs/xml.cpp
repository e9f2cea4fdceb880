// XML and SOAP 1.2 output of described records.  The encoder walks a record's
// descriptor twice (attributes, then child elements) and prints straight into
// the request's response buffer; there is no XML decoder.  Runs on the thread
// that holds the request; reads only shared read-only descriptors.
#include "apiutil.h"
#include "codecs/text_codecs.h"
#include "types/types.h"

#include <array>
#include <cstring>
#include <string_view>

namespace apiutil
{
namespace
{

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The instance namespace is declared wherever a document begins, because
// every xsi:nil would otherwise be an unbound prefix for namespace-aware
// parsers.
constexpr std::string_view kXsiDeclaration =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

constexpr std::string_view kEnvelopeHead =
    "<SOAP-ENV:Envelope\n"
    " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"\n"
    " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\"\n"
    " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n";
constexpr std::string_view kEnvelopeBodyStart =
    ">\n  <SOAP-ENV:Header>\n  </SOAP-ENV:Header>\n<SOAP-ENV:Body>\n";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
constexpr std::string_view kNil = " xsi:nil=\"true\"/>\n";

// Bytes each ASCII byte becomes: markup characters as entities; tab, line
// feed and carriage return as two-character backslash sequences; the other
// control characters, which XML 1.0 does not allow even as references, as
// U+FFFD.  Bytes from 0x80 up (0 here) are read as UTF-8.
constexpr std::array<uint8_t, 256> kXmlEscapeLength = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 128; i++)
        t[i] = i < 32 ? 3 : 1;
    t['\t'] = 2;
    t['\n'] = 2;
    t['\r'] = 2;
    t['&'] = 5;
    t['<'] = 4;
    t['>'] = 4;
    t['"'] = 6;
    t['\''] = 6;
    return t;
}();

// The well-formed UTF-8 sequence at s that is an XML character: its length,
// or 0 with *bad the bytes that one U+FFFD replaces.  U+FFFE and U+FFFF are
// well-formed but no XML characters.
unsigned _xml_sequence(const unsigned char *s, size_t left, unsigned *bad)
{
    unsigned n = utf8_sequence(s, left, bad);
    if (n == 3 && s[0] == 0xEF && s[1] == 0xBF && s[2] >= 0xBE) {
        *bad = 3;
        return 0;
    }
    return n;
}

size_t _xml_escaped_length(const char *text, size_t len)
{
    auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        unsigned c = s[i];
        if (c < 0x80) {
            n += kXmlEscapeLength[c];
            i++;
            continue;
        }
        unsigned bad;
        unsigned k = _xml_sequence(s + i, len - i, &bad);
        n += k ? k : 3;
        i += k ? k : bad;
    }
    return n;
}

char *_xml_put_escaped(char *p, const char *text, size_t len)
{
    auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        unsigned c = s[i];
        if (kXmlEscapeLength[c] == 1) {
            *p++ = static_cast<char>(c);
            i++;
            continue;
        }
        if (c >= 0x80) {
            unsigned bad;
            unsigned k = _xml_sequence(s + i, len - i, &bad);
            if (k) {
                memcpy(p, s + i, k);
                p += k;
                i += k;
            } else {
                p = put(p, std::string_view(kReplacement, 3));
                i += bad;
            }
            continue;
        }
        i++;
        switch (c) {
        case '&':
            p = put(p, "&amp;");
            break;
        case '<':
            p = put(p, "&lt;");
            break;
        case '>':
            p = put(p, "&gt;");
            break;
        case '"':
            p = put(p, "&quot;");
            break;
        case '\'':
            p = put(p, "&apos;");
            break;
        case '\t':
            p = put(p, "\\t");
            break;
        case '\n':
            p = put(p, "\\n");
            break;
        case '\r':
            p = put(p, "\\r");
            break;
        default:
            p = put(p, std::string_view(kReplacement, 3));
            break;
        }
    }
    return p;
}

// Scalar codes that may be written as attributes.
bool _xml_attribute_type(uint32_t code)
{
    switch (code) {
    case API_TYPE_INT:
    case API_TYPE_ENUM:
    case API_TYPE_STRING:
    case API_TYPE_BOOL:
    case API_TYPE_DOUBLE:
    case API_TYPE_INT64:
        return true;
    default:
        return false;
    }
}

bool _xml_hidden(const apireq *req, uint32_t type)
{
    return type_hidden(type) && !(req->encode_flags & API_ENCODE_HIDDEN);
}

// Whether two namespaces bind the same prefix to the same URI.  The
// namespace a document binds for everything inside it (the SOAP envelope's
// service namespace) travels down the walk as `bound`; null when none is.
bool _xml_same_ns(const api_namespace *a, const api_namespace *b)
{
    return a == b || (a && b && a->prefix && b->prefix && a->uri && b->uri &&
                      strcmp(a->prefix, b->prefix) == 0 && strcmp(a->uri, b->uri) == 0);
}

// How string-list items are qualified: prefix:name when the record's
// namespace has a prefix and a URI, with the prefix declared on the item
// itself unless the document already binds it to the same URI.  A prefix
// without a URI cannot be declared, so the items stay unqualified.
struct xml_qualifier {
    std::string_view prefix;
    std::string_view uri; // empty: the prefix is in scope
};

xml_qualifier _xml_list_qualifier(const api_struct_info *info, const api_namespace *bound)
{
    const api_namespace *ns = info->ns;
    if (!ns || !ns->prefix || !ns->prefix[0] || !ns->uri || !ns->uri[0]) return {};
    if (_xml_same_ns(ns, bound)) return {ns->prefix, {}};
    return {ns->prefix, ns->uri};
}

// One scalar value, as attributes and elements both write it.  Only an
// attribute writes a date-time integer as a date-time; an element carries
// the stored number.
char *_xml_put_scalar(char *p, uint32_t code, uint32_t type, const char *value,
                      const char *enum_name, bool datetime_as_text)
{
    switch (code) {
    case API_TYPE_INT:
        if (type_datetime(type) && datetime_as_text)
            p = put_datetime(p, field_get<datetime_t>(value, 0));
        else if (type_datetime(type))
            p = put_int(p, static_cast<int64_t>(field_get<datetime_t>(value, 0)));
        else
            p = put_int(p, field_get<int32_t>(value, 0));
        break;
    case API_TYPE_ENUM:
        if (enum_name) {
            p = put(p, std::string_view(enum_name));
        } else {
            p = put_int(p, field_get<int32_t>(value, 0));
            p = put(p, '?');
        }
        break;
    case API_TYPE_BOOL:
        p = put(p, field_get<int32_t>(value, 0) ? "true" : "false");
        break;
    case API_TYPE_DOUBLE:
        p = put_double(p, field_get<double>(value, 0));
        break;
    case API_TYPE_INT64:
        p = put_int(p, field_get<int64_t>(value, 0));
        break;
    default:
        break;
    }
    return p;
}

// One attribute: ` name="value"`, a line feed after every kind but strings.
void _xml_attribute(apireq *req, const void *rec, const api_field_info &f)
{
    uint32_t code = type_code(f.type);
    std::string_view name = f.name;
    if (code == API_TYPE_STRING) {
        const char *text = field_get<const char *>(rec, f.offset);
        size_t len = text_length(text);
        char *p = resp_reserve(req, name.size() + _xml_escaped_length(text, len) + 8);
        if (!p) return;
        p = put(p, ' ');
        p = put(p, name);
        p = put(p, "=\"");
        p = _xml_put_escaped(p, text, len);
        p = put(p, '"');
        resp_commit(req, p);
        return;
    }
    const char *value = scalar_addr(rec, f);
    const char *enum_name = nullptr;
    if (code == API_TYPE_ENUM)
        enum_name = api_enum_to_string(static_cast<const api_enum_entry *>(f.ref),
                                       field_get<int32_t>(value, 0));
    char *p = resp_reserve(req, name.size() + text_length(enum_name) + kDoubleTextMax + 16);
    if (!p) return;
    p = put(p, ' ');
    p = put(p, name);
    p = put(p, "=\"");
    p = _xml_put_scalar(p, code, f.type, value, enum_name, true);
    p = put(p, "\"\n");
    resp_commit(req, p);
}

// `<name>text</name>` on a line of its own; a null text is an xsi:nil
// element.  A qualifier with a prefix is written as prefix:name, and with a
// URI the element declares its prefix.
void _xml_text_element(apireq *req, int indent, const xml_qualifier &q, std::string_view name,
                       const char *text)
{
    std::string_view qualifier = q.prefix;
    size_t len = text_length(text);
    size_t tag = name.size() + qualifier.size() + 1;
    size_t declaration = q.uri.empty() ? 0 : qualifier.size() + q.uri.size() + 12;
    char *p = resp_reserve(req, blank_count(indent) + 2 * tag + declaration +
                                    _xml_escaped_length(text, len) + kNil.size() + 8);
    if (!p) return;
    p = put_blanks(p, indent);
    p = put(p, '<');
    if (!qualifier.empty()) {
        p = put(p, qualifier);
        p = put(p, ':');
    }
    p = put(p, name);
    if (declaration) {
        p = put(p, " xmlns:");
        p = put(p, qualifier);
        p = put(p, "=\"");
        p = put(p, q.uri);
        p = put(p, '"');
    }
    if (!text) {
        p = put(p, kNil);
        resp_commit(req, p);
        return;
    }
    p = put(p, '>');
    p = _xml_put_escaped(p, text, len);
    p = put(p, "</");
    if (!qualifier.empty()) {
        p = put(p, qualifier);
        p = put(p, ':');
    }
    p = put(p, name);
    p = put(p, ">\n");
    resp_commit(req, p);
}

// `<name>value</name>` for the number-like kinds.
void _xml_scalar_element(apireq *req, int indent, const void *rec, const api_field_info &f)
{
    uint32_t code = type_code(f.type);
    std::string_view name = f.name;
    const char *value = scalar_addr(rec, f);
    const char *enum_name = nullptr;
    if (code == API_TYPE_ENUM)
        enum_name = api_enum_to_string(static_cast<const api_enum_entry *>(f.ref),
                                       field_get<int32_t>(value, 0));
    char *p = resp_reserve(req, blank_count(indent) + 2 * name.size() + text_length(enum_name) +
                                    kDoubleTextMax + 16);
    if (!p) return;
    p = put_blanks(p, indent);
    p = put(p, '<');
    p = put(p, name);
    p = put(p, '>');
    p = _xml_put_scalar(p, code, f.type, value, enum_name, false);
    p = put(p, "</");
    p = put(p, name);
    p = put(p, ">\n");
    resp_commit(req, p);
}

void _xml_record(apireq *req, const void *rec, const api_struct_info *info, int depth,
                 const char *name, std::string_view root_attribute, const api_namespace *bound);

void _xml_elements(apireq *req, const void *rec, const api_struct_info *info, int depth,
                   const api_namespace *bound)
{
    const int indent = 2 * (depth + 1);
    bool counted = false; // a count field is pending for the next array field
    int32_t count = 0;
    for (int32_t i = 0; i < info->field_count; i++) {
        if (req->api_error != API_ERR_NONE) return;
        const api_field_info &f = info->fields[i];
        uint32_t code = type_code(f.type);
        // A count is read even when flagged hidden or attribute: it carries
        // no value of its own, and the array after it decides what shows.
        if (code == API_TYPE_COUNT) {
            counted = true;
            count = field_get<int32_t>(rec, f.offset);
            continue;
        }
        if (_xml_hidden(req, f.type) || (f.type & API_FIELD_ATTRIBUTE)) continue;
        if (type_optional(f.type) && !field_ptr(rec, f.offset)) {
            counted = false;
            continue;
        }
        switch (code) {
        case API_TYPE_INT:
        case API_TYPE_ENUM:
        case API_TYPE_BOOL:
        case API_TYPE_DOUBLE:
        case API_TYPE_INT64:
            _xml_scalar_element(req, indent, rec, f);
            break;
        case API_TYPE_STRING:
            if (!counted) {
                _xml_text_element(req, indent, {}, f.name, field_get<const char *>(rec, f.offset));
                break;
            }
            // A text field after a count holds a list of texts.
            [[fallthrough]];
        case API_TYPE_STRINGLIST: {
            auto items = static_cast<char *const *>(readable(field_ptr(rec, f.offset)));
            xml_qualifier qualifier =
                code == API_TYPE_STRINGLIST ? _xml_list_qualifier(info, bound) : xml_qualifier{};
            for (int32_t k = 0; counted && k < count && req->api_error == API_ERR_NONE; k++)
                _xml_text_element(req, indent, qualifier, f.name, items ? items[k] : nullptr);
            counted = false;
            break;
        }
        case API_TYPE_STRUCT: {
            auto nested = static_cast<const api_struct_info *>(f.ref);
            const void *target = readable(field_ptr(rec, f.offset));
            if (!counted) {
                _xml_record(req, target, nested, depth + 1, f.name, {}, bound);
                break;
            }
            for (int32_t k = 0; k < count && req->api_error == API_ERR_NONE; k++) {
                const void *element = target ? static_cast<const char *>(target) +
                                                   static_cast<size_t>(k) * nested->size
                                             : nullptr;
                _xml_record(req, element, nested, depth + 1, f.name, {}, bound);
            }
            counted = false;
            break;
        }
        default:
            // Blobs, raw JSON and codes without a value have no XML form; an
            // array of them still uses up its count.
            counted = false;
            break;
        }
    }
}

void _xml_record(apireq *req, const void *rec, const api_struct_info *info, int depth,
                 const char *name, std::string_view root_attribute, const api_namespace *bound)
{
    if (req->api_error != API_ERR_NONE) return;
    const int indent = 2 * depth;
    if (!rec) {
        std::string_view element = name ? name : "NULL";
        char *p = resp_reserve(req, blank_count(indent) + element.size() + root_attribute.size() +
                                        kNil.size() + 4);
        if (!p) return;
        p = put_blanks(p, indent);
        p = put(p, '<');
        p = put(p, element);
        p = put(p, root_attribute);
        p = put(p, kNil);
        resp_commit(req, p);
        return;
    }
    std::string_view element = name ? name : "";
    if (name) {
        char *p =
            resp_reserve(req, blank_count(indent) + element.size() + root_attribute.size() + 4);
        if (!p) return;
        p = put_blanks(p, indent);
        p = put(p, '<');
        p = put(p, element);
        p = put(p, root_attribute);
        resp_commit(req, p);
    }
    for (int32_t i = 0; i < info->field_count; i++) {
        if (req->api_error != API_ERR_NONE) return;
        const api_field_info &f = info->fields[i];
        uint32_t code = type_code(f.type);
        if (!(f.type & API_FIELD_ATTRIBUTE) || !_xml_attribute_type(code) ||
            _xml_hidden(req, f.type))
            continue;
        if (type_optional(f.type) && !field_ptr(rec, f.offset)) continue;
        // A null text has no attribute form that parsers accept; it is left
        // out like an absent optional value.
        if (code == API_TYPE_STRING && !field_get<const char *>(rec, f.offset)) continue;
        _xml_attribute(req, rec, f);
    }
    if (name) {
        bool empty = info->field_count <= 0;
        char *p = resp_reserve(req, 4);
        if (!p) return;
        p = put(p, empty ? "/>\n" : ">\n");
        resp_commit(req, p);
        if (empty) return;
    }
    _xml_elements(req, rec, info, depth, bound);
    if (name) {
        char *p = resp_reserve(req, blank_count(indent) + element.size() + 8);
        if (!p) return;
        p = put_blanks(p, indent);
        p = put(p, "</");
        p = put(p, element);
        p = put(p, ">\n");
        resp_commit(req, p);
    }
}

void _xml_put_text(apireq *req, std::string_view text)
{
    char *p = resp_reserve(req, text.size());
    if (p) resp_commit(req, put(p, text));
}

} // namespace
} // namespace apiutil

using namespace apiutil;

extern "C" {

void api_out_str_XML(apireq *req, const char *text, int32_t len)
{
    if (req->api_error == API_ERR_NOMEM) return;
    if (!text) {
        if (char *p = out_room(req, 4)) resp_commit(req, put(p, "null"));
        return;
    }
    if (len < 1) return;
    char *p = out_room(req, _xml_escaped_length(text, static_cast<size_t>(len)));
    if (p) resp_commit(req, _xml_put_escaped(p, text, static_cast<size_t>(len)));
}

void xml_encode(apireq *req, const void *rec, const api_struct_info *info, int depth,
                const char *name)
{
    _xml_record(req, rec, info, depth, name, {}, nullptr);
}

void api_soap_response(apireq *req, const void *rec, const api_struct_info *info, int depth,
                       const char *name)
{
    if (req->response_format == API_FORMAT_XML) {
        _xml_put_text(req, kXmlDeclaration);
        _xml_record(req, rec, info, depth, name, kXsiDeclaration, nullptr);
        return;
    }
    if (req->response_format != API_FORMAT_SOAP) return;
    _xml_put_text(req, kXmlDeclaration);
    _xml_put_text(req, kEnvelopeHead);
    const api_namespace *ns = info ? info->ns : nullptr;
    const api_namespace *bound = nullptr;
    if (ns && ns->uri) {
        if (ns->prefix && ns->prefix[0]) bound = ns;
        // The service namespace is bound to its prefix and is the default
        // namespace of the body.
        std::string_view uri = ns->uri;
        std::string_view prefix = ns->prefix ? ns->prefix : "";
        char *p = resp_reserve(req, prefix.size() + 2 * uri.size() + 32);
        if (p) {
            if (!prefix.empty()) {
                p = put(p, " xmlns:");
                p = put(p, prefix);
                p = put(p, "=\"");
                p = put(p, uri);
                p = put(p, "\"\n");
            }
            p = put(p, " xmlns=\"");
            p = put(p, uri);
            p = put(p, '"');
            resp_commit(req, p);
        }
    }
    _xml_put_text(req, kEnvelopeBodyStart);
    _xml_record(req, rec, info, depth, name, {}, bound);
    _xml_put_text(req, kEnvelopeEnd);
}

} // extern "C"
