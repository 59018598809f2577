// Unpacks the kernel proper: LZ4 legacy frames straight into the output
// area, ELF segments moved into place, then the relocation table applied.
#include "boot/extract/unpack.h"

#include "boot/abi/payload.h"
#include "boot/extract/console.h"
#include "boot/extract/heap.h"
#include "boot/support/memory.h"

using namespace bootabi;

extern "C" {
int LZ4_decompress_safe(const char* src, char* dst, int compressed_size, int dst_capacity);
int LZ4_decompress_safe_partial(const char* src, char* dst, int compressed_size, int target_size,
                                int dst_capacity);
// The 64 KiB in front of dst are the window: the library's prefix decoder,
// called directly so that its other dictionary decoders stay out of the image.
int LZ4_decompress_safe_withPrefix64k(const char* src, char* dst, int compressed_size, int dst_capacity);
}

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

// Segment placement. The plain order decodes everything, then moves each
// loadable segment in table order. When the program headers show that every
// segment moves down by the same shift, in file order and without overlap,
// the blocks are instead decoded straight to where their bytes end up
// (`direct`), and at most a block's few bytes are ever moved. Bytes outside
// the segments may then differ from the plain order's, which nothing reads:
// the relocation lists are only read above the segments' file bytes, and
// those bytes are decoded where the plain order has them.
struct placement {
  uint64_t output;
  elf_header header;
  elf_program_header* phdrs;
  bool have_header;
  bool direct;          // blocks go straight to their destination
  uint64_t shift;       // file offset - destination offset, in direct mode
  uint64_t loaded_end;  // end of the loadable segments' file bytes
};

constexpr uint64_t early_table_limit = 0x1000;

uint64_t placement_area() {
  const uint64_t unpacked = image_size_constants.unpacked_size;
  return unpacked > image_size_constants.kernel_memory_size ? unpacked
                                                            : image_size_constants.kernel_memory_size;
}

// Takes the ELF header and the program headers out of the output, because
// the first segment's destination overlaps them. `final`: fail with halts.
bool headers_take(placement& pl, uint64_t decoded, bool final) {
  const uint64_t unpacked = image_size_constants.unpacked_size;
  if (!final && decoded < sizeof pl.header) return false;
  __builtin_memcpy(&pl.header, reinterpret_cast<const void*>(pl.output), sizeof pl.header);
  if (load32(pl.header.ident) != elf_magic) {
    if (final) fatal_halt("Kernel is not a valid ELF file");
    return false;
  }
  const uint64_t table_bytes = uint64_t{pl.header.phnum} * elf_phdr_size;
  if (pl.header.phoff > unpacked || table_bytes > unpacked - pl.header.phoff) {
    if (final) fatal_halt("Kernel is not a valid ELF file");
    return false;
  }
  // Early, only a small table that is already decoded; a large one waits,
  // so a heap too small for it fails where the plain order fails.
  if (!final && (table_bytes > early_table_limit || pl.header.phoff + table_bytes > decoded))
    return false;
  pl.phdrs = static_cast<elf_program_header*>(bump_heap_alloc(static_cast<int32_t>(table_bytes)));
  if (!pl.phdrs) {
    // A failed request leaves the heap full, so the final attempt fails too,
    // after any frame error has been reported first.
    if (final) fatal_halt("Failed to allocate space for phdrs");
    return false;
  }
  boot_memcpy(pl.phdrs, reinterpret_cast<void*>(pl.output + pl.header.phoff), table_bytes);
  pl.have_header = true;
  return true;
}

// The source must be decoded data and the destination inside the area the
// callers reserved; anything else would copy stray memory into the kernel
// proper or write outside its area.
bool segment_fits(const elf_program_header& ph) {
  const uint64_t unpacked = image_size_constants.unpacked_size;
  const uint64_t area = placement_area();
  const uint64_t dest = ph.paddr - kernel_link_physical;
  return ph.offset <= unpacked && ph.filesz <= unpacked - ph.offset && ph.paddr >= kernel_link_physical &&
         dest <= area && ph.filesz <= area - dest;
}

bool segment_aligned(const elf_program_header& ph) {
  return (static_cast<uint32_t>(ph.align) & segment_align_mask) == 0;
}

