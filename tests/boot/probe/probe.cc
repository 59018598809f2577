// The probe kernel: reports what it was handed, one key=value line each on
// COM1, then leaves QEMU through isa-debug-exit. It runs position-independent
// at whatever physical address it was placed; every address it takes is
// RIP-relative. Key names are listed in README.md; boot tests rely on them.
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "tests/boot/common/canary.h"
#include "tests/boot/common/memory.h"
#include "tests/boot/common/serial.h"
#include "tests/boot/probe/probe_fixed.h"

#pragma GCC visibility push(hidden)

extern "C" {
// The four samples hold the same kinds of relocated field. deduce_bases takes the virtual base
// from the text one and holds the other three to it.
extern const reloc_sample reloc_sample_text;
extern const reloc_sample reloc_sample_rodata;
extern const reloc_sample reloc_sample_data;
extern const reloc_sample reloc_sample_bss;
extern const char probe_kernel_start[];
extern const char probe_kernel_end[];
extern const char probe_entry[];
// deduce_bases subtracts probe_entry's offset in the image from this result and expects the
// virtual base, so it must return probe_entry's relocated virtual address, not the address it runs
// at.
uint64_t probe_code_field();
[[noreturn]] void probe_main(uint64_t entry_rflags, uint64_t page_address);
}

namespace {

// --- machine access (the probe is its own kernel) ----------------------------
using boot_test::debug_exit_port;
using boot_test::halt_forever;
using boot_test::port_out8;

inline uint64_t read_cr3() {
  uint64_t v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
inline uint64_t read_cr4() {
  uint64_t v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}
// sgdt and sidt store ten bytes, the base directly behind the 16-bit limit. Without packed, the
// compiler would pad base to offset 8 and we would read the wrong bytes.
struct __attribute__((packed)) descriptor_pointer {
  uint16_t limit;
  uint64_t base;
};
inline descriptor_pointer read_gdtr() {
  descriptor_pointer d;
  asm volatile("sgdt %0" : "=m"(d));
  return d;
}
inline descriptor_pointer read_idtr() {
  descriptor_pointer d;
  asm volatile("sidt %0" : "=m"(d));
  return d;
}

// --- COM1 --------------------------------------------------------------------
// A constant: nobody clears the probe's uninitialised data before it runs.
constexpr boot_test::serial_port com1;

// Bytes as text: printable ASCII as is, everything else (and '\') as \xHH.
void put_escaped(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    // Escaping the backslash itself keeps the output unambiguous, and escaping control bytes keeps
    // one value on one line: a newline in the text comes out as \x0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      com1.put_char(static_cast<char>(c));
    } else {
      com1.put("\\x");
      com1.put_char("0123456789abcdef"[c >> 4]);
      com1.put_char("0123456789abcdef"[c & 0xf]);
    }
  }
}
// Starts a numbered line and leaves the value and newline to the caller: "memory_range" with 3
// gives "memory_range_3=".
void key_index(const char* key, unsigned i) {
  com1.put(key);
  com1.put_char('_');
  com1.put_dec(i);
  com1.put_char('=');
}

// --- identity map of our own ----------------------------------------------
// The caller's map may cover only what the image needed; ours covers the
// first 64 GiB in 2 MiB pages so every record of the page can be read.
constexpr uint64_t mapped_gib = 64;
// Bits 0 and 1 of an entry are present and writable. Bit 7 in a page-directory entry makes it map
// a 2 MiB page instead of pointing to another table.
constexpr uint64_t pte_present_rw = 0x3, pte_large = 0x80;
// Page alignment is required: CR3 and the table entries keep only the address bits from 12 up, and
// the low bits carry flags.
alignas(4096) uint64_t table_pml5[512];
alignas(4096) uint64_t table_pml4[512];
alignas(4096) uint64_t table_pdpt[512];
// One directory per GiB, 512 entries of 2 MiB each; 64 directories take 256 KiB of the probe's own
// uninitialised data.
alignas(4096) uint64_t table_pd[mapped_gib][512];

