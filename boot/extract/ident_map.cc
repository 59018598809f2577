/*
 * Builds and edits the identity page tables in use during boot. boot_page_tables_build sets up the
 * page pool and the mapping parameters, maps what the boot code needs and loads CR3, so it must
 * run before the other entry points that use these globals. Ranges pass from ident_map_add_range
 * through kernel_ident_mapping_init down one fill function per level, ending in 2 MiB leaves.
 * page_attr_change later edits single 4 KiB pages, splitting a leaf with a page from the same
 * pool.
 */
#include "boot/extract/ident_map.h"

#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/data_node_walk.h"
#include "boot/extract/image_layout.h"
#include "boot/extract/paging_switch.h"
#include "boot/guest/sev_calls.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"

using namespace bootabi;

namespace {

constexpr uint64_t two_mib = 0x200000, one_gib = 0x40000000, half_tib = 1ull << 39;
constexpr uint64_t page_4k_mask = 0xfff;
constexpr uint64_t head_tables_size = 0x6000;  // the 32-bit head's six pages
constexpr uint64_t cmdline_map_size = 0x800;
constexpr unsigned table_entries = 512;

uint64_t* table_at(uint64_t entry) {
  // Strips the flag bits, and also the encryption bit once boot_page_tables_build has removed it
  // from physical_address_mask.
  return static_cast<uint64_t*>(arch::physical(entry & physical_address_mask & ~page_4k_mask));
}

// End of the step that contains a, clipped to e; never wraps.
uint64_t step_end(uint64_t a, uint64_t step, uint64_t e) {
  // With a 1 GiB step, 0x40200000 gives 0x80000000, or e if that is lower. A sum of 0 means the
  // step ended at the top of the address space.
  uint64_t next = (a & ~(step - 1)) + step;
  return (next == 0 || next > e) ? e : next;
}

// Descend into the entry's table, or make one first (written only once it
// is filled, so a failed fill leaves no half-made entry).
template <typename Fill>
int fill_below(mapping_params* params, uint64_t* entry, uint64_t a, uint64_t next, Fill fill) {
  if (*entry & pte_present) return fill(params, table_at(*entry), a, next);
  auto* page = static_cast<uint64_t*>(params->table_alloc(params->alloc_context));
  if (!page) return ident_map_no_memory;
  int r = fill(params, page, a, next);
  if (r) return r;
  *entry = reinterpret_cast<uint64_t>(page) | params->table_flags;
  return 0;
}

[[noreturn]] void mapping_failed() { fatal_halt("Error: kernel_ident_mapping_init() failed\n"); }

void map_or_halt(uint64_t start, uint64_t end) {
  if (end < start) end = ~0ull;  // a range that wraps reaches the top
  ident_map_add_range(start, end);
}

}  // namespace

