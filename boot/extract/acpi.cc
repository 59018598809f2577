/*
 * Finds the ACPI root pointer and, separately, the memory ranges that the SRAT does not mark
 * hot-pluggable. The root pointer search tries the boot page, then the firmware's configuration
 * tables, then checksum-tested scans of low memory, and stops at the first hit. The range
 * collector does no search of its own: it takes the address from the acpi_rsdp option or the boot
 * page, walks from the root table to the SRAT and fills immovable_regions. A located address
 * therefore reaches the collector only if it is stored in acpi_root_address beforehand.
 */
#include "boot/extract/acpi.h"

#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/fw_tables.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"
#include "boot/support/number.h"
#include "boot/support/string.h"

using namespace bootabi;

namespace {

// Configuration-table GUIDs as two little-endian halves.
constexpr uint64_t acpi20_guid_low = 0x11d3e4f18868e871ull, acpi20_guid_high = 0x81883cc7800022bcull;
constexpr uint64_t acpi10_guid_low = 0x11d32d88eb9d2d30ull, acpi10_guid_high = 0x4dc13f279000169aull;

constexpr uint64_t bios_ebda_segment = 0x40e;
constexpr uint64_t ebda_scan_size = 0x400;
constexpr uint64_t bios_rom_scan_start = 0xe0000, bios_rom_scan_end = 0x100000;
constexpr uint64_t rsdp_step = 16;
constexpr unsigned rsdp_v1_size = 20, rsdp_v2_size = 36;
constexpr uint64_t rsdp_revision = 15, rsdp_rsdt = 16, rsdp_xsdt = 24;
constexpr uint32_t sdt_header_size = 36;
// Header plus one entry, 36 + 8 and 36 + 4, so an accepted root table has at least one entry and
// the count below cannot wrap.
constexpr uint32_t xsdt_min_length = 44, rsdt_min_length = 40;
constexpr uint32_t srat_subtables = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr uint32_t memory_affinity_fields_end = 32;  // base, length, flags
constexpr uint32_t memory_hot_pluggable = 1u << 1;

const uint8_t* at(uint64_t address) { return static_cast<const uint8_t*>(arch::physical(address)); }

// Copies bytes because table fields may be misaligned: XSDT entries start at offset 36, which is
// no multiple of 8.
template <typename T>
T read_at(uint64_t address) {
  T value;
  bytes_move(&value, at(address), sizeof value);
  return value;
}

bool sums_to_zero(uint64_t address, unsigned n) {
  uint8_t sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += at(address)[i];
  return sum == 0;
}

bool rsdp_valid(uint64_t address) {
  if (string_compare_n(reinterpret_cast<const char*>(at(address)), "RSD PTR ", 8) != 0)
    return false;
  if (!sums_to_zero(address, rsdp_v1_size)) return false;
  // Revisions 0 and 1 end after 20 bytes; later ones must also sum to zero over all 36.
  return at(address)[rsdp_revision] <= 1 || sums_to_zero(address, rsdp_v2_size);
}

uint64_t rsdp_scan(uint64_t start, uint64_t size) {
  for (uint64_t p = start; p < start + size; p += rsdp_step)
    if (rsdp_valid(p)) return p;
  return 0;
}

// Prefers the ACPI 2.0 entry to the 1.0 one. Returns 0 if neither is listed, but halts when the
// system table or the configuration table is missing.
uint64_t firmware_rsdp(const boot_param_page* page) {
  if (boot_firmware_systab_address(page) == 0)
    fatal_halt("EFI support advertised, but unable to locate system table.");
  uint64_t array = 0;
  uint32_t count = 0;
  if (boot_firmware_config_tables(page, &array, &count) != 0 || array == 0)
    fatal_halt("EFI config table not found.");
  uint64_t t = boot_firmware_config_table_find(page, array, count, acpi20_guid_low, acpi20_guid_high);
  if (!t) t = boot_firmware_config_table_find(page, array, count, acpi10_guid_low, acpi10_guid_high);
  return t;
}

// The SRAT named by the root table, or 0.
uint64_t srat_find(uint64_t rsdp, bool rsdt_forced) {
  uint64_t xsdt = read_at<uint64_t>(rsdp + rsdp_xsdt);
  uint64_t root;
  uint32_t entry_size;
  // The XSDT address counts only from revision 2 on, since older structures end before offset 24;
  // acpi=rsdt forces the 32-bit table.
  if (!rsdt_forced && xsdt != 0 && at(rsdp)[rsdp_revision] > 1) {
    root = xsdt;
    entry_size = 8;
    if (read_at<uint32_t>(root + 4) < xsdt_min_length) return 0;
  } else {
    root = read_at<uint32_t>(rsdp + rsdp_rsdt);
    entry_size = 4;
    if (root == 0 || read_at<uint32_t>(root + 4) < rsdt_min_length) return 0;
  }
  uint32_t entries = (read_at<uint32_t>(root + 4) - sdt_header_size) / entry_size;
  for (uint32_t i = 0; i < entries; ++i) {
    uint64_t entry = root + sdt_header_size + uint64_t{i} * entry_size;
    uint64_t table = entry_size == 8 ? read_at<uint64_t>(entry) : read_at<uint32_t>(entry);
    if (table != 0 && string_compare_n(reinterpret_cast<const char*>(at(table)), "SRAT", 4) == 0)
      return table;
  }
  return 0;
}

}  // namespace