// After decoding: the checks in table order, and the moves unless the
// segments were decoded in place.
void segments_place(placement& pl) {
  if (!pl.have_header) headers_take(pl, 0, true);
  for (unsigned i = 0; i < pl.header.phnum; ++i) {
    const elf_program_header& ph = pl.phdrs[i];
    if (ph.type != elf_pt_load) continue;
    if (!segment_aligned(ph)) fatal_halt("Alignment of LOAD segment isn't multiple of 2MB");
    if (!segment_fits(ph)) fatal_halt("Kernel is not a valid ELF file");
    if (!pl.direct)
      bytes_move(reinterpret_cast<void*>(pl.output + ph.paddr - kernel_link_physical),
                 reinterpret_cast<const void*>(pl.output + ph.offset), ph.filesz);
  }
}

// End of the loadable segments' file bytes: the relocation lists lie above.
uint64_t loaded_file_end(const placement& pl) {
  uint64_t end = 0;
  for (unsigned i = 0; i < pl.header.phnum; ++i) {
    const elf_program_header& ph = pl.phdrs[i];
    if (ph.type == elf_pt_load && ph.filesz != 0 && ph.offset + ph.filesz > end) end = ph.offset + ph.filesz;
  }
  return end;
}

// Whether every loadable segment passes the final checks, moves down by one
// shift, and follows the one before it in the file and in the table; then
// the shift and the end of the segments' file bytes.
bool direct_layout(const placement& pl, uint64_t& shift, uint64_t& file_end) {
  shift = file_end = 0;
  bool any = false;
  for (unsigned i = 0; i < pl.header.phnum; ++i) {
    const elf_program_header& ph = pl.phdrs[i];
    if (ph.type != elf_pt_load) continue;
    if (!segment_aligned(ph) || !segment_fits(ph)) return false;
    if (ph.filesz == 0) continue;
    const uint64_t dest = ph.paddr - kernel_link_physical;
    if (dest > ph.offset || ph.offset < file_end) return false;
    if (any && ph.offset - dest != shift) return false;
    shift = ph.offset - dest;
    file_end = ph.offset + ph.filesz;
    any = true;
  }
  return any;
}

// Length of a block's first sequences that decode to at least `want` bytes,
// read by the block format; `decoded` gets their output size. 0 when the
// block ends first or is malformed there.
uint32_t sequences_covering(const uint8_t* block, uint32_t size, uint64_t want, uint64_t& decoded) {
  const uint8_t* ip = block;
  const uint8_t* end = block + size;
  uint64_t op = 0;
  auto length = [&](uint64_t n) -> uint64_t {
    if (n != 15) return n;
    for (;;) {
      if (ip >= end) return ~uint64_t{0};
      const uint8_t b = *ip++;
      n += b;
      if (b != 255) return n;
    }
  };
  while (op < want) {
    if (ip >= end) return 0;
    const uint8_t token = *ip++;
    const uint64_t literals = length(token >> 4);
    if (literals > static_cast<uint64_t>(end - ip)) return 0;
    ip += literals;
    op += literals;
    if (end - ip < 2) return 0;  // the last sequence: literals only
    ip += 2;
    const uint64_t match = length(token & 15);
    if (match == ~uint64_t{0}) return 0;
    op += match + 4;
  }
  if (ip >= end) return 0;
  decoded = op;
  return static_cast<uint32_t>(ip - block);
}

// Decodes the first block with its segment bytes straight in place: its
// first sequences, up to one decoder window past the first segment byte's
// shift, where they lie; that part moved down by the shift; the rest of the
// block right behind it, shift bytes lower, with the moved part as the
// window its matches reach back into. A window that ends where the output
// starts lets the library take its fast path. false: nothing gained, the
// block is decoded the plain way.
constexpr uint64_t lz4_window = 0x10000;

