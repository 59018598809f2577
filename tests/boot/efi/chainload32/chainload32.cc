// A small IA32 EFI application that plays the two loaders a machine with
// 32-bit firmware has. Load options: "chainload32.efi MODE [+OPTION...]
// COMMAND LINE...".
//   compat    what the firmware's own image loader does for an image of
//             another machine type: reads \bootimage as a PE32+ file,
//             copies headers and sections to their RVAs in one allocation,
//             installs a Loaded Image protocol on a new handle (load options
//             "bootimage COMMAND LINE") and calls image base + the .compat
//             record's entry_offset with (handle, system table). It prints
//             the status the entry returns.
//   handover  what a boot loader does: loads the protected-mode part,
//             fills a boot parameters page (header copied from the image,
//             command line, initrd) and calls the 32-bit handover entry
//             (L + handover_entry_offset) with (image, system table, page).
// Options:
//   +at=ADDR     the image's allocation at ADDR; canary pages go right below
//                it and from its end up to where the same allocation would
//                end at 16 MiB (handover: also from the image's extent to
//                the end of its footprint), and "canary=BASE,LENGTH" words
//                name them to the probe kernel.
//   +initrd=NAME (handover) the file NAME of our volume as the initrd.
// Both modes call the entry through call_entry_checked, which gives EBX,
// ESI, EDI and EBP values of its own and prints which of them (and ESP)
// the entry did not keep when it returns. Before the call, the boot
// services the image uses are routed through watchers that look at the
// processor state of each call coming from the image: 32-bit protected mode
// without paging, EFER.LME clear, and the firmware's descriptor tables and
// selectors as this program found them. The first such call prints
// "chainload32: watching the image's firmware calls"; a call in another
// state prints "chainload32: firmware call from the image with ..." once
// per fault.
// Everything here is built for the IA32 calling convention, so the records
// below are the firmware's own 32-bit layouts.
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "tests/boot/common/canary.h"

