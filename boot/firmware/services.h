// The one place where the stub meets the firmware: one function per boot
// service, runtime service and protocol method the stub calls, and one
// accessor per firmware record field it reads. Each knows both widths: on
// 64-bit firmware it calls or reads the 64-bit record directly; on 32-bit
// firmware it reads the IA32 record, passes 64-bit values as two words,
// clears the upper halves of what the firmware writes as 32-bit values, and
// calls through firmware32_call_thunk. Statuses come back widened. A missing
// table or a method of 0 gives EFI_UNSUPPORTED instead of a call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/abi/uefi.h"

extern "C" {
// 1 on 64-bit firmware; only the 32-bit entries clear it.
extern uint8_t firmware_is_64bit;
// Calls a 32-bit firmware function with eight argument words (each value
// truncated to 32 bits); returns its 32-bit status.
uint32_t firmware32_call_thunk(uint32_t function, uint64_t a0, uint64_t a1, uint64_t a2,
                               uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);
}

namespace efi {

using uefi::char16;
using uefi::efi_event;
using uefi::efi_guid;
using uefi::efi_handle;
using uefi::efi_status;

// Error bit 31 moves to bit 63; bits 0-30 stay.
constexpr efi_status status_from32(uint32_t s) {
  return (uint64_t{s} & 0x7fffffffu) | (uint64_t{s & 0x80000000u} << 32);
}
// For Exit on 32-bit firmware: the error bit 63 lands in bit 31.
constexpr uint32_t status_to32(efi_status s) {
  return static_cast<uint32_t>(s) | static_cast<uint32_t>(s >> 32);
}

// Width of a pointer, handle or UINTN in the firmware's records.
inline unsigned native_bytes() { return firmware_is_64bit ? 8 : 4; }

// --- system table --------------------------------------------------------
uint64_t system_table_signature();
uint32_t system_table_revision();
const char16* firmware_vendor();
void* console_in();
void* console_out();
uint32_t config_table_count();
// Entry i of the configuration table: its GUID and its table pointer.
const efi_guid* config_table_guid(uint32_t i);
void* config_table_pointer(uint32_t i);

// --- boot services ---------------------------------------------------------
efi_status allocate_pages(uint32_t kind, uint32_t memory_type, uint64_t pages, uint64_t* address);
efi_status free_pages(uint64_t address, uint64_t pages);
efi_status get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key,
                          uint64_t* descriptor_size, uint32_t* descriptor_version);
efi_status allocate_pool(uint32_t pool_type, uint64_t size, void** buffer);
efi_status free_pool(void* buffer);
efi_status create_timer_event(efi_event* event);
efi_status set_timer(efi_event event, uint32_t type, uint64_t trigger_time);
// At most four events.
efi_status wait_for_event(uint64_t count, const efi_event* events, uint64_t* index);
efi_status close_event(efi_event event);
efi_status handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface);
// The buffer receives handles of native_bytes() each; read them with handle_at.
efi_status locate_handle(uint32_t search_type, const efi_guid* protocol, uint64_t* buffer_size,
                         void* buffer);
efi_handle handle_at(const void* buffer, uint64_t index);
efi_status locate_device_path(const efi_guid* protocol, uefi::efi_device_path_node** device_path,
                              efi_handle* device);
efi_status install_configuration_table(const efi_guid* guid, void* table);
efi_status exit(efi_handle image, efi_status status);
efi_status exit_boot_services(efi_handle image, uint64_t map_key);
efi_status stall(uint64_t microseconds);
efi_status disconnect_controller(efi_handle controller);
efi_status locate_protocol(const efi_guid* protocol, void** interface);

// --- runtime services ------------------------------------------------------
efi_status get_variable(const char16* name, const efi_guid* vendor, uint32_t* attributes,
                        uint64_t* data_size, void* data);
efi_status set_variable(const char16* name, const efi_guid* vendor, uint32_t attributes,
                        uint64_t data_size, const void* data);

