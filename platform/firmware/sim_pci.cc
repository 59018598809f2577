/*
 * Answers PCI I/O calls from the fields of a pci_device. attach_pci_device fills the device's
 * protocol table and registers it on the device's handle; from then on the services cast the
 * protocol pointer back to the device, so it must stay at its address while the firmware can be
 * called. The services pass through enter and leave, so an injected status comes before device
 * state is read or changed. Configuration reads and writes share one body, which also plays the
 * failures the device asks for.
 */
#include "platform/firmware/sim_pci.h"

#include <string.h>

using namespace uefi;

namespace simfw {

namespace {

pci_device& device_of(efi_pci_io_protocol* io) { return *reinterpret_cast<pci_device*>(io); }

// The space has 256 bytes, so 254 is the last offset accepted and both bytes of an access fit. Odd
// offsets pass, since set16 and get16 copy bytes.
efiapi efi_status config_access(efi_pci_io_protocol* io, uint32_t width, uint32_t offset,
                                uint64_t count, void* buffer, bool write) {
  firmware& fw = firmware::current();
  efi_status injected;
  if (!fw.enter(service::Other, &injected)) return fw.leave(service::Other, injected);
  pci_device& d = device_of(io);
  // Only what the stub uses: single 16-bit accesses inside the space.
  if (width != EfiPciIoWidthUint16 || count != 1 || offset > sizeof d.config - 2)
    return fw.leave(service::Other, EFI_INVALID_PARAMETER, offset);
  if (write) {
    if (d.write_fails) return fw.leave(service::Other, EFI_UNSUPPORTED, offset);
    uint16_t v;
    memcpy(&v, buffer, 2);
    // A write refused above leaves no entry here, so the list shows what really changed config.
    d.writes.push_back({offset, v});
    d.set16(offset, v);
  } else {
    if (d.failing_reads.count(offset)) return fw.leave(service::Other, EFI_UNSUPPORTED, offset);
    uint16_t v = d.get16(offset);
    memcpy(buffer, &v, 2);
  }
  return fw.leave(service::Other, EFI_SUCCESS, offset);
}
efiapi efi_status config_read(efi_pci_io_protocol* io, uint32_t width, uint32_t offset,
                              uint64_t count, void* buffer) {
  return config_access(io, width, offset, count, buffer, false);
}
efiapi efi_status config_write(efi_pci_io_protocol* io, uint32_t width, uint32_t offset,
                               uint64_t count, void* buffer) {
  return config_access(io, width, offset, count, buffer, true);
}
efiapi efi_status get_location(efi_pci_io_protocol* io, uint64_t* segment, uint64_t* bus,
                               uint64_t* device, uint64_t* function) {
  firmware& fw = firmware::current();
  efi_status injected;
  if (!fw.enter(service::Other, &injected)) return fw.leave(service::Other, injected);
  pci_device& d = device_of(io);
  if (d.location_fails) return fw.leave(service::Other, EFI_UNSUPPORTED);
  *segment = d.segment;
  *bus = d.bus;
  *device = d.device;
  *function = d.function;
  return fw.leave(service::Other, EFI_SUCCESS);
}

}  // namespace

void pci_device::set16(uint32_t offset, uint16_t value) { memcpy(config + offset, &value, 2); }
uint16_t pci_device::get16(uint32_t offset) const {
  uint16_t v;
  memcpy(&v, config + offset, 2);
  return v;
}

void attach_pci_device(firmware& fw, pci_device& dev) {
  dev.io.Pci.Read = reinterpret_cast<void*>(
      static_cast<efi_pci_io_config_access_fn>(config_read));
  dev.io.Pci.Write = reinterpret_cast<void*>(
      static_cast<efi_pci_io_config_access_fn>(config_write));
  dev.io.GetLocation = reinterpret_cast<void*>(
      static_cast<efi_pci_io_get_location_fn>(get_location));
  // A RomImage set beforehand keeps its own pointer and size. Otherwise the protocol points into
  // rom, which must not be resized afterwards.
  if (dev.io.RomImage == nullptr && !dev.rom.empty()) {
    dev.io.RomImage = dev.rom.data();
    dev.io.RomSize = dev.rom.size();
  }
  fw.add_handle_protocol(dev.handle(), pci_io_protocol_guid, &dev.io);
}

}  // namespace simfw
