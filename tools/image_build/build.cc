#include "tools/image_build/build.h"

#include <lz4.h>

#include <algorithm>
#include <cinttypes>

#include "boot/abi/image.h"
#include "boot/abi/payload.h"
#include "tools/common/crc32.h"
#include "tools/common/image_values.h"
#include "tools/common/lz4_walk.h"

namespace tools {
namespace {

using namespace bootabi;

template <typename T>
void put_record(bytes& file, uint64_t offset, const T& record) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) fail("record at 0x%llx past the file end",
                                                                     (unsigned long long)offset);
  std::memcpy(file.data() + offset, &record, sizeof(T));
}

pe_section_header section(const char* name, uint32_t vsize, uint32_t va, uint32_t raw, uint32_t characteristics) {
  pe_section_header s;
  std::memset(&s, 0, sizeof s);
  std::strncpy(s.name, name, sizeof s.name);
  s.virtual_size = vsize;
  s.virtual_address = va;
  s.size_of_raw_data = raw;
  s.pointer_to_raw_data = va;  // file offset = relative virtual address
  s.characteristics = characteristics;
  return s;
}

uint32_t checked32(uint64_t v, const char* what) {
  if (v > UINT32_MAX) fail("%s (0x%llx) does not fit 32 bits", what, (unsigned long long)v);
  return static_cast<uint32_t>(v);
}

// Holes of the real-mode part that the builder writes itself.
bool in_setup_hole(uint64_t offset) {
  return offset < setup_code_offset || (offset >= compat_section_offset && offset < version_text_offset);
}

// Copies the setup's loaded bytes into [0, 0x5000) of the file and returns
// the offset of its version text.
uint64_t place_setup(const elf_file& setup, bytes& file) {
  const char* p = setup.path().c_str();
  if (setup.is64()) fail("%s: the setup must be a 32-bit ELF file", p);
  if (!setup.find_symbol("kernel_version"))
    fail("%s: not the linked real-mode setup (it has no symbol kernel_version; a build's is "
         "build/boot/setup/setup.elf)", p);
  for (const elf_section& s : setup.sections()) {
    if (!s.alloc() || !s.has_file_bytes()) continue;
    if (s.addr > protected_start || protected_start - s.addr < s.size)
      fail("%s: section %s [0x%llx, 0x%llx) reaches beyond the real-mode part's 0x%x bytes", p, s.name.c_str(),
           (unsigned long long)s.addr, (unsigned long long)(s.addr + s.size), protected_start);
    const uint8_t* src = setup.section_bytes(s);
    for (uint64_t i = 0; i < s.size; ++i) {
      const uint64_t at = s.addr + i;
      if (in_setup_hole(at)) {
        if (src[i] != 0)
          fail("%s: section %s has bytes at 0x%llx, inside a hole the image builder fills", p, s.name.c_str(),
               (unsigned long long)at);
        continue;
      }
      file[at] = src[i];
    }
  }
  const uint64_t version = setup.symbol_value("kernel_version");
  if (version < setup_code_offset || version >= protected_start || in_setup_hole(version))
    fail("%s: kernel_version at 0x%llx lies outside the setup's code and data", p, (unsigned long long)version);
  const uint8_t* end = std::find(file.data() + version, file.data() + protected_start, 0);
  if (end == file.data() + protected_start) fail("%s: kernel_version has no terminating NUL", p);
  return version;
}

}  // namespace

