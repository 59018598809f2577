// The real-mode test loader: reads its options from the multiboot command
// line, loads bootimage's real-mode part at a segment and its protected-mode
// part at 0x100000, fills the header fields an old loader fills, and enters
// the setup at segment + 0x20 : 0 in real mode.
//
// Options (before "--"; everything after it is the kernel command line):
//   seg=N         setup segment (0x1000, at most 0x8000)
//   ss=N sp=N     stack the setup is entered with (ss=seg, sp=0xfff0)
//   heap=0|1      load flag bit 7, with heap_limit_offset 0x9000 (1)
//   oldcmd=0|low|high|both  command line through the old protocol: at
//                 seg:0xe000 (below setup_copy_size) or at 0x9000:0x8000 (not
//                 below); both: the old fields point at seg:0xe000, which holds
//                 "old-protocol-text", and cmdline_address_low is set as well
//   junk=1        fill the setup segment behind the loaded part with the word
//                 0x4b4e554a ("JUNK") before entering
//   hook=1        pm_switch_hook pointing at our real-mode hook
//   a20=closed    close the A20 line (port 0x92) before entering
// Module 0 is bootimage (or the setup with a stand-in entry).
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "tests/boot/common/memory.h"
#include "tests/boot/common/multiboot.h"
#include "tests/boot/common/options.h"
#include "tests/boot/common/serial.h"

using namespace bootabi;
using namespace boot_test;

extern "C" {
void loader_main(uint32_t magic, uint32_t info);
[[noreturn]] void enter_setup();
void rm_hook();
extern uint16_t rm_params[4];
extern char lowcode_load[], lowcode_size[];
}

namespace {

constexpr serial_port com1;

// The runner stops at this line; it is never a pass.
[[noreturn]] void fail(const char* why) {
  com1.put("rmloader_error=");
  com1.put(why);
  com1.put("\n");
  halt_forever();
}

struct options {
  uint32_t seg = 0x1000, ss = 0xffffffff, sp = 0xfff0;
  bool heap = true, hook = false, a20_closed = false, junk = false;
  int oldcmd = 0;  // 1 low, 2 high, 3 both
  const char* kernel_cmdline = "";
};

char option_text[4096];
options parse(const char* cmdline) {
  options o;
  o.kernel_cmdline = parse_option_words(cmdline, option_text, [&o](const char* w) {
    const char* v;
    if (word_is(w, "seg", &v)) o.seg = static_cast<uint32_t>(number(v));
    else if (word_is(w, "ss", &v)) o.ss = static_cast<uint32_t>(number(v));
    else if (word_is(w, "sp", &v)) o.sp = static_cast<uint32_t>(number(v));
    else if (word_is(w, "heap", &v)) o.heap = number(v) != 0;
    else if (word_is(w, "hook", &v)) o.hook = number(v) != 0;
    else if (word_is(w, "a20", &v) && text_is(v, "closed")) o.a20_closed = true;
    else if (word_is(w, "oldcmd", &v))
      o.oldcmd = text_is(v, "low") ? 1 : text_is(v, "high") ? 2 : text_is(v, "both") ? 3 : 0;
    else if (word_is(w, "junk", &v)) o.junk = number(v) != 0;
    else fail("unknown option");
  });
  if (o.ss == 0xffffffff) o.ss = o.seg;
  if (o.seg < 0x800 || o.seg > 0x8000 || o.ss > 0x9000 || o.sp > 0xffff) fail("segment out of range");
  return o;
}

constexpr uint32_t protected_part_address = 0x100000;
constexpr uint32_t new_cmdline_address = 0x9a000;
constexpr uint16_t heap_limit = 0x9000;
constexpr uint16_t old_cmdline_magic = 0xA33F;
constexpr uint32_t setup_junk = 0x4b4e554a;

bool a20_wraps() {
  volatile uint32_t* low = reinterpret_cast<volatile uint32_t*>(0x80000);
  volatile uint32_t* high = reinterpret_cast<volatile uint32_t*>(0x180000);
  uint32_t saved = *low;
  *low = 0x13572468;
  *high = 0x24681357;
  bool wraps = *low == 0x24681357;
  *low = saved;
  return wraps;
}

}  // namespace

