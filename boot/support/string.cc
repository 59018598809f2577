// NUL-terminated byte strings; bytes compare as unsigned values.
#include "boot/support/string.h"

#include "boot/support/memory.h"

namespace {
inline unsigned char byte_at(const char* s, size_t i) { return static_cast<unsigned char>(s[i]); }
}  // namespace

extern "C" {

// The sign gives the byte order; the shared prefix is skipped, and the walk stops at the first
// difference or the common terminator.
int string_compare(const char* a, const char* b) {
  size_t i = 0;
  while (byte_at(a, i) == byte_at(b, i) && byte_at(a, i) != 0) ++i;
  // Widening to int before subtracting keeps the result within -255 to 255: byte 0xe9 against 'a'
  // gives 233 - 97 = 136.
  return static_cast<int>(byte_at(a, i)) - static_cast<int>(byte_at(b, i));
}

int string_compare_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = byte_at(a, i), y = byte_at(b, i);
    if (x != y) return x < y ? -1 : 1;
    // Both strings end here, so nothing behind the terminators is read.
    if (x == 0) break;
  }
  return 0;
}

size_t string_length(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

size_t string_length_bounded(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

char* substring_find(const char* haystack, const char* needle) {
  size_t nl = string_length(needle);
  if (nl == 0) return const_cast<char*>(haystack);
  size_t hl = string_length(haystack);
  if (nl > hl) return nullptr;
  // The length check above keeps hl - nl from wrapping; lengths 5 and 3 try starts 0, 1 and 2.
  for (size_t i = 0; i <= hl - nl; ++i)
    if (bytes_differ(haystack + i, needle, nl) == 0) return const_cast<char*>(haystack + i);
  return nullptr;
}

char* char_find(const char* s, int c) {
  const char ch = static_cast<char>(c);
  for (;; ++s) {
    // Matching before the end test lets a search for 0 return the terminator's address.
    if (*s == ch) return const_cast<char*>(s);
    if (*s == 0) return nullptr;
  }
}

}  // extern "C"
