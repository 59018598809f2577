// Levelled print of the firmware stub onto the firmware's text console.
#include "boot/firmware/stub_console.h"

#include <stdarg.h>

#include "boot/firmware/stub_state.h"
#include "boot/support/format.h"
#include "boot/firmware/services.h"

extern "C" {

// A marked text prints only if its digit is below this value, so 7 lets "0" to "6" through and
// drops "7".
int32_t stub_log_level = 7;

void console_write_wide(const uint16_t* text) {
  efi::output_string(efi::console_out(), text);
}

void console_write_utf8(const char* text) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  uint16_t units[stub_wide_buffer_units];
  int i = 0;
  uint64_t p = 0;
  while (s[p] != 0) {
    uint8_t c = s[p];
    // The carriage return goes first, because the firmware console treats a line feed as a move
    // down only.
    if (c == '\n') units[i++] = 0x000d;
    int n = 0;
    while (n < 8 && (c & (0x80u >> n))) ++n;
    bool taken = false;
    if (n >= 2 && n <= 4) {
      uint32_t value = c & ((1u << (7 - n)) - 1);
      bool valid = true;
      for (int k = 1; k < n; ++k) {
        uint8_t b = s[p + k];  // a zero byte fails the test, so no overrun
        if (b < 0x80 || b > 0xbf) {
          valid = false;
          break;
        }
        value = (value << 6) | (b & 0x3f);
      }
      // Continuation bytes the shortest form needs; anything longer is overlong.
      int shortest = value < 0x80 ? 0 : value < 0x800 ? 1 : value < 0x10000 ? 2 : 3;
      // Rejects surrogates, values past 0x10ffff and overlong forms: c0 80 gives value 0, whose
      // shortest is 0, while n - 1 is 1.
      if (valid && value <= 0x10ffff && (value < 0xd800 || value > 0xdfff) &&
          n - 1 == shortest) {
        if (value <= 0xffff) {
          units[i++] = static_cast<uint16_t>(value);
        } else {
          // U+1F600 becomes d83d de00.
          units[i++] = static_cast<uint16_t>(0xd800 + ((value - 0x10000) >> 10));
          units[i++] = static_cast<uint16_t>(0xdc00 + (value & 0x3ff));
        }
        p += n;
        taken = true;
      }
    }
    if (!taken) {
      // A byte that starts no valid sequence goes out as one unit of the same value, and decoding
      // resumes at the next byte.
      units[i++] = c;
      ++p;
    }
    // One pass adds at most two units, so starting from 125 leaves i at 127 and the terminator
    // still fits in the 128 units. Checking after a whole character keeps surrogate pairs
    // together.
    if (s[p] == 0 || i > 125) {
      units[i] = 0;
      console_write_wide(units);
      i = 0;
    }
  }
}

int32_t stub_log_printf(const char* format, ...) {
  const char* text = format;
  int32_t level = stub_log_level;
  if (text[0] == 0x01 && text[1] >= '0' && text[1] <= '7') {
    if (text[1] - '0' >= level) return 0;
    console_write_utf8("EFI stub: ");
    text += 2;
  } else {
    // Unmarked text and the "c" marker skip the digit test and the prefix; only a negative level
    // silences them.
    if (level < 0) return 0;
    if (text[0] == 0x01 && text[1] == 'c') text += 2;
  }
  char buffer[stub_format_buffer_size];
  va_list args;
  va_start(args, format);
  int n = format_to_buffer(buffer, sizeof buffer, text, args);
  va_end(args);
  console_write_utf8(buffer);
  // The cast makes a negative n count as truncated too.
  if (static_cast<uint32_t>(n) >= sizeof buffer) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return n;
}

}  // extern "C"
