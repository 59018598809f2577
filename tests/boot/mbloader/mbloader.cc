// The test loader: reads its options from the multiboot command line,
// places bootimage's protected-mode part, fills a boot parameters page the
// way the options say, and enters the image at L or L + 0x200.
//
// Options (before "--"; everything after it is the kernel command line):
//   entry=32|64   which entry (32)
//   place=ADDR    where the protected-mode part goes (0x1000000)
//   levels=4|5    paging depth for the 64-bit entry (4)
//   stale=1       junk outside the kept ranges and the stale marker
//   nodes=1       a data-node list with an indirect node
//   efi=1         an "EL64" firmware block, system table and memory map
//   split=1       split the last usable range (the count changes parity)
//   reverse=1     the memory ranges in the page from the highest down
//   lowpattern=1  a pattern below 0x9f000, handed on as the initrd
//   efiwin=ADDR   where the firmware map's 128 MiB of conventional memory lie
//   silent=1      print nothing (negative boots compare the whole serial output)
//   tailpattern=N N bytes of a pattern right behind the extraction area,
//                 [output + extraction_footprint, + N), handed on as the initrd
//   stage=ADDR    first copy bootimage to ADDR: a large image that the
//                 multiboot loader put where the extraction area goes
//   align=N       the page's load_alignment instead of the image's (0 too)
//   footprint=N   the page's extraction_footprint instead of the image's
//   junk=1        old bytes (the canary pattern) over the extraction area,
//                 [output, output + extraction_footprint), before the image
//                 is placed: a loader keeps that area free, not clean
// Module 0 is bootimage, module 1 (optional) the initrd. Everything the
// kernel proper must not overwrite is printed on COM1 as mbloader_keep=.
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "tests/boot/common/canary.h"
#include "tests/boot/common/memory.h"
#include "tests/boot/common/multiboot.h"
#include "tests/boot/common/options.h"
#include "tests/boot/common/serial.h"

using namespace bootabi;
using namespace boot_test;

extern "C" {
void loader_main(uint32_t magic, uint32_t info);
[[noreturn]] void enter32(uint32_t entry, uint32_t page);
[[noreturn]] void enter64(uint32_t entry, uint32_t page, uint32_t cr3, uint32_t cr4);
}

