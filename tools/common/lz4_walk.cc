/*
 * Checks an LZ4 legacy payload and measures its decoding without producing output.
 * walk_lz4_legacy_frame steps from chunk to chunk and hands each block to walk_block, which keeps
 * only a read position and a written count. The decoded total and the maximum lead carry over from
 * block to block, so the lead is measured over the whole payload, which is what sizing an in-place
 * decode needs.
 */
#include "tools/common/lz4_walk.h"

#include <algorithm>

#include "boot/abi/payload.h"
#include "tools/common/byte_file.h"

namespace tools {
namespace {

// LZ4 block format: the last five bytes are literals, the last match starts
// at least twelve bytes before the end.
constexpr uint32_t min_match = 4;

struct block_walk {
  uint64_t consumed = 0;
  uint32_t sequences = 0;
};

// Walks one block of exactly n decoded bytes starting at in[pos], input
// bounded by limit. base_written / base_read: totals before this block.
block_walk walk_block(const uint8_t* in, uint64_t pos, uint64_t limit, uint32_t n,
                      uint64_t base_written, int64_t& max_lead) {
  block_walk result;
  uint64_t r = pos;
  uint64_t w = 0;
  // Input is claimed here before in[] is touched; r never passes limit, so the subtraction cannot
  // wrap.
  auto take = [&](uint64_t count) {
    if (count > limit - r) fail("LZ4 block at 0x%llx runs past the payload", (unsigned long long)pos);
    r += count;
  };
  // r counts from the payload start. In a first block at 8, token 0x1f, one literal, the two
  // offset bytes and an extension byte of 200 bring r to 13 and w to 1 + 15 + 200 + 4 = 220, a
  // lead of 207.
  auto note = [&]() {
    int64_t lead = static_cast<int64_t>(base_written + w) - static_cast<int64_t>(r);
    max_lead = std::max(max_lead, lead);
  };
  // A byte of 255 means another follows: 15 with bytes 255 and 10 gives 280.
  auto length_ext = [&](uint64_t length) {
    for (;;) {
      take(1);
      uint8_t b = in[r - 1];
      length += b;
      if (b != 255) return length;
    }
  };
  if (n == 0) fail("LZ4 chunk at 0x%llx decodes to nothing", (unsigned long long)pos);
  for (;;) {
    take(1);
    uint8_t token = in[r - 1];
    uint64_t literals = token >> 4;
    if (literals == 15) literals = length_ext(literals);
    if (literals > n - w) fail("LZ4 block at 0x%llx: literals run past its output", (unsigned long long)pos);
    take(literals);
    w += literals;
    ++result.sequences;
    note();
    // The last sequence has literals only, so a full output ends the block before an offset is
    // read.
    if (w == n) break;
    take(2);
    uint32_t offset = in[r - 2] | (in[r - 1] << 8);
    if (offset == 0 || offset > w)
      fail("LZ4 block at 0x%llx: match offset %u outside the block", (unsigned long long)pos, offset);
    uint64_t match = token & 15;
    if (match == 15) match = length_ext(match);
    match += min_match;
    if (match > n - w) fail("LZ4 block at 0x%llx: match runs past its output", (unsigned long long)pos);
    w += match;
    note();
    if (w == n) fail("LZ4 block at 0x%llx ends in a match", (unsigned long long)pos);
  }
  result.consumed = r - pos;
  return result;
}

}  // namespace

lz4_frame_summary walk_lz4_legacy_frame(const uint8_t* payload, size_t size) {
  lz4_frame_summary s;
  if (size < 8) fail("payload of %zu bytes is too short for a frame", size);
  if (load_le<uint32_t>(payload, size, 0) != bootabi::lz4_legacy_magic) fail("payload frame magic missing");
  // Chunks do not store their decoded size, so this total is needed first: each chunk is taken as
  // full-sized until less than that is left.
  s.trailing_size = load_le<uint32_t>(payload, size, size - 4);
  const uint64_t end = size - 4;
  uint64_t left = s.trailing_size;
  uint64_t pos = 4;
  while (pos + 4 <= end) {
    uint32_t word = load_le<uint32_t>(payload, size, pos);
    if (word == bootabi::lz4_legacy_magic) {
      pos += 4;
      ++s.repeated_magics;
      continue;
    }
    if (word == 0) {  // an explicit end: the unpacker reads nothing after it
      pos = end;
      break;
    }
    if (left == 0) fail("payload chunk at 0x%llx follows the complete output", (unsigned long long)pos);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, bootabi::lz4_legacy_chunk));
    lz4_chunk_info c{pos, word, n, 0};
    pos += 4;
    block_walk b = walk_block(payload, pos, end, n, s.decoded_total, s.max_write_lead);
    if (b.consumed != word)
      fail("payload chunk at 0x%llx: size word 0x%x, block is 0x%llx bytes", (unsigned long long)c.size_word_offset,
           word, (unsigned long long)b.consumed);
    c.sequences = b.sequences;
    pos += b.consumed;
    s.decoded_total += n;
    left -= n;
    s.chunks.push_back(c);
  }
  if (pos != end) fail("payload: 0x%llx stray bytes before the trailing size word", (unsigned long long)(end - pos));
  if (s.decoded_total != s.trailing_size)
    fail("payload decodes to 0x%llx bytes, trailing size word says 0x%x", (unsigned long long)s.decoded_total,
         s.trailing_size);
  return s;
}

}  // namespace tools
