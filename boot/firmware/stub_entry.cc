// The firmware stub's spine: the PE entry's page and command line, then
// efi_stub_entry, which runs every step in order and jumps to the kernel
// proper or exits to the firmware with the failing step's status.
#include "boot/firmware/stub_state.h"

#include "boot/arch/arch.h"
#include "boot/extract/kaslr.h"
#include "boot/extract/unpack.h"
#include "boot/firmware/exit_boot.h"
#include "boot/firmware/firmware_memory.h"
#include "boot/firmware/handover_paging.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_helpers.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/services.h"
#include "boot/guest/sev_calls.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"
#include "boot/support/string.h"

using namespace bootabi;
using namespace uefi;

extern "C" {

// Both entries store this before their first efi:: call, since those accessors take no table
// argument. efi_stub_entry stores it again so that it also works when entered directly.
efi_system_table* firmware_system_table;
efi_loaded_image_protocol* loaded_image_protocol;
efi_dxe_services_table* dxe_services_table;
efi_memory_attribute_protocol* memory_attribute_protocol;
// Points at a row of the table below, not into the command line; null when no option matched.
const char* memory_override_option;
uint8_t firmware_is_64bit = 1;

// Rows are 14 bytes because the longest, "efi_fake_mem=", has 13 characters and a terminator.
// memory_option_scan tries them in this order, and the first match is the one reported.
const char memory_override_option_table[4][14] = {"mem=", "memmap=", "efi_fake_mem=",
                                                  "hugepages="};

namespace {

// A failed step has printed its own message.
[[noreturn]] void step_failed(efi_handle handle, efi_status status) {
  stub_log_printf(STUB_ERROR "efi_stub_entry() failed!\n");
  firmware_exit_and_halt(handle, status);
}

bool firmware_is_old_ami() {
  static constexpr char vendor[] = "American Megatrends";
  const char16* v = efi::firmware_vendor();
  if (efi::system_table_revision() > 0x20000 || v == nullptr) return false;
  // The count includes the terminator, so the whole vendor string must match, not just its
  // beginning. Returning at the first difference also keeps the loop from reading past the end of
  // a shorter string.
  for (unsigned i = 0; i < sizeof vendor; ++i)
    if (v[i] != static_cast<uint8_t>(vendor[i])) return false;
  return true;
}

const char* memory_option_scan(const char* cmdline) {
  if (cmdline == nullptr) return nullptr;
  for (const auto& row : memory_override_option_table) {
    const char* at = substring_find(cmdline, row);
    // The option must start a word. In "efi_fake_mem=1G" the row "mem=" is found after an
    // underscore and rejected, and the later row "efi_fake_mem=" matches at the start. Testing for
    // the start first avoids reading the byte before the string.
    if (at && (at == cmdline || char_is_space(at[-1]))) return row;
  }
  return nullptr;
}

}  // namespace

// Builds the boot page that efi_stub_entry expects, with a few header fields and the command line
// address filled in, and hands control over. Failures on the way leave through
// firmware_exit_and_halt.
efi_status firmware_app_main(efi_handle handle, efi_system_table* st) {
  firmware_system_table = st;
  if (efi::system_table_signature() != system_table_signature)
    firmware_exit_and_halt(handle, EFI_INVALID_PARAMETER);

  void* image = nullptr;
  efi_status status = efi::handle_protocol(handle, &loaded_image_protocol_guid, &image);
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    firmware_exit_and_halt(handle, status);
  }
  loaded_image_protocol = static_cast<efi_loaded_image_protocol*>(image);

  uint64_t page_address = 0;
  status = alloc_pages_below_limit(sizeof(boot_param_page), &page_address, ~0ull);
  if (status != EFI_SUCCESS) firmware_exit_and_halt(handle, status);
  boot_param_page* page = reinterpret_cast<boot_param_page*>(page_address);
  // Zero carries meaning later: efi_stub_entry takes a secure_boot_state of 0 as not yet
  // determined, and the initrd fields stay 0 when no ramdisk is loaded.
  bytes_fill(page, 0, sizeof *page);
  page->header_copy.loader_kind = loader_kind_firmware_stub;
  page->header_copy.mount_root_readonly = 1;
  page->header_copy.display_mode_request = 0xffff;
  // efi_stub_entry passes this to load_initial_ramdisk as the first of two limits; the second is
  // ~0.
  page->header_copy.initrd_top_limit = 0x7fffffff;

  uint32_t size = 0;
  char* cmdline = load_options_to_cmdline(loaded_image_protocol, &size);
  if (cmdline == nullptr) {
    free_page_range(sizeof *page, page_address);
    firmware_exit_and_halt(handle, EFI_OUT_OF_RESOURCES);
  }
  uint64_t cmdline_address = reinterpret_cast<uint64_t>(cmdline);
  // The header field holds 32 bits, so the upper half goes into a separate page field: 0x123456000
  // is stored as 0x23456000 and 1. efi_stub_entry joins them again.
  page->header_copy.cmdline_address_low = static_cast<uint32_t>(cmdline_address);
  page->cmdline_address_high = static_cast<uint32_t>(cmdline_address >> 32);
  efi_stub_entry(handle, st, page);
}

