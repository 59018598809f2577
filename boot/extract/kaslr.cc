#include "boot/extract/kaslr.h"

#include "boot/abi/payload.h"
#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/cpu_features.h"
#include "boot/extract/data_node_walk.h"
#include "boot/extract/fw_tables.h"
#include "boot/extract/heap.h"
#include "boot/extract/paging_switch.h"
#include "boot/extract/steps.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"
#include "boot/support/number.h"
#include "boot/support/string.h"

using namespace bootabi;

namespace {

constexpr uint64_t two_mib = 0x200000, one_gib = 0x40000000;
constexpr uint64_t low_minimum_cap = 0x20000000;
constexpr uint64_t kernel_window = 0x40000000;
constexpr uint64_t cmdline_copy_max = 2047;
constexpr uint64_t efi_memory_more_reliable = 0x10000;
constexpr uint64_t efi_fake_mem_specific_purpose = 0x40000;
constexpr uint32_t efi_conventional_memory = 7, efi_type_unaccepted_bit = 8;
// The attribute field read at offset 32 is 8 bytes long, so a descriptor needs at least 40.
constexpr uint32_t firmware_descriptor_min_size = 40;
constexpr unsigned rdrand_tries = 10;
constexpr unsigned pit_read_tries = 1000;
constexpr uint64_t random_multiplier = 0x5d6008cbf3848dd3ull;

// Sums that would wrap become all ones, so a huge range from a memory map still compares as ending
// at the top.
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? ~0ull : a + b; }
uint64_t round_up(uint64_t a, uint64_t step) {  // saturates to the last step
  uint64_t r = sat_add(a, step - 1) & ~(step - 1);
  // Above the last step there is nothing to round up to. All ones is returned, which is not
  // aligned but leaves no room for a kernel.
  return r < a ? ~0ull : r;
}
uint64_t span_end(const memory_span& s) { return sat_add(s.start, s.size); }

template <typename T>
T read_physical(uint64_t address) {
  T value;
  bytes_move(&value, arch::physical(address), sizeof value);
  return value;
}

// Both ranges are half-open, so ranges that merely touch do not overlap. An empty range blocks
// nothing, which lets unused avoided_ranges entries stay zero.
bool overlaps(uint64_t s, uint64_t n, uint64_t lo, uint64_t hi) {
  return n != 0 && s < hi && lo < sat_add(s, n);
}

// Keeps the lowest start seen so far. On equal starts the earlier find stays, and the other is met
// on the caller's next pass if it reaches further.
void consider(memory_span* best, bool* found, uint64_t s, uint64_t n, uint64_t lo, uint64_t hi) {
  if (!overlaps(s, n, lo, hi)) return;
  if (*found && s >= best->start) return;
  *best = {s, n};
  *found = true;
}

// The lowest-starting range that keeps the kernel proper out of [lo, hi).
bool blocking_range_find(uint64_t lo, uint64_t hi, memory_span* best) {
  bool found = false;
  for (const memory_span& r : avoided_ranges) consider(best, &found, r.start, r.size, lo, hi);
  data_node_walk walk;
  data_node_walk_start_page(&walk);
  while (const boot_data_node* node = data_node_walk_next(&walk)) {
    consider(best, &found, walk.current, sizeof(boot_data_node) + uint64_t{node->data_length}, lo, hi);
    if (node->node_type != node_indirect || node->data_length < sizeof(indirect_data_descriptor))
      continue;
    // An indirect node describes data stored elsewhere, so both the node and the memory it points
    // to are kept free. A descriptor that is itself of the indirect type is not followed.
    indirect_data_descriptor d;
    bytes_move(&d, node->data, sizeof d);
    if (d.data_type != node_indirect) consider(best, &found, d.data_address, d.data_length, lo, hi);
  }
  return found;
}

void area_record(memory_span span, uint64_t needed) {
  if (candidate_area_count >= candidate_area_limit || span.size < needed) return;
  // Counts the 2 MiB steps at which the kernel still fits. A 10 MiB span with 5 MiB needed has 3
  // slots, at offsets 0, 2 and 4 MiB. The size check above keeps the subtraction from wrapping.
  uint64_t slots = (span.size - needed) / two_mib + 1;
  candidate_area_table[candidate_area_count++] = {span.start, slots};
  candidate_slot_total += slots;
}