namespace {

using char16 = uint16_t;
using status32 = uint32_t;
using handle = void*;

// 32-bit firmware marks errors with the top bit, so not_found is 0x8000000e. The calls below are
// tested against 0, which also treats a warning status as a failure.
constexpr status32 error_bit = 1u << 31;
constexpr status32 load_error = error_bit | 1;
constexpr status32 invalid_parameter = error_bit | 2;
constexpr status32 out_of_resources = error_bit | 9;
constexpr status32 not_found = error_bit | 14;

struct guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
constexpr guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2,
                                    {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid file_system_guid = {0x964e5b22, 0x6459, 0x11d2,
                                   {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid file_info_guid = {0x09576e92, 0x6d3f, 0x11d2,
                                 {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Takes 24 bytes, the 24 in the offset checks of the tables that begin with it.
struct table_header {
  uint64_t signature;
  uint32_t revision, header_size, crc32, reserved;
};

// Declared just as far as the call used here; the firmware's table continues past it. Use it
// through the firmware's pointer and do not rely on its size.
struct text_output {
  void* reset;
  status32 (*output_string)(text_output*, const char16*);
};

enum : uint32_t { allocate_any = 0, allocate_max_address = 1, allocate_address = 2 };
enum : uint32_t { loader_code = 1, loader_data = 2 };

// Services not called here are plain pointers that hold their 4-byte slots. Adding, dropping or
// reordering one would shift the calls after it to the wrong firmware function.
struct boot_services {
  table_header hdr;
  void *raise_tpl, *restore_tpl;
  status32 (*allocate_pages)(uint32_t kind, uint32_t memory_type, uint32_t pages,
                             uint64_t* address);
  void* free_pages;
  status32 (*get_memory_map)(uint32_t* size, void* map, uint32_t* key, uint32_t* descriptor_size,
                             uint32_t* version);
  void *allocate_pool, *free_pool;
  void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
  status32 (*install_protocol_interface)(handle* h, const guid* protocol, uint32_t kind,
                                         void* interface);
  void *reinstall_protocol_interface, *uninstall_protocol_interface;
  status32 (*handle_protocol)(handle h, const guid* protocol, void** interface);
};
// The multiplier is the number of 4-byte slots ahead of the member, so these checks also fail in a
// build with 64-bit pointers.
static_assert(offsetof(boot_services, allocate_pages) == 24 + 4 * 2);
static_assert(offsetof(boot_services, install_protocol_interface) == 24 + 4 * 13);
static_assert(offsetof(boot_services, handle_protocol) == 24 + 4 * 16);

struct system_table {
  table_header hdr;
  char16* vendor;
  uint32_t vendor_revision;
  handle console_in_handle;
  void* con_in;
  handle console_out_handle;
  text_output* con_out;
  handle standard_error_handle;
  void* std_err;
  void* runtime_services;
  boot_services* boot;
  uint32_t table_count;
  void* tables;
};
static_assert(offsetof(system_table, con_out) == 0x2c);
static_assert(offsetof(system_table, boot) == 0x3c);

// Serves both ways: the firmware's record for this program is read through it, and compat_load
// fills one in for the image it starts.
struct loaded_image {
  uint32_t revision;
  handle parent;
  system_table* system;
  handle device;
  void* file_path;
  void* reserved;
  uint32_t options_size;
  void* options;
  void* image_base;
  uint64_t image_size;
  uint32_t code_type, data_type;
  void* unload;
};
static_assert(offsetof(loaded_image, options) == 0x1c);
// image_base ends at 0x24, so this holds just when 64-bit members are aligned to 8 bytes, as the
// firmware lays them out. An ABI that aligns them to 4 would move this field and those after it.
static_assert(offsetof(loaded_image, image_size) == 0x28);

struct file {
  uint64_t revision;
  // mode and attributes are 64 bits wide even on 32-bit firmware. Narrower types would misplace
  // the arguments on the stack.
  status32 (*open)(file*, file**, const char16* name, uint64_t mode, uint64_t attributes);
  status32 (*close)(file*);
  void* remove;
  status32 (*read)(file*, uint32_t* size, void* buffer);
  void *write, *get_position, *set_position;
  status32 (*get_info)(file*, const guid*, uint32_t* size, void* buffer);
};
static_assert(offsetof(file, open) == 8 && offsetof(file, get_info) == 8 + 4 * 7);

struct file_system {
  uint64_t revision;
  status32 (*open_volume)(file_system*, file**);
};

// efi_main fills these five before any loader runs. The console needs st, the allocations need bs,
// and open_file needs the opened root.
system_table* st;
boot_services* bs;
handle self_handle;
loaded_image* self;
file* root;

// --- console ------------------------------------------------------------------
void print(const char* text) {
  char16 buffer[136];
  unsigned i = 0;
  for (const char* p = text;; ++p) {
    // The end of the text and a full buffer share one flush. Testing before the append keeps i at
    // 122 or less, even when a newline adds two units.
    if (*p == 0 || i > 120) {
      buffer[i] = 0;
      st->con_out->output_string(st->con_out, buffer);
      i = 0;
      if (*p == 0) return;
    }
    if (*p == '\n') buffer[i++] = '\r';
    buffer[i++] = static_cast<uint8_t>(*p);
  }
}

// Appends "0x" and v in hex to text at n (text has room).
unsigned put_hex(char* text, unsigned n, uint64_t v) {
  text[n++] = '0';
  text[n++] = 'x';
  // Skips leading zero digits but stops at the last one, so 0 prints as 0x0. For 0x1f000 shift
  // falls from 60 to 16 and five digits follow. The result takes at most 18 characters and has no
  // terminator.
  int shift = 60;
  while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) text[n++] = "0123456789abcdef"[(v >> shift) & 0xf];
  return n;
}

// Returns the new end and writes no terminator, so calls can be chained and the caller ends the
// string or passes its length.
unsigned put_text(char* text, unsigned n, const char* s) {
  while (*s) text[n++] = *s++;
  return n;
}

void print_hex(const char* what, uint64_t v) {
  // The prefix, 18 characters of number, the newline and the terminator take 33 bytes, which
  // leaves 63 for what.
  char line[96];
  unsigned n = put_text(line, 0, "chainload32: ");
  n = put_text(line, n, what);
  n = put_hex(line, n, v);
  line[n++] = '\n';
  line[n] = 0;
  print(line);
}

status32 fail(const char* what, status32 status) {
  print("chainload32: ");
  print(what);
  print("\n");
  return status;
}

// --- memory -------------------------------------------------------------------
void copy(void* dst, const void* src, uint32_t n) {
  auto* d = static_cast<volatile uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
}
// Stores whole 32-bit words and leaves a remainder of n modulo 4 untouched, so callers pass
// multiples of 4, such as page-rounded sizes, and an aligned dst.
void zero(void* dst, uint32_t n) {
  auto* d = static_cast<volatile uint32_t*>(dst);
  for (uint32_t i = 0; i < n / 4; ++i) d[i] = 0;
}
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Builds the value byte by byte, so p needs no alignment. The top byte is widened to unsigned
// first, because shifting 0x80 or more by 24 does not fit a signed int.
uint32_t load32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Rounds up: 1 and 0x1000 bytes give 1 page, 0x1001 gives 2, and 0 gives 0. bytes may be at most
// 0xfffff000, or the sum wraps.
uint32_t pages_of(uint32_t bytes) { return (bytes + 0xfff) >> 12; }

void print_free_memory();

// Pages at exactly `at` (at != 0) or anywhere below `limit`.
status32 allocate(uint32_t at, uint32_t limit, uint32_t memory_type, uint32_t bytes,
                  uint32_t* address) {
  // In and out: the exact address or the upper limit goes in, the chosen address comes back.
  // *address is written on failure too, so callers must go by the status.
  uint64_t a = at ? at : limit;
  status32 s = bs->allocate_pages(at ? allocate_address : allocate_max_address, memory_type,
                                  pages_of(bytes), &a);
  *address = static_cast<uint32_t>(a);
  if (s != 0 && at) {
    print_hex("pages taken at ", at);
    print_free_memory();
  }
  return s;
}

// Shared by the two functions that walk the map. Each reads it afresh, since an allocation in
// between changes it.
alignas(8) uint8_t map[16384];
uint32_t map_size, descriptor_size;

bool read_memory_map() {
  uint32_t key = 0, version = 0;
  map_size = sizeof map;
  // The key is dropped because boot services are not exited here. 32 bytes is the least a
  // descriptor needs for the fields read below, the last of which ends at offset 32.
  return bs->get_memory_map(&map_size, map, &key, &descriptor_size, &version) == 0 &&
         descriptor_size >= 32;
}

// Bytes of free memory from `address` on, within its free range.
uint32_t free_from(uint32_t address) {
  if (!read_memory_map()) return 0;
  // Steps by the size the firmware reports, which may be larger than the fields known here.
  for (uint32_t at = 0; at + descriptor_size <= map_size; at += descriptor_size) {
    const uint8_t* d = map + at;
    uint32_t base = load32(d + 8), pages = load32(d + 24);
    // Passes over memory that is not free, ranges that start at 4 GiB or above, and those of
    // 0x100000 pages or more, whose byte length would not fit 32 bits.
    if (load32(d) != 7 || load32(d + 12) != 0 || load32(d + 28) != 0 || pages >= 0x100000)
      continue;
    // The sum is 64 bits wide so that a range ending exactly at 4 GiB does not get an end of 0.
    // For a range at 0x1400000 with 0x100 pages, address 0x1480000 has 0x80000 bytes left.
    uint64_t end = static_cast<uint64_t>(base) + (pages << 12);
    if (base <= address && address < end) return static_cast<uint32_t>(end - address);
  }
  return 0;
}

// Where an address asked for was taken: the free ranges below 64 MiB.
void print_free_memory() {
  if (!read_memory_map()) return;
  for (uint32_t at = 0; at + descriptor_size <= map_size; at += descriptor_size) {
    const uint8_t* d = map + at;
    uint32_t base = load32(d + 8), pages = load32(d + 24);
    // The start decides: a range that begins below 64 MiB is printed with its full length even if
    // it reaches past that.
    if (load32(d) != 7 || load32(d + 12) != 0 || base >= 0x4000000) continue;
    char line[80];
    unsigned n = put_text(line, 0, "chainload32: free ");
    n = put_hex(line, n, base);
    line[n++] = '+';
    n = put_hex(line, n, static_cast<uint64_t>(pages) << 12);
    line[n++] = '\n';
    line[n] = 0;
    print(line);
  }
}

// --- files of our volume --------------------------------------------------------
status32 open_file(const char* name, file** f, uint32_t* size) {
  char16 wide[64];
  unsigned n = 0;
  if (*name != '\\') wide[n++] = '\\';
  // The firmware separates path parts with backslashes, so forward slashes are converted. The
  // limit of 62 leaves room for the terminator.
  for (; *name && n < 62; ++name) wide[n++] = *name == '/' ? '\\' : static_cast<uint8_t>(*name);
  wide[n] = 0;
  if (root->open(root, f, wide, 1 /* read */, 0) != 0) return not_found;
  alignas(8) uint8_t info[512];
  uint32_t info_size = sizeof info;
  if ((*f)->get_info(*f, &file_info_guid, &info_size, info) != 0) return load_error;
  if (load32(info + 12) != 0) return out_of_resources;  // 4 GiB or more
  *size = load32(info + 8);
  return 0;
}

// Reads from the file's current position, which lets the first page and the rest be fetched by two
// calls in turn. A short count is an error even if the firmware reports success.
status32 read_exactly(file* f, void* buffer, uint32_t size) {
  uint32_t got = size;
  if (f->read(f, &got, buffer) != 0 || got != size) return load_error;
  return 0;
}

// --- the command line and the canary ---------------------------------------------
char cmdline[2048];
// Counts the characters without the terminator. Both start as zero, so the line is a valid empty
// string before the first append.
unsigned cmdline_length;

void cmdline_append(const char* word, unsigned length) {
  // The 2 covers the separating blank and the terminator. A word that does not fit is left out
  // whole, and a shorter one after it may still go in.
  if (cmdline_length + length + 2 >= sizeof cmdline) return;
  if (cmdline_length) cmdline[cmdline_length++] = ' ';
  copy(cmdline + cmdline_length, word, length);
  cmdline_length += length;
  cmdline[cmdline_length] = 0;
}

void canary_fill(uint32_t base, uint32_t length) {
  auto* w = reinterpret_cast<volatile uint64_t*>(base);
  // The value of each word comes from its own address, so base and length are enough to work out
  // the expected contents again.
  for (uint32_t i = 0; i < length / 8; ++i) w[i] = boot_test::canary_word(base + 8 * i);
  char word[48];
  unsigned n = put_text(word, 0, "canary=");
  n = put_hex(word, n, base);
  word[n++] = ',';
  n = put_hex(word, n, length);
  // Adds a word such as canary=0x3ff000,0x1000. The fill therefore has to come before the command
  // line is handed to the image, and both loaders keep that order.
  cmdline_append(word, n);
}

// Canary pages right below [base, base + size), and from its end up to
// where an allocation of the same size placed at 16 MiB would end, or as far
// as the memory there is free.
status32 canary_around(uint32_t base, uint32_t size) {
  uint32_t below = 0;
  if (allocate(base - 0x1000, 0, loader_data, 0x1000, &below) != 0)
    return fail("no canary page below the image", out_of_resources);
  canary_fill(below, 0x1000);
  uint32_t end = base + (pages_of(size) << 12);
  // For an image of 0x300000 bytes at 0x400000, end is 0x700000 and top is 0x1300000.
  uint32_t top = 0x1000000 + (pages_of(size) << 12);
  // An image placed at 16 MiB or higher ends at or past top. This keeps at least one page above it
  // and stops top - end from wrapping.
  if (top < end + 0x1000) top = end + 0x1000;
  uint32_t room = free_from(end) & ~0xfffu;
  // Shrinks the request to what is free right behind the image. With less than a page free, top
  // stays and the allocation below fails, which reports the ranges that are free.
  if (room >= 0x1000 && top - end > room) top = end + room;
  uint32_t above = 0;
  if (allocate(end, 0, loader_data, top - end, &above) != 0)
    return fail("no canary pages above the image", out_of_resources);
  canary_fill(above, top - end);
  print_hex("canary pages up to ", top);
  return 0;
}

// The first page is read already; the rest follows it in a buffer of its own.
uint8_t* whole_file(file* f, uint32_t file_size, const uint8_t* head) {
  // The loaders call this after placing the image, so that this buffer cannot take the address
  // asked for with +at=.
  uint32_t buffer = 0;
  if (allocate(0, 0xffffffff, loader_data, file_size, &buffer) != 0) {
    fail("no memory for the file", out_of_resources);
    return nullptr;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(buffer);
  copy(bytes, head, 0x1000);
  // The file position must still be right behind head. efi_main has refused files under 0x2000
  // bytes, so the subtraction leaves at least a page.
  if (read_exactly(f, bytes + 0x1000, file_size - 0x1000) != 0) {
    fail("cannot read \\bootimage", load_error);
    return nullptr;
  }
  return bytes;
}

// --- the entry call and the firmware-call watchers -----------------------------------
struct __attribute__((packed)) table_register {
  uint16_t limit;
  uint32_t base;
};

// The entry with (handle, table) as cdecl arguments; registers_after gets
// EBX, ESI, EDI, EBP and ESP as the entry left them.
extern "C" uint32_t call_entry_checked(void* entry, handle h, void* table);
extern "C" uint32_t registers_after[5];
extern "C" uint32_t entry_esp;
uint32_t registers_after[5];
uint32_t entry_esp;
asm(R"(
	.text
	.globl	_call_entry_checked
_call_entry_checked:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	20(%esp), %eax
	pushl	28(%esp)
	pushl	28(%esp)
	movl	%esp, _entry_esp
	movl	$0xb0b0b0b0, %ebx
	movl	$0x51515151, %esi
	movl	$0xd1d1d1d1, %edi
	movl	$0xbebebebe, %ebp
	call	*%eax
	movl	%ebx, _registers_after
	movl	%esi, _registers_after + 4
	movl	%edi, _registers_after + 8
	movl	%ebp, _registers_after + 12
	movl	%esp, _registers_after + 16
	movl	_entry_esp, %esp
	addl	$8, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
)");

void print_registers_kept() {
  static const char* const names[5] = {"ebx", "esi", "edi", "ebp", "esp"};
  const uint32_t want[5] = {0xb0b0b0b0, 0x51515151, 0xd1d1d1d1, 0xbebebebe, entry_esp};
  char line[96];
  unsigned n = put_text(line, 0, "chainload32: the entry changed");
  bool changed = false;
  for (int i = 0; i < 5; ++i)
    if (registers_after[i] != want[i]) {
      line[n++] = ' ';
      n = put_text(line, n, names[i]);
      changed = true;
    }
  if (!changed) n = put_text(line, 0, "chainload32: the entry kept ebx esi edi ebp esp");
  line[n++] = '\n';
  line[n] = 0;
  print(line);
}

// Boot services watched, by their number in the table (offset 24 + 4 * n).
constexpr uint32_t watched_slots[] = {2, 3, 4, 5, 6, 16, 19, 20, 21, 26, 37};
constexpr unsigned watched_count = sizeof watched_slots / sizeof watched_slots[0];
extern "C" uint32_t watched_original[watched_count];
extern "C" void firmware_call_check(uint32_t return_address);
uint32_t watched_original[watched_count];

// One watcher per slot: the check, then on to the firmware's function with
// every register and the stack as the caller left them.
#define WATCHER(k)                      \
  "_watcher_" #k ":\n"                   \
  "	pushfl\n"                          \
  "	pushal\n"                          \
  "	cld\n"                             \
  "	pushl	36(%esp)\n"                  \
  "	call	_firmware_call_check\n"      \
  "	addl	$4, %esp\n"                  \
  "	popal\n"                           \
  "	popfl\n"                           \
  "	jmp	*_watched_original + 4 * " #k "\n"
asm(".text\n" WATCHER(0) WATCHER(1) WATCHER(2) WATCHER(3) WATCHER(4) WATCHER(5) WATCHER(6)
        WATCHER(7) WATCHER(8) WATCHER(9) WATCHER(10));
extern "C" void watcher_0(), watcher_1(), watcher_2(), watcher_3(), watcher_4(), watcher_5(),
    watcher_6(), watcher_7(), watcher_8(), watcher_9(), watcher_10();
void (*const watchers[watched_count])() = {watcher_0, watcher_1, watcher_2, watcher_3,
                                           watcher_4, watcher_5, watcher_6, watcher_7,
                                           watcher_8, watcher_9, watcher_10};

uint32_t image_low, image_high;  // calls returning into [low, high) are the image's
table_register firmware_gdt, firmware_idt;
uint16_t firmware_cs, firmware_ds, firmware_es, firmware_ss;
bool watching_reported;
uint32_t faults_reported;

void firmware_state_save() {
  asm volatile("sgdt %0" : "=m"(firmware_gdt));
  asm volatile("sidt %0" : "=m"(firmware_idt));
  asm volatile("movw %%cs, %0" : "=r"(firmware_cs));
  asm volatile("movw %%ds, %0" : "=r"(firmware_ds));
  asm volatile("movw %%es, %0" : "=r"(firmware_es));
  asm volatile("movw %%ss, %0" : "=r"(firmware_ss));
}

bool has_long_mode() {
  uint32_t a, b, c, d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u), "c"(0));
  if (a < 0x80000001u) return false;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000001u), "c"(0));
  return (d >> 29) & 1;
}

extern "C" void firmware_call_check(uint32_t return_address) {
  if (return_address < image_low || return_address >= image_high) return;
  uint32_t lo, hi, cr0;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0xc0000080u));
  asm volatile("movl %%cr0, %0" : "=r"(cr0));
  table_register gdt, idt;
  asm volatile("sgdt %0" : "=m"(gdt));
  asm volatile("sidt %0" : "=m"(idt));
  uint16_t cs, ds, es, ss, fs, gs;
  asm volatile("movw %%cs, %0" : "=r"(cs));
  asm volatile("movw %%ds, %0" : "=r"(ds));
  asm volatile("movw %%es, %0" : "=r"(es));
  asm volatile("movw %%ss, %0" : "=r"(ss));
  asm volatile("movw %%fs, %0" : "=r"(fs));
  asm volatile("movw %%gs, %0" : "=r"(gs));
  const struct {
    bool bad;
    const char* what;
  } checks[] = {
      {((lo >> 8) & 1) != 0, "EFER.LME set"},
      {((lo >> 10) & 1) != 0, "EFER.LMA set"},
      {(cr0 >> 31) != 0, "CR0.PG set"},
      {(cr0 & 1) == 0, "CR0.PE clear"},
      {gdt.base != firmware_gdt.base || gdt.limit != firmware_gdt.limit, "another GDT"},
      {idt.base != firmware_idt.base || idt.limit != firmware_idt.limit, "another IDT"},
      {cs != firmware_cs, "another code selector"},
      {ds != firmware_ds || es != firmware_ds || ss != firmware_ds || fs != firmware_ds ||
           gs != firmware_ds,
       "a data selector not the firmware's"},
  };
  if (!watching_reported) {
    watching_reported = true;
    print("chainload32: watching the image's firmware calls\n");
  }
  for (unsigned i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
    if (!checks[i].bad || (faults_reported & (1u << i))) continue;
    faults_reported |= 1u << i;
    print("chainload32: firmware call from the image with ");
    print(checks[i].what);
    print("\n");
  }
}

