// The unaccepted-memory table against the simulated firmware, with a
// simulated trust-domain module accepting what the table cannot hold.
#include <string.h>

#include <memory>
#include <vector>

#include "boot/abi/unaccepted_memory.h"
#include "boot/arch/arch.h"
#include "boot/firmware/exit_boot.h"
#include "boot/firmware/stub_helpers.h"
#include "boot/firmware/stub_state.h"
#include "boot/guest/memory_accept.h"
#include "platform/tdmodule/sim_tdmodule.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace bootabi;
using namespace uefi;
using simfw::service;

namespace {

// Drives exit_boot against a simulated firmware map holding chosen unaccepted ranges, then checks
// the table it publishes, the pages the simulated module accepted and the global table pointer.
// Each test calls firmware_with first, which replaces both firmware and module, then
// run_exit_boot, and only then reads the results. One table bit stands for a whole 2 MiB unit, so
// memory that fills only part of a unit is accepted at once instead of being marked as waiting.
constexpr uint64_t mib = 0x100000, gib4 = 0x100000000ull;

class unaccepted_table : public stub_test {
 protected:
  // A firmware whose map holds these unaccepted ranges (start, pages).
  void firmware_with(std::vector<std::pair<uint64_t, uint64_t>> unaccepted) {
    simfw::options o;
    for (auto& [start, pages] : unaccepted)
      o.extra_ranges.push_back({EfiUnacceptedMemoryType, start, pages, 0});
    make_firmware(o);
    // A new module per firmware, so pages accepted in an earlier round of the same test do not
    // count in the next.
    td = std::make_unique<simtd::module>();
    arch::host().cpuid = simtd::trust_domain_cpuid;
  }
  efi_status run_exit_boot() {
    // Kept in the fixture because the tests read the memory ranges after exit_boot has returned.
    page = std::make_unique<boot_param_page>();
    memset(page.get(), 0, sizeof *page);
    return exit_boot(fw->stub_image_handle(), page.get());
  }
  // Counts requests in the call log, not live blocks, so a pool that was freed later still counts.
  unsigned reclaim_pools() const {
    unsigned n = 0;
    for (const simfw::call_record& r : fw->log)
      n += r.called == service::AllocatePool && r.args[0] == EfiACPIReclaimMemory;
    return n;
  }
  const unaccepted_memory_table* installed() {
    return static_cast<const unaccepted_memory_table*>(
        find_firmware_config_table(unaccepted_memory_table_guid));
  }
  std::unique_ptr<simtd::module> td;
  std::unique_ptr<boot_param_page> page;
};

TEST_F(unaccepted_table, no_unaccepted_memory_makes_no_table) {
  firmware_with({});
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
  // Only the installed memory map is reclaimable pool.
  EXPECT_EQ(reclaim_pools(), 1u);
  // With nothing to accept, the module is not called even once.
  EXPECT_EQ(arch::host().tdcalls, 0u);
}

TEST_F(unaccepted_table, table_spans_the_ranges_and_the_final_map_sets_its_bits) {
  firmware_with({{gib4, 10 * mib / 4096}, {gib4 + 16 * mib, 3 * mib / 4096}});
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  const unaccepted_memory_table* t = installed();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(t), unaccepted_memory_table_ptr);
  EXPECT_EQ(t->table_version, 1u);
  EXPECT_EQ(t->bytes_per_bit, 0x200000u);
  EXPECT_EQ(t->base_address, gib4);
  // The span ends at 4 GiB + 19 MiB, rounded up to 20 MiB: ten units, ten bits, so two bytes.
  EXPECT_EQ(t->pending_bits_size, 2u);
  bool reclaimable_pool = false;
  for (auto& [a, alloc] : fw->allocations())
    if (alloc.pool && alloc.pool_block == reinterpret_cast<uint64_t>(t))
      reclaimable_pool = alloc.memory_type == EfiACPIReclaimMemory;
  EXPECT_TRUE(reclaimable_pool);
  // The 10 MiB range waits in five bits; the 3 MiB one was accepted.
  EXPECT_EQ(t->pending_bits[0], 0x1f);
  // Bit 8 stays clear although the short range fills the unit from 16 to 18 MiB: here the range
  // was accepted whole, not just its odd tail.
  EXPECT_EQ(t->pending_bits[1], 0x00);
  EXPECT_FALSE(td->accepted(gib4));
  EXPECT_TRUE(td->accepted(gib4 + 16 * mib));
  // The last page of the range and the first page after it, so acceptance must stop exactly at the
  // end.
  EXPECT_TRUE(td->accepted(gib4 + 19 * mib - 4096));
  EXPECT_FALSE(td->accepted(gib4 + 19 * mib));
  // Both are listed as ordinary RAM.
  unsigned found = 0;
  // Waiting memory is listed as usable too; the range list alone does not tell the kernel what is
  // still unaccepted.
  for (unsigned i = 0; i < page->memory_range_count; ++i) {
    const memory_range_entry& e = page->memory_ranges[i];
    if (e.range_base == gib4 || e.range_base == gib4 + 16 * mib) {
      EXPECT_EQ(e.range_type, range_usable);
      ++found;
    }
  }
  EXPECT_EQ(found, 2u);
}

