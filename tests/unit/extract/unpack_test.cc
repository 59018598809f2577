#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "tests/unit/extract/fake_machine.h"
#include "tests/unit/extract/payload_fixture.h"

namespace {

constexpr uint64_t window = 0x400000;
constexpr int32_t entry_for(int64_t offset) { return static_cast<int32_t>(0x81000000ll + offset); }

template <typename T>
T read_at(const guarded_memory& a, uint64_t off) {
  T v;
  memcpy(&v, a.data() + off, sizeof v);
  return v;
}

// Two loadable segments that move down, with one field of each kind.
fixture_kernel sample_kernel() {
  fixture_kernel k;
  fixture_segment a;
  a.offset = 0x1000;
  a.paddr = 0x1000000;
  a.bytes.assign(0x3000, 0x11);
  uint64_t f64 = 0xffffffff81000100ull;
  uint32_t f32 = 0x81000200u, finv = 0x12345678u;
  memcpy(&a.bytes[0x10], &f64, 8);
  memcpy(&a.bytes[0x20], &f32, 4);
  memcpy(&a.bytes[0x30], &finv, 4);
  fixture_segment b;
  b.offset = 0x4000;
  b.paddr = 0x1200000;
  b.bytes.assign(0x1000, 0x22);
  fixture_segment note;
  note.type = 4;
  note.offset = 0x5000;
  note.paddr = 0x1300000;
  note.align = 4;
  note.bytes.assign(0x10, 0x33);
  k.segments = {a, b, note};
  k.rel64 = {entry_for(0x10)};
  k.rel32 = {entry_for(0x20)};
  k.inverse32 = {entry_for(0x30)};
  return k;
}

struct Unpack : ::testing::Test {
  bootabi::boot_param_page page;
  guarded_memory out{window + 0x100000, output_area};
  std::vector<uint8_t> payload;
  void SetUp() override { machine_reset(&page); serial_port_setup(0x3F8, 115200); }
  void install(const fixture_kernel& k, const frame_options& o = {}) {
    std::vector<uint8_t> raw = fixture_raw(k);
    payload = fixture_frames(raw, o);
    fixture_install(payload, static_cast<uint32_t>(raw.size()), window);
  }
  std::string halted_with() const { return machine().uarts.at(0x3F8).sent; }
};

TEST_F(Unpack, PlacesSegmentsAndReturnsEntryOffset) {
  install(sample_kernel());
  EXPECT_EQ(payload_unpack_and_relocate(out.address(), 0x1000000, record_report), 0x7au);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(out.data()[0x100], 0x11);
  EXPECT_EQ(out.data()[0x200000], 0x22);
  EXPECT_EQ(out.data()[0x200fff], 0x22);
  EXPECT_EQ(read_at<uint64_t>(out, 0x10), 0xffffffff81000100ull);  // delta 0: untouched
  EXPECT_EQ(heap_live_blocks, 0);
  EXPECT_EQ(heap_next, heap_start);  // the only block was freed
}

TEST_F(Unpack, AppliesAllThreeListsWithTheDelta) {
  install(sample_kernel());
  const uint64_t delta = 0x40000000ull - 0x1000000;
  ASSERT_EQ(payload_unpack_and_relocate(out.address(), 0x40000000, record_report), 0x7au);
  EXPECT_EQ(read_at<uint64_t>(out, 0x10), 0xffffffff81000100ull + delta);
  EXPECT_EQ(read_at<uint32_t>(out, 0x20), static_cast<uint32_t>(0x81000200u + delta));
  EXPECT_EQ(read_at<uint32_t>(out, 0x30), static_cast<uint32_t>(0x12345678u - delta));
}

TEST_F(Unpack, DeltaZeroNeverReadsTheTable) {
  fixture_kernel k = sample_kernel();
  k.rel64 = {entry_for(-0x100000)};  // far outside the window
  install(k);
  EXPECT_EQ(payload_unpack_and_relocate(out.address(), 0x1000000, record_report), 0x7au);
  EXPECT_TRUE(halted_with().empty());
}

struct window_case {
  int list;  // 0: 32-bit, 1: inverse, 2: 64-bit
  int64_t offset;
  bool applies;
};

TEST_F(Unpack, RelocationWindowEndsAreInclusive) {
  // The messages end in a newline, which the serial line turns into CR LF.
  const char* messages[] = {"32-bit relocation outside of kernel!\r\n",
                            "inverse 32-bit relocation outside of kernel!\r\n",
                            "64-bit relocation outside of kernel!\r\n"};
  const window_case cases[] = {
      {0, 0, true}, {0, window, true}, {0, -1, false}, {0, window + 1, false},
      {1, 0, true}, {1, window, true}, {1, -1, false}, {1, window + 1, false},
      {2, 0, true}, {2, window, true}, {2, -1, false}, {2, window + 1, false},
  };
  for (const window_case& c : cases) {
    SetUp();
    fixture_kernel k = sample_kernel();
    k.rel32.clear();
    k.inverse32.clear();
    k.rel64.clear();
    std::vector<int32_t>* lists[] = {&k.rel32, &k.inverse32, &k.rel64};
    lists[c.list]->push_back(entry_for(c.offset));
    install(k);
    bool stopped = halts([&] { payload_unpack_and_relocate(out.address(), 0x1200000, record_report); });
    EXPECT_EQ(stopped, !c.applies) << c.list << " @" << c.offset;
    if (!c.applies)
      EXPECT_EQ(halted_with(), std::string("\r\n\r\n") + messages[c.list] + "\r\n\r\n -- System halted");
  }
}

struct frame_case {
  const char* name;
  frame_options options;
  int corrupt;  // 0 none, 1 bad magic, 2 damage a block, 3 oversize chunk word, 4 null output
  const char* message;  // nullptr: success
};

TEST_F(Unpack, FrameErrorsReachTheCallbackOnce) {
  const frame_case cases[] = {
      {"plain", {}, 0, nullptr},
      {"zero word ends the frame", {.zero_word_after_chunks = true}, 0, nullptr},
      {"null output", {}, 4, "NULL output pointer and no flush function provided"},
      {"bad magic", {}, 1, "invalid header"},
      {"damaged block", {}, 2, "Decoding failed"},
      {"chunk claims more than is left", {}, 3, "data corrupted"},
      {"trailing size beyond the reserved room", {.trailing_size_adjust = 0x1000}, 0, "data corrupted"},
      {"trailing size smaller than the data", {.trailing_size_adjust = -0x10}, 0, "Decoding failed"},
  };
  for (const frame_case& c : cases) {
    SetUp();
    install(sample_kernel(), c.options);
    if (c.corrupt == 1) payload[0] ^= 1;
    if (c.corrupt == 2) {
      for (size_t i = 8; i < 40; ++i) payload[i] = 0xff;
    }
    if (c.corrupt == 3) {
      uint32_t huge = 0x7ffffff0;
      memcpy(&payload[4], &huge, 4);
    }
    uint64_t target = c.corrupt == 4 ? 0 : out.address();
    uint64_t r = payload_unpack_and_relocate(target, 0x1000000, record_report);
    if (c.message) {
      EXPECT_EQ(r, ~0ull) << c.name;
      ASSERT_EQ(reported.size(), 1u) << c.name;
      EXPECT_EQ(reported[0], c.message) << c.name;
    } else {
      EXPECT_EQ(r, 0x7au) << c.name;
      EXPECT_TRUE(reported.empty()) << c.name;
    }
  }
}

TEST_F(Unpack, FrameEndingBeforeTheTrailingSizeIsCorrupt) {
  // Magic, an ending 0 word, trailing size 100: nothing was decoded, so
  // placing would work on memory that never held the kernel proper.
  payload = {0x02, 0x21, 0x4c, 0x18, 0, 0, 0, 0, 100, 0, 0, 0};
  fixture_install(payload, 100, window);
  EXPECT_EQ(payload_unpack_and_relocate(out.address(), 0x1000000, record_report), ~0ull);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "data corrupted");
}