// Builds the tables and loads CR3. five_level must match the paging mode already active, since the
// processor walks from the root with that many levels. Table addresses are stored as physical
// ones, which relies on the probe running identity-mapped.
bool switch_to_own_map(bool five_level) {
  // An image ending above 64 GiB would lose its own code and stack mapping at the CR3 load, so we
  // refuse and stay on the caller's map.
  if (reinterpret_cast<uint64_t>(probe_kernel_end) > mapped_gib << 30) return false;
  // Nobody clears a kernel's uninitialised data but the kernel itself.
  memset(table_pml5, 0, sizeof table_pml5);
  memset(table_pml4, 0, sizeof table_pml4);
  memset(table_pdpt, 0, sizeof table_pdpt);
  for (uint64_t g = 0; g < mapped_gib; ++g) {
    // The parts never overlap, as i << 21 stays below 1 GiB. For g = 1, i = 3 the entry is
    // 0x40000000 | 0x600000 | 0x83 = 0x40600083.
    for (uint64_t i = 0; i < 512; ++i) table_pd[g][i] = ((g << 30) | (i << 21)) | pte_present_rw | pte_large;
    table_pdpt[g] = reinterpret_cast<uint64_t>(&table_pd[g][0]) | pte_present_rw;
  }
  // One entry is enough: a PML4 entry spans 512 GiB, well above the 64 GiB mapped here.
  table_pml4[0] = reinterpret_cast<uint64_t>(table_pdpt) | pte_present_rw;
  // Filled in either mode, but only walked when five_level picks this table as the root.
  table_pml5[0] = reinterpret_cast<uint64_t>(table_pml4) | pte_present_rw;
  uint64_t root = reinterpret_cast<uint64_t>(five_level ? table_pml5 : table_pml4);
  // The memory clobber forces the table stores out before the load; the processor reads the tables
  // from memory as soon as CR3 changes.
  asm volatile("mov %0, %%cr3" ::"r"(root) : "memory");
  return true;
}
// Tells whether the whole range lies below 64 GiB. Subtracting from the limit instead of adding to
// the address means a huge size cannot wrap around: address 0xffffff000 passes with size 0x1000
// and fails with 0x1001. Size 0 passes for an address below the limit.
bool readable(uint64_t address, uint64_t size) {
  return address < (mapped_gib << 30) && size <= (mapped_gib << 30) - address;
}

#ifdef PROBE_LARGE_BSS
// The large-memory variant: uninitialised data well beyond what the image
// needs for itself (entry.S, linked last), cleared as a kernel proper clears
// its own, on our map: nobody maps it before.
extern "C" uint8_t large_bss[PROBE_LARGE_BSS];

// Call only after switch_to_own_map, as the caller's map need not reach this array. The fill
// counts 8-byte words, so PROBE_LARGE_BSS has to be a multiple of 8 to be cleared to its end.
void large_bss_clear() {
  // rep stosq advances RDI and counts RCX down, so both are read-write operands on local copies.
  void* d = large_bss;
  uint64_t n = PROBE_LARGE_BSS / 8;
  asm volatile("rep stosq" : "+D"(d), "+c"(n) : "a"(uint64_t{0}) : "memory");
  com1.line_hex("large_bss", reinterpret_cast<uint64_t>(large_bss));
  com1.line_hex("large_bss_size", PROBE_LARGE_BSS);
}
#endif

// Standard CRC-32 (as zlib and the crc32 tool compute it), for the initrd
// and the noise; a byte at a time through a table, tens of MiB being usual.
uint32_t crc32_table[256];
uint32_t crc32_standard(const uint8_t* p, uint64_t n) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    crc32_table[i] = c;
  }
  uint32_t crc = 0xffffffffu;
  for (uint64_t i = 0; i < n; ++i) crc = crc32_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

#ifdef PROBE_NOISE_FILE
// The noise variant: a large read-only segment of incompressible bytes
// (entry.S); what arrived must be what was linked.
extern "C" const uint8_t probe_noise[], probe_noise_end[];

void noise_report() {
  const uint64_t n = static_cast<uint64_t>(probe_noise_end - probe_noise);
  com1.line_hex("noise_size", n);
  com1.line_hex("noise_crc32", crc32_standard(probe_noise, n));
}
#endif

