// Unsigned number parsing: automatic base, and the strict form that checks
// range and trailing text.
#include "boot/support/number.h"

namespace {

// Digit value of c, or 16 when c is no digit in any base up to 16.
// Letters beyond "f" are never digits, whatever the base.
inline unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

inline bool take_digit(char c, unsigned base, unsigned* d) {
  *d = digit_value(c);
  return *d < 16 && *d < base;
}

inline bool is_x(char c) { return c == 'x' || c == 'X'; }

// Applies the prefix rules: returns the text after any skipped "0x" and
// the base to read it in.
const char* base_prefix(const char* s, unsigned* base) {
  if (*base == 0) {
    *base = 10;
    if (s[0] == '0') {
      *base = 8;
      if (is_x(s[1]) && digit_value(s[2]) < 16) {
        *base = 16;
        return s + 2;
      }
    }
    return s;
  }
  if (*base == 16 && s[0] == '0' && is_x(s[1])) return s + 2;
  return s;
}

}  // namespace

extern "C" {

uint64_t unsigned_parse_auto_base(const char* s, char** end, unsigned base) {
  const char* p = base_prefix(s, &base);
  uint64_t value = 0;
  for (unsigned d; take_digit(*p, base, &d); ++p) value = value * base + d;
  if (end) *end = const_cast<char*>(p);
  return value;
}

int unsigned_parse_strict(const char* s, unsigned base, uint64_t* result) {
  if (*s == '+') ++s;
  const char* p = base_prefix(s, &base);
  uint64_t value = 0;
  bool overflow = false;
  bool any_digit = false;
  for (unsigned d; take_digit(*p, base, &d); ++p, any_digit = true) {
    if (value > (UINT64_MAX - d) / base) overflow = true;
    value = value * base + d;
  }
  if (overflow) return boot_erange;
  if (!any_digit) return boot_einval;
  if (*p == '\n') ++p;
  if (*p != 0) return boot_einval;
  *result = value;
  return 0;
}

}  // extern "C"
