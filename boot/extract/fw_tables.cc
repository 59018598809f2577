/*
 * Finds firmware configuration tables by reading physical memory at addresses taken from the boot
 * parameter page. The firmware tag in the page decides the width, and with it the field offsets
 * and the entry size. A caller first gets the array and count from boot_firmware_config_tables,
 * then passes them to boot_firmware_config_table_find with the same page. No state is kept between
 * calls.
 */
#include "boot/extract/fw_tables.h"

#include "boot/arch/arch.h"
#include "boot/extract/data_node_walk.h"
#include "boot/support/memory.h"
#include "boot/support/string.h"

using namespace bootabi;

namespace {

// Firmware system table fields, by width.
constexpr uint64_t systab64_table_count = 0x68, systab64_table_array = 0x70;
constexpr uint64_t systab32_table_count = 0x40, systab32_table_array = 0x44;
// A 16-byte GUID followed by an 8-byte or a 4-byte table pointer.
constexpr uint64_t config_entry64_size = 24, config_entry32_size = 20;
constexpr uint64_t guid_size = 16;

// Copies bytes instead of dereferencing a T pointer, so the address needs no alignment.
template <typename T>
T read_physical(uint64_t address) {
  T value;
  bytes_move(&value, arch::physical(address), sizeof value);
  return value;
}

// The configuration-table array that a loader's firmware-data node offers.
uint64_t node_config_array(const boot_param_page* page) {
  data_node_walk walk;
  data_node_walk_start(&walk, page->header_copy.boot_data_list);
  while (const boot_data_node* node = data_node_walk_next(&walk)) {
    // The first firmware-data node decides the result; later ones are not looked at.
    if (node->node_type != node_firmware_data) continue;
    // A node too short to hold the field offers nothing.
    if (node->data_length < firmware_data_config_tables_offset + sizeof(uint64_t)) return 0;
    return read_physical<uint64_t>(walk.current + sizeof(boot_data_node) +
                                   firmware_data_config_tables_offset);
  }
  return 0;
}

}  // namespace

extern "C" {

int boot_firmware_kind(const boot_param_page* page) {
  uint32_t tag;
  bytes_move(&tag, page->firmware_info.firmware_kind_tag, sizeof tag);
  if (tag == firmware_tag_el64) return boot_firmware_el64;
  if (tag == firmware_tag_el32) return boot_firmware_el32;
  return boot_firmware_none;
}

uint64_t boot_firmware_systab_address(const boot_param_page* page) {
  return page->firmware_info.system_table_low |
         (static_cast<uint64_t>(page->firmware_info.system_table_high) << 32);
}

// On -22 neither *array nor *count has been written.
int boot_firmware_config_tables(const boot_param_page* page, uint64_t* array, uint32_t* count) {
  uint64_t systab = boot_firmware_systab_address(page);
  if (!array || !count || systab == 0) return -22;
  switch (boot_firmware_kind(page)) {
    case boot_firmware_el64: {
      *count = read_physical<uint32_t>(systab + systab64_table_count);
      // A nonzero array address from the loader's node takes the place of the system table's own,
      // while the count still comes from the system table. 32-bit firmware does not consult the
      // node.
      uint64_t from_node = node_config_array(page);
      *array = from_node ? from_node : read_physical<uint64_t>(systab + systab64_table_array);
      return 0;
    }
    case boot_firmware_el32:
      *count = read_physical<uint32_t>(systab + systab32_table_count);
      *array = read_physical<uint32_t>(systab + systab32_table_array);
      return 0;
    default:
      return -22;
  }
}

// Compares the GUID as 16 raw bytes, guid_low first. With 32-bit firmware, entry 2 starts at array
// + 40 and its table pointer is read at array + 56, then widened with zeros.
uint64_t boot_firmware_config_table_find(const boot_param_page* page, uint64_t array,
                                         uint32_t count, uint64_t guid_low, uint64_t guid_high) {
  int kind = boot_firmware_kind(page);
  if (kind == boot_firmware_none) return 0;
  uint64_t stride = kind == boot_firmware_el64 ? config_entry64_size : config_entry32_size;
  const uint64_t wanted[2] = {guid_low, guid_high};
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t entry = array + i * stride;
    if (bytes_differ(arch::physical(entry), wanted, guid_size) != 0) continue;
    return kind == boot_firmware_el64 ? read_physical<uint64_t>(entry + guid_size)
                                      : read_physical<uint32_t>(entry + guid_size);
  }
  return 0;
}

}  // extern "C"
