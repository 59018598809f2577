// The seed table from the RNG, the "RandomSeed" variable and a loader's
// table: what is combined, what is wiped, what is left installed.
#include <string.h>

#include <string>
#include <vector>

#include "boot/firmware/later_steps.h"
#include "boot/firmware/random_seed.h"
#include "boot/firmware/stub_helpers.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {

// FreePool through a wrapper that keeps what each freed block held.
std::vector<std::vector<uint8_t>> freed;
// The firmware's own FreePool, saved by prepare() before the wrapper takes its place in the boot
// services table.
efi_status(efiapi* real_free_pool)(void*) = nullptr;
// Looks the block up among the live allocations and copies its bytes before passing the call on.
// The copy has to come first: after the real free neither the record nor the contents can be
// relied on. A pointer that matches no pool record is still passed on, but adds nothing to freed.
efiapi efi_status watching_free_pool(void* buffer) {
  for (const auto& [first, a] : simfw::firmware::current().allocations())
    if (a.pool && a.pool_block == reinterpret_cast<uint64_t>(buffer)) {
      const uint8_t* p = static_cast<const uint8_t*>(buffer);
      freed.emplace_back(p, p + a.pool_size);
    }
  return real_free_pool(buffer);
}

// An empty vector counts as zero, so callers first check that a block was recorded.
bool all_zero(const std::vector<uint8_t>& v) {
  for (uint8_t b : v)
    if (b) return false;
  return true;
}

// An error status the tests inject into whichever service a row names. Getting exactly this value
// back shows that the gathering passes on the status of the failed call.
constexpr efi_status device_error = efi_error_bit | 7;

const std::string no_seed =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Has no line end, unlike no_seed. The console is compared as a whole, so adding one here would
// break the rows that end with this text.
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class seed_test : public stub_test {
 protected:
  // Call it once for each firmware, after make_firmware() and before gather_boot_seed(). It
  // patches the current firmware's table, so a new firmware has to be prepared again. A second
  // call on the same firmware would save the wrapper as the real function, and the first free
  // would then recurse without end.
  void prepare() {
    freed.clear();
    real_free_pool = fw->system_table()->BootServices->FreePool;
    fw->system_table()->BootServices->FreePool = watching_free_pool;
    fw->rng_value = 0xa1a1a1a1a1a1a1a1ull;
  }
  // A loader's table of the given size, filled with 0xb2.
  boot_seed_table* previous(uint32_t size) {
    void* p = nullptr;
    // The 4 bytes are the size field ahead of the seed bytes, so a seed of 100 takes a block of
    // 104. The allocation is made on the firmware object, not through the boot services table, and
    // does not count as an AllocatePool call in the tests below.
    EXPECT_EQ(fw->allocate_pool(EfiACPIReclaimMemory, 4 + size, &p), EFI_SUCCESS);
    auto* t = static_cast<boot_seed_table*>(p);
    t->size = size;
    memset(t->bits, 0xb2, size);
    fw->add_config_table(boot_seed_table_guid, t);
    return t;
  }
  void seed_variable(size_t size) {
    fw->put_variable(u"RandomSeed", boot_seed_table_guid, 7, std::vector<uint8_t>(size, 0xc3));
  }
  // Gives null when no such table is installed, which the failure rows without a loader table rely
  // on.
  boot_seed_table* installed() {
    return static_cast<boot_seed_table*>(find_firmware_config_table(boot_seed_table_guid));
  }
  bool pool_held(const void* block) {
    for (const auto& [first, a] : fw->allocations())
      if (a.pool && a.pool_block == reinterpret_cast<uint64_t>(block)) return true;
    return false;
  }
};

// The expected table as runs of (byte, count).
std::vector<uint8_t> runs(std::vector<std::pair<uint8_t, size_t>> parts) {
  std::vector<uint8_t> v;
  // Appends n copies of b for each pair, so {{0xa1, 32}, {0, 48}} becomes 80 bytes.
  for (auto [b, n] : parts) v.insert(v.end(), n, b);
  return v;
}

}  // namespace

