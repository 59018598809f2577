// A fresh simulated PC with the setup's header loaded at 0x1f1 of its
// segment, as a loader leaves it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "boot/arch/arch.h"
#include "boot/setup/setup.h"
#include "platform/bios/fake_pc.h"

class SetupTest : public ::testing::Test {
 public:
  static constexpr uint32_t cmdline_linear = 0x20000;

  void SetUp() override {
    fakepc::pc_reset();
    bootabi::loader_header h{};
    h.display_mode_request = 0xFFFF;
    h.boot_sector_signature = 0xAA55;
    memcpy(h.header_magic, "HdrS", 4);
    h.protocol_revision = 0x020f;
    h.load_flag_bits = bootabi::load_flag_loaded_high | bootabi::load_flag_can_use_heap;
    h.setup_copy_size = 0x8000;
    h.entry32_address = 0x100000;
    h.heap_limit_offset = 0xFE00 - 0x200;
    header() = h;
    // The routines under test read the page's copy.
    rm_header() = h;
    rm_port_ops_install();
  }

  fakepc::machine& m() { return fakepc::pc(); }
  // The header as the loader left it in the setup segment.
  bootabi::loader_header& header() {
    return *reinterpret_cast<bootabi::loader_header*>(m().setup_bytes(bootabi::loader_header_file_offset));
  }
  bootabi::boot_param_page& page() { return rm_page(); }

  void set_cmdline(const std::string& s, uint32_t at = cmdline_linear) {
    m().write_text(at, s);
    rm_header().cmdline_address_low = at;
    header().cmdline_address_low = at;
  }
  std::string serial0() const { return fakepc::pc().uart[0].sent; }
};
