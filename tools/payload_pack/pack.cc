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
constexpr uint64_t virtual_minus_physical = kernel_link_virtual - kernel_link_physical;
constexpr uint64_t two_mib = 0x200000;
// The image maps the kernel proper's virtual range inside the first 1 GiB
// of its window and starts it 16 MiB in: from the kernel's start, unpacked
// data and memory together get 0x3f000000 bytes (both the boot-loader
// roads and the firmware stub refuse more at boot).
constexpr uint64_t kernel_mapping_window = 0x40000000;
constexpr uint64_t kernel_memory_limit = kernel_mapping_window - kernel_link_physical;

// What every refusal of a kernel linked elsewhere says.
constexpr const char* link_address_rule =
    "the image needs a kernel proper linked at virtual 0xffffffff81000000 and physical 0x1000000 (each LOAD "
    "segment's virtual address = its physical address + 0xffffffff80000000), entered at a physical address";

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

// The section that starts the kernel's uninitialised data (the lowest
// allocated NOBITS section in the kernel mapping), or null.
const elf_section* uninitialised_data_start(const elf_file& kernel) {
  const elf_section* first = nullptr;
  for (const elf_section& s : kernel.sections()) {
    if (s.type == elf::sht_nobits && s.alloc() && !(s.flags & elf::shf_tls) && s.size != 0 &&
        s.addr >= kernel_link_virtual && (!first || s.addr < first->addr))
      first = &s;
  }
  return first;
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
  const char* p = kernel.path().c_str();
  const uint64_t loc = vaddr - kernel_link_virtual;
  if (vaddr < kernel_link_virtual)
    fail("%s: relocated field at 0x%" PRIx64 " lies outside the relocation window [0x%" PRIx64 ", 0x%" PRIx64
         "], below the kernel's start: %s",
         p, vaddr, kernel_link_virtual, kernel_link_virtual + window, link_address_rule);
  if (loc > window || window - loc < width) {
    const elf_section* bss = uninitialised_data_start(kernel);
    if (bss)
      fail("%s: relocated field at 0x%" PRIx64 " lies outside the relocation window [0x%" PRIx64 ", 0x%" PRIx64
           "]: relocated fields must lie below the start of the uninitialised data, where the image's relocation "
           "window ends; here section %s starts it at 0x%" PRIx64 " (place the sections with relocated fields "
           "before it)",
           p, vaddr, kernel_link_virtual, kernel_link_virtual + window, bss->name.c_str(), bss->addr);
    fail("%s: relocated field at 0x%" PRIx64 " lies outside the relocation window [0x%" PRIx64 ", 0x%" PRIx64
         "], which ends with the kernel's loaded bytes",
         p, vaddr, kernel_link_virtual, kernel_link_virtual + window);
  }
  for (const elf_segment& seg : kernel.segments()) {
    if (seg.type != elf::pt_load || seg.vaddr - seg.paddr != virtual_minus_physical) continue;
    if (vaddr >= seg.vaddr && vaddr - seg.vaddr <= seg.filesz && seg.filesz - (vaddr - seg.vaddr) >= width) return;
  }
  fail("%s: relocated field at 0x%" PRIx64 " lies in no loaded segment bytes (%s)", p, vaddr, link_address_rule);
}

// A word in the loaded bytes that holds an address inside the kernel's own
// virtual range, as an absolute reference would.
struct self_reference {
  uint64_t at, value;
};
bool find_self_reference(const elf_file& kernel, self_reference& found) {
  const bytes& d = kernel.data();
  uint64_t span = 0;
  for (const elf_segment& seg : kernel.segments())
    if (seg.type == elf::pt_load && seg.paddr >= kernel_link_physical)
      span = std::max(span, seg.paddr + seg.memsz - kernel_link_physical);
  for (const elf_segment& seg : kernel.segments()) {
    if (seg.type != elf::pt_load || seg.filesz < 4) continue;
    for (uint64_t i = 0; i + 4 <= seg.filesz; ++i) {
      const uint64_t o = seg.offset + i;
      if (i + 8 <= seg.filesz) {
        const uint64_t v = load_le<uint64_t>(d, o);
        if (v >= kernel_link_virtual && v - kernel_link_virtual < span) {
          found = {seg.vaddr + i, v};
          return true;
        }
      }
      // a sign-extended 32-bit field (mov $symbol, ...; .long symbol)
      const uint32_t w = load_le<uint32_t>(d, o);
      const uint32_t low = static_cast<uint32_t>(kernel_link_virtual);
      if (w >= low && uint64_t(w) - low < span) {
        found = {seg.vaddr + i, uint64_t(int64_t(int32_t(w)))};
        return true;
      }
    }
  }
  return false;
}

