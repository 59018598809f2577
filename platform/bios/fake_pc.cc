/*
 * Simulates enough of a PC for the real-mode setup to run as an ordinary host program. One global
 * machine holds memory, port models and BIOS handlers. pc_reset replaces that machine and points
 * the arch host hooks at the port functions here, while the functions at the end route the setup's
 * interrupts, far memory accesses and processor state to the same machine. Port accesses and
 * interrupts are logged for later checks. The install and script functions act on the current
 * machine, so they must come after pc_reset.
 */
#include "platform/bios/fake_pc.h"

#include <string.h>

#include <deque>
#include <stdexcept>

#include "boot/arch/arch.h"
#include "boot/setup/setup.h"

namespace fakepc {
namespace {

machine* the_machine = nullptr;
std::deque<uint8_t> key_queue;
// clock_reads also gates the keyboard: the INT 16h poll reports no key while it is 0, and only the
// handler from clock_script raises it.
unsigned clock_reads_per_tick = 1, clock_reads = 0;
uint8_t clock_seconds = 0;
vesa_bios the_vesa;

// Bit 16 marks an exact-AX key, so the two kinds never collide: for vector 0x10, AX 0x0003 gives
// 0x1000010003 while AH 0x03 gives 0x1000000003.
uint64_t key_exact(uint8_t vector, uint16_t ax) { return (uint64_t(vector) << 32) | (1ull << 16) | ax; }
uint64_t key_ah(uint8_t vector, uint8_t ah) { return (uint64_t(vector) << 32) | ah; }

// Writes *reg only when a UART matches, so callers may use it only after a non-null result.
uart_model* uart_for(uint16_t port, unsigned* reg) {
  machine& m = pc();
  if (port >= 0x3F8 && port < 0x400) {
    *reg = port - 0x3F8;
    return &m.uart[0];
  }
  if (port >= 0x2F8 && port < 0x300) {
    *reg = port - 0x2F8;
    return &m.uart[1];
  }
  return nullptr;
}

uint8_t port_read(uint16_t port) {
  machine& m = pc();
  uint8_t v = 0;
  unsigned reg;
  if (uart_model* u = uart_for(port, &reg)) {
    // While bit 7 of the line control register is set, registers 0 and 1 reach the baud divisor
    // instead of data and interrupt enable.
    bool dlab = u->regs[3] & 0x80;
    // 0x60 says the transmitter is empty; a constant 0 lets a test drive the sender's timeout
    // path.
    if (reg == 5)
      v = u->thr_never_empty ? 0 : 0x60;
    else if (reg == 0 && dlab)
      v = static_cast<uint8_t>(u->divisor);
    else if (reg == 1 && dlab)
      v = static_cast<uint8_t>(u->divisor >> 8);
    else
      v = u->regs[reg];
  } else if (port == 0x64) {
    // A missing controller reads as 0xFF, like a bus nobody drives. Otherwise bit 0 stays set
    // until port 0x60 has been read pending_output times.
    v = m.kbc.present ? (m.kbc.pending_output ? 1 : 0) : 0xFF;
  } else if (port == 0x60) {
    if (m.kbc.pending_output) --m.kbc.pending_output;
  } else if (port == 0x92) {
    v = m.port92;
  } else if (port == 0x3CC) {
    v = m.vga.misc;
  } else if (port == 0x3D5 || port == 0x3B5) {
    v = m.vga.crtc[m.vga.crtc_index];
  } else if (port == 0x3CF) {
    v = m.vga.gc[m.vga.gc_index];
  } else if (port == 0x3C1) {
    v = m.vga.attr[m.vga.attr_index & 31];
  } else {
    // Unmodelled ports give back the last byte written, or 0 if there was none.
    auto it = m.port_values.find(port);
    v = it == m.port_values.end() ? 0 : it->second;
  }
  m.ports.push_back({port, v, false, 8});
  return v;
}

void port_write(uint8_t v, uint16_t port) {
  machine& m = pc();
  m.ports.push_back({port, v, true, 8});
  unsigned reg;
  if (uart_model* u = uart_for(port, &reg)) {
    bool dlab = u->regs[3] & 0x80;
    if (reg == 0 && dlab)
      u->divisor = static_cast<uint16_t>((u->divisor & 0xFF00) | v);
    else if (reg == 1 && dlab)
      u->divisor = static_cast<uint16_t>((u->divisor & 0xFF) | (v << 8));
    else if (reg == 0)
      u->sent += static_cast<char>(v);
    else
      u->regs[reg] = v;
  } else if (port == 0x64) {
    if (m.kbc.present) m.kbc.last_command = v;
  } else if (port == 0x60) {
    // Command 0xD1 announces a byte for the controller's output port, whose bit 1 gates A20. Any
    // byte to port 0x60 clears the command, so each 0xD1 covers one byte.
    if (m.kbc.present && m.kbc.last_command == 0xD1 && m.kbc.opens_a20) m.a20 = (v & 2) != 0;
    m.kbc.last_command = 0;
  } else if (port == 0x92) {
    m.port92 = v;
    m.a20 = (v & 2) != 0;
  } else if (port == 0x3C2) {
    m.vga.misc = v;
  } else if (port == 0x3D4 || port == 0x3B4) {
    m.vga.crtc_index = v;
  } else if (port == 0x3D5 || port == 0x3B5) {
    m.vga.crtc[m.vga.crtc_index] = v;
  } else if (port == 0x3CE) {
    m.vga.gc_index = v;
  } else if (port == 0x3CF) {
    m.vga.gc[m.vga.gc_index] = v;
  } else if (port == 0x3C0) {
    m.vga.attr_index = v;
  } else {
    m.port_values[port] = v;
  }
}

// An index/data pair goes out in one word, index in the low byte: 0x0C11 to port 0x3D4 stores 0x0C
// in CRTC register 0x11. Other ports are logged but change no model.
void port_write16(uint16_t v, uint16_t port) {
  machine& m = pc();
  m.ports.push_back({port, v, true, 16});
  if (port == 0x3D4 || port == 0x3B4) {
    m.vga.crtc_index = static_cast<uint8_t>(v);
    m.vga.crtc[m.vga.crtc_index] = static_cast<uint8_t>(v >> 8);
  } else if (port == 0x3CE) {
    m.vga.gc_index = static_cast<uint8_t>(v);
    m.vga.gc[m.vga.gc_index] = static_cast<uint8_t>(v >> 8);
  }
}

// All zeros means that the highest leaf is 0 and no vendor or feature is reported.
arch::cpuid_result no_cpuid(uint32_t, uint32_t) { return {0, 0, 0, 0}; }

}  // namespace

// With A20 off, bit 20 is dropped and addresses wrap at 1 MiB: FFFF:0010 is 0x100000 with A20 on
// and 0 with it off.
uint32_t machine::linear(uint16_t seg, uint32_t off) const {
  uint32_t l = uint32_t(seg) * 16 + off;
  return a20 ? l : (l & 0xFFFFF);
}

uint8_t& machine::byte_at(uint32_t l) {
  if (l >= memory.size()) throw std::out_of_range("fake memory");
  return memory[l];
}

// Goes straight to the segment without the A20 wrap. The pointer is good only until pc_reset frees
// the machine.
uint8_t* machine::setup_bytes(uint32_t off) {
  if (off >= 0x10000) throw std::out_of_range("setup segment offset");
  return &memory[uint32_t(setup_segment) * 16 + off];
}

uint32_t machine::read32(uint32_t l) {
  uint32_t v;
  memcpy(&v, &byte_at(l), 4);
  return v;
}

// Takes a linear address, so a caller with segment and offset must pass them through linear()
// first. The range is checked before the copy, so a refused write changes nothing.
void machine::write_bytes(uint32_t l, const void* src, size_t n) {
  if (l + n > memory.size()) throw std::out_of_range("fake memory");
  memcpy(&memory[l], src, n);
}

void machine::write_text(uint32_t l, const std::string& s) { write_bytes(l, s.c_str(), s.size() + 1); }

// Registering the same key again replaces the earlier handler.
void machine::on(uint8_t vector, uint16_t ax, bios_handler h) { handlers[key_exact(vector, ax)] = std::move(h); }
void machine::on_ah(uint8_t vector, uint8_t ah, bios_handler h) { handlers[key_ah(vector, ah)] = std::move(h); }

// The log keeps the registers as they were passed in, not the results, and includes calls that no
// handler answered.
std::vector<bios_call> machine::calls_to(uint8_t vector, uint16_t ax) const {
  std::vector<bios_call> r;
  for (const auto& c : calls)
    if (c.vector == vector && c.ax() == ax) r.push_back(c);
  return r;
}

std::vector<bios_call> machine::calls_to_ah(uint8_t vector, uint8_t ah) const {
  std::vector<bios_call> r;
  for (const auto& c : calls)
    if (c.vector == vector && (c.ax() >> 8) == ah) r.push_back(c);
  return r;
}

std::vector<port_access> machine::writes_to(uint16_t port) const {
  std::vector<port_access> r;
  for (const auto& p : ports)
    if (p.write && p.port == port) r.push_back(p);
  return r;
}

// Builds the machine on first use. The reference dies at the next pc_reset, so don't hold it
// across one.
machine& pc() {
  if (!the_machine) pc_reset();
  return *the_machine;
}

// Rounds up to a 16-byte paragraph: a state of 0x123 bytes would end at 0x4923 and give 0x4930.
uint16_t end_of_image() {
  return static_cast<uint16_t>((setup_state_offset + sizeof(setup_state) + 15) & ~15u);
}

void pc_reset() {
  delete the_machine;
  the_machine = new machine;
  machine& m = *the_machine;
  // 0x110000 bytes cover the highest real-mode address, FFFF:FFFF, which is 0x10FFEF with A20 on.
  m.memory.assign(0x110000, 0);
  key_queue.clear();
  clock_reads_per_tick = 1;
  clock_reads = 0;
  clock_seconds = 0;
  the_vesa = vesa_bios{};

  arch::host_reset();
  arch::host().in8 = port_read;
  arch::host().out8 = port_write;
  arch::host().out16 = port_write16;
  arch::host().cpuid = no_cpuid;

  m.on_ah(0x10, 0x0E, [](bios_call_registers& r) { pc().teletype += static_cast<char>(r.eax & 0xFF); });
  // No key pending: zero flag set.
  // Scripted keys arrive once the clock has been read, after any discard.
  m.on_ah(0x16, 0x01, [](bios_call_registers& r) {
    if (key_queue.empty() || clock_reads == 0) {
      r.eflags |= eflags_zero;
    } else {
      r.eflags &= ~eflags_zero;
      // The poll only peeks; the key stays queued until AH=00h takes it. AH is 0 here, as the
      // script holds characters without scan codes.
      r.eax = key_queue.front();
    }
  });
  m.on_ah(0x16, 0x00, [](bios_call_registers& r) {
    // A real BIOS would wait for a key; here that wait could never end, so the test fails at once.
    if (key_queue.empty()) throw std::runtime_error("keyboard read with no key left");
    r.eax = key_queue.front();
    key_queue.pop_front();
  });
}

void keyboard_script(const std::string& keys) {
  for (char c : keys) key_queue.push_back(static_cast<uint8_t>(c));
}

void clock_script(unsigned reads_per_tick) {
  // The value is used as a modulus, so 0 is raised to 1.
  clock_reads_per_tick = reads_per_tick ? reads_per_tick : 1;
  pc().on_ah(0x1A, 0x02, [](bios_call_registers& r) {
    // The count rises before the test: with 3 reads per tick, the first two reads give second 0
    // and the third gives 1.
    if (++clock_reads % clock_reads_per_tick == 0) clock_seconds = static_cast<uint8_t>((clock_seconds + 1) % 60);
    // DH carries the seconds in BCD, so 37 becomes 0x3700. Hours and minutes in CX are left as the
    // caller had them.
    r.edx = static_cast<uint32_t>(((clock_seconds / 10) << 12 | (clock_seconds % 10) << 8));
    r.eflags &= ~eflags_carry;
  });
}

// --- VGA BIOS ------------------------------------------------------------------
namespace {
// State shared by the INT 10h handlers. pending_lines holds a scan-line choice that takes effect
// at the next mode set.
struct vga_bios_state {
  int adapter_class = 2;
  uint8_t mode = 3;
  unsigned scan_lines = 400, pending_lines = 0, char_height = 16;
  uint8_t cursor_start = 6, cursor_end = 7;
};
vga_bios_state vga_state;

// Publishes the state in the BIOS data area, so it must run after each change of mode, scan lines
// or font. Rows follow from the division: 400/16 and 350/14 give 25, 400/8 gives 50, and 350/8
// gives 43. The byte at 0x484 holds rows minus one.
void bda_update() {
  machine& m = pc();
  vga_state.scan_lines = vga_state.scan_lines ? vga_state.scan_lines : 400;
  unsigned rows = vga_state.scan_lines / vga_state.char_height;
  if (vga_state.adapter_class == 0) rows = 25;
  m.memory[0x449] = vga_state.mode;
  m.memory[0x44A] = 80;
  m.memory[0x44B] = 0;
  m.memory[0x484] = static_cast<uint8_t>(rows - 1);
  m.memory[0x485] = static_cast<uint8_t>(vga_state.char_height);
  m.memory[0x486] = 0;
}

void font_load(unsigned height) {
  vga_state.char_height = height;
  bda_update();
}
}  // namespace

void install_vga_bios(int adapter_class, uint8_t initial_mode) {
  machine& m = pc();
  vga_state = vga_bios_state{};
  vga_state.adapter_class = adapter_class;
  vga_state.mode = initial_mode;
  // Bit 0 of the miscellaneous register is clear for a monochrome adapter, which puts the CRTC at
  // 0x3B4 instead of 0x3D4.
  if (initial_mode == 7) m.vga.misc = 0x66;
  bda_update();
  m.on_ah(0x10, 0x00, [](bios_call_registers& r) {
    // Bit 7 of AL only asks the BIOS not to clear the screen, so 0x83 still selects mode 3.
    uint8_t mode = r.eax & 0x7F;
    if (mode != 3 && mode != 7 && mode != 2) return;  // only text modes exist here
    vga_state.mode = mode;
    // A pending choice is spent on one mode set: after 350 lines were requested, the next set gets
    // 350 lines with a 14-line font, and the one after it gets 400 with 16.
    vga_state.scan_lines = vga_state.pending_lines ? vga_state.pending_lines : 400;
    vga_state.pending_lines = 0;
    vga_state.char_height = vga_state.scan_lines == 350 ? 14 : 16;
    pc().memory[0x450] = pc().memory[0x451] = 0;
    bda_update();
  });
  m.on_ah(0x10, 0x0F, [](bios_call_registers& r) {
    r.eax = (80u << 8) | vga_state.mode;
    r.ebx &= 0xFF;
  });
  m.on_ah(0x10, 0x03, [](bios_call_registers& r) {
    // The position is kept only in the BIOS data area, column at 0x450 and row at 0x451, so code
    // that writes there directly moves this cursor too.
    r.edx = static_cast<uint32_t>(pc().memory[0x451] << 8 | pc().memory[0x450]);
    r.ecx = static_cast<uint32_t>(vga_state.cursor_start << 8 | vga_state.cursor_end);
  });
  m.on_ah(0x10, 0x02, [](bios_call_registers& r) {
    pc().memory[0x450] = static_cast<uint8_t>(r.edx);
    pc().memory[0x451] = static_cast<uint8_t>(r.edx >> 8);
  });
  m.on_ah(0x10, 0x01, [](bios_call_registers& r) {
    vga_state.cursor_start = static_cast<uint8_t>(r.ecx >> 8);
    vga_state.cursor_end = static_cast<uint8_t>(r.ecx);
  });
  m.on(0x10, 0x1200, [](bios_call_registers& r) {
    uint8_t bl = static_cast<uint8_t>(r.ebx);
    // On a CGA, BL stays 0x10, which tells the caller that the function does not exist.
    if (bl == 0x10 && vga_state.adapter_class >= 1) r.ebx = 0x0003;  // colour, 256 KiB
  });
  m.on(0x10, 0x1201, [](bios_call_registers& r) {
    if ((r.ebx & 0xFF) == 0x30) vga_state.pending_lines = 350;
  });
  m.on(0x10, 0x1A00, [](bios_call_registers& r) {
    // Only a VGA puts 0x1A in AL; for the other classes AX stays 0x1A00, so the caller sees no
    // support.
    if (vga_state.adapter_class == 2) {
      r.eax = 0x1A;
      r.ebx = 0x08;
    }
  });
  m.on(0x10, 0x1112, [](bios_call_registers&) { font_load(8); });
  m.on(0x10, 0x1111, [](bios_call_registers&) { font_load(14); });
}

// --- VESA BIOS -----------------------------------------------------------------
namespace {
constexpr uint32_t vesa_list_linear = 0xC0100;  // C000:0100

// AL 0x4F means the function is supported and AH 0 that it succeeded; 0x014F below means supported
// but failed.
void ok(bios_call_registers& r) { r.eax = 0x004F; }
}  // namespace

vesa_bios& installed_vesa() { return the_vesa; }

// The mode numbers are copied into memory once, ended by 0xFFFF, whereas the handlers read
// the_vesa at each call. Changing modes through installed_vesa() therefore leaves the list in
// memory as it was.
void install_vesa_bios(const vesa_bios& v) {
  machine& m = pc();
  the_vesa = v;
  std::vector<uint16_t> list;
  for (const auto& mode : v.modes) list.push_back(mode.number);
  list.push_back(0xFFFF);
  m.write_bytes(vesa_list_linear, list.data(), list.size() * 2);

  m.on(0x10, 0x4F00, [](bios_call_registers& r) {
    uint8_t info[256] = {};
    memcpy(info, "VESA", 4);
    memcpy(info + 4, &the_vesa.version, 2);
    memcpy(info + 0x0A, &the_vesa.capabilities, 4);
    // Splits 0xC0100 into C010:0000, the same byte as C000:0100.
    uint16_t off = vesa_list_linear & 0xF, seg = static_cast<uint16_t>(vesa_list_linear >> 4);
    memcpy(info + 0x0E, &off, 2);
    memcpy(info + 0x10, &seg, 2);
    memcpy(info + 0x12, &the_vesa.total_memory_64k, 2);
    pc().write_bytes(pc().linear(r.es, r.edi & 0xFFFF), info, sizeof(info));
    ok(r);
  });
  m.on(0x10, 0x4F01, [](bios_call_registers& r) {
    for (const auto& mode : the_vesa.modes) {
      // The mask drops flag bits such as 0x4000, the linear framebuffer request, before comparing
      // mode numbers.
      if (mode.number != (r.ecx & 0x1FF)) continue;
      uint8_t mi[256] = {};
      memcpy(mi, &mode.attributes, 2);
      // Bits are rounded up to whole bytes, so 800 pixels at 15 bits take 1600 bytes a line.
      uint16_t pitch = static_cast<uint16_t>(mode.width * ((mode.bits_per_pixel + 7) / 8));
      memcpy(mi + 0x10, &pitch, 2);
      memcpy(mi + 0x12, &mode.width, 2);
      memcpy(mi + 0x14, &mode.height, 2);
      mi[0x18] = mode.planes;
      mi[0x19] = mode.bits_per_pixel;
      mi[0x1B] = mode.memory_model;
      mi[0x1D] = 3;
      if (mode.bits_per_pixel == 32) {
        // Pairs of size and position for red, green, blue and reserved: red is 8 bits at bit 16,
        // blue 8 bits at bit 0.
        const uint8_t masks[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        memcpy(mi + 0x1F, masks, 8);
      }
      uint32_t fb = 0xFD000000;
      memcpy(mi + 0x28, &fb, 4);
      pc().write_bytes(pc().linear(r.es, r.edi & 0xFFFF), mi, sizeof(mi));
      ok(r);
      return;
    }
    r.eax = 0x014F;
  });
  m.on(0x10, 0x4F02, [](bios_call_registers& r) {
    for (const auto& mode : the_vesa.modes)
      if (mode.number == (r.ebx & 0x1FF)) {
        // Keeps the flag bits too: a request for 0x4118 matches mode 0x118 and is stored as
        // 0x4118.
        the_vesa.current = static_cast<uint16_t>(r.ebx);
        ok(r);
        return;
      }
    r.eax = 0x014F;
  });
  m.on(0x10, 0x4F08, [](bios_call_registers& r) {
    // Returning without ok() leaves AX at 0x4F08, which the caller sees as an unsupported
    // function.
    if (!the_vesa.palette_switchable) return;
    r.ebx = static_cast<uint32_t>(the_vesa.palette_bits << 8);
    ok(r);
  });
  m.on(0x10, 0x4F0A, [](bios_call_registers& r) {
    r.es = 0xC000;
    r.edi = 0x1234;
    ok(r);
  });
  m.on(0x10, 0x4F15, [](bios_call_registers& r) {
    if (!the_vesa.edid) return;
    if ((r.ebx & 0xFF) == 1) {
      uint8_t block[128];
      // Each byte holds its own index, so a shifted or shortened copy shows up.
      for (int i = 0; i < 128; ++i) block[i] = static_cast<uint8_t>(i);
      pc().write_bytes(pc().linear(r.es, r.edi & 0xFFFF), block, sizeof(block));
    }
    ok(r);
  });
}

}  // namespace fakepc

// --- the setup's platform interface on the simulated PC ----------------------------
using fakepc::pc;

// The call is logged before its handler runs, so it is recorded even if the handler throws. The
// handler works on a copy, which lets in and out be the same object. An exact-AX handler wins over
// one for AH alone, and with neither the registers come back unchanged.
void bios_int_trampoline(uint8_t vector, const bios_call_registers* in, bios_call_registers* out) {
  fakepc::machine& m = pc();
  m.calls.push_back({vector, *in});
  bios_call_registers r = *in;
  uint16_t ax = static_cast<uint16_t>(in->eax);
  auto it = m.handlers.find((uint64_t(vector) << 32) | (1ull << 16) | ax);
  if (it == m.handlers.end()) it = m.handlers.find((uint64_t(vector) << 32) | (ax >> 8));
  if (it != m.handlers.end()) it->second(r);
  if (out) *out = r;
}

uint8_t far_read8(uint16_t seg, uint16_t off) { return pc().byte_at(pc().linear(seg, off)); }
// Goes byte by byte so that the offset wraps inside the segment: a word at offset 0xFFFF takes its
// high byte from offset 0.
uint16_t far_read16(uint16_t seg, uint16_t off) {
  return static_cast<uint16_t>(far_read8(seg, off) | far_read8(seg, static_cast<uint16_t>(off + 1)) << 8);
}
uint32_t far_read32(uint16_t seg, uint16_t off) {
  return far_read16(seg, off) | uint32_t(far_read16(seg, static_cast<uint16_t>(off + 2))) << 16;
}
void far_write8(uint16_t seg, uint16_t off, uint8_t value) { pc().byte_at(pc().linear(seg, off)) = value; }
void far_write16(uint16_t seg, uint16_t off, uint16_t value) {
  far_write8(seg, off, static_cast<uint8_t>(value));
  far_write8(seg, static_cast<uint16_t>(off + 1), static_cast<uint8_t>(value >> 8));
}
void far_write32(uint16_t seg, uint16_t off, uint32_t value) {
  far_write16(seg, off, static_cast<uint16_t>(value));
  far_write16(seg, static_cast<uint16_t>(off + 2), static_cast<uint16_t>(value >> 16));
}

uint16_t rm_setup_segment() { return pc().setup_segment; }
uint16_t rm_fs() { return pc().fs; }
uint16_t rm_gs() { return pc().gs; }
uint16_t rm_stack_pointer() { return pc().stack_pointer; }
uint16_t rm_end_of_image() { return fakepc::end_of_image(); }
void* rm_ptr(uint32_t off) { return pc().setup_bytes(off); }
// The inverse of rm_ptr; p must point into the setup segment, or the result is meaningless.
uint16_t rm_off(const void* p) {
  const uint8_t* base = pc().setup_bytes(0);
  return static_cast<uint16_t>(static_cast<const uint8_t*>(p) - base);
}
// The state lies in the simulated memory itself, so pc_reset zeroes it and rm_off works on its
// fields.
setup_state& rm_state() { return *reinterpret_cast<setup_state*>(pc().setup_bytes(fakepc::setup_state_offset)); }

uint32_t rm_eflags_read() { return pc().eflags; }
// Bits in the fixed mask keep their old value. With AC and ID masked, a test that flips them reads
// no change and concludes that it runs on a 386.
void rm_eflags_write(uint32_t value) {
  fakepc::machine& m = pc();
  m.eflags = (value & ~m.eflags_fixed_mask) | (m.eflags & m.eflags_fixed_mask);
}
uint32_t rm_cr0_read() { return pc().cr0; }
void rm_cr0_write(uint32_t value) { pc().cr0 = value; }
void rm_fpu_init_store(uint16_t* status, uint16_t* control) {
  if (!pc().fpu_present) return;  // nothing answers: the preset words stay
  *status = 0;
  *control = 0x037F;
}

void rm_far_call(uint32_t far_pointer) {
  pc().far_calls.push_back(far_pointer);
  // The hook stands in for the called code and runs after the call is logged.
  if (pc().hook_action) pc().hook_action();
}
// The image is a 16-bit limit followed by a 32-bit base at offset 2, hence the copies instead of a
// struct.
void rm_load_idt(const void* image6) {
  memcpy(&pc().idt_limit, image6, 2);
  memcpy(&pc().idt_base, static_cast<const uint8_t*>(image6) + 2, 4);
  pc().idt_loaded = true;
}
void rm_load_gdt(const void* image6) {
  memcpy(&pc().gdt_limit, image6, 2);
  memcpy(&pc().gdt_base, static_cast<const uint8_t*>(image6) + 2, 4);
  pc().gdt_loaded = true;
}
// The real jump never returns, so throwing unwinds the setup and gives the test both arguments.
void pm_far_jump(uint32_t entry, uint32_t page_linear) { throw fakepc::handed_over{entry, page_linear}; }
