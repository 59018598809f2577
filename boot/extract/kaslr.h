// Load-address randomisation: a random physical slot for the kernel proper
// away from everything that must survive unpacking, a random virtual base,
// and the boot image's random number.
#pragma once

#include <stdint.h>

#include "boot/extract/acpi.h"

inline constexpr unsigned avoided_range_count = 8;
inline constexpr unsigned option_range_first = 4, option_range_limit = 4;
inline constexpr unsigned candidate_area_limit = 100;

enum reserved_option_mode { reserved_option_memmap, reserved_option_efi_fake_mem };

extern "C" {
struct candidate_area {
  uint64_t address;
  uint64_t slot_count;
};

extern memory_span avoided_ranges[avoided_range_count];
extern int option_range_count;
extern uint8_t option_ranges_overflow;
extern uint64_t memory_limit;
extern uint8_t gib_page_size_selected;
extern uint64_t gib_pages_to_keep;
extern candidate_area candidate_area_table[candidate_area_limit];
extern uint32_t candidate_area_count;
extern uint64_t candidate_slot_total;
extern const char boot_build_banner[];

void load_address_randomize(const uint8_t* input, uint64_t* output, uint64_t needed,
                            uint64_t* virtual_base);
uint64_t boot_random_u64();

// The steps, on their own.
void memory_options_scan(uint64_t cmdline);
void reserved_ranges_from_option(reserved_option_mode mode, char* value);
uint64_t physical_slot_choose(uint64_t minimum, uint64_t needed);
bool memory_entry_slots_collect(memory_span span, uint64_t minimum, uint64_t needed);
void region_free_parts_collect(uint64_t start, uint64_t size, uint64_t minimum, uint64_t needed);
void slot_area_record_keep_huge(memory_span span, uint64_t needed);
}
