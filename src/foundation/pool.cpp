// Tracked memory pool: every block a request allocates is its own heap
// allocation linked into the pool, so the whole request can be released in
// one call and writes past either end of a block are noticed.  A pool has no
// lock; it belongs to whichever thread holds its request.
#include "foundation/common.h"
#include "foundation/foundation.h"

#include <cstdlib>
#include <cstring>
#include <sys/types.h>

extern "C" API_EXPORT const char nb_empty_string[] = "";

namespace apiutil
{
namespace
{

static_assert(sizeof(void *) != 8 || kBlockHeader == 16,
              "a 64-bit block header must keep data 16-byte aligned");

// Which walk found a damaged block; each reports it in its own words.
enum class _pool_walker { realloc, done, check };

inline char *_pool_data(nbmem_block *b)
{
    return reinterpret_cast<char *>(b) + kBlockHeader;
}

inline void _pool_write_trailer(nbmem_block *b)
{
    unsigned char *t = reinterpret_cast<unsigned char *>(_pool_data(b)) + b->size;
    t[0] = kTrailer0;
    t[1] = kTrailer1;
}

// The size word lives in the header and cannot exceed 32 bits; anything
// larger is treated as a refusal of the heap.
inline bool _pool_size_fits(size_t size)
{
    return size <= UINT32_MAX && size <= SIZE_MAX - kBlockHeader - kBlockTrailer;
}

// Checks one block's guard and trailer, counting and logging each damage.
// Returns whether the guard was intact: a damaged guard means the size word
// in front of it may be damaged too, so the trailer it points to is not read
// (it may lie outside the allocation) and the caller must not trust the size.
bool _pool_check_block(nbmem *mem, nbmem_block *b, _pool_walker who)
{
    char *data = _pool_data(b);
    if (b->guard != kGuardLive) {
        mem->failures++;
        if (who == _pool_walker::realloc)
            g_log(nullptr, kLogInternal, "%snbmem pre corruption: %p %08x != %08x", kLogPrefix,
                  static_cast<void *>(data), b->guard, kGuardLive);
        else
            g_log(nullptr, kLogInternal, "%snbmem pre corruption: %p", kLogPrefix,
                  static_cast<void *>(data));
        return false;
    }
    unsigned char *t = reinterpret_cast<unsigned char *>(data) + b->size;
    if (t[0] != kTrailer0 || t[1] != kTrailer1) {
        mem->failures++;
        switch (who) {
        case _pool_walker::realloc:
            g_log(nullptr, kLogInternal, "%snbmem corruption: %p+%u 0x%02x != 0x%02x", kLogPrefix,
                  static_cast<void *>(data), b->size, t[0], kTrailer0);
            break;
        case _pool_walker::done:
            g_log(nullptr, kLogInternal, "%snbmem corruption: %p", kLogPrefix,
                  static_cast<void *>(t));
            break;
        case _pool_walker::check:
            g_log(nullptr, kLogInternal, "%snbmem corruption: %p 0x%02x 0x%02x ", kLogPrefix,
                  static_cast<void *>(t), t[0], t[1]);
            break;
        }
    }
    return true;
}

void _pool_trace_zero(const nbmem *mem)
{
    if (debug_on(kTracePool))
        g_log(nullptr, kLogMessage, "%snb_malloc: %i size: %zd\n", kLogPrefix, mem->allocs,
              static_cast<ssize_t>(0));
}

void *_pool_alloc(nbmem *mem, size_t size, bool zero)
{
    if (size == 0) {
        _pool_trace_zero(mem);
        return nullptr;
    }
    if (!_pool_size_fits(size)) {
        mem->failures++;
        return nullptr;
    }
    size_t total = kBlockHeader + size + kBlockTrailer;
    auto *b = static_cast<nbmem_block *>(zero ? calloc(1, total) : malloc(total));
    if (!b) {
        mem->failures++;
        return nullptr;
    }
    b->next = mem->head;
    b->size = static_cast<uint32_t>(size);
    b->guard = kGuardLive;
    _pool_write_trailer(b);
    mem->head = b;
    // A long-lived pool may count past 2^31 allocations; the counter wraps
    // instead of overflowing.
    mem->allocs = static_cast<int32_t>(static_cast<uint32_t>(mem->allocs) + 1u);
    return _pool_data(b);
}

// Gives a block back to the heap.  Only the bytes known to be allocated are
// wiped: the header always, data and trailer only when the size is trusted.
void _pool_release(nbmem_block *b, bool size_trusted)
{
    size_t wipe = kBlockHeader + (size_trusted ? b->size + kBlockTrailer : 0);
    explicit_bzero(b, wipe);
    // Left behind so a use after release shows a recognisable pattern.
    *static_cast<volatile uint32_t *>(&b->guard) = kGuardReleased;
    free(b);
}

} // namespace

bool nbmem_find_block(const nbmem *mem, const void *p, char **data, size_t *size)
{
    auto *addr = static_cast<const char *>(p);
    for (nbmem_block *b = mem->head; b; b = b->next) {
        if (b->guard != kGuardLive) continue;
        char *d = _pool_data(b);
        if (addr >= d && addr < d + b->size) {
            *data = d;
            *size = b->size;
            return true;
        }
    }
    return false;
}

} // namespace apiutil