wrapper_layout read_wrapper(const elf_file& wrapper) {
  const char* p = wrapper.path().c_str();
  if (!wrapper.is64() || wrapper.machine() != elf::em_x86_64) fail("%s: not an ELF64 x86-64 file", p);
  if (!wrapper.find_symbol("head32_entry"))
    fail("%s: not the linked boot wrapper (it has no symbol head32_entry; a build's is build/image/wrapper.elf)", p);
  wrapper_layout w;
  if (wrapper.symbol_value("head32_entry") != 0) fail("%s: head32_entry is not at 0", p);
  if (wrapper.symbol_value("head64_entry") != entry64_offset) fail("%s: head64_entry is not at 0x200", p);
  w.payload_start = wrapper.symbol_value("compressed_payload");
  w.payload_end = wrapper.symbol_value("compressed_payload_end");
  if (w.payload_start != payload_offset) fail("%s: compressed_payload is not at 0x2cc", p);
  if (w.payload_end <= w.payload_start) fail("%s: the payload is empty", p);
  w.data_start = wrapper.symbol_value("_data");
  w.data_end = wrapper.symbol_value("_edata");
  w.image_extent = wrapper.symbol_value("image_extent");
  if (w.data_start & (pe_section_alignment - 1)) fail("%s: _data is not page-aligned", p);
  if (w.data_end < w.data_start || w.image_extent < w.data_end) fail("%s: _data, _edata, image_extent out of order", p);
  if (w.image_extent & (pe_section_alignment - 1)) fail("%s: image_extent is not page-aligned", p);
  w.firmware_app_entry = wrapper.symbol_value("firmware_app_entry");
  w.handover_entry32 = wrapper.symbol_value("handover_entry32");
  if (wrapper.symbol_value("handover_entry64") != w.handover_entry32 + handover64_extra)
    fail("%s: handover_entry64 is not 0x200 bytes after handover_entry32", p);
  w.pe32_compat_entry = wrapper.symbol_value("pe32_compat_entry");
  w.image_info_record = wrapper.symbol_value("image_info_record");
  w.image_size_constants = wrapper.symbol_value("image_size_constants");
  for (uint64_t entry : {w.firmware_app_entry, w.handover_entry32, w.pe32_compat_entry})
    if (entry < w.payload_end || entry >= w.data_start) fail("%s: an entry point lies outside the code", p);
  for (uint64_t rec : {w.image_info_record, w.image_size_constants})
    if (rec < w.payload_end || rec + 24 > w.data_start) fail("%s: a record lies outside the read-only data", p);

  w.flat.assign(w.data_end, 0);
  for (const elf_section& s : wrapper.sections()) {
    if (!s.alloc() || !s.has_file_bytes()) continue;
    if (s.addr > w.data_end || w.data_end - s.addr < s.size)
      fail("%s: section %s [0x%llx, 0x%llx) has file bytes beyond _edata", p, s.name.c_str(),
           (unsigned long long)s.addr, (unsigned long long)(s.addr + s.size));
    std::memcpy(w.flat.data() + s.addr, wrapper.section_bytes(s), s.size);
  }
  image_size_constants_record c;
  std::memcpy(&c, w.flat.data() + w.image_size_constants, sizeof c);
  if (c.packed_size != w.payload_end - w.payload_start)
    fail("%s: packed_size 0x%x differs from the payload's 0x%llx bytes", p, c.packed_size,
         (unsigned long long)(w.payload_end - w.payload_start));
  return w;
}

// Finds how much memory in-place extraction needs. The walk checks the payload and gives the write
// lead; the decode then recovers the kernel's ELF program headers, which tell how far placing its
// segments writes. Both feed minimal_extraction_footprint.
uint32_t compute_extraction_footprint(const wrapper_layout& w) {
  const uint8_t* payload = w.flat.data() + w.payload_start;
  const size_t size = w.payload_end - w.payload_start;
  image_size_constants_record c;
  std::memcpy(&c, w.flat.data() + w.image_size_constants, sizeof c);
  const lz4_frame_summary frame = walk_lz4_legacy_frame(payload, size);
  if (frame.trailing_size != c.unpacked_size)
    fail("payload's size word 0x%x differs from unpacked_size 0x%x", frame.trailing_size, c.unpacked_size);

  // Decode once to learn how far placing the segments writes.
  bytes raw(frame.decoded_total);
  uint64_t out = 0;
  for (const lz4_chunk_info& chunk : frame.chunks) {
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload + chunk.size_word_offset + 4),
                                reinterpret_cast<char*>(raw.data() + out), static_cast<int>(chunk.compressed_size),
                                static_cast<int>(chunk.decoded_size));
    // LZ4 reports an error as a negative count, which also differs from decoded_size, so this one
    // test catches bad data and short output.
    if (n != static_cast<int>(chunk.decoded_size)) fail("payload chunk at 0x%llx does not decode",
                                                        (unsigned long long)chunk.size_word_offset);
    out += chunk.decoded_size;
  }
  if (raw.size() < 64 || load_le<uint32_t>(raw, 0) != elf_magic) fail("the payload does not hold an ELF file");
  const uint64_t phoff = load_le<uint64_t>(raw, 0x20);
  const uint16_t phnum = load_le<uint16_t>(raw, 0x38);
  // Starts from the whole decoded file, since decoding writes all of it even when the segments end
  // sooner.
  uint64_t placed_end = raw.size();
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t o = phoff + uint64_t(i) * elf_phdr_size;
    if (load_le<uint32_t>(raw, o) != elf_pt_load) continue;
    const uint64_t paddr = load_le<uint64_t>(raw, o + 0x18), filesz = load_le<uint64_t>(raw, o + 0x20);
    if (paddr < kernel_link_physical) fail("the payload's segment %u lies below the kernel start", i);
    // Ends are measured from the kernel start: a segment 0x200000 above it with 0x1000 file bytes
    // ends at 0x201000. Uninitialised data is left to kernel_memory_size.
    placed_end = std::max(placed_end, paddr - kernel_link_physical + filesz);
  }
  // The minimum saturates at UINT64_MAX when rounding would overflow, and checked32 turns that
  // into an error.
  return checked32(minimal_extraction_footprint(w.image_extent, w.payload_start, size, frame.max_write_lead,
                                                placed_end, c.kernel_memory_size),
                   "extraction_footprint");
}

