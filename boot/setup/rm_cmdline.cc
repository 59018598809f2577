// Command-line scanners of the setup. The command line is read through a
// segment register, so it must lie below 1 MiB and the scan stops at the end
// of its 64 KiB window.
#include "boot/setup/setup.h"

namespace {
// Finds options and flags in the command line with two small state machines that read it byte by
// byte through far_read8. Both split the linear address into a segment and an offset below 16, and
// both answer -1 for a zero or unreachable address. Matching starts at a word's first character,
// and a mismatch skips the rest of that word.
constexpr uint32_t reachable_limit = 0x100000;

// Zero is left out, because it ends the line and the scanners test for it themselves.
bool separates(uint8_t c) { return c >= 0x01 && c <= 0x20; }
}  // namespace

uint32_t setup_cmdline_address() { return rm_header().cmdline_address_low; }

// Returns the full length of the value, or -1 if the option is absent. A later occurrence restarts
// the copy, so the last one wins.
int cmdline_option_value(uint32_t cmdline, const char* option, char* buffer, int size) {
  if (cmdline == 0 || cmdline >= reachable_limit) return -1;
  // Address 0x91234 becomes segment 0x9123 with offset 4.
  uint16_t seg = static_cast<uint16_t>(cmdline >> 4);
  enum { word_start, compare, skip, copy } state = word_start;
  const char* opt = option;
  char* out = buffer;
  int len = -1;
  for (uint32_t off = cmdline & 15; off < 0x10000; ++off) {
    uint8_t c = far_read8(seg, static_cast<uint16_t>(off));
    if (!c) break;
    switch (state) {
      case word_start:
        if (separates(c)) break;
        opt = option;
        state = compare;
        [[fallthrough]];
      case compare:
        // The value starts only when the whole option has matched, so "edd" without the equals
        // sign is no match.
        if (c == '=' && !*opt) {
          len = 0;
          out = buffer;
          state = copy;
        } else if (separates(c)) {
          state = word_start;
        } else if (c == static_cast<uint8_t>(*opt)) {
          ++opt;
        } else {
          state = skip;
        }
        break;
      case skip:
        if (separates(c)) state = word_start;
        break;
      case copy:
        if (separates(c)) {
          state = word_start;
        } else {
          // One byte is kept for the terminator while len goes on counting: a ten-character value
          // with size 8 stores seven and returns 10.
          if (len < size - 1) *out++ = static_cast<char>(c);
          ++len;
        }
        break;
    }
  }
  if (size) *out = 0;
  return len;
}

// Returns the word's position counted from 1, so "quiet" in "ro quiet" gives 4, and 0 means
// absent.
int cmdline_option_present(uint32_t cmdline, const char* flag) {
  if (cmdline == 0 || cmdline >= reachable_limit) return -1;
  uint16_t seg = static_cast<uint16_t>(cmdline >> 4);
  enum { word_start, compare, skip } state = word_start;
  const char* w = flag;
  int start = 0;
  int pos = 0;
  for (uint32_t off = cmdline & 15; off < 0x10000; ++off) {
    uint8_t c = far_read8(seg, static_cast<uint16_t>(off));
    ++pos;
    switch (state) {
      case word_start:
        if (!c) return 0;
        if (separates(c)) break;
        start = pos;
        w = flag;
        state = compare;
        [[fallthrough]];
      case compare:
        // The flag must end where the word ends: "quiet=1" does not count as "quiet".
        if (!*w) {
          if (!c || separates(c)) return start;
          state = skip;
        } else if (!c) {
          return 0;
        } else if (separates(c)) {
          state = word_start;
        } else if (c == static_cast<uint8_t>(*w)) {
          ++w;
        } else {
          state = skip;
        }
        break;
      case skip:
        if (!c) return 0;
        if (separates(c)) state = word_start;
        break;
    }
  }
  return 0;
}

// Every caller counts a non-zero answer as present, so an absent or
// unreachable command line makes "debug" and "quiet" present.
bool cmdline_flag_counts(const char* flag) {
  return cmdline_option_present(setup_cmdline_address(), flag) != 0;
}