TEST_F(unaccepted_table, span_widens_to_whole_units_at_both_ends) {
  // 4 KiB below the unit at 4 GiB + 2 MiB up to 4 KiB past 4 GiB + 16 MiB:
  // the table starts at 4 GiB and ends at 4 GiB + 18 MiB, nine units.
  firmware_with({{gib4 + 2 * mib - 4096, (14 * mib + 2 * 4096) / 4096}});
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  const unaccepted_memory_table* t = installed();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->base_address, gib4);
  EXPECT_EQ(t->pending_bits_size, 2u);
  // Units 1-7 wait; the page on each side was accepted.
  EXPECT_EQ(t->pending_bits[0], 0xfe);
  EXPECT_EQ(t->pending_bits[1], 0x00);
  EXPECT_TRUE(td->accepted(gib4 + 2 * mib - 4096));
  EXPECT_FALSE(td->accepted(gib4 + 2 * mib));
  EXPECT_TRUE(td->accepted(gib4 + 16 * mib));
  // Exactly the two edge pages, so no page of a waiting unit was accepted as well.
  EXPECT_EQ(td->accepted_pages.size(), 2u);
}

TEST_F(unaccepted_table, installed_version_one_is_reused_and_gains_bits) {
  firmware_with({{gib4, 8 * mib / 4096}});
  // Room for the header fields and the eight bitmap bytes that the size field announces, aligned
  // for the 64-bit fields.
  alignas(8) static uint8_t storage[32];
  memset(storage, 0, sizeof storage);
  auto* t = reinterpret_cast<unaccepted_memory_table*>(storage);
  *t = {1, 0x200000, gib4 - 4 * mib, 8};
  fw->add_config_table(unaccepted_memory_table_guid, t);
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  // The one reclaimable pool is the memory map; a second would mean a new table was made.
  EXPECT_EQ(reclaim_pools(), 1u);
  EXPECT_EQ(installed(), t);
  // The table starts 4 MiB below the range, so its four units are numbers 2 to 5: 0x3c.
  EXPECT_EQ(t->pending_bits[0], 0x3c);
}

TEST_F(unaccepted_table, installed_table_that_cannot_be_read_fails_the_exit) {
  // In turn: a version too new, a version of zero, a unit of zero, a unit that is no power of two,
  // and a base that is not a multiple of the unit.
  struct {
    uint32_t version, unit;
    uint64_t base;
  } bad[] = {{2, 0x200000, 0}, {0, 0x200000, 0}, {1, 0, 0}, {1, 0x300000, 0}, {1, 0x200000, mib}};
  for (auto& b : bad) {
    SCOPED_TRACE(b.version * 100 + b.unit);
    firmware_with({{gib4, 8 * mib / 4096}});
    alignas(8) static uint8_t storage[32];
    auto* t = reinterpret_cast<unaccepted_memory_table*>(storage);
    *t = {b.version, b.unit, b.base, 8};
    fw->add_config_table(unaccepted_memory_table_guid, t);
    EXPECT_EQ(run_exit_boot(), EFI_UNSUPPORTED);
    EXPECT_FALSE(fw->exited_boot_services);
    EXPECT_NE(fw->console_utf8().find("ERROR: Unknown version of unaccepted memory table\r\n"),
              std::string::npos)
        << fw->console_utf8();
    EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
  }
}

TEST_F(unaccepted_table, allocation_and_installation_failures_end_the_exit) {
  firmware_with({{gib4, 8 * mib / 4096}});
  // The second pool request is the table's, as the message below confirms; another AllocatePool
  // earlier in the exit path would shift this number.
  fw->fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run_exit_boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(fw->console_utf8().find("ERROR: Failed to allocate unaccepted memory config table"),
            std::string::npos);
  EXPECT_FALSE(fw->exited_boot_services);

  firmware_with({{gib4, 8 * mib / 4096}});
  fw->fail_call(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run_exit_boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(fw->console_utf8().find("ERROR: Failed to install unaccepted memory config table!"),
            std::string::npos);
  EXPECT_FALSE(fw->exited_boot_services);
  // The table was allocated before the installation failed, so it must be freed again, and the
  // global pointer must not be left naming it.
  EXPECT_FALSE(fw->bad_free);
  for (auto& [a, alloc] : fw->allocations())
    EXPECT_FALSE(alloc.pool && alloc.memory_type == EfiACPIReclaimMemory) << "table not freed";
  EXPECT_EQ(unaccepted_memory_table_ptr, 0u);
}

}  // namespace
