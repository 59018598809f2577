// Leaving real mode: the loader's hook or CLI and NMI off, the A20 gate, the
// interrupt controllers masked, empty IDT, our GDT, and the far jump.
#include "boot/arch/arch.h"
#include "boot/setup/setup.h"

namespace {
constexpr uint16_t kbc_data = 0x60, kbc_status = 0x64;
constexpr unsigned a20_attempts = 255;
constexpr uint32_t a20_short_passes = 32, a20_long_passes = 0x200000;

struct __attribute__((packed)) table_register {
  uint16_t limit;
  uint32_t base;
};

// null, null, code 0x10, data 0x18, TSS 0x20.
const uint64_t setup_gdt[5] __attribute__((aligned(16))) = {
    0,
    0,
    0x00CF9B000000FFFFull,
    0x00CF93000000FFFFull,
    0x0000890010000067ull,
};

void a20_via_bios() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x2401;
  bios_int_trampoline(0x15, &r, nullptr);
}

void a20_via_kbc() {
  kbc_drain();
  port_out(0xD1, kbc_status);  // write output port
  kbc_drain();
  port_out(0xDF, kbc_data);  // output port value with A20 on
  kbc_drain();
  port_out(0xFF, kbc_status);  // pulse nothing
  kbc_drain();
}

void a20_via_port92() {
  uint8_t v = port_in(0x92);
  port_out(static_cast<uint8_t>((v & ~1) | 2), 0x92);
}
}  // namespace

int a20_probe(uint32_t passes) {
  uint32_t saved = far_read32(0, 0x200);
  uint32_t value = saved;
  int on = 0;
  while (passes--) {
    far_write32(0, 0x200, ++value);
    io_delay();
    if (far_read32(0xFFFF, 0x210) != value) {
      on = 1;
      break;
    }
  }
  far_write32(0, 0x200, saved);
  return on;
}

int kbc_drain() {
  unsigned ff_reads = 0;
  for (uint32_t pass = 0; pass < 100000; ++pass) {
    io_delay();
    uint8_t status = port_in(kbc_status);
    if (status == 0xFF) {
      if (++ff_reads == 32) return -1;  // nothing there
      status = 1;
    }
    if (status & 1) {
      io_delay();
      port_in(kbc_data);
      continue;
    }
    if (!(status & 2)) return 0;
  }
  return -1;
}

int a20_gate_open() {
  for (unsigned attempt = 0; attempt < a20_attempts; ++attempt) {
    if (a20_probe(a20_short_passes)) return 0;
    a20_via_bios();
    if (a20_probe(a20_short_passes)) return 0;
    bool controller = kbc_drain() == 0;
    if (a20_probe(a20_short_passes)) return 0;
    if (controller) {
      a20_via_kbc();
      if (a20_probe(a20_long_passes)) return 0;
    }
    a20_via_port92();
    if (a20_probe(a20_long_passes)) return 0;
  }
  return -1;
}

void pm_transition() {
  const bootabi::loader_header& h = rm_header();
  if (h.pm_switch_hook) {
    rm_far_call(h.pm_switch_hook);
  } else {
    arch::interrupts_off();
    port_out(0x80, 0x70);  // NMI off
    io_delay();
  }
  if (a20_gate_open()) {
    console_put_text("A20 gate not responding, unable to boot...\n");
    rm_halt();
  }
  port_out(0, 0xF0);  // coprocessor busy latch
  io_delay();
  port_out(0, 0xF1);  // coprocessor reset
  io_delay();
  port_out(0xFF, 0xA1);  // secondary controller: all masked
  io_delay();
  port_out(0xFB, 0x21);  // primary: all but the cascade
  io_delay();

  uint32_t seg_base = uint32_t(rm_setup_segment()) * 16;
  table_register idt = {0, 0};
  rm_load_idt(&idt);
  table_register gdt = {sizeof(setup_gdt) - 1, seg_base + rm_off(setup_gdt)};
  rm_load_gdt(&gdt);
  pm_far_jump(h.entry32_address, seg_base + rm_off(&rm_page()));
}
