// Memory-range conversion and leaving boot services.
#include <string.h>

#include <memory>
#include <vector>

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

struct desc {
  uint32_t type;
  uint64_t start, pages;
};

// A firmware map with the given stride, named by the page's firmware block.
struct converted {
  std::vector<uint8_t> map;
  std::unique_ptr<boot_param_page> page = std::make_unique<boot_param_page>();
  std::vector<uint8_t> node_storage;
  efi_status status = 0;

  converted(const std::vector<desc>& ds, int node_entries, uint32_t stride = 48) {
    memset(page.get(), 0, sizeof *page);
    map.assign(ds.size() * stride, 0xa5);
    for (size_t i = 0; i < ds.size(); ++i) {
      firmware_memory_descriptor d{};
      d.Type = ds[i].type;
      d.PhysicalStart = ds[i].start;
      d.NumberOfPages = ds[i].pages;
      memcpy(map.data() + i * stride, &d, sizeof d);
    }
    uint64_t a = reinterpret_cast<uint64_t>(map.data());
    page->firmware_info.memory_map_low = static_cast<uint32_t>(a);
    page->firmware_info.memory_map_high = static_cast<uint32_t>(a >> 32);
    page->firmware_info.memory_map_size = static_cast<uint32_t>(map.size());
    page->firmware_info.descriptor_size = stride;
    boot_data_node* node = nullptr;
    uint64_t size = 0;
    if (node_entries >= 0) {
      size = 16 + 20 * node_entries;
      node_storage.assign(size, 0xee);
      node = reinterpret_cast<boot_data_node*>(node_storage.data());
    }
    status = memory_ranges_convert(page.get(), node, size);
  }
  std::vector<memory_range_entry> entries() const {
    std::vector<memory_range_entry> v(page->memory_ranges,
                                      page->memory_ranges + page->memory_range_count);
    if (page->header_copy.boot_data_list) {
      auto* n = reinterpret_cast<const boot_data_node*>(page->header_copy.boot_data_list);
      auto* e = reinterpret_cast<const memory_range_entry*>(n->data);
      v.insert(v.end(), e, e + n->data_length / 20);
    }
    return v;
  }
};

// n separate descriptors that merge with nothing.
std::vector<desc> separate(unsigned n, uint32_t type = EfiConventionalMemory) {
  std::vector<desc> v;
  for (unsigned i = 0; i < n; ++i) v.push_back({type, 0x100000ull * (2 * i + 1), 1});
  return v;
}

}  // namespace

