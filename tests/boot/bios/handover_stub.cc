// Reports, on COM1, what the real-mode setup handed to the 32-bit entry:
// registers, the page's fields, and the text screen; then leaves QEMU
// through isa-debug-exit.
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_params.h"
#include "tests/boot/bios/page_report.h"

namespace {

struct handover_regs {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
  uint16_t cs, ds, ss, es;
  uint32_t eflags, cr0;
  uint16_t idt_limit;
  uint32_t idt_base;
  uint16_t pad;
  uint16_t tr;
} __attribute__((packed));

inline void outb(uint8_t v, uint16_t port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void put(char c) {
  for (int i = 0; i < 100000 && !(inb(0x3FD) & 0x20); ++i) {
  }
  outb(static_cast<uint8_t>(c), 0x3F8);
}
void puts(const char* s) {
  while (*s) put(*s++);
}
void hex(uint64_t v) {
  puts("0x");
  char buf[17];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) put(buf[--n]);
}
void kv(const char* key, uint64_t v) {
  puts(key);
  put('=');
  hex(v);
  put('\n');
}
void kv_text(const char* key, const char* s, size_t max) {
  puts(key);
  put('=');
  for (size_t i = 0; i < max && s[i]; ++i) put(s[i]);
  put('\n');
}

struct serial_out {
  void put(char c) { ::put(c); }
  void puts(const char* s) { ::puts(s); }
  void hex(uint64_t v) { ::hex(v); }
  void kv(const char* key, uint64_t v) { ::kv(key, v); }
};

// The line wraps at 1 MiB when a word written below it shows up above it.
uint32_t a20_on() {
  volatile uint32_t* low = reinterpret_cast<volatile uint32_t*>(0x80000);
  volatile uint32_t* high = reinterpret_cast<volatile uint32_t*>(0x180000);
  uint32_t saved = *low, saved_high = *high;
  *low = 0x13572468;
  *high = 0x24681357;
  bool on = *low == 0x13572468;
  *low = saved;
  if (on) *high = saved_high;
  return on;
}

}  // namespace

extern "C" void stub_report(const handover_regs* r) {
  puts("\nstub=entered\n");
  kv("eax", r->eax);
  kv("ebx", r->ebx);
  kv("ecx", r->ecx);
  kv("edx", r->edx);
  kv("esi", r->esi);
  kv("edi", r->edi);
  kv("ebp", r->ebp);
  kv("esp", r->esp);
  kv("cs", r->cs);
  kv("ds", r->ds);
  kv("ss", r->ss);
  kv("es", r->es);
  kv("eflags_if", (r->eflags >> 9) & 1);
  kv("cr0", r->cr0);
  kv("idt_limit", r->idt_limit);
  kv("tr", r->tr);
  kv("pic_masks", static_cast<uint32_t>(inb(0xA1)) << 8 | inb(0x21));

  const auto* page = reinterpret_cast<const bootabi::boot_param_page*>(static_cast<uintptr_t>(r->esi));
  serial_out out;
  page_report::fields(*page, out);
  if (page->header_copy.cmdline_address_low)
    kv_text("cmdline", reinterpret_cast<const char*>(static_cast<uintptr_t>(page->header_copy.cmdline_address_low)),
            256);
  kv("a20_on", a20_on());
  long text = page_report::text_offset(*page);
  if (text >= 0)
    page_report::screen(*page, reinterpret_cast<const volatile uint8_t*>(0xB0000 + text), out);
  puts("stub=done\n");
  outb(0x10, 0xF4);  // exit status 33
}
