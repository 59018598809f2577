// Byte compare, fill, move and the warning copy. These are also what the
// image's memcpy/memset/memmove symbols run, so none of them may call those.
#include "boot/support/memory.h"

#include "boot/extract/console.h"
#include "boot/support/no_libcall.h"

namespace {

// Unaligned 8-byte access; a constant-size builtin copy becomes one mov.
inline uint64_t load8(const unsigned char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline void store8(unsigned char* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }

constexpr size_t string_copy_threshold = 64;  // words

BOOT_NO_LIBCALL void copy_forward(unsigned char* d, const unsigned char* s, size_t n) {
  // Each word is loaded before it is stored, so this is also right when d
  // lies below s inside the range.
  size_t words = n / 8;
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
  // Large copies (the kernel proper's segments) go through the string
  // instruction: the same 8-byte words in the same forward order, at about
  // twice the speed of the loop. Sanitised test builds keep the loop so
  // every access stays checked.
  if (words >= string_copy_threshold) {
    asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
  }
#endif
  for (; words != 0; --words) {
    store8(d, load8(s));
    d += 8;
    s += 8;
  }
  for (size_t rest = n % 8; rest != 0; --rest) *d++ = *s++;
}

BOOT_NO_LIBCALL void copy_backward(unsigned char* d, const unsigned char* s, size_t n) {
  while (n != 0) {
    --n;
    d[n] = s[n];
  }
}

// A forward copy would read bytes it has already overwritten.
inline bool forward_unsafe(const void* dst, const void* src, size_t n) {
  uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  uintptr_t s = reinterpret_cast<uintptr_t>(src);
  return d > s && d - s < n;
}

}  // namespace

extern "C" {

BOOT_NO_LIBCALL int bytes_differ(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return 1;
  return 0;
}

BOOT_NO_LIBCALL void* bytes_fill(void* dst, int c, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  unsigned char v = static_cast<unsigned char>(c);
  for (size_t i = 0; i < n; ++i) d[i] = v;
  return dst;
}

void* bytes_move(void* dst, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  if (forward_unsafe(dst, src, n))
    copy_backward(d, s, n);
  else
    copy_forward(d, s, n);
  return dst;
}

void* boot_memcpy(void* dst, const void* src, size_t n) {
  if (forward_unsafe(dst, src, n)) {
    console_warn("Avoiding potentially unsafe overlapping memcpy()!");
    return bytes_move(dst, src, n);
  }
  copy_forward(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
  return dst;
}

}  // extern "C"
