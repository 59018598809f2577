// The setup's own string, number and copy routines (same contracts as the
// wrapper's; pointers are offsets in the setup segment).
#include "boot/setup/setup.h"

// Supplies the string, number and copy helpers the setup uses in place of a C library. Comparison
// works on unsigned bytes, and parse_uint64 relies on digit_value to tell where a number ends.
// block_copy moves memory within the setup segment, and the two segment copies combine it with the
// far accessors to reach other segments.
int rm_string_compare(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) ++x, ++y;
  return *x - *y;
}

// Gives -1, 0 or 1, and 0 when n is 0. It stops at a shared terminator, so nothing is read beyond
// the end of equal strings.
int rm_string_compare_n(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    unsigned char x = *a, y = *b;
    if (x != y) return x < y ? -1 : 1;
    if (!x) break;
  }
  return 0;
}

size_t rm_string_length_bounded(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

static int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // 99 exceeds the supported bases, so such a character ends the number.
  return 99;
}

static bool char_is_hexdigit(char c) { return digit_value(c) < 16; }

uint64_t parse_uint64(const char* s, char** end, unsigned base) {
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      base = 8;
      // The prefix needs a hex digit after it: "0x1F" gives 31, but "0xg" is read as octal 0 with
      // end left at the x.
      if ((s[1] | 0x20) == 'x' && char_is_hexdigit(s[2])) {
        s += 2;
        base = 16;
      }
    }
  } else if (base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    s += 2;
  }
  uint64_t value = 0;
  for (;; ++s) {
    int d = digit_value(*s);
    if (d >= static_cast<int>(base)) break;
    // There is no overflow check; a value too large wraps modulo 2 to the 64th.
    value = value * base + static_cast<unsigned>(d);
  }
  if (end) *end = const_cast<char*>(s);
  return value;
}

// Words at any alignment: the page's packed fields are copied this way too.
typedef uint32_t __attribute__((aligned(1), may_alias)) word_any_alignment;

// Copies upwards, words first and then up to three bytes. If the ranges overlap, dst must lie
// below src.
void block_copy(void* dst, const void* src, size_t n) {
  word_any_alignment* d = static_cast<word_any_alignment*>(dst);
  const word_any_alignment* s = static_cast<const word_any_alignment*>(src);
  for (; n >= 4; n -= 4) *d++ = *s++;
  uint8_t* db = reinterpret_cast<uint8_t*>(d);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(s);
  while (n--) *db++ = *sb++;
}

void fs_segment_read_copy(uint16_t fs, void* dst, uint16_t src_off, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // The offset wraps at 64 KiB. For n = 7, one word is read here and bytes 4 to 6 in the loop
    // below.
    uint32_t v = far_read32(fs, static_cast<uint16_t>(src_off + i));
    block_copy(d + i, &v, 4);
  }
  for (; i < n; ++i) d[i] = far_read8(fs, static_cast<uint16_t>(src_off + i));
}

void fs_segment_write_copy(uint16_t fs, uint16_t dst_off, const void* src, size_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t v;
    block_copy(&v, s + i, 4);
    far_write32(fs, static_cast<uint16_t>(dst_off + i), v);
  }
  for (; i < n; ++i) far_write8(fs, static_cast<uint16_t>(dst_off + i), s[i]);
}