TEST_F(Unpack, OnlyAZeroWordAfterTheMagicDecodesNothing) {
  // Trailing size 0 and no chunks: the ELF check runs on the output as is.
  payload = {0x02, 0x21, 0x4c, 0x18, 0, 0, 0, 0, 0, 0, 0, 0};
  fixture_install(payload, 0, window);
  memset(out.data(), 0, 64);
  EXPECT_TRUE(halts([&] { payload_unpack_and_relocate(out.address(), 0x1000000, record_report); }));
  EXPECT_NE(halted_with().find("Kernel is not a valid ELF file"), std::string::npos);
  EXPECT_TRUE(reported.empty());
}

TEST_F(Unpack, ElfChecksHaltWithTheirMessages) {
  struct { const char* name; void (*edit)(fixture_kernel&); const char* message; } cases[] = {
      {"bad magic", [](fixture_kernel& k) { k.bad_magic = true; }, "Kernel is not a valid ELF file"},
      {"misaligned load", [](fixture_kernel& k) { k.segments[1].align = 0x1000; },
       "Alignment of LOAD segment isn't multiple of 2MB"},
      {"segment beyond the data", [](fixture_kernel& k) { k.segments[1].offset = 0x7000000; },
       "Kernel is not a valid ELF file"},
      {"destination beyond the area", [](fixture_kernel& k) { k.segments[1].paddr = 0x11000000; },
       "Kernel is not a valid ELF file"},
      // Starts inside the area, but its file bytes run 0x1000 past its end.
      {"file bytes running past the area",
       [](fixture_kernel& k) {
         k.segments[1].paddr = 0x1000000 + window - 0x1000;
         k.segments[1].bytes.assign(0x2000, 0x22);
       },
       "Kernel is not a valid ELF file"},
      {"destination below the kernel start", [](fixture_kernel& k) { k.segments[1].paddr = 0x800000; },
       "Kernel is not a valid ELF file"},
  };
  for (auto& c : cases) {
    SetUp();
    fixture_kernel k = sample_kernel();
    std::vector<uint8_t> raw;
    if (std::string(c.name) == "segment beyond the data") {
      raw = fixture_raw(k);
      uint64_t off = 0x7000000;  // program header 1, p_offset
      memcpy(&raw[64 + 56 + 8], &off, 8);
    } else {
      c.edit(k);
      raw = fixture_raw(k);
    }
    payload = fixture_frames(raw);
    fixture_install(payload, static_cast<uint32_t>(raw.size()), window);
    EXPECT_TRUE(halts([&] { payload_unpack_and_relocate(out.address(), 0x1000000, record_report); })) << c.name;
    EXPECT_NE(halted_with().find(c.message), std::string::npos) << c.name << ": " << halted_with();
  }
}

