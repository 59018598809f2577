// The interface checksum of an export: CRC-32 of its declaration text as the
// export list spells it. The services, the module-completing tool and the
// exporting modules all compute it from the same text, so they agree.
#pragma once

#include "modules/api/types.h"

constexpr u32 kapi_crc32(const char* text) {
  u32 crc = 0xffffffffu;
  for (; *text; ++text) {
    crc ^= (u8)*text;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The text an export is checksummed over is its line in the export list,
// stringified where the list is expanded: #ret " " #name #args for a function,
// #type " " #name #suffix for data. (Stringify in place: passing the
// arguments through another macro would expand NR_CPUS and the like first,
// and the text would then depend on which headers were included.)

// "module_layout" stands for the layout of the records the loader reads.
#define KAPI_MODULE_LAYOUT_TEXT                                              \
  "module 1216/64 name@24[56] init@312 exit@1176; modversion_info 64; "      \
  "kernel_param 40 ops@16 perm@24 arg@32; kernel_symbol 12 rel; "            \
  "net_device, sk_buff, device, of, pci as in modules/api v1"
constexpr u32 kapi_module_layout_crc = kapi_crc32(KAPI_MODULE_LAYOUT_TEXT);
