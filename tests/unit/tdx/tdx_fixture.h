// A trust-domain guest on the host: the simulated module serves TDCALL, its
// hypervisor forwards port I/O to the early console's UART model, and the
// processor's own port instructions are counted as faults.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/abi/boot_params.h"
#include "platform/tdmodule/sim_tdmodule.h"
#include "tests/unit/extract/fake_machine.h"

extern "C" uint64_t tdcall_register_probe(void* fn, uint64_t leaf, void* record,
                                          arch::tdcall_registers* after_and_rbp);

struct probe_registers {
  arch::tdcall_registers regs;
  uint64_t rbp;
};
inline constexpr uint64_t sentinel_rbx = 0xb0b0b0b0b0b0b003ull, sentinel_rbp = 0xb0b0b0b0b0b0b005ull,
                          sentinel_r12 = 0xb0b0b0b0b0b0b012ull;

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