// --- PCI bridges on bus 0 ----------------------------------------------------
// Configuration mechanism 1: enough to see whether the bridges still master.
uint32_t pci_config_read32(uint32_t device, uint32_t function, uint32_t offset) {
  // Bit 31 enables the access, the device sits at bit 11, the function at bit 8, and the bus field
  // stays 0. Device 3, function 1, offset 8 gives 0x80001908. The mask keeps the offset on a
  // 4-byte boundary, as the data port returns a whole dword.
  uint32_t address = 0x80000000u | (device << 11) | (function << 8) | (offset & 0xfc);
  asm volatile("outl %0, %1" ::"a"(address), "Nd"(uint16_t{0xcf8}));
  uint32_t v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(uint16_t{0xcfc}));
  return v;
}
void report_pci_bridges() {
  unsigned n = 0;
  for (uint32_t dev = 0; dev < 32; ++dev) {
    for (uint32_t fn = 0; fn < 8; ++fn) {
      uint32_t id = pci_config_read32(dev, fn, 0);
      // A function that is not there reads as all ones, so vendor 0xffff means absent. Without
      // function 0 the device does not exist; a gap among the higher functions says nothing about
      // those after it.
      if ((id & 0xffff) == 0xffff) {
        if (fn == 0) break;
        continue;
      }
      // The dword at offset 8 holds the revision in its low byte and class and subclass in its top
      // two. 0x0604 is a PCI-to-PCI bridge.
      uint32_t class_word = pci_config_read32(dev, fn, 8) >> 16;
      if (class_word == 0x0604) {
        key_index("pci_bridge", n++);
        // Device and function in one byte: device 3, function 1 prints as 0x19.
        com1.put_hex((dev << 3) | fn);
        com1.put_char(',');
        // The low half of the dword at offset 4 is the command register, whose bit 2 is bus
        // mastering; the upper half is status and is dropped.
        com1.put_hex(pci_config_read32(dev, fn, 4) & 0xffff);
        com1.put_char('\n');
      }
    }
  }
  com1.line_dec("pci_bridge_count", n);
}

// --- relocation consistency ------------------------------------------------
struct deduction {
  // Where the image really runs, taken from the RIP-relative address of its first byte.
  uint64_t phys_base;
  // Where the relocated fields say the image starts. It is set by the first sample and only
  // compared after that.
  uint64_t virt_base;
  // Starts true and is only ever cleared, so one bad field anywhere decides the result.
  bool consistent;
};

// A byte's distance from the image start is the same in physical and virtual space, which lets the
// checks convert between the two.
uint64_t runtime_offset(const void* p, uint64_t phys_base) { return reinterpret_cast<uint64_t>(p) - phys_base; }

// Each field of a sample says where the kernel's virtual start now is; they
// must all agree with the first one.
void check_sample(const reloc_sample& s, deduction& d, bool first) {
  // anchor_offset is relative to its own position, so adding it to the field's address gives the
  // anchor's running address whatever base was chosen.
  const uint64_t anchor = reinterpret_cast<uint64_t>(&s.anchor_offset) + static_cast<int64_t>(s.anchor_offset);
  const uint64_t anchor_off = anchor - d.phys_base;
  // With the anchor 0x5000 into an image at virtual 0xffffffff82000000, absolute64 holds
  // 0xffffffff82005000 and the difference is the base again.
  const uint64_t from64 = s.absolute64 - anchor_off;
  // Sign extension restores the upper half: 0x82005000 becomes 0xffffffff82005000.
  const uint64_t from32s = static_cast<uint64_t>(static_cast<int64_t>(s.absolute32s)) - anchor_off;
  // The field holds target minus its own virtual address, so target minus field is that address.
  // At offset 0x5014 with the base above, the field is 0xfebfafec; 0x80c00000 - 0xfebfafec wraps
  // to 0x82005014, and less the offset leaves 0x82000000. Only 32 bits are stored, so only the low
  // half of the base can be compared.
  const uint32_t from_inverse = static_cast<uint32_t>(probe_fixed_target_value - static_cast<uint32_t>(s.inverse32) -
                                                      runtime_offset(&s.inverse32, d.phys_base));
  if (first) d.virt_base = from64;
  // fixed64 is checked as well, to catch a relocator that also moves symbols which must stay put.
  if (from64 != d.virt_base || from32s != d.virt_base || from_inverse != static_cast<uint32_t>(d.virt_base) ||
      s.fixed64 != probe_fixed_target_value)
    d.consistent = false;
}

