#include "tools/image_inspect/inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdarg>
#include <cstring>

#include "boot/abi/payload.h"
#include "tools/common/crc32.h"
#include "tools/common/image_values.h"
#include "tools/common/lz4_walk.h"

namespace tools {
namespace {

using namespace bootabi;

// Copies a fixed-layout record out of the file, so T must be trivially copyable. The copy relies
// on fail not returning.
template <typename T>
T record_at(const bytes& file, uint64_t offset) {
  // Comparing offset with the size first keeps the subtraction from wrapping, and no sum is formed
  // that a huge offset could overflow.
  if (offset > file.size() || file.size() - offset < sizeof(T))
    fail("record at file offset 0x%llx lies beyond the file end (0x%zx)", (unsigned long long)offset, file.size());
  // memcpy instead of a pointer cast, because the offset need not be aligned for T.
  T t;
  std::memcpy(&t, file.data() + offset, sizeof t);
  return t;
}

// A name that fills the whole field has no terminating zero, hence the bounded length.
std::string section_name(const pe_section_header& s) { return std::string(s.name, strnlen(s.name, sizeof s.name)); }

// The payload bytes, or nothing when the header points outside the file.
bool payload_range(const image_view& v, uint64_t& begin, uint64_t& size) {
  // Widened to 64 bits before adding, so a payload_start near 4 GiB cannot wrap round to a small
  // offset.
  begin = protected_start + uint64_t(v.header.payload_start);
  size = v.header.payload_size;
  // The first test keeps the subtraction from wrapping. Eight bytes is the least that holds the
  // frame magic in front and the size word at the end without overlap. On false the two outputs
  // are set but must not be used.
  return begin <= v.file.size() && size <= v.file.size() - begin && size >= 8;
}

}  // namespace

std::string not_a_boot_image(const bytes& f) {
  if (f.size() >= 4 && load_le<uint32_t>(f, 0) == elf_magic) {
    const char* width = f.size() > 4 && f[4] == 2 ? "ELF64" : f.size() > 4 && f[4] == 1 ? "ELF32" : "ELF";
    const uint16_t type = f.size() >= 0x12 ? load_le<uint16_t>(f, 0x10) : 0;
    const char* kind = type == 1 ? "relocatable object" : type == 2 ? "executable" : type == 3 ? "position-independent executable or shared object" : "file";
    return format("an %s %s, not a boot image (a kernel proper becomes one through payload_pack and image_build; "
                  "the linked wrapper goes with --wrapper)", width, kind);
  }
  if (f.size() < protected_start + 4)
    return format("0x%zx bytes, too short for a boot image (its real-mode part alone is 0x%x bytes)", f.size(),
                  protected_start);
  if (f[0] != 'M' || f[1] != 'Z') return "no \"MZ\" signature at offset 0";
  if (load_le<uint32_t>(f, pe_header_pointer_offset) != pe_header_offset ||
      load_le<uint32_t>(f, pe_header_offset) != pe_signature)
    return format("no PE header at offset 0x%x", pe_header_offset);
  const loader_header h = record_at<loader_header>(f, loader_header_file_offset);
  if (std::memcmp(h.header_magic, "HdrS", 4) != 0)
    return format("no \"HdrS\" loader header at offset 0x%zx", loader_header_file_offset + offsetof(loader_header, header_magic));
  const uint64_t announced = protected_start + uint64_t(h.protected_part_paragraphs) * 16;
  if (f.size() < announced)
    return format("truncated: the loader header announces 0x%" PRIx64 " bytes, the file holds 0x%zx", announced,
                  f.size());
  return "";
}

image_view read_image(bytes file, const elf_file* wrapper) {
  image_view v;
  v.file = std::move(file);
  if (v.file.size() < protected_start + 4) fail("file of 0x%zx bytes is too short for an image", v.file.size());
  v.coff = record_at<pe_coff_header>(v.file, pe_header_offset);
  v.opt = record_at<pe32plus_optional_header>(v.file, pe_header_offset + sizeof(pe_coff_header));
  for (int i = 0; i < 4; ++i)
    v.sections[i] = record_at<pe_section_header>(v.file, section_table_offset + i * sizeof(pe_section_header));
  v.header = record_at<loader_header>(v.file, loader_header_file_offset);
  v.compat = record_at<compat_entry>(v.file, compat_section_offset);
  const uint64_t info_at = protected_start + uint64_t(v.header.image_info_offset);
  if (info_at + sizeof(image_info_record) <= v.file.size()) {
    v.info = record_at<image_info_record>(v.file, info_at);
    v.info_in_file = true;
  }

  if (wrapper) {
    if (!wrapper->find_symbol("image_size_constants"))
      fail("%s: not the linked boot wrapper (it has no symbol image_size_constants; a build's is "
           "build/image/wrapper.elf)", wrapper->path().c_str());
    v.constants_offset = static_cast<int64_t>(wrapper->symbol_value("image_size_constants"));
    const uint64_t payload =
        wrapper->symbol_value("compressed_payload_end") - wrapper->symbol_value("compressed_payload");
    v.code_rodata_size = static_cast<int64_t>(wrapper->symbol_value("_erodata") - payload);
  } else {
    // The record whose packed_size matches the header and whose
    // unpacked_size matches the payload's trailing word.
    uint64_t begin, size;
    if (payload_range(v, begin, size)) {
      const uint32_t trailing = load_le<uint32_t>(v.file, begin + size - 4);
      for (uint64_t o = align_up(begin + size, 8); o + sizeof(image_size_constants_record) <= v.file.size();
           o += 8) {
        auto c = record_at<image_size_constants_record>(v.file, o);
        if (c.packed_size == v.header.payload_size && c.unpacked_size == trailing && c.kernel_memory_size != 0) {
          v.constants_offset = static_cast<int64_t>(o - protected_start);
          break;
        }
      }
    }
  }
  if (v.constants_offset >= 0 && protected_start + uint64_t(v.constants_offset) + 24 <= v.file.size())
    v.constants = record_at<image_size_constants_record>(v.file, protected_start + v.constants_offset);
  else
    v.constants_offset = -1;
  return v;
}

std::string describe_image(const image_view& v) {
  std::string out;
  const loader_header& h = v.header;
  out += format("file: 0x%zx bytes, image_kind_magic 0x%08x, image_crc32 0x%08x\n", v.file.size(),
                load_le<uint32_t>(v.file, image_kind_magic_offset), load_le<uint32_t>(v.file, v.file.size() - 4));
  out += format("PE: machine 0x%x, sections %u, symbols %u, optional header 0x%x, characteristics 0x%x\n",
                v.coff.machine, v.coff.number_of_sections, v.coff.number_of_symbols, v.coff.size_of_optional_header,
                v.coff.characteristics);
  out += format("  magic 0x%x, linker %u.%u, SizeOfCode 0x%x, SizeOfInitializedData 0x%x, AddressOfEntryPoint 0x%x\n",
                v.opt.magic, v.opt.major_linker_version, v.opt.minor_linker_version, v.opt.size_of_code,
                v.opt.size_of_initialized_data, v.opt.address_of_entry_point);
  out += format("  BaseOfCode 0x%x, alignment 0x%x/0x%x, image version %u.%u, SizeOfImage 0x%x, SizeOfHeaders 0x%x\n",
                v.opt.base_of_code, v.opt.section_alignment, v.opt.file_alignment, v.opt.major_image_version,
                v.opt.minor_image_version, v.opt.size_of_image, v.opt.size_of_headers);
  out += format("  Subsystem %u, DllCharacteristics 0x%x, directories %u\n", v.opt.subsystem,
                v.opt.dll_characteristics, v.opt.number_of_rva_and_sizes);
  for (const pe_section_header& s : v.sections)
    out += format("  section %-8s address 0x%08x virtual 0x%08x raw 0x%08x at 0x%08x characteristics 0x%08x\n",
                  section_name(s).c_str(), s.virtual_address, s.virtual_size, s.size_of_raw_data,
                  s.pointer_to_raw_data, s.characteristics);
  out += "loader_header:\n";
  out += format("  real_mode_sectors 0x%x  mount_root_readonly %u  protected_part_paragraphs 0x%x\n",
                h.real_mode_sectors, h.mount_root_readonly, h.protected_part_paragraphs);
  out += format("  display_mode_request 0x%x  boot_sector_signature 0x%x  entry_jump %02x %02x  header_magic %.4s\n",
                h.display_mode_request, h.boot_sector_signature, h.entry_jump[0], h.entry_jump[1], h.header_magic);
  out += format("  protocol_revision 0x%x  legacy_load_segment 0x%x  version_text_offset 0x%x\n",
                h.protocol_revision, h.legacy_load_segment, h.version_text_offset);
  const uint64_t version_at = version_text_base + uint64_t(h.version_text_offset);
  if (version_at < protected_start) {
    const char* text = reinterpret_cast<const char*>(v.file.data() + version_at);
    out += format("  version text: \"%.*s\"\n", static_cast<int>(strnlen(text, protected_start - version_at)), text);
  }
  out += format("  load_flag_bits 0x%x  setup_copy_size 0x%x  entry32_address 0x%x  heap_limit_offset 0x%x\n",
                h.load_flag_bits, h.setup_copy_size, h.entry32_address, h.heap_limit_offset);
  out += format("  initrd_top_limit 0x%x  load_alignment 0x%x  can_relocate %u  alignment_floor_log2 0x%x\n",
                h.initrd_top_limit, h.load_alignment, h.can_relocate, h.alignment_floor_log2);
  out += format("  capability_bits 0x%x  cmdline_max_length 0x%x  preferred_load_address 0x%" PRIx64 "\n",
                h.capability_bits, h.cmdline_max_length, h.preferred_load_address);
  out += format("  payload_start 0x%x  payload_size 0x%x  extraction_footprint 0x%x\n", h.payload_start,
                h.payload_size, h.extraction_footprint);
  out += format("  handover_entry_offset 0x%x (file 0x%x)  image_info_offset 0x%x (file 0x%x)\n",
                h.handover_entry_offset, h.handover_entry_offset + protected_start, h.image_info_offset,
                h.image_info_offset + protected_start);
  out += format(".compat: kind %u size %u machine 0x%x offset 0x%x\n", v.compat.entry_kind, v.compat.entry_size,
                v.compat.entry_machine, v.compat.entry_offset);
  if (v.info_in_file)
    out += format("image_info_record: magic %.4s fixed %u total %u max_data_node_type 0x%x\n", v.info.record_magic,
                  v.info.fixed_part_size, v.info.total_size, v.info.max_data_node_type);
  else
    out += format("image_info_record: image_info_offset 0x%x lies beyond the file end\n", h.image_info_offset);
  if (v.constants_offset >= 0)
    out += format("image_size_constants (L+0x%" PRIx64 "): kernel_memory_size 0x%" PRIx64 " text_protect_size 0x%" PRIx64
                  " packed_size 0x%x unpacked_size 0x%x\n",
                  static_cast<uint64_t>(v.constants_offset), v.constants.kernel_memory_size,
                  v.constants.text_protect_size, v.constants.packed_size, v.constants.unpacked_size);
  else
    out += "image_size_constants: not found\n";
  if (v.code_rodata_size >= 0)
    out += format("wrapper code + read-only data: 0x%" PRIx64 " bytes (without the payload)\n",
                  static_cast<uint64_t>(v.code_rodata_size));
  uint64_t begin, size;
  if (payload_range(v, begin, size)) {
    try {
      lz4_frame_summary f = walk_lz4_legacy_frame(v.file.data() + begin, size);
      out += format("payload: %zu chunks, decodes to 0x%" PRIx64 " bytes, trailing word 0x%x, write lead 0x%" PRIx64
                    "\n",
                    f.chunks.size(), f.decoded_total, f.trailing_size, static_cast<uint64_t>(f.max_write_lead));
      for (const lz4_chunk_info& c : f.chunks)
        out += format("  chunk at payload+0x%" PRIx64 ": 0x%x -> 0x%x bytes, %u sequences\n", c.size_word_offset,
                      c.compressed_size, c.decoded_size, c.sequences);
    } catch (const tool_error& e) {
      out += format("payload: unreadable: %s\n", e.what());
    }
  }
  return out;
}

std::vector<std::string> check_image_move(const image_view& v) {
  static const uint8_t downward_copy[] = {0xfd, 0xf3, 0x48, 0xa5};  // std; rep movsq
  std::vector<std::string> bad;
  uint64_t begin, size;
  if (!payload_range(v, begin, size)) return bad;  // check_image names that
  const uint64_t entry64 = protected_start + entry64_offset;
  const uint64_t code_end = std::min<uint64_t>(protected_start + uint64_t(v.sections[2].virtual_size), v.file.size());
  auto find_all = [&](uint64_t from, uint64_t to) {
    std::vector<uint64_t> at;
    for (uint64_t i = from; i + sizeof downward_copy <= to; ++i)
      if (std::memcmp(v.file.data() + i, downward_copy, sizeof downward_copy) == 0) at.push_back(i);
    return at;
  };
  if (begin < entry64 || find_all(entry64, begin).empty())
    bad.push_back(format("no image move (std; rep movsq) in the 64-bit entry [L + 0x%zx, L + 0x%" PRIx64 ")",
                         entry64_offset, begin - protected_start));
  for (uint64_t at : find_all(begin + size, code_end))
    bad.push_back(format("image move (std; rep movsq) at L + 0x%" PRIx64 " lies behind the payload (ending at "
                         "L + 0x%" PRIx64 "): the copy to T overwrites it whenever T - L is smaller",
                         at - protected_start, begin + size - protected_start));
  return bad;
}

// image_build copies the wrapper's loaded bytes unchanged behind the
// real-mode part: where they differ, the wrapper is another build's (or the
// image was changed since), and the relations read from its symbols mean
// nothing.
std::string wrapper_mismatch(const image_view& v, const elf_file& wrapper) {
  uint64_t loaded = 0, differ = 0, first = 0;
  for (const elf_section& s : wrapper.sections()) {
    if (!s.alloc() || !s.has_file_bytes()) continue;
    const uint8_t* src = wrapper.section_bytes(s);
    for (uint64_t i = 0; i < s.size; ++i, ++loaded) {
      const uint64_t at = protected_start + s.addr + i;
      if (at < v.file.size() && v.file[at] == src[i]) continue;
      if (differ++ == 0 || s.addr + i < first) first = s.addr + i;
    }
  }
  if (differ == 0) return "";
  return format("the wrapper %s does not belong to this image: %" PRIu64 " of its %" PRIu64
                " loaded bytes differ from the image's, the first at L + 0x%" PRIx64
                " (give the wrapper.elf of the build that made the image; or the image was changed after it was "
                "built); what follows judges the image against that wrapper",
                wrapper.path().c_str(), differ, loaded, first);
}

std::vector<std::string> check_image(const image_view& v, const elf_file* wrapper) {
  std::vector<std::string> bad;
  auto expect = [&](bool ok, std::string message) {
    if (!ok) bad.push_back(std::move(message));
  };
  const bytes& f = v.file;
  const loader_header& h = v.header;
  // first: a wrong wrapper explains every wrapper relation that fails below
  if (wrapper)
    if (std::string m = wrapper_mismatch(v, *wrapper); !m.empty()) bad.push_back(std::move(m));

  // MZ and PE
  expect(f[0] == 'M' && f[1] == 'Z', "MZ signature missing");
  expect(load_le<uint32_t>(f, image_kind_magic_offset) == image_kind_magic, "image_kind_magic wrong");
  expect(load_le<uint32_t>(f, pe_header_pointer_offset) == pe_header_offset, "PE header offset is not 0x40");
  expect(v.coff.signature == pe_signature, "PE signature missing");
  expect(v.coff.machine == pe_machine_x86_64 && v.coff.number_of_sections == 4 && v.coff.number_of_symbols == 1 &&
             v.coff.size_of_optional_header == 0xa0 && v.coff.characteristics == pe_characteristics &&
             v.coff.time_date_stamp == 0 && v.coff.pointer_to_symbol_table == 0,
         "COFF header values differ from the stored ones");
  expect(v.opt.magic == pe32plus_magic && v.opt.major_linker_version == 2 && v.opt.minor_linker_version == 0x14 &&
             v.opt.base_of_code == protected_start && v.opt.image_base == 0 &&
             v.opt.section_alignment == pe_section_alignment && v.opt.file_alignment == pe_file_alignment &&
             v.opt.major_image_version == 3 && v.opt.minor_image_version == 0 &&
             v.opt.size_of_headers == setup_section_offset && v.opt.checksum == 0 &&
             v.opt.subsystem == pe_subsystem_efi_application && v.opt.dll_characteristics == pe_dll_nx_compat &&
             v.opt.number_of_rva_and_sizes == 6 && v.opt.size_of_uninitialized_data == 0,
         "PE optional header values differ from the stored ones");
  for (const pe_data_directory& d : v.opt.directories)
    expect(d.virtual_address == 0 && d.size == 0, "a PE data directory is not empty");

  // sections: names, file offset = address, contiguous, last one ends the file
  static const char* names[4] = {".setup", ".compat", ".text", ".data"};
  static const uint32_t kinds[4] = {section_data_discardable_readable, section_data_discardable_readable,
                                    section_code_exec_read, section_data_read_write};
  for (int i = 0; i < 4; ++i) {
    const pe_section_header& s = v.sections[i];
    expect(section_name(s) == names[i], format("section %d is %s, expected %s", i, section_name(s).c_str(), names[i]));
    expect(s.pointer_to_raw_data == s.virtual_address, format("%s: file offset differs from its address", names[i]));
    expect(s.characteristics == kinds[i], format("%s: characteristics 0x%x", names[i], s.characteristics));
    expect(s.size_of_raw_data % pe_file_alignment == 0, format("%s: raw size not a multiple of 0x200", names[i]));
    if (i < 3) {
      expect(s.virtual_address + s.virtual_size == v.sections[i + 1].virtual_address,
             format("%s does not end where %s starts", names[i], names[i + 1]));
      expect(s.size_of_raw_data == s.virtual_size, format("%s: raw size differs from virtual size", names[i]));
    }
  }
  expect(v.sections[0].virtual_address == setup_section_offset && v.sections[1].virtual_address == compat_section_offset &&
             v.sections[2].virtual_address == protected_start,
         "section addresses differ from 0x1000 / 0x4000 / 0x5000");
  const pe_section_header& data = v.sections[3];
  expect(uint64_t(data.pointer_to_raw_data) + data.size_of_raw_data == f.size(), ".data raw bytes do not end the file");
  expect(uint64_t(data.virtual_address) + data.virtual_size == v.opt.size_of_image, ".data does not end at SizeOfImage");
  expect(v.opt.size_of_code == v.sections[2].virtual_size, "SizeOfCode differs from the .text size");
  expect(v.opt.size_of_initialized_data == data.virtual_size, "SizeOfInitializedData differs from the .data size");
  expect(v.opt.size_of_image % pe_section_alignment == 0, "SizeOfImage not page-aligned");

  // filler and header values
  bool filler = true;
  for (size_t i = header_filler_begin; i < loader_header_file_offset; ++i) filler = filler && f[i] == 0xff;
  expect(filler, "header filler 0x198-0x1f0 is not all 0xff");
  loader_header want = stored_loader_header();
  loader_header got = h;
  got.protected_part_paragraphs = got.version_text_offset = 0;
  got.payload_start = got.payload_size = got.extraction_footprint = 0;
  got.handover_entry_offset = got.image_info_offset = 0;
  expect(std::memcmp(&want, &got, sizeof want) == 0, "a fixed loader_header field differs from its stored value");
  expect((uint64_t(h.real_mode_sectors) + 1) * 512 == protected_start,
         format("setup size (real_mode_sectors + 1) x 512 = 0x%x is not the protected part's offset 0x%x",
                (h.real_mode_sectors + 1) * 512, protected_start));
  expect(uint64_t(h.protected_part_paragraphs) * 16 == f.size() - protected_start,
         format("protected_part_paragraphs 0x%x x 16 != file size - 0x5000 (0x%zx)", h.protected_part_paragraphs,
                f.size() - protected_start));
  const uint64_t version_at = version_text_base + uint64_t(h.version_text_offset);
  expect(version_at >= setup_code_offset && version_at < protected_start &&
             std::memchr(f.data() + version_at, 0, protected_start - version_at) != nullptr &&
             std::memcmp(f.data() + version_at, release_text, std::strlen(release_text)) == 0,
         "version text missing or not starting with the release");

  // .compat and the information record
  expect(v.compat.entry_kind == 1 && v.compat.entry_size == 8 && v.compat.entry_machine == pe_machine_i386,
         ".compat record kind/size/machine wrong");
  bool compat_tail = true;
  for (size_t i = compat_section_offset + 8; i < compat_section_offset + compat_hole_size; ++i)
    compat_tail = compat_tail && f[i] == 0;
  expect(compat_tail, ".compat record is not followed by zeros");
  const uint64_t text_end = uint64_t(protected_start) + v.sections[2].virtual_size;
  expect(v.compat.entry_offset >= protected_start && v.compat.entry_offset < text_end, ".compat entry outside .text");
  expect(h.handover_entry_offset + uint64_t(protected_start) + handover64_extra < text_end,
         "handover entries outside .text");
  expect(v.opt.address_of_entry_point >= protected_start && v.opt.address_of_entry_point < text_end,
         "AddressOfEntryPoint outside .text");
  expect(std::memcmp(v.info.record_magic, "ZsKw", 4) == 0 && v.info.fixed_part_size == 16 &&
             v.info.total_size == 16 && v.info.max_data_node_type == image_info_max_node_type,
         "image_info_record missing or wrong at image_info_offset");

  // payload
  uint64_t begin, size;
  if (!payload_range(v, begin, size)) {
    bad.push_back("payload_start/payload_size point outside the file");
  } else {
    expect(h.payload_start == payload_offset, "payload_start is not 0x2cc");
    expect(load_le<uint32_t>(f, begin) == lz4_legacy_magic, "payload frame magic missing");
    const uint32_t trailing = load_le<uint32_t>(f, begin + size - 4);
    if (v.constants_offset < 0) {
      bad.push_back("image_size_constants not found");
    } else {
      expect(trailing == v.constants.unpacked_size,
             format("payload trailing size 0x%x != unpacked_size 0x%x", trailing, v.constants.unpacked_size));
      expect(v.constants.packed_size == h.payload_size,
             format("packed_size 0x%x != payload_size 0x%x", v.constants.packed_size, h.payload_size));
      // The kernel proper placed at the output address ends inside the area
      // a loader keeps free (the footprint is whole pages: checked below).
      expect(h.extraction_footprint >= v.constants.kernel_memory_size,
             format("extraction_footprint 0x%x does not cover kernel_memory_size 0x%" PRIx64,
                    h.extraction_footprint, v.constants.kernel_memory_size));
    }
    try {
      lz4_frame_summary frame = walk_lz4_legacy_frame(f.data() + begin, size);
      // The moved image is the top image_extent bytes of the footprint.
      const uint64_t extent = uint64_t(v.opt.size_of_image) - protected_start;
      const uint64_t gap = uint64_t(h.extraction_footprint) + h.payload_start - extent;
      expect(h.extraction_footprint >= extent, "extraction_footprint smaller than the image");
      expect(h.extraction_footprint % 0x1000 == 0, "extraction_footprint not a multiple of 4 KiB");
      expect(frame.max_write_lead < 0 || gap >= uint64_t(frame.max_write_lead) + decoder_overrun_margin,
             format("extraction_footprint 0x%x lets the decoder's writes (lead 0x%" PRIx64 ") reach unread payload",
                    h.extraction_footprint, static_cast<uint64_t>(frame.max_write_lead)));
      expect(gap + size >= frame.decoded_total, "the unpacked data reaches the code behind the payload");
    } catch (const tool_error& e) {
      bad.push_back(std::string("payload frame: ") + e.what());
    }
  }

  // against the wrapper's link map
  if (wrapper) {
    try {
      auto sym = [&](const char* n) { return wrapper->symbol_value(n); };
      expect(h.handover_entry_offset == sym("handover_entry32"), "handover_entry_offset != handover_entry32");
      expect(sym("handover_entry64") == sym("handover_entry32") + handover64_extra,
             "handover_entry64 is not handover_entry32 + 0x200");
      expect(v.compat.entry_offset == protected_start + sym("pe32_compat_entry"),
             ".compat entry_offset != 0x5000 + pe32_compat_entry");
      expect(v.opt.address_of_entry_point == protected_start + sym("firmware_app_entry"),
             "AddressOfEntryPoint != 0x5000 + firmware_app_entry");
      expect(h.image_info_offset == sym("image_info_record"), "image_info_offset != image_info_record");
      expect(h.payload_start == sym("compressed_payload"), "payload_start != compressed_payload");
      expect(h.payload_size == sym("compressed_payload_end") - sym("compressed_payload"),
             "payload_size != compressed_payload_end - compressed_payload");
      expect(v.opt.size_of_image == protected_start + sym("image_extent"), "SizeOfImage != 0x5000 + image_extent");
      expect(v.sections[2].virtual_size == sym("_data"), ".text does not end at _data");
      expect(protected_start + sym("_edata") + 4 <= f.size(), "no room for the CRC behind _edata");
    } catch (const tool_error& e) {
      bad.push_back(e.what());
    }
  }

  for (std::string& m : check_image_move(v)) bad.push_back(std::move(m));

  // the CRC over everything before it
  expect(image_crc32(f.data(), f.size() - 4) == load_le<uint32_t>(f, f.size() - 4),
         "image_crc32 does not match the preceding bytes");
  return bad;
}

}  // namespace tools
