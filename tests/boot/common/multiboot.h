// What a multiboot (version 1) loader hands a test loader, and the first
// checks on the bootimage module.
#pragma once

#include <stdint.h>

namespace boot_test {

constexpr uint32_t multiboot_entry_magic = 0x2badb002;
constexpr uint32_t mb_flag_cmdline = 1u << 2;
constexpr uint32_t mb_flag_modules = 1u << 3;
constexpr uint32_t mb_flag_memory_map = 1u << 6;

struct __attribute__((packed)) mb_info {
  uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
  uint32_t syms[4];
  uint32_t mmap_length, mmap_addr;
};
struct __attribute__((packed)) mb_module {
  uint32_t start, end, string, reserved;
};
struct __attribute__((packed)) mb_mmap_entry {
  uint32_t size;
  uint64_t base, length;
  uint32_t type;
};

inline const char* mb_cmdline(const mb_info& mbi) {
  return (mbi.flags & mb_flag_cmdline) ? reinterpret_cast<const char*>(mbi.cmdline) : "";
}
// The module list, or null when there is no module.
inline const mb_module* mb_modules(const mb_info& mbi) {
  if (!(mbi.flags & mb_flag_modules) || mbi.mods_count < 1) return nullptr;
  return reinterpret_cast<const mb_module*>(mbi.mods_addr);
}

inline bool bytes_equal(const void* a, const void* b, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(a);
  const auto* q = static_cast<const uint8_t*>(b);
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// At least a page, with the loader header's magic where it belongs.
inline bool is_bootimage(const uint8_t* image, uint32_t size) {
  return size >= 0x1000 && bytes_equal(image + 0x202, "HdrS", 4);
}
// The real-mode part: the boot sector and the setup sectors (0 means 4).
inline uint32_t real_mode_part_size(const uint8_t* image) { return ((image[0x1f1] ? image[0x1f1] : 4) + 1) * 512; }

}  // namespace boot_test