deduction deduce_bases() {
  deduction d{reinterpret_cast<uint64_t>(probe_kernel_start), 0, true};
  // The text sample has to come first: it sets virt_base, which is 0 until then.
  check_sample(reloc_sample_text, d, true);
  check_sample(reloc_sample_rodata, d, false);
  check_sample(reloc_sample_data, d, false);
  check_sample(reloc_sample_bss, d, false);
  // Runs the same check on a value that comes from code instead of a data record.
  const uint64_t from_code = probe_code_field() - runtime_offset(probe_entry, d.phys_base);
  if (from_code != d.virt_base) d.consistent = false;
  // The virtual start stays 2 MiB aligned inside the 1 GiB kernel window.
  if ((d.virt_base & 0x1fffff) || d.virt_base < probe_link_virtual || d.virt_base >= 0xffffffffc0000000ull)
    d.consistent = false;
  return d;
}

// --- the page ----------------------------------------------------------------
void report_cmdline(const bootabi::boot_param_page& page) {
  // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
  const uint64_t address = page.header_copy.cmdline_address_low | (uint64_t(page.cmdline_address_high) << 32);
  com1.line_hex("cmdline_address", address);
  com1.put("cmdline=");
  if (address && readable(address, 1)) {
    const auto* text = reinterpret_cast<const uint8_t*>(address);
    // The scan ends at the NUL, at 4096 bytes or at the end of our map, so text without a
    // terminator is cut there. A null address still prints an empty cmdline line.
    size_t n = 0;
    while (n < 4096 && readable(address + n, 1) && text[n]) ++n;
    put_escaped(text, n);
  }
  com1.put_char('\n');
}

void report_initrd(const bootabi::boot_param_page& page) {
  const uint64_t address = page.header_copy.initrd_base_low | (uint64_t(page.initrd_base_high) << 32);
  const uint64_t size = page.header_copy.initrd_size_low | (uint64_t(page.initrd_size_high) << 32);
  com1.line_hex("initrd_address", address);
  com1.line_hex("initrd_size", size);
  // Without an initrd, or with one outside our map, the checksum line is left out altogether;
  // address and size are still printed.
  if (address && size && readable(address, size))
    com1.line_hex("initrd_crc32", crc32_standard(reinterpret_cast<const uint8_t*>(address), size));
}

// "canary=BASE,LENGTH" words of the command line name pages a test loader
// filled with the canary pattern; each is reported with its count of
// changed words. Numbers are 0x-prefixed hexadecimal.
const char* hex_field(const char* p, const char* end, uint64_t* v) {
  // Three characters are the least that can hold "0x" and one digit.
  if (end - p < 3 || p[0] != '0' || p[1] != 'x') return nullptr;
  p += 2;
  *v = 0;
  const char* start = p;
  for (; p < end; ++p) {
    char c = *p;
    // 16 marks a character that is no digit. Uppercase digits count as such and end the number.
    unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
    // Sixteen digits fill 64 bits. A seventeenth stops the loop with p still on it, so the caller
    // finds neither a comma nor the word's end and drops the word.
    if (d == 16 || p - start >= 16) break;
    *v = *v * 16 + d;
  }
  // Returns the position after the last digit, which is how the caller checks what follows, or
  // null if there was no digit.
  return p == start ? nullptr : p;
}