void efi_stub_entry(efi_handle handle, efi_system_table* st, boot_param_page* page) {
  active_boot_param_page = page;
  firmware_system_table = st;
  if (efi::system_table_signature() != system_table_signature)
    firmware_exit_and_halt(handle, EFI_INVALID_PARAMETER);

  // Recorded now, not only at bring-up: acceptance while the final map is
  // converted must already know an SNP guest.
  sev_status_copy = sev_status_msr_read();
  uint64_t unsupported = snp_unsupported_features(sev_status_copy);
  if (unsupported != 0) {
    stub_log_printf(STUB_ERROR "Unsupported SEV-SNP features detected: 0x%llx\n",
                    static_cast<unsigned long long>(unsupported));
    firmware_exit_and_halt(handle, EFI_UNSUPPORTED);
  }

  dxe_services_table =
      static_cast<efi_dxe_services_table*>(find_firmware_config_table(dxe_services_table_guid));
  if (dxe_services_table && efi::dxe_table_signature(dxe_services_table) !=
                                dxe_services_table_signature) {
    stub_log_printf(STUB_WARNING "Ignoring DXE services table: invalid signature\n");
    dxe_services_table = nullptr;
  }

  void* attributes = nullptr;
  efi::locate_protocol(&memory_attribute_protocol_guid, &attributes);
  memory_attribute_protocol = static_cast<efi_memory_attribute_protocol*>(attributes);

  efi_status status = efi_setup_5level_paging();
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "efi_setup_5level_paging() failed!\n");
    step_failed(handle, status);
  }

  uint64_t cmdline_address =
      (uint64_t{page->cmdline_address_high} << 32) | page->header_copy.cmdline_address_low;
  const char* cmdline = reinterpret_cast<const char*>(cmdline_address);
  memory_override_option = memory_option_scan(cmdline);

  status = parse_stub_options(cmdline);
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to parse options\n");
    step_failed(handle, status);
  }

  if (mem_encrypt_request > 0) page->header_copy.capability_bits |= capability_mem_encrypt;

  // Kernel area: a random 2 MiB slot, and a random virtual base.
  const image_size_constants_record& sizes = image_size_constants;
  uint64_t area_size = sizes.unpacked_size > sizes.kernel_memory_size ? sizes.unpacked_size
                                                                       : sizes.kernel_memory_size;
  area_size = (area_size + kernel_area_alignment - 1) & ~(kernel_area_alignment - 1);
  uint64_t virtual_base = kernel_default_virtual_base;
  uint64_t seed = 0;
  if (!opt_nokaslr) {
    firmware_rng_read(sizeof seed, reinterpret_cast<uint8_t*>(&seed));
    seed ^= boot_random_u64();
    uint64_t span = kernel_virtual_window_end - sizes.kernel_memory_size;
    virtual_base = ((span * (seed >> 32)) >> 32) + kernel_default_virtual_base;
    virtual_base &= ~(kernel_area_alignment - 1);
    if (firmware_is_old_ami()) {
      stub_log_printf(STUB_DEBUG
                      "AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      seed &= ~0xffffffffull;
    } else if (memory_override_option) {
      stub_log_printf(STUB_INFO
                      "%s detected on the kernel command line - disabling physical KASLR\n",
                      memory_override_option);
      seed &= ~0xffffffffull;
    }
    page->header_copy.load_flag_bits |= load_flag_address_randomised;
  }
  uint64_t area = 0;
  status = alloc_pages_random_slot(area_size, kernel_area_alignment, &area,
                                   static_cast<uint32_t>(seed), EfiLoaderCode, kernel_area_lowest,
                                   firmware_is_64bit ? ~0ull : 0xffffffffull);
  if (status != EFI_SUCCESS) {
    // The cause first: a kernel proper too large for the memory ends here.
    stub_log_printf(STUB_ERROR "Failed to allocate 0x%lx bytes (%lu MiB) for the kernel: 0x%lx\n",
                    area_size, area_size >> 20, status);
    stub_log_printf(STUB_ERROR "Failed to decompress kernel\n");
    step_failed(handle, status);
  }

  uint64_t entry = payload_unpack_and_relocate(area, virtual_base, decompress_failure_report);
  if (entry == ~0ull) {
    free_page_range(area_size, area);
    stub_log_printf(STUB_ERROR "Failed to decompress kernel\n");
    step_failed(handle, EFI_LOAD_ERROR);
  }

  status = firmware_range_make_executable(area, sizes.text_protect_size);
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to decompress kernel\n");
    step_failed(handle, status);
  }

  initrd_table_record* initrd = nullptr;
  status = load_initial_ramdisk(loaded_image_protocol, page->header_copy.initrd_top_limit, ~0ull,
                                &initrd);
  if (status != EFI_SUCCESS) step_failed(handle, status);
  if (initrd && initrd->size != 0) {
    page->header_copy.initrd_base_low = static_cast<uint32_t>(initrd->base);
    page->initrd_base_high = static_cast<uint32_t>(initrd->base >> 32);
    page->header_copy.initrd_size_low = static_cast<uint32_t>(initrd->size);
    page->initrd_size_high = static_cast<uint32_t>(initrd->size >> 32);
  }

  if (page->secure_boot_state == 0) page->secure_boot_state = detect_secure_boot_state();
  gather_boot_seed();
  copy_tpm_event_log();
  display_setup_step(page);
  option_roms_step(page);
  device_properties_step(page);

  void* acceptance = nullptr;
  if (efi::locate_protocol(&memory_acceptance_protocol_guid, &acceptance) == EFI_SUCCESS &&
      acceptance != nullptr) {
    if (efi::allow_unaccepted_memory(acceptance) != EFI_SUCCESS)
      stub_log_printf(STUB_ERROR "Memory acceptance protocol failed\n");
  }

  status = exit_boot(handle, page);
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "exit_boot() failed!\n");
    step_failed(handle, status);
  }

  // Boot services are gone: memory alone from here on.
  sev_guest_bringup(page);
  handover_levels_switch();
  arch::kernel_jump(area + entry, reinterpret_cast<uint64_t>(page));
}

}  // extern "C"
