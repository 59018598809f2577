// Shared set-up of the firmware-stub tests: a fresh simulated firmware, the
// stub's state reset to what the image starts with, a small kernel proper
// packed the way the image carries one, and a runner that catches how the
// stub ended.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "platform/firmware/sim_firmware.h"

// How a run of the stub ended.
struct stub_outcome {
  enum kind { exited, kernel_entered, trapped, halted } how;
  uint64_t status = 0;     // exited
  uint64_t entry = 0;      // kernel_entered
  uint64_t page = 0;       // kernel_entered
  simfw::service trap{};   // trapped
};

// The test kernel proper: one loadable segment with a 64-bit field that the
// relocation table patches, so the delta of the virtual base shows.
struct test_kernel {
  static constexpr uint64_t entry_offset = 0x10;
  static constexpr uint64_t field_offset = 0x80;
  static constexpr uint64_t memory_size = 0x400000;  // kernel area of 4 MiB
  static constexpr uint64_t text_protect = 0x200000;
  std::vector<uint8_t> payload;
  bool corrupt = false;
};

void install_test_kernel(test_kernel& k);

class stub_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void make_firmware(const simfw::options& opts = simfw::options{});
  // A firmware of the given width, whatever this run's default.
  void make_firmware_of_width(bool is64) {
    simfw::options o;
    o.ia32 = !is64;
    make_firmware(o);
  }
  // On IA32: every fault the thunk's double saw is a test failure.
  void expect_no_thunk_faults();

  // Load options as UTF-16 text (no terminator).
  void set_cmdline(const std::string& text);
  stub_outcome run_pe_entry();
  stub_outcome run_handover(bootabi::boot_param_page* page);

  // Held allocations as "pages:<type>:<count>" / "pool:<type>", sorted.
  std::vector<std::string> held() const;

  std::unique_ptr<simfw::firmware> fw;
  test_kernel kernel;
};

void reset_stub_state();
std::vector<uint16_t> utf16(const std::string& text);
