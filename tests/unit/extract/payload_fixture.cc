/*
 * Builds test payloads in two stages and points the unpacker at the result. fixture_raw lays out
 * headers, segment bytes and relocation lists; fixture_frames compresses those bytes chunk by
 * chunk and appends the raw size. fixture_install then sets the globals the unpacker reads and
 * clears the heap state and the collected messages, so it has to run before each unpack.
 */
#include "tests/unit/extract/payload_fixture.h"

#include <lz4.h>
#include <string.h>

#include <stdexcept>

#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "tests/common/put_bytes.h"

std::vector<std::string> reported;
void record_report(const char* message) { reported.emplace_back(message); }

std::vector<uint8_t> fixture_raw(const fixture_kernel& k) {
  std::vector<uint8_t> f(64, 0);
  const uint16_t phnum = static_cast<uint16_t>(k.segments.size() + k.extra_phdrs);
  const uint64_t phoff = 64;
  uint32_t magic = k.bad_magic ? 0x464c457eu : 0x464c457fu;
  put(f, 0, magic);
  f[4] = 2;  // 64-bit
  f[5] = 1;
  put<uint16_t>(f, 0x10, 2);
  put<uint16_t>(f, 0x12, 0x3e);
  put<uint64_t>(f, 0x18, k.entry);
  put<uint64_t>(f, 0x20, phoff);
  put<uint16_t>(f, 0x36, 56);
  put<uint16_t>(f, 0x38, phnum);
  f.resize(phoff + 56ull * phnum, 0);
  for (size_t i = 0; i < k.segments.size(); ++i) {
    const fixture_segment& s = k.segments[i];
    size_t at = phoff + 56 * i;
    put<uint32_t>(f, at, s.type);
    put<uint64_t>(f, at + 0x08, s.offset);
    // Virtual address: paddr 0x1000000 becomes 0xffffffff81000000.
    put<uint64_t>(f, at + 0x10, 0xffffffff80000000ull + s.paddr);
    put<uint64_t>(f, at + 0x18, s.paddr);
    put<uint64_t>(f, at + 0x20, s.bytes.size());
    put<uint64_t>(f, at + 0x28, s.bytes.size());
    put<uint64_t>(f, at + 0x30, s.align);
  }
  for (unsigned i = 0; i < k.extra_phdrs; ++i) put<uint32_t>(f, phoff + 56 * (k.segments.size() + i), 4);
  for (const fixture_segment& s : k.segments) {
    // Grows only, as segments may come in any file order. Offsets must lie past the header table,
    // or the copy overwrites it: 1170 headers end at 0x10030.
    if (f.size() < s.offset + s.bytes.size()) f.resize(s.offset + s.bytes.size(), 0);
    memcpy(f.data() + s.offset, s.bytes.data(), s.bytes.size());
  }
  // Table in file order: 0, 64-bit, 0, inverse, 0, 32-bit (read backwards).
  auto word = [&](int32_t w) { put(f, f.size(), w); };
  word(0);
  // Written in reverse so that the backward reader meets entries in vector order. An entry of 0
  // would end its list early.
  for (auto it = k.rel64.rbegin(); it != k.rel64.rend(); ++it) word(*it);
  word(0);
  for (auto it = k.inverse32.rbegin(); it != k.inverse32.rend(); ++it) word(*it);
  word(0);
  for (auto it = k.rel32.rbegin(); it != k.rel32.rend(); ++it) word(*it);
  return f;
}

std::vector<uint8_t> fixture_frames(const std::vector<uint8_t>& raw, const frame_options& o) {
  std::vector<uint8_t> out;
  put<uint32_t>(out, 0, 0x184C2102);
  // A raw size of 0x900000 with the default chunk gives blocks of 0x800000 and 0x100000 bytes. A
  // chunk of 0 would loop forever.
  for (size_t pos = 0; pos < raw.size(); pos += o.chunk) {
    if (pos && o.repeat_magic_between_chunks) put<uint32_t>(out, out.size(), 0x184C2102);
    int n = static_cast<int>(std::min<size_t>(o.chunk, raw.size() - pos));
    std::vector<char> block(LZ4_compressBound(n));
    int c = LZ4_compress_default(reinterpret_cast<const char*>(raw.data() + pos), block.data(), n,
                                 static_cast<int>(block.size()));
    if (c <= 0) throw std::runtime_error("compress");
    put<uint32_t>(out, out.size(), static_cast<uint32_t>(c));
    out.insert(out.end(), block.begin(), block.begin() + c);
  }
  if (o.zero_word_after_chunks) put<uint32_t>(out, out.size(), 0);
  // A negative adjustment makes the stored size smaller than the data: -0x10 claims 16 bytes too
  // few.
  put<uint32_t>(out, out.size(), static_cast<uint32_t>(raw.size() + o.trailing_size_adjust));
  return out;
}

void fixture_install(const std::vector<uint8_t>& payload, uint32_t unpacked_size,
                     uint64_t window) {
  // Only the pointer is kept: bytes edited in place afterwards are seen, but reallocating the
  // vector needs a new install.
  compressed_payload_host = payload.data();
  image_size_constants.packed_size = static_cast<uint32_t>(payload.size());
  image_size_constants.unpacked_size = unpacked_size;
  image_size_constants.kernel_memory_size = window;  // segments reach up to the window
  kernel_relocation_window = window;
  // A test that wants a block already held must set up the heap after this call.
  heap_start = heap_end = heap_next = 0;
  heap_live_blocks = 0;
  reported.clear();
}
