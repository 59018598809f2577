// Where the head unpacks the kernel proper, and whether a memory map has
// usable memory there. The 16-bit setup builds this source too.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

// O: the loaded address rounded up to the alignment (an alignment that is
// no power of two rounds nothing, as in the head), and at least 16 MiB.
uint64_t kernel_output_address(uint32_t loaded_at, uint32_t alignment);

// The end of the usable memory that runs on without a gap from `start`,
// over entries in any order, overlapping or touching; `start` itself when
// no usable entry holds it. At most the page's 128 entries are read.
uint64_t usable_memory_reach(const bootabi::memory_range_entry* ranges, unsigned count, uint64_t start);
