// Builds small kernel-proper payloads for the unpacker tests: an ELF64 file
// with chosen program headers, the three relocation lists, LZ4 legacy frames.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/common/guarded_memory.h"

struct fixture_segment {
  uint32_t type = 1;
  uint64_t offset = 0;   // in the file
  uint64_t paddr = 0;    // physical, linked at 0x1000000
  uint64_t align = 0x200000;
  std::vector<uint8_t> bytes;
};

struct fixture_kernel {
  uint64_t entry = 0x100007a;
  std::vector<fixture_segment> segments;
  unsigned extra_phdrs = 0;  // non-loadable headers appended (type 4)
  std::vector<int32_t> rel32, inverse32, rel64;
  bool bad_magic = false;
};

// ELF file bytes followed by the relocation table.
std::vector<uint8_t> fixture_raw(const fixture_kernel& k);

struct frame_options {
  uint32_t chunk = 0x800000;
  bool repeat_magic_between_chunks = false;
  bool zero_word_after_chunks = false;
  int64_t trailing_size_adjust = 0;  // added to the true raw size
};
std::vector<uint8_t> fixture_frames(const std::vector<uint8_t>& raw, const frame_options& o = {});

// Points the hosted unpacker at `payload` (kept alive by the caller).
void fixture_install(const std::vector<uint8_t>& payload, uint32_t unpacked_size,
                     uint64_t window = 0x400000);

// Output areas start 2 MiB aligned, as a kernel proper's load address does.
inline constexpr guarded_layout output_area{.align = 0x200000};

// Messages handed to the unpacker's callback.
extern std::vector<std::string> reported;
void record_report(const char* message);