// Routes the watched boot services of the image at [low, high) through the
// watchers. Reading EFER needs a processor with long mode.
void watch_firmware_calls(uint32_t low, uint32_t high) {
  if (!has_long_mode()) return;
  image_low = low;
  image_high = high;
  auto* slots = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(bs) + 24);
  for (unsigned i = 0; i < watched_count; ++i) {
    watched_original[i] = slots[watched_slots[i]];
    slots[watched_slots[i]] = reinterpret_cast<uint32_t>(watchers[i]);
  }
}

// --- .compat: the firmware's image loader ------------------------------------------
loaded_image child;
// Has room for the program name, a blank, a full cmdline and the terminator.
char16 child_options[2100];

status32 compat_load(file* f, uint32_t file_size, const uint8_t* head, uint32_t at) {
  if (head[0] != 'M' || head[1] != 'Z') return fail("no MZ header", load_error);
  uint32_t pe = load32(head + 0x3c);
  if (pe > 0x1000 - 24 || load32(head + pe) != 0x4550) return fail("no PE header", load_error);
  const uint8_t* coff = head + pe + 4;
  uint32_t sections = load16(coff + 2);
  uint32_t optional_size = load16(coff + 16);
  const uint8_t* opt = coff + 20;
  if (optional_size < 64 || load16(opt) != 0x20b) return fail("not PE32+", load_error);
  uint32_t image_size = load32(opt + 56);
  uint32_t headers_size = load32(opt + 60);
  const uint8_t* table = opt + optional_size;
  if (table + 40 * sections > head + 0x1000 || headers_size > 0x1000 || headers_size > file_size ||
      image_size < headers_size || image_size > 0x40000000)
    return fail("PE headers out of bounds", load_error);

  uint32_t base = 0;
  if (allocate(at, 0xffffffff, loader_code, image_size, &base) != 0)
    return fail("no memory for the image", out_of_resources);
  print_hex("image at ", base);
  print_hex("image size ", image_size);
  if (at && canary_around(base, image_size) != 0) return out_of_resources;

  // The whole file into a buffer of its own, then the sections to their RVAs.
  uint8_t* bytes = whole_file(f, file_size, head);
  if (bytes == nullptr) return load_error;
  auto* image = reinterpret_cast<uint8_t*>(base);
  zero(image, pages_of(image_size) << 12);
  copy(image, bytes, headers_size);
  uint32_t entry_offset = 0;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint8_t* s = table + 40 * i;
    uint32_t virtual_size = load32(s + 8), rva = load32(s + 12);
    uint32_t raw_size = load32(s + 16), raw_at = load32(s + 20);
    if (raw_size > virtual_size) raw_size = virtual_size;
    if (rva > image_size || virtual_size > image_size - rva || raw_at > file_size ||
        raw_size > file_size - raw_at)
      return fail("a section out of bounds", load_error);
    copy(image + rva, bytes + raw_at, raw_size);
    static const char compat_name[8] = {'.', 'c', 'o', 'm', 'p', 'a', 't', 0};
    bool named = true;
    for (int k = 0; k < 8; ++k) named = named && s[k] == static_cast<uint8_t>(compat_name[k]);
    if (!named) continue;
    // The .compat list: 8-byte records up to one of kind 0.
    for (uint32_t r = 0; r + 8 <= virtual_size;) {
      const uint8_t* rec = image + rva + r;
      if (rec[0] == 0 || rec[1] < 8) break;
      if (rec[0] == 1 && load16(rec + 2) == 0x014c) entry_offset = load32(rec + 4);
      r += rec[1];
    }
  }
  if (entry_offset == 0 || entry_offset >= image_size)
    return fail("no i386 entry in .compat", load_error);

  // A Loaded Image protocol on a new handle, load options as a shell passes them.
  static const char program[] = "bootimage";
  unsigned n = 0;
  for (const char* c = program; *c; ++c) child_options[n++] = static_cast<uint8_t>(*c);
  if (cmdline_length) child_options[n++] = ' ';
  for (unsigned i = 0; i < cmdline_length; ++i) child_options[n++] = static_cast<uint8_t>(cmdline[i]);
  child_options[n++] = 0;
  child.revision = 0x1000;
  child.system = st;
  child.options = child_options;
  child.options_size = 2 * n;
  child.image_base = image;
  child.image_size = image_size;
  child.code_type = loader_code;
  child.data_type = loader_data;
  handle h = nullptr;
  child.parent = self_handle;
  child.device = self->device;
  if (bs->install_protocol_interface(&h, &loaded_image_guid, 0, &child) != 0 || h == nullptr)
    return fail("cannot install the Loaded Image protocol", load_error);

  print_hex("entering the .compat entry at ", base + entry_offset);
  watch_firmware_calls(base, base + image_size);
  status32 s = call_entry_checked(image + entry_offset, h, st);
  print_hex("the .compat entry returned ", s);
  print_registers_kept();
  return s;
}

