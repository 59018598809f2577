/*
 * Rebuilds a simulated SEV guest for each case and gives tests helpers to shape it. SetUp returns
 * the simulated hypervisor, the host hooks and the boot code's globals to a known start, and the
 * helpers then add processor evidence, a blob or page tables on top. Anything a helper installs is
 * therefore lost at the next SetUp. The entry readers walk whatever tables live_top_table points
 * to, so ghcb_mapped has to run before them.
 */
#include "sev_fixture.h"

#include "boot/extract/cpu_features.h"
#include "boot/extract/ident_map.h"
#include "boot/extract/paging_switch.h"
#include "boot/support/cmdline.h"

namespace sevtest {

// Static because out_hook is a free function with no fixture instance to reach.
std::string SevTest::serial_text;

namespace {
// Port 0x3fd, the line status register, reads as transmitter empty, so a wait before sending ends
// at once.
uint8_t in_hook(uint16_t port) { return port == 0x3f8 + 5 ? 0x20 : 0xff; }
void out_hook(uint8_t value, uint16_t port) {
  if (port == 0x3f8) SevTest::serial_text.push_back(static_cast<char>(value));
}
bool rdrand_hook(uint64_t* v) {
  // The sequence runs on across cases, as SetUp does not reseed it.
  static uint64_t n = 0x0123456789abcdefull;
  n = n * 6364136223846793005ull + 1442695040888963407ull;
  *v = n;
  return true;
}
}  // namespace

void SevTest::SetUp() {
  // A test may call SetUp repeatedly, so the previous case is checked here, before its hypervisor
  // and expectations are replaced.
  if (case_open) violations_check();
  case_open = true;
  expected_violations.clear();
  arch::host_reset();
  hv = simhv::hypervisor{};
  hv.install();
  arch::host().in8 = in_hook;
  arch::host().out8 = out_hook;
  arch::host().rdrand = rdrand_hook;
  arch::host().eflags_toggleable = (1u << 18) | (1u << 21);  // AC, ID
  port_access_table = {port_read_byte, port_write_byte, port_write_word};
  serial_port_base = 0x3f8;
  console_rows = console_columns = 0;
  std::memset(page, 0, sizeof *page);
  std::memset(low.data(), 0, low.size());
  std::memset(tables.data(), 0, tables.size());
  active_boot_param_page = page;
  encryption_mask = 0;
  sev_status_copy = 0;
  ghcb_protocol_version = 0;
  std::memset(&snp_cpuid_table_local, 0, sizeof snp_cpuid_table_local);
  cpuid_std_max_leaf = cpuid_hyp_max_leaf = cpuid_ext_max_leaf = 0;
  current_ghcb = nullptr;
  cbit_test_word = 0;
  five_level_enabled = 0;
  top_level_shift = 39;
  level4_table_entries = 1;
  physical_address_mask = 0x000fffffffffffffull;
  table_entry_flag_mask = ~0ull;
  boot_mapping_params = {};
  boot_table_pool = {};
  live_top_table = 0;
  features_probed = 0;
  cpu_features = {};
}

void SevTest::violations_check() {
  EXPECT_EQ(hv.violations, expected_violations) << "violations seen by the hypervisor";
}

void SevTest::TearDown() {
  violations_check();
  active_boot_param_page = nullptr;
  serial_port_base = 0;
}

void SevTest::sev_processor(uint64_t status) {
  // The highest extended leaf is exactly the SEV leaf, just enough for it to be in range.
  hv.processor_cpuid[{0x80000000u, 0}] = {0x8000001fu, 0, 0, 0};
  hv.processor_cpuid[{0x8000001fu, 0}] = {0x1b, cbit, 0, 0};
  hv.processor_cpuid[{0x0, 0}] = {0x10, 0, 0, 0};
  hv.processor_cpuid[{0x1, 0}] = {0, 0, 1u << 30, 0};  // RDRAND
  hv.sev_status = status;
}

void SevTest::blob_make(uint32_t count) {
  blob()->magic = bootabi::confidential_blob_magic;
  blob()->cpuid_page_address = reinterpret_cast<uint64_t>(cpuid_page());
  blob()->cpuid_page_length = 4096;
  cpuid_page()->count = count;
}

// The node holds a 32-bit address, which is why low sits below 4 GiB. Four bytes are copied
// whatever data_length claims.
void SevTest::blob_node(uint32_t address, uint32_t data_length) {
  auto* node = reinterpret_cast<bootabi::boot_data_node*>(low.data() + 0x3000);
  node->next_node = 0;
  node->node_type = bootabi::node_confidential_blob;
  node->data_length = data_length;
  std::memcpy(node->data, &address, 4);
  page->header_copy.boot_data_list = reinterpret_cast<uint64_t>(node);
}

void SevTest::ghcb_mapped() {
  // Set encryption_mask first: with bit 47 this gives 0x000f7fffffffffff, so table walks strip the
  // encryption bit from entries.
  physical_address_mask = 0x000fffffffffffffull & ~encryption_mask;
  boot_table_pool = {tables.address(), tables.size(), 0};
  boot_mapping_params = {table_page_take, &boot_table_pool, boot_leaf_flags | encryption_mask, 0,
                         boot_table_flags | encryption_mask};
  live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
  // Rounds down to 2 MiB, e.g. 0x2345678 becomes 0x2200000.
  uint64_t g = reinterpret_cast<uint64_t>(early_ghcb_page) & ~0x1fffffull;
  ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping_params, reinterpret_cast<uint64_t*>(live_top_table), g,
                                      g + 0x200000),
            0);
}

uint64_t SevTest::ghcb_entry() {
  uint64_t a = reinterpret_cast<uint64_t>(early_ghcb_page);
  uint64_t e = reinterpret_cast<uint64_t*>(live_top_table)[(a >> 39) & 511];
  for (int shift : {30, 21}) {
    e = reinterpret_cast<uint64_t*>(e & physical_address_mask & ~0xfffull)[(a >> shift) & 511];
    // Bit 7 marks a large page, so an unsplit mapping returns its 2 MiB entry.
    if (e & 0x80) return e;
  }
  return reinterpret_cast<uint64_t*>(e & physical_address_mask & ~0xfffull)[(a >> 12) & 511];
}

uint64_t SevTest::identity_entry(uint64_t a) {
  uint64_t e = reinterpret_cast<uint64_t*>(live_top_table)[(a >> 39) & 511];
  for (int shift : {30, 21, 12}) {
    if (!(e & 1)) return 0;
    e = reinterpret_cast<uint64_t*>(e & physical_address_mask & ~0xfffull)[(a >> shift) & 511];
    // At the 4 KiB level bit 7 is not a page size flag, hence the shift test.
    if (shift != 12 && (e & 0x80)) return e;
  }
  return e;
}

void SevTest::ghcb_private() {
  uint64_t frame = reinterpret_cast<uint64_t>(early_ghcb_page) >> 12;
  hv.rmp[frame] = {true, true};
  hv.memory_frames.insert(frame);
}

}  // namespace sevtest