extern "C" {

#if defined(BOOT_HOSTED)
uint64_t host_image_start;
uint64_t host_image_extent;
uint64_t host_page_table_area;
#endif

uint64_t live_top_table;
uint64_t physical_address_mask = 0x000fffffffffffffull;
uint64_t table_entry_flag_mask = ~0ull;
mapping_params boot_mapping_params;
table_page_pool boot_table_pool;

// Pages come back zeroed because boot_page_tables_build clears the whole pool beforehand. There is
// no way to give a page back.
void* table_page_take(void* context) {
  auto* pool = static_cast<table_page_pool*>(context);
  if (pool->pool_used >= pool->pool_size) return nullptr;
  uint64_t page = pool->pool_base + pool->pool_used;
  pool->pool_used += table_page_size;
  return arch::physical(page);
}

// Starts at the 2 MiB boundary at or below a, so a partly covered step is mapped whole.
int ident_map_pmd_fill(mapping_params* params, uint64_t* table, uint64_t a, uint64_t e) {
  for (a &= ~(two_mib - 1); a < e; a += two_mib) {
    uint64_t* entry = &table[(a >> 21) & (table_entries - 1)];
    // In a 2 MiB leaf the bits below 21 are not address bits, so the mask depends on the kind of
    // entry.
    uint64_t address_bits = physical_address_mask & ~((*entry & pte_large) ? two_mib - 1 : page_4k_mask);
    // Existing entries stay as they are. Overwriting one could undo a split and lose the
    // attributes set on its 4 KiB pages.
    if ((*entry & ~address_bits) & (pte_present | pte_large | pte_global)) continue;
    *entry = (a - params->address_offset) | params->leaf_flags;
    // In the topmost step the increment would wrap to 0 and the loop would start again from the
    // bottom.
    if (a + two_mib < a) break;
  }
  return 0;
}

int ident_map_pud_fill(mapping_params* params, uint64_t* table, uint64_t a, uint64_t e) {
  while (a < e) {
    uint64_t next = step_end(a, one_gib, e);
    uint64_t* entry = &table[(a >> 30) & (table_entries - 1)];
    // A loader's 1 GiB leaf already maps the whole step.
    if ((*entry & (pte_present | pte_large)) != (pte_present | pte_large)) {
      int r = fill_below(params, entry, a, next, ident_map_pmd_fill);
      if (r) return r;
    }
    a = next;
  }
  return 0;
}

// With four-level paging the caller passes the address of one top-level entry as the table, so the
// index here has to be 0, which needs level4_table_entries to be 1 in that mode.
int ident_map_p4d_fill(mapping_params* params, uint64_t* table, uint64_t a, uint64_t e) {
  while (a < e) {
    uint64_t next = step_end(a, half_tib, e);
    uint64_t* entry = &table[(a >> 39) & (level4_table_entries - 1)];
    int r = fill_below(params, entry, a, next, ident_map_pud_fill);
    if (r) return r;
    a = next;
  }
  return 0;
}

int kernel_ident_mapping_init(mapping_params* params, uint64_t* top, uint64_t start,
                              uint64_t end) {
  uint64_t a = start + params->address_offset;
  uint64_t e = end + params->address_offset;
  // Zero table_flags means the caller left the choice open, and the default is stored back in
  // params.
  if (params->table_flags == 0) params->table_flags = boot_table_flags | encryption_mask;
  params->table_flags &= table_entry_flag_mask;
  while (a < e) {
    uint64_t next = step_end(a, 1ull << top_level_shift, e);
    uint64_t* entry = &top[(a >> top_level_shift) & (table_entries - 1)];
    int r = five_level_enabled ? fill_below(params, entry, a, next, ident_map_p4d_fill)
                               : ident_map_p4d_fill(params, entry, a, next);
    if (r) return r;
    a = next;
  }
  return 0;
}

void ident_map_add_range(uint64_t start, uint64_t end) {
  start &= ~(two_mib - 1);
  // Rounds outwards: 0x12345678 to 0x12345679 becomes 0x12200000 to 0x12400000. An end in the last
  // 2 MiB is rounded down instead, since rounding up would wrap to 0.
  end = end > ~0ull - (two_mib - 1) ? ~0ull & ~(two_mib - 1) : (end + two_mib - 1) & ~(two_mib - 1);
  if (start >= end) return;
  if (kernel_ident_mapping_init(&boot_mapping_params,
                                static_cast<uint64_t*>(arch::physical(live_top_table)), start, end))
    mapping_failed();
}

void boot_page_tables_build(boot_param_page* page) {
  boot_mapping_params.table_alloc = table_page_take;
  boot_mapping_params.alloc_context = &boot_table_pool;
  boot_mapping_params.table_flags = boot_table_flags | encryption_mask;
  boot_mapping_params.leaf_flags = boot_leaf_flags | encryption_mask;
  boot_mapping_params.address_offset = 0;
  boot_table_pool.pool_used = 0;
  // Must come before the masking below, or the encryption bit would be taken for part of a table's
  // address.
  physical_address_mask &= ~encryption_mask;

  live_top_table = arch::cr3_read() & physical_address_mask & ~page_4k_mask;
  // Under five-level paging the comparison is made one level down, with the table that the first
  // top-level entry points to.
  uint64_t level4 = live_top_table;
  if (five_level_enabled)
    level4 = *static_cast<uint64_t*>(arch::physical(live_top_table)) & physical_address_mask &
             ~page_4k_mask;

  uint64_t area = page_table_area_start();
  if (level4 == area) {
    // The 32-bit head's tables are live and stay in use.
    boot_table_pool.pool_base = area + head_tables_size;
    // 0x20000 - 0x6000 leaves 0x1a000 bytes, or 26 table pages.
    boot_table_pool.pool_size = page_table_area_size - head_tables_size;
    bytes_fill(arch::physical(boot_table_pool.pool_base), 0, boot_table_pool.pool_size);
  } else {
    boot_table_pool.pool_base = area;
    boot_table_pool.pool_size = page_table_area_size;
    bytes_fill(arch::physical(area), 0, page_table_area_size);
    // The new top table is the first of the pool's 32 pages. It starts empty, so anything touched
    // after the CR3 write must be mapped below or by the fault handler.
    live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
  }

  // The running copy: the image as it lies now, not where the loader put it.
  uint64_t image = running_image_start();
  map_or_halt(image, image + running_image_extent());
  // Set before the list walk, which takes its head from active_boot_param_page.
  active_boot_param_page = page;
  uint64_t page_address = reinterpret_cast<uint64_t>(page);
  map_or_halt(page_address, page_address + sizeof(boot_param_page));
  uint64_t cmdline = boot_cmdline_address();
  map_or_halt(cmdline, cmdline + cmdline_map_size);
  data_node_walk walk;
  data_node_walk_start_page(&walk);
  while (const boot_data_node* node = data_node_walk_next(&walk))
    map_or_halt(walk.current, walk.current + sizeof(boot_data_node) + node->data_length);

  sev_map_blob_and_check_cbit(live_top_table);
  arch::cr3_write(live_top_table);
  snp_unsupported_features_check();
}

// Walks the live tables to the 2 MiB entry covering address, splits it if it is a large leaf, then
// changes the one 4 KiB entry. A 1 GiB leaf is not split and gives ident_map_no_path. Returns 0 or
// a negative ident_map code.
int page_attr_change(uint64_t address, uint64_t set, uint64_t clear) {
  // Touch the page first: a missing mapping is made now, by the fault handler.
  (void)*static_cast<volatile uint64_t*>(arch::physical(address & ~7ull));

  uint64_t* table = static_cast<uint64_t*>(arch::physical(live_top_table));
  uint64_t entry = table[(address >> top_level_shift) & (table_entries - 1)];
  if (five_level_enabled) {
    if (!(entry & pte_present)) return ident_map_no_path;
    entry = table_at(entry)[(address >> 39) & (table_entries - 1)];
  }
  if (!(entry & pte_present)) return ident_map_no_path;
  entry = table_at(entry)[(address >> 30) & (table_entries - 1)];
  if ((entry & (pte_present | pte_large)) != pte_present) return ident_map_no_path;
  uint64_t* pmd_entry = &table_at(entry)[(address >> 21) & (table_entries - 1)];
  if (!(*pmd_entry & pte_present)) return ident_map_no_path;

  if (*pmd_entry & pte_large) {
    auto* split = static_cast<uint64_t*>(table_page_take(&boot_table_pool));
    if (!split) return ident_map_no_memory;
    uint64_t base = address & ~(two_mib - 1);
    // In a 4 KiB entry this bit no longer means a large page but selects a memory type, so it is
    // dropped.
    uint64_t flags = boot_mapping_params.leaf_flags & ~pte_large;
    // The table is filled before it is linked, so the range stays mapped throughout. For address
    // 0x345000 the base is 0x200000 and the page's own entry is number 325.
    for (unsigned i = 0; i < table_entries; ++i) split[i] = (base + i * table_page_size) | flags;
    *pmd_entry = reinterpret_cast<uint64_t>(split) | boot_mapping_params.table_flags;
    arch::cr3_write(arch::cr3_read());
  }

  uint64_t* entry4k = &table_at(*pmd_entry)[(address >> 12) & (table_entries - 1)];
  uint64_t page = address & ~page_4k_mask;
  // Cached lines are written back through the old mapping first, since the same memory reads
  // differently with and without the encryption bit.
  if ((set | clear) & encryption_mask) {
    arch::memory_fence();
    for (uint64_t line = 0; line < table_page_size; line += 64)
      arch::cache_line_flush(static_cast<uint8_t*>(arch::physical(page)) + line);
    // The order matters: a page is made shared before its entry loses the encryption bit, and made
    // private only after its entry has gained it.
    if (clear) snp_page_make_shared_msr(page);
  }
  *entry4k = (*entry4k | set) & ~clear;
  if (set & encryption_mask) snp_page_make_private_msr(page);
  arch::cr3_write(arch::cr3_read());
  return 0;
}

// With an encryption_mask of 0 no bit changes, though a 2 MiB leaf is still split.
int page_make_unencrypted(uint64_t address) { return page_attr_change(address, 0, encryption_mask); }
int page_make_encrypted(uint64_t address) { return page_attr_change(address, encryption_mask, 0); }
int page_make_not_present(uint64_t address) { return page_attr_change(address, 0, pte_present); }

}  // extern "C"
