// The walk over a daemon's tables before they are trusted: every row of an
// action table up to its end row, every record and enumeration table it
// reaches (each once), the rows of a prefix table.  The codecs read these
// tables without a check on the request path, so a mistake in one (a
// missing end row, a field count one too many, an unknown type code) would
// crash the daemon at its first request; here it is found at registration
// and named by table and row.
//
// Nothing is read from the tables directly: every row and text is copied
// through check_copy, which asks the kernel to read it and reports memory
// that cannot be read, so walking past the end of a table that lacks its end
// row ends in a message, not in a fault.  Start-up only, on the thread that
// sets the daemon up; the only memory it takes is the set of records seen.
#include "types/check.h"

#include "types/types.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace apiutil
{
namespace
{

// Longest name a table row may carry, and longest text read anywhere.
constexpr size_t kCheckMaxText = 1024;
// The bytes the request parser keeps of an action name and a namespace.
constexpr size_t kCheckMaxAction = API_ACTION_LEN - 1;
constexpr size_t kCheckMaxPrefix = API_NAMESPACE_LEN - 1;
// Bits of a type word that carry nothing; the subtypes that exist.
constexpr uint32_t kCheckUnusedBits = 0x400u | 0xf000u;
constexpr uint32_t kCheckMaxSubtype = API_SUBTYPE_DATETIME >> API_SUBTYPE_SHIFT;

constexpr size_t kCheckPage = 4096;

// Where the kernel cannot read for us (process_vm_readv refused by a
// sandbox), a pipe does: writing unreadable memory into it fails with EFAULT
// instead of faulting.
bool _check_copy_through_pipe(void *dst, const void *src, size_t n)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        // Nothing left to probe with: trust the table, as the codecs do.
        memcpy(dst, src, n);
        return true;
    }
    bool ok = write(fds[1], src, n) == static_cast<ssize_t>(n) &&
              read(fds[0], dst, n) == static_cast<ssize_t>(n);
    close(fds[0]);
    close(fds[1]);
    return ok;
}

// The walk's state: where the report goes, the path to the row being read
// ("action table door, row 2 (SetDoor), input record SetDoor, ...") and the
// records and enumeration tables already seen.
class check_walk
{
  public:
    check_walk(char *problem, size_t size) : problem_(problem), size_(size)
    {
        seen_ = g_hash_table_new(g_direct_hash, g_direct_equal);
        if (problem_ && size_) problem_[0] = '\0';
    }
    ~check_walk() { g_hash_table_destroy(seen_); }
    check_walk(const check_walk &) = delete;
    check_walk &operator=(const check_walk &) = delete;

    bool action_table(const api_action_table *table);
    bool action_tables(const api_action_table *const *tables);
    // role names the record in the path ("input record", "record").
    bool record(const api_struct_info *info, const char *role = "record");
    bool prefix_table(const api_transfer_path *table);
    // Reads the NUL-terminated text at p of at most max bytes into out (cut
    // to fit, for messages).  False when it cannot be read or is longer.
    static bool text(const char *p, size_t max, char *out, size_t out_size);

    // Appends ", part" (or part, first) to the path; returns the length to
    // restore with pop.
    size_t push(const char *fmt, ...) G_GNUC_PRINTF(2, 3);
    void pop(size_t mark)
    {
        len_ = mark;
        path_[len_] = '\0';
    }
    // Reports "path: message" and returns false.
    bool fail(const char *fmt, ...) G_GNUC_PRINTF(2, 3);

  private:
    bool field(const api_struct_info &info, const api_field_info *fields, int32_t index,
               const api_field_info &f);
    bool enumeration(const api_enum_entry *table);
    bool namespace_texts(const api_namespace *ns, char *prefix, size_t prefix_size);
    bool seen(const void *p)
    {
        if (g_hash_table_contains(seen_, p)) return true;
        g_hash_table_add(seen_, const_cast<void *>(p));
        return false;
    }

    char *problem_;
    size_t size_;
    char path_[kCheckProblemSize] = {};
    size_t len_ = 0;
    GHashTable *seen_;
    int depth_ = 0;
};

