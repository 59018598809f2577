// A simulated PC for host tests of the real-mode setup: a scripted BIOS
// (handlers keyed by vector and AX, with a call log), far memory with an A20
// wrap switch, and port models for the keyboard controller, port 0x92, the
// UART and the VGA index/data registers.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/setup/rm_platform.h"

namespace fakepc {

using bios_handler = std::function<void(bios_call_registers&)>;

struct bios_call {
  uint8_t vector;
  bios_call_registers in;
  uint16_t ax() const { return static_cast<uint16_t>(in.eax); }
};

struct port_access {
  uint16_t port;
  uint16_t value;
  bool write;
  int width;
};

struct uart_model {
  uint8_t regs[8] = {};
  uint16_t divisor = 0;
  bool thr_never_empty = false;
  std::string sent;
};

struct kbc_model {
  bool present = true;
  bool opens_a20 = true;        // the output-port write really drives A20
  unsigned pending_output = 0;  // bytes waiting in the output buffer
  uint8_t last_command = 0;
};

struct vga_model {
  uint8_t crtc[256] = {};
  uint8_t crtc_index = 0;
  uint8_t gc[256] = {};
  uint8_t gc_index = 0;
  uint8_t attr[32] = {};
  uint8_t attr_index = 0;
  uint8_t misc = 0x67;  // colour: CRTC at 0x3D4
};

struct machine {
  std::vector<uint8_t> memory;  // 1 MiB + 64 KiB
  bool a20 = false;
  uint16_t setup_segment = 0x1000;
  uint16_t stack_pointer = 0xFFF0;
  uint16_t fs = 0, gs = 0;

  // BIOS
  std::map<uint64_t, bios_handler> handlers;
  std::vector<bios_call> calls;
  std::string teletype;  // what INT 10h AH=0Eh printed

  // ports
  std::vector<port_access> ports;
  std::map<uint16_t, uint8_t> port_values;  // plain latches for other ports
  uart_model uart[2];                       // 0x3F8 and 0x2F8
  kbc_model kbc;
  uint8_t port92 = 0;
  vga_model vga;

  // processor
  uint32_t eflags = 0x2;
  uint32_t eflags_fixed_mask = eflags_ac | eflags_id;  // bits that cannot flip (386)
  uint32_t cr0 = 0x10;
  bool fpu_present = true;

  // the end of real mode
  std::vector<uint32_t> far_calls;
  std::function<void()> hook_action;
  bool idt_loaded = false, gdt_loaded = false;
  uint16_t idt_limit = 0xFFFF, gdt_limit = 0;
  uint32_t idt_base = 0xFFFFFFFF, gdt_base = 0;

  uint32_t linear(uint16_t seg, uint32_t off) const;
  uint8_t& byte_at(uint32_t linear_address);
  uint8_t* setup_bytes(uint32_t off);  // setup segment offset to host pointer
  uint32_t read32(uint32_t linear_address);
  void write_bytes(uint32_t linear_address, const void* src, size_t n);
  void write_text(uint32_t linear_address, const std::string& s);  // with NUL

  // Scripting.
  void on(uint8_t vector, uint16_t ax, bios_handler h);    // exact AX
  void on_ah(uint8_t vector, uint8_t ah, bios_handler h);  // any AL
  std::vector<bios_call> calls_to(uint8_t vector, uint16_t ax) const;
  std::vector<bios_call> calls_to_ah(uint8_t vector, uint8_t ah) const;
  std::vector<port_access> writes_to(uint16_t port) const;
};

machine& pc();
// Fresh machine: zeroed memory, A20 off, no BIOS services but the teletype and
// an empty keyboard, an empty setup state.
void pc_reset();

// Offset of the setup's uninitialised data in the setup segment, and the end
// of image that follows from it.
inline constexpr uint16_t setup_state_offset = 0x4800;
uint16_t end_of_image();

// Thrown by pm_far_jump.
struct handed_over {
  uint32_t entry;
  uint32_t page;
};

// A VGA BIOS with text modes 3 and 7, fonts and the cursor, keeping the BIOS
// data area up to date. class 2 = VGA, 1 = EGA, 0 = CGA.
void install_vga_bios(int adapter_class = 2, uint8_t initial_mode = 3);

struct vesa_mode {
  uint16_t number;
  uint16_t attributes;
  uint16_t width, height;
  uint8_t bits_per_pixel;
  uint8_t memory_model;
  uint8_t planes = 1;
};
struct vesa_bios {
  uint16_t version = 0x0300;
  uint32_t capabilities = 0;
  uint16_t total_memory_64k = 256;
  std::vector<vesa_mode> modes;
  bool palette_switchable = false;
  uint8_t palette_bits = 8;
  bool edid = true;
  uint16_t current = 0;
};
// Adds the VESA services on top of install_vga_bios.
void install_vesa_bios(const vesa_bios& v);
vesa_bios& installed_vesa();

// Keys returned by INT 16h, in order, available from the first clock read on;
// the clock's seconds tick once every `reads_per_tick` reads.
void keyboard_script(const std::string& keys);
void clock_script(unsigned reads_per_tick);

}  // namespace fakepc
