/*
 * Stands in for the hardware under the console: port reads and writes end up in one global
 * fake_machine, which logs them and passes them to a UART or the CRT controller. machine_reset
 * installs the hooks and clears all state, so it comes first in a test; page_set_cmdline follows
 * it, because the reset zeroes the page.
 */
#include "tests/unit/extract/fake_machine.h"

#include <string.h>

#include <algorithm>

namespace {

fake_machine the_machine;

uint8_t fake_read(uint16_t port) {
  fake_machine& m = the_machine;
  m.port_reads.push_back(port);
  uint16_t reg;
  if (fake_uart* u = m.uart_at(port, &reg)) {
    // Bit 0x80 of the line control register switches offsets 0 and 1 from data and interrupt
    // enable to the divisor latch.
    bool dlab = u->lcr & 0x80;
    switch (reg) {
      case 0: return dlab ? u->dll : 0;
      case 1: return dlab ? u->dlm : u->ier;
      case 3: return u->lcr;
      case 4: return u->mcr;
      // 0x60 means that both the holding register and the transmitter are empty.
      case 5: ++u->lsr_reads; return u->busy_forever ? 0x00 : 0x60;
      default: return 0;
    }
  }
  return 0xff;
}

void fake_write(uint8_t value, uint16_t port) {
  fake_machine& m = the_machine;
  m.port_writes.emplace_back(port, value);
  uint16_t reg;
  if (fake_uart* u = m.uart_at(port, &reg)) {
    bool dlab = u->lcr & 0x80;
    switch (reg) {
      case 0: if (dlab) u->dll = value; else u->sent.push_back(static_cast<char>(value)); break;
      case 1: if (dlab) u->dlm = value; else u->ier = value; break;
      case 2: u->fcr = value; break;
      case 3: u->lcr = value; break;
      case 4: u->mcr = value; break;
    }
    return;
  }
  if (port == m.crtc_port) m.crtc_selected = value;
  // A data write goes to the register chosen by the last index write, so the order of the two
  // matters.
  if (port == m.crtc_port + 1) m.crtc[m.crtc_selected] = value;
}

// Only the low byte is passed on, so a word write is logged as one byte write.
void fake_write_word(uint16_t value, uint16_t port) { fake_write(value & 0xff, port); }

}  // namespace

fake_machine& machine() { return the_machine; }

void machine_reset(bootabi::boot_param_page* page, std::vector<uint8_t>* text, unsigned rows,
                   unsigned columns) {
  the_machine = fake_machine{};
  // Indexing creates the entry. uart_at finds only ports present in the map; reads elsewhere
  // return 0xff.
  the_machine.uarts[0x3F8];
  the_machine.uarts[0x2F8];
  the_machine.uarts[0x2E8];
  arch::host_reset();
  // Low memory (BIOS data area, EBDA, ROM area) reads as zeros.
  static std::vector<uint8_t> low_memory(0x100000);
  std::fill(low_memory.begin(), low_memory.end(), 0);
  arch::host().low_memory = low_memory.data();
  arch::host().low_memory_size = low_memory.size();
  serial_port_base = 0;
  console_columns = console_rows = crtc_index_port = 0;
  text_buffer_address = 0;
  memset(page, 0, sizeof *page);
  active_boot_param_page = page;
  // The model sits behind the processor's port instructions, so the native
  // entries of the port table (installed by the main sequence too) reach it.
  arch::host().in8 = fake_read;
  arch::host().out8 = fake_write;
  arch::host().out16 = fake_write_word;
  port_access_install_native();
  if (text) {
    page->display_info.text_rows = static_cast<uint8_t>(rows);
    page->display_info.text_columns = static_cast<uint8_t>(columns);
    page->display_info.video_mode = 3;
    console_screen_setup_from_page();
    // Must follow the setup call, which sets the adapter's own address; otherwise the console
    // would write to 0xB8000 in the test process.
    text_buffer_address = reinterpret_cast<uint64_t>(text->data());
  }
}

// Splits the host pointer over two fields: 0x7f1234567890 is stored as low 0x34567890 and high
// 0x7f12.
void page_set_cmdline(bootabi::boot_param_page* page, const char* cmdline) {
  uint64_t a = reinterpret_cast<uint64_t>(cmdline);
  page->header_copy.cmdline_address_low = static_cast<uint32_t>(a);
  page->cmdline_address_high = static_cast<uint32_t>(a >> 32);
}