// The unpacker moves the segments in table order inside the unpacked data,
// each from its file offset to its place from the kernel's start, and reads
// the relocation table behind the ELF file afterwards. A segment placed
// above its file offset (after a gap or behind uninitialised memory) must
// not land on file bytes still to be moved, nor on the table. Segments at
// or above physical `from` are taken `shift` bytes higher, as a wider gap
// below them puts them (their file offsets stay: the shift is whole 2 MiB).
struct move_clash {
  size_t mover = 0, victim = 0;  // victim = segment count: the table
  bool found = false;
};
move_clash find_move_clash(const std::vector<elf_segment>& segs, uint64_t elf_size, uint64_t raw_size,
                           uint64_t from = 0, int64_t shift = 0) {
  auto dest = [&](const elf_segment& s) {
    return s.paddr - kernel_link_physical + (s.paddr >= from ? uint64_t(shift) : 0);
  };
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].type != elf::pt_load || segs[i].filesz == 0) continue;
    const uint64_t d0 = dest(segs[i]), d1 = d0 + segs[i].filesz;
    for (size_t j = i + 1; j < segs.size(); ++j) {
      if (segs[j].type != elf::pt_load || segs[j].filesz == 0) continue;
      if (d0 < segs[j].offset + segs[j].filesz && segs[j].offset < d1) return {i, j, true};
    }
    if (d1 > elf_size && d0 < raw_size) return {i, segs.size(), true};
  }
  return {};
}

void check_moves(const elf_file& kernel, uint64_t elf_size, uint64_t raw_size) {
  const auto& segs = kernel.segments();
  const move_clash clash = find_move_clash(segs, elf_size, raw_size);
  if (!clash.found) return;
  const elf_segment& m = segs[clash.mover];
  std::string victim = "the relocation table, which follows the ELF file";
  if (clash.victim < segs.size()) {
    const elf_segment& v = segs[clash.victim];
    victim = format("the file bytes [0x%" PRIx64 ", 0x%" PRIx64 ") of LOAD segment %zu (at 0x%" PRIx64
                    "), which is moved after it",
                    v.offset, v.offset + v.filesz, clash.victim, v.paddr);
  }
  // The gap below it: from the end of the memory below, rounded to 2 MiB.
  uint64_t below = kernel_link_physical;
  bool uninitialised_below = false;
  for (const elf_segment& s : segs) {
    if (s.type != elf::pt_load || s.memsz == 0 || s.paddr >= m.paddr) continue;
    below = std::max(below, s.paddr + s.memsz);
    uninitialised_below = uninitialised_below || s.memsz > s.filesz;
  }
  below = align_up(below, two_mib);
  const uint64_t gap = m.paddr > below ? m.paddr - below : 0;
  // The nearest start addresses, 2 MiB apart, at which nothing clashes.
  uint64_t top = 0;
  for (const elf_segment& s : segs)
    if (s.type == elf::pt_load) top = std::max(top, s.paddr + s.memsz);
  std::vector<std::string> fixes;
  for (uint64_t down = two_mib; down <= gap; down += two_mib) {
    if (!find_move_clash(segs, elf_size, raw_size, m.paddr, -int64_t(down)).found) {
      fixes.push_back(format("0x%" PRIx64 " (a gap of 0x%" PRIx64 " bytes)", m.paddr - down, gap - down));
      break;
    }
  }
  for (uint64_t up = two_mib; top + up <= kernel_link_physical + kernel_memory_limit; up += two_mib) {
    if (!find_move_clash(segs, elf_size, raw_size, m.paddr, int64_t(up)).found) {
      fixes.push_back(format("0x%" PRIx64 " (a gap of 0x%" PRIx64 " bytes)", m.paddr + up, gap + up));
      break;
    }
  }
  std::string advice = "place the segments back to back in memory, with uninitialised data only behind the last";
  if (!fixes.empty()) advice = "move it and the segments above it: start it at " + fixes[0];
  if (fixes.size() > 1) advice += "; or at " + fixes[1];
  if (!fixes.empty() && uninitialised_below)
    advice += "; or place the uninitialised memory below it behind the last segment with file bytes";
  fail("%s: LOAD segment %zu at 0x%" PRIx64 " would be placed over %s: the image unpacks the ELF file where the "
       "kernel runs and moves each segment, in program-header order, from its file offset (here 0x%" PRIx64
       ") to its place from the kernel's start (0x%" PRIx64 "); this one lies higher%s. To fix, %s",
       kernel.path().c_str(), clash.mover, m.paddr, victim.c_str(), m.offset, m.paddr - kernel_link_physical,
       gap                   ? format(", after a gap of 0x%" PRIx64 " bytes below it", gap).c_str()
       : uninitialised_below ? ", behind uninitialised memory below it"
                             : "",
       advice.c_str());
}

}  // namespace

