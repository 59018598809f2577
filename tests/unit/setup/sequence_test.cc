// The whole main sequence on the simulated PC, up to the hand-over.
#include "setup_fixture.h"

namespace {

// Runs setup_sequence from start to end on the simulated PC and checks what it leaves in the boot
// page, on the screen and in the BIOS call log. SequenceTest::SetUp provides a processor and BIOS
// good enough to get through; a test then changes what it needs and calls run, which turns the two
// ways out, hand-over and halt, both thrown as exceptions, into true and false. Loader fields have
// to be set through header(), because the sequence itself copies that header into the page.
arch::cpuid_result fit_cpu(uint32_t leaf, uint32_t) {
  switch (leaf) {
    case 0: return {1, 0x756e6547, 0x6c65746e, 0x49656e69};
    case 1: return {0x600, 0, 0, 0x07008161};
    case 0x80000000: return {0x80000001, 0, 0, 0};
    case 0x80000001: return {0, 0, 0, 1u << 29};
    default: return {0, 0, 0, 0};
  }
}

class SequenceTest : public SetupTest {
 public:
  void SetUp() override {
    SetupTest::SetUp();
    // No EFLAGS bit is stuck, so the ID flag can be toggled and CPUID counts as present;
    // UnfitProcessorHalts pins that flag to get an i486.
    m().eflags_fixed_mask = 0;
    arch::host().cpuid = fit_cpu;
    m().a20 = true;
    fakepc::install_vga_bios(2, 3);
    m().on(0x16, 0x0200, [](bios_call_registers& r) { r.eax = 0x0220; });
    m().on(0x15, 0xE980, [](bios_call_registers& r) { r.eax = 0x11; r.ebx = 0x22; r.ecx = 0x33; r.edx = 0x44; });
    rm_header() = {};  // the sequence copies the header itself
  }
  // Runs the sequence; true when it handed over, false when it halted.
  bool run(fakepc::handed_over* h = nullptr) {
    try {
      setup_sequence();
    } catch (const fakepc::handed_over& x) {
      if (h) *h = x;
      return true;
    } catch (const arch::halted&) {
      return false;
    }
    // Reached only if the sequence returns normally, which counts as not handed over.
    return false;
  }
};

TEST_F(SequenceTest, HandsOverAFilledPage) {
  header().loader_kind = 0xB0;
  set_cmdline("quiet");
  // set_cmdline also wrote the page's copy; clearing it again leaves the sequence's own copying as
  // the one source of loader_kind and the command line address.
  rm_header() = {};
  fakepc::handed_over h{};
  ASSERT_TRUE(run(&h));
  EXPECT_EQ(h.page, m().setup_segment * 16u + fakepc::setup_state_offset);
  EXPECT_EQ(page().header_copy.loader_kind, 0xB0);
  EXPECT_EQ(memcmp(page().header_copy.header_magic, "HdrS", 4), 0);
  EXPECT_EQ(page().keyboard_shift_state, 0x20);
  EXPECT_EQ(page().cpu_speed_bios_info[3], 0x44u);
  EXPECT_EQ(page().display_info.text_rows, 25);
  EXPECT_EQ(m().calls_to(0x15, 0xEC00).size(), 1u);
  EXPECT_EQ(m().calls_to(0x15, 0xEC00)[0].in.ebx, 2u);
  EXPECT_EQ(m().calls_to(0x16, 0x0305).size(), 1u);
  EXPECT_EQ(m().teletype, "");
  // Heap end: the smaller of heap_limit_offset + 512 and SP - 1024.
  EXPECT_EQ(rm_state().setup_heap_end, std::min<uint32_t>(0xFC00 + 512, 0xFFF0 - 1024));
}

TEST_F(SequenceTest, MessagesForLoaderAndCommandLine) {
  struct {
    const char* name;
    // 0x01 lacks the heap flag 0x80, and the warning for it appears in spite of quiet.
    uint8_t flags;
    const char* cmdline;  // nullptr: none at all
    const char* text;
  } cases[] = {
      {"ancient loader", 0x01, "quiet", "WARNING: Ancient bootloader, some functionality may be limited!\r\n"},
      {"no command line", 0x81, nullptr, "early console in setup code\r\n"},
      {"debug", 0x81, "debug", "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    header().load_flag_bits = c.flags;
    if (c.cmdline) set_cmdline(c.cmdline);
    ASSERT_TRUE(run()) << c.name;
    EXPECT_EQ(m().teletype, c.text) << c.name;
  }
}

TEST_F(SequenceTest, OldCommandLineProtocol) {
  struct {
    uint16_t offset;
    uint32_t linear;
  } cases[] = {
      {0x7000, 0x10000 + 0x7000},  // below setup_copy_size: in the setup segment
      {0x9000, 0x90000 + 0x9000},  // else segment 0x9000
  };
  for (const auto& c : cases) {
    SetUp();
    // With no 32-bit address the sequence turns to the older words, a magic at 0x20 and an offset
    // at 0x22 of the setup segment. 0x7000 is below the copy size 0x8000 and gives 0x17000; 0x9000
    // is not and gives 0x99000.
    header().cmdline_address_low = 0;
    *reinterpret_cast<uint16_t*>(m().setup_bytes(0x20)) = 0xA33F;
    *reinterpret_cast<uint16_t*>(m().setup_bytes(0x22)) = c.offset;
    m().write_text(c.linear, "quiet");
    ASSERT_TRUE(run());
    EXPECT_EQ(page().header_copy.cmdline_address_low, c.linear);
    EXPECT_EQ(m().teletype, "");  // "quiet" was read from there
  }
}

TEST_F(SequenceTest, UnfitProcessorHalts) {
  arch::host().cpuid = [](uint32_t, uint32_t) { return arch::cpuid_result{0, 0, 0, 0}; };
  m().eflags_fixed_mask = eflags_id;
  set_cmdline("quiet");
  EXPECT_FALSE(run());
  EXPECT_EQ(m().teletype,
            "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"
            "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
  EXPECT_TRUE(m().calls_to(0x15, 0xE820).empty());
}

// Too little memory for the kernel proper: refused right after the memory
// probes, on the screen and the serial console, before the keyboard, the
// disks and the display are touched.
TEST_F(SequenceTest, TooLittleMemoryHaltsAfterTheMemoryProbes) {
  header().load_alignment = 0x200000;
  header().extraction_footprint = 0x2648000;
  m().on(0x15, 0xE820, [](bios_call_registers& r) {
    // Usable memory ends at 0x100000 + 0x2ee0000 = 0x2fe0000, short of the 0x3648000 the kernel
    // needs.
    bootabi::memory_range_entry e{0x100000, 0x2ee0000, bootabi::range_usable};
    fakepc::pc().write_bytes(fakepc::pc().linear(r.es, r.edi & 0xFFFF), &e, sizeof(e));
    r.eflags &= ~eflags_carry;
    r.eax = 0x534D4150;
    r.ebx = 0;
  });
  set_cmdline("earlyprintk=serial quiet");
  EXPECT_FALSE(run());
  const std::string text =
      "The kernel needs 0x2648000 bytes of memory from 0x1000000 to 0x3648000,\r\n"
      "but usable memory there ends at 0x2fe0000: not enough memory to boot.\r\n";
  EXPECT_EQ(m().teletype, text);
  EXPECT_EQ(serial0(), text);
  EXPECT_EQ(m().calls_to(0x15, 0x8800).size(), 1u);
  EXPECT_TRUE(m().calls_to(0x16, 0x0200).empty());
  EXPECT_TRUE(m().calls_to_ah(0x13, 0x41).empty());
}

}  // namespace
