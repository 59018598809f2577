// Byte routines of the boot wrapper. The compiler's own calls to memcpy,
// memset, memmove and memcmp reach these through libc_symbols_image.cc in the image.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
int bytes_differ(const void* a, const void* b, size_t n);
void* bytes_fill(void* dst, int c, size_t n);
void* bytes_move(void* dst, const void* src, size_t n);
// Forward copy; on a forward-unsafe overlap it warns and moves instead.
void* boot_memcpy(void* dst, const void* src, size_t n);
}