using namespace apiutil;

extern "C" {

void nbmem_init(nbmem *mem)
{
    mem->allocs = 0;
    mem->head = nullptr;
    mem->failures = 0;
}

nbmem *nbmem_new(void)
{
    return static_cast<nbmem *>(calloc(1, sizeof(nbmem)));
}

void nbmem_done(nbmem *mem)
{
    nbmem_block *b = mem->head;
    while (b) {
        nbmem_block *next = b->next;
        bool trusted = _pool_check_block(mem, b, _pool_walker::done);
        _pool_release(b, trusted);
        b = next;
    }
    mem->head = nullptr;
    mem->allocs = 0;
}

void nbmem_free(nbmem *mem)
{
    nbmem_done(mem);
    free(mem);
}

uint32_t nbmem_check(nbmem *mem)
{
    for (nbmem_block *b = mem->head; b; b = b->next)
        _pool_check_block(mem, b, _pool_walker::check);
    return mem->failures;
}

void *nb_malloc(nbmem *mem, size_t size)
{
    return _pool_alloc(mem, size, false);
}

void *nb_malloc0(nbmem *mem, size_t size)
{
    return _pool_alloc(mem, size, true);
}

char *nb_strdup(nbmem *mem, const char *text)
{
    if (!text) return nullptr;
    if (!*text) return empty_text();
    size_t len = strlen(text);
    auto *copy = static_cast<char *>(_pool_alloc(mem, len + 1, false));
    if (copy) memcpy(copy, text, len + 1);
    return copy;
}

void *nb_realloc(nbmem *mem, void *p, size_t size)
{
    if (!p || p == nb_empty_string || p == API_EMPTY_ARRAY) return _pool_alloc(mem, size, true);

    nbmem_block *prev = nullptr;
    nbmem_block *b = mem->head;
    for (; b; prev = b, b = b->next) {
        _pool_check_block(mem, b, _pool_walker::realloc);
        if (_pool_data(b) == p) break;
    }
    if (!b) {
        // A piece carved out of a larger block (the JSON decoder's texts,
        // boxed values and short arrays): a new size moves it to a block of
        // its own, taking what lies between it and its block's end; the old
        // piece stays with its block until the pool is released.
        char *data;
        size_t block_size;
        if (size > 0 && nbmem_find_block(mem, p, &data, &block_size)) {
            size_t offset = static_cast<size_t>(static_cast<char *>(p) - data);
            size_t keep = block_size - offset < size ? block_size - offset : size;
            auto *moved = static_cast<char *>(_pool_alloc(mem, size, false));
            if (moved) memcpy(moved, p, keep);
            return moved;
        }
        // Never handed to the heap: it was not ours to give back.
        if (debug_on(kTracePool))
            g_log(nullptr, kLogMessage, "%snb_realloc: %i %p not found size: %zd\n", kLogPrefix,
                  mem->allocs, p, static_cast<ssize_t>(size));
        return nullptr;
    }

    if (size == 0) {
        if (prev)
            prev->next = b->next;
        else
            mem->head = b->next;
        b->guard = kGuardReleased;
        free(b);
        mem->failures++;
        return nullptr;
    }

    if (!_pool_size_fits(size)) {
        mem->failures++;
        return nullptr;
    }
    // On refusal the old block stays valid and in place; callers such as the
    // response buffer keep using it.
    auto *nb = static_cast<nbmem_block *>(realloc(b, kBlockHeader + size + kBlockTrailer));
    if (!nb) {
        mem->failures++;
        return nullptr;
    }
    nb->size = static_cast<uint32_t>(size);
    _pool_write_trailer(nb);
    if (prev) {
        prev->next = nb->next;
        nb->next = mem->head;
    }
    mem->head = nb;
    return _pool_data(nb);
}

void nb_free(nbmem *mem, void *p)
{
    if (p == nb_empty_string) return;
    nb_realloc(mem, p, 0);
}

} // extern "C"