size_t check_walk::push(const char *fmt, ...)
{
    size_t mark = len_;
    if (len_ && len_ + 2 < sizeof path_) {
        memcpy(path_ + len_, ", ", 3);
        len_ += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(path_ + len_, sizeof path_ - len_, fmt, ap);
    va_end(ap);
    if (n > 0) len_ = std::min(len_ + static_cast<size_t>(n), sizeof path_ - 1);
    return mark;
}

bool check_walk::fail(const char *fmt, ...)
{
    if (!problem_ || !size_) return false;
    char message[kCheckProblemSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    snprintf(problem_, size_, "%s%s%s", path_, len_ ? ": " : "", message);
    return false;
}

bool check_walk::text(const char *p, size_t max, char *out, size_t out_size)
{
    if (!p) return false;
    size_t at = 0;
    while (at <= max) {
        // Never across a page in one read: the text may end right before
        // memory that cannot be read.
        uintptr_t addr = reinterpret_cast<uintptr_t>(p + at);
        size_t chunk = kCheckPage - (addr & (kCheckPage - 1));
        chunk = std::min({chunk, max + 1 - at, size_t{64}});
        char piece[64];
        if (!check_copy(piece, p + at, chunk)) return false;
        for (size_t i = 0; i < chunk; i++) {
            if (at + i + 1 < out_size) out[at + i] = piece[i];
            if (piece[i] == '\0') {
                if (out_size && at + i + 1 >= out_size) out[out_size - 1] = '\0';
                return true;
            }
        }
        at += chunk;
    }
    return false;
}

// An action or namespace name as requests can spell it: printable ASCII
// without blanks and without the bytes that split options (& =) or a
// namespace from an action (:).
bool _check_name_chars(const char *name)
{
    for (const char *c = name; *c; c++)
        if (*c <= ' ' || *c >= 0x7f || *c == ':' || *c == '&' || *c == '=') return false;
    return true;
}

bool check_walk::namespace_texts(const api_namespace *ns, char *prefix, size_t prefix_size)
{
    prefix[0] = '\0';
    if (!ns) return true;
    api_namespace copy;
    if (!check_copy(&copy, ns, sizeof copy)) return fail("the namespace record cannot be read");
    char scratch[64];
    if (copy.prefix && !text(copy.prefix, kCheckMaxText, prefix, prefix_size))
        return fail("the namespace prefix cannot be read");
    if (copy.uri && !text(copy.uri, kCheckMaxText, scratch, sizeof scratch))
        return fail("the namespace URI cannot be read");
    if (copy.version && !text(copy.version, kCheckMaxText, scratch, sizeof scratch))
        return fail("the namespace version cannot be read");
    return true;
}

// Bytes a field of this type word occupies at its offset (an array of
// blobs in the record: its first blob).
uint32_t _check_width(uint32_t type)
{
    uint32_t code = type_code(type);
    if (code != API_TYPE_COUNT && type_optional(type)) return sizeof(void *);
    switch (code) {
    case API_TYPE_INT:
        return type_datetime(type) ? sizeof(time_t) : 4;
    case API_TYPE_COUNT:
    case API_TYPE_ENUM:
    case API_TYPE_BOOL:
        return 4;
    case API_TYPE_DOUBLE:
    case API_TYPE_INT64:
        return 8;
    case API_TYPE_HEXBLOB:
        return sizeof(api_blob);
    default:
        return sizeof(void *);
    }
}

bool check_walk::enumeration(const api_enum_entry *table)
{
    if (seen(table)) return true;
    for (int i = 0; i < kCheckMaxRows; i++) {
        api_enum_entry row;
        if (!check_copy(&row, table + i, sizeof row))
            return fail("row %d cannot be read (is the end row {0, NULL} missing?)", i);
        if (!row.name) return true;
        char name[64];
        if (!text(row.name, kCheckMaxText, name, sizeof name))
            return fail("row %d: the name cannot be read (is the end row {0, NULL} missing?)", i);
    }
    return fail("no end row {0, NULL} within %d rows", kCheckMaxRows);
}

bool check_walk::field(const api_struct_info &info, const api_field_info *fields, int32_t index,
                       const api_field_info &f)
{
    const uint32_t code = type_code(f.type);
    if (code < API_TYPE_INT || code > API_TYPE_RAWJSON)
        return fail("unknown type code %u", static_cast<unsigned>(code));
    if (f.type & kCheckUnusedBits)
        return fail("unknown flag bits 0x%x in the type word 0x%x",
                    static_cast<unsigned>(f.type & kCheckUnusedBits),
                    static_cast<unsigned>(f.type));
    uint32_t subtype = (f.type & API_SUBTYPE_MASK) >> API_SUBTYPE_SHIFT;
    if (subtype > kCheckMaxSubtype)
        return fail("unknown subtype %u", static_cast<unsigned>(subtype));
    uint32_t width = _check_width(f.type);
    if (f.offset > info.size || width > info.size - f.offset)
        return fail("%u bytes at offset %u pass the end of the record (%u bytes)",
                    static_cast<unsigned>(width), static_cast<unsigned>(f.offset),
                    static_cast<unsigned>(info.size));
    const bool after_count = index > 0 && type_code(fields[index - 1].type) == API_TYPE_COUNT;
    if (code == API_TYPE_STRINGLIST && !after_count)
        return fail("a string list must follow its count field");
    if (code == API_TYPE_ENUM) {
        if (!f.ref) return fail("an enumeration field without its table");
        size_t mark = push("its enumeration");
        bool ok = enumeration(static_cast<const api_enum_entry *>(f.ref));
        if (ok) pop(mark);
        return ok;
    }
    if (code == API_TYPE_STRUCT) {
        if (!f.ref) return fail("a record field without its record descriptor");
        return record(static_cast<const api_struct_info *>(f.ref));
    }
    return true;
}

bool check_walk::record(const api_struct_info *ptr, const char *role)
{
    if (!ptr) return true;
    if (seen(ptr)) return true;
    size_t mark = push("%s", role);
    if (depth_ >= kCheckMaxDepth) return fail("records nest deeper than %d levels", kCheckMaxDepth);
    api_struct_info info;
    if (!check_copy(&info, ptr, sizeof info)) return fail("the record descriptor cannot be read");
    char name[64] = "";
    if (info.name && !text(info.name, kCheckMaxText, name, sizeof name))
        return fail("the record's name cannot be read");
    pop(mark);
    // The path names the record from here on.
    mark = push("%s %s", role, info.name ? name : "(no name)");
    char prefix[64];
    if (!namespace_texts(info.ns, prefix, sizeof prefix)) return false;
    if (info.field_count < 0 || info.field_count > kCheckMaxFields)
        return fail("field_count %d is out of range (0 to %d)", static_cast<int>(info.field_count),
                    kCheckMaxFields);
    if (info.field_count > 0 && !info.fields)
        return fail("field_count is %d but there is no field table",
                    static_cast<int>(info.field_count));

    // The rows, copied: fields of the one before are needed for counts, and
    // every earlier one for overlaps.
    auto *rows = g_new0(api_field_info, info.field_count ? info.field_count : 1);
    bool ok = true;
    depth_++;
    for (int32_t i = 0; ok && i < info.field_count; i++) {
        size_t row_mark = push("field %d", static_cast<int>(i));
        if (!check_copy(&rows[i], info.fields + i, sizeof rows[i])) {
            ok = fail("the row cannot be read (is field_count %d more than the rows?)",
                      static_cast<int>(info.field_count));
            break;
        }
        const api_field_info &f = rows[i];
        char field_name[64];
        if (!f.name) {
            ok = fail("the field has no name (is field_count %d more than the rows?)",
                      static_cast<int>(info.field_count));
            break;
        }
        if (!text(f.name, kCheckMaxText, field_name, sizeof field_name)) {
            ok = fail("the name cannot be read (is field_count %d more than the rows?)",
                      static_cast<int>(info.field_count));
            break;
        }
        pop(row_mark);
        row_mark = push("field %d (%s)", static_cast<int>(i), field_name);
        ok = field(info, rows, i, f);
        if (!ok) break;
        // Two fields that share bytes would be written over each other.
        uint32_t width = _check_width(f.type);
        for (int32_t k = 0; k < i; k++) {
            uint32_t other = _check_width(rows[k].type);
            if (f.offset < rows[k].offset + other && rows[k].offset < f.offset + width) {
                ok = fail("its bytes at offset %u overlap those of field %d (is field_count %d "
                          "more than the rows?)",
                          static_cast<unsigned>(f.offset), static_cast<int>(k),
                          static_cast<int>(info.field_count));
                break;
            }
        }
        if (ok) pop(row_mark);
    }
    depth_--;
    g_free(rows);
    if (ok) pop(mark);
    return ok;
}

bool check_walk::action_table(const api_action_table *ptr)
{
    if (!ptr) return true;
    api_action_table table;
    size_t mark = push("action table");
    if (!check_copy(&table, ptr, sizeof table)) return fail("the table cannot be read");
    char prefix[64];
    if (!namespace_texts(table.ns, prefix, sizeof prefix)) return false;
    pop(mark);
    mark = push("action table %s", prefix[0] ? prefix : "(no namespace)");
    if (strlen(prefix) > kCheckMaxPrefix || !_check_name_chars(prefix))
        return fail("the namespace prefix is no name a request can give (printable ASCII without "
                    "blanks, ':', '&' or '=', at most %zu bytes)",
                    kCheckMaxPrefix);
    for (int i = 0; table.entries && i < kCheckMaxRows; i++) {
        api_action_entry row;
        size_t row_mark = push("row %d", i);
        if (!check_copy(&row, table.entries + i, sizeof row))
            return fail("the row cannot be read (is the end row {NULL} missing?)");
        if (!row.name) {
            pop(mark);
            return true;
        }
        char name[kCheckMaxAction + 2];
        if (!text(row.name, kCheckMaxText, name, sizeof name))
            return fail("the name cannot be read (is the end row {NULL} missing?)");
        if (strlen(name) > kCheckMaxAction || !name[0] || !_check_name_chars(name))
            return fail("the name is no action name a request can give (printable ASCII without "
                        "blanks, ':', '&' or '=', 1 to %zu bytes); is the end row {NULL} missing?",
                        kCheckMaxAction);
        pop(row_mark);
        row_mark = push("row %d (%s)", i, name);
        if (!record(row.input, "input record") || !record(row.output, "output record"))
            return false;
        pop(row_mark);
    }
    if (!table.entries) {
        pop(mark);
        return true;
    }
    return fail("no end row {NULL} within %d rows", kCheckMaxRows);
}

bool check_walk::action_tables(const api_action_table *const *tables)
{
    if (!tables) return true;
    for (int i = 0; i < kCheckMaxTables; i++) {
        const api_action_table *table;
        size_t mark = push("table %d of the array", i);
        if (!check_copy(&table, tables + i, sizeof table))
            return fail("cannot be read (is the array's null end missing?)");
        pop(mark);
        if (!table) return true;
        if (!action_table(table)) return false;
    }
    return fail("the array of action tables has no null end within %d tables", kCheckMaxTables);
}

bool check_walk::prefix_table(const api_transfer_path *table)
{
    if (!table) return true;
    for (int i = 0; i < kCheckMaxRows; i++) {
        api_transfer_path row;
        size_t mark = push("prefix table row %d", i);
        if (!check_copy(&row, table + i, sizeof row))
            return fail("the row cannot be read (is the end row {\"\", NULL, NULL} missing?)");
        char scratch[64];
        if (row.prefix && !text(row.prefix, kCheckMaxText, scratch, sizeof scratch))
            return fail("the prefix cannot be read (is the end row missing?)");
        if (!row.socket_path) return true;
        if (!text(row.socket_path, kCheckMaxText, scratch, sizeof scratch))
            return fail("the socket path cannot be read (is the end row missing?)");
        if (row.url_path && !text(row.url_path, kCheckMaxText, scratch, sizeof scratch))
            return fail("the URL path cannot be read (is the end row missing?)");
        pop(mark);
    }
    return fail("the prefix table has no end row within %d rows", kCheckMaxRows);
}

} // namespace

bool check_copy(void *dst, const void *src, size_t n)
{
    if (!src) return false;
    if (n == 0) return true;
    // process_vm_readv on the own process reads as the kernel does: memory
    // that is not mapped or not readable fails with EFAULT.
    static std::atomic<bool> use_pipe{false};
    if (!use_pipe.load(std::memory_order_relaxed)) {
        iovec local = {dst, n};
        iovec remote = {const_cast<void *>(src), n};
        ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got == static_cast<ssize_t>(n)) return true;
        if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
        use_pipe.store(true, std::memory_order_relaxed);
    }
    return _check_copy_through_pipe(dst, src, n);
}