// Makes two passes over the firmware's map: the first finds out whether any memory is marked more
// reliable, the second collects. Fields are read by offset with the firmware's own stride, which
// may be larger than the known descriptor.
void firmware_map_collect(const boot_param_page* page, uint64_t minimum, uint64_t needed) {
  const firmware_info_block& fw = page->firmware_info;
  uint64_t map = fw.memory_map_low | (uint64_t{fw.memory_map_high} << 32);
  uint32_t stride = fw.descriptor_size;
  // A stride that cannot hold a descriptor yields none.
  if (stride < firmware_descriptor_min_size || stride > fw.memory_map_size) return;
  uint32_t count = fw.memory_map_size / stride;
  auto type_at = [&](uint32_t i) { return read_physical<uint32_t>(map + uint64_t{i} * stride); };
  auto attr_at = [&](uint32_t i) { return read_physical<uint64_t>(map + uint64_t{i} * stride + 32); };
  bool more_reliable = false;
  for (uint32_t i = 0; i < count; ++i)
    if (attr_at(i) & efi_memory_more_reliable) more_reliable = true;
  for (uint32_t i = 0; i < count; ++i) {
    // Clearing the bit accepts type 7 and also type 15, memory that is not yet accepted.
    if ((type_at(i) & ~efi_type_unaccepted_bit) != efi_conventional_memory) continue;
    // Once any descriptor has the attribute, conventional memory without it is passed over.
    if (more_reliable && !(attr_at(i) & efi_memory_more_reliable)) continue;
    uint64_t start = read_physical<uint64_t>(map + uint64_t{i} * stride + 8);
    uint64_t pages = read_physical<uint64_t>(map + uint64_t{i} * stride + 24);
    // The shift by 12 would lose high bits for an oversized page count, so the size saturates.
    uint64_t size = pages > (~0ull >> 12) ? ~0ull : pages << 12;
    if (memory_entry_slots_collect({start, size}, minimum, needed)) return;
  }
}

void page_ranges_collect(const boot_param_page* page, uint64_t minimum, uint64_t needed) {
  unsigned count = page->memory_range_count;
  // The count comes from the page, so it is held to the size of the array.
  if (count > memory_ranges_in_page) count = memory_ranges_in_page;
  for (unsigned i = 0; i < count; ++i) {
    const memory_range_entry& r = page->memory_ranges[i];
    if (r.range_type != range_usable) continue;
    if (memory_entry_slots_collect({r.range_base, r.range_length}, minimum, needed)) return;
  }
}

// A size of 0 sets no limit.
void limit_lower(uint64_t size) {
  if (size != 0 && size < memory_limit) memory_limit = size;
}

uint8_t pit_read() {
  uint8_t (*read)(uint16_t) = port_access_table.read_byte ? port_access_table.read_byte : port_read_byte;
  return read(0x40);
}
void pit_write(uint8_t value) {
  auto write = port_access_table.write_byte ? port_access_table.write_byte : port_write_byte;
  write(value, 0x43);
}

}  // namespace