TEST_F(Unpack, ProgramHeaderTableFillsTheHeapAt1170) {
  for (unsigned total : {1170u, 1171u}) {
    SetUp();
    fixture_kernel k = sample_kernel();
    k.segments.resize(2);
    k.extra_phdrs = total - 2;
    // Keep segment file offsets past the larger header table.
    k.segments[0].offset = 0x20000;
    k.segments[1].offset = 0x23000;
    install(k);
    bool stopped = halts([&] { payload_unpack_and_relocate(out.address(), 0x1000000, record_report); });
    EXPECT_EQ(stopped, total == 1171u) << total;
    if (stopped) EXPECT_NE(halted_with().find("Failed to allocate space for phdrs"), std::string::npos);
  }
}

TEST_F(Unpack, FullEightMiBChunksDecodeAcrossTheBoundary) {
  fixture_kernel k = sample_kernel();
  k.segments[1].bytes.assign(0x900000, 0);
  for (size_t i = 0; i < k.segments[1].bytes.size(); ++i) k.segments[1].bytes[i] = static_cast<uint8_t>(i * 7 >> 3);
  k.segments[1].offset = 0x200000;
  std::vector<uint8_t> raw = fixture_raw(k);
  ASSERT_GT(raw.size(), 0x800000u);
  guarded_memory big(0x1200000, output_area);
  struct { const char* name; frame_options o; const char* message; } cases[] = {
      {"two chunks", {}, nullptr},
      {"repeated magic between chunks", {.repeat_magic_between_chunks = true}, nullptr},
      {"trailing size ends inside the last chunk", {.trailing_size_adjust = -0x10}, "Decoding failed"},
      {"a chunk after the trailing size was reached",
       {.trailing_size_adjust = 0x800000 - static_cast<int64_t>(raw.size())}, "data corrupted"},
  };
  for (auto& c : cases) {
    payload = fixture_frames(raw, c.o);
    fixture_install(payload, static_cast<uint32_t>(raw.size()), 0xc00000);
    uint64_t r = payload_unpack_and_relocate(big.address(), 0x1000000, record_report);
    if (c.message) {
      EXPECT_EQ(r, ~0ull) << c.name;
      ASSERT_EQ(reported.size(), 1u) << c.name;
      EXPECT_EQ(reported[0], c.message) << c.name;
      continue;
    }
    ASSERT_EQ(r, 0x7au) << c.name;
    // Segment 1 was moved in place (offset == destination offset).
    EXPECT_EQ(memcmp(big.data() + 0x200000, k.segments[1].bytes.data(), k.segments[1].bytes.size()), 0)
        << c.name;
  }
}

}  // namespace

