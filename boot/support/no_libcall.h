// Keeps GCC from recognising a byte loop as memset/memcpy/memmove and
// replacing it with a call: in the image those calls land back here.
#pragma once

#if defined(__clang__)
#define BOOT_NO_LIBCALL
#else
#define BOOT_NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
