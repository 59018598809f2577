// The C symbols the compiler emits calls to. Each one forwards to the
// wrapper's own routine, none of which calls back into these.
#include <stddef.h>

#include "boot/support/memory.h"
#include "boot/support/no_libcall.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return boot_memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return bytes_move(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return bytes_fill(dst, c, n); }

// Callers of memcmp rely on the order, which bytes_differ does not give.
BOOT_NO_LIBCALL int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] - y[i];
  return 0;
}

}  // extern "C"