bool check_action_table(const api_action_table *table, char *problem, size_t size)
{
    check_walk walk(problem, size);
    return walk.action_table(table);
}

bool check_action_tables(const api_action_table *const *tables, char *problem, size_t size)
{
    check_walk walk(problem, size);
    return walk.action_tables(tables);
}

bool check_description(const api_service_description *service, char *problem, size_t size)
{
    check_walk walk(problem, size);
    if (!service) return true;
    api_service_description copy;
    size_t mark = walk.push("service description");
    if (!check_copy(&copy, service, sizeof copy)) return walk.fail("cannot be read");
    char path[64];
    if (copy.path && !check_walk::text(copy.path, kCheckMaxText, path, sizeof path))
        return walk.fail("the path cannot be read");
    walk.pop(mark);
    return walk.action_tables(copy.tables);
}

bool check_record(const api_struct_info *info, char *problem, size_t size)
{
    check_walk walk(problem, size);
    return walk.record(info);
}

bool check_prefix_table(const api_transfer_path *table, char *problem, size_t size)
{
    check_walk walk(problem, size);
    return walk.prefix_table(table);
}

} // namespace apiutil

using namespace apiutil;

extern "C" {

int api_action_table_check(const api_action_table *table, char *problem, size_t size)
{
    return check_action_table(table, problem, size) ? 0 : -1;
}

int api_struct_info_check(const api_struct_info *info, char *problem, size_t size)
{
    return check_record(info, problem, size) ? 0 : -1;
}

} // extern "C"