void loader_main(uint32_t magic, uint32_t info) {
  if (magic != multiboot_entry_magic) fail("not started by a multiboot loader");
  const auto* mbi = reinterpret_cast<const mb_info*>(info);
  options o = parse(mb_cmdline(*mbi));
  const mb_module* mod = mb_modules(*mbi);
  if (!mod) fail("no bootimage module");
  const uint8_t* image = reinterpret_cast<const uint8_t*>(mod->start);
  uint32_t image_size = mod->end - mod->start;
  com1.line_hex("rmloader_module", mod->start);
  com1.line_hex("rmloader_module_size", image_size);
  if (!is_bootimage(image, image_size)) fail("module 0 is no bootimage");
  uint32_t rm_size = real_mode_part_size(image);
  if (rm_size >= image_size || rm_size > 0x8000) fail("no protected-mode part");
  if (mod->start < protected_part_address + image_size) fail("module overlaps the protected-mode part");

  // Everything of ours below 1 MiB: the real-mode part, the command line,
  // the real-mode code at 0x7000.
  uint8_t* setup = reinterpret_cast<uint8_t*>(o.seg * 16);
  if (o.junk) {
    // Junk where the setup keeps its uninitialised data, heap and stack.
    for (uint32_t at = rm_size & ~3u; at < 0x10000; at += 4) *reinterpret_cast<uint32_t*>(setup + at) = setup_junk;
  }
  memcpy(setup, image, rm_size);
  memcpy(reinterpret_cast<void*>(protected_part_address), image + rm_size, image_size - rm_size);
  memcpy(reinterpret_cast<void*>(0x7000), lowcode_load, reinterpret_cast<uint32_t>(lowcode_size));

  auto& h = *reinterpret_cast<loader_header*>(setup + loader_header_file_offset);
  h.loader_kind = 0xff;
  h.load_flag_bits = static_cast<uint8_t>((h.load_flag_bits & ~load_flag_can_use_heap) |
                                          (o.heap ? load_flag_can_use_heap : 0));
  h.heap_limit_offset = o.heap ? heap_limit : 0;
  h.entry32_address = protected_part_address;
  h.pm_switch_hook = o.hook ? reinterpret_cast<uint32_t>(&rm_hook) : 0;  // segment 0
  char* cmdline;
  if (o.oldcmd == 3) {
    // A loader that fills both for compatibility: the address wins.
    h.setup_copy_size = 0xf000;
    uint16_t offset = 0xe000;
    __builtin_memcpy(setup + 0x20, &old_cmdline_magic, 2);
    __builtin_memcpy(setup + 0x22, &offset, 2);
    copy_text(reinterpret_cast<char*>(o.seg * 16 + offset), "old-protocol-text", 32);
    cmdline = reinterpret_cast<char*>(new_cmdline_address);
    h.cmdline_address_low = new_cmdline_address;
  } else if (o.oldcmd) {
    // The old protocol: magic and offset in the boot sector, no address.
    h.cmdline_address_low = 0;
    h.setup_copy_size = o.oldcmd == 1 ? 0xf000 : static_cast<uint16_t>(rm_size);
    uint16_t offset = o.oldcmd == 1 ? 0xe000 : 0x8000;
    __builtin_memcpy(setup + 0x20, &old_cmdline_magic, 2);
    __builtin_memcpy(setup + 0x22, &offset, 2);
    cmdline = reinterpret_cast<char*>((o.oldcmd == 1 ? o.seg : 0x9000) * 16 + offset);
  } else {
    cmdline = reinterpret_cast<char*>(new_cmdline_address);
    h.cmdline_address_low = new_cmdline_address;
  }
  copy_text(cmdline, o.kernel_cmdline, 2048);
  com1.line_hex("rmloader_setup_segment", o.seg);
  com1.line_hex("rmloader_cmdline", reinterpret_cast<uint32_t>(cmdline));
  com1.line_hex("rmloader_stack", o.ss << 16 | o.sp);

  if (o.a20_closed) {
    port_out8(0x92, port_in8(0x92) & ~0x03);
    if (!a20_wraps()) fail("A20 did not close");
    com1.put("rmloader_a20=closed\n");
  }
  rm_params[0] = static_cast<uint16_t>(o.seg);
  rm_params[1] = static_cast<uint16_t>(o.ss);
  rm_params[2] = static_cast<uint16_t>(o.sp);
  com1.put("rmloader_enter=real\n");
  enter_setup();
}
