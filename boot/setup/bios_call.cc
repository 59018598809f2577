// Register images for BIOS calls, and the port operations of the setup.
#include "boot/arch/arch.h"
#include "boot/setup/setup.h"

void bios_regblock_reset(bios_call_registers* r) {
  uint8_t* p = reinterpret_cast<uint8_t*>(r);
  for (unsigned i = 0; i < sizeof(*r); ++i) p[i] = 0;
  // Services report failure by leaving the carry set.
  r->eflags = eflags_carry;
  r->ds = r->es = rm_setup_segment();
  r->fs = rm_fs();
  r->gs = rm_gs();
}

uint8_t rm_port_read_byte(uint16_t port) { return arch::port_in8(port); }
void rm_port_write_byte(uint8_t value, uint16_t port) { arch::port_out8(value, port); }
void rm_port_write_word(uint16_t value, uint16_t port) { arch::port_out16(value, port); }

void rm_port_ops_install() {
  rm_port_ops& ops = rm_state().ports;
  ops.read_byte = rm_port_read_byte;
  ops.write_byte = rm_port_write_byte;
  ops.write_word = rm_port_write_word;
}

uint8_t port_in(uint16_t port) { return rm_state().ports.read_byte(port); }
void port_out(uint8_t value, uint16_t port) { rm_state().ports.write_byte(value, port); }
void io_delay() { port_out(0, 0x80); }