bool first_block_direct(placement& pl, const uint8_t* block, uint32_t size, uint32_t n) {
  uint8_t* out = reinterpret_cast<uint8_t*>(pl.output);
  const uint32_t head = n < early_table_limit ? n : static_cast<uint32_t>(early_table_limit);
  if (LZ4_decompress_safe_partial(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(out),
                                  static_cast<int>(size), static_cast<int>(head),
                                  static_cast<int>(head)) != static_cast<int>(head))
    return false;
  if (!headers_take(pl, head, false)) return false;
  uint64_t shift, file_end, split;
  if (!direct_layout(pl, shift, file_end) || shift == 0 || n > file_end) return false;
  const uint32_t used = sequences_covering(block, size, shift + lz4_window, split);
  if (used == 0 || split >= n) return false;
  const uint32_t first = static_cast<uint32_t>(split);
  // A little past the split, so a long match ending there is not copied by
  // the library's slow path for the output's last bytes.
  const uint32_t reach = n - first > 64 ? first + 64 : n;
  if (LZ4_decompress_safe_partial(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(out),
                                  static_cast<int>(size), static_cast<int>(reach),
                                  static_cast<int>(reach)) != static_cast<int>(reach))
    return false;
  uint8_t* rest = out + first - shift;
  bytes_move(out, out + shift, first - shift);
  static_assert(lz4_window == 0x10000, "the prefix decoder's window");
  if (LZ4_decompress_safe_withPrefix64k(reinterpret_cast<const char*>(block + used), reinterpret_cast<char*>(rest),
                                        static_cast<int>(size - used),
                                        static_cast<int>(n - first)) != static_cast<int>(n - first))
    return false;
  pl.direct = true;
  pl.shift = shift;
  pl.loaded_end = file_end;
  return true;
}

// Decodes the frame into output; false after the callback was told why.
bool frame_decode(uint64_t output, unpack_error_callback report, placement& pl) {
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
  // The callers reserve room for unpacked_size bytes; a frame announcing
  // more would decode past that room.
  if (expected > image_size_constants.unpacked_size) {
    report("data corrupted");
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
    // In direct mode a block of segment bytes is decoded shift bytes lower.
    // Of one reaching past the segments, the smaller part moves afterwards,
    // so the relocation lists above stay where the plain order has them.
    const uint64_t at = static_cast<uint64_t>(out - reinterpret_cast<uint8_t*>(output));
    const uint64_t in_segments = !pl.direct || at >= pl.loaded_end ? 0
                                 : pl.loaded_end - at < n       ? pl.loaded_end - at
                                                                : n;
    const bool lowered = in_segments != 0 && in_segments >= n - in_segments;
    const bool placed = at == 0 && first_block_direct(pl, block, word, n);
    int got = placed ? static_cast<int>(n)
                     : LZ4_decompress_safe(reinterpret_cast<const char*>(block),
                                           reinterpret_cast<char*>(lowered ? out - pl.shift : out),
                                           static_cast<int>(word), static_cast<int>(n));
    if (got != static_cast<int>(n)) {
      report("Decoding failed");
      return false;
    }
    if (!placed && lowered)
      bytes_move(out + in_segments, out - pl.shift + in_segments, n - in_segments);
    else if (!placed && in_segments != 0)
      bytes_move(out - pl.shift, out, in_segments);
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

// The lists lie above the loadable segments' file bytes (`loaded_end`); one
// that runs down into them is as bad as a field outside the window. The
// packer writes each list sorted by address, so the fields are visited in
// one direction and the processor's own prefetcher runs ahead of them.
void relocations_apply(uint64_t output, uint64_t delta, uint64_t loaded_end) {
  uint8_t* const out = reinterpret_cast<uint8_t*>(output);
  const uint64_t window = kernel_relocation_window;
  const uint8_t* p = out + image_size_constants.unpacked_size - 4;
  const uint8_t* floor = out + loaded_end;

  // One list: entries read backwards up to its 0 word. The field's offset
  // from the output, taken modulo 2^64, exceeds the window exactly when the
  // field lies below the output or above the window's end.
  auto walk = [&](const char* message, auto&& apply) {
    for (;;) {
      if (p < floor) fatal_halt(message);
      const int32_t entry = static_cast<int32_t>(load32(p));
      p -= 4;
      if (entry == 0) return;
      const uint64_t at = relocation_bias + static_cast<uint64_t>(static_cast<int64_t>(entry));
      if (at > window) fatal_halt(message);
      apply(out + at);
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
  // A frame error leaves the heap as the plain order would: untouched, even
  // when the program headers were already taken out into it.
  const uintptr_t heap_next_before = heap_next;
  const int32_t heap_live_before = heap_live_blocks;
  placement pl{};
  pl.output = output;
  if (!frame_decode(output, error_callback, pl)) {
    heap_next = heap_next_before;
    heap_live_blocks = heap_live_before;
    return ~uint64_t{0};
  }
  segments_place(pl);
  const uint64_t loaded_end = loaded_file_end(pl);
  bump_heap_free(pl.phdrs);

  const uint64_t delta = virtual_base - kernel_link_physical;
  if (delta != 0) relocations_apply(output, delta, loaded_end);
  return pl.header.entry - kernel_link_physical;
}