void report_canaries(const bootabi::boot_param_page& page) {
  const uint64_t address = page.header_copy.cmdline_address_low | (uint64_t(page.cmdline_address_high) << 32);
  if (!address || !readable(address, 4096)) return;
  const char* text = reinterpret_cast<const char*>(address);
  const char* end = text;
  while (end - text < 4096 && *end) ++end;
  unsigned count = 0;
  for (const char* p = text; p < end;) {
    while (p < end && *p == ' ') ++p;
    const char* w = p;
    while (p < end && *p != ' ') ++p;
    static constexpr char key[] = "canary=";
    // The key has seven characters, so the word must be longer; this also keeps the comparison
    // below inside the word.
    bool named = p - w > 7;
    for (int i = 0; named && i < 7; ++i) named = w[i] == key[i];
    if (!named) continue;
    uint64_t base = 0, length = 0;
    const char* q = hex_field(w + 7, p, &base);
    // The second number must end exactly at the word's end. A malformed word is skipped without a
    // line and without using up an index.
    if (!q || q >= p || *q != ',' || hex_field(q + 1, p, &length) != p) continue;
    uint64_t changed = 0;
    // An unreadable or misaligned range cannot be compared. It reports all ones, so it never looks
    // like zero changed words.
    if (!readable(base, length) || (base | length) & 7) {
      changed = ~0ull;
    } else {
      // volatile makes each word a real memory read. The expected value depends on the word's
      // address; a length of 0x1000 checks 512 words.
      const auto* words = reinterpret_cast<const volatile uint64_t*>(base);
      for (uint64_t i = 0; i < length / 8; ++i)
        if (words[i] != boot_test::canary_word(base + 8 * i)) ++changed;
    }
    key_index("canary", count++);
    com1.put_hex(base);
    com1.put_char(',');
    com1.put_hex(length);
    com1.put_char(',');
    com1.put_dec(changed);
    com1.put_char('\n');
  }
  com1.line_dec("canary_count", count);
}

void report_memory_ranges(const bootabi::boot_param_page& page) {
  unsigned count = page.memory_range_count;
  com1.line_dec("memory_range_count", count);
  // The count printed above is the page's own; the loop is held to the array's capacity so that a
  // bad count cannot run past it.
  if (count > bootabi::memory_ranges_in_page) count = bootabi::memory_ranges_in_page;
  for (unsigned i = 0; i < count; ++i) {
    const bootabi::memory_range_entry& e = page.memory_ranges[i];
    key_index("memory_range", i);
    com1.put_hex(e.range_base);
    com1.put_char(',');
    com1.put_hex(e.range_length);
    com1.put_char(',');
    com1.put_dec(e.range_type);
    com1.put_char('\n');
  }
}

void report_boot_data(const bootabi::boot_param_page& page) {
  // Bounds the walk if the list loops back on itself. A reported count of 64 can therefore mean
  // the list was cut off.
  constexpr unsigned max_nodes = 64;
  uint64_t node = page.header_copy.boot_data_list;
  com1.line_hex("boot_data_list", node);
  unsigned n = 0;
  // Each node is checked before it is read, and a link leading outside our map ends the walk. Only
  // the header is read, so data_length is printed unchecked.
  for (; node && n < max_nodes && readable(node, sizeof(bootabi::boot_data_node)); ++n) {
    const auto* d = reinterpret_cast<const bootabi::boot_data_node*>(node);
    key_index("boot_data", n);
    com1.put_hex(d->node_type);
    com1.put_char(',');
    com1.put_hex(d->data_length);
    com1.put_char('\n');
    node = d->next_node;
  }
  com1.line_dec("boot_data_count", n);
}

