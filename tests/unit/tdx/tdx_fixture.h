// A trust-domain guest on the host: the simulated module serves TDCALL, its
// hypervisor forwards port I/O to the early console's UART model, and the
// processor's own port instructions are counted as faults.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/unaccepted_memory.h"
#include "boot/guest/memory_accept.h"
#include "platform/tdmodule/sim_tdmodule.h"
#include "tests/common/guarded_memory.h"
#include "tests/unit/extract/fake_machine.h"

extern "C" uint64_t tdcall_register_probe(void* fn, uint64_t leaf, void* record,
                                          arch::tdcall_registers* after_and_rbp);

struct probe_registers {
  arch::tdcall_registers regs;
  uint64_t rbp;
};
inline constexpr uint64_t sentinel_rbx = 0xb0b0b0b0b0b0b003ull, sentinel_rbp = 0xb0b0b0b0b0b0b005ull,
                          sentinel_r12 = 0xb0b0b0b0b0b0b012ull;

// An unaccepted-memory table whose bitmap (whole words) ends right at a
// guard page; use() makes it the table in use.
struct guarded_table {
  guarded_table(uint32_t unit, uint64_t base, uint64_t bitmap_bytes)
      : memory(24 + (bitmap_bytes + 7) / 8 * 8) {
    t = reinterpret_cast<bootabi::unaccepted_memory_table*>(memory.data());
    *t = {1, unit, base, bitmap_bytes};
  }
  void set(uint64_t i) { t->pending_bits[i / 8] |= 1u << (i % 8); }
  bool bit(uint64_t i) const { return t->pending_bits[i / 8] >> (i % 8) & 1; }
  void use() { unaccepted_memory_table_ptr = memory.address(); }
  guarded_memory memory;
  bootabi::unaccepted_memory_table* t;
};

class td_guest : public ::testing::Test {
 public:
  static unsigned cpuid_tdx_queries;
  static unsigned native_port_accesses;

 protected:
  void SetUp() override;
  void TearDown() override;
  // CPUID leaf 0x21 answers with these 12 bytes (EBX, EDX, ECX).
  static void cpuid_vendor(const char* twelve);
  // Serial console on COM1, set up as the main sequence would.
  void serial_on();
  const std::string& serial() { return machine().uarts[0x3F8].sent; }

  bootabi::boot_param_page page{};
  std::unique_ptr<simtd::module> td;
};
