// Drivers off the devices behind bridges (bus 0 keeps its drivers and every
// VGA controller keeps its one, so the console stays), then bus mastering
// off on every PCI-to-PCI bridge: nothing behind one can DMA until the
// kernel proper sets its devices up.
#include "boot/firmware/pci_dma.h"

#include "boot/abi/uefi.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

namespace {

// Lists the PCI I/O handles once, then walks that list twice: first to disconnect drivers, then to
// clear the bus master bit on bridges. Drivers go first so that none is still running a device
// when its bridge stops forwarding DMA. The protocol is looked up afresh in each pass, and a
// handle that no longer has it is skipped.
void* pci_io_of(efi_handle handle) {
  void* interface = nullptr;
  if (efi::handle_protocol(handle, &pci_io_protocol_guid, &interface) != EFI_SUCCESS) return nullptr;
  return interface;
}

efi_status config_read(void* pci, uint32_t offset, uint16_t* value) {
  return efi::pci_config_read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

}  // namespace

void quiesce_pci_bridges() {
  uint64_t size = 0;
  efi_status status = efi::locate_handle(ByProtocol, &pci_io_protocol_guid, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;  // no PCI devices
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log_printf(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    return;
  }
  void* pool = nullptr;
  const uint64_t probed = size;
  if (efi::allocate_pool(EfiLoaderData, size, &pool) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  // A size beyond the pool would count handles that lie past it.
  if (efi::locate_handle(ByProtocol, &pci_io_protocol_guid, &size, pool) != EFI_SUCCESS ||
      size > probed) {
    stub_log_printf(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    efi::free_pool(pool);
    return;
  }
  uint64_t count = size / efi::native_bytes();
  auto handle_at = [&](uint64_t i) { return efi::handle_at(pool, i); };

  for (uint64_t i = 0; i < count; ++i) {
    efi_handle handle = handle_at(i);
    void* pci = pci_io_of(handle);
    if (pci == nullptr) continue;
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    if (efi::pci_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
      continue;
    uint16_t class_word = 0;
    if (config_read(pci, pci_class_register, &class_word) != EFI_SUCCESS ||
        class_word == pci_class_vga)
      continue;
    efi::disconnect_controller(handle);
  }

  for (uint64_t i = 0; i < count; ++i) {
    void* pci = pci_io_of(handle_at(i));
    if (pci == nullptr) continue;
    uint16_t class_word = 0, command = 0;
    if (config_read(pci, pci_class_register, &class_word) != EFI_SUCCESS ||
        class_word != pci_class_pci_bridge)
      continue;
    if (config_read(pci, pci_command_register, &command) != EFI_SUCCESS ||
        !(command & pci_command_bus_master))
      continue;
    command &= static_cast<uint16_t>(~pci_command_bus_master);
    if (efi::pci_config_write(pci, EfiPciIoWidthUint16, pci_command_register, 1, &command) !=
        EFI_SUCCESS)
      stub_log_printf(STUB_ERROR "Failed to disable PCI busmastering\n");
  }
  efi::free_pool(pool);
}

}  // extern "C"
