// The memory routines the compiler may call in the freestanding test
// programs. Byte loops through volatile pointers, built so the compiler
// cannot turn them back into calls to themselves.
#include "tests/boot/common/memory.h"

#include <stdint.h>

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<volatile uint8_t*>(d);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(c);
  return d;
}
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memmove(void* d, const void* s, size_t n) {
  auto* p = static_cast<volatile uint8_t*>(d);
  const auto* q = static_cast<const volatile uint8_t*>(s);
  if (p < q) {
    for (size_t i = 0; i < n; ++i) p[i] = q[i];
  } else {
    for (size_t i = n; i-- > 0;) p[i] = q[i];
  }
  return d;
}
void* memcpy(void* d, const void* s, size_t n) { return memmove(d, s, n); }