// --- measurement-log copy ------------------------------------------------------
// How often a tagged event body (id, size, text with its NUL) occurs in the
// log the stub copied: enough to tell the stub's own events were measured.
bool same_bytes(const uint8_t* a, const uint8_t* b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

unsigned count_tagged(const uint8_t* log, uint64_t size, uint32_t id, const char* text) {
  // Holds id, size and text with its NUL, so the text may have at most 55 characters.
  uint8_t want[64];
  uint32_t length = 0;
  while (text[length]) ++length;
  // The NUL belongs to the event body and to its size: "Vemra initrd" gives length 13 and a
  // pattern of 21 bytes.
  ++length;
  memcpy(want, &id, 4);
  memcpy(want + 4, &length, 4);
  memcpy(want + 8, text, length);
  const uint64_t n = 8 + length;
  unsigned found = 0;
  // Tries every byte offset instead of parsing events, so it needs no knowledge of the records
  // around the body. A log shorter than the pattern gives 0.
  for (uint64_t i = 0; i + n <= size; ++i)
    if (same_bytes(log + i, want, n)) ++found;
  return found;
}

// The SHA-256 digest the firmware logged for the first tagged event with
// this id, from a crypto-agile log: the digest of the data the stub handed
// to HashLogExtendEvent. The first record is the old-format header event,
// whose body lists the digest sizes of the later records.
void report_tagged_digest(const uint8_t* log, uint64_t size, uint32_t id, const char* key) {
  uint32_t value, body;
  if (size < 32) return;
  memcpy(&body, log + 28, 4);
  if (body < 32 || 32 + uint64_t{body} > size) return;
  uint32_t algorithms;
  memcpy(&algorithms, log + 32 + 24, 4);
  if (algorithms == 0 || algorithms > 8 || 28 + 4 * uint64_t{algorithms} > body) return;
  uint16_t alg_ids[8], alg_sizes[8];
  for (uint32_t a = 0; a < algorithms; ++a) {
    memcpy(&alg_ids[a], log + 32 + 28 + 4 * a, 2);
    memcpy(&alg_sizes[a], log + 32 + 30 + 4 * a, 2);
  }
  for (uint64_t at = 32 + body; at + 12 <= size;) {
    memcpy(&value, log + at + 4, 4);
    const bool tagged = value == 6;
    uint32_t count;
    memcpy(&count, log + at + 8, 4);
    uint64_t p = at + 12;
    const uint8_t* sha256 = nullptr;
    for (uint32_t d = 0; d < count && p + 2 <= size; ++d) {
      uint16_t alg;
      memcpy(&alg, log + p, 2);
      uint32_t a = 0;
      while (a < algorithms && alg_ids[a] != alg) ++a;
      if (a == algorithms) return;  // an algorithm the header does not list
      if (alg == 0x000b) sha256 = log + p + 2;
      p += 2 + alg_sizes[a];
    }
    if (p + 4 > size) return;
    memcpy(&body, log + p, 4);
    p += 4;
    if (p + body > size) return;
    if (tagged && body >= 4 && sha256) {
      memcpy(&value, log + p, 4);
      if (value == id) {
        com1.put(key);
        com1.put_char('=');
        for (int i = 0; i < 32; ++i) {
          com1.put_char("0123456789abcdef"[sha256[i] >> 4]);
          com1.put_char("0123456789abcdef"[sha256[i] & 0xf]);
        }
        com1.put_char('\n');
        return;
      }
    }
    at = p + body;
  }
}

void report_measurement_log(uint64_t address) {
  if (!readable(address, 9)) return;
  const uint8_t* record = reinterpret_cast<const uint8_t*>(address);
  uint32_t size;
  memcpy(&size, record, 4);
  com1.line_hex("measurement_log_size", size);
  if (!readable(address + 9, size)) return;
  com1.line_dec("measured_initrd_events",
                count_tagged(record + 9, size, 0x8f3b22ec, "Vemra initrd"));
  com1.line_dec("measured_load_options_events",
                count_tagged(record + 9, size, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  if (record[8] != 2) return;
  report_tagged_digest(record + 9, size, 0x8f3b22ec, "measured_initrd_sha256");
  report_tagged_digest(record + 9, size, 0x8f3b22ed, "measured_load_options_sha256");
}

void put_guid(const uint8_t* g) {
  // A GUID's first three fields are stored little-endian, so their bytes are swapped for printing;
  // the last eight go out as stored. Bytes 00 to 0f print as 03020100-0504-0706-0809-0a0b0c0d0e0f.
  static constexpr uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) com1.put_char('-');
    uint8_t b = g[order[i]];
    com1.put_char("0123456789abcdef"[b >> 4]);
    com1.put_char("0123456789abcdef"[b & 0xf]);
  }
}

// The firmware's final memory map as the firmware block names it: what the
// page's memory ranges were made from.
void report_firmware_memory(const bootabi::firmware_info_block& f) {
  constexpr unsigned max_descriptors = 256;
  const uint64_t map = f.memory_map_low | (uint64_t(f.memory_map_high) << 32);
  // Firmware may use descriptors larger than the fields we know, so the walk steps by the reported
  // size. The check on it below also keeps the division from dividing by zero.
  const uint32_t stride = f.descriptor_size;
  // Type, physical start, virtual start, page count: the first 32 bytes.
  if (stride < 32 || !map || !readable(map, f.memory_map_size)) return;
  // A partial descriptor at the end is dropped: 4800 bytes at 48 each give 100.
  unsigned n = f.memory_map_size / stride;
  if (n > max_descriptors) n = max_descriptors;
  com1.line_dec("firmware_memory_count", n);
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(map) + uint64_t(i) * stride;
    uint32_t type;
    uint64_t start, pages;
    memcpy(&type, d, 4);
    memcpy(&start, d + 8, 8);
    // Offset 24 skips the virtual start at 16. The count is in 4 KiB pages, not bytes.
    memcpy(&pages, d + 24, 8);
    key_index("firmware_memory", i);
    com1.put_hex(start);
    com1.put_char(',');
    com1.put_hex(pages);
    com1.put_char(',');
    com1.put_dec(type);
    com1.put_char('\n');
  }
}

