// Values the probe kernel shares with its linker script and its entry code.
#pragma once

#include <stdint.h>

// probe_fixed_target in probe.ld: an absolute symbol that never moves.
inline constexpr uint64_t probe_fixed_target_value = 0xffffffff80c00000ull;
inline constexpr uint64_t probe_link_virtual = 0xffffffff81000000ull;

// One record of relocated fields (entry.S, macro reloc_sample).
struct reloc_sample {
  uint64_t absolute64;    // R_X86_64_64 to the anchor: grows with the kernel
  uint64_t fixed64;       // R_X86_64_64 to the fixed target: must not change
  int32_t absolute32s;    // R_X86_64_32S to the anchor: grows with the kernel
  int32_t inverse32;      // R_X86_64_PC32 to the fixed target: shrinks
  int32_t anchor_offset;  // R_X86_64_PC32 to the anchor: never changes
  int32_t unused;
};
static_assert(sizeof(reloc_sample) == 32);

// The COM1 exit values: QEMU's isa-debug-exit turns v into status (v<<1)|1.
inline constexpr uint8_t probe_exit_pass = 0x10;    // status 33
inline constexpr uint8_t probe_exit_failed = 0x11;  // status 35
