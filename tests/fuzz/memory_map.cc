// Fuzzes load-address randomisation with loader-supplied memory ranges and
// memory options (memmap=, mem=, efi_fake_mem=, hugepages...): whatever the
// map says, the chosen slot is 2 MiB aligned, inside usable memory, and the
// output is left alone when nothing fits.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "boot/abi/boot_param_page.h"
#include "boot/arch/host/arch_host.h"
#include "boot/extract/console.h"
#include "boot/extract/heap.h"
#include "boot/extract/kaslr.h"
#include "boot/extract/paging_switch.h"
#include "boot/support/cmdline.h"
#include "tests/common/fuzz_input_reader.h"

namespace {

constexpr uint64_t needed = 0x3000000, head_output = 0x1000000, footprint = 0x2f75000;

uint64_t random_values[4];
unsigned random_next;
bool rdrand_hook(uint64_t* v) {
  if (random_next >= 4) return false;
  *v = random_values[random_next++];
  return true;
}
arch::cpuid_result cpuid_hook(uint32_t leaf, uint32_t) {
  if (leaf == 0) return {1, 0, 0, 0};
  if (leaf == 1) return {0x600, 0, 1u << 30, 0};
  return {0, 0, 0, 0};
}
uint8_t in_hook(uint16_t port) { return port == 0x3fd ? 0x20 : 0; }

uint8_t* low_memory() {
  static uint8_t* low = static_cast<uint8_t*>(
      mmap(nullptr, 0x101000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  return low;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  static bootabi::boot_param_page page;
  memset(&page, 0, sizeof page);
  arch::host_reset();
  arch::host().cpuid = cpuid_hook;
  arch::host().rdrand = rdrand_hook;
  arch::host().in8 = in_hook;
  arch::host().low_memory = low_memory();
  arch::host().low_memory_size = 0x101000;
  active_boot_param_page = &page;
  port_access_install_native();
  serial_port_base = 0;
  five_level_enabled = 1;  // host addresses lie above 2^46
  heap_start = reinterpret_cast<uintptr_t>(bump_heap_area);
  heap_end = heap_start + bump_heap_size;
  heap_next = 0;
  heap_live_blocks = 0;

  for (uint64_t& v : random_values) v = in.take<uint64_t>();
  random_next = 0;
  // The count may claim more ranges than the page holds.
  page.memory_range_count = in.take<uint8_t>();
  unsigned ranges = in.take<uint8_t>() % 129;
  for (unsigned i = 0; i < ranges; ++i) {
    page.memory_ranges[i].range_base = in.take<uint64_t>() & ~0xfffull;
    page.memory_ranges[i].range_length = in.take<uint64_t>();
    page.memory_ranges[i].range_type = in.take<uint8_t>() % 3;
  }
  page.header_copy.initrd_base_low = in.take<uint32_t>();
  page.header_copy.initrd_size_low = in.take<uint32_t>();
  page.header_copy.extraction_footprint = footprint;

  // The rest is the command line. Root-pointer options would send the SRAT
  // reader to arbitrary physical addresses this host cannot stand in for.
  std::string line(reinterpret_cast<const char*>(in.p), in.left);
  line = line.substr(0, strnlen(line.c_str(), line.size()));
  for (size_t at; (at = line.find("acpi")) != std::string::npos;) line.erase(at, 4);
  static char* cmdline = static_cast<char*>(
      mmap(nullptr, 0x20000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  size_t n = line.size() < 0xffff ? line.size() : 0xffff;
  memcpy(cmdline, line.data(), n);
  cmdline[n] = '\0';
  uint64_t a = reinterpret_cast<uint64_t>(cmdline);
  page.header_copy.cmdline_address_low = static_cast<uint32_t>(a);
  page.cmdline_address_high = static_cast<uint32_t>(a >> 32);

  uint64_t output = head_output, vbase = 0x1000000;
  const uint64_t payload = head_output + footprint - 0x100000;
  load_address_randomize(reinterpret_cast<const uint8_t*>(payload), &output, needed, &vbase);

  if (output & 0x1fffff) __builtin_trap();
  if (vbase & 0x1fffff) __builtin_trap();
  if (output != head_output) {
    // A new slot lies wholly inside one usable range the loader listed.
    bool inside = false;
    unsigned listed = page.memory_range_count < 128 ? page.memory_range_count : 128;
    for (unsigned i = 0; i < listed; ++i) {
      const bootabi::memory_range_entry& r = page.memory_ranges[i];
      if (r.range_type != 1) continue;
      uint64_t end = r.range_base + r.range_length;
      if (end < r.range_base) end = ~0ull;
      if (output >= r.range_base && output + needed <= end && output + needed > output) inside = true;
    }
    if (!inside) __builtin_trap();
  }
  return 0;
}
