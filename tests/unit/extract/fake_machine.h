// A register-level 8250 model and a CRT controller behind the console's
// port table, plus a host text buffer, for the early-console tests.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/arch/host/arch_host.h"
#include "boot/extract/console.h"
#include "boot/support/cmdline.h"

struct fake_uart {
  uint8_t lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0;
  std::string sent;
  bool busy_forever = false;
  unsigned lsr_reads = 0;
  uint16_t divisor() const { return static_cast<uint16_t>(dlm << 8 | dll); }
};

struct fake_machine {
  std::map<uint16_t, fake_uart> uarts;  // keyed by base port
  std::vector<std::pair<uint16_t, uint8_t>> port_writes;
  std::vector<uint16_t> port_reads;
  std::map<uint8_t, uint8_t> crtc;      // CRT controller registers by index
  uint8_t crtc_selected = 0;
  uint16_t crtc_port = 0x3D4;

  fake_uart* uart_at(uint16_t port, uint16_t* reg) {
    for (auto& [base, u] : uarts)
      if (port >= base && port < base + 8) {
        *reg = port - base;
        return &u;
      }
    return nullptr;
  }
};

fake_machine& machine();

// Resets all console state and installs the model; the page gets a screen
// of the given geometry backed by `text` (2 bytes per cell).
void machine_reset(bootabi::boot_param_page* page, std::vector<uint8_t>* text = nullptr,
                   unsigned rows = 0, unsigned columns = 0);

// Points the page's command line at `cmdline` (must outlive the test).
void page_set_cmdline(bootabi::boot_param_page* page, const char* cmdline);

// Runs a callable expected to reach the fatal halt; returns true if it did.
template <typename F>
bool halts(F&& f) {
  try {
    f();
  } catch (const arch::halted&) {
    return true;
  }
  return false;
}
