// Presence of the fields a decoding brought, and the refusal of a record
// without a field flagged API_FIELD_REQUIRED.  The decoders mark each field
// they find (by record address and field index); when the outermost decoding
// of a record ends, the records reachable from it are walked and the first
// required field that did not come is reported.  A record that was made but
// never given a field (an empty object, an array element skipped over) has
// no marks, so its required fields are missing too.  Runs on the thread
// that decodes; its blocks come from the request's pool.
#include "codecs/required.h"

#include "types/types.h"

#include <glib.h>

#include <cstring>

namespace apiutil
{

struct required_entry {
    const void *rec;
    const api_struct_info *info;
    uint64_t word;  // fields 0 to 63
    uint64_t *more; // fields from 64 on, null until one arrives
};

namespace
{

// The decoding under way on this thread, innermost first.
thread_local required_tracker *tl_required = nullptr;

// Records nest no deeper than the decoders follow them.
constexpr int kRequiredMaxDepth = 512;

uint32_t _required_hash(const void *p)
{
    auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    return static_cast<uint32_t>((v >> 3) * 0x9E3779B97F4A7C15ull >> 32);
}

} // namespace

required_tracker::required_tracker(apireq *req, void *top, const api_struct_info *info)
    : req_(req), top_(top), top_info_(info)
{
}

void required_tracker::nomem()
{
    failed_ = true;
    if (req_->api_error == API_ERR_NONE) req_->api_error = API_ERR_NOMEM;
}

bool required_tracker::scan(const api_struct_info *info, int slot)
{
    bool has = false;
    for (int32_t i = 0; i < info->field_count && !has; i++)
        has = (info->fields[i].type & API_FIELD_REQUIRED) != 0;
    cache_info_[slot] = info;
    cache_has_[slot] = has;
    return has;
}

int32_t required_tracker::find(const void *rec) const
{
    if (!slot_count_) return -1;
    for (uint32_t i = _required_hash(rec) & (slot_count_ - 1);; i = (i + 1) & (slot_count_ - 1)) {
        int32_t e = slots_[i] - 1;
        if (e < 0) return -1;
        if (entries_[e].rec == rec) return e;
    }
}

// Puts entry into the address index, growing it to keep it at most half full.
bool required_tracker::index_entry(int32_t entry)
{
    if (2 * static_cast<uint32_t>(count_) > slot_count_) {
        uint32_t size = slot_count_ ? 2 * slot_count_ : 16;
        auto *slots = static_cast<int32_t *>(nb_malloc0(&req_->mem, size * sizeof(int32_t)));
        if (!slots) return false;
        // The old index stays in the pool until the request ends.
        slots_ = slots;
        slot_count_ = size;
        for (int32_t e = 0; e < count_; e++)
            if (e != entry) {
                uint32_t i = _required_hash(entries_[e].rec) & (slot_count_ - 1);
                while (slots_[i])
                    i = (i + 1) & (slot_count_ - 1);
                slots_[i] = e + 1;
            }
    }
    uint32_t i = _required_hash(entries_[entry].rec) & (slot_count_ - 1);
    while (slots_[i])
        i = (i + 1) & (slot_count_ - 1);
    slots_[i] = entry + 1;
    return true;
}

int32_t required_tracker::enter_entry(void *rec, const api_struct_info *info)
{
    if (failed_ || !rec) return -1;
    int32_t e = find(rec);
    if (e >= 0) return e;
    if (count_ == capacity_) {
        int32_t cap = capacity_ ? 2 * capacity_ : 8;
        auto *grown = static_cast<required_entry *>(
            nb_realloc(&req_->mem, entries_, static_cast<size_t>(cap) * sizeof(required_entry)));
        if (!grown) {
            nomem();
            return -1;
        }
        entries_ = grown;
        capacity_ = cap;
    }
    e = count_++;
    entries_[e] = {rec, info, 0, nullptr};
    if (!index_entry(e)) {
        nomem();
        return -1;
    }
    return e;
}

void required_tracker::mark_entry(int32_t entry, int32_t index)
{
    if (index < 0) return;
    required_entry &e = entries_[entry];
    if (index < 64) {
        e.word |= uint64_t{1} << index;
        return;
    }
    if (!e.more) {
        size_t words = (static_cast<size_t>(e.info->field_count) + 63) / 64;
        e.more = static_cast<uint64_t *>(nb_malloc0(&req_->mem, words * sizeof(uint64_t)));
        if (!e.more) {
            nomem();
            return;
        }
    }
    e.more[(index - 64) / 64] |= uint64_t{1} << ((index - 64) % 64);
}

void required_tracker::moved(const void *old_base, const void *new_base, size_t bytes)
{
    if (!count_ || old_base == new_base) return;
    auto *from = static_cast<const char *>(old_base);
    bool any = false;
    for (int32_t e = 0; e < count_; e++) {
        auto *at = static_cast<const char *>(entries_[e].rec);
        if (at >= from && at < from + bytes) {
            entries_[e].rec = static_cast<const char *>(new_base) + (at - from);
            any = true;
        }
    }
    last_rec_ = nullptr;
    if (!any) return;
    memset(slots_, 0, slot_count_ * sizeof(int32_t));
    for (int32_t e = 0; e < count_; e++) {
        uint32_t i = _required_hash(entries_[e].rec) & (slot_count_ - 1);
        while (slots_[i])
            i = (i + 1) & (slot_count_ - 1);
        slots_[i] = e + 1;
    }
}

// False after reporting the first required field missing in rec or below.
bool required_tracker::walk(const void *rec, const api_struct_info *info, int depth)
{
    if (depth > kRequiredMaxDepth) return true;
    if (has_required(info)) {
        int32_t e = find(rec);
        for (int32_t i = 0; i < info->field_count; i++) {
            if (!field_required(info, i)) continue;
            bool came = false;
            if (e >= 0) {
                const required_entry &r = entries_[e];
                came = i < 64 ? (r.word >> i) & 1
                              : r.more && ((r.more[(i - 64) / 64] >> ((i - 64) % 64)) & 1);
            }
            if (came) continue;
            const char *name = info->fields[i].name ? info->fields[i].name : "";
            size_t n = strlen(name) + sizeof " missing.";
            auto *msg = static_cast<char *>(nb_malloc(&req_->mem, n));
            if (!msg) {
                nomem();
                return false;
            }
            g_snprintf(msg, n, "%s missing.", name);
            req_->api_error = API_ERR_INVALID_ARGS;
            req_->error_msg = msg;
            return false;
        }
    }
    for (int32_t i = 0; i < info->field_count; i++) {
        const api_field_info &f = info->fields[i];
        if (type_code(f.type) != API_TYPE_STRUCT || !f.ref) continue;
        void *p = field_ptr(rec, f.offset);
        if (!p || p == API_EMPTY_ARRAY) continue;
        const auto *ref = static_cast<const api_struct_info *>(f.ref);
        if (!follows_count(info, i)) {
            if (!walk(p, ref, depth + 1)) return false;
            continue;
        }
        int32_t n = field_get<int32_t>(rec, info->fields[i - 1].offset);
        for (int32_t k = 0; k < n; k++)
            if (!walk(static_cast<const char *>(p) + static_cast<size_t>(k) * ref->size, ref,
                      depth + 1))
                return false;
    }
    return true;
}

void required_tracker::check()
{
    if (req_->api_error != API_ERR_NONE || failed_ || !top_ || !top_info_) return;
    // Without a record that has a required field, nothing can be missing:
    // every record a decoder makes is entered, and the top one at the start.
    if (!count_) return;
    walk(top_, top_info_, 0);
}

required_scope::required_scope(apireq *req, void *top, const api_struct_info *info)
    : own_(req, top, info), prev_(tl_required)
{
    outer_ = !prev_ || prev_->top() != top;
    current_ = outer_ ? &own_ : prev_;
    if (outer_) {
        tl_required = &own_;
        if (info) own_.enter(top, info);
    }
}

required_scope::~required_scope()
{
    if (outer_) tl_required = prev_;
}

void required_scope::finish()
{
    if (outer_) own_.check();
}

} // namespace apiutil