TEST_F(seed_test, sources_are_combined_in_order) {
  struct seed_case {
    const char* name;
    bool rng, raw;
    size_t variable;
    uint32_t old;  // previous table size, 0 none
    std::vector<uint8_t> want;
    bool old_consumed;
  } cases[] = {
      {"rng with the default algorithm only", true, false, 0, 0, runs({{0xa1, 32}}), false},
      {"all three", true, true, 64, 100, runs({{0xa1, 32}, {0xc3, 64}, {0xb2, 100}}), true},
      {"variable alone", false, true, 16, 0, runs({{0xc3, 16}}), false},
      {"an oversized loader table is not taken", true, true, 0, 600, runs({{0xa1, 32}}), false},
      {"a loader table of 512 is", true, true, 0, 512, runs({{0xa1, 32}, {0xb2, 512}}), true},
  };
  for (const seed_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    prepare();
    fw->rng_present = c.rng;
    fw->rng_raw_supported = c.raw;
    // A size of 0 leaves the variable out altogether instead of storing an empty one.
    if (c.variable) seed_variable(c.variable);
    boot_seed_table* old = c.old ? previous(c.old) : nullptr;
    ASSERT_EQ(gather_boot_seed(), EFI_SUCCESS);
    boot_seed_table* t = installed();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t, old);
    ASSERT_EQ(t->size, c.want.size());
    EXPECT_EQ(std::vector<uint8_t>(t->bits, t->bits + t->size), c.want);
    // A used seed must not be offered again at the next boot, so the variable has to be gone once
    // its bytes are in the table.
    EXPECT_EQ(fw->find_variable(u"RandomSeed", boot_seed_table_guid), nullptr);
    EXPECT_EQ(fw->console_utf8(), "");
    if (old) {
      // A loader table of 512 bytes is merged and its block freed; one of 600 is left out of the
      // new seed and stays allocated.
      EXPECT_EQ(pool_held(old), !c.old_consumed);
      if (c.old_consumed) {
        ASSERT_EQ(freed.size(), 1u);
        // The check starts after the 4-byte size field: it is the seed bytes that must be wiped
        // before the block goes back to the pool.
        EXPECT_TRUE(all_zero(std::vector<uint8_t>(freed[0].begin() + 4, freed[0].end())));
      } else {
        EXPECT_TRUE(freed.empty());
      }
    }
    // The table is reclaimable memory left for the kernel proper.
    for (const auto& [first, a] : fw->allocations())
      if (a.pool_block == reinterpret_cast<uint64_t>(t)) EXPECT_EQ(a.memory_type, EfiACPIReclaimMemory);
    if (c.rng && !c.raw) {
      // Raw asked first, refused, then the default algorithm.
      std::vector<uint64_t> algorithms;
      for (const simfw::call_record& r : fw->log)
        if (r.called == service::GetRNG) algorithms.push_back(r.args[1]);
      EXPECT_EQ(algorithms, (std::vector<uint64_t>{1, 0}));
    }
  }
}

TEST_F(seed_test, only_the_variable_bytes_read_count) {
  // The read gives 24 bytes fewer than its size query announced: the table
  // holds the 40 read, then the loader's seed right behind them.
  make_firmware();
  prepare();
  fw->rng_present = true;
  seed_variable(64);
  fw->variable_read_shortfall = 24;
  previous(100);
  ASSERT_EQ(gather_boot_seed(), EFI_SUCCESS);
  boot_seed_table* t = installed();
  ASSERT_NE(t, nullptr);
  // Joining at the announced 64 bytes instead of the 40 read would give 196 rather than 172 and
  // leave 24 bytes in the middle that came from no source.
  ASSERT_EQ(t->size, 32u + 40 + 100);
  EXPECT_EQ(std::vector<uint8_t>(t->bits, t->bits + t->size),
            runs({{0xa1, 32}, {0xc3, 40}, {0xb2, 100}}));
}

