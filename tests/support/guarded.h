// Input placed at the very end of a readable mapping, followed by a page
// that may not be touched, so that a parser reading one byte too far faults
// at once instead of reading stale memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace apiutil_test
{

class guarded
{
  public:
    // Copies bytes so that their last one is the last readable byte; with
    // nul, a NUL follows them and is the last readable byte instead.
    enum terminator { bare, nul };
    explicit guarded(std::string_view bytes, terminator end = bare)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t total = bytes.size() + (end == nul ? 1 : 0);
        size_t data_pages = (total + page - 1) / page + 1;
        size_ = (data_pages + 1) * page;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        map_ = static_cast<char *>(m);
        mprotect(map_ + data_pages * page, page, PROT_NONE);
        data_ = map_ + data_pages * page - total;
        memcpy(data_, bytes.data(), bytes.size());
        if (end == nul) data_[bytes.size()] = '\0';
        len_ = bytes.size();
    }
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;
    ~guarded()
    {
        if (map_) munmap(map_, size_);
    }

    // Writable: parsers decode in place.  Null when the mapping failed.
    char *data() const { return data_; }
    size_t size() const { return len_; }
    // Offset of a position inside the bytes.
    long offset(const char *p) const { return static_cast<long>(p - data_); }

  private:
    char *map_ = nullptr;
    char *data_ = nullptr;
    size_t size_ = 0;
    size_t len_ = 0;
};

// A text and its NUL, the NUL last: what the in-place parsers take.
class guarded_text : public guarded
{
  public:
    explicit guarded_text(std::string_view text) : guarded(text, nul) {}
};

} // namespace apiutil_test