// --- handover: a boot loader -------------------------------------------------------
status32 handover_load(file* f, uint32_t file_size, const uint8_t* head, uint32_t at,
                       const char* initrd_name, unsigned initrd_name_length) {
  bootabi::loader_header header;
  copy(&header, head + bootabi::loader_header_file_offset, sizeof header);
  if (load32(reinterpret_cast<const uint8_t*>(header.header_magic)) != bootabi::header_magic_hdrs)
    return fail("not a boot-protocol image", load_error);
  if (!(header.capability_bits & 4)) return fail("no 32-bit handover entry", load_error);
  uint32_t setup_bytes = ((header.real_mode_sectors ? header.real_mode_sectors : 4u) + 1) * 512;
  if (setup_bytes >= file_size) return fail("setup out of bounds", load_error);
  uint32_t protected_bytes = file_size - setup_bytes;
  uint32_t footprint = header.extraction_footprint;
  if (footprint < protected_bytes) footprint = protected_bytes;
  uint32_t align = header.load_alignment ? header.load_alignment : 0x200000;
  if (align & (align - 1)) return fail("load alignment not a power of two", load_error);

  // The protected-mode part at `at`, or at an aligned address with the whole
  // footprint reserved.
  uint32_t area = 0, load = 0;
  if (at) {
    if (allocate(at, 0, loader_code, footprint, &area) != 0)
      return fail("no memory for the image", out_of_resources);
    load = area;
    if (canary_around(load, footprint) != 0) return out_of_resources;
  } else {
    if (allocate(0, 0xffffffff, loader_code, footprint + align, &area) != 0)
      return fail("no memory for the image", out_of_resources);
    load = (area + align - 1) & ~(align - 1);
  }
  print_hex("image at ", load);
  print_hex("image size ", footprint);
  uint8_t* bytes = whole_file(f, file_size, head);
  if (bytes == nullptr) return load_error;
  auto* image = reinterpret_cast<uint8_t*>(load);
  zero(image, pages_of(footprint) << 12);
  copy(image, bytes + setup_bytes, protected_bytes);
  // Past the image's own extent (the PE image less the setup) the footprint
  // is the unpacker's room, which this road never uses: canaries there too.
  if (at) {
    uint32_t pe = load32(head + 0x3c);
    uint32_t extent = pe <= 0x1000 - 0x60 && load32(head + pe) == 0x4550
                          ? load32(head + pe + 24 + 56) - setup_bytes
                          : 0;
    uint32_t from = pages_of(extent) << 12;
    if (extent && from < (pages_of(footprint) << 12))
      canary_fill(load + from, (pages_of(footprint) << 12) - from);
  }

  // The page, as a loader fills it: zeroed, the header copied in.
  uint32_t page_address = 0;
  if (allocate(0, 0xffffffff, loader_data, 0x1000, &page_address) != 0)
    return fail("no memory for the page", out_of_resources);
  auto* page = reinterpret_cast<bootabi::boot_param_page*>(page_address);
  zero(page, sizeof *page);
  uint32_t header_end = 0x202 + head[0x201];
  copy(reinterpret_cast<uint8_t*>(page) + 0x1f1, head + 0x1f1, header_end - 0x1f1);
  page->header_copy.loader_kind = 0xff;
  page->header_copy.entry32_address = load;

  if (initrd_name_length) {
    char name[64];
    if (initrd_name_length >= sizeof name) return fail("initrd name too long", invalid_parameter);
    copy(name, initrd_name, initrd_name_length);
    name[initrd_name_length] = 0;
    file* rd = nullptr;
    uint32_t size = 0, at_rd = 0;
    if (open_file(name, &rd, &size) != 0) return fail("cannot open the initrd", not_found);
    uint32_t limit = header.initrd_top_limit ? header.initrd_top_limit : 0x37ffffff;
    if (size && allocate(0, limit, loader_data, size, &at_rd) != 0)
      return fail("no memory for the initrd", out_of_resources);
    if (size && read_exactly(rd, reinterpret_cast<void*>(at_rd), size) != 0)
      return fail("cannot read the initrd", load_error);
    rd->close(rd);
    page->header_copy.initrd_base_low = at_rd;
    page->header_copy.initrd_size_low = size;
  }

  uint32_t line = 0;
  if (allocate(0, 0xffffffff, loader_data, sizeof cmdline, &line) != 0)
    return fail("no memory for the command line", out_of_resources);
  copy(reinterpret_cast<void*>(line), cmdline, cmdline_length + 1);
  page->header_copy.cmdline_address_low = line;

  print_hex("entering the 32-bit handover entry at ", load + header.handover_entry_offset);
  watch_firmware_calls(load, load + footprint);
  auto entry = reinterpret_cast<void (*)(handle, system_table*, bootabi::boot_param_page*)>(
      image + header.handover_entry_offset);
  entry(self_handle, st, page);
  return fail("the handover entry returned", load_error);
}