// --- consoles ----------------------------------------------------------------
efi_status output_string(void* out, const char16* text);
efi_status read_key_stroke(void* in, uefi::efi_input_key* key);
efi_event wait_for_key_event(const void* in);

// --- Loaded Image ------------------------------------------------------------
efi_handle loaded_image_device(const void* image);
uint32_t loaded_image_options_size(const void* image);
const void* loaded_image_options(const void* image);

// --- files and device paths --------------------------------------------------
efi_status open_volume(void* file_system, void** root);
efi_status file_open(void* file, void** opened, const char16* name, uint64_t mode,
                     uint64_t attributes);
efi_status file_close(void* file);
efi_status file_read(void* file, uint64_t* size, void* buffer);
efi_status file_get_info(void* file, const efi_guid* type, uint64_t* size, void* buffer);
// Returns the converted path, or null (also when the method is missing).
void* convert_text_to_device_path(const void* protocol, const char16* text);
efi_status load_file(void* protocol, void* path, uint8_t boot_policy, uint64_t* size,
                     void* buffer);

// --- graphics ------------------------------------------------------------------
efi_status gop_query_mode(void* gop, uint32_t mode, uint64_t* info_size,
                          uefi::efi_graphics_output_mode_information** info);
efi_status gop_set_mode(void* gop, uint32_t mode);
// The current mode record of a Graphics Output protocol.
struct gop_mode_view {
  uint32_t max_mode;
  uint32_t mode;
  const uefi::efi_graphics_output_mode_information* info;
  uint64_t frame_buffer_base;
  uint64_t frame_buffer_size;
};
// False when the protocol has no mode record.
bool gop_mode(const void* gop, gop_mode_view* view);
efi_status uga_get_mode(void* uga, uint32_t* width, uint32_t* height, uint32_t* depth,
                        uint32_t* refresh);

// --- PCI I/O -------------------------------------------------------------------
efi_status pci_config_read(void* pci, uint32_t width, uint32_t offset, uint64_t count,
                           void* buffer);
efi_status pci_config_write(void* pci, uint32_t width, uint32_t offset, uint64_t count,
                            void* buffer);
efi_status pci_get_location(void* pci, uint64_t* segment, uint64_t* bus, uint64_t* device,
                            uint64_t* function);
uint64_t pci_rom_size(const void* pci);
const void* pci_rom_image(const void* pci);

// --- RNG, measurement, memory attributes, DXE, vendor ----------------------------
efi_status get_rng(void* rng, const efi_guid* algorithm, uint64_t length, uint8_t* value);
// TCG2 and CC Measurement have these members at the same positions.
efi_status hash_log_extend_event(void* protocol, uint64_t flags, uint64_t data,
                                 uint64_t data_size, void* event);
efi_status get_event_log(void* protocol, uint32_t format, uint64_t* location,
                         uint64_t* last_entry, uint8_t* truncated);
efi_status map_pcr_to_mr_index(void* cc_protocol, uint32_t pcr, uint32_t* mr_index);
efi_status set_memory_attributes(void* protocol, uint64_t base, uint64_t length,
                                 uint64_t attributes);
efi_status clear_memory_attributes(void* protocol, uint64_t base, uint64_t length,
                                   uint64_t attributes);
uint64_t dxe_table_signature(const void* dxe);
// Fills the 64-bit form of the descriptor from either layout.
efi_status get_memory_space_descriptor(void* dxe, uint64_t address,
                                       uefi::gcd_memory_space_descriptor* descriptor);
efi_status set_memory_space_attributes(void* dxe, uint64_t base, uint64_t length,
                                       uint64_t attributes);
uint64_t apple_properties_version(const void* protocol);
efi_status apple_get_all_properties(void* protocol, void* buffer, uint32_t* size);
efi_status allow_unaccepted_memory(void* protocol);

}  // namespace efi