extern "C" {

// Entries 0 to 3 hold the kernel's own buffers, the initrd, the command line and the parameter
// page. Ranges from options follow from option_range_first.
memory_span avoided_ranges[avoided_range_count];
int option_range_count;
uint8_t option_ranges_overflow;
uint64_t memory_limit;
uint8_t gib_page_size_selected;
uint64_t gib_pages_to_keep;
candidate_area candidate_area_table[candidate_area_limit];
uint32_t candidate_area_count;
uint64_t candidate_slot_total;

const char boot_build_banner[] =
    "Vemra version 6.10.10-quendo (quendo@build) (g++ " __VERSION__ ", GNU ld) #1 "
    "multiprocessor preemptible\n";

// Hashes the build banner and the whole parameter page, then mixes in hardware sources. Trailing
// banner bytes that do not fill a word are left out.
uint64_t boot_random_u64() {
  uint64_t h = 0;
  // Rotates right by 7 before each XOR, so the order of the words affects the result.
  auto mix = [&h](uint64_t w) { h = ((h >> 7) | (h << 57)) ^ w; };
  uint64_t banner_words = string_length(boot_build_banner) / 8;
  for (uint64_t i = 0; i < banner_words; ++i) {
    uint64_t w;
    bytes_move(&w, boot_build_banner + i * 8, 8);
    mix(w);
  }
  const uint8_t* page = reinterpret_cast<const uint8_t*>(active_boot_param_page);
  for (unsigned i = 0; i < sizeof(boot_param_page) / 8; ++i) {
    uint64_t w;
    bytes_move(&w, page + i * 8, 8);
    mix(w);
  }

  // RDRAND and the time stamp counter are both used when present. The timer is read only when
  // neither gave a value.
  bool mixed = false;
  if (cpu_feature_present(cpu_feature_rdrand)) {
    for (unsigned i = 0; i < rdrand_tries; ++i) {
      uint64_t v;
      if (arch::rdrand64(&v)) {
        h ^= v;
        mixed = true;
        break;
      }
    }
  }
  if (cpu_feature_present(cpu_feature_tsc)) {
    h ^= arch::tsc_read();
    mixed = true;
  }
  if (!mixed) {
    // Counter 0 of the 8254, latched with its status; a null count means
    // the latch is not valid yet. A timer that never settles is read as is.
    uint8_t status, low, high;
    unsigned tries = 0;
    do {
      pit_write(0xc2);
      // The latched status comes out of the port first, then the low and high count bytes, so the
      // three reads cannot be reordered.
      status = pit_read();
      low = pit_read();
      high = pit_read();
    } while ((status & 0x40) && ++tries < pit_read_tries);
    h ^= (uint64_t{high} << 8) | low;
  }
  // Adding the high half of the product to the low half lets the upper bits of h reach the lower
  // ones, which matter most when callers take a remainder.
  unsigned __int128 product = static_cast<unsigned __int128>(h) * random_multiplier;
  return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

// Every option is read even when the table is full: a range it names that
// cannot be stored sets the overflow, which keeps the kernel proper at its
// fixed address rather than over memory the user reserved.
void reserved_ranges_from_option(reserved_option_mode mode, char* value) {
  for (char* item = value; item;) {
    if (option_range_count >= static_cast<int>(option_range_limit)) {
      // Items are left but there is no room to record them, so physical_slot_choose will refuse to
      // pick an address.
      option_ranges_overflow = 1;
      return;
    }
    char* next = char_find(item, ',');
    if (next) *next++ = '\0';
    if (string_compare_n(item, "exactmap", 8) == 0) return;
    char* end;
    uint64_t size = size_with_suffix_parse(item, &end);
    if (end == item) return;

    uint64_t start = 0;
    bool range = false;
    switch (*end) {
      // With these separators the region must be avoided: "64M$0x10000000" records 0x4000000 bytes
      // from 0x10000000.
      case '#':
      case '$':
      case '!':
        start = size_with_suffix_parse(end + 1, nullptr);
        range = true;
        break;
      case '@': {
        // In a memmap option this form reserves nothing, so the item is skipped. For efi_fake_mem
        // the region is avoided only if its attribute has the specific-purpose bit.
        if (mode == reserved_option_memmap) {
          item = next;
          continue;
        }
        char* attr_text;
        start = size_with_suffix_parse(end + 1, &attr_text);
        uint64_t attr;
        if (*attr_text != ':' || unsigned_parse_strict(attr_text + 1, 0, &attr) != 0 ||
            !(attr & efi_fake_mem_specific_purpose)) {
          item = next;
          continue;
        }
        range = true;
        break;
      }
      default:
        break;
    }
    // A bare size, or a region given at address 0, lowers memory_limit instead of adding a range.
    if (range && start != 0) {
      avoided_ranges[option_range_first + option_range_count++] = {start, size};
    } else {
      limit_lower(size);
    }
    item = next;
  }
}

void memory_options_scan(uint64_t cmdline) {
  char* copy = static_cast<char*>(bump_heap_alloc(cmdline_copy_max + 1));
  if (!copy) fatal_halt("Failed to allocate space for tmp_cmdline");
  const char* text = static_cast<const char*>(arch::physical(cmdline));
  uint64_t length = string_length_bounded(text, cmdline_copy_max);
  bytes_move(copy, text, length);
  copy[length] = '\0';

  char* p = copy;
  while (char_is_space(*p)) ++p;
  while (*p) {
    char *name, *value;
    p = next_param_split(p, &name, &value);
    if (!value) {
      if (string_compare(name, "--") == 0) break;
      continue;
    }
    if (string_compare(name, "memmap") == 0) {
      reserved_ranges_from_option(reserved_option_memmap, value);
    } else if (string_compare(name, "hugepagesz") == 0) {
      if (size_with_suffix_parse(value, nullptr) == one_gib) {
        if (gib_page_size_selected) console_warn("Repeatedly set hugeTLB page size of 1G!\n");
        gib_page_size_selected = 1;
      } else {
        gib_page_size_selected = 0;
      }
    } else if (string_compare(name, "hugepages") == 0) {
      if (gib_page_size_selected) gib_pages_to_keep = unsigned_parse_auto_base(value, nullptr, 0);
    } else if (string_compare(name, "mem") == 0) {
      if (string_compare(value, "nopentium") == 0) continue;
      uint64_t size = size_with_suffix_parse(value, nullptr);
      if (size == 0) break;
      if (size < memory_limit) memory_limit = size;
    } else if (string_compare(name, "efi_fake_mem") == 0) {
      reserved_ranges_from_option(reserved_option_efi_fake_mem, value);
    }
  }
  bump_heap_free(copy);
}

// Holds back whole GiB-aligned pages for hugepages before recording the rest. With 2 pages to
// keep, a span from 0.5 to 4 GiB gives up 1 to 3 GiB and records 0.5 to 1 and 3 to 4 GiB, if the
// kernel fits there. The remaining count carries over to later spans, so the order of the map
// matters.
void slot_area_record_keep_huge(memory_span span, uint64_t needed) {
  if (gib_pages_to_keep == 0) {
    area_record(span, needed);
    return;
  }
  uint64_t start = span.start, end = span_end(span);
  // The start is rounded up and the end down, so only whole GiB pages inside the span count.
  uint64_t gs = round_up(start, one_gib), ge = end & ~(one_gib - 1);
  if (gs >= ge) {
    area_record(span, needed);
    return;
  }
  if (gs >= sat_add(start, needed)) area_record({start, gs - start}, needed);
  uint64_t pages = (ge - gs) / one_gib;
  if (gib_pages_to_keep < pages) {
    ge = gs + gib_pages_to_keep * one_gib;
    gib_pages_to_keep = 0;
  } else {
    gib_pages_to_keep -= pages;
  }
  if (end >= sat_add(ge, needed)) area_record({ge, end - ge}, needed);
}

// Clips the region to [minimum, memory_limit) and records the gaps between blocking ranges. For 16
// to 64 MiB with 30 to 33 MiB blocked and 10 MiB needed, it records 16 to 30 MiB, then goes on
// from 34 MiB.
void region_free_parts_collect(uint64_t start, uint64_t size, uint64_t minimum, uint64_t needed) {
  uint64_t lo = start > minimum ? start : minimum;
  uint64_t hi = sat_add(start, size);
  if (hi > memory_limit) hi = memory_limit;
  while (candidate_area_count < candidate_area_limit) {
    lo = round_up(lo, two_mib);
    // hi < lo is tested first because the unsigned difference would otherwise wrap to a huge size.
    if (hi < lo || hi - lo < needed) return;
    memory_span block{0, 0};
    if (!blocking_range_find(lo, hi, &block)) {
      slot_area_record_keep_huge({lo, hi - lo}, needed);
      return;
    }
    if (block.start >= sat_add(lo, needed)) slot_area_record_keep_huge({lo, block.start - lo}, needed);
    // A blocking range ends above lo, so every pass moves lo forward and the loop ends.
    lo = sat_add(block.start, block.size);
  }
}

// Returns true once the area table is full, which tells the callers to stop reading their map.
// When immovable regions are known, only the parts of the span inside them are used.
bool memory_entry_slots_collect(memory_span span, uint64_t minimum, uint64_t needed) {
  if (immovable_region_count == 0) {
    region_free_parts_collect(span.start, span.size, minimum, needed);
    return candidate_area_count == candidate_area_limit;
  }
  uint64_t end = span_end(span);
  for (int i = 0; i < immovable_region_count; ++i) {
    const memory_span& r = immovable_regions[i];
    uint64_t s = r.start > span.start ? r.start : span.start;
    uint64_t e = span_end(r) < end ? span_end(r) : end;
    if (s >= e) continue;
    region_free_parts_collect(s, e - s, minimum, needed);
    if (candidate_area_count == candidate_area_limit) return true;
  }
  return false;
}

// Returns the chosen address, or 0 if there is none. It expects empty candidate globals and a
// final memory_limit.
uint64_t physical_slot_choose(uint64_t minimum, uint64_t needed) {
  const boot_param_page* page = active_boot_param_page;
  if (memory_limit < sat_add(minimum, needed) || option_ranges_overflow) return 0;
  if (boot_firmware_kind(page) != boot_firmware_none)
    firmware_map_collect(page, minimum, needed);
  else
    page_ranges_collect(page, minimum, needed);

  uint64_t address = 0;
  if (candidate_slot_total != 0) {
    // Numbers the slots across all areas. With areas of 3 and 5 slots, r = 4 skips the first area
    // and becomes slot 1 of the second, 2 MiB above its start.
    uint64_t r = boot_random_u64() % candidate_slot_total;
    for (uint32_t i = 0; i < candidate_area_count; ++i) {
      if (r < candidate_area_table[i].slot_count) {
        address = candidate_area_table[i].address + r * two_mib;
        break;
      }
      r -= candidate_area_table[i].slot_count;
    }
  }
  // Finding no candidate leaves address at 0, which also ends here whenever minimum is above 0.
  if (address < minimum || sat_add(address, needed) > memory_limit) {
    console_warn("Invalid physical address chosen!\n");
    address = 0;
  }
  return address;
}

void load_address_randomize(const uint8_t* input, uint64_t* output, uint64_t needed,
                            uint64_t* virtual_base) {
  boot_param_page* page = active_boot_param_page;
  if (boot_cmdline_flag_position("nokaslr") > 0) {
    console_warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  page->header_copy.load_flag_bits |= load_flag_address_randomised;
  memory_limit = five_level_enabled ? 1ull << 52 : 1ull << 46;

  // Fresh state for this choice.
  bytes_fill(avoided_ranges, 0, sizeof avoided_ranges);
  option_range_count = 0;
  option_ranges_overflow = 0;
  gib_page_size_selected = 0;
  gib_pages_to_keep = 0;
  candidate_area_count = 0;
  candidate_slot_total = 0;

  uint64_t in = reinterpret_cast<uint64_t>(input);
  uint64_t footprint_end = sat_add(*output, page->header_copy.extraction_footprint);
  avoided_ranges[0] = {in, footprint_end > in ? footprint_end - in : 0};
  avoided_ranges[1] = {page->header_copy.initrd_base_low | (uint64_t{page->initrd_base_high} << 32),
                       page->header_copy.initrd_size_low | (uint64_t{page->initrd_size_high} << 32)};
  uint64_t cmdline = boot_cmdline_address();
  if (cmdline != 0)
    avoided_ranges[2] = {cmdline, string_length_bounded(static_cast<const char*>(arch::physical(cmdline)),
                                                        cmdline_copy_max) + 1};
  avoided_ranges[3] = {reinterpret_cast<uint64_t>(page), sizeof(boot_param_page)};

  if (cmdline != 0) memory_options_scan(cmdline);
  immovable_region_count = srat_fixed_memory_regions_collect();

  uint64_t minimum = round_up(*output < low_minimum_cap ? *output : low_minimum_cap, two_mib);
  uint64_t physical = physical_slot_choose(minimum, needed);
  if (physical)
    *output = physical;
  else
    console_warn("Physical KASLR disabled: no suitable memory region!");

  // A kernel larger than its window has no virtual slot; the caller halts.
  if (needed > kernel_window - kernel_link_physical) return;
  uint64_t slots = (kernel_window - kernel_link_physical - needed) / two_mib + 1;
  *virtual_base = kernel_link_physical + (boot_random_u64() % slots) * two_mib;
}

}  // extern "C"
