// Memory, keyboard and disk probes against scripted BIOS answers.
#include <vector>

#include "setup_fixture.h"

namespace {

using ProbeTest = SetupTest;

// Runs the setup's memory and disk probes on a simulated PC whose BIOS calls are answered by
// lambdas, then compares the filled boot page, the calls made and the screen text. A handler finds
// the carry flag set on entry and clears it to report success, so an early return means failure.
// Table-driven tests call SetUp again for each row; handlers, header fields and the command line
// have to be put in place after that call and before the probe. State that handlers share with a
// test lives in shared_ptr objects.
struct e820_script {
  unsigned entries;        // entries the BIOS has
  int bad_eax_at = -1;     // call index answering without SMAP
  int carry_at = -1;       // call index returning carry
  bool never_ends = false; // EBX never 0
};

void install_e820(const e820_script& s) {
  auto calls = std::make_shared<int>(0);
  fakepc::pc().on(0x15, 0xE820, [s, calls](bios_call_registers& r) {
    int i = (*calls)++;
    EXPECT_EQ(r.edx, 0x534D4150u);
    EXPECT_EQ(r.ecx, 20u);
    if (i == s.carry_at) return;  // carry stays set
    r.eflags &= ~eflags_carry;
    r.eax = i == s.bad_eax_at ? 0 : 0x534D4150;
    // Call i describes i MiB with length 0x1000 + i and type 1 or 2 in turn, so a stored entry
    // tells which call it came from: call 2 gives base 0x200000, length 0x1002, type 1.
    bootabi::memory_range_entry e{uint64_t(i) << 20, 0x1000u + i, 1u + (i % 2)};
    fakepc::pc().write_bytes(fakepc::pc().linear(r.es, r.edi & 0xFFFF), &e, sizeof(e));
    // A zero EBX ends the list. With three entries, calls 0 and 1 return 0x100 and 0x101 and call
    // 2 returns 0; with never_ends the caller has to stop by its own limit.
    r.ebx = (s.never_ends || unsigned(i + 1) < s.entries) ? 0x100u + i : 0;
  });
}

TEST_F(ProbeTest, E820Map) {
  struct {
    const char* name;
    e820_script script;
    unsigned count;
  } cases[] = {
      {"three entries", {3}, 3},
      {"no SMAP on the third call", {5, 2}, 0},
      {"carry on the third call", {5, -1, 2}, 2},
      {"never ends", {0, -1, -1, true}, 128},
  };
  for (const auto& c : cases) {
    SetUp();
    install_e820(c.script);
    memory_size_collect();
    EXPECT_EQ(page().memory_range_count, c.count) << c.name;
    auto calls = m().calls_to(0x15, 0xE820);
    // A row expecting no entries must skip this, since count - 1 would wrap around; in the other
    // rows at least two calls are made, so calls[1] exists.
    if (c.count) {
      EXPECT_EQ(page().memory_ranges[c.count - 1].range_base, uint64_t(c.count - 1) << 20) << c.name;
      EXPECT_EQ(calls[1].in.ebx, 0x100u) << "continuation value passed on";
    }
    EXPECT_LE(calls.size(), 128u);
  }
}

TEST_F(ProbeTest, E801AndLegacySizes) {
  struct {
    // AX and CX count KiB above 1 MiB, up to 0x3C00 (15 MiB); BX and DX count 64 KiB blocks above
    // 16 MiB. 0x3C00 + 0x100 * 64 gives 0x7C00. With AX at 0x2000 there is a gap below 16 MiB, so
    // BX is left out; 0x3C01 is out of range and gives 0.
    uint16_t ax, bx, cx, dx;
    bool carry;
    uint32_t kib;
  } cases[] = {
      {0x3C00, 0x100, 0, 0, false, 0x7C00},
      {0x3C01, 0x100, 0, 0, false, 0},
      {0x2000, 0x100, 0, 0, false, 0x2000},
      {0x1000, 0, 0x3C00, 0x10, false, 0x3C00 + 0x400},  // configured memory wins
      {0x3C00, 0x100, 0, 0, true, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    m().on(0x15, 0xE801, [c](bios_call_registers& r) {
      r.eax = c.ax;
      r.ebx = c.bx;
      r.ecx = c.cx;
      r.edx = c.dx;
      if (!c.carry) r.eflags &= ~eflags_carry;
    });
    // The old size call is expected in the page in each row, even with carry set and whether or
    // not E801 succeeded.
    m().on_ah(0x15, 0x88, [](bios_call_registers& r) { r.eax = 0xFC00; });  // carry left set
    memory_size_collect();
    EXPECT_EQ(page().extended_memory_kib, c.kib) << std::hex << c.ax;
    EXPECT_EQ(page().display_info.legacy_memory_kib, 0xFC00);
  }
}

// The kernel proper's extraction area [O, O + footprint) against the map:
// refused, with the area and the end of the usable memory at O, unless
// usable entries cover all of it (in any order, touching or overlapping).
TEST_F(ProbeTest, KernelMemoryCheck) {
  constexpr uint32_t footprint = 0x2648000;
  constexpr uint32_t usable = bootabi::range_usable;
  struct range {
    uint64_t base, length;
    uint32_t type;
  };
  struct {
    const char* name;
    // The area starts at loaded_at rounded up to alignment, but no lower than 16 MiB: 0x100000
    // becomes 0x1000000, and 0x2345000 becomes 0x2400000. With 0x300000, no power of two,
    // 0x2345000 stays and the area ends at 0x498d000, exactly where that row's map ends.
    uint32_t loaded_at, alignment;
    // Base plus length may overflow: 0x100000 plus ~0 wraps to 0xfffff, and that row still has to
    // count as reaching the top.
    std::vector<range> map;
    const char* area = nullptr;  // "from .. to ..", nullptr when the kernel fits
    // How far usable memory runs without a gap from the start of the area. It equals the start
    // when nothing usable lies there, and is capped at 4 GiB even if the map goes on.
    const char* reach = nullptr;
  } cases[] = {
      {"ends exactly there", 0x100000, 0x200000, {{0, 0x9fc00, usable}, {0x100000, 0x3548000, usable}}},
      {"8 KiB short", 0x100000, 0x200000, {{0x100000, 0x3546000, usable}, {0x3646000, 0x20000, 2}},
       "from 0x1000000 to 0x3648000", "0x3646000"},
      {"one byte short", 0x100000, 0x200000, {{0x100000, 0x3547fff, usable}},
       "from 0x1000000 to 0x3648000", "0x3647fff"},
      {"the last byte in an entry of its own", 0x100000, 0x200000,
       {{0x100000, 0x3547fff, usable}, {0x3647fff, 1, usable}}},
      {"an empty entry reaches nothing", 0x100000, 0x200000,
       {{0x100000, 0x1f00000, usable}, {0x1800000, 0, usable}}, "from 0x1000000 to 0x3648000", "0x2000000"},
      {"touching entries, the upper first", 0x100000, 0x200000,
       {{0x3000000, 0x648000, usable}, {0x2000000, 0x1000000, usable}, {0x100000, 0x1f00000, usable}}},
      {"overlapping entries", 0x100000, 0x200000, {{0x100000, 0x1f00000, usable}, {0x1800000, 0x2800000, usable}}},
      {"a reserved page between", 0x100000, 0x200000,
       {{0x100000, 0x1f00000, usable}, {0x2000000, 0x1000, 2}, {0x2001000, 0x6000000, usable}},
       "from 0x1000000 to 0x3648000", "0x2000000"},
      {"ACPI data is not usable", 0x100000, 0x200000,
       {{0x100000, 0x2f00000, usable}, {0x3000000, 0x1000000, bootabi::range_acpi_reclaimable}},
       "from 0x1000000 to 0x3648000", "0x3000000"},
      {"nothing usable at 16 MiB", 0x100000, 0x200000, {{0, 0x9fc00, usable}, {0x1001000, 0x8000000, usable}},
       "from 0x1000000 to 0x3648000", "0x1000000"},
      {"loaded high: rounded up", 0x2345000, 0x200000, {{0x100000, 0x4947000, usable}},
       "from 0x2400000 to 0x4a48000", "0x4a47000"},
      {"alignment no power of two: not rounded", 0x2345000, 0x300000, {{0x100000, 0x488d000, usable}}},
      {"past 4 GiB", 0xff000000, 0x200000, {{0x100000, 0x1fff00000, usable}},
       "from 0xff000000 to 0x101648000", "0x100000000"},
      {"a length past the top", 0x100000, 0x200000, {{0x100000, ~uint64_t(0), usable}}},
      {"no map: nothing to go by", 0x100000, 0x200000, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    rm_header().entry32_address = c.loaded_at;
    rm_header().load_alignment = c.alignment;
    rm_header().extraction_footprint = footprint;
    for (size_t i = 0; i < c.map.size(); ++i)
      page().memory_ranges[i] = {c.map[i].base, c.map[i].length, c.map[i].type};
    page().memory_range_count = static_cast<uint8_t>(c.map.size());
    bool refused = false;
    // The check returns normally when the kernel fits and otherwise halts, which the simulated
    // platform reports by throwing.
    try {
      kernel_memory_check();
    } catch (const arch::halted&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.area != nullptr) << c.name;
    std::string text;
    if (c.area)
      text = std::string("The kernel needs 0x2648000 bytes of memory ") + c.area + ",\r\nbut usable memory there ends at " +
             c.reach + ": not enough memory to boot.\r\n";
    EXPECT_EQ(m().teletype, text) << c.name;
  }
}

// A BIOS with `drives` drives from 0x80 that have extensions; each first
// sector is filled with a signature and, for `marked` drives, AA55.
struct disk_bios {
  unsigned drives = 2;
  uint32_t marked_mask = 0x1;
  uint16_t sector_size = 512;
  std::vector<uint8_t> reads;
};

void install_disks(std::shared_ptr<disk_bios> d) {
  fakepc::machine& m = fakepc::pc();
  m.on_ah(0x13, 0x41, [d](bios_call_registers& r) {
    uint8_t drive = r.edx & 0xFF;
    if (drive < 0x80 || drive >= 0x80 + d->drives) return;
    r.eflags &= ~eflags_carry;
    r.ebx = 0xAA55;
    r.eax = 0x3000;
    r.ecx = 0x0007;
  });
  m.on_ah(0x13, 0x48, [d](bios_call_registers& r) {
    uint32_t at = fakepc::pc().linear(r.ds, r.esi & 0xFFFF);
    // The caller has to store its buffer size, 74, in the first word before the call; the sector
    // size goes back at offset 24 of the same buffer.
    EXPECT_EQ(fakepc::pc().memory[at] | fakepc::pc().memory[at + 1] << 8, 74);
    fakepc::pc().write_bytes(at + 24, &d->sector_size, 2);
    r.eflags &= ~eflags_carry;
  });
  m.on_ah(0x13, 0x08, [](bios_call_registers& r) {
    // The cylinder's two high bits sit in the top of CL: 0x3F | (0xC0 << 2) gives 0x33F, and the
    // low six bits of CL give 0x3F sectors.
    r.ecx = 0xFFFF & ((0x3F << 8) | 0xC0 | 0x3F);  // CH=0x3F, CL=0xFF
    r.edx = 0x0F01;
    r.eflags &= ~eflags_carry;
  });
  m.on(0x13, 0x0201, [d](bios_call_registers& r) {
    uint8_t drive = r.edx & 0xFF;
    // Logged ahead of the presence check, so a read from a drive number with no drive behind it is
    // counted too.
    d->reads.push_back(drive);
    EXPECT_EQ(r.ecx & 0xFFFF, 1u);
    if (drive >= 0x80 + d->drives) return;
    std::vector<uint8_t> sector(512, 0);
    uint32_t sig = 0xD15C0000u + drive;
    memcpy(&sector[0x1B8], &sig, 4);
    if (d->marked_mask & (1u << (drive - 0x80))) sector[0x1FE] = 0x55, sector[0x1FF] = 0xAA;
    fakepc::pc().write_bytes(fakepc::pc().linear(r.es, r.ebx & 0xFFFF), sector.data(), 512);
    r.eflags &= ~eflags_carry;
  });
}

TEST_F(ProbeTest, DiskRecordsStopAtSixAndSignatureCountRule) {
  auto d = std::make_shared<disk_bios>();
  d->drives = 16;
  d->marked_mask = 0x0005;  // drives 80h and 82h end in AA55
  install_disks(d);
  set_cmdline("quiet");
  disk_params_collect();
  EXPECT_EQ(page().disk_record_count, 6);
  const auto* rec = reinterpret_cast<const disk_parameter_record*>(&page().disk_records[5]);
  EXPECT_EQ(rec->drive_number, 0x85);
  EXPECT_EQ(rec->edd_version, 0x30);
  EXPECT_EQ(rec->interface_support, 7);
  EXPECT_EQ(rec->legacy_max_cylinder, 0x33F);
  EXPECT_EQ(rec->legacy_max_head, 0x0F);
  EXPECT_EQ(rec->legacy_sectors_per_track, 0x3F);
  // Signatures are read for all sixteen drive numbers, although records stop at six.
  EXPECT_EQ(d->reads.size(), 16u);
  EXPECT_EQ(page().disk_signature_count, 3);  // one more than the slot of 82h
  EXPECT_EQ(page().disk_signatures[1], 0xD15C0081u);  // stored without the mark
  EXPECT_EQ(page().disk_signatures[15], 0xD15C008Fu);
  EXPECT_EQ(m().teletype, "");
}

TEST_F(ProbeTest, EddOptions) {
  struct {
    const char* cmdline;  // nullptr: no command line
    // Both skip rows keep the records and drop the sector reads, the second one with more text
    // trailing the option. In the last two rows quiet, or having no command line at all, removes
    // the progress line.
    bool records, signatures, progress;
  } cases[] = {
      {"", true, true, true},
      {"edd=on", true, true, true},
      {"edd=", true, true, true},
      {"edd=off", false, false, false},
      {"edd=skip", true, false, true},
      {"edd=skipmbrandmore quiet", true, false, false},
      {nullptr, true, true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    auto d = std::make_shared<disk_bios>();
    install_disks(d);
    if (c.cmdline) set_cmdline(c.cmdline);
    disk_params_collect();
    EXPECT_EQ(page().disk_record_count, c.records ? 2 : 0) << c.cmdline;
    EXPECT_EQ(!d->reads.empty(), c.signatures) << c.cmdline;
    EXPECT_EQ(m().teletype, c.progress ? "Probing EDD (edd=off to disable)... ok\r\n" : "") << c.cmdline;
  }
}

TEST_F(ProbeTest, UnreachableCommandLineReadsSignaturesQuietly) {
  auto d = std::make_shared<disk_bios>();
  install_disks(d);
  // The text would turn the whole probe off if it were read. An address of 1 MiB is out of the
  // probe's reach, so records and reads go on, and silently.
  m().write_text(0x100000, "edd=off");
  rm_header().cmdline_address_low = 0x100000;
  disk_params_collect();
  EXPECT_EQ(page().disk_record_count, 2);
  EXPECT_EQ(d->reads.size(), 16u);
  EXPECT_EQ(m().teletype, "");
}

// The sector buffer is aligned to the sector size at or after the end of
// image and must end at or below heap_limit_offset, with the heap flag set.
TEST_F(ProbeTest, SignatureBufferPlacement) {
  struct {
    uint16_t sector_size;
    uint8_t load_flags;
    // In the 4096 rows this is only a selector: 0 puts the limit one byte below the buffer's end,
    // which must prevent the read, and 1 puts it exactly at the end, which must allow it.
    uint16_t heap_limit;
    bool read;
  } cases[] = {
      {512, 0x81, 0xFE00, true},
      {512, 0x01, 0xFE00, false},
      {4096, 0x81, 0, false},  // limit set per case below
      {4096, 0x81, 1, true},
      {0, 0x81, 0xFE00, true},
      {100, 0x81, 0xFE00, true},  // below 512 counts as 512
  };
  uint32_t seg_base = uint32_t(m().setup_segment) * 16;
  for (const auto& c : cases) {
    SetUp();
    auto d = std::make_shared<disk_bios>();
    d->drives = 1;
    d->sector_size = c.sector_size;
    install_disks(d);
    set_cmdline("quiet");
    uint32_t size = c.sector_size < 512 ? 512 : c.sector_size;
    // The linear address is what gets aligned, not the offset: with 512-byte sectors, an image
    // ending at linear 0x10201 would put the buffer at 0x10400, and subtracting seg_base turns
    // that back into an offset for BX.
    uint32_t start = (seg_base + fakepc::end_of_image() + size - 1) / size * size - seg_base;
    uint16_t limit = c.heap_limit;
    if (c.sector_size == 4096) limit = static_cast<uint16_t>(start + size - (c.heap_limit ? 0 : 1));
    rm_header().load_flag_bits = c.load_flags;
    rm_header().heap_limit_offset = limit;
    disk_params_collect();
    bool read_80 = !d->reads.empty() && d->reads[0] == 0x80;
    EXPECT_EQ(read_80, c.read) << c.sector_size << " limit " << limit;
    if (c.read) {
      auto calls = m().calls_to(0x13, 0x0201);
      EXPECT_EQ(calls[0].in.ebx, start);
      EXPECT_EQ(page().disk_signatures[0], 0xD15C0080u);
      EXPECT_EQ(page().disk_signature_count, 1);
    }
  }
}

}  // namespace
