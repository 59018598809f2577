// The unaccepted-memory table: made from the memory map before boot
// services are left, filled from the final map; what its bitmap cannot
// express is accepted at once.
#include "boot/abi/unaccepted_memory.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/services.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_helpers.h"
#include "boot/firmware/stub_state.h"
#include "boot/guest/memory_accept.h"
#include "boot/support/bitrange.h"

using namespace uefi;
using bootabi::unaccepted_memory_table;

namespace {

// Tracks memory the guest has not yet accepted, one bitmap bit to a unit. Setup adopts a table the
// firmware already published, or sizes one from the unaccepted ranges of the map and installs it,
// and leaves the address in unaccepted_memory_table_ptr. Recording finds the table through that
// pointer, sets bits for whole units within the bitmap and accepts the rest on the spot. Setup
// therefore has to run first.
constexpr uint64_t unit = bootabi::unaccepted_unit_bytes;
constexpr uint64_t unit_mask = unit - 1;
// Units beyond what bit indexes reach are left to immediate acceptance.
constexpr uint64_t largest_bitmap_bytes = (uint64_t{1} << 28) - 1;

unaccepted_memory_table* table_in_use() {
  return reinterpret_cast<unaccepted_memory_table*>(unaccepted_memory_table_ptr);
}

}  // namespace

extern "C" {

efi_status unaccepted_table_setup(uint32_t descriptor_count, memory_map_record* map) {
  const efi_guid& guid = bootabi::unaccepted_memory_table_guid;
  // Stored before the check because table_in_use reads it; cleared again on failure so that
  // recording does not use a table of unknown form.
  unaccepted_memory_table_ptr = reinterpret_cast<uint64_t>(find_firmware_config_table(guid));
  if (unaccepted_memory_table_ptr) {
    if (unaccepted_table_well_formed(table_in_use())) return EFI_SUCCESS;
    unaccepted_memory_table_ptr = 0;
    stub_log_printf(STUB_ERROR "Unknown version of unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  }

  uint64_t lowest = ~0ull, highest = 0;
  bool any = false;
  for (uint32_t i = 0; i < descriptor_count; ++i) {
    // Steps by the map's own descriptor_size, which firmware may make larger than the struct.
    const auto* d = reinterpret_cast<const firmware_memory_descriptor*>(
        map->descriptors + uint64_t{i} * map->descriptor_size);
    if (d->Type != EfiUnacceptedMemoryType) continue;
    uint64_t length, end;
    // A range past the top of the address space ends at the top.
    if (__builtin_mul_overflow(d->NumberOfPages, efi_page_size, &length) ||
        __builtin_add_overflow(d->PhysicalStart, length, &end))
      end = ~0ull;
    any = true;
    if (d->PhysicalStart < lowest) lowest = d->PhysicalStart;
    if (end > highest) highest = end;
  }
  // With nothing unaccepted no table is made, and the pointer stays zero.
  if (!any) return EFI_SUCCESS;

  uint64_t base = lowest & ~unit_mask;
  // Rounding up near the top would wrap to 0, so the last unit boundary serves instead.
  uint64_t top = highest > ~unit_mask ? ~unit_mask : (highest + unit_mask) & ~unit_mask;
  // Nine units need two bytes here, and the allocation below rounds that to one 8-byte word.
  uint64_t bitmap_bytes = ((top - base) / unit + 7) / 8;
  // The cap gives 2^31 - 8 bits, so bit counts still fit the signed 32-bit argument of
  // bits_set_range.
  if (bitmap_bytes > largest_bitmap_bytes) bitmap_bytes = largest_bitmap_bytes;

  void* pool = nullptr;
  // Whole words, since the bit routines work on them.
  efi_status status = efi::allocate_pool(
      EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + (bitmap_bytes + 7) / 8 * 8, &pool);
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto* t = static_cast<unaccepted_memory_table*>(pool);
  t->table_version = bootabi::unaccepted_table_version;
  t->bytes_per_bit = static_cast<uint32_t>(unit);
  t->base_address = base;
  t->pending_bits_size = bitmap_bytes;
  __builtin_memset(t->pending_bits, 0, (bitmap_bytes + 7) / 8 * 8);

  status = efi::install_configuration_table(&guid, t);
  if (status != EFI_SUCCESS) {
    efi::free_pool(t);
    stub_log_printf(STUB_ERROR "Failed to install unaccepted memory config table!\n");
    return status;
  }
  // Published only after the install succeeded; the failure path has already freed the table.
  unaccepted_memory_table_ptr = reinterpret_cast<uint64_t>(t);
  return EFI_SUCCESS;
}

void unaccepted_range_record(uint64_t start, uint64_t end) {
  if (start >= end) return;
  unaccepted_memory_table* t = table_in_use();
  // No table was made from the earlier map: nothing can wait.
  if (t == nullptr) return accept_range_dispatch(start, end);
  const uint64_t u = t->bytes_per_bit, base = t->base_address;
  const uint64_t top = base + t->pending_bits_size * 8 * u;
  // A shorter range may hold no whole unit. From 0.1u to 0.9u, the rounding below would move start
  // to u, past end, and accept memory outside the range.
  if (end - start < 2 * u) return accept_range_dispatch(start, end);
  if (start & (u - 1)) {
    // With u = 0x200000, a start of 0x300000 moves to 0x400000. The masks need u to be a power of
    // two.
    uint64_t next = (start | (u - 1)) + 1;
    accept_range_dispatch(start, next);
    start = next;
  }
  if (end & (u - 1)) {
    uint64_t previous = end & ~(u - 1);
    accept_range_dispatch(previous, end);
    end = previous;
  }
  if (start < base) {
    // A range wholly below the base is accepted in full here, and the next check then returns.
    accept_range_dispatch(start, end < base ? end : base);
    start = base;
  }
  if (end <= base) return;
  if (end > top) {
    // If the range starts above top, all of it is accepted here, and the final test finds nothing
    // left to mark.
    accept_range_dispatch(start > top ? start : top, end);
    end = top;
  }
  if (start < end)
    bits_set_range(reinterpret_cast<uint64_t*>(t->pending_bits),
                   static_cast<uint32_t>((start - base) / u),
                   static_cast<int32_t>((end - start) / u));
}

}  // extern "C"
