// The swept encodings: every one-, two- and three-byte opcode under each
// mandatory prefix, with and without REX/REX.W and 0x67, under VEX2/VEX3/EVEX
// for every map, over ModRM classes with and without SIB and displacement,
// followed by pseudo-random bytes (fixed seed), in 32- and 64-bit modes; then
// segment and lock prefixes, VEX/EVEX with R, X and B clear, 64-bit code as
// mode 2, emulation markers in front, and REX2.
#pragma once

#include <cstdint>
#include <functional>

namespace decoder_check {

struct swept {
  uint8_t bytes[15];
  int mode;  // 0: 32-bit, 1 and 2: 64-bit
};

// Calls `visit` for every encoding whose index % stride == phase.
// Returns how many encodings there are in all.
long sweep_encodings(const std::function<void(const swept&)>& visit, long stride = 1,
                     long phase = 0);

}  // namespace decoder_check
