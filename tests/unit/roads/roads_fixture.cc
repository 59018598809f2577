/*
 * Backs the simulated PC: hooks installed in arch::host() answer CPUID, RDRAND and port accesses
 * from one shared machine_state, and record what the code writes to ports. SetUp() rebuilds that
 * state and the loader's globals, so it may run many times within a test. The reference functions
 * recompute the random mixing independently, which lets a test pick an RDRAND value that leads to
 * a chosen result.
 */
#include "roads_fixture.h"

namespace roads {

machine_state& state() {
  static machine_state s;
  return s;
}

namespace {
arch::cpuid_result cpuid_hook(uint32_t leaf, uint32_t subleaf) {
  auto it = state().cpuid.find({leaf, subleaf});
  return it == state().cpuid.end() ? arch::cpuid_result{0, 0, 0, 0} : it->second;
}
// Fails once the list is used up, so an empty list acts as a processor whose RDRAND never
// delivers.
bool rdrand_hook(uint64_t* v) {
  if (state().rdrand_next >= state().rdrand_values.size()) return false;
  *v = state().rdrand_values[state().rdrand_next++];
  return true;
}
uint8_t in_hook(uint16_t port) {
  if (port == 0x3f8 + 5) return 0x20;  // transmitter always empty
  if (port == 0x40 && state().pit_next < state().pit_bytes.size())
    return state().pit_bytes[state().pit_next++];
  return 0xff;
}
// Every write is logged in order, but only bytes sent to 0x3f8 also count as serial text.
void out_hook(uint8_t value, uint16_t port) {
  if (port == 0x3f8) state().serial.push_back(static_cast<char>(value));
  state().port_writes.push_back({port, value});
}
}  // namespace

// The host reset comes before the hooks are installed, so that it cannot undo them.
void RoadsTest::SetUp() {
  arch::host_reset();
  state() = machine_state{};
  arch::host().cpuid = cpuid_hook;
  arch::host().rdrand = rdrand_hook;
  arch::host().in8 = in_hook;
  arch::host().out8 = out_hook;
  arch::host().low_memory = low.data();
  arch::host().low_memory_size = low_size;

  std::memset(low.data(), 0, low_size);
  std::memset(page, 0, sizeof *page);
  active_boot_param_page = page;
  port_access_table = {port_read_byte, port_write_byte, port_write_word};
  serial_port_base = 0;
  console_rows = console_columns = 0;

  five_level_enabled = 0;
  top_level_shift = 39;
  level4_table_entries = 1;
  live_top_table = 0;
  physical_address_mask = 0x000fffffffffffffull;
  table_entry_flag_mask = ~0ull;
  boot_mapping_params = {};
  boot_table_pool = {};
  encryption_mask = 0;
  sev_status_copy = 0;
  features_probed = 0;
  cpu_features = {};
  ignored_nmi_count = 0;
  immovable_region_count = 0;
  heap_start = reinterpret_cast<uintptr_t>(bump_heap_area);
  heap_end = heap_start + bump_heap_size;
  heap_next = 0;
  heap_live_blocks = 0;
}

// The guarded blocks die with the fixture, so no global may keep pointing into them.
void RoadsTest::TearDown() {
  arch::host().low_memory = nullptr;
  arch::host().low_memory_size = 0;
  active_boot_param_page = nullptr;
}

// The text and its NUL must fit the 4 KiB block. The 64-bit address is split over two page fields.
void RoadsTest::set_cmdline(const char* text) {
  std::memset(cmdline_block.data(), 0, cmdline_block.size());
  std::strcpy(reinterpret_cast<char*>(cmdline_block.data()), text);
  uint64_t a = cmdline_block.address();
  page->header_copy.cmdline_address_low = static_cast<uint32_t>(a);
  page->cmdline_address_high = static_cast<uint32_t>(a >> 32);
}

// Rotates right by 7 and XORs in each 8-byte word. Banner bytes past the last full word are left
// out; the page adds 512 words, 4 KiB.
uint64_t reference_hash(const bootabi::boot_param_page* page) {
  uint64_t h = 0;
  auto mix = [&h](uint64_t w) { h = ((h >> 7) | (h << 57)) ^ w; };
  size_t n = std::strlen(boot_build_banner) / 8;
  for (size_t i = 0; i < n; ++i) {
    uint64_t w;
    std::memcpy(&w, boot_build_banner + 8 * i, 8);
    mix(w);
  }
  for (size_t i = 0; i < 512; ++i) {
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(page) + 8 * i, 8);
    mix(w);
  }
  return h;
}

// Folds the 128-bit product by adding its high half to its low half.
uint64_t reference_finish(uint64_t h) {
  unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5d6008cbf3848dd3ull;
  return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
}

// Tries 1, 2, 3 and so on, about n attempts on average. k must be below n or nothing matches, and
// the page must not change afterwards because its bytes feed the hash.
uint64_t rdrand_value_for(const bootabi::boot_param_page* page, uint64_t n, uint64_t k) {
  uint64_t h = reference_hash(page);
  for (uint64_t v = 1;; ++v)
    if (reference_finish(h ^ v) % n == k) return v;
}

}  // namespace roads
