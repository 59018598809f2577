// The two scanners over the boot command line: an option's value and a flag
// word's position. They never write the command line and never read past
// the 64 KiB window that begins at its paragraph.
#include "boot/support/cmdline.h"

// Written by the paging-level switch before the image moves and read after
// it, so it lives in initialised data, which moves with the image.
__attribute__((section(".data"))) bootabi::boot_param_page* active_boot_param_page = nullptr;

namespace {

constexpr uint64_t scan_window = 0x10000;

// Bytes the scanners may read from address: up to the window end.
inline uint64_t window_length(uint64_t address) { return scan_window - (address & 0xf); }

// 0x01-0x20 separate words for the scanners; 0 ends the line.
inline bool scan_separator(unsigned char c) { return c != 0 && c <= 0x20; }

}  // namespace

extern "C" {

uint64_t boot_cmdline_address() {
  const bootabi::boot_param_page* page = active_boot_param_page;
  if (!page) return 0;
  return page->header_copy.cmdline_address_low |
         (static_cast<uint64_t>(page->cmdline_address_high) << 32);
}

int cmdline_value_scan(uint64_t address, const char* option, char* buffer, int size) {
  if (address == 0) return -1;
  const unsigned char* line = reinterpret_cast<const unsigned char*>(address);
  const uint64_t limit = window_length(address);
  // Room for value bytes; a size of 0 or below leaves no room and no NUL.
  const int64_t room = size > 0 ? static_cast<int64_t>(size) - 1 : -1;

  enum { word_start, compare, skip, copy } state = word_start;
  const char* opt = option;
  int len = -1;
  char* out = buffer;
  for (uint64_t i = 0; i < limit && line[i] != 0; ++i) {
    const unsigned char c = line[i];
    switch (state) {
      case word_start:
        if (scan_separator(c)) break;
        opt = option;
        state = compare;
        [[fallthrough]];
      case compare:
        if (c == '=' && *opt == 0) {
          len = 0;
          out = buffer;
          state = copy;
        } else if (scan_separator(c)) {
          state = word_start;
        } else if (c == static_cast<unsigned char>(*opt)) {
          ++opt;
        } else {
          state = skip;
        }
        break;
      case skip:
        if (scan_separator(c)) state = word_start;
        break;
      case copy:
        if (scan_separator(c)) {
          state = word_start;
        } else {
          if (len < room) *out++ = static_cast<char>(c);
          ++len;
        }
        break;
    }
  }
  if (size > 0) *out = 0;
  return len;
}

int cmdline_flag_scan(uint64_t address, const char* word) {
  if (address == 0) return -1;
  const unsigned char* line = reinterpret_cast<const unsigned char*>(address);
  const uint64_t limit = window_length(address);

  enum { word_start, compare, skip } state = word_start;
  const char* w = word;
  int start = 0;
  for (uint64_t i = 0; i < limit; ++i) {
    const unsigned char c = line[i];
    switch (state) {
      case word_start:
        if (c == 0) return 0;
        if (scan_separator(c)) break;
        start = static_cast<int>(i + 1);
        w = word;
        state = compare;
        [[fallthrough]];
      case compare:
        if (*w == 0) {
          if (c == 0 || scan_separator(c)) return start;
          state = skip;  // the command-line word is longer
        } else if (c == 0) {
          return 0;
        } else if (scan_separator(c)) {
          state = word_start;
        } else if (c == static_cast<unsigned char>(*w)) {
          ++w;
        } else {
          state = skip;
        }
        break;
      case skip:
        if (c == 0) return 0;
        if (scan_separator(c)) state = word_start;
        break;
    }
  }
  return 0;
}

int boot_cmdline_option_value(const char* option, char* buffer, int size) {
  return cmdline_value_scan(boot_cmdline_address(), option, buffer, size);
}

int boot_cmdline_flag_position(const char* word) {
  return cmdline_flag_scan(boot_cmdline_address(), word);
}

}  // extern "C"
