// The image's trailing checksum: reflected CRC-32 (0xEDB88320), initial value
// all ones, no final inversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tools {

uint32_t image_crc32(const uint8_t* data, size_t size);

}  // namespace tools
