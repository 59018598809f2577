// The setup's main sequence: header copy, console, processor check, BIOS
// probes, video, and the switch to protected mode.
#include "boot/setup/setup.h"

namespace {
// Runs the setup from the loader's header to the jump into protected mode. The header copy comes
// first, because the command line, the heap limits and the entry address are read from it. The
// console is configured before the first message, and the processor check halts the machine before
// the BIOS probes if it fails. The probes leave their results in the boot page, which
// pm_transition finally hands over.
constexpr uint16_t old_cmdline_magic = 0xA33F;
constexpr uint16_t old_cmdline_magic_offset = 0x20;
constexpr uint16_t old_cmdline_offset_offset = 0x22;
constexpr uint16_t old_cmdline_high_segment = 0x9000;

void header_copy_take() {
  const uint8_t* src = static_cast<const uint8_t*>(rm_ptr(bootabi::loader_header_file_offset));
  block_copy(&rm_header(), src, sizeof(bootabi::loader_header));
}

void old_cmdline_protocol() {
  bootabi::loader_header& h = rm_header();
  // An address already supplied in the header wins over the old protocol.
  if (h.cmdline_address_low != 0) return;
  const uint16_t* w = static_cast<const uint16_t*>(rm_ptr(old_cmdline_magic_offset));
  if (*w != old_cmdline_magic) return;
  uint16_t off = *static_cast<const uint16_t*>(rm_ptr(old_cmdline_offset_offset));
  // An offset inside the moved setup block belongs to the setup segment, otherwise to the fixed
  // high one. With offset 0x3000 and segment 0x1000, a copy size of 0x8000 gives 0x13000, and a
  // size of 0x2000 gives 0x93000.
  uint32_t seg = off < h.setup_copy_size ? rm_setup_segment() : old_cmdline_high_segment;
  h.cmdline_address_low = seg * 16 + off;
}

void keyboard_collect() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0200;
  bios_int_trampoline(0x16, &r, &r);
  rm_page().keyboard_shift_state = reg_al(r.eax);

  bios_regblock_reset(&r);
  r.eax = 0x0305;  // typematic: 250 ms delay, 30 per second
  r.ebx = 0;
  bios_int_trampoline(0x16, &r, nullptr);
}

void speedstep_collect() {
  if (rm_state().cpu.cpu_level <= 5) return;
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0xE980;
  r.edx = 0x47534943;
  bios_int_trampoline(0x15, &r, &r);
  // The array fixes the stored order as EAX, EBX, ECX, EDX, which is not the order inside
  // bios_call_registers.
  uint32_t info[4] = {r.eax, r.ebx, r.ecx, r.edx};
  block_copy(rm_page().cpu_speed_bios_info, info, sizeof(info));
}

void long_mode_notice() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0xEC00;
  r.ebx = 2;
  bios_int_trampoline(0x15, &r, nullptr);
}
}  // namespace

void setup_heap_prepare() {
  setup_state& st = rm_state();
  // The heap starts empty, and stays so without the loader's heap flag, so setup_heap_free then
  // answers 0.
  st.setup_heap_next = st.setup_heap_end = rm_end_of_image();
  const bootabi::loader_header& h = rm_header();
  if (h.load_flag_bits & bootabi::load_flag_can_use_heap) {
    uint32_t by_limit = h.heap_limit_offset + 512u;
    // Keeps 1024 bytes below the current stack pointer for the stack. A limit field of 0xDE00
    // gives 0xE000, and a stack pointer of 0xFFF0 gives 0xFBF0, so the heap ends at 0xE000.
    uint32_t by_stack = static_cast<uint32_t>(rm_stack_pointer()) - 1024u;
    st.setup_heap_end = by_limit < by_stack ? by_limit : by_stack;
  } else {
    console_put_text("WARNING: Ancient bootloader, some functionality may be limited!\n");
  }
}

uint32_t setup_heap_free() {
  const setup_state& st = rm_state();
  // The signed difference turns an overrun into 0 instead of a huge unsigned size.
  int32_t room = static_cast<int32_t>(st.setup_heap_end - st.setup_heap_next);
  return room > 0 ? static_cast<uint32_t>(room) : 0;
}

// Bumps the pointer after rounding it up to an even offset. There is no limit check and no
// release, so callers must ask setup_heap_free first and allow for one byte of rounding.
void* setup_heap_alloc(uint32_t size) {
  setup_state& st = rm_state();
  st.setup_heap_next = (st.setup_heap_next + 1) & ~1u;
  void* p = rm_ptr(st.setup_heap_next);
  st.setup_heap_next += size;
  return p;
}

void setup_sequence() {
  rm_port_ops_install();
  header_copy_take();
  old_cmdline_protocol();
  serial_console_configure();
  if (cmdline_flag_counts("debug")) console_put_text("early console in setup code\n");
  setup_heap_prepare();
  if (cpu_fitness_report() != 0) {
    console_put_text("Unable to boot - please use a kernel appropriate for your CPU.\n");
    rm_halt();
  }
  long_mode_notice();
  memory_size_collect();
  kernel_memory_check();
  keyboard_collect();
  speedstep_collect();
  disk_params_collect();
  video_setup_run();
  pm_transition();
}