TEST_F(seed_test, a_variable_seed_that_cannot_be_deleted_is_not_used) {
  prepare();
  fw->rng_present = true;
  seed_variable(48);
  // The variable was stored through the firmware object, so the first SetVariable call is the
  // stub's attempt to delete it.
  fw->fail_call(service::SetVariable, 1, EFI_UNSUPPORTED);
  ASSERT_EQ(gather_boot_seed(), EFI_SUCCESS);
  boot_seed_table* t = installed();
  ASSERT_NE(t, nullptr);
  // Just the RNG's 32 bytes count. The block was allocated with room for the variable's 48 as
  // well, which is why the next check may read 80 bytes.
  EXPECT_EQ(t->size, 32u);
  // The variable's bytes are overwritten in the table, not left behind it.
  EXPECT_EQ(std::vector<uint8_t>(t->bits, t->bits + 32 + 48), runs({{0xa1, 32}, {0, 48}}));
}

TEST_F(seed_test, nothing_to_gather_touches_nothing) {
  prepare();
  boot_seed_table* old = previous(40);
  gather_boot_seed();
  EXPECT_EQ(installed(), old);
  EXPECT_EQ(fw->console_utf8(), "");
  EXPECT_EQ(fw->calls(service::AllocatePool), 0u);
  EXPECT_EQ(fw->calls(service::InstallConfigurationTable), 0u);
}

TEST_F(seed_test, failures_wipe_the_new_table_and_keep_the_old) {
  struct failure_case {
    const char* name;
    bool rng, with_old;
    service failing;
    // For GetVariable, 2 is the read of the data; the first call asks for the size and has to
    // succeed for a table to be allocated at all.
    unsigned nth;
    std::string printed;
  } cases[] = {
      {"variable unreadable, no rng", false, true, service::GetVariable, 2, no_seed + retaining},
      {"variable unreadable, no loader table", false, false, service::GetVariable, 2, no_seed},
      {"variable not deleted, no rng", false, true, service::SetVariable, 1, no_seed + retaining},
      {"rng and variable both fail", true, true, service::GetRNG, 1, ""},
      {"install refused", true, true, service::InstallConfigurationTable, 1, no_seed + retaining},
      {"no memory", true, true, service::AllocatePool, 1,
       "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n" + retaining},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    prepare();
    fw->rng_present = c.rng;
    seed_variable(24);
    boot_seed_table* old = c.with_old ? previous(40) : nullptr;
    // Counted after the loader's table is in place, so an equal count at the end means that the
    // new table was freed and the old one was not.
    auto held_before = fw->allocations().size();
    fw->fail_call(c.failing, c.nth, device_error);
    std::string printed = c.printed;
    // One failing source is not enough here, as the variable alone would still supply a seed. The
    // data read is made to fail too, and the row's empty text is replaced with the warnings that
    // then apply.
    if (c.failing == service::GetRNG) {
      fw->fail_call(service::GetVariable, 2, device_error);
      printed = no_seed + retaining;
    }
    EXPECT_EQ(gather_boot_seed(), device_error);
    EXPECT_EQ(installed(), old);
    if (old) {
      EXPECT_TRUE(pool_held(old));
      // The loader's seed is wiped only once it has been merged into an installed table. After a
      // failure it has to be intact, since it is the one seed left.
      EXPECT_EQ(old->bits[0], 0xb2);
    }
    EXPECT_EQ(fw->allocations().size(), held_before);
    EXPECT_EQ(fw->console_utf8(), printed);
    // When the allocation itself fails there is no new table to free. In the other rows exactly
    // one block is freed, the new table, and here the whole block must be zero, its size field
    // included.
    if (c.failing != service::AllocatePool) {
      ASSERT_EQ(freed.size(), 1u);
      EXPECT_TRUE(all_zero(freed[0]));
    }
  }
}
