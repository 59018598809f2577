// Paging depth at hand-over: the trampoline copy and the switch.
#include <string.h>

#include <vector>

#include "boot/arch/arch.h"
#include "boot/extract/paging_switch.h"
#include "boot/firmware/handover_paging.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;

namespace {

// Checks the two halves of the paging hand-over against a simulated processor whose cpuid, control
// registers and trampoline calls live in arch::host(). efi_setup_5level_paging has to run first:
// it reserves two pages below 4 GiB, the first for the relocated trampoline code and the second
// for a top-level page table. handover_levels_switch then compares the current depth with the
// wanted one and, if they differ, loads a GDT and calls the copy. The cpuid fakes decide whether
// the processor offers five levels, which is bit 16 of ECX in leaf 7.
arch::cpuid_result la57_cpu(uint32_t leaf, uint32_t) {
  if (leaf == 0) return {7, 0, 0, 0};
  if (leaf == 7) return {0, 0, 1u << 16, 0};
  return {0, 0, 0, 0};
}
// Sets the five-level bit in leaf 7 as well, but gives 6 as the highest leaf. Code that skipped
// the leaf 0 check would take this processor for a five-level one.
arch::cpuid_result old_cpu(uint32_t leaf, uint32_t) {
  if (leaf == 0) return {6, 0, 0, 0};
  if (leaf == 7) return {0, 0, 1u << 16, 0};
  return {0, 0, 0, 0};
}

}  // namespace

