// The boot heap: 64 KiB, bump allocation, starts over once every block has
// been freed. Used by the unpacker and the randomiser.
#include "boot/extract/heap.h"

extern "C" {

alignas(16) uint8_t bump_heap_area[bump_heap_size];
uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_next;
int32_t heap_live_blocks;

void* bump_heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t p = heap_next ? heap_next : heap_start;
  p = (p + 7) & ~uintptr_t{7};
  heap_next = p + static_cast<uint32_t>(size);
  // A block ending exactly at the end fails too; a failed request leaves
  // heap_next beyond the end until the heap starts over.
  if (heap_end != 0 && heap_next >= heap_end) return nullptr;
  ++heap_live_blocks;
  return reinterpret_cast<void*>(p);
}

void bump_heap_free(void*) {
  if (--heap_live_blocks == 0) heap_next = heap_start;
}

}  // extern "C"