namespace {

// Reference: decode everything, then move each loadable segment in order.
std::vector<uint8_t> reference_placement(const std::vector<uint8_t>& raw,
                                         const fixture_kernel& k, size_t area) {
  std::vector<uint8_t> out(area + raw.size(), 0);
  memcpy(out.data(), raw.data(), raw.size());
  for (const fixture_segment& s : k.segments)
    if (s.type == 1) memmove(out.data() + (s.paddr - 0x1000000), out.data() + s.offset, s.bytes.size());
  out.resize(area);
  return out;
}

std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 9) + (i >> 17));
  return v;
}

// Loadable segments as (file offset, physical address, size), each filled
// with its own pattern.
using segment_list = std::vector<std::tuple<uint64_t, uint64_t, size_t>>;
fixture_kernel kernel_of(const segment_list& segs) {
  fixture_kernel k;
  uint8_t seed = 1;
  for (auto [offset, paddr, size] : segs) {
    fixture_segment s;
    s.offset = offset;
    s.paddr = paddr;
    s.bytes = pattern_bytes(size, seed++);
    k.segments.push_back(s);
  }
  return k;
}

TEST_F(Unpack, PlacementMatchesDecodeThenMoveForEveryLayout) {
  struct layout {
    const char* name;
    segment_list segs;
  };
  const layout layouts[] = {
      {"down across the chunk boundary", {{0x200000, 0x1000000, 0x900000}, {0xb00000, 0x1a00000, 0x10000}}},
      {"one moving up", {{0x1000, 0x1000000, 0x3000}, {0x5000, 0x1800000, 0x880000}}},
      {"up over the next source", {{0x200000, 0x1400000, 0x300000}, {0x500000, 0x1200000, 0x100000}}},
      {"second source overwritten by the first", {{0x900000, 0x1200000, 0x100000}, {0x300000, 0x1000000, 0x700000}}},
  };
  const size_t area = 0x1400000;
  guarded_memory big(area, output_area);
  for (const layout& l : layouts) {
    SetUp();
    fixture_kernel k = kernel_of(l.segs);
    std::vector<uint8_t> raw = fixture_raw(k);
    payload = fixture_frames(raw);
    fixture_install(payload, static_cast<uint32_t>(raw.size()), area - 8);
    image_size_constants.kernel_memory_size = area;
    memset(big.data(), 0, area);
    ASSERT_EQ(payload_unpack_and_relocate(big.address(), 0x1000000, record_report), 0x7au) << l.name;
    std::vector<uint8_t> want = reference_placement(raw, k, area);
    EXPECT_EQ(memcmp(big.data(), want.data(), area), 0) << l.name;
  }
}

}  // namespace

