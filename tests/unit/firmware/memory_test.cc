// The map record, allocation below a limit and the random slot placement.
#include <string.h>

#include <vector>

#include "boot/firmware/firmware_memory.h"
#include "boot/firmware/stub_state.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {
constexpr uint64_t MiB = 0x100000;
}

TEST_F(stub_test, map_record_is_installed_only_when_filled) {
  memory_map_record* map = nullptr;
  ASSERT_EQ(read_firmware_memory_map(&map, true), EFI_SUCCESS);
  EXPECT_EQ(map->descriptor_size, 48u);
  // The first logged call is the size probe, and its first argument holds the size it gave back.
  // The spare 8 descriptors are 384 bytes.
  EXPECT_EQ(map->capacity_bytes, fw->log[0].args[0] + 8 * 48) << "probed size plus 8";
  EXPECT_LE(map->map_bytes, map->capacity_bytes);
  EXPECT_EQ(fw->allocations().begin()->second.memory_type, EfiACPIReclaimMemory);

  struct failure {
    service s;
    unsigned nth;
    efi_status injected, returned;
  };
  // A probe has no buffer, so even success is wrong there; that and any unexpected probe status
  // become EFI_LOAD_ERROR. Later failures are returned unchanged.
  for (failure f : std::vector<failure>{
           {service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
           {service::GetMemoryMap, 1, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR},
           {service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
           {service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
           {service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL},
       }) {
    SCOPED_TRACE(simfw::service_name(f.s));
    make_firmware();
    fw->fail_call(f.s, f.nth, f.injected);
    // A recognisable value, to show that a failed call leaves the caller's pointer alone.
    memory_map_record* out = reinterpret_cast<memory_map_record*>(0x1234);
    EXPECT_EQ(read_firmware_memory_map(&out, true), f.returned);
    EXPECT_EQ(out, reinterpret_cast<memory_map_record*>(0x1234));
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(fw->system_table()->NumberOfTableEntries, 0u) << "no entry with the map's GUID";
  }
}

TEST_F(stub_test, allocation_below_a_limit_starts_at_the_last_whole_page) {
  struct limit_case {
    uint64_t limit;
    uint8_t is64;
    uint64_t size;
    // Here start is the highest address the allocation may reach, not its first byte.
    uint64_t start, pages;
  };
  // For 0x44000ffe the page at 0x44000000 is one byte short of whole, so the allocation has to end
  // at 0x43ffffff. Firmware of 32-bit width caps an unlimited request at 0xffffffff, and 4097
  // bytes need 2 pages.
  for (limit_case c : std::vector<limit_case>{
           {~0ull, 1, 4096, ~0ull, 1},
           {~0ull, 0, 4096, 0xffffffffull, 1},
           {0x7fffffff, 1, 4097, 0x7fffffff, 2},
           {0x44000ffe, 1, 1, 0x43ffffff, 1},
       }) {
    make_firmware_of_width(c.is64);
    uint64_t address = 0;
    ASSERT_EQ(alloc_pages_below_limit(c.size, &address, c.limit), EFI_SUCCESS);
    const simfw::call_record& call = fw->log.back();
    EXPECT_EQ(call.args[0], AllocateMaxAddress);
    EXPECT_EQ(call.args[1], c.pages);
    // Tests the last byte of the range, because the limit applies to the whole allocation and not
    // only to its start.
    EXPECT_LE(address + c.pages * 4096 - 1, c.start);
    EXPECT_EQ(fw->allocations().at(address).pages, c.pages);
    free_page_range(c.size, address);
    EXPECT_TRUE(held().empty());
    EXPECT_FALSE(fw->bad_free);
  }
  make_firmware();
  uint64_t untouched = 7;
  // Failures are numbered from the firmware's first call, so the calls made so far plus one means
  // the next one.
  fw->fail_call(service::AllocatePages, fw->calls(service::AllocatePages) + 1, EFI_NOT_FOUND);
  EXPECT_EQ(alloc_pages_below_limit(1, &untouched, ~0ull), EFI_NOT_FOUND);
  EXPECT_EQ(untouched, 7u);
  free_page_range(0, 0x1000);  // a size of 0 frees nothing
  EXPECT_FALSE(fw->bad_free);
}

namespace {

// A map of conventional ranges outside the arena (bookkeeping only).
simfw::options map_options(std::vector<simfw::map_range> ranges, uint64_t descriptor_size = 48) {
  simfw::options o;
  o.descriptor_size = descriptor_size;
  o.extra_ranges = std::move(ranges);
  // An arena of 1 MiB is smaller than any block requested from these maps, so it cannot add a slot
  // of its own.
  o.arena_size = 0x100000;
  return o;
}

}  // namespace

TEST_F(stub_test, each_slot_is_chosen_by_the_smallest_random_value_mapping_to_it) {
  // Three free ranges: 9 slots, 2 slots (the start rounded up), 1 slot;
  // one below the lowest address and one too short take no part.
  std::vector<simfw::map_range> ranges = {
      {EfiConventionalMemory, 0x0, 0x800000 / 4096, 0},           // below the lowest
      {EfiConventionalMemory, 0x1000000, 0x3000000 / 4096, 0},    // 16..64 MiB: 9 slots
      {EfiLoaderData, 0x4000000, 0x100000 / 4096, 0},
      {EfiConventionalMemory, 0x4101000, 0x2400000 / 4096, 0},    // 2 slots
      {EfiConventionalMemory, 0x8000000, 0x1fff000 / 4096, 0},    // too short
      {EfiConventionalMemory, 0xa000000, 0x2000000 / 4096, 0},    // 1 slot
  };
  // The expected addresses in map order. The 32 MiB block must fit, so the first range ends its
  // slots at 0x2000000. In the second, 0x4101000 is rounded up to 0x4200000 and the last fitting
  // start is 0x4400000.
  std::vector<uint64_t> slots;
  for (uint64_t a = 0x1000000; a <= 0x2000000; a += 2 * MiB) slots.push_back(a);
  slots.push_back(0x4200000);
  slots.push_back(0x4400000);
  slots.push_back(0xa000000);
  const uint64_t total = slots.size();
  ASSERT_EQ(total, 12u);
  for (uint64_t k = 0; k < total; ++k) {
    // The slot is random * total / 2^32, rounded down. For k = 1 of 12 the border is 357913942:
    // times 12 it just passes 2^32, while 357913941 still gives slot 0.
    uint64_t smallest = ((k << 32) + total - 1) / total;  // ceil(k * 2^32 / total)
    for (uint64_t r : {smallest, smallest - 1}) {
      // For k = 0 there is no smaller value, as 0 - 1 wraps to the top of 64 bits.
      if (r > 0xffffffff || (k == 0 && r == smallest - 1)) continue;
      SCOPED_TRACE(testing::Message() << "slot " << k << " random " << r);
      make_firmware(map_options(ranges));
      uint64_t address = 0;
      ASSERT_EQ(alloc_pages_random_slot(0x2000000, 2 * MiB, &address, static_cast<uint32_t>(r),
                                        EfiLoaderCode, 0x1000000, ~0ull),
                EFI_SUCCESS);
      // One less than the border must still give the slot before it.
      EXPECT_EQ(address, slots[r == smallest ? k : k - 1]);
      EXPECT_EQ(fw->allocations().at(address).memory_type, EfiLoaderCode);
      EXPECT_EQ(held().size(), 1u) << "the map copy is freed";
    }
  }
  make_firmware(map_options(ranges));
  uint64_t address = 0;
  ASSERT_EQ(alloc_pages_random_slot(0x2000000, 2 * MiB, &address, 0xffffffff, EfiLoaderCode,
                                    0x1000000, ~0ull),
            EFI_SUCCESS);
  // Even the largest random value stays inside the list: 0xffffffff * 12 / 2^32 is 11.
  EXPECT_EQ(address, slots.back());
}

TEST_F(stub_test, random_slot_counts_only_what_the_map_really_holds) {
  // 16 MiB free at 16 MiB: seven slots of 4 MiB at 2 MiB steps.
  const simfw::map_range free16 = {EfiConventionalMemory, 0x1000000, 0x1000000 / 4096, 0};
  struct map_case {
    const char* name;
    std::vector<simfw::map_range> ranges;
    bool ragged;
  } cases[] = {
      // Its last byte would wrap to the top and count slots up to there.
      {"a free descriptor of no pages at 0", {{EfiConventionalMemory, 0, 0, 0}, free16}, false},
      {"a map that ends in half a descriptor", {free16}, true},
  };
  for (const map_case& c : cases) {
    for (uint32_t r : {0u, 0x7fffffffu, 0xffffffffu}) {
      SCOPED_TRACE(testing::Message() << c.name << " random " << r);
      make_firmware(map_options(c.ranges));
      fw->map_ragged = c.ragged;
      uint64_t address = 0;
      ASSERT_EQ(alloc_pages_random_slot(0x400000, 2 * MiB, &address, r, EfiLoaderCode, 0x1000000,
                                        ~0ull),
                EFI_SUCCESS);
      // The three values give slots 0, 3 and 6, that is 0x1000000, 0x1600000 and 0x1c00000. One
      // slot too many in the count would move the last one.
      EXPECT_EQ(address, 0x1000000 + 2 * MiB * ((uint64_t{r} * 7) >> 32));
      EXPECT_EQ(held().size(), 1u);
    }
  }
}

TEST_F(stub_test, random_slot_prefers_more_reliable_memory_and_respects_bounds) {
  // The more reliable range holds exactly one block of 4 MiB, so every random value has to end
  // there despite the far larger ranges around it.
  std::vector<simfw::map_range> ranges = {
      {EfiConventionalMemory, 0x1000000, 0x10000000 / 4096, 0},
      {EfiConventionalMemory, 0x20000000, 0x400000 / 4096, EFI_MEMORY_MORE_RELIABLE},
      {EfiConventionalMemory, 0x30000000, 0x10000000 / 4096, 0},
  };
  for (uint32_t r : {0u, 0x7fffffffu, 0xffffffffu}) {
    // Descriptors of 64 bytes instead of 48 require the map to be walked by the size the firmware
    // reports.
    make_firmware(map_options(ranges, 64));
    uint64_t address = 0;
    ASSERT_EQ(alloc_pages_random_slot(0x400000, 2 * MiB, &address, r, EfiLoaderCode, 0x1000000,
                                      ~0ull),
              EFI_SUCCESS);
    EXPECT_EQ(address, 0x20000000u);
  }
  // Nothing free above the lowest address, or nothing long enough.
  for (auto only : std::vector<std::vector<simfw::map_range>>{
           {{EfiConventionalMemory, 0x100000, 0xe00000 / 4096, 0}},
           {{EfiConventionalMemory, 0x1000000, 0x1ff000 / 4096, 0}},
           {{EfiConventionalMemory, 0xfffffffffff00000ull, 0x100000 / 4096, 0}},
       }) {
    make_firmware(map_options(only));
    uint64_t address = 5;
    EXPECT_EQ(alloc_pages_random_slot(0x200000, 2 * MiB, &address, 0x12345678, EfiLoaderCode,
                                      0x1000000, ~0ull),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 5u);
    EXPECT_TRUE(held().empty());
  }
  // A highest address of 4 GiB keeps the area below it.
  make_firmware(map_options({{EfiConventionalMemory, 0x80000000, 0x100000000ull / 4096, 0}}));
  uint64_t address = 0;
  ASSERT_EQ(alloc_pages_random_slot(0x400000, 2 * MiB, &address, 0xffffffff, EfiLoaderCode,
                                    0x1000000, 0xffffffff),
            EFI_SUCCESS);
  // The last slot ends exactly at 4 GiB, which puts its start at 0xffc00000.
  EXPECT_EQ(address, 0x100000000ull - 0x400000);
}
