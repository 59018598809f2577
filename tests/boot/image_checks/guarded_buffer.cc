/*
 * Maps the size rounded up to whole pages plus one more page, takes all access from that last page
 * and places the data to end where it begins.
 */
#include "tests/boot/image_checks/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

guarded_buffer::guarded_buffer(size_t size) : size_(size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, size 5000 gives body 8192 and data at offset 3192.
  const size_t body = (size + page - 1) / page * page;
  map_size_ = body + page;
  void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) std::abort();
  map_ = static_cast<uint8_t*>(m);
  if (mprotect(map_ + body, page, PROT_NONE) != 0) std::abort();
  data_ = map_ + body - size;
}

guarded_buffer::~guarded_buffer() { munmap(map_, map_size_); }
