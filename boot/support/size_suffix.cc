// A number with an optional binary size suffix: K, M, G, T, P, E.
#include "boot/support/cmdline.h"
#include "boot/support/number.h"

extern "C" uint64_t size_with_suffix_parse(const char* s, char** end) {
  char* p;
  uint64_t value = unsigned_parse_auto_base(s, &p, 0);
  unsigned shift = 0;
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
  }
  if (shift) {
    value <<= shift;
    ++p;
  }
  if (end) *end = p;
  return value;
}