bytes build_image(const build_inputs& in) {
  const wrapper_layout w = read_wrapper(*in.wrapper);

  // File: real-mode part, then the wrapper's [0, _edata) and the padded
  // data tail, whose last four bytes hold the CRC.
  const uint32_t text_size = checked32(w.data_start, "the code size");
  const uint64_t data_bytes = w.data_end - w.data_start;
  uint64_t data_raw = align_up(data_bytes, pe_file_alignment);
  if (data_raw - data_bytes < 4) data_raw += pe_file_alignment;
  const uint64_t file_size = protected_start + w.data_start + data_raw;
  const uint32_t size_of_image = checked32(protected_start + w.image_extent, "SizeOfImage");
  const uint32_t data_va = protected_start + text_size;
  if (file_size > size_of_image) fail("the file (0x%llx bytes) is larger than the image", (unsigned long long)file_size);
  bytes file(checked32(file_size, "the file size"), 0);
  std::memcpy(file.data() + protected_start, w.flat.data(), w.flat.size());

  // MZ header
  file[0] = 'M';
  file[1] = 'Z';
  store_le<uint32_t>(file, image_kind_magic_offset, image_kind_magic);
  store_le<uint32_t>(file, pe_header_pointer_offset, pe_header_offset);

  // PE32+ headers
  pe_coff_header coff{};
  coff.signature = pe_signature;
  coff.machine = pe_machine_x86_64;
  coff.number_of_sections = 4;
  coff.number_of_symbols = 1;
  coff.size_of_optional_header = sizeof(pe32plus_optional_header);
  coff.characteristics = pe_characteristics;
  put_record(file, pe_header_offset, coff);

  const uint32_t data_vsize = size_of_image - data_va;
  pe32plus_optional_header opt;
  std::memset(&opt, 0, sizeof opt);
  opt.magic = pe32plus_magic;
  opt.major_linker_version = 0x02;
  opt.minor_linker_version = 0x14;
  opt.size_of_code = text_size;
  opt.size_of_initialized_data = data_vsize;
  opt.address_of_entry_point = checked32(protected_start + w.firmware_app_entry, "AddressOfEntryPoint");
  opt.base_of_code = protected_start;
  opt.section_alignment = pe_section_alignment;
  opt.file_alignment = pe_file_alignment;
  opt.major_image_version = 3;
  opt.size_of_image = size_of_image;
  opt.size_of_headers = setup_section_offset;
  opt.subsystem = pe_subsystem_efi_application;
  opt.dll_characteristics = pe_dll_nx_compat;
  opt.number_of_rva_and_sizes = 6;
  put_record(file, pe_header_offset + sizeof coff, opt);

  const pe_section_header sections[4] = {
      section(".setup", 0x3000, setup_section_offset, 0x3000, section_data_discardable_readable),
      section(".compat", 0x1000, compat_section_offset, 0x1000, section_data_discardable_readable),
      section(".text", text_size, protected_start, text_size, section_code_exec_read),
      section(".data", data_vsize, data_va, static_cast<uint32_t>(data_raw), section_data_read_write),
  };
  for (int i = 0; i < 4; ++i) put_record(file, section_table_offset + i * sizeof(pe_section_header), sections[i]);
  std::memset(file.data() + header_filler_begin, 0xff, loader_header_file_offset - header_filler_begin);

  // Real-mode part, then the records the builder owns inside it.
  if (!in.setup) fail("no real-mode setup given");
  const uint64_t version = place_setup(*in.setup, file);

  compat_entry compat{1, sizeof(compat_entry), pe_machine_i386,
                      checked32(protected_start + w.pe32_compat_entry, "the .compat entry")};
  std::memset(file.data() + compat_section_offset, 0, compat_hole_size);
  put_record(file, compat_section_offset, compat);

  image_size_constants_record c;
  std::memcpy(&c, w.flat.data() + w.image_size_constants, sizeof c);
  loader_header h = stored_loader_header();
  h.protected_part_paragraphs = checked32((file_size - protected_start) / 16, "protected_part_paragraphs");
  h.version_text_offset = static_cast<uint16_t>(version - version_text_base);
  h.payload_start = checked32(w.payload_start, "payload_start");
  h.payload_size = checked32(w.payload_end - w.payload_start, "payload_size");
  if (h.payload_size != c.packed_size) fail("payload_size differs from packed_size");
  h.extraction_footprint = compute_extraction_footprint(w);
  h.handover_entry_offset = checked32(w.handover_entry32, "handover_entry_offset");
  h.image_info_offset = checked32(w.image_info_record, "image_info_offset");
  put_record(file, loader_header_file_offset, h);

  store_le<uint32_t>(file, file.size() - 4, image_crc32(file.data(), file.size() - 4));
  return file;
}

}  // namespace tools
