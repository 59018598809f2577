/*
 * Turns a linked kernel ELF into a compressed payload and the size constants its wrapper is built
 * with. pack_kernel drives the work: it validates the segments, finds the relocation window,
 * gathers the fields to fix up in three lists, appends them as a table to the ELF bytes and
 * compresses the whole. The order matters, because the window and the later offsets subtract the
 * kernel's physical start, which the segment checks first prove to be a lower bound, and
 * collect_relocations tests fields against the window. payload_assembly then renders the finished
 * result as assembler source.
 */
#include "tools/payload_pack/pack.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <cinttypes>
#include <set>

#include "boot/abi/payload.h"

namespace tools {
namespace {

using bootabi::kernel_link_physical;
using bootabi::kernel_link_virtual;

// Sections at or above this address move with the kernel; zero-based ones
// (per-processor data and the like) do not.
constexpr uint64_t kernel_mapping_floor = 0xffffffff80000000ull;
// Segments with this distance between virtual and physical address belong to the kernel's main
// mapping; check_field skips the others.
constexpr uint64_t virtual_minus_physical = kernel_link_virtual - kernel_link_physical;
constexpr uint64_t two_mib = 0x200000;

// none leaves the field alone, r64 and r32 add delta to 8 or 4 bytes, inverse subtracts it, and
// refuse stops the packing.
enum class fixup { none, r64, r32, inverse, refuse };

// The two fixup columns are chosen by whether the target moves; width is the size in bytes of the
// field that gets rewritten.
struct kind_rule {
  uint32_t kind;
  const char* name;
  unsigned width;
  fixup against_moving;
  fixup against_fixed;
};

// What each relocation kind needs when the kernel's virtual base moves by
// delta: absolute fields of moving targets grow by delta; place-relative
// fields to fixed targets shrink by delta; the rest stay.
constexpr kind_rule kind_rules[] = {
    {elf::r_64, "R_X86_64_64", 8, fixup::r64, fixup::none},
    {elf::r_32, "R_X86_64_32", 4, fixup::r32, fixup::none},
    {elf::r_32s, "R_X86_64_32S", 4, fixup::r32, fixup::none},
    {elf::r_pc32, "R_X86_64_PC32", 4, fixup::none, fixup::inverse},
    {elf::r_plt32, "R_X86_64_PLT32", 4, fixup::none, fixup::inverse},
    {elf::r_pc64, "R_X86_64_PC64", 8, fixup::none, fixup::refuse},
    {elf::r_pc16, "R_X86_64_PC16", 2, fixup::none, fixup::refuse},
    {elf::r_pc8, "R_X86_64_PC8", 1, fixup::none, fixup::refuse},
    {elf::r_16, "R_X86_64_16", 2, fixup::refuse, fixup::none},
    {elf::r_8, "R_X86_64_8", 1, fixup::refuse, fixup::none},
};

// Null means the kind is not in the table, which collect_relocations treats as refuse, so a new
// kind has to be added before it is accepted.
const kind_rule* find_rule(uint32_t kind) {
  for (const kind_rule& r : kind_rules)
    if (r.kind == kind) return &r;
  return nullptr;
}

bool section_moves(const elf_section& s) { return s.alloc() && s.addr >= kernel_mapping_floor; }

// Whether the relocation's target moves with the kernel.
bool target_moves(const elf_file& kernel, const elf_section& rela_section, uint32_t sym_index) {
  // Tested first, so a relocation without a symbol does not need a valid symbol table link.
  if (sym_index == 0) return false;  // no symbol: the addend alone, a fixed value
  if (rela_section.link >= kernel.sections().size() ||
      kernel.sections()[rela_section.link].type != elf::sht_symtab)
    fail("%s: %s names no symbol table", kernel.path().c_str(), rela_section.name.c_str());
  if (sym_index >= kernel.symbols().size())
    fail("%s: %s: symbol index %u out of range", kernel.path().c_str(), rela_section.name.c_str(), sym_index);
  const elf_symbol& sym = kernel.symbols()[sym_index];
  // Absolute and undefined symbols have no home section and count as fixed. shn_abs lies in the
  // reserved index range, so this test must come before the one that rejects that range.
  if (sym.shndx == elf::shn_abs || sym.shndx == elf::shn_undef) return false;
  if (sym.shndx >= elf::shn_loreserve || sym.shndx >= kernel.sections().size())
    fail("%s: symbol %s has an unsupported section index 0x%x", kernel.path().c_str(), sym.name.c_str(), sym.shndx);
  const elf_section& home = kernel.sections()[sym.shndx];
  if (!home.alloc())
    fail("%s: symbol %s lies in the unloaded section %s", kernel.path().c_str(), sym.name.c_str(), home.name.c_str());
  return section_moves(home);
}

// Used for error messages only. Section symbols usually have no name of their own, so the name of
// their section stands in; the pointer refers to storage owned by kernel.
const char* symbol_name(const elf_file& kernel, uint32_t index) {
  if (index == 0 || index >= kernel.symbols().size()) return "(none)";
  const elf_symbol& s = kernel.symbols()[index];
  if (!s.name.empty()) return s.name.c_str();
  if (s.shndx < kernel.sections().size()) return kernel.sections()[s.shndx].name.c_str();
  return "(unnamed)";
}

// The field must lie in the window and in bytes a loaded segment carries at
// the place the unpacker computes from its virtual address.
void check_field(const elf_file& kernel, uint64_t vaddr, unsigned width, uint64_t window) {
  const uint64_t loc = vaddr - kernel_link_virtual;
  // loc wraps for an address below the kernel start, which the first test catches. Subtracting
  // from window instead of adding width avoids overflow: with window 0x1000 and width 4, loc 0xffc
  // passes with 4 bytes left and 0xffd fails with 3.
  if (vaddr < kernel_link_virtual || loc > window || window - loc < width)
    fail("%s: relocated field at 0x%" PRIx64 " lies outside the relocation window [0x%" PRIx64 ", 0x%" PRIx64 "]",
         kernel.path().c_str(), vaddr, kernel_link_virtual, kernel_link_virtual + window);
  for (const elf_segment& seg : kernel.segments()) {
    if (seg.type != elf::pt_load || seg.vaddr - seg.paddr != virtual_minus_physical) continue;
    // Compares against filesz, not memsz, so a field in the zero-filled tail of a segment is not
    // accepted.
    if (vaddr >= seg.vaddr && vaddr - seg.vaddr <= seg.filesz && seg.filesz - (vaddr - seg.vaddr) >= width) return;
  }
  fail("%s: relocated field at 0x%" PRIx64 " lies in no loaded segment bytes", kernel.path().c_str(), vaddr);
}

}  // namespace

// Takes the lowest non-empty NOBITS section at or above the kernel start. Thread-local NOBITS
// sections are left out, as they take up no room at their address in the image.
uint64_t relocation_window(const elf_file& kernel) {
  uint64_t bss = UINT64_MAX;
  for (const elf_section& s : kernel.sections()) {
    if (s.type == elf::sht_nobits && s.alloc() && !(s.flags & elf::shf_tls) && s.size != 0 &&
        s.addr >= kernel_link_virtual)
      bss = std::min(bss, s.addr - kernel_link_virtual);
  }
  // Without uninitialised data the window ends with the last file byte of the LOAD segments. The
  // subtraction needs each paddr at or above the kernel start, which pack_kernel has checked
  // before calling.
  if (bss != UINT64_MAX) return bss;
  uint64_t end = 0;
  for (const elf_segment& seg : kernel.segments())
    if (seg.type == elf::pt_load) end = std::max(end, seg.paddr + seg.filesz - kernel_link_physical);
  return end;
}

// For each entry the kind picks a rule and the target picks its column. An R_X86_64_PC32 field
// against kernel text needs nothing, as both ends move together; against a zero-based section it
// goes to inverse, because only the field's own end moves.
relocation_lists collect_relocations(const elf_file& kernel, uint64_t window) {
  relocation_lists lists;
  std::set<uint64_t> seen;
  unsigned rela_sections = 0;
  for (const elf_section& rs : kernel.sections()) {
    if (rs.type != elf::sht_rela && rs.type != elf::sht_rel) continue;
    if (rs.info == 0 || rs.info >= kernel.sections().size()) continue;
    const elf_section& target = kernel.sections()[rs.info];
    if (!target.alloc()) continue;  // debug information and the like
    if (rs.type == elf::sht_rel)
      fail("%s: %s holds REL entries; x86-64 kernels carry RELA", kernel.path().c_str(), rs.name.c_str());
    ++rela_sections;
    for (const elf_rela& r : kernel.relas(rs)) {
      if (r.type == elf::r_none) continue;
      const kind_rule* rule = find_rule(r.type);
      const bool moving = target_moves(kernel, rs, r.sym);
      // A kind without a rule is refused whatever its target, so rule is not null once this and
      // the refuse branch are passed.
      fixup f = !rule ? fixup::refuse : moving ? rule->against_moving : rule->against_fixed;
      if (f == fixup::none) continue;
      if (f == fixup::refuse) {
        const std::string kind = rule ? rule->name : "number " + std::to_string(r.type);
        fail("%s: %s: relocation kind %s at 0x%" PRIx64 " against %s %s cannot be fixed up when the kernel moves",
             kernel.path().c_str(), rs.name.c_str(), kind.c_str(), r.offset,
             moving ? "the moving symbol" : "the fixed symbol", symbol_name(kernel, r.sym));
      }
      check_field(kernel, r.offset, rule->width, window);
      // A second fixup of the same field would apply delta twice. Entries that need no fixup have
      // been skipped and do not count.
      if (!seen.insert(r.offset).second)
        fail("%s: the field at 0x%" PRIx64 " is relocated twice", kernel.path().c_str(), r.offset);
      // The low 32 bits are enough, since sign extension restores an address in the top 2 GiB:
      // 0xffffffff81000010 is stored as 0x81000010.
      const uint32_t entry = static_cast<uint32_t>(r.offset);
      (f == fixup::r64 ? lists.r64 : f == fixup::r32 ? lists.r32 : lists.inverse).push_back(entry);
    }
  }
  // Without this, a kernel linked without relocation records would pack with empty lists and look
  // as if nothing needed fixing.
  if (rela_sections == 0)
    fail("%s: no relocation sections: link the kernel with --emit-relocs", kernel.path().c_str());
  // Sorting makes the table depend on the addresses alone, not on the order of the sections.
  for (auto* list : {&lists.r64, &lists.inverse, &lists.r32}) std::sort(list->begin(), list->end());
  return lists;
}

// Each zero ends the list that follows it when reading from the back: r64 {A}, no inverse and r32
// {B} give 0 A 0 0 B, read as B, end, end, A, end. An entry must therefore never be zero. Three
// empty lists still take 12 bytes.
bytes relocation_table_bytes(const relocation_lists& lists) {
  bytes out;
  // Writes little-endian bytes whatever the host's byte order.
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(0);
  for (uint32_t e : lists.r64) put(e);
  put(0);
  for (uint32_t e : lists.inverse) put(e);
  put(0);
  for (uint32_t e : lists.r32) put(e);
  return out;
}

bytes compress_legacy_frame(const bytes& raw) {
  if (raw.size() > UINT32_MAX) fail("payload of %zu bytes does not fit the frame's size word", raw.size());
  bytes out;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(bootabi::lz4_legacy_magic);
  // Data that does not compress can grow, so the buffer has the worst-case size for a full chunk
  // and serves the shorter last one too.
  const int bound = LZ4_compressBound(static_cast<int>(bootabi::lz4_legacy_chunk));
  std::vector<char> block(bound);
  // Chunks are compressed independently: 20 MiB of input gives blocks for 8, 8 and 4 MiB. Empty
  // input gives no block, just the magic and a zero size.
  for (size_t pos = 0; pos < raw.size(); pos += bootabi::lz4_legacy_chunk) {
    const int n = static_cast<int>(std::min<size_t>(bootabi::lz4_legacy_chunk, raw.size() - pos));
    const int c = LZ4_compress_HC(reinterpret_cast<const char*>(raw.data() + pos), block.data(), n, bound,
                                  LZ4HC_CLEVEL_MAX);
    if (c <= 0) fail("LZ4 compression of the chunk at 0x%zx failed", pos);
    put(static_cast<uint32_t>(c));
    out.insert(out.end(), block.begin(), block.begin() + c);
  }
  put(static_cast<uint32_t>(raw.size()));
  return out;
}

packed_kernel pack_kernel(const elf_file& kernel) {
  const char* p = kernel.path().c_str();
  if (!kernel.is64() || kernel.machine() != elf::em_x86_64) fail("%s: not an ELF64 x86-64 file", p);
  if (kernel.type() != elf::et_exec) fail("%s: not an executable (ELF type %u)", p, kernel.type());

  uint64_t memory_end = 0, text_end = 0;
  bool entry_in_text = false;
  unsigned loads = 0;
  for (const elf_segment& seg : kernel.segments()) {
    if (seg.type != elf::pt_load) continue;
    ++loads;
    // Zero needs its own test, because it would pass the mask.
    if (seg.align == 0 || (seg.align & bootabi::segment_align_mask))
      fail("%s: LOAD segment at 0x%" PRIx64 " is aligned to 0x%" PRIx64 ", not a multiple of 2 MiB", p, seg.paddr,
           seg.align);
    // Later code subtracts kernel_link_physical from paddr without checking, and a lower address
    // would wrap.
    if (seg.paddr < kernel_link_physical)
      fail("%s: LOAD segment at 0x%" PRIx64 " lies below the kernel start 0x%" PRIx64, p, seg.paddr,
           kernel_link_physical);
    if (seg.filesz > seg.memsz) fail("%s: LOAD segment at 0x%" PRIx64 " has more file bytes than memory", p, seg.paddr);
    memory_end = std::max(memory_end, seg.paddr + seg.memsz);
    if (seg.flags & elf::pf_x) {
      // Uses memsz, so the protected range covers the whole executable segment in memory.
      text_end = std::max(text_end, seg.paddr + seg.memsz);
      if (kernel.entry() >= seg.paddr && kernel.entry() < seg.paddr + seg.memsz) entry_in_text = true;
    }
  }
  if (loads == 0) fail("%s: no LOAD segment", p);
  if (text_end == 0) fail("%s: no executable LOAD segment", p);
  if (!entry_in_text)
    fail("%s: entry 0x%" PRIx64 " is not a physical address inside an executable segment", p, kernel.entry());

  packed_kernel out;
  out.relocation_window = relocation_window(kernel);
  out.lists = collect_relocations(kernel, out.relocation_window);
  // raw starts as the complete ELF file, so segment offsets stay valid in it; the table follows
  // directly, filling elf_size up to raw.size().
  out.raw = kernel.data();
  const size_t elf_size = out.raw.size();
  bytes table = relocation_table_bytes(out.lists);
  out.raw.insert(out.raw.end(), table.begin(), table.end());

  // The unpacker moves segments in table order, in place, and reads the
  // table afterwards: no move may land on a source not yet moved or on the
  // table.
  const auto& segs = kernel.segments();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].type != elf::pt_load || segs[i].filesz == 0) continue;
    // Destinations are offsets from the kernel start and are compared directly with offsets into
    // raw, as both describe the same buffer.
    const uint64_t d0 = segs[i].paddr - kernel_link_physical, d1 = d0 + segs[i].filesz;
    // With an ELF of 0x5000 bytes and a table up to 0x5100, a destination of 0x4000 to 0x4f00
    // passes, while 0x4800 to 0x5010 is refused.
    if (d1 > elf_size && d0 < out.raw.size())
      fail("%s: LOAD segment at 0x%" PRIx64 " would be placed over the relocation table", p, segs[i].paddr);
    // Only later segments matter, since the sources of earlier ones have been moved by then. The
    // test treats both ranges as half-open, so ranges that merely touch are fine.
    for (size_t j = i + 1; j < segs.size(); ++j) {
      if (segs[j].type != elf::pt_load || segs[j].filesz == 0) continue;
      const uint64_t s0 = segs[j].offset, s1 = s0 + segs[j].filesz;
      if (d0 < s1 && s0 < d1)
        fail("%s: LOAD segment at 0x%" PRIx64 " would be placed over the file bytes of a later segment", p,
             segs[i].paddr);
    }
  }

  out.payload = compress_legacy_frame(out.raw);
  if (out.payload.size() > UINT32_MAX) fail("%s: packed payload too large", p);
  // An extent of 0x1234567 bytes rounds up to 0x1235000 for memory and, if text ended there too,
  // to 0x1400000 for text protection.
  out.constants.kernel_memory_size = align_up(memory_end - kernel_link_physical, 0x1000);
  out.constants.text_protect_size = align_up(text_end - kernel_link_physical, two_mib);
  out.constants.packed_size = static_cast<uint32_t>(out.payload.size());
  // The cast loses nothing, because compress_legacy_frame has already refused a raw size above
  // UINT32_MAX.
  out.constants.unpacked_size = static_cast<uint32_t>(out.raw.size());
  return out;
}

