// Firmware memory: the map record, page allocation below a limit, and the
// random placement of the kernel area among all aligned free positions.
#include "boot/firmware/firmware_memory.h"

#include "boot/firmware/stub_state.h"
#include "boot/firmware/services.h"

using namespace uefi;

namespace {

// Rounds up without adding to the size first, so a size near the top of the range cannot wrap.
// 0x1001 gives 2 pages, 0 gives none.
inline uint64_t pages_for(uint64_t size) { return (size >> 12) + ((size & 0xfff) != 0); }

// Last byte of a descriptor's range; a range that would wrap ends at the top.
inline uint64_t descriptor_last_byte(const firmware_memory_descriptor* d) {
  // A range of no pages yields the byte before its start, so callers must rule it out. One page at
  // 0x1000 gives 0x1fff.
  uint64_t length;
  uint64_t end;
  if (__builtin_mul_overflow(d->NumberOfPages, efi_page_size, &length) ||
      __builtin_add_overflow(d->PhysicalStart, length, &end))
    return ~0ull;
  return end - 1;
}

// A map the walks can step through: descriptors at least as large as ours,
// and no more bytes than the record holds.
inline bool map_is_walkable(const memory_map_record* map) {
  // The firmware's descriptors may be larger than the struct, which is why walks advance by
  // descriptor_size and not by sizeof.
  return map->descriptor_size >= sizeof(firmware_memory_descriptor) &&
         map->map_bytes <= map->capacity_bytes;
}

}  // namespace

