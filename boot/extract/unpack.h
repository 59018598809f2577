// Unpacking the kernel proper: LZ4 legacy frames, ELF placement, relocation.
#pragma once

#include <stdint.h>

#include "boot/abi/image.h"

extern "C" {
using unpack_error_callback = void (*)(const char* message);

// Entry offset from output on success; all ones after a frame error.
uint64_t payload_unpack_and_relocate(uint64_t output, uint64_t virtual_base,
                                     unpack_error_callback error_callback);

// Fixed when the image is built (the payload packer writes them).
#if defined(BOOT_HOSTED)
extern bootabi::image_size_constants_record image_size_constants;
extern uint64_t kernel_relocation_window;  // kernel start to its bss start
extern const uint8_t* compressed_payload_host;  // tests point this at a payload
#else
extern const bootabi::image_size_constants_record image_size_constants;
extern const uint64_t kernel_relocation_window;
extern const uint8_t compressed_payload[];
#endif
}

// The payload in the running image.
inline const uint8_t* payload_base() {
#if defined(BOOT_HOSTED)
  return compressed_payload_host;
#else
  return compressed_payload;
#endif
}
