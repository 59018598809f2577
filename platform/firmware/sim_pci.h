// Simulated PCI devices for the simulated firmware: each carries a PCI I/O
// protocol (configuration reads and writes, location, option ROM) on a
// handle of its own, with failures chosen per register.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "boot/abi/uefi.h"
#include "platform/firmware/sim_firmware.h"

namespace simfw {

struct pci_device {
  uefi::efi_pci_io_protocol io{};  // first: the protocol pointer finds the device
  uint64_t segment = 0, bus = 0, device = 0, function = 0;
  uint8_t config[256] = {};
  std::vector<uint8_t> rom;        // RomImage/RomSize point at it unless overridden
  std::set<uint32_t> failing_reads;   // configuration offsets whose read fails
  bool location_fails = false;
  bool write_fails = false;
  std::vector<std::pair<uint32_t, uint16_t>> writes;  // 16-bit writes: offset, value
  uint8_t handle_tag = 0;

  uefi::efi_handle handle() { return &handle_tag; }
  void set16(uint32_t offset, uint16_t value);
  uint16_t get16(uint32_t offset) const;
};

// Wires the device's protocol and puts it on its handle in fw.
void attach_pci_device(firmware& fw, pci_device& dev);

}  // namespace simfw
