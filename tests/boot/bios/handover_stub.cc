// Reports, on COM1, what the real-mode setup handed to the 32-bit entry:
// registers, the page's fields, and the text screen; then leaves QEMU
// through isa-debug-exit.
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_params.h"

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
  kv("nmi_masked", (inb(0x70) >> 7) & 1);
  kv("pic_masks", static_cast<uint32_t>(inb(0xA1)) << 8 | inb(0x21));

  const auto* page = reinterpret_cast<const bootabi::boot_param_page*>(static_cast<uintptr_t>(r->esi));
  const bootabi::loader_header& h = page->header_copy;
  kv("hdr_magic", *reinterpret_cast<const uint32_t*>(h.header_magic));
  kv("loader_kind", h.loader_kind);
  kv("load_flag_bits", h.load_flag_bits);
  kv("display_mode_request", h.display_mode_request);
  kv("cmdline_address", h.cmdline_address_low);
  if (h.cmdline_address_low)
    kv_text("cmdline", reinterpret_cast<const char*>(static_cast<uintptr_t>(h.cmdline_address_low)), 256);
  kv("extended_memory_kib", page->extended_memory_kib);
  kv("legacy_memory_kib", page->display_info.legacy_memory_kib);
  kv("memory_range_count", page->memory_range_count);
  for (unsigned i = 0; i < page->memory_range_count && i < 128; ++i) {
    const bootabi::memory_range_entry& e = page->memory_ranges[i];
    puts("memory_range=");
    hex(e.range_base);
    put(',');
    hex(e.range_length);
    put(',');
    hex(e.range_type);
    put('\n');
  }
  kv("keyboard_shift_state", page->keyboard_shift_state);
  kv("disk_record_count", page->disk_record_count);
  kv("disk_signature_count", page->disk_signature_count);
  for (unsigned i = 0; i < page->disk_record_count && i < 6; ++i) kv("disk_record_drive", page->disk_records[i].bytes[0]);
  kv("disk_signature0", page->disk_signatures[0]);
  const bootabi::display_info_block& d = page->display_info;
  kv("video_mode", d.video_mode);
  kv("display_type", d.display_type);
  kv("text_columns", d.text_columns);
  kv("text_rows", d.text_rows);
  kv("font_height", d.font_height);
  kv("cursor", static_cast<uint32_t>(d.cursor_row) << 8 | d.cursor_column);
  kv("fb_width", d.fb_width);
  kv("fb_height", d.fb_height);
  kv("fb_bits_per_pixel", d.fb_bits_per_pixel);
  kv("fb_base", d.fb_base_low);
  kv("fb_line_length", d.fb_line_length);
  kv("edid_0", *reinterpret_cast<const uint64_t*>(page->display_edid));
  kv("cpu_speed_eax", page->cpu_speed_bios_info[0]);

  // The text screen, row by row, trailing spaces dropped.
  if (d.display_type != bootabi::display_type_vesa_lfb && d.text_columns && d.text_rows) {
    const volatile uint8_t* text = reinterpret_cast<const volatile uint8_t*>(d.video_mode == 7 ? 0xB0000 : 0xB8000);
    for (unsigned y = 0; y < d.text_rows && y < 60; ++y) {
      char line[256];
      unsigned n = 0;
      for (unsigned x = 0; x < d.text_columns && x < 255; ++x) {
        char c = static_cast<char>(text[(y * d.text_columns + x) * 2]);
        line[n++] = (c >= 0x20 && c < 0x7F) ? c : ' ';
      }
      while (n && line[n - 1] == ' ') --n;
      line[n] = 0;
      puts("screen=");
      puts(line);
      put('\n');
    }
  }
  puts("stub=done\n");
  outb(0x10, 0xF4);  // exit status 33
}
