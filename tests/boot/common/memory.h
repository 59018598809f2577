// The memory routines of the freestanding test programs (memory.cc).
#pragma once

#include <stddef.h>

extern "C" {
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
void* memmove(void* d, const void* s, size_t n);
}
