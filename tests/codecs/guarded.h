// Parser input placed at the very end of a mapping, followed by a page that
// may not be touched, so that a parser reading one byte past the text's NUL
// faults at once instead of reading stale memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

class guarded_text
{
  public:
    // Copies text and a NUL so that the NUL is the last readable byte.
    explicit guarded_text(std::string_view text)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t data_pages = (text.size() + 1 + page - 1) / page;
        size_ = (data_pages + 1) * page;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            map_ = nullptr;
            return;
        }
        map_ = static_cast<char *>(m);
        mprotect(map_ + data_pages * page, page, PROT_NONE);
        text_ = map_ + data_pages * page - text.size() - 1;
        memcpy(text_, text.data(), text.size());
        text_[text.size()] = '\0';
        len_ = text.size();
    }
    guarded_text(const guarded_text &) = delete;
    guarded_text &operator=(const guarded_text &) = delete;
    ~guarded_text()
    {
        if (map_) munmap(map_, size_);
    }

    // Writable: parsers decode in place.
    char *data() { return text_; }
    size_t size() const { return len_; }
    // Offset of a position inside the text.
    long offset(const char *p) const { return static_cast<long>(p - text_); }

  private:
    char *map_ = nullptr;
    char *text_ = nullptr;
    size_t size_ = 0;
    size_t len_ = 0;
};
