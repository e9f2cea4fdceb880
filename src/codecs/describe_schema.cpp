// Schemas of described records for the service descriptions: the JSON form
// follows the JSON encoder member by member (what it writes, and when it
// writes null or leaves a member out), the form schema follows the key
// spelling of the simple-format decoder.  Also the document writer and the
// set of records a service exchanges.  Runs on the thread that holds the
// request; every allocation comes from its pool.
#include "codecs/describe.h"

#include "codecs/codecs.h"
#include "types/types.h"

#include <cstdio>
#include <cstring>

namespace apiutil
{

// The request parser's format= tokens (case is ignored there); the tests
// check every row against the parser.
const describe_format_token kDescribeFormatTokens[] = {
    {"simple", API_FORMAT_SIMPLE},       {"JSON", API_FORMAT_JSON},
    {"JSONRPC", API_FORMAT_JSONRPC},     {"GoogleJSON", API_FORMAT_GOOGLEJSON},
    {"ZorvJSON", API_FORMAT_GOOGLEJSON}, {"XML", API_FORMAT_XML},
    {"SOAP", API_FORMAT_SOAP},           {"CSV", API_FORMAT_CSV},
};
// The header declares the table without a size, so other files cannot take its sizeof; this
// constant gives them the loop bound, and a row added to the table is counted by itself.
const int kDescribeFormatTokenCount =
    static_cast<int>(sizeof kDescribeFormatTokens / sizeof kDescribeFormatTokens[0]);

namespace
{

constexpr char kHex[] = "0123456789abcdef";

// Nested records are spelled out as keys this many levels deep; a record
// that nests itself would otherwise never end.
constexpr int kFormDepth = 8;
// Longest form key (or key pattern) written.
constexpr size_t kFormKeyMax = 480;

} // namespace

// ------------------------------------------------------------------------
// doc_writer

void doc_writer::put(std::string_view text)
{
    // The one place where text reaches the output buffer, so this test alone silences the writer
    // after memory ran out; the other methods keep their state going and need no checks of their
    // own.
    if (req_->api_error == API_ERR_NOMEM || text.empty()) return;
    api_outbuf(req_, text.data(), static_cast<uint32_t>(text.size()));
}

// Writes what separates a value or key from what came before it. Every writing method except
// close() calls it exactly once, before its own text; a second call would add a stray comma and
// line.
void doc_writer::before_value()
{
    // The value after a key stays on the key's line. The flag is used up here, so a key must be
    // followed by exactly one value before the next key.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    // For the array [1, 2] at depth 1, the first element finds first_[1] true and gets only the
    // line break and indent; the second finds it false and gets the comma first.
    if (!first_[depth_]) put(",");
    first_[depth_] = false;
    put("\n");
    for (int i = 0; i < depth_; i++)
        put("  ");
}

// Starts an object or array as a value of the level around it, then makes its own level current
// with nothing written in it yet.
void doc_writer::open(char bracket)
{
    before_value();
    put(std::string_view(&bracket, 1));
    // Deeper levels share the last indent; the closings still pair up.
    if (depth_ == kMaxDepth) {
        // depth_ stays at kMaxDepth, which is the last valid index of first_. With 32 levels open,
        // two more openings leave depth_ at 32 and overflow_ at 2.
        overflow_++;
        return;
    }
    depth_++;
    first_[depth_] = true;
}

// Ends the innermost open object or array. The bracket is not checked against the one that opened
// it, so callers must pair begin and end calls themselves.
void doc_writer::close(char bracket)
{
    // Openings past the limit are the innermost ones, so they have to be closed first; only when
    // overflow_ is back at 0 does a closing lower depth_.
    if (overflow_ > 0) {
        overflow_--;
        put(std::string_view(&bracket, 1));
        return;
    }
    // Read before depth_ drops, because the flag belongs to the level being closed. An empty
    // container closes right behind its opening bracket, as {} or [], without a line break.
    bool empty = first_[depth_];
    if (depth_ > 0) depth_--;
    if (!empty) {
        put("\n");
        for (int i = 0; i < depth_; i++)
            put("  ");
    }
    put(std::string_view(&bracket, 1));
    // Back at depth 0 the document is complete, and it ends with a line break.
    if (depth_ == 0) put("\n");
}

// Writes text as a JSON string. Stretches that need no escape go out in one piece: for a"b the
// loop writes a, then the escaped quote, and the last put() writes b.
void doc_writer::quoted(std::string_view text)
{
    put("\"");
    size_t from = 0;
    for (size_t i = 0; i < text.size(); i++) {
        // The unsigned value matters: where char is signed, the bytes of a UTF-8 sequence would be
        // negative, pass for control characters below 0x20 and index kHex out of range. As it is,
        // bytes from 0x80 up are copied unchanged.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        put(text.substr(from, i - from));
        if (c == '"' || c == '\\') {
            char esc[2] = {'\\', static_cast<char>(c)};
            put(std::string_view(esc, 2));
        } else {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            put(std::string_view(esc, 6));
        }
        // The next stretch starts behind the escaped character; when that was the last one, the
        // final substr() is empty and put() ignores it.
        from = i + 1;
    }
    put(text.substr(from));
    put("\"");
}

void doc_writer::key(std::string_view name)
{
    before_value();
    quoted(name);
    put(": ");
    // Makes the next before_value() skip the comma and indent, so that the value lands behind the
    // colon.
    after_key_ = true;
}

void doc_writer::string(std::string_view text)
{
    before_value();
    quoted(text);
}

void doc_writer::integer(int64_t value)
{
    before_value();
    char text[kIntTextMax + 1];
    char *end = format_int64(text, value);
    // The length comes from the returned end pointer, so the text need not be null-terminated.
    put(std::string_view(text, static_cast<size_t>(end - text)));
}

void doc_writer::boolean(bool value)
{
    before_value();
    put(value ? "true" : "false");
}

void doc_writer::null()
{
    before_value();
    put("null");
}

// The text counts as one value and is neither escaped nor indented again, so it has to be a single
// complete JSON value.
void doc_writer::literal(std::string_view json)
{
    before_value();
    put(json);
}

// ------------------------------------------------------------------------
// record_set

namespace
{

// Spelled out as ASCII ranges so that the locale has no say. Each byte of a multi-byte character
// fails the test and becomes its own '_' in the component name.
bool _describe_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

} // namespace

// Gives "" instead of null at every missing step, so callers can compare the result with strcmp or
// test its first character directly.
const char *describe_prefix(const api_action_table *table)
{
    return table && table->ns && table->ns->prefix ? table->ns->prefix : "";
}

// Appends info unless this very record is in the set already. On an allocation failure the request
// carries API_ERR_NOMEM and count_ is unchanged, so the entries below it stay valid.
void record_set::add(const api_struct_info *info)
{
    if (!info || name_of(info)) return;
    if (count_ == capacity_) {
        int32_t grown = capacity_ ? 2 * capacity_ : 16;
        auto *infos = static_cast<const api_struct_info **>(
            nb_realloc(&req_->mem, infos_, sizeof(*infos_) * static_cast<size_t>(grown)));
        if (!infos) {
            apireq_set_simple_error(req_, API_ERR_NOMEM, nullptr);
            return;
        }
        // Stored before the second reallocation: if that one fails, infos_ already points to the
        // moved array, while capacity_ keeps the old value that both arrays can hold.
        infos_ = infos;
        auto *names = static_cast<const char **>(
            nb_realloc(&req_->mem, names_, sizeof(*names_) * static_cast<size_t>(grown)));
        if (!names) {
            apireq_set_simple_error(req_, API_ERR_NOMEM, nullptr);
            return;
        }
        names_ = names;
        capacity_ = grown;
    }
    // A component key holds letters, digits, '.', '-' and '_' only; a name
    // two records share gets the record's position after it.
    const char *raw = info->name && *info->name ? info->name : "Record";
    size_t len = strlen(raw);
    // Room for the name, a '-', the digits of a position and the terminating null, so that the
    // suffix below can be added in place.
    size_t size = len + kIntTextMax + 2;
    auto *name = static_cast<char *>(nb_malloc(&req_->mem, size));
    if (!name) {
        apireq_set_simple_error(req_, API_ERR_NOMEM, nullptr);
        return;
    }
    for (size_t i = 0; i < len; i++)
        name[i] = _describe_name_char(raw[i]) ? raw[i] : '_';
    name[len] = '\0';
    for (int32_t i = 0; i < count_; i++)
        if (strcmp(names_[i], name) == 0) {
            // If "Door" is taken and five records are in the set, the new one becomes "Door-5".
            // The comparison uses the cleaned names, so "a b" and "a_b" also count as the same
            // name.
            snprintf(name + len, size - len, "-%d", count_);
            break;
        }
    infos_[count_] = info;
    names_[count_] = name;
    count_++;
}

// Searches by address, not by name: two descriptions with equal names are two records with a
// component each. The linear search also serves add() as its test for duplicates.
const char *record_set::name_of(const api_struct_info *info) const
{
    for (int32_t i = 0; i < count_; i++)
        if (infos_[i] == info) return names_[i];
    return nullptr;
}

// Fills the set in a fixed order: the input and output of each action, the fault record, then the
// records nested in them. Callers must check the request's error afterwards before they write
// anything from the set.
void record_set::collect(const api_action_table *const *tables)
{
    for (; tables && *tables; ++tables)
        for (const api_action_entry *e = (*tables)->entries; e && e->name; ++e) {
            add(e->input);
            add(e->output);
        }
    add(&api__APIFault_info);
    // Breadth first over the nested records: a record that nests itself is
    // already in the set when its field is reached.
    for (int32_t i = 0; i < count_ && req_->api_error == API_ERR_NONE; i++) {
        // Taken out of the array first, because add() below may move infos_. The records it
        // appends raise count_, so the outer loop visits them in turn, and nesting of any depth is
        // followed without recursion.
        const api_struct_info *info = infos_[i];
        for (int32_t k = 0; k < info->field_count; k++) {
            const api_field_info &f = info->fields[k];
            if (type_code(f.type) == API_TYPE_STRUCT && f.ref)
                add(static_cast<const api_struct_info *>(f.ref));
        }
    }
}

// ------------------------------------------------------------------------
// JSON schemas

bool describe_field_shown(const api_field_info &f, uint32_t encode_flags)
{
    // A hidden field needs API_ENCODE_HIDDEN in the flags. Other bits, such as
    // kDescribeJsonSchemaOnly, have no influence here, so the same flags can be passed through all
    // the schema functions.
    if (type_hidden(f.type) && !(encode_flags & API_ENCODE_HIDDEN)) return false;
    return type_has_value(f.type) && type_code(f.type) != API_TYPE_COUNT;
}

// Writes a complete object, so it can stand wherever a schema is expected. The record must be in
// the set; collect() sees to that for action records, the fault and all they nest.
void describe_ref(doc_writer &w, const record_set &set, const api_struct_info *info)
{
    const char *name = set.name_of(info);
    char ref[sizeof "#/components/schemas/" + 256];
    snprintf(ref, sizeof ref, "#/components/schemas/%.255s", name ? name : "");
    w.begin_object();
    w.member("$ref", ref);
    w.end_object();
}

namespace
{

// Adds only the "type" member to the object the caller has open. A nullable type becomes a
// two-element array, for example ["string", "null"].
void _describe_type(doc_writer &w, std::string_view type, bool nullable)
{
    w.key("type");
    if (!nullable) {
        w.string(type);
        return;
    }
    w.begin_array();
    w.string(type);
    w.string("null");
    w.end_array();
}

void _describe_int_range(doc_writer &w, int64_t lo, int64_t hi)
{
    _describe_type(w, "integer", false);
    w.key("minimum");
    w.integer(lo);
    w.key("maximum");
    w.integer(hi);
}

void _describe_enum(doc_writer &w, const api_enum_entry *table)
{
    _describe_type(w, "string", false);
    // Without a table the names are unknown, so the schema stays at any string.
    if (!table) return;
    w.key("enum");
    w.begin_array();
    for (const api_enum_entry *e = table; e->name; ++e) {
        bool seen = false;
        for (const api_enum_entry *p = table; p != e; ++p)
            seen = seen || strcmp(p->name, e->name) == 0;
        // A table may give one name to several values; listed once, it keeps the elements of
        // "enum" unique.
        if (!seen) w.string(e->name);
    }
    w.end_array();
}

// Writes the field's length limit in characters of the JSON text, where one unit of the limit
// takes per_unit characters: a blob limited to 16 bytes gets a maxLength of 32. A limit of 0
// writes no member.
void _describe_max_length(doc_writer &w, uint32_t type, uint32_t per_unit)
{
    uint32_t n = API_FIELD_MAXLENGTH(type);
    if (!n) return;
    w.key("maxLength");
    // Widened before the multiplication, so that a large limit times two cannot wrap around in 32
    // bits.
    w.integer(int64_t{n} * per_unit);
}

// A blob as the encoder writes it: two upper-case hex digits per byte; a
// blob without data is null.
void _describe_blob(doc_writer &w, uint32_t type)
{
    w.begin_object();
    _describe_type(w, "string", true);
    w.member("pattern", "^([0-9A-F]{2})*$");
    _describe_max_length(w, type, 2);
    w.end_object();
}

// A text as the encoder writes it; a null text is null unless the field is
// optional (then it is left out).
void _describe_text(doc_writer &w, uint32_t type, bool nullable)
{
    w.begin_object();
    // Such a field takes this branch whatever nullable says: the schema offers the empty text as
    // the alternative, not null, and writes no maxLength.
    if (type_datetime(type) && type_optional(type)) {
        // An optional date-time text may be empty.
        w.key("anyOf");
        w.begin_array();
        w.begin_object();
        _describe_type(w, "string", false);
        w.member("format", "date-time");
        w.end_object();
        w.begin_object();
        w.key("const");
        w.string("");
        w.end_object();
        w.end_array();
        w.end_object();
        return;
    }
    _describe_type(w, "string", nullable);
    if (type_datetime(type)) w.member("format", "date-time");
    _describe_max_length(w, type, 1);
    w.end_object();
}

// Leaves the "items" key waiting for its value: the caller has to write exactly one schema next
// and then close the object.
void _describe_array_of(doc_writer &w)
{
    _describe_type(w, "array", false);
    w.key("items");
}

} // namespace

// Writes one complete schema object for the field. Nested records appear only as a $ref, so a
// record that contains itself needs no special care here.
void describe_field_schema(doc_writer &w, const record_set &set, const api_struct_info *info,
                           int32_t index)
{
    const api_field_info &f = info->fields[index];
    const uint32_t t = f.type;
    const bool optional = type_optional(t);
    // Decides between one value and a list for texts, text lists, records, blobs and raw JSON. The
    // number, enum and boolean cases do not look at it.
    const bool array = follows_count(info, index);
    switch (type_code(t)) {
    case API_TYPE_INT:
        if (type_datetime(t)) {
            // Always written as a UTC date-time text.
            w.begin_object();
            _describe_type(w, "string", false);
            w.member("format", "date-time");
            w.end_object();
            return;
        }
        w.begin_object();
        _describe_int_range(w, INT32_MIN, INT32_MAX);
        w.end_object();
        return;
    case API_TYPE_INT64:
        w.begin_object();
        _describe_int_range(w, INT64_MIN, INT64_MAX);
        w.end_object();
        return;
    case API_TYPE_ENUM:
        w.begin_object();
        _describe_enum(w, static_cast<const api_enum_entry *>(f.ref));
        w.end_object();
        return;
    case API_TYPE_BOOL:
        w.begin_object();
        _describe_type(w, "boolean", false);
        w.end_object();
        return;
    case API_TYPE_DOUBLE:
        w.begin_object();
        _describe_type(w, "number", false);
        w.end_object();
        return;
    case API_TYPE_STRING:
        if (array) {
            // A list of texts; an element of a null list is null.
            w.begin_object();
            _describe_array_of(w);
            // The optional flag concerns the list as a whole. Taking it off keeps the elements out
            // of the branch for optional date-times, so that each one is described as a text or
            // null.
            _describe_text(w, t & ~API_FIELD_OPTIONAL, true);
            w.end_object();
            return;
        }
        // An optional text is left out when null, so only a non-optional one admits null as its
        // value.
        _describe_text(w, t, !optional);
        return;
    case API_TYPE_STRINGLIST:
        w.begin_object();
        _describe_type(w, "array", false);
        if (!array) {
            // Without its count the encoder can only write [].
            w.key("maxItems");
            w.integer(0);
        } else {
            w.key("items");
            w.begin_object();
            _describe_type(w, "string", true);
            _describe_max_length(w, t, 1);
            w.end_object();
        }
        w.end_object();
        return;
    case API_TYPE_STRUCT: {
        const auto *ref = static_cast<const api_struct_info *>(f.ref);
        // No description of the nested record means nothing to refer to, so null is the only value
        // the schema allows.
        if (!ref) {
            w.begin_object();
            _describe_type(w, "null", false);
            w.end_object();
            return;
        }
        if (array) {
            w.begin_object();
            _describe_array_of(w);
            describe_ref(w, set, ref);
            w.end_object();
            return;
        }
        // An absent optional record has no member at all, so the reference is enough. A
        // non-optional one is always present and may be null, hence the anyOf below.
        if (optional) {
            describe_ref(w, set, ref);
            return;
        }
        w.begin_object();
        w.key("anyOf");
        w.begin_array();
        describe_ref(w, set, ref);
        w.begin_object();
        _describe_type(w, "null", false);
        w.end_object();
        w.end_array();
        w.end_object();
        return;
    }
    case API_TYPE_HEXBLOB:
        if (array) {
            w.begin_object();
            _describe_array_of(w);
            _describe_blob(w, t);
            w.end_object();
            return;
        }
        _describe_blob(w, t);
        return;
    case API_TYPE_RAWJSON:
        // Copied verbatim: any JSON value.
        w.begin_object();
        if (array) {
            _describe_array_of(w);
            w.begin_object();
            w.end_object();
        } else {
            w.member("description", "Any JSON value, passed on as it stands.");
        }
        w.end_object();
        return;
    default:
        // An empty schema accepts any value, so a type code not handled above still gives a valid
        // document.
        w.begin_object();
        w.end_object();
        return;
    }
}

namespace
{

// Whether an earlier shown field has the same name: decoders fill the first.
bool _describe_shadowed(const api_struct_info *info, int32_t index, uint32_t flags)
{
    // Only shown fields count: a hidden field of the same name is not in the document and must not
    // push out the visible one after it.
    for (int32_t k = 0; k < index; k++)
        if (describe_field_shown(info->fields[k], flags) &&
            strcmp(info->fields[k].name, info->fields[index].name) == 0)
            return true;
    return false;
}

} // namespace

void describe_record_schema(doc_writer &w, const record_set &set, const api_struct_info *info,
                            uint32_t flags)
{
    w.begin_object();
    w.member("type", "object");
    // OpenAPI's xml keyword names the element's namespace; JSON Schema has
    // no such keyword, and strict validators refuse it.
    if (!(flags & kDescribeJsonSchemaOnly) && info->ns && info->ns->uri) {
        w.key("xml");
        w.begin_object();
        w.member("namespace", info->ns->uri);
        if (info->ns->prefix) w.member("prefix", info->ns->prefix);
        w.end_object();
    }
    w.key("properties");
    w.begin_object();
    // The document is written straight through, so "required" can only follow once "properties" is
    // closed. This pass just notes whether there is anything to list.
    bool any_required = false;
    for (int32_t i = 0; i < info->field_count; i++) {
        const api_field_info &f = info->fields[i];
        if (!describe_field_shown(f, flags) || _describe_shadowed(info, i, flags)) continue;
        w.key(f.name);
        describe_field_schema(w, set, info, i);
        any_required = any_required || !type_optional(f.type);
    }
    w.end_object();
    if (any_required) {
        w.key("required");
        w.begin_array();
        for (int32_t i = 0; i < info->field_count; i++) {
            const api_field_info &f = info->fields[i];
            // Must skip the same fields as the loop above; otherwise "required" could name a
            // member that "properties" lacks, which additionalProperties false would then refuse.
            if (!describe_field_shown(f, flags) || type_optional(f.type) ||
                _describe_shadowed(info, i, flags))
                continue;
            w.string(f.name);
        }
        w.end_array();
    }
    w.key("additionalProperties");
    w.boolean(false);
    w.end_object();
}

void describe_record_schemas(doc_writer &w, const record_set &set, uint32_t flags)
{
    // Goes by position in the set, so the keys are the same names that describe_ref() puts into
    // its references.
    for (int32_t i = 0; i < set.size(); i++) {
        w.key(set.name_of(set.at(i)));
        describe_record_schema(w, set, set.at(i), flags);
    }
}

// ------------------------------------------------------------------------
// Form schemas

namespace
{

// What a walk does with the keys it meets: write the fixed ones, write the patterns, or only count
// the patterns. describe_form_schema() runs them as names, count_patterns and, if needed,
// patterns.
enum class form_pass { names, patterns, count_patterns };

// One walk over a record's keys.  The literal key serves records outside any
// array; below an array element the key is a pattern with the index as
// "[0-9]+".
struct form_walk {
    doc_writer *w;
    bool multipart;
    uint32_t flags;
    form_pass pass;
    // Raised only in the count_patterns pass; zero means that no "patternProperties" member is
    // written.
    int patterns = 0;
    char literal[kFormKeyMax + 1];
    size_t literal_len = 0;
    char pattern[kFormKeyMax + 1];
    size_t pattern_len = 0;
};

// Appends all of text or nothing, and keeps buf null-terminated; the buffers hold one character
// more than kFormKeyMax for that.
bool _form_append(char *buf, size_t *len, std::string_view text)
{
    if (*len + text.size() > kFormKeyMax) return false;
    memcpy(buf + *len, text.data(), text.size());
    *len += text.size();
    buf[*len] = '\0';
    return true;
}

// The name as a literal in a regular expression.
bool _form_append_regex(char *buf, size_t *len, std::string_view name)
{
    // A name such as a.b becomes a\.b. On failure part of the name may already be in the buffer;
    // _form_record() cuts it off again by going back to its mark.
    for (char c : name) {
        if (strchr("\\^$.|?*+()[]{}/", c) && !_form_append(buf, len, "\\")) return false;
        if (!_form_append(buf, len, std::string_view(&c, 1))) return false;
    }
    return true;
}

// A form value: every pair is text, read by the field's type.
void _form_value_schema(doc_writer &w, const api_field_info &f, bool multipart)
{
    // Unlike in the JSON schema, no value here can be null, and a blob's limit counts one
    // character per byte, not two.
    const uint32_t t = f.type;
    w.begin_object();
    switch (type_code(t)) {
    case API_TYPE_INT:
        if (type_datetime(t)) {
            _describe_type(w, "string", false);
            w.member("format", "date-time");
        } else {
            _describe_int_range(w, INT32_MIN, INT32_MAX);
        }
        break;
    case API_TYPE_INT64:
        _describe_int_range(w, INT64_MIN, INT64_MAX);
        break;
    case API_TYPE_ENUM:
        _describe_enum(w, static_cast<const api_enum_entry *>(f.ref));
        break;
    case API_TYPE_BOOL:
        _describe_type(w, "boolean", false);
        break;
    case API_TYPE_DOUBLE:
        _describe_type(w, "number", false);
        break;
    case API_TYPE_HEXBLOB:
        // The bytes themselves, not hex: escaped in a pair, raw in a part.
        _describe_type(w, "string", false);
        if (multipart)
            w.member("contentMediaType", "application/octet-stream");
        else
            _describe_max_length(w, t, 1);
        break;
    case API_TYPE_RAWJSON:
        _describe_type(w, "string", false);
        w.member("contentMediaType", "application/json");
        break;
    default: // texts and list elements
        _describe_type(w, "string", false);
        if (type_datetime(t)) w.member("format", "date-time");
        _describe_max_length(w, t, 1);
        break;
    }
    w.end_object();
}

// Handles one key of the walk: fixed keys count in the names pass, keys with an index in the two
// pattern passes. The suffix is a piece of regular expression, used for patterns only.
void _form_entry(form_walk &fw, bool in_array, const char *suffix, const api_field_info &f,
                 bool repeated)
{
    if (in_array || repeated) {
        // Keys with an index: a pattern.
        if (fw.pass == form_pass::count_patterns) {
            fw.patterns++;
            return;
        }
        if (fw.pass != form_pass::patterns) return;
        char key[kFormKeyMax + 16];
        // Anchored at both ends, since a JSON Schema pattern may otherwise match anywhere in a
        // key. The longest case fits: 480 characters of pattern, 10 of suffix, the two anchors and
        // the null make 493 of 496.
        snprintf(key, sizeof key, "^%s%s$", fw.pattern, suffix);
        fw.w->key(key);
        _form_value_schema(*fw.w, f, fw.multipart);
        return;
    }
    if (fw.pass != form_pass::names) return;
    fw.w->key(fw.literal);
    _form_value_schema(*fw.w, f, fw.multipart);
}

// Adds the keys of one record behind the prefix held in fw, going into nested records by
// recursion. It leaves both prefixes as it found them, so that the caller can go on with its next
// field.
void _form_record(form_walk &fw, const api_struct_info *info, bool in_array, int depth)
{
    // Depths 0 to 7 are walked. Fields nested deeper get no key, which also ends the walk of a
    // record that contains itself.
    if (!info || depth >= kFormDepth) return;
    const size_t literal_mark = fw.literal_len;
    const size_t pattern_mark = fw.pattern_len;
    for (int32_t i = 0; i < info->field_count; i++) {
        const api_field_info &f = info->fields[i];
        // Each field starts again from the record's own prefix. This also clears what the field
        // before it appended, including the partial key of one that was given up with continue.
        fw.literal_len = literal_mark;
        fw.pattern_len = pattern_mark;
        fw.literal[literal_mark] = fw.pattern[pattern_mark] = '\0';
        if (!describe_field_shown(f, fw.flags)) continue;
        std::string_view name(f.name ? f.name : "");
        // Both forms are built whatever the pass is; a field whose key would grow past kFormKeyMax
        // in either form is left out in all passes alike.
        if (!_form_append(fw.literal, &fw.literal_len, name) ||
            !_form_append_regex(fw.pattern, &fw.pattern_len, name))
            continue;
        const uint32_t code = type_code(f.type);
        const bool array = follows_count(info, i);
        if (code == API_TYPE_STRUCT) {
            const auto *ref = static_cast<const api_struct_info *>(f.ref);
            if (array) {
                // doors_0_name=...
                if (!_form_append(fw.pattern, &fw.pattern_len, "_[0-9]+_")) continue;
                // Everything below is an array element, so only the pattern gets the index and
                // separator; the literal key is not written from here on.
                _form_record(fw, ref, true, depth + 1);
            } else {
                // location_floor=...
                if (!_form_append(fw.literal, &fw.literal_len, "_") ||
                    !_form_append(fw.pattern, &fw.pattern_len, "_"))
                    continue;
                // Passes in_array on unchanged: a plain record inside an array element still has
                // an index in its keys, as in doors_0_location_floor.
                _form_record(fw, ref, in_array, depth + 1);
            }
            continue;
        }
        if (array || code == API_TYPE_STRINGLIST) {
            // tags=a&tags=b appends, tags_1=b sets one entry.
            if (!in_array && fw.pass == form_pass::names) {
                fw.w->key(fw.literal);
                fw.w->begin_object();
                _describe_array_of(*fw.w);
                _form_value_schema(*fw.w, f, fw.multipart);
                fw.w->end_object();
            }
            // At the top level tags has its fixed key from above and the pattern ^tags_[0-9]+$ for
            // single entries. Inside an array element no fixed key exists, so the index is
            // optional: ^doors_[0-9]+_tags(_[0-9]+)?$ covers both spellings.
            _form_entry(fw, true, in_array ? "(_[0-9]+)?" : "_[0-9]+", f, true);
            continue;
        }
        _form_entry(fw, in_array, "", f, false);
    }
    fw.literal_len = literal_mark;
    fw.pattern_len = pattern_mark;
    fw.literal[literal_mark] = fw.pattern[pattern_mark] = '\0';
}

} // namespace

void describe_form_schema(doc_writer &w, const api_struct_info *info, bool multipart,
                          uint32_t flags)
{
    // The values follow the order of the members in form_walk. Both key buffers start empty, and
    // one fw serves all the walks because each leaves the prefixes empty again.
    form_walk fw{&w, multipart, flags, form_pass::names, 0, {}, 0, {}, 0};
    w.begin_object();
    w.member("type", "object");
    w.key("properties");
    w.begin_object();
    _form_record(fw, info, false, 0);
    w.end_object();
    // A key once written cannot be taken back, so the patterns are counted before
    // "patternProperties" is opened; a record without lists gets no empty member.
    fw.pass = form_pass::count_patterns;
    _form_record(fw, info, false, 0);
    if (fw.patterns) {
        fw.pass = form_pass::patterns;
        w.key("patternProperties");
        w.begin_object();
        _form_record(fw, info, false, 0);
        w.end_object();
    }
    w.end_object();
}

} // namespace apiutil

namespace apiutil
{

// Runs the writer on a request of its own, with no access rules, and copies out what it produced.
// A return value of size or more means the copy was cut short.
size_t describe_into(void (*write)(apireq *, const api_service_description *,
                                   const api_access_rule *),
                     const api_service_description *service, uint32_t flags, char *out, size_t size)
{
    apireq scratch;
    apireq_init(&scratch);
    scratch.encode_flags = flags;
    write(&scratch, service, nullptr);
    size_t len = 0;
    // After any error the length stays 0, so a partly written document is never handed out; the
    // caller's buffer then holds an empty string.
    if (scratch.api_error == API_ERR_NONE && scratch.resp_start)
        len = static_cast<size_t>(scratch.resp_end - scratch.resp_start);
    // With a null buffer or size 0 only the length is found. Otherwise one byte is kept for the
    // null: a document of 5000 bytes and a size of 4096 copy 4095 bytes and return 5000.
    if (out && size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        if (n) memcpy(out, scratch.resp_start, n);
        out[n] = '\0';
    }
    // Only after the copy, since the document lies in the output buffer of scratch.
    apireq_done(&scratch);
    return len;
}

} // namespace apiutil
