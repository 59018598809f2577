/*
 * Sets or clears runs of bits in 64-bit-word bitmaps and searches them, returning size when
 * nothing is found.
 */
#pragma once

#include <stdint.h>

extern "C" {
void bits_set_range(uint64_t* bitmap, uint32_t start, int32_t count);
void bits_clear_range(uint64_t* bitmap, uint32_t start, int32_t count);
uint64_t next_set_bit(const uint64_t* bitmap, uint64_t size, uint64_t start);
uint64_t next_clear_bit(const uint64_t* bitmap, uint64_t size, uint64_t start);
}