namespace {

serial_port com1;

[[noreturn]] void fail(const char* why) {
  com1.quiet = false;
  com1.put("mbloader_error=");
  com1.put(why);
  com1.put("\n");
  port_out8(debug_exit_port, 0x22);  // exit status 69: never a pass
  halt_forever();
}
void keep(const char* what, uint64_t start, uint64_t size) {
  com1.put("mbloader_keep=");
  com1.put(what);
  com1.put_char(',');
  com1.put_hex(start);
  com1.put_char(',');
  com1.put_hex(size);
  com1.put_char('\n');
}

// --- options -------------------------------------------------------------
struct options {
  unsigned entry = 32;
  uint64_t place = 0x1000000;
  unsigned levels = 4;
  bool stale = false, nodes = false, efi = false, split = false, lowpattern = false, junk = false;
  bool reverse = false;
  uint64_t efi_window = 0x10000000;
  uint64_t tail_pattern = 0;
  uint64_t stage = 0;
  bool align_given = false;
  uint64_t load_alignment = 0, extraction_footprint = 0;  // footprint 0: the image's
  const char* kernel_cmdline = "";
};

char option_text[4096];
options parse(const char* cmdline) {
  options o;
  o.kernel_cmdline = parse_option_words(cmdline, option_text, [&o](const char* w) {
    const char* v;
    if (word_is(w, "entry", &v)) o.entry = static_cast<unsigned>(number(v));
    else if (word_is(w, "place", &v)) o.place = number(v);
    else if (word_is(w, "levels", &v)) o.levels = static_cast<unsigned>(number(v));
    else if (word_is(w, "stale", &v)) o.stale = number(v) != 0;
    else if (word_is(w, "nodes", &v)) o.nodes = number(v) != 0;
    else if (word_is(w, "efi", &v)) o.efi = number(v) != 0;
    else if (word_is(w, "split", &v)) o.split = number(v) != 0;
    else if (word_is(w, "reverse", &v)) o.reverse = number(v) != 0;
    else if (word_is(w, "lowpattern", &v)) o.lowpattern = number(v) != 0;
    else if (word_is(w, "efiwin", &v)) o.efi_window = number(v);
    else if (word_is(w, "tailpattern", &v)) o.tail_pattern = number(v);
    else if (word_is(w, "stage", &v)) o.stage = number(v);
    else if (word_is(w, "align", &v)) o.load_alignment = number(v), o.align_given = true;
    else if (word_is(w, "footprint", &v)) o.extraction_footprint = number(v);
    else if (word_is(w, "junk", &v)) o.junk = number(v) != 0;
    else if (word_is(w, "silent", &v)) com1.quiet = number(v) != 0;
    else fail("unknown option");
  });
  return o;
}

// --- what the loader hands over ---------------------------------------------
alignas(4096) boot_param_page page;
alignas(16) char kernel_cmdline[2048];
alignas(4096) uint8_t node_area[0x3000];
alignas(4096) uint8_t indirect_data[0x1000];
alignas(4096) uint8_t firmware_area[0x3000];
alignas(4096) uint64_t tables[7][512];

void ranges_from_map(const mb_info* mbi, bool split, bool reverse) {
  if (!(mbi->flags & mb_flag_memory_map)) fail("no memory map");
  unsigned n = 0;
  for (uint32_t off = 0; off < mbi->mmap_length && n < 128;) {
    const auto* e = reinterpret_cast<const mb_mmap_entry*>(mbi->mmap_addr + off);
    page.memory_ranges[n++] = {e->base, e->length, e->type};
    off += e->size + 4;
  }
  if (split && n < 128) {
    for (unsigned i = n; i-- > 0;) {
      memory_range_entry& r = page.memory_ranges[i];
      if (r.range_type != range_usable || r.range_length < 0x400000) continue;
      for (unsigned j = n; j > i + 1; --j) page.memory_ranges[j] = page.memory_ranges[j - 1];
      uint64_t half = (r.range_length / 2) & ~0xfffull;
      page.memory_ranges[i + 1] = {r.range_base + half, r.range_length - half, range_usable};
      r.range_length = half;
      ++n;
      break;
    }
  }
  for (unsigned i = 0; reverse && i < n / 2; ++i) {
    memory_range_entry e = page.memory_ranges[i];
    page.memory_ranges[i] = page.memory_ranges[n - 1 - i];
    page.memory_ranges[n - 1 - i] = e;
  }
  page.memory_range_count = static_cast<uint8_t>(n);
}

void nodes_build() {
  // A PCI ROM record, an indirect node, a properties blob: in this order.
  auto* a = reinterpret_cast<boot_data_node*>(node_area);
  auto* b = reinterpret_cast<boot_data_node*>(node_area + 0x1000);
  auto* c = reinterpret_cast<boot_data_node*>(node_area + 0x2000);
  a->next_node = reinterpret_cast<uint32_t>(b);
  a->node_type = node_pci_rom;
  a->data_length = 0x100;
  b->next_node = reinterpret_cast<uint32_t>(c);
  b->node_type = node_indirect;
  b->data_length = sizeof(indirect_data_descriptor);
  indirect_data_descriptor d{node_firmware_data + 0x100, 0, sizeof indirect_data,
                             reinterpret_cast<uint32_t>(indirect_data)};
  memcpy(b->data, &d, sizeof d);
  c->next_node = 0;
  c->node_type = node_apple_properties;
  c->data_length = 0x80;
  for (unsigned i = 0; i < sizeof indirect_data; ++i) indirect_data[i] = static_cast<uint8_t>(i);
  page.header_copy.boot_data_list = reinterpret_cast<uint32_t>(a);
  keep("node", reinterpret_cast<uint32_t>(a), 16 + 0x100);
  keep("node", reinterpret_cast<uint32_t>(b), 16 + sizeof d);
  keep("node", reinterpret_cast<uint32_t>(c), 16 + 0x80);
  keep("indirect", reinterpret_cast<uint32_t>(indirect_data), sizeof indirect_data);
}

uint32_t rsdp_scan() {
  for (uint32_t p = 0xe0000; p < 0x100000; p += 16)
    if (bytes_equal(reinterpret_cast<const void*>(p), "RSD PTR ", 8)) return p;
  return 0;
}

// An "EL64" block: a system table whose one configuration table is the
// ACPI 2.0 root pointer, and a firmware memory map (stride 48) whose only
// large conventional memory is the window the kernel proper must land in.
void firmware_block_build(uint64_t efi_window_lo) {
  const uint64_t efi_window_hi = efi_window_lo + 0x8000000;
  uint8_t* systab = firmware_area;
  uint8_t* config = firmware_area + 0x100;
  uint8_t* map = firmware_area + 0x1000;
  uint64_t count = 1, array = reinterpret_cast<uint32_t>(config);
  memcpy(systab + 0x68, &count, 8);
  memcpy(systab + 0x70, &array, 8);
  static const uint8_t acpi20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                     0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
  uint64_t rsdp = rsdp_scan();
  memcpy(config, acpi20, 16);
  memcpy(config + 16, &rsdp, 8);

  uint64_t top = 0;
  for (unsigned i = 0; i < page.memory_range_count; ++i) {
    const memory_range_entry& r = page.memory_ranges[i];
    if (r.range_type == range_usable && r.range_base + r.range_length > top)
      top = r.range_base + r.range_length;
  }
  struct {
    uint32_t type;
    uint64_t start, end;
  } descs[] = {{7, 0, 0x9f000},
               {2, 0x100000, efi_window_lo},
               {7, efi_window_lo, efi_window_hi},
               {4, efi_window_hi, top > efi_window_hi ? top : efi_window_hi}};
  constexpr uint32_t stride = 48;
  for (unsigned i = 0; i < 4; ++i) {
    uint8_t* d = map + i * stride;
    uint64_t pages = (descs[i].end - descs[i].start) >> 12;
    memcpy(d, &descs[i].type, 4);
    memcpy(d + 8, &descs[i].start, 8);
    memcpy(d + 24, &pages, 8);
  }
  firmware_info_block& f = page.firmware_info;
  memcpy(f.firmware_kind_tag, "EL64", 4);
  f.system_table_low = reinterpret_cast<uint32_t>(systab);
  f.descriptor_size = stride;
  f.descriptor_version = 1;
  f.memory_map_low = reinterpret_cast<uint32_t>(map);
  f.memory_map_size = 4 * stride;
  com1.put("mbloader_acpi=");
  com1.put_hex(rsdp);
  com1.put("\nmbloader_efi_window=");
  com1.put_hex(efi_window_lo);
  com1.put_char(',');
  com1.put_hex(efi_window_hi);
  com1.put("\nmbloader_efi_map=");
  com1.put_hex(f.memory_map_low);
  com1.put_char(',');
  com1.put_hex(f.memory_map_size);
  com1.put_char('\n');
  keep("firmware", reinterpret_cast<uint32_t>(firmware_area), sizeof firmware_area);
}

uint32_t tables_build(unsigned levels) {
  memset(tables, 0, sizeof tables);
  for (unsigned i = 0; i < 2048; ++i) tables[3 + i / 512][i % 512] = (uint64_t{i} << 21) | 0x83;
  for (unsigned i = 0; i < 4; ++i) tables[2][i] = reinterpret_cast<uint32_t>(tables[3 + i]) | 0x3;
  tables[1][0] = reinterpret_cast<uint32_t>(tables[2]) | 0x3;
  tables[0][0] = reinterpret_cast<uint32_t>(tables[1]) | 0x3;
  return reinterpret_cast<uint32_t>(levels == 5 ? tables[0] : tables[1]);
}

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// The tail pattern (the boot test computes the same bytes).
void tail_pattern_fill(uint8_t* p, uint64_t n) {
  uint32_t x = 0x2545f491;
  for (uint64_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(x >> 24);
  }
}

}  // namespace

