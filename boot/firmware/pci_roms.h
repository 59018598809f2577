// Option ROMs of PCI devices and the device-properties blob of Apple
// firmware, handed to the kernel proper as boot_data_node entries appended
// behind a loader's nodes.
#pragma once

#include "boot/abi/boot_param_page.h"

extern "C" {
void option_roms_step(bootabi::boot_param_page* page);
void device_properties_step(bootabi::boot_param_page* page);
}

inline constexpr uint64_t pci_rom_size_limit = 0x1000000;
