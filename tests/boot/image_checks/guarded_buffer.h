// A writable buffer that ends flush against a PROT_NONE page, so a read or
// write past its end faults at once.
#pragma once

#include <cstddef>
#include <cstdint>

class guarded_buffer {
 public:
  explicit guarded_buffer(size_t size);
  ~guarded_buffer();
  guarded_buffer(const guarded_buffer&) = delete;
  guarded_buffer& operator=(const guarded_buffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
