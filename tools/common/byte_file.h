// Whole-file reads (writes: output_files.h), and little-endian access to byte buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/tool_error.h"

namespace tools {

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string& path);

// Bounds-checked little-endian reads and writes; a short buffer is an error,
// never a read past its end.
template <typename T>
T load_le(const uint8_t* data, size_t size, uint64_t offset) {
  if (offset > size || size - offset < sizeof(T)) {
    fail("read of %zu bytes at 0x%llx past the end (0x%zx bytes)", sizeof(T),
         static_cast<unsigned long long>(offset), size);
  }
  T value;
  std::memcpy(&value, data + offset, sizeof(T));
  return value;
}
template <typename T>
T load_le(const bytes& data, uint64_t offset) {
  return load_le<T>(data.data(), data.size(), offset);
}
template <typename T>
void store_le(bytes& data, uint64_t offset, T value) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) {
    fail("write of %zu bytes at 0x%llx past the end (0x%zx bytes)", sizeof(T),
         static_cast<unsigned long long>(offset), data.size());
  }
  std::memcpy(data.data() + offset, &value, sizeof(T));
}

inline uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace tools