extern "C" char loader_image_start[], loader_image_end[];

void loader_main(uint32_t magic, uint32_t info) {
  com1.init();
  if (magic != multiboot_entry_magic) fail("not started by a multiboot loader");
  const auto* mbi = reinterpret_cast<const mb_info*>(info);
  options o = parse(mb_cmdline(*mbi));
  const mb_module* mods = mb_modules(*mbi);
  if (!mods) fail("no bootimage module");
  const uint8_t* image = reinterpret_cast<const uint8_t*>(mods[0].start);
  uint32_t image_size = mods[0].end - mods[0].start;
  if (!is_bootimage(image, image_size)) fail("module 0 is no bootimage");
  uint64_t loader_start = reinterpret_cast<uint32_t>(loader_image_start);
  uint64_t loader_size = reinterpret_cast<uint32_t>(loader_image_end) - loader_start;
  if (o.stage) {
    if (overlaps(o.stage, image_size, loader_start, loader_size) || o.stage + image_size > 0xffffffffull ||
        (mbi->mods_count >= 2 && overlaps(o.stage, image_size, mods[1].start, mods[1].end - mods[1].start)))
      fail("stage overlaps the loader or the initrd");
    memmove(reinterpret_cast<void*>(static_cast<uint32_t>(o.stage)), image, image_size);
    image = reinterpret_cast<const uint8_t*>(static_cast<uint32_t>(o.stage));
  }
  const uint64_t image_start = reinterpret_cast<uint32_t>(image);

  memset(&page, o.stale ? 0x5a : 0, sizeof page);
  // Fields read before the image sanitises the page must be right anyway.
  // The initrd's high halves are read only after it, so they stay stale.
  memset(&page.display_info, 0, sizeof page.display_info);
  page.cmdline_address_high = 0;
  page.secure_boot_state = 0;
  memset(&page.firmware_info, 0, sizeof page.firmware_info);
  memcpy(&page.header_copy, image + loader_header_file_offset, sizeof(loader_header));
  page.header_copy.loader_kind = 0xff;
  if (o.align_given) page.header_copy.load_alignment = static_cast<uint32_t>(o.load_alignment);
  if (o.extraction_footprint) page.header_copy.extraction_footprint = static_cast<uint32_t>(o.extraction_footprint);
  if (o.stale) page.stale_page_marker = 1;

  uint32_t pm_offset = real_mode_part_size(image);
  if (pm_offset >= image_size) fail("no protected-mode part");
  uint32_t pm_size = image_size - pm_offset;

  ranges_from_map(mbi, o.split, o.reverse);

  size_t n = copy_text(kernel_cmdline, o.kernel_cmdline, sizeof kernel_cmdline);
  page.header_copy.cmdline_address_low = reinterpret_cast<uint32_t>(kernel_cmdline);
  keep("page", reinterpret_cast<uint32_t>(&page), sizeof page);
  keep("cmdline", reinterpret_cast<uint32_t>(kernel_cmdline), n + 1);

  if (mbi->mods_count >= 2) {
    page.header_copy.initrd_base_low = mods[1].start;
    page.header_copy.initrd_size_low = mods[1].end - mods[1].start;
  }
  if (o.lowpattern) {
    uint8_t* low = reinterpret_cast<uint8_t*>(0x90000);
    for (uint32_t i = 0; i < 0xf000; ++i) low[i] = static_cast<uint8_t>(i * 7 + 3);
    page.header_copy.initrd_base_low = 0x90000;
    page.header_copy.initrd_size_low = 0xf000;
  }
  if (page.header_copy.initrd_size_low)
    keep("initrd", page.header_copy.initrd_base_low, page.header_copy.initrd_size_low);
  if (o.nodes) nodes_build();
  if (o.efi) firmware_block_build(o.efi_window);

  // The image and its extraction area must not cover what we hand over.
  uint64_t align = page.header_copy.load_alignment;
  if (align == 0 || (align & (align - 1))) align = 1;  // the image rounds nothing then
  uint64_t output = (o.place + align - 1) & ~(align - 1);
  if (output < 0x1000000) output = 0x1000000;
  uint64_t footprint = page.header_copy.extraction_footprint;
  if (overlaps(o.place, pm_size + 0x100000, loader_start, loader_size) ||
      overlaps(output, footprint, loader_start, loader_size) ||
      overlaps(output, footprint, image_start, image_size) || o.place + pm_size > 0xffffffffull)
    fail("placement overlaps the loader");
  if (o.tail_pattern) {
    const uint64_t at = output + footprint;
    if (overlaps(at, o.tail_pattern, loader_start, loader_size) ||
        overlaps(at, o.tail_pattern, image_start, image_size) || at + o.tail_pattern > 0xffffffffull)
      fail("tail pattern overlaps the loader");
    tail_pattern_fill(reinterpret_cast<uint8_t*>(static_cast<uint32_t>(at)), o.tail_pattern);
    page.header_copy.initrd_base_low = static_cast<uint32_t>(at);
    page.header_copy.initrd_size_low = static_cast<uint32_t>(o.tail_pattern);
    keep("initrd", at, o.tail_pattern);
  }
  if (o.junk) {
    if (output + footprint > 0xffffffffull ||
        (mbi->mods_count >= 2 && overlaps(output, footprint, mods[1].start, mods[1].end - mods[1].start)))
      fail("junk overlaps the initrd or passes 4 GiB");
    auto* w = reinterpret_cast<uint64_t*>(static_cast<uint32_t>(output));
    for (uint64_t i = 0; i < footprint / 8; ++i) w[i] = canary_word(output + 8 * i);
  }
  com1.put("mbloader_place=");
  com1.put_hex(o.place);
  com1.put("\n");

  memmove(reinterpret_cast<void*>(static_cast<uint32_t>(o.place)), image + pm_offset, pm_size);
  uint32_t entry = static_cast<uint32_t>(o.place);
  if (o.entry == 64) {
    uint32_t cr3 = tables_build(o.levels);
    uint32_t cr4 = 0x20 | (o.levels == 5 ? 0x1000 : 0);
    com1.put("mbloader_enter=64\n");
    enter64(entry + 0x200, reinterpret_cast<uint32_t>(&page), cr3, cr4);
  }
  com1.put("mbloader_enter=32\n");
  enter32(entry, reinterpret_cast<uint32_t>(&page));
}