void report_firmware(const bootabi::boot_param_page& page) {
  const bootabi::firmware_info_block& f = page.firmware_info;
  com1.put("firmware_kind_tag=");
  put_escaped(reinterpret_cast<const uint8_t*>(f.firmware_kind_tag), 4);
  com1.put_char('\n');
  const uint64_t table = f.system_table_low | (uint64_t(f.system_table_high) << 32);
  com1.line_hex("firmware_system_table", table);
  com1.line_hex("firmware_memory_map", f.memory_map_low | (uint64_t(f.memory_map_high) << 32));
  com1.line_hex("firmware_memory_map_size", f.memory_map_size);
  com1.line_hex("firmware_descriptor_size", f.descriptor_size);
  com1.line_hex("firmware_descriptor_version", f.descriptor_version);

  uint32_t tag;
  // Turns the four tag characters into an integer to compare with the constants, without an
  // aligned access.
  memcpy(&tag, f.firmware_kind_tag, 4);
  const bool is64 = tag == bootabi::firmware_tag_el64;
  if (is64 || tag == bootabi::firmware_tag_el32) report_firmware_memory(f);
  // 0x78 is the end of the 64-bit table's array pointer (0x70 + 8); the 32-bit fields end earlier,
  // so one check serves both widths.
  if ((!is64 && tag != bootabi::firmware_tag_el32) || !table || !readable(table, 0x78)) return;
  // The system table's configuration-table count and array (by width).
  const uint8_t* st = reinterpret_cast<const uint8_t*>(table);
  // Zeroed because the 32-bit branch fills only the low four bytes of each.
  uint64_t count = 0, array = 0;
  if (is64) {
    memcpy(&count, st + 0x68, 8);
    memcpy(&array, st + 0x70, 8);
  } else {
    memcpy(&count, st + 0x40, 4);
    memcpy(&array, st + 0x44, 4);
  }
  // A 16-byte GUID followed by a pointer of the firmware's width.
  const uint64_t entry_size = is64 ? 24 : 20;
  com1.line_dec("firmware_config_table_count", count);
  // Capped after the true count is printed. The cap also keeps count * entry_size from overflowing
  // in the range check.
  if (count > 64) count = 64;
  if (!readable(array, count * entry_size)) return;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* e = reinterpret_cast<const uint8_t*>(array) + i * entry_size;
    uint64_t address = 0;
    memcpy(&address, e + 16, is64 ? 8 : 4);
    key_index("firmware_config_table", i);
    put_guid(e);
    com1.put_char(',');
    com1.put_hex(address);
    com1.put_char('\n');
  }
  static constexpr uint8_t measurement_log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec,
                                                       0x43, 0x49, 0x96, 0x67, 0x1f, 0xae,
                                                       0x07, 0xb7, 0x47, 0xfa};
  // A second pass over the same entries, so the log's lines come after the whole table listing
  // instead of in the middle of it.
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* e = reinterpret_cast<const uint8_t*>(array) + i * entry_size;
    uint64_t address = 0;
    memcpy(&address, e + 16, is64 ? 8 : 4);
    if (same_bytes(e, measurement_log_guid, 16)) report_measurement_log(address);
  }
}

