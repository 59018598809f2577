// The pattern a test loader writes into pages around what it hands over and
// the probe kernel checks at the end: every 8-byte word holds its own
// address mixed with a constant, so a cleared, moved or rewritten word shows.
#pragma once

#include <stdint.h>

namespace boot_test {

inline constexpr uint64_t canary_word(uint64_t address) {
  return address ^ 0x6a09e667f3bcc908ull;
}

}  // namespace boot_test
