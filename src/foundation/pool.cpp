// Tracked memory pool: every block a request allocates is its own heap
// allocation linked into the pool, so the whole request can be released in
// one call and writes past either end of a block are noticed.  A pool has no
// lock; it belongs to whichever thread holds its request.
//
// Blocks of kPoolMapMin bytes and more (bodies, large answers) are mappings
// of their own, taken from the system and given back to it at release: the
// heap would keep their pages after a burst, and a heap block is resident
// wherever it was wiped.  A fresh mapping is zero without being touched, so
// only the pages that held bytes ever become resident.  The mappings are
// listed process-wide under a lock, which only the large blocks take.
#include "foundation/common.h"
#include "foundation/foundation.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" API_EXPORT const char nb_empty_string[] = "";

namespace apiutil
{
namespace
{

static_assert(sizeof(void *) != 8 || kBlockHeader == 16,
              "a 64-bit block header must keep data 16-byte aligned");

// Blocks whose data is this large or larger are mappings of their own.
constexpr size_t kPoolMapMin = 256 * 1024;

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

// ---- mapped blocks ---------------------------------------------------------

// The mappings that hold blocks, by their start (the block header) to their
// length.  A block's own size word cannot be trusted once its guard is
// damaged, and a mapping handed to free(), or a heap block to munmap(), would
// wreck the heap; so whether a block is mapped, and how long its mapping is,
// is looked up here.  The lock is a leaf: nothing is called under it but the
// table's own functions.
pthread_mutex_t g_pool_maps_lock = PTHREAD_MUTEX_INITIALIZER;
GHashTable *g_pool_maps; // nbmem_block * -> mapping length

// Asked each time: only large blocks need it, and the C library answers it
// from what the kernel passed at the start.
size_t _pool_page_size()
{
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
}

// Bytes rounded up to whole pages.
size_t _pool_pages(size_t bytes)
{
    size_t page = _pool_page_size();
    return (bytes + page - 1) / page * page;
}

// The length of a mapping for a block of size data bytes.
size_t _pool_map_length(size_t size)
{
    return _pool_pages(kBlockHeader + size + kBlockTrailer);
}

void _pool_maps_set(nbmem_block *b, size_t length)
{
    pthread_mutex_lock(&g_pool_maps_lock);
    if (!g_pool_maps) g_pool_maps = g_hash_table_new(g_direct_hash, g_direct_equal);
    g_hash_table_insert(g_pool_maps, b, GSIZE_TO_POINTER(length));
    pthread_mutex_unlock(&g_pool_maps_lock);
}

// The length of the mapping that starts at b, taken off the list when take
// is set; 0 when b starts no mapping (a heap block).
size_t _pool_maps_find(nbmem_block *b, bool take)
{
    pthread_mutex_lock(&g_pool_maps_lock);
    size_t length = 0;
    if (g_pool_maps) {
        length = GPOINTER_TO_SIZE(g_hash_table_lookup(g_pool_maps, b));
        if (length && take) g_hash_table_remove(g_pool_maps, b);
    }
    pthread_mutex_unlock(&g_pool_maps_lock);
    return length;
}

// Whether b may be a mapped block, and then its mapping's length.  Heap
// blocks are always smaller than kPoolMapMin, so an intact small block needs
// no look-up; a damaged guard means the size word may lie.
size_t _pool_mapping_of(nbmem_block *b, bool take)
{
    if (b->guard == kGuardLive && b->size < kPoolMapMin) return 0;
    return _pool_maps_find(b, take);
}

nbmem_block *_pool_map_new(size_t size)
{
    size_t length = _pool_map_length(size);
    void *m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto *b = static_cast<nbmem_block *>(m);
    _pool_maps_set(b, length);
    return b;
}

// Gives a mapping back: its pages go with it, so nothing of the block stays
// resident or readable.  Wiping it first would only make every untouched
// page resident on its way out.
void _pool_map_release(nbmem_block *b, size_t length)
{
    munmap(b, length);
}

// Resizes a mapped block for size data bytes, in place when its pages
// suffice.  A growth reserves half again the old mapping, so that a buffer
// growing by small steps is not remapped at each one; the reserve costs
// address space, not memory, until it is written.  A shrink gives every page
// beyond the new size back, so a buffer cut to its bytes holds no more than
// them.  Null, with the block untouched, when the system refuses.
nbmem_block *_pool_map_resize(nbmem_block *b, size_t length, size_t size)
{
    const size_t need = _pool_map_length(size);
    const bool grows = size > b->size;
    if (need == length || (grows && need < length)) return b;
    size_t want = need;
    if (grows) {
        size_t reserve = _pool_pages(length + length / 2);
        if (reserve > want) want = reserve;
    }
    // Off the list while it moves: once mremap has given the old range up,
    // another thread may map it and list it for itself.
    _pool_maps_find(b, true);
    void *m = mremap(b, length, want, MREMAP_MAYMOVE);
    if (m == MAP_FAILED && want != need) {
        want = need;
        m = mremap(b, length, want, MREMAP_MAYMOVE);
    }
    if (m == MAP_FAILED) {
        _pool_maps_set(b, length);
        return nullptr;
    }
    auto *moved = static_cast<nbmem_block *>(m);
    _pool_maps_set(moved, want);
    return moved;
}

// ---- blocks ----------------------------------------------------------------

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
    nbmem_block *b;
    if (size >= kPoolMapMin)
        b = _pool_map_new(size); // zero already, untouched
    else
        b = static_cast<nbmem_block *>(zero ? calloc(1, total) : malloc(total));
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
// A mapped block goes back to the system instead.
void _pool_release(nbmem_block *b, bool size_trusted)
{
    if (size_t length = _pool_mapping_of(b, true)) {
        _pool_map_release(b, length);
        return;
    }
    size_t wipe = kBlockHeader + (size_trusted ? b->size + kBlockTrailer : 0);
    explicit_bzero(b, wipe);
    // Left behind so a use after release shows a recognisable pattern.
    *static_cast<volatile uint32_t *>(&b->guard) = kGuardReleased;
    free(b);
}

// Gives a block back without wiping it, as a resize or a single release does.
void _pool_drop(nbmem_block *b)
{
    if (size_t length = _pool_mapping_of(b, true)) {
        _pool_map_release(b, length);
        return;
    }
    b->guard = kGuardReleased;
    free(b);
}

// How many data bytes of b surely lie in its allocation, whatever its size
// word says: what a move to another kind of block may copy.
size_t _pool_data_room(nbmem_block *b, size_t mapping)
{
    size_t room = mapping ? mapping : malloc_usable_size(b);
    return room > kBlockHeader + kBlockTrailer ? room - kBlockHeader - kBlockTrailer : 0;
}

// Resizes block b (whose mapping is mapping bytes long, 0 for a heap block)
// to size data bytes, moving it between the heap and a mapping of its own
// when it crosses kPoolMapMin.  The header (next included) and the data up
// to the smaller size go with it; the caller rewrites size and trailer.
// Null, with b untouched, when the system refuses.
nbmem_block *_pool_resize(nbmem_block *b, size_t mapping, size_t size)
{
    const bool map = size >= kPoolMapMin;
    if (mapping && map) return _pool_map_resize(b, mapping, size);
    if (!mapping && !map)
        return static_cast<nbmem_block *>(realloc(b, kBlockHeader + size + kBlockTrailer));
    nbmem_block *nb = map ? _pool_map_new(size)
                          : static_cast<nbmem_block *>(malloc(kBlockHeader + size + kBlockTrailer));
    if (!nb) return nullptr;
    size_t keep = b->size < size ? b->size : size;
    size_t room = _pool_data_room(b, mapping);
    if (keep > room) keep = room;
    memcpy(nb, b, kBlockHeader);
    memcpy(_pool_data(nb), _pool_data(b), keep);
    if (mapping) {
        _pool_maps_find(b, true);
        _pool_map_release(b, mapping);
    } else {
        free(b);
    }
    return nb;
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
        _pool_drop(b);
        mem->failures++;
        return nullptr;
    }

    if (!_pool_size_fits(size)) {
        mem->failures++;
        return nullptr;
    }
    // On refusal the old block stays valid and in place; callers such as the
    // response buffer keep using it.
    nbmem_block *nb = _pool_resize(b, _pool_mapping_of(b, false), size);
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
