// Fuzzes the UTF-16 to UTF-8 command-line conversion (length rule, cut at
// white space, surrogates) and the stub's option parser on what it yields
// and on raw bytes; inputs end right at an inaccessible page.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_options.h"
#include "boot/support/format.h"
#include "tests/common/guarded_memory.h"
#include "tests/fuzz/fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzfw::firmware fw;
  firmware_system_table = &fw.st;
  if (size > 0x10000) return 0;

  // UTF-16 units with no terminator before the guard page.
  uint32_t count = static_cast<uint32_t>(size / 2);
  guarded_memory units_block(count * 2);
  auto* units = reinterpret_cast<uint16_t*>(units_block.data());
  memcpy(units, data, count * 2);
  uint32_t n = load_options_cmdline_length(units, count);
  if (n > stub_cmdline_max) abort();
  char line[stub_cmdline_max + 1];
  int full = format_to_buffer_varargs(line, n + 1, "%.*ls", static_cast<int>(n), units);
  // The formatter may stop earlier (before a high surrogate that would end
  // exactly at the budget), never later.
  if (static_cast<uint32_t>(full) > n || strlen(line) > n) abort();

  stub_log_level = 7;
  opt_nokaslr = opt_noinitrd = opt_no5lvl = opt_nochunk = opt_disable_early_pci_dma = 0;
  mem_encrypt_request = 0;
  if (parse_stub_options(line) != uefi::EFI_SUCCESS) abort();

  // Raw bytes as a loader's command line, NUL right before the guard.
  guarded_memory raw_block(size + 1);
  char* raw = raw_block.chars();
  memcpy(raw, data, size);
  raw[size] = '\0';
  if (parse_stub_options(raw) != uefi::EFI_SUCCESS) abort();
  if (stub_log_level != 4 && stub_log_level != 7 && stub_log_level != 10) abort();
  if (mem_encrypt_request < -1 || mem_encrypt_request > 1) abort();
  return 0;
}
