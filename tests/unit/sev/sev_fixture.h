// An encrypted guest on the simulated hypervisor: the processor's SEV
// evidence, a boot parameters page, guest memory for the blob and the CPUID
// page, page tables covering the GHCB page, and a serial line for the
// fatal messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/ghcb.h"
#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/guest/sev.h"
#include "platform/hypervisor/sim_hypervisor.h"
#include "tests/common/guarded_memory.h"

namespace sevtest {

inline constexpr uint32_t cbit = 47;
inline constexpr uint64_t mask47 = 1ull << cbit;

// What a run ended in.
struct outcome {
  bool halted = false;
  std::optional<simhv::termination> terminated;
  std::string serial;
};

class SevTest : public ::testing::Test {
 protected:
  simhv::hypervisor hv;
  guarded_memory page_block{sizeof(bootabi::boot_param_page)};
  bootabi::boot_param_page* page = reinterpret_cast<bootabi::boot_param_page*>(page_block.data());
  // Guest memory below 4 GiB: the blob, the CPUID page, data nodes.
  guarded_memory low{0x4000, {.align = 0, .below_4g = true}};
  guarded_memory tables{0x10000, {.align = 0x1000}};
  bool case_open = false;
 public:
  static std::string serial_text;

 protected:

  void SetUp() override;
  void TearDown() override;

  // What the guest did against the wire formats must be exactly this:
  // nothing, unless a case expects a violation. Checked when the next case
  // sets up (tests run many cases through SetUp) and at the end.
  std::vector<std::string> expected_violations;
  void violations_check();

  // The processor reports SEV with the encryption bit at `cbit`.
  void sev_processor(uint64_t status);
  // A blob at low+0 with a CPUID page at low+0x1000 holding the entries.
  bootabi::confidential_blob* blob() { return reinterpret_cast<bootabi::confidential_blob*>(low.data()); }
  bootabi::snp_cpuid_table* cpuid_page() {
    return reinterpret_cast<bootabi::snp_cpuid_table*>(low.data() + 0x1000);
  }
  void blob_make(uint32_t count);
  // A data node of type 7 at low+0x3000 naming the blob (or `address`).
  void blob_node(uint32_t address, uint32_t data_length = 4);
  // Page tables mapping the GHCB page (2 MiB around it), encrypted.
  void ghcb_mapped();
  uint64_t ghcb_entry();  // its 4 KiB entry, once split
  // The leaf entry of live_top_table's tables for the address, 0 if none.
  uint64_t identity_entry(uint64_t address);
  // The GHCB page private and validated, as at launch; its bytes scramble
  // when its state changes.
  void ghcb_private();

  // Runs f and records how it ended.
  template <typename F>
  outcome run(F f) {
    outcome o;
    serial_text.clear();
    try {
      f();
    } catch (const arch::halted&) {
      o.halted = true;
    }
    o.terminated = hv.terminated;
    o.serial = serial_text;
    return o;
  }
};

inline std::string hexs(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

inline simhv::termination reason(uint32_t set, uint32_t code) { return {set, code}; }

}  // namespace sevtest
