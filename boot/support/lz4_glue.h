/* Force-included into the freestanding lz4 decoder: its copy operations are
 * the wrapper's own byte routines. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* bytes_move(void* dst, const void* src, size_t n);
void* bytes_fill(void* dst, int c, size_t n);
#ifdef __cplusplus
}
#endif
#define LZ4_memcpy(d, s, n) __builtin_memcpy((d), (s), (n))
#define LZ4_memmove(d, s, n) bytes_move((d), (s), (n))
#define LZ4_memset(p, v, n) bytes_fill((p), (v), (n))
