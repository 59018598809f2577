// Drivers off the devices behind bridges (bus 0 keeps its drivers and every
// VGA controller keeps its one, so the console stays), then bus mastering
// off on every PCI-to-PCI bridge: nothing behind one can DMA until the
// kernel proper sets its devices up.
#include "boot/firmware/pci_dma.h"

#include "boot/abi/uefi.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"

using namespace uefi;

extern "C" {

namespace {

efi_pci_io_protocol* pci_io_of(efi_boot_services* bs, efi_handle handle) {
  void* interface = nullptr;
  if (bs->HandleProtocol(handle, &pci_io_protocol_guid, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<efi_pci_io_protocol*>(interface);
}

efi_status config_read(efi_pci_io_protocol* pci, uint32_t offset, uint16_t* value) {
  auto read = reinterpret_cast<efi_pci_io_config_access_fn>(pci->Pci.Read);
  return read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

}  // namespace

void quiesce_pci_bridges() {
  efi_boot_services* bs = firmware_boot_services();
  uint64_t size = 0;
  efi_status status = bs->LocateHandle(ByProtocol, &pci_io_protocol_guid, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;  // no PCI devices
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log_printf(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    return;
  }
  void* pool = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, &pool) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  if (bs->LocateHandle(ByProtocol, &pci_io_protocol_guid, nullptr, &size,
                       static_cast<efi_handle*>(pool)) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    bs->FreePool(pool);
    return;
  }
  const uint8_t* list = static_cast<const uint8_t*>(pool);
  uint64_t count = size / (firmware_is_64bit ? 8 : 4);
  auto handle_at = [&](uint64_t i) -> efi_handle {
    if (firmware_is_64bit) return reinterpret_cast<efi_handle const*>(list)[i];
    return reinterpret_cast<efi_handle>(uint64_t{reinterpret_cast<const uint32_t*>(list)[i]});
  };

  for (uint64_t i = 0; i < count; ++i) {
    efi_handle handle = handle_at(i);
    efi_pci_io_protocol* pci = pci_io_of(bs, handle);
    if (pci == nullptr) continue;
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    auto location = reinterpret_cast<efi_pci_io_get_location_fn>(pci->GetLocation);
    if (location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) continue;
    uint16_t class_word = 0;
    if (config_read(pci, pci_class_register, &class_word) != EFI_SUCCESS ||
        class_word == pci_class_vga)
      continue;
    bs->DisconnectController(handle, nullptr, nullptr);
  }

  for (uint64_t i = 0; i < count; ++i) {
    efi_pci_io_protocol* pci = pci_io_of(bs, handle_at(i));
    if (pci == nullptr) continue;
    uint16_t class_word = 0, command = 0;
    if (config_read(pci, pci_class_register, &class_word) != EFI_SUCCESS ||
        class_word != pci_class_pci_bridge)
      continue;
    if (config_read(pci, pci_command_register, &command) != EFI_SUCCESS ||
        !(command & pci_command_bus_master))
      continue;
    command &= static_cast<uint16_t>(~pci_command_bus_master);
    auto write = reinterpret_cast<efi_pci_io_config_access_fn>(pci->Pci.Write);
    if (write(pci, EfiPciIoWidthUint16, pci_command_register, 1, &command) != EFI_SUCCESS)
      stub_log_printf(STUB_ERROR "Failed to disable PCI busmastering\n");
  }
  bs->FreePool(pool);
}

}  // extern "C"
