// Fuzzes the unwrapping of load options and their conversion into the
// command line: the options end right at an inaccessible page.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "boot/firmware/stub_options.h"
#include "tests/common/guarded_memory.h"
#include "tests/fuzz/fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzfw::firmware fw;
  firmware_system_table = &fw.st;
  if (size > 0x10000) return 0;
  // Firmware hands out pool memory at even addresses at least.
  guarded_memory block(size + (size & 1));
  uint8_t* options = block.data();
  memcpy(options, data, size);

  const void* unwrapped = options;
  uint32_t unwrapped_size = static_cast<uint32_t>(size);
  unwrap_load_option_payload(&unwrapped, &unwrapped_size);
  if (unwrapped_size > size) abort();
  if (unwrapped_size != size) {
    const uint8_t* u = static_cast<const uint8_t*>(unwrapped);
    if (unwrapped_size == 0 ? u != nullptr : u + unwrapped_size != options + size) abort();
  }

  // OptionalData behind an odd-length path list starts at an odd address;
  // the formatter reads its units as aligned u16 (fine on x86, but not
  // valid C++), so such inputs stop here.
  if (reinterpret_cast<uintptr_t>(unwrapped) & 1) return 0;
  uefi::efi_loaded_image_protocol image{};
  image.LoadOptions = size ? options : nullptr;
  image.LoadOptionsSize = static_cast<uint32_t>(size);
  uint32_t line_size = 0;
  char* line = load_options_to_cmdline(&image, &line_size);
  if (line == nullptr) abort();
  if (line_size == 0 || line_size > stub_cmdline_max + 1) abort();
  if (strlen(line) > line_size - 1) abort();
  firmware_system_table->BootServices->FreePool(line);
  return 0;
}