// Prints the block's fields as they stand; nothing here touches the framebuffer.
void report_display(const bootabi::boot_param_page& page) {
  const bootabi::display_info_block& v = page.display_info;
  com1.line_hex("display_type", v.display_type);
  com1.line_hex("video_mode", v.video_mode);
  com1.line_dec("text_columns", v.text_columns);
  com1.line_dec("text_rows", v.text_rows);
  com1.line_dec("fb_width", v.fb_width);
  com1.line_dec("fb_height", v.fb_height);
  com1.line_dec("fb_bits_per_pixel", v.fb_bits_per_pixel);
  com1.line_hex("fb_base", v.fb_base_low | (uint64_t(v.fb_base_high) << 32));
  com1.line_hex("fb_size", v.fb_size);
  com1.line_hex("fb_line_length", v.fb_line_length);
}

}  // namespace

extern "C" [[noreturn]] void probe_main(uint64_t entry_rflags, uint64_t page_address) {
  // What the caller left, before we change anything.
  const uint64_t cr3 = read_cr3();
  const uint64_t cr4 = read_cr4();
  const descriptor_pointer gdt = read_gdtr();
  const descriptor_pointer idt = read_idtr();
  const bool la57 = cr4 & (1u << 12);

  com1.init();
  com1.put("probe=start\n");
  const deduction d = deduce_bases();
  com1.line_hex("phys_base", d.phys_base);
  com1.line_hex("virt_base", d.virt_base);
  com1.line_dec("reloc_consistent", d.consistent ? 1 : 0);
  bool pass = d.consistent && !(d.phys_base & 0x1fffff);

  com1.line_dec("own_map", switch_to_own_map(la57) ? 1 : 0);
#ifdef PROBE_LARGE_BSS
  large_bss_clear();
#endif
#ifdef PROBE_NOISE_FILE
  noise_report();
#endif
  com1.line_hex("rsi", page_address);
  if (page_address && readable(page_address, sizeof(bootabi::boot_param_page))) {
    const auto& page = *reinterpret_cast<const bootabi::boot_param_page*>(page_address);
    com1.put("header_magic=");
    put_escaped(reinterpret_cast<const uint8_t*>(page.header_copy.header_magic), 4);
    com1.put_char('\n');
    com1.line_hex("protocol_revision", page.header_copy.protocol_revision);
    com1.line_hex("loader_kind", page.header_copy.loader_kind);
    com1.line_hex("load_flag_bits", page.header_copy.load_flag_bits);
    report_cmdline(page);
    report_initrd(page);
    report_canaries(page);
    report_memory_ranges(page);
    report_boot_data(page);
    report_firmware(page);
    com1.line_hex("acpi_root_address", page.acpi_root_address);
    report_display(page);
    com1.line_dec("extended_memory_kib", page.extended_memory_kib);
    com1.line_dec("secure_boot_state", page.secure_boot_state);
  } else {
    pass = false;  // a kernel proper cannot start without its page
  }
  report_pci_bridges();
  com1.line_hex("cr3", cr3);
  com1.line_dec("cr4_la57", la57 ? 1 : 0);
  com1.line_dec("rflags_if", (entry_rflags >> 9) & 1);
  com1.line_hex("gdt_base", gdt.base);
  com1.line_hex("gdt_limit", gdt.limit);
  com1.line_hex("idt_base", idt.base);
  com1.line_hex("idt_limit", idt.limit);
  com1.line_dec("probe_pass", pass ? 1 : 0);
  com1.put("probe=done\n");
  port_out8(debug_exit_port, pass ? probe_exit_pass : probe_exit_failed);
  halt_forever();
}

#pragma GCC visibility pop
