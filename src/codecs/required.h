// Which fields a decoding brought, so that a field flagged
// API_FIELD_REQUIRED that did not come is refused ("%s missing.",
// API_ERR_INVALID_ARGS) in every format.  One record may be filled by several
// decoder calls (the options text, then the body), so presence is kept for
// the whole decoding of a record, from the outermost scope opened for it to
// that scope's end, where the records reached from it are checked.  Kept on
// the stack of the thread that decodes; every block comes from the request's
// pool.  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <cstdint>

namespace apiutil
{

struct required_entry;

// What one decoding of a record brought.  Only records whose descriptor has a
// field flagged API_FIELD_REQUIRED get an entry; decodings of the others cost
// a look-up in a small cache.
class required_tracker
{
  public:
    required_tracker(apireq *req, void *top, const api_struct_info *info);

    // The entry of rec (made on first use), or -1 when info has no required
    // field.  Entries are found by the record's address.  Inline up to the
    // look-up in the cache, which answers for most records.
    int32_t enter(void *rec, const api_struct_info *info)
    {
        if (!has_required(info)) return -1;
        return enter_entry(rec, info);
    }
    // Field index of the record of entry arrived.
    void mark(int32_t entry, int32_t index)
    {
        if (entry >= 0) mark_entry(entry, index);
    }
    // enter and mark, remembering the last record for a run of its fields.
    void note(void *rec, const api_struct_info *info, int32_t index)
    {
        if (rec != last_rec_) {
            last_entry_ = enter(rec, info);
            last_rec_ = rec;
        }
        mark(last_entry_, index);
    }
    // The bytes of an array moved from old_base to new_base (records in it
    // keep what they brought).
    void moved(const void *old_base, const void *new_base, size_t bytes);
    // Records "%s missing." for the first required field that did not come,
    // in the top record or any record reached from it, unless the request
    // already carries an error.
    void check();

    void *top() const { return top_; }

  private:
    static constexpr int kCacheSlots = 8;
    static int cache_slot(const api_struct_info *info)
    {
        auto v = reinterpret_cast<uintptr_t>(info);
        return static_cast<int>((v >> 4 ^ v >> 9) & (kCacheSlots - 1));
    }
    bool has_required(const api_struct_info *info)
    {
        int slot = cache_slot(info);
        if (cache_info_[slot] == info) return cache_has_[slot];
        return scan(info, slot);
    }
    bool scan(const api_struct_info *info, int slot);
    int32_t enter_entry(void *rec, const api_struct_info *info);
    void mark_entry(int32_t entry, int32_t index);
    int32_t find(const void *rec) const;
    bool index_entry(int32_t entry);
    bool walk(const void *rec, const api_struct_info *info, int depth);
    void nomem();

    apireq *req_;
    void *top_;
    const api_struct_info *top_info_;
    required_entry *entries_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    int32_t *slots_ = nullptr; // entry + 1 by address; 0 is empty
    uint32_t slot_count_ = 0;  // a power of two
    bool failed_ = false;
    // Descriptors looked at lately and whether they have a required field.
    const api_struct_info *cache_info_[kCacheSlots] = {};
    bool cache_has_[kCacheSlots] = {};
    const void *last_rec_ = nullptr;
    int32_t last_entry_ = -1;
};

// The decoding of one record (top, described by info): the outermost scope
// for a record on this thread owns its tracker and checks it in finish();
// a scope opened for the same record inside it (a decoder called by
// api_parse_request) shares the outer one's and checks nothing.
class required_scope
{
  public:
    required_scope(apireq *req, void *top, const api_struct_info *info);
    ~required_scope();
    required_scope(const required_scope &) = delete;
    required_scope &operator=(const required_scope &) = delete;

    required_tracker *tracker() const { return current_; }
    // Once decoding is done: the outermost scope checks what came.
    void finish();

  private:
    required_tracker own_;
    required_tracker *current_;
    required_tracker *prev_;
    bool outer_;
};

} // namespace apiutil
