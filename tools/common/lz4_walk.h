// A walker over the LZ4 legacy frames of a payload: it follows the chunks the
// way the image's unpacker does and the sequences inside each block, without
// decoding, to summarise the frame and to measure how far the decoder's
// writes run ahead of its reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tools {

struct lz4_chunk_info {
  uint64_t size_word_offset;  // offset of the chunk's u32 size in the payload
  uint32_t compressed_size;   // the size word
  uint32_t decoded_size;      // bytes the block decodes to
  uint32_t sequences;
};

struct lz4_frame_summary {
  std::vector<lz4_chunk_info> chunks;
  uint32_t trailing_size = 0;  // last u32 of the payload
  uint64_t decoded_total = 0;
  uint32_t repeated_magics = 0;
  // Largest (bytes written - bytes of payload consumed) at any point of the
  // decoding; the consumed count includes the frame magic and size words.
  int64_t max_write_lead = 0;
};

// Walks the payload (frame magic ... trailing size word). Any inconsistency
// (bad magic, malformed block, a size word that disagrees with what its block
// consumed, decoded total != trailing size) is a tool_error.
lz4_frame_summary walk_lz4_legacy_frame(const uint8_t* payload, size_t size);

}  // namespace tools
