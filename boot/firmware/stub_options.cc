// The few command-line options the stub obeys itself. The command line is
// parsed from a private copy; the kernel proper reads the original later.
#include "boot/firmware/stub_options.h"

#include "boot/firmware/firmware_memory.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"
#include "boot/support/string.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

// Turns command-line words into flags for other stub steps. The parser copies at most 2047 bytes
// into a pool buffer, takes one parameter at a time from it, stores what it recognises in these
// globals or in the console's log level, hands the framebuffer option to its own parser, and frees
// the copy. Unknown words are ignored.
uint8_t opt_nokaslr;
uint8_t opt_noinitrd;
uint8_t opt_no5lvl;
uint8_t opt_nochunk;
uint8_t opt_disable_early_pci_dma;
int32_t mem_encrypt_request;

efi_status parse_stub_options(const char* cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;
  size_t n = string_length_bounded(cmdline, stub_cmdline_max);
  void* pool = nullptr;
  // The extra byte holds the terminator, which a command line cut at the bound would otherwise
  // lack.
  efi_status status = efi::allocate_pool(EfiLoaderData, n + 1, &pool);
  if (status != EFI_SUCCESS) return status;
  char* copy = static_cast<char*>(pool);
  boot_memcpy(copy, cmdline, n);
  copy[n] = '\0';

  char* args = whitespace_advance(copy);
  while (*args != '\0') {
    char* param = nullptr;
    char* value = nullptr;
    args = next_param_split(args, &param, &value);
    if (string_compare(param, "--") == 0) {
      // A bare "--" ends the scan, so words after it do not reach the stub's flags.
      if (value == nullptr) break;
    } else if (string_compare(param, "nokaslr") == 0) {
      opt_nokaslr = 1;
    } else if (string_compare(param, "quiet") == 0) {
      stub_log_level = 4;
    } else if (string_compare(param, "noinitrd") == 0) {
      opt_noinitrd = 1;
    } else if (string_compare(param, "no5lvl") == 0) {
      opt_no5lvl = 1;
    } else if (value == nullptr) {
      // the remaining options need a value
    } else if (string_compare(param, "mem_encrypt") == 0) {
      // "on" wins if the list has both words; with neither, an earlier request stands.
      if (comma_list_contains(value, "on"))
        mem_encrypt_request = 1;
      else if (comma_list_contains(value, "off"))
        mem_encrypt_request = -1;
    } else if (string_compare(param, "efi") == 0) {
      // Set afresh by each efi= option: "efi=nochunk efi=debug" ends with 0. The other words in
      // the list change their state only when present.
      opt_nochunk = comma_list_contains(value, "nochunk") ? 1 : 0;
      if (comma_list_contains(value, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
      if (comma_list_contains(value, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
      if (comma_list_contains(value, "debug")) stub_log_level = 10;
    } else if (string_compare(param, "video") == 0) {
      if (string_compare_n(value, "efifb:", 6) == 0) parse_efifb_video_option(value + 6);
    }
  }
  efi::free_pool(copy);
  return EFI_SUCCESS;
}

}  // extern "C"
