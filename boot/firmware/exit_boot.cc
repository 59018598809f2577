// Leaving boot services: size the overflow node, read the final map, exit
// with one retry on a stale key, then turn the map into memory ranges.
#include "boot/firmware/exit_boot.h"

#include "boot/arch/arch.h"
#include "boot/extract/data_node_walk.h"
#include "boot/firmware/firmware_memory.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "boot/firmware/services.h"

using namespace bootabi;
using namespace uefi;

extern "C" {

namespace {

// Indexed by the firmware's memory type, so the order of the entries is fixed. The 16 entries
// cover types 0 to EfiUnacceptedMemoryType, and the conversion skips larger values before it
// indexes. Loader and boot services memory (types 1 to 4) counts as usable because the table is
// applied only after boot services have ended.
constexpr uint8_t range_type_of_firmware_type[16] = {
    range_reserved, range_usable,   range_usable,           range_usable,
    range_usable,   range_reserved, range_reserved,         range_usable,
    range_unusable, range_acpi_reclaimable, range_acpi_nvs, range_reserved,
    range_reserved, range_reserved, range_persistent,       range_usable,
};

// A page count too large for 64 bits saturates first, and the wrap check then cuts the length to
// what is left above the start. For example, two pages at 0xfffffffffffff000 give 0x2000, which
// wraps, so the result is 0x1000.
inline uint64_t range_bytes(const firmware_memory_descriptor* d) {
  uint64_t length, end;
  if (__builtin_mul_overflow(d->NumberOfPages, efi_page_size, &length))
    length = ~0ull;
  // A range that would wrap ends at the top of the address space.
  if (__builtin_add_overflow(d->PhysicalStart, length, &end)) length = 0 - d->PhysicalStart;
  return length;
}

}  // namespace

// Stores the address of the descriptors, not a copy, so the map record must stay allocated until
// memory_ranges_convert has read it. It runs once per exit attempt and overwrites the same fields,
// so a second run leaves nothing from the stale map.
efi_status firmware_info_fill(memory_map_record* map, exit_boot_context* context) {
  firmware_info_block* info = context->info;
  uint32_t tag = firmware_is_64bit ? firmware_tag_el64 : firmware_tag_el32;
  __builtin_memcpy(info->firmware_kind_tag, &tag, 4);
  uint64_t table = reinterpret_cast<uint64_t>(firmware_system_table);
  uint64_t descriptors = reinterpret_cast<uint64_t>(map->descriptors);
  info->system_table_low = static_cast<uint32_t>(table);
  info->system_table_high = static_cast<uint32_t>(table >> 32);
  info->descriptor_size = static_cast<uint32_t>(map->descriptor_size);
  info->descriptor_version = map->descriptor_version;
  info->memory_map_low = static_cast<uint32_t>(descriptors);
  info->memory_map_high = static_cast<uint32_t>(descriptors >> 32);
  info->memory_map_size = static_cast<uint32_t>(map->map_bytes);
  return EFI_SUCCESS;
}

efi_status exit_firmware_with_retry(efi_handle handle, exit_boot_context* context,
                                    exit_boot_callback callback) {
  // Done ahead of the map read, so that any change it makes to the memory map is already covered
  // by the key.
  if (opt_disable_early_pci_dma) quiesce_pci_bridges();
  memory_map_record* map = nullptr;
  // Read with install set: the record stays behind as a configuration table and is not freed here,
  // since the firmware info points into it.
  efi_status status = read_firmware_memory_map(&map, true);
  if (status != EFI_SUCCESS) return status;
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;

  status = efi::exit_boot_services(handle, map->memory_map_key);
  if (status == EFI_INVALID_PARAMETER) {
    // The map changed since it was read: refresh it in place, once.
    map->map_bytes = map->capacity_bytes;
    // Reuses the record because a new allocation could change the map again. The spare descriptors
    // that read_firmware_memory_map adds to the capacity leave room for a map that has grown.
    status = efi::get_memory_map(&map->map_bytes,
                              reinterpret_cast<firmware_memory_descriptor*>(map->descriptors),
                              &map->memory_map_key, &map->descriptor_size,
                              &map->descriptor_version);
    if (status != EFI_SUCCESS) return status;
    // The conversion later steps through the map by these two values, so the refreshed ones get
    // the same check as the first reading.
    if (map->descriptor_size < sizeof(firmware_memory_descriptor) ||
        map->map_bytes > map->capacity_bytes)
      return EFI_LOAD_ERROR;
    // The size of the map may differ now, so the firmware info has to be filled again before the
    // second attempt.
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;
    status = efi::exit_boot_services(handle, map->memory_map_key);
  }
  return status;
}

// Fills the page's array first and then the node, joining neighbours on the way. It makes no
// firmware calls of its own, as exit_boot runs it after boot services have ended.
efi_status memory_ranges_convert(boot_param_page* page, boot_data_node* node,
                                 uint64_t node_size) {
  const firmware_info_block& info = page->firmware_info;
  uint32_t descriptor_size = info.descriptor_size;
  // A descriptor size of 0 yields an empty result instead of a division by zero, and a partial
  // descriptor at the end is dropped.
  uint32_t m = descriptor_size ? info.memory_map_size / descriptor_size : 0;
  uint64_t map = (uint64_t{info.memory_map_high} << 32) | info.memory_map_low;

  uint32_t count = 0;
  memory_range_entry* previous = nullptr;
  memory_range_entry* write = page->memory_ranges;
  for (uint32_t i = 0; i < m; ++i) {
    const firmware_memory_descriptor* d = reinterpret_cast<const firmware_memory_descriptor*>(
        map + uint64_t{i} * descriptor_size);
    if (d->Type > EfiUnacceptedMemoryType) continue;
    uint32_t type = range_type_of_firmware_type[d->Type];
    uint64_t length = range_bytes(d);
    // Recorded in addition to the entry below, which lists the same range as usable.
    if (d->Type == EfiUnacceptedMemoryType)
      unaccepted_range_record(d->PhysicalStart, d->PhysicalStart + length);
    // A range that reaches the top of the address space ends nowhere: the
    // sum wraps to 0 and must not join a range at address 0.
    uint64_t previous_end = 0;
    // Only the entry written last is compared, so neighbours join only if the map lists them in
    // ascending order. Usable ranges 0x1000 to 0x3000 and 0x3000 to 0x8000 become one entry of
    // length 0x7000.
    if (previous && previous->range_type == type &&
        !__builtin_add_overflow(previous->range_base, previous->range_length, &previous_end) &&
        previous_end == d->PhysicalStart) {
      previous->range_length += length;
      continue;
    }
    // True only once, when the first entry beyond the page's array is due. Each remaining
    // descriptor adds at most one entry, so this one check covers the rest: with m = 200 and i =
    // 150 the node needs room for 50 entries plus 16 bytes.
    if (count == memory_ranges_in_page) {
      if (node == nullptr || node_size < uint64_t{m - i} * sizeof(memory_range_entry) + 16)
        return EFI_BUFFER_TOO_SMALL;
      write = reinterpret_cast<memory_range_entry*>(node->data);
    }
    write->range_base = d->PhysicalStart;
    write->range_length = length;
    write->range_type = type;
    // Kept apart from the write position, so a range can still join the page's last entry after
    // that array is full.
    previous = write;
    ++write;
    ++count;
  }

  // Passing this test implies that the node exists and was large enough, since the loop returns
  // otherwise. Its length counts only the entries beyond the page.
  if (count > memory_ranges_in_page) {
    node->next_node = 0;
    node->node_type = node_memory_ranges;
    node->data_length = (count - memory_ranges_in_page) * sizeof(memory_range_entry);
    // Append behind the loader's nodes; the walk is bounded against a
    // list that loops.
    boot_data_node* last = nullptr;
    data_node_walk walk;
    data_node_walk_start(&walk, page->header_copy.boot_data_list);
    while (const boot_data_node* n = data_node_walk_next(&walk))
      last = const_cast<boot_data_node*>(n);
    uint64_t address = reinterpret_cast<uint64_t>(node);
    if (last)
      last->next_node = address;
    else
      page->header_copy.boot_data_list = address;
    count = memory_ranges_in_page;
  }
  // Covers the page's own array only; further entries are found through the node list.
  page->memory_range_count = static_cast<uint8_t>(count);
  return EFI_SUCCESS;
}

// Everything that needs an allocation is done here from a preliminary map, before the final map is
// read. On success the caller is running without boot services.
efi_status exit_boot(efi_handle handle, boot_param_page* page) {
  memory_map_record* map = nullptr;
  efi_status status = read_firmware_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  uint32_t n = static_cast<uint32_t>(map->map_bytes / map->descriptor_size);
  boot_data_node* node = nullptr;
  uint64_t node_size = 0;
  // A preliminary map of 130 descriptors gives room for 10 entries plus 16 bytes. The final map
  // can have a different count, so the conversion checks the room again.
  if (n > overflow_node_threshold) {
    node_size = uint64_t{n - overflow_node_threshold} * sizeof(memory_range_entry) + 16;
    void* pool = nullptr;
    status = efi::allocate_pool(EfiLoaderData, node_size, &pool);
    node = static_cast<boot_data_node*>(pool);
    if (status != EFI_SUCCESS) node_size = 0;
  }
  // Needs the preliminary map, so it comes before the free; a failed node allocation skips it but
  // still releases the map.
  if (status == EFI_SUCCESS) status = unaccepted_table_setup(n, map);
  efi::free_pool(map);
  if (status != EFI_SUCCESS) return status;

  exit_boot_context context = {&page->firmware_info};
  status = exit_firmware_with_retry(handle, &context, firmware_info_fill);
  if (status != EFI_SUCCESS) return status;

  // Boot services are gone: nothing below may call the firmware.
  page->extended_memory_kib = 0x8000;
  if (memory_ranges_convert(page, node, node_size) != EFI_SUCCESS) {
    // Neither the firmware console nor Exit is left to report this.
    arch::halt_forever();
  }
  return EFI_SUCCESS;
}

}  // extern "C"
