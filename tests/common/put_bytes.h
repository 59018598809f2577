// Writes fixed-width values into a byte vector at a given offset, growing it
// as needed: how the fixtures lay out ELF headers, frames and tables.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

template <typename T>
inline void put(std::vector<uint8_t>& v, size_t at, T value) {
  if (v.size() < at + sizeof value) v.resize(at + sizeof value);
  memcpy(v.data() + at, &value, sizeof value);
}
