// Test memory with an inaccessible page right behind it, so a read or write
// past the end faults at once instead of passing unseen. Header-only and
// free of GoogleTest, so the fuzz targets can use it too.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Where guarded_memory puts its bytes.
struct guarded_layout {
  // 0: the last byte sits right before the guard page. Otherwise the first
  // byte is aligned to this (a power of two; a page at least) and the guard
  // page follows the size rounded up to whole pages.
  size_t align = 0;
  // MAP_32BIT: for addresses that must fit in 32 bits.
  bool below_4g = false;
};

class guarded_memory {
 public:
  explicit guarded_memory(size_t size, guarded_layout layout = {}) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (size + page - 1) / page * page;
    const size_t align = layout.align > page ? layout.align : page;
    // Room to slide the start up to the alignment; a page start needs none.
    map_size_ = body + page + (layout.align ? align - page : 0);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (layout.below_4g ? MAP_32BIT : 0);
    void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (m == MAP_FAILED) abort();
    map_ = static_cast<uint8_t*>(m);
    uint8_t* start = map_;
    if (layout.align) {
      uintptr_t a = (reinterpret_cast<uintptr_t>(map_) + align - 1) & ~(uintptr_t{align} - 1);
      start = reinterpret_cast<uint8_t*>(a);
    }
    if (mprotect(start + body, page, PROT_NONE) != 0) abort();
    data_ = layout.align ? start : start + body - size;
  }
  ~guarded_memory() { munmap(map_, map_size_); }
  guarded_memory(const guarded_memory&) = delete;
  guarded_memory& operator=(const guarded_memory&) = delete;

  uint8_t* data() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }
  size_t size() const { return size_; }
  // One past the last usable byte (the guard page's first byte when the
  // bytes end at the guard).
  uint8_t* end() const { return data_ + size_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(data_); }

 private:
  uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
