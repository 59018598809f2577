// Turning PCI DMA off before the hand-over ("efi=disable_early_pci_dma").
#pragma once

#include <stdint.h>

extern "C" {
void quiesce_pci_bridges();
}

// PCI configuration registers, read and written as 16-bit words.
inline constexpr uint32_t pci_command_register = 0x04;
inline constexpr uint16_t pci_command_bus_master = 0x4;
inline constexpr uint32_t pci_class_register = 0x0a;
inline constexpr uint16_t pci_class_vga = 0x0300;
inline constexpr uint16_t pci_class_pci_bridge = 0x0604;