// The constants take 8 + 8 + 4 + 4 = 24 bytes, matching the .size directive, and their order must
// follow image_size_constants_record. The window comes right after them and stays 8-byte aligned,
// since 24 is a multiple of 8.
std::string payload_assembly(const packed_kernel& packed, const std::string& payload_path) {
  std::string quoted;
  for (char c : payload_path) {
    if (c == '"' || c == '\\') quoted += '\\';
    // A newline would end the .incbin line in the middle of the string.
    if (c == '\n') fail("payload path holds a newline");
    quoted += c;
  }
  char sizes[1024];
  std::snprintf(sizes, sizeof sizes,
                "\t.section .rodata.image_size_constants, \"a\"\n"
                "\t.balign 8\n"
                "\t.globl image_size_constants\n"
                "\t.hidden image_size_constants\n"
                "\t.type image_size_constants, @object\n"
                "\t.size image_size_constants, 24\n"
                "image_size_constants:\n"
                "\t.quad 0x%" PRIx64 "\t/* kernel_memory_size */\n"
                "\t.quad 0x%" PRIx64 "\t/* text_protect_size */\n"
                "\t.long 0x%" PRIx32 "\t/* packed_size */\n"
                "\t.long 0x%" PRIx32 "\t/* unpacked_size */\n"
                "\t.globl kernel_relocation_window\n"
                "\t.hidden kernel_relocation_window\n"
                "\t.type kernel_relocation_window, @object\n"
                "\t.size kernel_relocation_window, 8\n"
                "kernel_relocation_window:\n"
                "\t.quad 0x%" PRIx64 "\n",
                packed.constants.kernel_memory_size, packed.constants.text_protect_size,
                packed.constants.packed_size, packed.constants.unpacked_size, packed.relocation_window);
  // The path is joined outside snprintf, so a percent sign in it has no effect and its length does
  // not count against the sizes buffer.
  return "/* Generated by payload_pack: the packed kernel proper and its sizes. */\n"
         "\t.section .payload, \"a\"\n"
         "\t.incbin \"" + quoted + "\"\n" + sizes +
         "\t.section .note.GNU-stack, \"\", @progbits\n";
}

}  // namespace tools