namespace {

// Layouts where every segment moves down by the same shift, large enough
// that blocks after the first are decoded straight to their destination.
// Only the segments' bytes and the relocated fields are compared: what lies
// between and beyond the segments is free.
struct direct_case {
  const char* name;
  segment_list segs;
  uint64_t padding = 0;  // file bytes after the last segment, before the table
};

TEST_F(Unpack, DirectDecodingGivesThePlainOrdersKernel) {
  const direct_case cases[] = {
      // The third block straddles the segments' end, mostly segment bytes.
      {"uniform shift, straddling block mostly segments", {{0x200000, 0x1000000, 0xe00000}, {0x1000000, 0x1e00000, 0x500000}}},
      // The third block lies mostly above the segments: it stays where it is.
      {"uniform shift, straddling block mostly above", {{0x200000, 0x1000000, 0xc00000}, {0xe00000, 0x1c00000, 0x300000}}, 0x500000},
      {"no shift", {{0x200000, 0x1200000, 0x900000}, {0xc00000, 0x1c00000, 0x700000}}},
      // Not direct: file order differs from table order, or one shift differs.
      {"table order differs from file order", {{0xa00000, 0x1800000, 0x700000}, {0x200000, 0x1000000, 0x800000}}},
      {"second shift differs", {{0x200000, 0x1000000, 0x900000}, {0xb00000, 0x1a00000, 0x600000}}},
      // The first block split with a shift smaller than the decoder's window
      // (its part moved down overlaps its source) and with one just past it.
      {"shift smaller than the decoder's window", {{0x8000, 0x1000000, 0xa00000}, {0xa08000, 0x1a00000, 0x600000}}},
      {"shift just past the decoder's window", {{0x11000, 0x1000000, 0xa00000}, {0xa11000, 0x1a00000, 0x600000}}},
      // Direct, but the first block is decoded whole and moved: it holds the
      // table as well.
      {"one block holding the table too", {{0x200000, 0x1000000, 0x300000}}},
  };
  const size_t area = 0x1800000;
  guarded_memory big(area, output_area);
  for (const direct_case& c : cases) {
    SetUp();
    fixture_kernel k = kernel_of(c.segs);
    if (c.padding) {
      // Non-loadable file bytes between the last segment and the table.
      fixture_segment note;
      note.type = 4;
      note.offset = std::get<0>(c.segs.back()) + std::get<2>(c.segs.back());
      note.paddr = 0x1000000 + note.offset;
      note.bytes = pattern_bytes(c.padding, 0x77);
      k.segments.push_back(note);
    }
    // Fields at each segment's ends and across each 8 MiB block boundary of
    // the destination, where a block decoded to the wrong place would show.
    for (const fixture_segment& s : k.segments) {
      if (s.type != 1) continue;
      const int64_t dest = static_cast<int64_t>(s.paddr - 0x1000000);
      k.rel64.push_back(entry_for(dest));
      k.rel32.push_back(entry_for(dest + static_cast<int64_t>(s.bytes.size()) - 4));
      k.inverse32.push_back(entry_for(dest + 0x400));
    }
    for (int64_t b = 0x600000 - 4; b < 0x1600000; b += 0x800000) k.rel64.push_back(entry_for(b));
    std::vector<uint8_t> raw = fixture_raw(k);
    ASSERT_LE(raw.size(), area) << c.name;
    payload = fixture_frames(raw);
    fixture_install(payload, static_cast<uint32_t>(raw.size()), area - 8);
    image_size_constants.kernel_memory_size = area;
    memset(big.data(), 0xee, area);
    const uint64_t delta = 0x3000000 - 0x1000000;
    uint64_t r = 0;
    ASSERT_FALSE(halts([&] { r = payload_unpack_and_relocate(big.address(), 0x3000000, record_report); }))
        << c.name << ": " << halted_with();
    ASSERT_EQ(r, 0x7au) << c.name;
    EXPECT_EQ(heap_live_blocks, 0);
    std::vector<uint8_t> want = reference_placement(raw, k, area);
    auto patch = [&](int32_t e, int size, int64_t sign) {
      uint8_t* at = want.data() + (static_cast<int64_t>(e) + 0x7f000000);
      uint64_t v = 0;
      memcpy(&v, at, size);
      v += sign * delta;
      memcpy(at, &v, size);
    };
    for (int32_t e : k.rel32) patch(e, 4, 1);
    for (int32_t e : k.inverse32) patch(e, 4, -1);
    for (int32_t e : k.rel64) patch(e, 8, 1);
    for (const fixture_segment& s : k.segments) {
      if (s.type != 1) continue;
      const uint64_t dest = s.paddr - 0x1000000;
      EXPECT_EQ(memcmp(big.data() + dest, want.data() + dest, s.bytes.size()), 0) << c.name << " @" << dest;
    }
  }
}

TEST_F(Unpack, LateFailuresAfterDirectDecodingKeepTheirOrder) {
  // Three blocks, every segment shifted down by 2 MiB.
  fixture_kernel k;
  fixture_segment a;
  a.offset = 0x200000;
  a.paddr = 0x1000000;
  a.bytes = pattern_bytes(0x1200000, 7);
  k.segments = {a};
  const size_t area = 0x1800000;
  guarded_memory big(area, output_area);
  struct {
    const char* name;
    // 0: third block's data, 1: a 64-bit field outside the window, 2: a list
    // running into the segment, 3: the first block's first sequences, 4: the
    // first block past the point where it is split
    int damage;
    const char* message;
  } cases[] = {
      {"damaged last block", 0, "Decoding failed"},
      {"damaged first block, in its first sequences", 3, "Decoding failed"},
      {"damaged first block, past its split point", 4, "Decoding failed"},
      {"64-bit field outside the window", 1, "64-bit relocation outside of kernel!\r\n"},
      // Below the table lie segment bytes that read like a valid list.
      {"list running into the segment bytes", 2, "64-bit relocation outside of kernel!\r\n"},
  };
  for (auto& c : cases) {
    SetUp();
    fixture_kernel kk = k;
    kk.rel32 = {entry_for(0x100)};
    if (c.damage == 1) kk.rel64 = {entry_for(0x10), entry_for(-8)};
    if (c.damage == 2) {
      kk.rel32.clear();
      const int32_t words[2] = {0, entry_for(0x100)};
      memcpy(kk.segments[0].bytes.data() + kk.segments[0].bytes.size() - 8, words, 8);
    }
    std::vector<uint8_t> raw = fixture_raw(kk);
    if (c.damage == 2) raw.resize(raw.size() - 4);  // the 64-bit list loses its 0 word
    payload = fixture_frames(raw);
    if (c.damage == 0) {
      // The third block's start (past two 8 MiB blocks).
      size_t at = 4, blocks = 0;
      while (blocks < 2) {
        uint32_t w;
        memcpy(&w, &payload[at], 4);
        at += 4 + w;
        ++blocks;
      }
      for (size_t i = at + 4; i < at + 40; ++i) payload[i] = 0xff;
    }
    if (c.damage == 3)
      for (size_t i = 8; i < 40; ++i) payload[i] = 0xff;
    if (c.damage == 4) {
      uint32_t first;
      memcpy(&first, &payload[4], 4);
      for (size_t i = 8 + first / 2; i < 8 + first / 2 + 64; ++i) payload[i] = 0xff;
    }
    fixture_install(payload, static_cast<uint32_t>(raw.size()), area - 8);
    image_size_constants.kernel_memory_size = area;
    heap_start = reinterpret_cast<uintptr_t>(bump_heap_area);
    heap_end = heap_start + bump_heap_size;
    void* held = bump_heap_alloc(24);  // a block someone else still holds
    const uintptr_t next_before = heap_next;
    uint64_t r = 0;
    bool stopped = halts([&] { r = payload_unpack_and_relocate(big.address(), 0x3000000, record_report); });
    if (!strcmp(c.message, "Decoding failed")) {
      EXPECT_FALSE(stopped) << c.name;
      EXPECT_EQ(r, ~0ull) << c.name;
      ASSERT_EQ(reported.size(), 1u) << c.name;
      EXPECT_EQ(reported[0], c.message) << c.name;
      EXPECT_EQ(heap_next, next_before) << c.name;  // the headers taken out early were given back
      EXPECT_EQ(heap_live_blocks, 1) << c.name;
    } else {
      EXPECT_TRUE(stopped) << c.name;
      EXPECT_EQ(halted_with(), std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted") << c.name;
    }
    bump_heap_free(held);
  }
}

}  // namespace
