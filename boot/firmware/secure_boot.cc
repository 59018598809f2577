// The Secure Boot state handed to the kernel proper: off when the firmware
// has no such variable, is in setup mode, or the first-stage loader turned
// validation off for this boot only.
#include "boot/firmware/secure_boot.h"

#include "boot/abi/boot_param_page.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

efi_status read_firmware_variable(const char16* name, const efi_guid* vendor,
                                  uint32_t* attributes, uint64_t* size, void* buffer) {
  return efi::get_variable(name, vendor, attributes, size, buffer);
}

uint8_t detect_secure_boot_state() {
  static constexpr char16_t secure_boot_name[] = u"SecureBoot";
  static constexpr char16_t setup_mode_name[] = u"SetupMode";
  static constexpr char16_t first_stage_state_name[] = u"MokSBStateRT";

  uint8_t secure_boot = 0;
  uint64_t size = 1;
  efi_status status =
      read_firmware_variable(variable_name(secure_boot_name), &global_variable_guid, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return bootabi::secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Could not determine UEFI Secure Boot status.\n");
    return bootabi::secure_boot_unknown;
  }

  uint8_t setup_mode = 0;
  size = 1;
  if (read_firmware_variable(variable_name(setup_mode_name), &global_variable_guid, nullptr, &size,
                             &setup_mode) != EFI_SUCCESS)
    setup_mode = 0;
  if (secure_boot == 0 || setup_mode == 1) return bootabi::secure_boot_disabled;

  // A runtime-only copy is what the loader sets for this boot; a stored
  // one could have been planted.
  uint8_t first_stage_state = 0;
  uint32_t attributes = 0;
  size = 1;
  if (read_firmware_variable(variable_name(first_stage_state_name),
                             &first_stage_loader_variable_guid, &attributes, &size,
                             &first_stage_state) == EFI_SUCCESS &&
      (attributes & efi_variable_non_volatile) == 0 && first_stage_state == 1)
    return bootabi::secure_boot_disabled;

  stub_log_printf(STUB_INFO "UEFI Secure Boot is enabled.\n");
  return bootabi::secure_boot_enabled;
}

}  // extern "C"