TEST_F(stub_test, firmware_types_become_range_types_and_neighbours_merge) {
  // No table was made, so the unaccepted range is accepted at once, here by
  // a trust-domain module.
  simtd::module td;
  arch::host().cpuid = simtd::trust_domain_cpuid;
  converted c({{EfiBootServicesCode, 0x0, 1},
               {EfiBootServicesData, 0x1000, 1},     // merges: both usable
               {EfiACPIReclaimMemory, 0x3000, 1},    // gap before it
               {16, 0x4000, 1},                      // skipped
               {EfiACPIReclaimMemory, 0x4000, 1},    // merges across the skipped one
               {EfiACPIMemoryNVS, 0x5000, 1},
               {EfiUnusableMemory, 0x6000, 1},
               {EfiReservedMemoryType, 0x7000, 1},
               {EfiMemoryMappedIO, 0x8000, 1},       // reserved + reserved merge
               {EfiPersistentMemory, 0x9000, 1},
               {EfiUnacceptedMemoryType, 0xa000, 2},
               {EfiConventionalMemory, 0xc000, 1},   // usable after type 15
               {0x70000000, 0xd000, 1}},
              -1);
  ASSERT_EQ(c.status, EFI_SUCCESS);
  std::vector<std::vector<uint64_t>> got;
  for (const auto& e : c.entries()) got.push_back({e.range_base, e.range_length, e.range_type});
  const std::vector<std::vector<uint64_t>> want = {
      {0x0, 0x2000, 1},  {0x3000, 0x2000, 3}, {0x5000, 0x1000, 4}, {0x6000, 0x1000, 5},
      {0x7000, 0x2000, 2}, {0x9000, 0x1000, 7}, {0xa000, 0x3000, 1}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(td.acceptances, (std::vector<std::pair<uint64_t, unsigned>>{{0xa000, 0}, {0xb000, 0}}));
  EXPECT_EQ(c.page->header_copy.boot_data_list, 0u);

  // A range clamped at the top of the address space ends nowhere: it does
  // not join a range at address 0.
  converted top({{EfiConventionalMemory, 0xfffffffffff00000ull, 0x200},
                 {EfiConventionalMemory, 0x0, 1}},
                -1);
  ASSERT_EQ(top.status, EFI_SUCCESS);
  got.clear();
  for (const auto& e : top.entries()) got.push_back({e.range_base, e.range_length, e.range_type});
  EXPECT_EQ(got, (std::vector<std::vector<uint64_t>>{{0xfffffffffff00000ull, 0x100000, 1},
                                                     {0x0, 0x1000, 1}}));
}

struct overflow_case {
  const char* name;
  std::vector<desc> map;
  int node_entries;  // -1: no node
  efi_status status;
  unsigned in_page, in_node;
};

TEST_F(stub_test, ranges_beyond_128_go_into_one_overflow_node) {
  std::vector<desc> merged_tail = separate(128);
  merged_tail.push_back({EfiConventionalMemory, merged_tail.back().start + 0x1000, 5});
  std::vector<desc> skipped = separate(128);
  skipped.insert(skipped.begin() + 3, {20, 0, 1});
  const std::vector<overflow_case> cases = {
      {"128 fit the page", separate(128), -1, EFI_SUCCESS, 128, 0},
      {"129 without a node", separate(129), -1, EFI_BUFFER_TOO_SMALL, 0, 0},
      {"129 with one spare entry", separate(129), 1, EFI_SUCCESS, 128, 1},
      {"130 with one spare entry", separate(130), 1, EFI_BUFFER_TOO_SMALL, 0, 0},
      {"a merge makes room", merged_tail, -1, EFI_SUCCESS, 128, 0},
      {"a skipped type takes no room", skipped, -1, EFI_SUCCESS, 128, 0},
      {"161 with a node of 33", separate(161), 33, EFI_SUCCESS, 128, 33},
  };
  for (const overflow_case& k : cases) {
    SCOPED_TRACE(k.name);
    converted c(k.map, k.node_entries);
    EXPECT_EQ(c.status, k.status);
    if (k.status != EFI_SUCCESS) continue;
    EXPECT_EQ(c.page->memory_range_count, k.in_page);
    if (k.in_node == 0) {
      EXPECT_EQ(c.page->header_copy.boot_data_list, 0u) << "an unneeded node stays unlinked";
      continue;
    }
    auto* node = reinterpret_cast<const boot_data_node*>(c.page->header_copy.boot_data_list);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->node_type, 1u);
    EXPECT_EQ(node->next_node, 0u);
    EXPECT_EQ(node->data_length, 20 * k.in_node);
    EXPECT_EQ(c.entries().size(), k.map.size());
  }
}

TEST_F(stub_test, overflow_node_is_appended_behind_the_loaders_nodes) {
  std::vector<uint8_t> loader_nodes(64, 0);
  auto* first = reinterpret_cast<boot_data_node*>(loader_nodes.data());
  auto* second = reinterpret_cast<boot_data_node*>(loader_nodes.data() + 32);
  first->next_node = reinterpret_cast<uint64_t>(second);
  first->node_type = 4;
  second->node_type = 3;
  std::vector<desc> ds = separate(129);
  converted probe(ds, 1);  // builds the expected layout once
  // Now with the loader's list in the page before converting.
  converted c({}, -1);
  c.page->header_copy.boot_data_list = reinterpret_cast<uint64_t>(first);
  c.map = probe.map;
  uint64_t a = reinterpret_cast<uint64_t>(c.map.data());
  c.page->firmware_info = probe.page->firmware_info;
  c.page->firmware_info.memory_map_low = static_cast<uint32_t>(a);
  c.page->firmware_info.memory_map_high = static_cast<uint32_t>(a >> 32);
  std::vector<uint8_t> node(36, 0);
  ASSERT_EQ(memory_ranges_convert(c.page.get(), reinterpret_cast<boot_data_node*>(node.data()),
                                  node.size()),
            EFI_SUCCESS);
  EXPECT_EQ(c.page->header_copy.boot_data_list, reinterpret_cast<uint64_t>(first));
  EXPECT_EQ(second->next_node, reinterpret_cast<uint64_t>(node.data()));
}

