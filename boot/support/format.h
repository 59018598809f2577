// The bounded formatter of the 64-bit wrapper (UTF-16 text printed as UTF-8).
#pragma once

#include <stdarg.h>
#include <stdint.h>

extern "C" {
int format_to_buffer(char* buffer, uint64_t size, const char* format, va_list args);
int format_to_buffer_varargs(char* buffer, uint64_t size, const char* format, ...);
int format_number_field_read(const char** format, va_list* args);
void digits4_write(char* end, uint32_t value);
uint32_t digits4_split_write(char* end, uint32_t value);
}
