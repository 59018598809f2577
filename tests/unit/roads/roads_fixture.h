// A small simulated PC for the boot-loader roads: 1 MiB of low memory, a
// boot parameters page, a command line, CPUID and RDRAND answers, and a
// serial line that records what the console prints.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/arch/arch.h"
#include "boot/extract/acpi.h"
#include "boot/extract/console.h"
#include "boot/extract/cpu_features.h"
#include "boot/extract/exceptions.h"
#include "boot/extract/heap.h"
#include "boot/extract/ident_map.h"
#include "boot/extract/image_layout.h"
#include "boot/extract/kaslr.h"
#include "boot/extract/paging_switch.h"
#include "boot/guest/sev_calls.h"
#include "boot/support/cmdline.h"
#include "tests/common/guarded_memory.h"

namespace roads {

struct machine_state {
  std::map<std::pair<uint32_t, uint32_t>, arch::cpuid_result> cpuid;
  std::vector<uint64_t> rdrand_values;  // handed out in order; empty: failure
  size_t rdrand_next = 0;
  std::string serial;
  std::vector<std::pair<uint16_t, uint8_t>> port_writes;
  std::vector<uint8_t> pit_bytes;  // what port 0x40 answers, in order
  size_t pit_next = 0;
};
machine_state& state();

class RoadsTest : public ::testing::Test {
 protected:
  static constexpr uint64_t low_size = 0x100000 + 0x1000;  // room for reads just past 1 MiB
  guarded_memory low{low_size};
  guarded_memory page_block{sizeof(bootabi::boot_param_page)};
  guarded_memory cmdline_block{0x1000};
  bootabi::boot_param_page* page = reinterpret_cast<bootabi::boot_param_page*>(page_block.data());

  void SetUp() override;
  void TearDown() override;

  void set_cmdline(const char* text);
  void cpuid_set(uint32_t leaf, uint32_t subleaf, arch::cpuid_result r) {
    state().cpuid[{leaf, subleaf}] = r;
  }
  uint8_t* low_at(uint64_t address) { return low.data() + address; }
  void serial_on() { serial_port_base = 0x3f8; }
  const std::string& serial() { return state().serial; }
  // Runs f and reports whether it reached the fatal halt.
  template <typename F>
  bool halts(F f) {
    try {
      f();
    } catch (const arch::halted&) {
      return true;
    }
    return false;
  }
};

// An independent model of the mixing of boot_random_u64 over the banner and the page,
// without any processor source.
uint64_t reference_hash(const bootabi::boot_param_page* page);
uint64_t reference_finish(uint64_t h);
// A RDRAND value that makes boot_random_u64() % n == k on this page.
uint64_t rdrand_value_for(const bootabi::boot_param_page* page, uint64_t n, uint64_t k);

}  // namespace roads