extern "C" {

memory_span immovable_regions[immovable_region_limit];
int immovable_region_count;

uint64_t acpi_root_pointer_locate() {
  const boot_param_page* page = active_boot_param_page;
  if (page->acpi_root_address) return page->acpi_root_address;
  if (boot_firmware_kind(page) != boot_firmware_none) {
    if (uint64_t t = firmware_rsdp(page)) return t;
  }
  uint64_t ebda_segment = read_at<uint16_t>(bios_ebda_segment);
  // The word is a real-mode segment: 0x9fc0 means address 0x9fc00. Values up to 0x40 are taken as
  // no EBDA.
  if (ebda_segment > 0x40) {
    if (uint64_t p = rsdp_scan(ebda_segment * 16, ebda_scan_size)) return p;
  }
  return rsdp_scan(bios_rom_scan_start, bios_rom_scan_end - bios_rom_scan_start);
}

// Entries may already be written when this returns 0, so only the returned count tells how many
// are valid. It does not set immovable_region_count.
int srat_fixed_memory_regions_collect() {
  char acpi[10] = "";
  boot_cmdline_option_value("acpi", acpi, sizeof acpi);
  if (string_compare(acpi, "off") == 0) return 0;

  // Holds 0x, sixteen hex digits and the terminator.
  char rsdp_text[19] = "";
  uint64_t rsdp = 0;
  if (boot_cmdline_option_value("acpi_rsdp", rsdp_text, sizeof rsdp_text) > 0) {
    uint64_t v;
    if (unsigned_parse_strict(rsdp_text, 16, &v) == 0) rsdp = v;
  }
  if (rsdp == 0) rsdp = active_boot_param_page->acpi_root_address;
  if (rsdp == 0) return 0;

  uint64_t srat = srat_find(rsdp, string_compare(acpi, "rsdt") == 0);
  if (srat == 0) return 0;

  uint64_t end = srat + read_at<uint32_t>(srat + 4);
  int count = 0;
  for (uint64_t p = srat + srat_subtables; p + 2 <= end;) {
    uint8_t type = at(p)[0], length = at(p)[1];
    // A zero length would never advance p.
    if (length == 0) return 0;
    // A memory-affinity entry is read only when its fields lie inside it
    // and inside the table.
    if (type == srat_memory_affinity && length >= memory_affinity_fields_end &&
        p + memory_affinity_fields_end <= end) {
      uint64_t base = read_at<uint64_t>(p + 8), size = read_at<uint64_t>(p + 16);
      uint32_t flags = read_at<uint32_t>(p + 28);
      if (!(flags & memory_hot_pluggable) && size != 0) immovable_regions[count++] = {base, size};
      // Filling the last slot also gives up, so at most 127 regions are reported.
      if (count == static_cast<int>(immovable_region_limit)) return 0;
    }
    p += length;
  }
  return count;
}

}  // extern "C"
