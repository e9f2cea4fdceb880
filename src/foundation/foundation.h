// Internals of the foundation units that neighbours need: the pool's block
// header (so a data pointer can be traced back to its block), and buffer
// helpers that report a refused heap on a request instead of failing
// silently.  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <cstdint>

// Header in front of every pool block's data.  On a 64-bit host it is 16
// bytes (pointer, two 32-bit words), so data stays 16-byte aligned; on the
// 32-bit target it is three words and data is 4-byte aligned.
struct nbmem_block {
    nbmem_block *next; // older block, null for the last
    uint32_t size;     // data bytes the caller asked for
    uint32_t guard;    // kGuardLive while the block is live
};

namespace apiutil
{

inline constexpr uint32_t kGuardLive = 0xCAFEBABEu;
inline constexpr uint32_t kGuardReleased = 0x15C105EDu;
inline constexpr unsigned char kTrailer0 = 0x78; // 'x'
inline constexpr unsigned char kTrailer1 = 0x00;
inline constexpr size_t kBlockHeader = sizeof(nbmem_block);
inline constexpr size_t kBlockTrailer = 2;

// The live block of the pool whose data range holds p: its data start and
// size.  False when p lies in no live block (a literal, another pool, a block
// whose guard is damaged).  Walks the list without checking or logging.
bool nbmem_find_block(const nbmem *mem, const void *p, char **data, size_t *size);

// buf_init / buf_make_room that mark the request API_ERR_NOMEM when the heap
// refuses; the buffer is then left as it was (all null after buf_init).
char *buf_init_req(apireq *req, buf *b, size_t size);
bool buf_make_room_req(apireq *req, buf *b, int32_t n);

} // namespace apiutil