TEST_F(stub_test, trampoline_copy_is_made_only_on_a_five_level_processor) {
  make_firmware_of_width(true);  // 32-bit firmware prepares nothing (below)
  arch::host().cpuid = old_cpu;
  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  EXPECT_EQ(paging_trampoline_copy, 0u);
  EXPECT_TRUE(held().empty());
  // Without a trampoline copy the switch has to return without calling anything.
  handover_levels_switch();
  EXPECT_EQ(arch::host().trampoline_calls, 0u);

  arch::host().cpuid = la57_cpu;
  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  uint64_t copy = paging_trampoline_copy;
  ASSERT_NE(copy, 0u);
  // Both pages must end at or below 4 GiB, because the trampoline's target is a 32-bit address.
  EXPECT_LE(copy + 0x2000, 0x100000000ull);
  EXPECT_EQ(held(), std::vector<std::string>{"pages:2:2"});
  const uint8_t* code = reinterpret_cast<const uint8_t*>(copy);
  uint64_t size = levels_switch_trampoline_size();
  // The code matches the original up to the fixup; the four bytes there are relocated and checked
  // separately.
  EXPECT_EQ(memcmp(code, levels_switch_trampoline, levels_switch_trampoline_fixup), 0);
  uint32_t target, original;
  memcpy(&target, code + levels_switch_trampoline_fixup, 4);
  memcpy(&original, levels_switch_trampoline + levels_switch_trampoline_fixup, 4);
  // The fixup holds an offset from the trampoline's start, to which the copy's address is added:
  // offset 0x20 in a copy at 0x9000 would become 0x9020.
  EXPECT_EQ(target, original + static_cast<uint32_t>(copy));
  // The rest of the code page is filled with 0x90, the one-byte x86 NOP.
  for (uint64_t i = size; i < 0x1000; ++i) ASSERT_EQ(code[i], 0x90) << i;

  // Allocation failure is the step's failure.
  make_firmware_of_width(true);
  paging_trampoline_copy = 0;
  fw->fail_call(simfw::service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
  // 32-bit firmware prepares nothing.
  make_firmware_of_width(false);
  EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  EXPECT_EQ(fw->calls(simfw::service::AllocatePages), 0u);
}

TEST_F(stub_test, switch_goes_to_the_wanted_depth_with_interrupts_off) {
  make_firmware_of_width(true);  // 32-bit firmware switches nothing
  arch::host().cpuid = la57_cpu;
  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  uint64_t table_page = paging_trampoline_copy + 0x1000;

  // Four to five levels: the firmware's top table under entry 0.
  arch::host().cr4 = 0;
  arch::host().cr3 = 0x7000;
  handover_levels_switch();
  EXPECT_EQ(arch::host().trampoline_calls, 1u);
  EXPECT_EQ(arch::host().trampoline_code, paging_trampoline_copy);
  EXPECT_EQ(arch::host().trampoline_table, table_page);
  // 0x67 marks the entry present, writable, user, accessed and dirty, so entry 0 reads 0x7067. The
  // old four-level table thus becomes the first subtree of the new top level.
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(table_page)[0], 0x7000u | 0x67);
  EXPECT_EQ(reinterpret_cast<const uint64_t*>(table_page)[1], 0u);
  // Three eight-byte descriptors, less one: 3 * 8 - 1 = 0x17.
  EXPECT_EQ(arch::host().gdt_limit, 0x17);
  EXPECT_EQ(arch::host().gdt_base, reinterpret_cast<uint64_t>(handover_gdt));
  EXPECT_FALSE(arch::host().gdt_loaded_with_interrupts);
  // Entry 1 is a 32-bit code segment and entry 2 a 64-bit one; they differ in the size and
  // long-mode bits (0xc against 0xa).
  EXPECT_EQ(handover_gdt[1], 0x00cf9b000000ffffull);
  EXPECT_EQ(handover_gdt[2], 0x00af9b000000ffffull);

  // Five to four with "no5lvl": the table under entry 0, copied below 4 GiB
  // when it lies above; an NX bit in the entry is no part of the address.
  struct down_case {
    uint64_t entry;
    uint64_t want_table;  // 0: the table page
  };
  // CR3 takes a page-aligned address, hence the alignment.
  alignas(4096) static uint64_t top[512];
  // Twice the 512 entries needed, so that a whole table still fits after rounding the start up to
  // a page boundary.
  static std::vector<uint64_t> high_table(512 + 512);
  uint64_t* high = reinterpret_cast<uint64_t*>(
      (reinterpret_cast<uint64_t>(high_table.data()) + 4095) & ~4095ull);
  // A marker in entry 3 that shows later whether the table was really copied.
  high[3] = 0xabcd;
  uint64_t high_address = reinterpret_cast<uint64_t>(high);
  ASSERT_GT(high_address, 0xffffffffull) << "host heap expected above 4 GiB";
  for (down_case c : std::vector<down_case>{{0x3000 | 0x67, 0x3000},
                                            {(1ull << 63) | 0x5000 | 0x63, 0x5000},
                                            {high_address | 0x67, 0}}) {
    top[0] = c.entry;
    // Bit 12 of CR4 says that five-level paging is active.
    arch::host().cr4 = 1u << 12;
    arch::host().cr3 = reinterpret_cast<uint64_t>(top);
    arch::host().trampoline_calls = 0;
    arch::host().interrupts_enabled = true;
    opt_no5lvl = 1;
    handover_levels_switch();
    ASSERT_EQ(arch::host().trampoline_calls, 1u);
    EXPECT_EQ(arch::host().trampoline_table, c.want_table ? c.want_table : table_page);
    if (!c.want_table) EXPECT_EQ(reinterpret_cast<const uint64_t*>(table_page)[3], 0xabcdu);
    EXPECT_FALSE(arch::host().gdt_loaded_with_interrupts);
  }

  // Already at the wanted depth: nothing is loaded or called.
  for (auto [no5lvl, la57] : std::vector<std::pair<int, uint64_t>>{{0, 1u << 12}, {1, 0}}) {
    opt_no5lvl = static_cast<uint8_t>(no5lvl);
    arch::host().cr4 = la57;
    arch::host().trampoline_calls = 0;
    arch::host().gdt_loads = 0;
    handover_levels_switch();
    EXPECT_EQ(arch::host().trampoline_calls, 0u);
    EXPECT_EQ(arch::host().gdt_loads, 0u);
  }
}