TEST_F(stub_test, exit_boot_sizes_the_node_from_the_counting_map) {
  struct count_case {
    unsigned extra;  // descriptors besides the arena's
    unsigned stale_growth;
    bool node;
    bool boots;
    unsigned counted;  // when not 0: n, and the final map fills its record
  };
  for (count_case k : std::vector<count_case>{
           {100, 0, false, true, 0},
           {130, 0, true, true, 0},
           {130, 12, true, false, 0},  // the map outgrew its spare room
           // n = 120 and 121 (the arena's range and the counting map's pool
           // besides the extra ones): a final map grown by all the spare
           // room of its record still fits the page alone, or page and a
           // node of n - 120 entries; one more outgrows the record.
           {118, 7, false, true, 120},
           {119, 8, true, true, 121},
           {119, 9, true, false, 0},
       }) {
    SCOPED_TRACE(k.extra);
    simfw::options o;
    for (unsigned i = 0; i < k.extra; ++i)
      o.extra_ranges.push_back({i % 2 ? EfiReservedMemoryType : EfiACPIMemoryNVS,
                                0x100000000ull + 0x2000ull * i, 1, 0});
    make_firmware(o);
    fw->stale_exits = k.stale_growth ? 1 : 0;
    fw->grow_descriptors = k.stale_growth;
    auto page = std::make_unique<boot_param_page>();
    memset(page.get(), 0, sizeof *page);
    efi_status s = EFI_SUCCESS;
    bool halted = false;
    try {
      s = exit_boot(fw->stub_image_handle(), page.get());
    } catch (const arch::halted&) {
      halted = true;
    }
    ASSERT_FALSE(halted);
    if (!k.boots) {
      EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
      EXPECT_FALSE(fw->exited_boot_services);
      continue;
    }
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_TRUE(fw->exited_boot_services);
    if (k.counted) {
      uint64_t counted = 0;  // the first map read in full is the counting one
      for (const simfw::call_record& r : fw->log)
        if (r.called == service::GetMemoryMap && r.result == EFI_SUCCESS) {
          counted = r.args[0] / 48;
          break;
        }
      EXPECT_EQ(counted, k.counted);
      auto* record = static_cast<const memory_map_record*>(
          find_firmware_config_table(boot_memory_map_table_guid));
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->map_bytes, record->capacity_bytes);
      EXPECT_EQ(page->firmware_info.memory_map_size, record->map_bytes);
      unsigned nodes = 0;
      for (const simfw::call_record& r : fw->log)
        nodes += r.called == service::AllocatePool && r.args[0] == EfiLoaderData &&
                 r.args[1] == (k.counted - 120) * 20 + 16;
      EXPECT_EQ(nodes, k.node ? 1u : 0u) << "the node has room for n - 120 entries";
    }
    unsigned pools_left = 0;
    for (const auto& [addr, a] : fw->allocations()) pools_left += a.pool;
    EXPECT_EQ(pools_left, k.node ? 2u : 1u) << "the installed map, and the node when needed";
    EXPECT_EQ(page->extended_memory_kib, 0x8000u);
    EXPECT_EQ(memcmp(page->firmware_info.firmware_kind_tag, firmware_is_64bit ? "EL64" : "EL32", 4),
              0);
    EXPECT_EQ(page->memory_range_count == 128, k.node);
    EXPECT_EQ(page->header_copy.boot_data_list != 0, k.node);
  }
}

TEST_F(stub_test, conversion_failure_after_the_exit_halts_without_the_firmware) {
  // 120 descriptors when counted, so no node; the map then grows by six
  // before the final map is read and by six more before the retried exit,
  // within the spare room, and 128 entries cannot hold it.
  simfw::options o;
  for (unsigned i = 0; i < 118; ++i)
    o.extra_ranges.push_back({i % 2 ? EfiReservedMemoryType : EfiACPIMemoryNVS,
                              0x100000000ull + 0x2000ull * i, 1, 0});
  make_firmware(o);
  fw->before_call = [](simfw::firmware& f, service s, unsigned n) {
    if (s == service::GetMemoryMap && n == 3) f.grow(6);
  };
  fw->stale_exits = 1;
  fw->grow_descriptors = 6;
  auto page = std::make_unique<boot_param_page>();
  memset(page.get(), 0, sizeof *page);
  bool halted = false;
  try {
    exit_boot(fw->stub_image_handle(), page.get());
  } catch (const arch::halted&) {
    halted = true;
  }
  // The simulated firmware traps any call after the exit: a print or Exit
  // would have thrown firmware_trap instead of halting.
  EXPECT_TRUE(halted);
  EXPECT_TRUE(fw->exited_boot_services);
}