uint64_t relocation_window(const elf_file& kernel) {
  if (const elf_section* bss = uninitialised_data_start(kernel)) return bss->addr - kernel_link_virtual;
  uint64_t end = 0;
  for (const elf_segment& seg : kernel.segments())
    if (seg.type == elf::pt_load) end = std::max(end, seg.paddr + seg.filesz - kernel_link_physical);
  return end;
}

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
      fixup f = !rule ? fixup::refuse : moving ? rule->against_moving : rule->against_fixed;
      if (f == fixup::none) continue;
      if (f == fixup::refuse) {
        const std::string kind = rule ? rule->name : "number " + std::to_string(r.type);
        fail("%s: %s: relocation kind %s at 0x%" PRIx64 " against %s %s cannot be fixed up when the kernel moves",
             kernel.path().c_str(), rs.name.c_str(), kind.c_str(), r.offset,
             moving ? "the moving symbol" : "the fixed symbol", symbol_name(kernel, r.sym));
      }
      check_field(kernel, r.offset, rule->width, window);
      if (!seen.insert(r.offset).second)
        fail("%s: the field at 0x%" PRIx64 " is relocated twice", kernel.path().c_str(), r.offset);
      const uint32_t entry = static_cast<uint32_t>(r.offset);
      (f == fixup::r64 ? lists.r64 : f == fixup::r32 ? lists.r32 : lists.inverse).push_back(entry);
    }
  }
  // Without relocation sections the file cannot tell a kernel linked without
  // --emit-relocs from one that has nothing to relocate: accept it (empty
  // lists) only when no loaded word holds an address of the kernel itself.
  self_reference ref;
  if (rela_sections == 0 && find_self_reference(kernel, ref)) {
    bool symbols = false;
    for (const elf_section& s : kernel.sections()) symbols = symbols || s.type == elf::sht_symtab;
    fail("%s: its relocation sections are missing: the kernel was linked without --emit-relocs, or stripped "
         "afterwards (strip removes them, strip -g keeps them)%s; the loaded bytes at 0x%" PRIx64
         " hold the kernel address 0x%" PRIx64 ", which must move with the kernel",
         kernel.path().c_str(), symbols ? "" : "; it has no symbol table either, as a stripped file has", ref.at,
         ref.value);
  }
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
    if (seg.align == 0 || (seg.align & bootabi::segment_align_mask))
      fail("%s: LOAD segment at 0x%" PRIx64 " is aligned to 0x%" PRIx64
           ", not a multiple of 2 MiB (link with -z max-page-size=0x200000)",
           p, seg.paddr, seg.align);
    if (seg.paddr < kernel_link_physical && seg.filesz == 0 && seg.memsz == 0)
      fail("%s: LOAD segment at 0x%" PRIx64 " is empty (no file bytes, no memory), as the linker leaves a "
           "program header no section went into; the image refuses every LOAD segment below the kernel start "
           "0x%" PRIx64 ", empty or not: remove it from the linker script's PHDRS",
           p, seg.paddr, kernel_link_physical);
    if (seg.paddr < kernel_link_physical)
      fail("%s: LOAD segment at 0x%" PRIx64 " lies below the kernel start 0x%" PRIx64 ": %s", p, seg.paddr,
           kernel_link_physical, link_address_rule);
    if (seg.filesz > seg.memsz) fail("%s: LOAD segment at 0x%" PRIx64 " has more file bytes than memory", p, seg.paddr);
    memory_end = std::max(memory_end, seg.paddr + seg.memsz);
    if (seg.flags & elf::pf_x) {
      text_end = std::max(text_end, seg.paddr + seg.memsz);
      if (kernel.entry() >= seg.paddr && kernel.entry() < seg.paddr + seg.memsz) entry_in_text = true;
    }
  }
  if (loads == 0) fail("%s: no LOAD segment", p);
  if (text_end == 0) fail("%s: no executable LOAD segment", p);
  if (!entry_in_text)
    fail("%s: entry 0x%" PRIx64 " is not a physical address inside an executable segment (%s)", p, kernel.entry(),
         link_address_rule);
  for (const elf_segment& seg : kernel.segments()) {
    if (seg.type != elf::pt_load || !(seg.flags & elf::pf_x)) continue;
    if (kernel.entry() >= seg.paddr && kernel.entry() < seg.paddr + seg.memsz &&
        seg.vaddr - seg.paddr != virtual_minus_physical)
      fail("%s: the LOAD segment with the entry, at physical 0x%" PRIx64 ", is linked at virtual 0x%" PRIx64 ": %s", p,
           seg.paddr, seg.vaddr, link_address_rule);
  }
  // The unpacker places each segment at its physical address: two that
  // share memory overwrite each other.
  const auto& all = kernel.segments();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].type != elf::pt_load || all[i].memsz == 0) continue;
    for (size_t j = i + 1; j < all.size(); ++j) {
      if (all[j].type != elf::pt_load || all[j].memsz == 0) continue;
      const elf_segment &a = all[i], &b = all[j];
      if (a.paddr < b.paddr + b.memsz && b.paddr < a.paddr + a.memsz)
        fail("%s: LOAD segments %zu [0x%" PRIx64 ", 0x%" PRIx64 ") and %zu [0x%" PRIx64 ", 0x%" PRIx64
             ") overlap in physical memory; each segment needs memory of its own",
             p, i, a.paddr, a.paddr + a.memsz, j, b.paddr, b.paddr + b.memsz);
    }
  }

  // Segments are placed by physical address alone: one of the kernel's
  // virtual range linked elsewhere would be read by the kernel where it is not.
  for (const elf_segment& seg : kernel.segments()) {
    if (seg.type != elf::pt_load || seg.vaddr < virtual_minus_physical) continue;
    if (seg.vaddr - seg.paddr != virtual_minus_physical)
      fail("%s: the LOAD segment at physical 0x%" PRIx64 " is linked at virtual 0x%" PRIx64
           ", where it would lie at virtual 0x%" PRIx64 ": %s",
           p, seg.paddr, seg.vaddr, seg.paddr + virtual_minus_physical, link_address_rule);
  }

  packed_kernel out;
  out.relocation_window = relocation_window(kernel);
  out.lists = collect_relocations(kernel, out.relocation_window);
  out.raw = kernel.data();
  const size_t elf_size = out.raw.size();
  bytes table = relocation_table_bytes(out.lists);
  out.raw.insert(out.raw.end(), table.begin(), table.end());

  check_moves(kernel, elf_size, out.raw.size());

  // What the image reserves from the kernel's start must fit its mapping.
  const uint64_t memory_size = align_up(memory_end - kernel_link_physical, 0x1000);
  const uint64_t needed = align_up(std::max<uint64_t>(memory_size, out.raw.size()), two_mib);
  if (needed > kernel_memory_limit)
    fail("%s: the kernel proper needs 0x%" PRIx64 " bytes from its start (memory size 0x%" PRIx64
         ", unpacked payload 0x%zx, in 2 MiB steps), more than the image can map: at most 0x%" PRIx64
         " bytes (%" PRIu64 " MiB; the kernel mapping ends at 1 GiB and the kernel starts at 16 MiB)",
         p, needed, memory_size, out.raw.size(), kernel_memory_limit, kernel_memory_limit >> 20);

  out.payload = compress_legacy_frame(out.raw);
  if (out.payload.size() > UINT32_MAX) fail("%s: packed payload too large", p);
  out.constants.kernel_memory_size = memory_size;
  out.constants.text_protect_size = align_up(text_end - kernel_link_physical, two_mib);
  out.constants.packed_size = static_cast<uint32_t>(out.payload.size());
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
