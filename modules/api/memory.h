// Memory allocation records and flags.
#pragma once

#include "modules/api/types.h"

struct kmem_cache;  // the kernel proper's; opaque to modules

#define ALLOC_RESERVES 0x20u
#define ALLOC_MAY_IO 0x40u
#define ALLOC_MAY_FS 0x80u
#define ALLOC_ZERO 0x100u
#define ALLOC_MAY_SLEEP 0x400u
#define ALLOC_WAKE_RECLAIM 0x800u
#define ALLOC_ATOMIC (ALLOC_RESERVES | ALLOC_WAKE_RECLAIM)
#define ALLOC_NOWAIT (ALLOC_WAKE_RECLAIM)
#define ALLOC_NORMAL (ALLOC_MAY_SLEEP | ALLOC_WAKE_RECLAIM | ALLOC_MAY_IO | ALLOC_MAY_FS)

// kmalloc_caches[type][index]: index i serves objects up to 1 << i bytes.
#define KMALLOC_TYPES 1
#define KMALLOC_SHIFT_LOW 3
#define KMALLOC_SHIFT_HIGH 15
#define KMALLOC_MAX_SIZE (1ul << KMALLOC_SHIFT_HIGH)

static inline unsigned int kmalloc_index(size_t size) {
  unsigned int index = KMALLOC_SHIFT_LOW;
  while ((1ul << index) < size) ++index;
  return index;
}