// w is a slice of the load options without a terminator, so both ends are checked: for "compat",
// neither "comp" nor "compatible" matches.
bool word_is(const char16* w, unsigned n, const char* text) {
  unsigned i = 0;
  for (; i < n && text[i]; ++i)
    if (w[i] != static_cast<uint8_t>(text[i])) return false;
  return i == n && text[i] == 0;
}

// Takes an optional 0x and lowercase digits. An empty word or a character that is no digit gives
// 0, which the caller refuses along with a real 0.
uint32_t parse_hex(const char16* w, unsigned n) {
  uint32_t v = 0;
  unsigned i = (n > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) ? 2 : 0;
  for (; i < n; ++i) {
    char16 c = w[i];
    uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
    if (d == 16) return 0;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

extern "C" status32 efi_main(handle image, system_table* table) {
  st = table;
  bs = table->boot;
  firmware_state_save();
  self_handle = image;
  void* p = nullptr;
  if (bs->handle_protocol(image, &loaded_image_guid, &p) != 0)
    return fail("no loaded image", load_error);
  self = static_cast<loaded_image*>(p);
  if (bs->handle_protocol(self->device, &file_system_guid, &p) != 0)
    return fail("no file system", load_error);
  auto* fs = static_cast<file_system*>(p);
  if (fs->open_volume(fs, &root) != 0) return fail("cannot open our volume", load_error);

  // Our load options: program name, mode, +options, the command line.
  const auto* options = static_cast<const char16*>(self->options);
  unsigned units = self->options_size / 2, i = 0, word = 0;
  bool compat = false, mode_seen = false;
  uint32_t at = 0;
  char initrd_name[64];
  unsigned initrd_name_length = 0;
  while (i < units && options[i]) {
    while (i < units && options[i] == ' ') ++i;
    unsigned start = i;
    while (i < units && options[i] && options[i] != ' ') ++i;
    const char16* w = options + start;
    unsigned n = i - start;
    if (n == 0) break;
    if (word++ == 0) continue;  // our own name
    if (!mode_seen) {
      mode_seen = true;
      if (word_is(w, n, "compat")) compat = true;
      else if (!word_is(w, n, "handover")) return fail("mode is compat or handover", invalid_parameter);
    } else if (n > 4 && w[0] == '+' && w[1] == 'a' && w[2] == 't' && w[3] == '=') {
      at = parse_hex(w + 4, n - 4);
      if (at == 0 || (at & 0xfff)) return fail("+at= needs a page address", invalid_parameter);
    } else if (n > 8 && w[0] == '+' && word_is(w, 8, "+initrd=")) {
      for (unsigned k = 8; k < n && initrd_name_length + 1 < sizeof initrd_name; ++k)
        initrd_name[initrd_name_length++] = static_cast<char>(w[k]);
    } else {
      char text[256];
      unsigned k = 0;
      for (; k < n && k < sizeof text; ++k) text[k] = static_cast<char>(w[k]);
      cmdline_append(text, k);
    }
  }
  if (!mode_seen) return fail("mode is compat or handover", invalid_parameter);

  // The first page of \bootimage first: an address asked for must still be
  // free when the image is placed.
  file* f = nullptr;
  uint32_t file_size = 0;
  if (open_file("bootimage", &f, &file_size) != 0) return fail("cannot open \\bootimage", not_found);
  if (file_size < 0x2000) return fail("\\bootimage too small", load_error);
  alignas(8) static uint8_t head[0x1000];
  if (read_exactly(f, head, sizeof head) != 0) return fail("cannot read \\bootimage", load_error);
  status32 s = compat ? compat_load(f, file_size, head, at)
                      : handover_load(f, file_size, head, at, initrd_name, initrd_name_length);
  f->close(f);
  return s;
}
