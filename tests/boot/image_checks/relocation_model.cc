/*
 * Builds the expected kernel memory straight from bytes at fixed ELF64 offsets. Header fields and
 * table entries are read through get, which throws when a value does not fit in the data; add
 * builds on it, so a relocation outside the placed memory throws too. reference_relocate works on
 * the memory that reference_place filled and needs the same raw, whose tail is the table. It adds
 * to what the memory holds, so a second call moves the kernel again. reference_decode stands apart
 * and shares no state with the other two.
 */
#include "tests/boot/image_checks/relocation_model.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

template <typename T>
T get(const std::vector<uint8_t>& b, uint64_t at) {
  if (at + sizeof(T) > b.size()) throw std::out_of_range("reference model read past the data");
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <typename T>
void add(std::vector<uint8_t>& b, uint64_t at, T delta) {
  T v = get<T>(b, at);
  v = static_cast<T>(v + delta);
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Physical address that corresponds to offset 0 of reference_kernel::memory.
constexpr uint64_t link_physical = 0x1000000;

}  // namespace

reference_kernel reference_place(const std::vector<uint8_t>& raw) {
  reference_kernel k;
  const uint64_t phoff = get<uint64_t>(raw, 0x20);
  const uint16_t phnum = get<uint16_t>(raw, 0x38);
  k.entry_offset = get<uint64_t>(raw, 0x18) - link_physical;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t o = phoff + 56ull * i;
    // Type 1 is PT_LOAD; other program headers place nothing.
    if (get<uint32_t>(raw, o) != 1) continue;
    const uint64_t offset = get<uint64_t>(raw, o + 0x08), paddr = get<uint64_t>(raw, o + 0x18),
                   filesz = get<uint64_t>(raw, o + 0x20);
    const uint64_t dest = paddr - link_physical;
    // Segments may come in any order, so the memory only ever grows, and gaps between them are
    // left zero. Only file bytes count: a segment's zero-filled tail does not extend the memory.
    if (k.memory.size() < dest + filesz) k.memory.resize(dest + filesz);
    std::memcpy(k.memory.data() + dest, raw.data() + offset, filesz);
    k.loaded.push_back({dest, filesz});
  }
  return k;
}

void reference_relocate(reference_kernel& k, const std::vector<uint8_t>& raw, uint64_t delta) {
  // Lists from the end: 32-bit, inverse 32-bit, 64-bit, each ended by 0.
  uint64_t p = raw.size();
  auto next = [&]() {
    p -= 4;
    return static_cast<int32_t>(get<uint32_t>(raw, p));
  };
  // Entries are the low 32 bits of a link address, sign-extended: 0x81000010 is -0x7efffff0, and
  // adding 0x7f000000 gives offset 0x10.
  auto location = [](int32_t entry) { return static_cast<uint64_t>(static_cast<int64_t>(entry) + 0x7f000000); };
  for (int32_t e; (e = next()) != 0;) add<uint32_t>(k.memory, location(e), static_cast<uint32_t>(delta));
  // These fields hold a constant minus an address, so they shrink by delta when the kernel moves
  // up.
  for (int32_t e; (e = next()) != 0;) add<uint32_t>(k.memory, location(e), static_cast<uint32_t>(0 - delta));
  for (int32_t e; (e = next()) != 0;) add<uint64_t>(k.memory, location(e), delta);
}

std::vector<uint8_t> reference_decode(const uint8_t* payload, size_t size) {
  std::vector<uint8_t> out;
  uint32_t total;
  std::memcpy(&total, payload + size - 4, 4);
  out.resize(total);
  size_t in = 4, done = 0;
  // Stopping at size - 4 keeps the trailing size word from being taken for a block's size word.
  while (in + 4 <= size - 4 && done < total) {
    uint32_t word;
    std::memcpy(&word, payload + in, 4);
    in += 4;
    // A block decodes to 8 MiB, except the last, which holds what is left of total.
    const int n = static_cast<int>(std::min<size_t>(0x800000, total - done));
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(payload + in),
                                        reinterpret_cast<char*>(out.data() + done), static_cast<int>(word), n);
    // liblz4 returns a negative number for a malformed block, so this one test catches both bad
    // and short blocks.
    if (got != n) throw std::runtime_error("reference decode failed");
    in += word;
    done += n;
  }
  if (done != total) throw std::runtime_error("reference decode short");
  return out;
}
