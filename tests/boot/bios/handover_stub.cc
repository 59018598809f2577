// Reports, on COM1, what the real-mode setup handed to the 32-bit entry:
// registers, the page's fields, and the text screen; then leaves QEMU
// through isa-debug-exit.
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "tests/boot/bios/page_report.h"
#include "tests/boot/common/serial.h"

namespace {

// Packed because the offsets must match the memory stub_report is handed: idt_limit at 48 is
// followed directly by idt_base at 50, where natural alignment would move the base to 52.
struct handover_regs {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
  uint16_t cs, ds, ss, es;
  uint32_t eflags, cr0;
  uint16_t idt_limit;
  uint32_t idt_base;
  uint16_t pad;
  uint16_t tr;
} __attribute__((packed));

constexpr boot_test::serial_port com1;

// Stops at the terminator or after max characters, so an unterminated string still ends the line.
void kv_text(const char* key, const char* s, size_t max) {
  com1.put(key);
  com1.put_char('=');
  for (size_t i = 0; i < max && s[i]; ++i) com1.put_char(s[i]);
  com1.put_char('\n');
}

// The line wraps at 1 MiB when a word written below it shows up above it.
uint32_t a20_on() {
  // The two addresses differ only in bit 20, so with the line off both name the same cell.
  // Volatile keeps each store and reload real.
  volatile uint32_t* low = reinterpret_cast<volatile uint32_t*>(0x80000);
  volatile uint32_t* high = reinterpret_cast<volatile uint32_t*>(0x180000);
  uint32_t saved = *low, saved_high = *high;
  *low = 0x13572468;
  *high = 0x24681357;
  bool on = *low == 0x13572468;
  *low = saved;
  // With the line off, high is the low cell, which the line above has already restored.
  if (on) *high = saved_high;
  return on;
}

}  // namespace

extern "C" void stub_report(const handover_regs* r) {
  com1.put("\nstub=entered\n");
  com1.line_hex("eax", r->eax);
  com1.line_hex("ebx", r->ebx);
  com1.line_hex("ecx", r->ecx);
  com1.line_hex("edx", r->edx);
  com1.line_hex("esi", r->esi);
  com1.line_hex("edi", r->edi);
  com1.line_hex("ebp", r->ebp);
  com1.line_hex("esp", r->esp);
  com1.line_hex("cs", r->cs);
  com1.line_hex("ds", r->ds);
  com1.line_hex("ss", r->ss);
  com1.line_hex("es", r->es);
  // Bit 9 of EFLAGS is the interrupt flag: 0x202 prints 0x1, 0x2 prints 0x0.
  com1.line_hex("eflags_if", (r->eflags >> 9) & 1);
  com1.line_hex("cr0", r->cr0);
  com1.line_hex("idt_limit", r->idt_limit);
  com1.line_hex("tr", r->tr);
  // The second controller's mask goes in the high byte: 0xff there and 0xfb on the first print
  // 0xfffb.
  com1.line_hex("pic_masks", static_cast<uint32_t>(boot_test::port_in8(0xA1)) << 8 | boot_test::port_in8(0x21));

  const auto* page = reinterpret_cast<const bootabi::boot_param_page*>(static_cast<uintptr_t>(r->esi));
  page_report::fields(*page, com1);
  // A zero address means no command line, and then no cmdline key is printed.
  if (page->header_copy.cmdline_address_low)
    kv_text("cmdline", reinterpret_cast<const char*>(static_cast<uintptr_t>(page->header_copy.cmdline_address_low)),
            256);
  com1.line_hex("a20_on", a20_on());
  long text = page_report::text_offset(*page);
  if (text >= 0)
    page_report::screen(*page, reinterpret_cast<const volatile uint8_t*>(0xB0000 + text), com1);
  com1.put("stub=done\n");
  boot_test::port_out8(boot_test::debug_exit_port, 0x10);  // exit status 33
}
