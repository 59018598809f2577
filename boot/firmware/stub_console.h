// The stub's console: levelled print into a fixed buffer, UTF-8 to UTF-16
// conversion in chunks, and the firmware's text output.
#pragma once

#include <stdint.h>

// Level markers: the byte 0x01 and a level character.
#define STUB_ERROR "\001" "3" "ERROR: "
#define STUB_WARNING "\001" "4" "WARNING: "
#define STUB_INFO "\001" "6"
#define STUB_DEBUG "\001" "7" "DEBUG: "

extern "C" {
extern int32_t stub_log_level;  // initialised data, 7

int32_t stub_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_write_utf8(const char* text);
void console_write_wide(const uint16_t* text);
}

inline constexpr int stub_format_buffer_size = 256;
inline constexpr int stub_wide_buffer_units = 128;
