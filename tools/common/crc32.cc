/*
 * Computes the image checksum one byte at a time through a 256-entry table built at compile time.
 */
#include "tools/common/crc32.h"

#include <array>

namespace tools {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto crc_table = make_table();

}  // namespace

// Empty input returns 0xFFFFFFFF, the untouched initial value.
uint32_t image_crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = crc_table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

}  // namespace tools