extern "C" {

// The first call passes no buffer and is expected to fail, reporting the size needed. On success
// the caller owns the pool in *out; on failure *out is untouched.
efi_status read_firmware_memory_map(memory_map_record** out, bool install) {
  uint64_t needed = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  if (efi::get_memory_map(&needed, nullptr, &key, &descriptor_size, &version) !=
      EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  uint64_t capacity;
  // Room for eight more descriptors, as the pool allocation below can itself split ranges. With
  // 48-byte descriptors and 4800 bytes needed, the capacity is 5184.
  if (descriptor_size < sizeof(firmware_memory_descriptor) ||
      __builtin_mul_overflow(descriptor_size, 8, &capacity) ||
      __builtin_add_overflow(capacity, needed, &capacity) ||
      capacity > ~0ull - memory_map_record_header)
    return EFI_LOAD_ERROR;

  void* pool = nullptr;
  // An installed record must outlast boot services: this type is later reported as ACPI
  // reclaimable, whereas loader data would be reported as usable.
  efi_status status = efi::allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                       capacity + memory_map_record_header, &pool);
  if (status != EFI_SUCCESS) return status;
  memory_map_record* map = static_cast<memory_map_record*>(pool);
  if (install) {
    // Installed before the map is read, because installing may allocate memory and would then make
    // the key stale.
    status = efi::install_configuration_table(&boot_memory_map_table_guid, map);
    if (status != EFI_SUCCESS) {
      efi::free_pool(map);
      return status;
    }
  }
  map->map_bytes = capacity;
  map->capacity_bytes = capacity;
  map->descriptor_version = 0;
  map->pad = 0;
  status = efi::get_memory_map(&map->map_bytes,
                            reinterpret_cast<firmware_memory_descriptor*>(map->descriptors),
                            &map->memory_map_key, &map->descriptor_size,
                            &map->descriptor_version);
  if (status == EFI_SUCCESS && !map_is_walkable(map)) status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    // Installing null removes the table entry, which must happen before the free or the table
    // would point at released memory.
    if (install) efi::install_configuration_table(&boot_memory_map_table_guid, nullptr);
    efi::free_pool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

efi_status alloc_pages_below_limit(uint64_t size, uint64_t* address, uint64_t highest) {
  if (!firmware_is_64bit && highest > 0xffffffffull) highest = 0xffffffffull;
  // The limit is inclusive and is lowered to the last byte of a whole page: 0x12345678 becomes
  // 0x12344fff. For all ones the addition wraps to 0 and the subtraction restores all ones.
  uint64_t candidate = ((highest + 1) & ~(efi_page_size - 1)) - 1;
  efi_status status =
      efi::allocate_pages(AllocateMaxAddress, EfiLoaderData,
                                              pages_for(size), &candidate);
  if (status == EFI_SUCCESS) *address = candidate;
  return status;
}

// Pass the same size as at allocation, so that it rounds to the same number of pages.
void free_page_range(uint64_t size, uint64_t address) {
  if (size == 0) return;
  efi::free_pages(address, pages_for(size));
}

// Counts the aligned positions in all free ranges, then picks one by number, so a large range is
// proportionally likelier to be hit. Both bounds are inclusive.
efi_status alloc_pages_random_slot(uint64_t size, uint64_t alignment, uint64_t* address,
                                   uint32_t random, uint32_t memory_type, uint64_t lowest,
                                   uint64_t highest) {
  memory_map_record* map = nullptr;
  efi_status status = read_firmware_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  if (alignment < efi_page_size) alignment = efi_page_size;
  // The alignment must be a power of two: the mask comes from its top bit, while the second pass
  // multiplies by the full value. 0x200000 gives shift 21 and mask 0x1fffff.
  unsigned shift = 63 - __builtin_clzll(alignment);
  uint64_t mask = (1ull << shift) - 1;
  uint64_t rounded = (size + efi_page_size - 1) & ~(efi_page_size - 1);

  // First pass: the slot count of every descriptor, kept in VirtualStart.
  // Whole descriptors only: a partial one at the end lies past the copy. A
  // range of no pages has no last byte and so no slot.
  uint64_t walked = map->map_bytes - map->map_bytes % map->descriptor_size;
  uint64_t total = 0, reliable_total = 0;
  for (uint64_t off = 0; off < walked; off += map->descriptor_size) {
    firmware_memory_descriptor* d = map_descriptor(map, off);
    uint64_t slots = 0;
    if (d->Type == EfiConventionalMemory && rounded != 0 && d->NumberOfPages != 0) {
      uint64_t end = descriptor_last_byte(d);
      if (end > highest) end = highest;
      uint64_t start = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
      // These guards keep the subtraction and the rounding up from wrapping. For a range 0x100000
      // to 0xafffff, size 0x300000 and alignment 0x200000, first is 0x200000 and last 0x800000, so
      // there are 4 slots.
      if (end >= rounded && start <= ~mask) {
        uint64_t first = (start + mask) & ~mask;
        uint64_t last = (end - (rounded - 1)) & ~mask;
        if (last >= first) slots = ((last - first) >> shift) + 1;
      }
    }
    d->VirtualStart = slots;
    total += slots;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += slots;
  }
  // If reliable memory has even one slot, the choice is limited to it.
  bool reliable_only = reliable_total != 0;
  if (reliable_only) total = reliable_total;

  status = EFI_OUT_OF_RESOURCES;
  // Scales the 32-bit random value to 0 up to total - 1: with 10 slots, 0x80000000 selects slot 5.
  uint64_t target = (uint64_t{random} * total) >> 32;
  for (uint64_t off = 0; total != 0 && off < walked; off += map->descriptor_size) {
    firmware_memory_descriptor* d = map_descriptor(map, off);
    if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    // With slot counts 3, 0 and 4, target 5 drops to 2 and lands in the third range.
    if (target >= d->VirtualStart) {
      target -= d->VirtualStart;
      continue;
    }
    uint64_t start = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
    // Must round the start just as the first pass did, or the slot number would name another
    // address.
    uint64_t chosen = ((start + mask) & ~mask) + target * alignment;
    // Asks for exactly this address; if the firmware refuses, its status is returned and no other
    // slot is tried.
    status = efi::allocate_pages(AllocateAddress, memory_type,
                                                     rounded / efi_page_size, &chosen);
    if (status == EFI_SUCCESS) *address = chosen;
    break;
  }
  efi::free_pool(map);
  return status;
}

}  // extern "C"
