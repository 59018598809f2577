// The 64 KiB boot heap: a bump allocator that starts over when every block
// it handed out has been freed.
#pragma once

#include <stdint.h>

inline constexpr uint64_t bump_heap_size = 0x10000;

extern "C" {
extern uint8_t bump_heap_area[bump_heap_size];
extern uintptr_t heap_start;
extern uintptr_t heap_end;
extern uintptr_t heap_next;
extern int32_t heap_live_blocks;

void* bump_heap_alloc(int32_t size);
void bump_heap_free(void* pointer);
}
