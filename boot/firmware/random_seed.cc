// Entropy for the kernel proper: the firmware's RNG, the seed an earlier boot
// left in a variable, and whatever seed table a boot loader installed,
// combined into one configuration table.
#include "boot/firmware/random_seed.h"

#include "boot/abi/uefi.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/secure_boot.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_helpers.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

// Sizes every seed source first, allocates one table for all of them, then packs the bytes that
// were really obtained: firmware RNG, stored variable, previous table. The filled counter is both
// the next write position and the final size, so a failed source leaves no gap. The previous table
// is wiped and freed only after the new one is installed; on failure the new block is wiped
// instead and the old one stays in place.
efi_status gather_boot_seed() {
  static constexpr char16_t seed_variable_name[] = u"RandomSeed";
  void* interface = nullptr;
  efi_status status = efi::locate_protocol(&rng_protocol_guid, &interface);
  void* rng = status == EFI_SUCCESS ? interface : nullptr;
  uint64_t rng_bytes = rng ? boot_seed_rng_bytes : 0;

  uint64_t variable_bytes = 0;
  read_firmware_variable(variable_name(seed_variable_name), &boot_seed_table_guid, nullptr, &variable_bytes,
                         nullptr);
  // A previous table alone is no reason to build a new one.
  if (rng_bytes == 0 && variable_bytes == 0) return EFI_NOT_FOUND;

  boot_seed_table* previous =
      static_cast<boot_seed_table*>(find_firmware_config_table(boot_seed_table_guid));
  // An oversized previous table counts as 0 bytes, so it is neither copied nor wiped.
  uint32_t previous_bytes =
      previous && previous->size <= boot_seed_previous_max ? previous->size : 0;

  // A variable size near 2^64 must not wrap the total into a small block.
  uint64_t fixed = sizeof(boot_seed_table) + rng_bytes + previous_bytes;
  boot_seed_table* table = nullptr;
  if (variable_bytes > ~0ull - fixed) {
    status = EFI_OUT_OF_RESOURCES;
  } else {
    void* pool = nullptr;
    // This memory type is not reclaimed along with boot services memory, so the table outlives the
    // hand-over. With 32 RNG, 32 variable and 64 previous bytes, 4 + 32 + 64 + 32 = 132 are
    // allocated.
    status = efi::allocate_pool(EfiACPIReclaimMemory, fixed + variable_bytes, &pool);
    table = static_cast<boot_seed_table*>(pool);
  }
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_WARNING "Failed to allocate memory for RNG seed.\n");
  } else {
    uint64_t total = fixed + variable_bytes;
    uint64_t filled = 0;
    if (rng) {
      status = efi::get_rng(rng, &rng_algorithm_raw_guid, boot_seed_rng_bytes, table->bits);
      // A firmware without the raw algorithm may still offer its default one, which null selects.
      if (status == EFI_UNSUPPORTED)
        status = efi::get_rng(rng, nullptr, boot_seed_rng_bytes, table->bits);
      if (status == EFI_SUCCESS) filled = boot_seed_rng_bytes;
    }
    if (variable_bytes != 0) {
      uint8_t* at = table->bits + filled;
      uint64_t got = variable_bytes;
      status = read_firmware_variable(variable_name(seed_variable_name), &boot_seed_table_guid, nullptr, &got, at);
      // Deleting it first: a seed that could be read again next boot is
      // no seed at all.
      if (status == EFI_SUCCESS)
        status = efi::set_variable(variable_name(seed_variable_name), &boot_seed_table_guid, 0, 0,
                                   nullptr);
      // Bytes count only if the read and the deletion both succeeded; otherwise the whole area is
      // zeroed and its space reused.
      if (status == EFI_SUCCESS && got <= variable_bytes) {
        bytes_fill(at + got, 0, variable_bytes - got);
        filled += got;
      } else {
        bytes_fill(at, 0, variable_bytes);
      }
    }
    // Old seed bytes are added only to fresh ones.
    if (filled != 0) {
      if (previous_bytes != 0) {
        boot_memcpy(table->bits + filled, previous->bits, previous_bytes);
        filled += previous_bytes;
      }
      table->size = static_cast<uint32_t>(filled);
      status = efi::install_configuration_table(&boot_seed_table_guid, table);
      if (status == EFI_SUCCESS) {
        if (previous_bytes != 0) {
          bytes_fill(previous->bits, 0, previous_bytes);
          efi::free_pool(previous);
        }
        return EFI_SUCCESS;
      }
    }
    // Every source may have failed without an error status, for instance a variable that read back
    // empty; success must not be returned then.
    if (filled == 0 && status == EFI_SUCCESS) status = EFI_NOT_FOUND;
    bytes_fill(table, 0, total);
    efi::free_pool(table);
    stub_log_printf(STUB_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  }
  if (previous) stub_log_printf(STUB_WARNING "Retaining bootloader-supplied seed only");
  return status;
}

}  // extern "C"
