// What the description writers share: an indenting JSON writer over a
// request's output buffer, the set of records a service exchanges (each once,
// under a unique component name), and the schemas of a record in JSON and in
// the simple key=value form.  Private to the library; runs on the thread that
// holds the request.
#pragma once

#include "apiutil.h"

#include <cstdint>
#include <string_view>

namespace apiutil
{

// Writes a JSON document piece by piece through api_outbuf: two blanks per
// level, one member or element per line.  Once the request carries an error
// (out of memory) nothing more is written.
class doc_writer
{
  public:
    explicit doc_writer(apireq *req) : req_(req) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The name of the next member of the current object.
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(int64_t value);
    void boolean(bool value);
    void null();
    // A JSON text written as it stands (literals of this library only).
    void literal(std::string_view json);

    void member(std::string_view name, std::string_view text)
    {
        key(name);
        string(text);
    }

    apireq *req() const { return req_; }

  private:
    // Deep enough for every document written here: records are referenced,
    // not nested, so no schema goes deeper than a few levels.
    static constexpr int kMaxDepth = 32;

    void put(std::string_view text);
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void quoted(std::string_view text);

    apireq *req_;
    int depth_ = 0;
    int overflow_ = 0;
    bool first_[kMaxDepth + 1] = {true};
    bool after_key_ = false;
};

// The records a service exchanges, each once: inputs and outputs of every
// action, what they nest, and the fault record.  Names are unique and fit a
// component key; they come from the request's pool.
class record_set
{
  public:
    explicit record_set(apireq *req) : req_(req) {}

    // Adds every record of the tables (null-terminated) and the fault.
    void collect(const api_action_table *const *tables);
    // The component name of info (added beforehand), or null.
    const char *name_of(const api_struct_info *info) const;

    int32_t size() const { return count_; }
    const api_struct_info *at(int32_t i) const { return infos_[i]; }

  private:
    void add(const api_struct_info *info);

    apireq *req_;
    const api_struct_info **infos_ = nullptr;
    const char **names_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
};

// Whether a field is written by the JSON encoder for these encode flags
// (count fields and codes without a value never are).
bool describe_field_shown(const api_field_info &f, uint32_t encode_flags);

// "#/components/schemas/<name>" as a $ref member.
void describe_ref(doc_writer &w, const record_set &set, const api_struct_info *info);

// The JSON Schema of one field as the JSON codec writes it; index is its
// position in info (a count before it makes it an array).
void describe_field_schema(doc_writer &w, const record_set &set, const api_struct_info *info,
                           int32_t index);

// Set beside the encode flags for a document whose schemas are plain JSON
// Schema (OpenRPC): no OpenAPI keyword such as "xml" in them.  Above every
// flag of the public header.
inline constexpr uint32_t kDescribeJsonSchemaOnly = 0x80000000u;

// The JSON Schema of a record: its shown fields, the non-optional ones
// required, nothing else accepted.
void describe_record_schema(doc_writer &w, const record_set &set, const api_struct_info *info,
                            uint32_t encode_flags);

// Every record of the set under "schemas"-style keys (the caller has opened
// the object that holds them).
void describe_record_schemas(doc_writer &w, const record_set &set, uint32_t encode_flags);

// The schema of the same record as simple key=value pairs (form bodies):
// nested keys joined by "_", array elements by index.  With multipart, blobs
// are file parts of raw bytes.
void describe_form_schema(doc_writer &w, const api_struct_info *info, bool multipart,
                          uint32_t encode_flags);

// The two documents of a service, appended to the request's output buffer
// (hidden fields shown when its encode_flags write them).  access (may be
// null) are the access rules of the server that serves the documents: the
// actions they restrict are marked.
void describe_openapi(apireq *req, const api_service_description *service,
                      const api_access_rule *access);
void describe_openrpc(apireq *req, const api_service_description *service,
                      const api_access_rule *access);

// A document written by write into a caller's buffer, as snprintf does;
// the whole length, 0 when memory ran out.
size_t
describe_into(void (*write)(apireq *, const api_service_description *, const api_access_rule *),
              const api_service_description *service, uint32_t flags, char *out, size_t size);

// What access rules (may be null) say about one action: whether any rule
// names it, and whether one of those admits every caller.  A restricted
// action that not every caller may run can be refused.
struct access_view {
    bool restricted = false;
    bool anyone = false;
    bool refusable() const { return restricted && !anyone; }
};
access_view describe_access_of(const api_access_rule *rules, const char *action);
// The "x-apiutil-access" member of an action that rules restrict (nothing
// for one they do not): the user and group ids that may run it.
void describe_access(doc_writer &w, const api_access_rule *rules, const char *action);
// An "examples" member holding the fault that refuses a caller of action,
// as the server writes it in JSON.
void describe_refusal_example(doc_writer &w, const char *action);

// The namespace prefix of a table ("" when none).
const char *describe_prefix(const api_action_table *table);

// format= tokens the request parser knows, each with its format code.
struct describe_format_token {
    const char *token;
    uint32_t code;
};
extern const describe_format_token kDescribeFormatTokens[];
extern const int kDescribeFormatTokenCount;

} // namespace apiutil
