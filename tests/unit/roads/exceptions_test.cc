// The vector table's gates, the page-fault decisions and the NMI count.
#include "roads_fixture.h"

namespace roads {
namespace {

// Checks the vector table installers, the NMI counter and the page-fault handler against simulated
// registers. The installers fill the global vector_table and load its address and limit, which the
// tests read back gate by gate. The page-fault tests first prepare a table pool, mapping
// parameters and a live top table, then set CR2 and call the handler directly with an error code.
// Its outcome shows either as a new 2 MiB leaf in the tables or as a halt with text on the serial
// port.
constexpr uint64_t MiB = 1ull << 20;

// Joins the three parts of a 64-bit gate's handler address, bits 0-15, 16-31 and 32-63. The parts
// are widened before shifting so that no upper bits are lost.
uint64_t gate_handler(const interrupt_gate& g) {
  return g.offset_low | (uint64_t{g.offset_middle} << 16) | (uint64_t{g.offset_high} << 32);
}

class ExceptionsTest : public RoadsTest {
 protected:
  void SetUp() override {
    RoadsTest::SetUp();
    // The assertions take an all-zero gate as one that was not written, so nothing may remain from
    // an earlier install.
    std::memset(vector_table, 0, sizeof vector_table);
  }
};

TEST_F(ExceptionsTest, TablesInstallTheirGates) {
  struct {
    const char* name;
    void (*install)();
    // Bit 1 decides whether the boot table gets a handler at vector 29: 0x1 leaves the address 0,
    // 0x3 selects vc_boot_vector_entry.
    uint64_t sev_status;
    uint64_t want_vc;
    bool want_pf_nmi;
  } cases[] = {
      {"early", early_vector_table_install, 0, reinterpret_cast<uint64_t>(vc_early_vector_entry),
       false},
      {"boot, no SEV-ES", boot_vector_table_install, 0x1, 0, true},
      {"boot, SEV-ES", boot_vector_table_install, 0x3, reinterpret_cast<uint64_t>(vc_boot_vector_entry),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(vector_table, 0, sizeof vector_table);
    sev_status_copy = c.sev_status;
    c.install();
    // The limit is the last valid byte: 32 gates of 16 bytes give 512 - 1 = 0x1ff.
    EXPECT_EQ(arch::host().idt_limit, 0x1ff);
    EXPECT_EQ(arch::host().idt_base, reinterpret_cast<uint64_t>(vector_table));
    const interrupt_gate& vc = vector_table[29];
    EXPECT_EQ(gate_handler(vc), c.want_vc);
    EXPECT_EQ(vc.selector, 0x10);
    EXPECT_EQ(vc.type_attributes, 0x8f);  // written even with handler 0
    EXPECT_EQ(gate_handler(vector_table[14]),
              c.want_pf_nmi ? reinterpret_cast<uint64_t>(pf_vector_entry) : 0);
    EXPECT_EQ(gate_handler(vector_table[2]),
              c.want_pf_nmi ? reinterpret_cast<uint64_t>(nmi_vector_entry) : 0);
    for (unsigned v : {0u, 1u, 3u, 8u, 13u, 31u}) EXPECT_EQ(vector_table[v].type_attributes, 0);
  }
}

TEST_F(ExceptionsTest, TeardownLeavesAnEmptyDescriptor) {
  boot_vector_table_install();
  vector_table_teardown();
  EXPECT_EQ(arch::host().idt_limit, 0);
  EXPECT_EQ(arch::host().idt_base, 0u);
}

TEST_F(ExceptionsTest, NmisAreCounted) {
  trap_register_frame f{};
  for (int i = 0; i < 3; ++i) nmi_spurious_count(&f, 0);
  EXPECT_EQ(ignored_nmi_count, 3u);
}

class PageFaultTest : public RoadsTest {
 protected:
  guarded_memory pool_block{8 * 0x1000};
  void SetUp() override {
    RoadsTest::SetUp();
    std::memset(pool_block.data(), 0, pool_block.size());
    boot_table_pool = {pool_block.address(), pool_block.size(), 0};
    boot_mapping_params = {table_page_take, &boot_table_pool, boot_leaf_flags, 0, boot_table_flags};
    // The top table is the pool's first page, so seven of the eight pages remain for lower levels.
    // CR3 is then set to the same table, as it is once the boot map is live.
    live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
    arch::host().cr3 = live_top_table;
    host_image_start = 0x7000000;
    serial_on();
  }
  // Follows three levels down to the 2 MiB entry and accepts it only if it is present, is a large
  // page (0x81) and points at the block holding the address itself. The second mask drops
  // attribute bits above bit 51 before the comparison.
  bool mapped(uint64_t top, uint64_t a) {
    uint64_t e = reinterpret_cast<uint64_t*>(top)[(a >> 39) & 511];
    if (!(e & 1)) return false;
    e = reinterpret_cast<uint64_t*>(e & ~0xfffull)[(a >> 30) & 511];
    if (!(e & 1)) return false;
    e = reinterpret_cast<uint64_t*>(e & ~0xfffull)[(a >> 21) & 511];
    return (e & 0x81) == 0x81 && (e & ~0xfffull & 0x000fffffffffffffull) == (a & ~(2 * MiB - 1));
  }
};

TEST_F(PageFaultTest, ErrorBitsDecideBetweenMappingAndReport) {
  struct {
    // Bits 0 (protection violation), 2 (user access) and 3 (reserved bit) each make a fault
    // unexpected; bits 1 (write) and 4 (instruction fetch) do not. The last row shows that these
    // bits take precedence over the GHCB report.
    uint64_t error_code;
    bool on_ghcb;
    const char* report;  // null: the block is mapped
  } cases[] = {
      {0x0, false, nullptr},   // read of a missing page
      {0x2, false, nullptr},   // write of a missing page
      {0x10, false, nullptr},  // instruction fetch of a missing page
      {0x1, false, "Unexpected page-fault:"},
      {0x3, false, "Unexpected page-fault:"},
      {0x4, false, "Unexpected page-fault:"},
      {0x8, false, "Unexpected page-fault:"},
      {0x0, true, "Page-fault on GHCB page:"},
      {0x1, true, "Unexpected page-fault:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "error " << c.error_code << " ghcb " << c.on_ghcb);
    SetUp();
    // The GHCB address lies well inside the page, so comparing with the page's start alone would
    // miss it.
    uint64_t address = c.on_ghcb ? reinterpret_cast<uint64_t>(early_ghcb_page) + 0xff8 : 0x12345678;
    arch::host().cr2 = address;
    trap_register_frame f{};
    f.rip = host_image_start + 0x1234;
    bool halted = halts([&] { page_fault_handle(&f, c.error_code); });
    EXPECT_EQ(halted, c.report != nullptr);
    if (!c.report) {
      EXPECT_TRUE(mapped(live_top_table, address));
      // 0x12345678 rounds down to the block 0x12200000-0x12400000, so its first byte is mapped and
      // the byte after its end is not.
      EXPECT_TRUE(mapped(live_top_table, 0x12200000));
      EXPECT_FALSE(mapped(live_top_table, 0x12400000));
      EXPECT_EQ(serial(), "");
      continue;
    }
    char code[17];
    snprintf(code, sizeof code, "%016llx", static_cast<unsigned long long>(c.error_code));
    char cr2[17];
    // The report shows the start of the 2 MiB block rather than the raw CR2, so 0x12345678 appears
    // as 0x12200000.
    snprintf(cr2, sizeof cr2, "%016llx", static_cast<unsigned long long>(address & ~(2 * MiB - 1)));
    std::string want = std::string(c.report) + "\r\nError Code: " + code + "\r\nCR2: 0x" + cr2 +
           "\r\nRIP relative to _head: 0x0000000000001234\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
    EXPECT_EQ(serial(), want);
  }
}

TEST_F(PageFaultTest, FaultDuringTheBuildAlsoMapsTheTablesInUse) {
  guarded_memory loader_top{0x1000};
  std::memset(loader_top.data(), 0, 0x1000);
  // CR3 differs from live_top_table here, as it does while new tables are being built. The handler
  // has to map the block in both: the processor still uses the one, and the other is about to
  // replace it.
  arch::host().cr3 = loader_top.address();
  arch::host().cr2 = 0x40000000;
  trap_register_frame f{};
  EXPECT_FALSE(halts([&] { page_fault_handle(&f, 0); }));
  EXPECT_TRUE(mapped(live_top_table, 0x40000000));
  EXPECT_TRUE(mapped(loader_top.address(), 0x40000000));
}

TEST_F(PageFaultTest, PoolExhaustedHalts) {
  // With size equal to use, the first lower-level table the mapping needs cannot be taken.
  boot_table_pool.pool_size = boot_table_pool.pool_used;
  arch::host().cr2 = 0x80000000;
  trap_register_frame f{};
  EXPECT_TRUE(halts([&] { page_fault_handle(&f, 0); }));
  EXPECT_EQ(serial(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

}  // namespace
}  // namespace roads
