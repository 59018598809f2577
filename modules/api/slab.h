// Memory allocation records and flags.
#pragma once

#include "modules/api/types.h"

struct kmem_cache;  // the kernel proper's; opaque to modules

#define ___GFP_HIGH 0x20u
#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define ___GFP_DIRECT_RECLAIM 0x400u
#define ___GFP_KSWAPD_RECLAIM 0x800u
#define GFP_ATOMIC (___GFP_HIGH | ___GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (___GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (___GFP_DIRECT_RECLAIM | ___GFP_KSWAPD_RECLAIM | ___GFP_IO | ___GFP_FS)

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
