// Identity page tables: the builder over a pool of table pages, the boot
// map of the moved image, and single-page attribute changes.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

inline constexpr uint64_t pte_present = 0x1, pte_writable = 0x2, pte_user = 0x4,
                          pte_accessed = 0x20, pte_dirty = 0x40, pte_large = 0x80,
                          pte_global = 0x100;
inline constexpr uint64_t boot_leaf_flags = 0x1e3;   // present, writable, accessed, dirty, large, global
inline constexpr uint64_t boot_table_flags = 0x63;  // present, writable, accessed, dirty
inline constexpr int ident_map_no_memory = -12;
inline constexpr int ident_map_no_path = -22;

extern "C" {

struct mapping_params {
  void* (*table_alloc)(void* context);  // one zeroed 4 KiB table page, or null
  void* alloc_context;
  uint64_t leaf_flags;
  uint64_t address_offset;
  uint64_t table_flags;
};

struct table_page_pool {
  uint64_t pool_base;
  uint64_t pool_size;
  uint64_t pool_used;
};

extern uint64_t live_top_table;
extern uint64_t physical_address_mask;
extern uint64_t table_entry_flag_mask;
extern mapping_params boot_mapping_params;
extern table_page_pool boot_table_pool;

void* table_page_take(void* pool);
int kernel_ident_mapping_init(mapping_params* params, uint64_t* top, uint64_t start,
                              uint64_t end);
int ident_map_p4d_fill(mapping_params* params, uint64_t* table, uint64_t a, uint64_t e);
int ident_map_pud_fill(mapping_params* params, uint64_t* table, uint64_t a, uint64_t e);
int ident_map_pmd_fill(mapping_params* params, uint64_t* table, uint64_t a, uint64_t e);
void ident_map_add_range(uint64_t start, uint64_t end);
void boot_page_tables_build(bootabi::boot_param_page* page);

int page_attr_change(uint64_t address, uint64_t set, uint64_t clear);
int page_make_unencrypted(uint64_t address);
int page_make_encrypted(uint64_t address);
int page_make_not_present(uint64_t address);
}
