// The image tools: CRC, LZ4 framing and the frame walker, the relocation
// table of the probe kernel (checked by replaying the probe's own deduction
// on the reference placement), the footprint rule, and the inspector's
// detection of every broken relation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/boot/image_checks/relocation_model.h"
#include "tests/boot/probe/probe_fixed.h"
#include "tests/common/guarded_memory.h"
#include "tools/common/crc32.h"
#include "tools/common/image_values.h"
#include "tools/common/lz4_walk.h"
#include "tools/image_build/build.h"
#include "tools/image_inspect/inspect.h"
#include "tools/payload_pack/pack.h"

namespace {

using tools::bytes;

bytes compressible(size_t n, uint32_t seed) {
  bytes b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // The generator also steps through the constant pages, so a byte depends only on its index and
    // the seed. The noise is taken from the top byte because the low bits of such a generator
    // repeat after short periods.
    x = x * 1103515245u + 12345u;
    // 4 KiB pages that alternate between noise and one repeated byte: both
    // literals and long matches, and quick to compress at the top level
    b[i] = (i >> 12) & 1 ? static_cast<uint8_t>(i >> 12) : static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Walks a copy of the payload that ends flush against a guard page.
tools::lz4_frame_summary walk_guarded(const bytes& payload) {
  // A vector's end may lie in the middle of mapped heap memory, where reading a byte too far would
  // go unnoticed.
  guarded_memory g(payload.size());
  std::memcpy(g.data(), payload.data(), payload.size());
  return tools::walk_lz4_legacy_frame(g.data(), g.size());
}

// The checksum expected here leaves out the final inversion of the common CRC-32, hence the ^
// 0xffffffff on the published values: 0xcbf43926 becomes 0x340bc6d9.
TEST(ImageCrc, KnownVectors) {
  struct {
    const char* text;
    uint32_t crc;
  } cases[] = {
      {"", 0xffffffffu},
      {"123456789", 0xcbf43926u ^ 0xffffffffu},  // the common CRC-32, not inverted
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u ^ 0xffffffffu},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::image_crc32(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.crc) << c.text;
}

TEST(LegacyFrame, ChunksDecodeBackAndWalkerAgrees) {
  const size_t chunk = 0x800000;
  // The sizes sit around the 8 MiB chunk limit and give 1, 1, 1, 2 and 3 chunks; in the last case
  // the third chunk holds 0x100005 bytes.
  for (size_t size : {size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk + 0x100005}) {
    SCOPED_TRACE(size);
    const bytes raw = compressible(size, static_cast<uint32_t>(size));
    const bytes frame = tools::compress_legacy_frame(raw);
    // A frame is the magic word, then for each chunk a size word and its LZ4 block, then the total
    // decoded size as a last word.
    EXPECT_EQ(tools::load_le<uint32_t>(frame, 0), 0x184C2102u);
    EXPECT_EQ(tools::load_le<uint32_t>(frame, frame.size() - 4), size);
    EXPECT_EQ(reference_decode(frame.data(), frame.size()), raw);

    // liblz4 has just decoded the same frame, so the walker's figures are compared with a result
    // it had no part in.
    const tools::lz4_frame_summary s = walk_guarded(frame);
    ASSERT_EQ(s.chunks.size(), (size + chunk - 1) / chunk);
    // Each chunk but the last must be full; for a size of chunk + 1 the second one decodes to a
    // single byte.
    for (size_t i = 0; i < s.chunks.size(); ++i)
      EXPECT_EQ(s.chunks[i].decoded_size, i + 1 < s.chunks.size() ? chunk : size - i * chunk);
    EXPECT_EQ(s.decoded_total, size);
    // At the end the decoder has written everything and read all but the
    // trailing word; the lead can only be larger before that.
    EXPECT_GE(s.max_write_lead, static_cast<int64_t>(size) - static_cast<int64_t>(frame.size() - 4));
    // The lead is bytes written minus bytes read, so it cannot exceed the total written.
    EXPECT_LE(s.max_write_lead, static_cast<int64_t>(size));
  }
}

// Each case changes a fresh copy of one good frame, and the walker has to throw a tool_error whose
// text contains the case's message.
TEST(LegacyFrame, WalkerRefusesBrokenFrames) {
  const bytes raw = compressible(0x3000, 7);
  const bytes good = tools::compress_legacy_frame(raw);
  // The 0x3000 input bytes fit in one chunk, so the block starts at byte 8, behind the magic and
  // this size word. Its last byte is at 8 + block - 1; the case that erases it leaves the size
  // word still counting it.
  const uint32_t block = tools::load_le<uint32_t>(good, 4);
  // token 0x10: one literal, then a 4-byte match 5 bytes back from 1 written byte
  const bytes far_match = {0x02, 0x21, 0x4c, 0x18, 5, 0, 0, 0, 0x10, 'x', 5, 0, 0x00, 9, 0, 0, 0};
  // In far_match the size word 5 counts the token, the literal, the two offset bytes and a closing
  // token without literals. The stray bytes are three because a fourth would be enough for another
  // size word.
  struct {
    const char* name;
    std::function<void(bytes&)> mutate;
    const char* message;
  } cases[] = {
      {"frame magic", [](bytes& f) { f[0] ^= 1; }, "frame magic missing"},
      {"trailing word", [](bytes& f) { f[f.size() - 4] += 1; }, ""},
      {"size word larger", [](bytes& f) { tools::store_le<uint32_t>(f, 4, tools::load_le<uint32_t>(f, 4) + 1); },
       "size word"},
      {"block cut short", [&](bytes& f) { f.erase(f.begin() + 8 + block - 1); }, ""},
      {"match before the block", [&](bytes& f) { f = far_match; }, "match offset 5 outside the block"},
      {"bytes behind the chunks", [](bytes& f) { f.insert(f.end() - 4, {1, 2, 3}); }, "stray bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes f = good;
    c.mutate(f);
    try {
      walk_guarded(f);
      // Reached only when the walker returned without throwing. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const tools::tool_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The unchanged frame still passes, so the refusals above come from the mutations and not from
  // the input.
  EXPECT_EQ(walk_guarded(good).decoded_total, raw.size());
}

// The lead peaks right after a long match, one byte above where the last
// literals leave it; one byte short costs a page of footprint whenever the
// sum sits just past a page boundary.
TEST(LegacyFrame, WriteLeadAfterAMatchIsExact) {
  // 1 literal, a match at offset 1 of 4 + 15 + 200 = 219 bytes, 5 literals
  const bytes frame = {0x02, 0x21, 0x4c, 0x18, 11,  0,   0,   0,   0x1f, 'a', 1, 0,
                       200,  0x50, 'b',  'c',  'd', 'e', 'f', 225, 0,    0,   0};
  bytes want(1 + 219, 'a');
  want.insert(want.end(), {'b', 'c', 'd', 'e', 'f'});
  ASSERT_EQ(reference_decode(frame.data(), frame.size()), want);
  // After the match: 220 written, 8 frame bytes + 5 block bytes read.
  // After the last literals: 225 written, 19 read, a lead of 206.
  const tools::lz4_frame_summary s = walk_guarded(frame);
  EXPECT_EQ(s.max_write_lead, 220 - 13);
  // 0x30000 - 0xce + 207 + margin = 0x40001: the lead must push it a page up.
  EXPECT_EQ(tools::minimal_extraction_footprint(0x30000, 0xce, frame.size(), s.max_write_lead, 0x100, 0x1000),
            0x41000u);
}

// A reader that starts at the end meets the 32-bit list first. It is empty here, so the last word
// is just its closing 0; then come 0x81000030 and a 0, then 0x81000020, 0x81000010 and the 0 at
// the very front.
TEST(RelocationTable, FileOrderIsReadBackwards) {
  tools::relocation_lists lists;
  lists.r64 = {0x81000010u, 0x81000020u};
  lists.inverse = {0x81000030u};
  const bytes table = tools::relocation_table_bytes(lists);
  const uint32_t want[] = {0, 0x81000010u, 0x81000020u, 0, 0x81000030u, 0};
  ASSERT_EQ(table.size(), sizeof want);
  EXPECT_EQ(std::memcmp(table.data(), want, sizeof want), 0);
}

const tools::elf_file& probe_elf() {
  // Read and parsed at the first call only; the returned reference stays valid for all tests that
  // share it.
  static tools::elf_file elf(tools::read_file(PROBE_KERNEL_ELF), PROBE_KERNEL_ELF);
  return elf;
}

// Replays the probe's check on the reference placement: every relocated
// field must give the same moved virtual base, fixed targets must stay.
TEST(ProbePayload, EveryFieldMovesWithTheKernel) {
  const tools::packed_kernel packed = tools::pack_kernel(probe_elf());
  // The counts match the fields checked below: each of the four samples has one 64-bit, one
  // inverse and one 32-bit field, and the immediate in the probe's code is the fifth 32-bit entry.
  EXPECT_EQ(packed.lists.r64.size(), 4u);
  EXPECT_EQ(packed.lists.inverse.size(), 4u);
  EXPECT_EQ(packed.lists.r32.size(), 5u);
  EXPECT_EQ(packed.constants.unpacked_size, packed.raw.size());
  EXPECT_EQ(packed.constants.packed_size, packed.payload.size());
  EXPECT_EQ(packed.relocation_window, probe_elf().find_section(".bss")->addr - probe_link_virtual);
  EXPECT_EQ(reference_decode(packed.payload.data(), packed.payload.size()), packed.raw);

  // A delta of 0 shows that the fields are already consistent at the link address, before any
  // move.
  for (uint64_t delta : {uint64_t{0}, uint64_t{0x200000}, uint64_t{0x2e000000}}) {
    SCOPED_TRACE(delta);
    // Placed anew for each delta, because relocating adds to the values in memory and the moves
    // would otherwise pile up.
    reference_kernel k = reference_place(packed.raw);
    reference_relocate(k, packed.raw, delta);
    const uint64_t moved_base = probe_link_virtual + delta;
    for (const char* name : {"reloc_sample_text", "reloc_sample_rodata", "reloc_sample_data", "reloc_sample_bss"}) {
      SCOPED_TRACE(name);
      // Symbols carry link addresses; subtracting the link base turns them into offsets into
      // k.memory.
      const uint64_t at = probe_elf().symbol_value(name) - probe_link_virtual;
      reloc_sample s;
      // The reference memory ends with the last byte taken from the file, so this also requires
      // each sample, the bss one included, to lie within the file-backed part.
      ASSERT_LE(at + sizeof s, k.memory.size());
      std::memcpy(&s, k.memory.data() + at, sizeof s);
      // anchor_offset is the distance from the field itself to the anchor, which a move leaves
      // alone as both ends shift together. A field at 0x1010 holding 0x20 puts the anchor at
      // offset 0x1030. Subtracting that offset from an absolute address of the anchor must leave
      // the moved base.
      const uint64_t anchor = at + offsetof(reloc_sample, anchor_offset) + static_cast<int64_t>(s.anchor_offset);
      EXPECT_EQ(s.absolute64 - anchor, moved_base);
      // The 32-bit field is widened with its sign, as 0x81000000 stands for 0xffffffff81000000.
      EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(s.absolute32s)) - anchor, moved_base);
      // inverse32 holds the fixed target minus the field's own moved address. Taking it and the
      // field's offset away from the target leaves the base, of which only the low 32 bits can be
      // compared.
      EXPECT_EQ(static_cast<uint32_t>(probe_fixed_target_value - static_cast<uint32_t>(s.inverse32) -
                                      (at + offsetof(reloc_sample, inverse32))),
                static_cast<uint32_t>(moved_base));
      // This value has no entry in the table, so a change here would mean that a relocation hit
      // the wrong place.
      EXPECT_EQ(s.fixed64, probe_fixed_target_value);
    }
    // movq $probe_entry, %rax: 48 c7 c0 imm32
    const uint64_t code = probe_elf().symbol_value("probe_code_field") - probe_link_virtual;
    // The opcode is checked first, so that the four bytes at code + 3 are known to be the
    // immediate of this instruction.
    ASSERT_EQ(k.memory[code], 0x48);
    ASSERT_EQ(k.memory[code + 1], 0xc7);
    int32_t imm;
    std::memcpy(&imm, k.memory.data() + code + 3, 4);
    // The processor sign-extends the immediate to 64 bits, and the comparison does the same.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(imm)),
              moved_base + probe_elf().symbol_value("probe_entry") - probe_link_virtual);
  }
}

TEST(ExtractionFootprint, CoversTheLeadTheMarginAndThePlacedBytes) {
  // The closing + 0x2cc in the expected sums is the round-up to 4 KiB, which works out because the
  // margin is whole pages. In "placing decides" the gap is 0x900000 - 0x1000 = 0x8ff000, the sum
  // 0x2fd34 + 0x8ff000 = 0x92ed34, and the result 0x92f000.
  const uint64_t margin = tools::decoder_overrun_margin;
  struct {
    const char* name;
    uint64_t extent, payload_start, packed;
    int64_t lead;
    uint64_t placed_end, memory, want;
  } cases[] = {
      // gap = lead + margin; footprint = extent - payload_start + gap, 4 KiB up
      {"lead decides", 0x30000, 0x2cc, 0x1000, 0x500000, 0x400000, 0x400000,
       0x30000 - 0x2cc + 0x500000 + margin + 0x2cc},
      {"placing decides", 0x30000, 0x2cc, 0x1000, 0x1000, 0x900000, 0x900000,
       0x30000 - 0x2cc + 0x900000 - 0x1000 + 0x2cc},
      {"writes never lead", 0x30000, 0x2cc, 0x9000, -0x40, 0x100, 0x1000, 0x30000 - 0x2cc + margin + 0x2cc},
      // a large uninitialised area: the kernel's memory decides, to the page
      {"memory decides", 0x30000, 0x2cc, 0x1000, 0x1000, 0x900000, 0x4000001, 0x4001000},
      {"memory on a page", 0x30000, 0x2cc, 0x1000, 0x1000, 0x900000, 0x4000000, 0x4000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t f = tools::minimal_extraction_footprint(c.extent, c.payload_start, c.packed, c.lead,
                                                           c.placed_end, c.memory);
    EXPECT_EQ(f % 0x1000, 0u);
    EXPECT_EQ(f, c.want);
    // The gap is worked back from the rounded result, so it may exceed the minimum and is checked
    // with >=. Writes that run at most lead bytes ahead of the reads then stay at least the margin
    // short of unread input.
    const uint64_t gap = f - c.extent + c.payload_start;
    // A negative lead counts as 0, so the margin is kept even when the writes never get ahead.
    EXPECT_GE(gap, static_cast<uint64_t>(c.lead > 0 ? c.lead : 0) + margin);
    EXPECT_GE(gap + c.packed, c.placed_end);
    EXPECT_GE(f, c.memory);
  }
  // Too large for the header's 32 bits: the builder refuses it, never wraps.
  EXPECT_EQ(tools::minimal_extraction_footprint(0x30000, 0x2cc, 0x1000, 0, 0, ~uint64_t{0} - 5), ~uint64_t{0});
}

// The builder's footprint for the fixture wrapper with its kernel memory
// size grown past everything else.
TEST(ExtractionFootprint, BuilderCoversTheKernelMemorySize) {
  const tools::elf_file wrapper(tools::read_file(FIXTURE_WRAPPER_ELF), FIXTURE_WRAPPER_ELF);
  tools::wrapper_layout w = tools::read_wrapper(wrapper);
  // The footprint with the fixture's own memory size, as the mark that the sizes below have to
  // exceed.
  const uint64_t plain = tools::compute_extraction_footprint(w);
  for (uint64_t memory : {plain + 1, plain + 0x3000000 - 0x10}) {
    // Only this 64-bit constant in the flat image changes, and each round overwrites the one
    // before, so w needs no fresh copy.
    tools::store_le<uint64_t>(w.flat, w.image_size_constants, memory);
    EXPECT_EQ(tools::compute_extraction_footprint(w), tools::align_up(memory, 0x1000));
  }
  // 1 << 32 is one more than the largest value a 32-bit header field can hold, so the builder has
  // to throw.
  tools::store_le<uint64_t>(w.flat, w.image_size_constants, uint64_t{1} << 32);
  EXPECT_THROW(tools::compute_extraction_footprint(w), tools::tool_error);
}

// The inspector must name each relation that a single change breaks.
TEST(ImageInspect, ReportsEachBrokenRelation) {
  const tools::elf_file wrapper(tools::read_file(FIXTURE_WRAPPER_ELF), FIXTURE_WRAPPER_ELF);
  const bytes image = tools::read_file(FIXTURE_IMAGE);
  {
    tools::image_view v = tools::read_image(image, &wrapper);
    const auto bad = tools::check_image(v, &wrapper);
    EXPECT_TRUE(bad.empty()) << bad.front();
  }
  auto u32 = [](bytes& f, size_t at, int32_t add) { tools::store_le<uint32_t>(f, at, tools::load_le<uint32_t>(f, at) + add); };
  const size_t payload_end = 0x5000 + tools::load_le<uint32_t>(image, 0x248) + tools::load_le<uint32_t>(image, 0x24c);
  struct {
    const char* name;
    std::function<void(bytes&)> mutate;
    const char* message;
    bool keep_crc;
  } cases[] = {
      {"crc", [](bytes& f) { f.back() ^= 1; }, "image_crc32 does not match", true},
      {"real_mode_sectors", [](bytes& f) { f[0x1f1] = 0x26; }, "setup size", false},
      {"protected_part_paragraphs", [&](bytes& f) { u32(f, 0x1f4, 1); }, "protected_part_paragraphs", false},
      {"payload trailing word", [&](bytes& f) { u32(f, payload_end - 4, 1); }, "payload trailing size", false},
      {"extraction_footprint", [&](bytes& f) { u32(f, 0x260, -0x10000); }, "lets the decoder's writes", false},
      {"kernel_memory_size", [&](bytes& f) {
         tools::store_le<uint64_t>(f, 0x5000 + wrapper.symbol_value("image_size_constants"),
                                   tools::load_le<uint32_t>(f, 0x260) + uint64_t{1});
       }, "does not cover kernel_memory_size", false},
      {"handover_entry_offset", [&](bytes& f) { u32(f, 0x264, 0x10); }, "handover_entry_offset != handover_entry32",
       false},
      {".compat offset", [&](bytes& f) { u32(f, 0x4004, 1); }, ".compat entry_offset", false},
      {"SizeOfImage", [&](bytes& f) { u32(f, 0x40 + 24 + 0x38, 0x1000); }, "SizeOfImage != 0x5000 + image_extent",
       false},
      {"image_info magic", [&](bytes& f) { f[0x5000 + tools::load_le<uint32_t>(f, 0x268)] ^= 1; },
       "image_info_record", false},
      {"filler", [](bytes& f) { f[0x1a0] = 0; }, "filler", false},
      {"section name", [](bytes& f) { f[0xf8 + 2 * 40 + 1] = 'T'; }, "section 2 is .Text", false},
      {"fixed header value", [](bytes& f) { f[0x211] = 0x81; }, "fixed loader_header field", false},
      {"HdrS", [](bytes& f) { f[0x202] = 'h'; }, "fixed loader_header field", false},
      {"image move behind the payload", [&](bytes& f) {
         const uint8_t move[] = {0xfd, 0xf3, 0x48, 0xa5};
         std::memcpy(f.data() + 0x5000 + wrapper.symbol_value("firmware_app_entry"), move, sizeof move);
       }, "lies behind the payload", false},
      {"no image move in the 64-bit entry", [&](bytes& f) {
         for (size_t i = 0x5200; i < 0x5000 + tools::load_le<uint32_t>(f, 0x248); ++i)
           if (f[i] == 0xfd) f[i] = 0x90;
       }, "no image move", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes f = image;
    c.mutate(f);
    if (!c.keep_crc) tools::store_le<uint32_t>(f, f.size() - 4, tools::image_crc32(f.data(), f.size() - 4));
    tools::image_view v = tools::read_image(f, &wrapper);
    const auto bad = tools::check_image(v, &wrapper);
    bool found = false;
    for (const auto& b : bad) found = found || b.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << "reported: " << (bad.empty() ? "nothing" : bad.front());
  }
}

}  // namespace
