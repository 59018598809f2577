// Memory size from the BIOS: the E820 map, the E801 size and the 88h size;
// and the refusal of a kernel proper that the map has no room for.
#include "boot/setup/setup.h"
#include "boot/support/memory_reach.h"

namespace {
// Collects three BIOS views of memory into the boot page, all through interrupt 15h. The probes
// are independent: when one gives up, the next still runs.
constexpr uint32_t smap = 0x534D4150;

void e820_collect() {
  setup_state& st = rm_state();
  bootabi::boot_param_page& page = st.page;
  unsigned count = 0;
  uint32_t next = 0;
  bios_call_registers in, out;
  bios_regblock_reset(&in);
  do {
    in.eax = 0xE820;
    in.ebx = next;
    in.ecx = sizeof(st.e820_buffer);
    in.edx = smap;
    in.edi = rm_off(st.e820_buffer);
    bios_int_trampoline(0x15, &in, &out);
    if (out.eflags & eflags_carry) break;
    // An answer without the signature discards the whole map, while the carry flag above ends the
    // list and keeps the entries read so far.
    if (out.eax != smap) {
      count = 0;
      break;
    }
    block_copy(&page.memory_ranges[count], st.e820_buffer, sizeof(st.e820_buffer));
    ++count;
    next = out.ebx;
  } while (next != 0 && count < bootabi::memory_ranges_in_page);
  page.memory_range_count = static_cast<uint8_t>(count);
}

void e801_collect() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0xE801;
  bios_int_trampoline(0x15, &r, &r);
  if (r.eflags & eflags_carry) return;
  uint16_t ax = reg_x(r.eax), bx = reg_x(r.ebx);
  // Configured memory (CX/DX) wins over extended memory (AX/BX).
  if (reg_x(r.ecx) || reg_x(r.edx)) {
    ax = reg_x(r.ecx);
    bx = reg_x(r.edx);
  }
  if (ax > 0x3C00) return;
  // AX counts KiB from 1 to 16 MiB, BX 64 KiB blocks above that. BX counts only if AX is full:
  // 0x3C00 with BX = 0x100 gives 0x7C00 KiB.
  rm_page().extended_memory_kib = ax == 0x3C00 ? 0x3C00u + (uint32_t(bx) << 6) : ax;
}

void legacy_size_collect() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x8800;
  bios_int_trampoline(0x15, &r, &r);
  rm_page().display_info.legacy_memory_kib = reg_x(r.eax);
}

// "0x" and the digits of a value that may pass 4 GiB.
void hex_text(char* buffer, uint64_t v) {
  uint32_t high = static_cast<uint32_t>(v >> 32);
  if (high)
    rm_format_to_buffer(buffer + rm_format_to_buffer(buffer, "0x%x", high), "%08x", static_cast<uint32_t>(v));
  else
    rm_format_to_buffer(buffer, "0x%x", static_cast<uint32_t>(v));
}
}  // namespace

void memory_size_collect() {
  e820_collect();
  e801_collect();
  legacy_size_collect();
}

// The head unpacks the kernel proper at O and first moves the image to the
// top of [O, O + extraction_footprint); without usable memory over all of it
// the head can only halt without a word (it has no console), so say it here.
// The head's map reaches 4 GiB. Without an E820 map there is nothing to go by.
void kernel_memory_check() {
  const bootabi::boot_param_page& page = rm_page();
  if (page.memory_range_count == 0) return;
  const bootabi::loader_header& h = page.header_copy;
  uint64_t from = kernel_output_address(h.entry32_address, h.load_alignment);
  uint64_t to = from + h.extraction_footprint;
  uint64_t reach = usable_memory_reach(page.memory_ranges, page.memory_range_count, from);
  constexpr uint64_t head_map_end = uint64_t(1) << 32;
  if (reach > head_map_end) reach = head_map_end;
  if (reach >= to) return;
  char from_text[20], to_text[20], reach_text[20];
  hex_text(from_text, from);
  hex_text(to_text, to);
  hex_text(reach_text, reach);
  console_format_print("The kernel needs 0x%x bytes of memory from %s to %s,\n"
                       "but usable memory there ends at %s: not enough memory to boot.\n",
                       h.extraction_footprint, from_text, to_text, reach_text);
  rm_halt();
}
