// Unpacks the kernel proper: LZ4 legacy frames straight into the output
// area, ELF segments moved into place, then the relocation table applied.
#include "boot/extract/unpack.h"

#include "boot/abi/payload.h"
#include "boot/extract/console.h"
#include "boot/extract/heap.h"
#include "boot/support/memory.h"

using namespace bootabi;

extern "C" int LZ4_decompress_safe(const char* src, char* dst, int compressed_size,
                                   int dst_capacity);

#if defined(BOOT_HOSTED)
extern "C" {
image_size_constants_record image_size_constants;
uint64_t kernel_relocation_window;
const uint8_t* compressed_payload_host;
}
#endif

namespace {

// Unaligned word access; constant-size builtin copies compile to plain moves.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
inline void store64(uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }

struct elf_header {
  uint8_t ident[16];
  uint16_t type, machine;
  uint32_t version;
  uint64_t entry, phoff, shoff;
  uint32_t flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf_header) == 64);
static_assert(__builtin_offsetof(elf_header, entry) == 0x18);
static_assert(__builtin_offsetof(elf_header, phoff) == 0x20);
static_assert(__builtin_offsetof(elf_header, phnum) == 0x38);

struct elf_program_header {
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
static_assert(sizeof(elf_program_header) == elf_phdr_size);

// Decodes the frame into output; false after the callback was told why.
bool frame_decode(uint64_t output, unpack_error_callback report) {
  const uint8_t* payload = payload_base();
  const uint64_t packed = image_size_constants.packed_size;
  const uint64_t expected = packed >= 4 ? load32(payload + packed - 4) : 0;

  if (output == 0) {
    report("NULL output pointer and no flush function provided");
    return false;
  }
  if (packed < 4 || load32(payload) != lz4_legacy_magic) {
    report("invalid header");
    return false;
  }

  int64_t left = static_cast<int64_t>(packed) - 8;
  const uint8_t* cursor = payload + 4;
  uint8_t* out = reinterpret_cast<uint8_t*>(output);
  uint64_t remaining = expected;

  while (left >= 4) {
    uint32_t word = load32(cursor);
    if (word == lz4_legacy_magic) {
      cursor += 4;
      left -= 4;
      continue;
    }
    if (word == 0) break;
    left -= 4;
    const uint8_t* block = cursor + 4;
    // A chunk after the output is complete, or one claiming more input than
    // the frame holds, would write or read past what the frame describes.
    if (remaining == 0 || word > static_cast<uint64_t>(left)) {
      report("data corrupted");
      return false;
    }
    uint32_t n = remaining >= lz4_legacy_chunk ? lz4_legacy_chunk
                                               : static_cast<uint32_t>(remaining);
    remaining -= n;
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block),
                                  reinterpret_cast<char*>(out), static_cast<int>(word),
                                  static_cast<int>(n));
    if (got != static_cast<int>(n)) {
      report("Decoding failed");
      return false;
    }
    out += n;
    left -= word;
    if (left == 0) break;
    cursor = block + word;
  }
  // Placing and relocating memory that was never decoded would hand a
  // half-written kernel on as if it were whole.
  if (remaining != 0) {
    report("data corrupted");
    return false;
  }
  return true;
}

void segments_place(uint64_t output, elf_header* header) {
  __builtin_memcpy(header, reinterpret_cast<const void*>(output), sizeof *header);
  if (load32(header->ident) != elf_magic) fatal_halt("Kernel is not a valid ELF file");

  const uint64_t unpacked = image_size_constants.unpacked_size;
  const uint64_t table_bytes = uint64_t{header->phnum} * elf_phdr_size;
  if (header->phoff > unpacked || table_bytes > unpacked - header->phoff)
    fatal_halt("Kernel is not a valid ELF file");

  auto* phdrs = static_cast<elf_program_header*>(
      bump_heap_alloc(static_cast<int32_t>(table_bytes)));
  if (!phdrs) fatal_halt("Failed to allocate space for phdrs");
  boot_memcpy(phdrs, reinterpret_cast<void*>(output + header->phoff), table_bytes);

  for (unsigned i = 0; i < header->phnum; ++i) {
    const elf_program_header& ph = phdrs[i];
    if (ph.type != elf_pt_load) continue;
    if (static_cast<uint32_t>(ph.align) & segment_align_mask)
      fatal_halt("Alignment of LOAD segment isn't multiple of 2MB");
    // The source must be decoded data; a segment reaching beyond it would
    // copy whatever lies after the payload into the kernel proper.
    if (ph.offset > unpacked || ph.filesz > unpacked - ph.offset)
      fatal_halt("Kernel is not a valid ELF file");
    bytes_move(reinterpret_cast<void*>(output + ph.paddr - kernel_link_physical),
               reinterpret_cast<void*>(output + ph.offset), ph.filesz);
  }
  bump_heap_free(phdrs);
}

void relocations_apply(uint64_t output, uint64_t delta) {
  const uint64_t window_end = output + kernel_relocation_window;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(output) +
                     image_size_constants.unpacked_size - 4;
  const uint8_t* floor = reinterpret_cast<const uint8_t*>(output);

  // One list: entries read backwards up to its 0 word. A table that runs
  // off the start of the unpacked data is as bad as a field outside it.
  auto walk = [&](const char* message, auto&& apply) {
    for (;;) {
      if (p < floor) fatal_halt(message);
      int32_t entry = static_cast<int32_t>(load32(p));
      p -= 4;
      if (entry == 0) return;
      uint64_t location = output + relocation_bias + static_cast<int64_t>(entry);
      if (location < output || location > window_end) fatal_halt(message);
      apply(reinterpret_cast<uint8_t*>(location));
    }
  };
  const uint32_t delta32 = static_cast<uint32_t>(delta);
  walk("32-bit relocation outside of kernel!\n", [&](uint8_t* at) {
    store32(at, load32(at) + delta32);
  });
  walk("inverse 32-bit relocation outside of kernel!\n", [&](uint8_t* at) {
    store32(at, load32(at) - delta32);
  });
  walk("64-bit relocation outside of kernel!\n", [&](uint8_t* at) {
    store64(at, load64(at) + delta);
  });
}

}  // namespace

extern "C" uint64_t payload_unpack_and_relocate(uint64_t output, uint64_t virtual_base,
                                                unpack_error_callback error_callback) {
  if (heap_start == 0) {
    heap_start = reinterpret_cast<uintptr_t>(bump_heap_area);
    heap_end = heap_start + bump_heap_size;
  }
  if (!frame_decode(output, error_callback)) return ~uint64_t{0};

  elf_header header;
  segments_place(output, &header);

  const uint64_t delta = virtual_base - kernel_link_physical;
  if (delta != 0) relocations_apply(output, delta);
  return header.entry - kernel_link_physical;
}
