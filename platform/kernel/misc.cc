// CRC-32 and the int parameter type.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/internal.h"

namespace kernel::svc {

namespace {

// Builds a bit-reversal table at compile time, computes a CRC-32 bit by bit, and parses and prints
// int parameters through param_ops_int.
constexpr u8 reverse(u8 b) {
  u8 r = 0;
  for (int i = 0; i < 8; ++i) r = u8(r | (((b >> i) & 1) << (7 - i)));
  return r;
}
struct ReverseTable {
  u8 v[256];
  constexpr ReverseTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = reverse(u8(i));
  }
};
constexpr ReverseTable kReverse;

int param_set_int(const char* val, const struct kernel_param* kp) {
  if (!val) return -EINVAL;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the radix from the prefix: "0x10" is 16 and "010" is 8. One trailing newline is
  // accepted, other trailing text is not.
  long v = std::strtol(val, &end, 0);
  if (end == val) return -EINVAL;
  if (*end == '\n') ++end;
  if (*end != 0) return -EINVAL;
  // Needed where long is wider than int: 2147483648 parses but does not fit. The stored value
  // changes only on success.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -ERANGE;
  *static_cast<int*>(kp->arg) = int(v);
  return 0;
}
int param_get_int(char* buffer, const struct kernel_param* kp) {
  return std::sprintf(buffer, "%d\n", *static_cast<int*>(kp->arg));
}

}  // namespace

const u8 byte_rev_table[256] = {
#define R(i) kReverse.v[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

// Reflected polynomial 0xEDB88320; neither pre- nor post-inverted here.
u32 crc32_le(u32 crc, const unsigned char* p, size_t len) {
  while (len--) {
    crc ^= *p++;
    // 0 - 1 is all ones, so the polynomial is applied only when the low bit was set.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc;
}

const struct kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

}  // namespace kernel::svc
