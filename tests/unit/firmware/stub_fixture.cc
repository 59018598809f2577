/*
 * Sets up the world a firmware-stub test runs in and turns the way a stub run ends into a value a
 * test can compare. SetUp resets the stub's globals, packs a small kernel into the globals that
 * describe the payload, then creates a simulated firmware; the reset comes first because it clears
 * the system table pointer that make_firmware sets. The run functions call an entry point with
 * that firmware's handle and table, and the exception that ends the run becomes a stub_outcome.
 */
#include "tests/unit/firmware/stub_fixture.h"

#include <lz4.h>
#include <string.h>

#include <algorithm>

#include "boot/arch/arch.h"
#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "boot/firmware/exit_boot.h"
#include "boot/firmware/handover_paging.h"
#include "boot/firmware/services.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "boot/guest/memory_accept.h"
#include "boot/support/cmdline.h"
#include "tests/common/put_bytes.h"

using namespace uefi;

// The payload is a 4-byte magic, the 4-byte length of the packed block, the LZ4 block itself and
// the 4-byte unpacked size. A global points into k.payload afterwards, so k must outlive the run
// and its payload must not be resized; k.corrupt counts only if set before the call.
void install_test_kernel(test_kernel& k) {
  // ELF header, one PT_LOAD of 0x100 bytes at file offset 0x200 linked at
  // the kernel proper's physical start.
  std::vector<uint8_t> raw(0x300, 0);
  uint32_t magic = 0x464c457f;
  memcpy(raw.data(), &magic, 4);
  raw[4] = 2;
  put<uint64_t>(raw, 0x18, 0x1000000 + test_kernel::entry_offset);
  put<uint64_t>(raw, 0x20, 64);
  put<uint16_t>(raw, 0x36, 56);
  put<uint16_t>(raw, 0x38, 1);
  put<uint32_t>(raw, 64 + 0x00, 1);
  put<uint64_t>(raw, 64 + 0x08, 0x200);
  put<uint64_t>(raw, 64 + 0x18, 0x1000000);
  put<uint64_t>(raw, 64 + 0x20, 0x100);
  put<uint64_t>(raw, 64 + 0x30, 0x200000);
  // Relocation table in file order: 0, one 64-bit entry, 0, 0.
  size_t t = raw.size();
  // put has to extend raw here, since t is its end; the four entries take it from 0x300 to 0x310
  // bytes.
  put<uint32_t>(raw, t, 0);
  put<uint32_t>(raw, t + 4, 0x81000000u + test_kernel::field_offset);
  put<uint32_t>(raw, t + 8, 0);
  put<uint32_t>(raw, t + 12, 0);

  std::vector<char> block(LZ4_compressBound(static_cast<int>(raw.size())));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), block.data(),
                               static_cast<int>(raw.size()), static_cast<int>(block.size()));
  k.payload.clear();
  put<uint32_t>(k.payload, 0, k.corrupt ? 0x12345678u : 0x184C2102u);
  put<uint32_t>(k.payload, 4, static_cast<uint32_t>(n));
  k.payload.insert(k.payload.end(), block.begin(), block.begin() + n);
  put<uint32_t>(k.payload, k.payload.size(), static_cast<uint32_t>(raw.size()));

  image_size_constants.kernel_memory_size = test_kernel::memory_size;
  image_size_constants.text_protect_size = test_kernel::text_protect;
  image_size_constants.packed_size = static_cast<uint32_t>(k.payload.size());
  image_size_constants.unpacked_size = static_cast<uint32_t>(raw.size());
  kernel_relocation_window = 0x100;
  compressed_payload_host = k.payload.data();
}

void reset_stub_state() {
  firmware_system_table = nullptr;
  loaded_image_protocol = nullptr;
  dxe_services_table = nullptr;
  memory_attribute_protocol = nullptr;
  memory_override_option = nullptr;
  firmware_is_64bit = simfw::default_ia32 ? 0 : 1;
  stub_log_level = 7;
  opt_nokaslr = opt_noinitrd = opt_no5lvl = opt_nochunk = opt_disable_early_pci_dma = 0;
  mem_encrypt_request = 0;
  load_option_warned[0] = load_option_warned[1] = 0;
  paging_trampoline_copy = 0;
  active_boot_param_page = nullptr;
  unaccepted_memory_table_ptr = 0;
  tdx_probe_done = tdx_guest_cached = 0;
  heap_start = heap_end = heap_next = 0;
  heap_live_blocks = 0;
  arch::host_reset();
}

std::vector<uint16_t> utf16(const std::string& text) {
  std::vector<uint16_t> v;
  // Going through unsigned char keeps byte 0xE9 as 0x00E9 instead of sign-extending it to 0xFFE9;
  // no UTF-8 is decoded.
  for (unsigned char c : text) v.push_back(c);
  return v;
}

void stub_test::SetUp() {
  reset_stub_state();
  install_test_kernel(kernel);
  make_firmware();
}

void stub_test::TearDown() {
  expect_no_thunk_faults();
  // The firmware dies before the reset, which drops the system table pointer left over from it.
  fw.reset();
  reset_stub_state();
}

void stub_test::make_firmware(const simfw::options& opts) {
  expect_no_thunk_faults();
  // Assigning alone would build the new firmware while the old one still exists.
  fw.reset();
  fw = std::make_unique<simfw::firmware>(opts);
  firmware_is_64bit = opts.ia32 ? 0 : 1;
  firmware_system_table = fw->stub_system_table();
}

void stub_test::expect_no_thunk_faults() {
  if (!fw || !fw->ia32()) return;
  for (const std::string& f : fw->ia32()->faults) ADD_FAILURE() << "32-bit call: " << f;
  // Cleared so that a later call on the same firmware does not report them again.
  fw->ia32()->faults.clear();
}

void stub_test::set_cmdline(const std::string& text) {
  std::vector<uint16_t> units = utf16(text);
  // The length is in bytes: "quiet" has five units and gives 10.
  fw->set_load_options(units.data(), static_cast<uint32_t>(units.size() * 2));
}

namespace {

// On IA32 the stub exits with the 32-bit form of its status; tests compare
// the widened one.
template <typename F>
stub_outcome catch_outcome(bool ia32, F&& run) {
  // A run that returns without throwing keeps this value, so it is reported as halted too.
  stub_outcome o{stub_outcome::halted};
  try {
    run();
  } catch (const simfw::firmware_exit& e) {
    o.how = stub_outcome::exited;
    o.status = ia32 ? efi::status_from32(static_cast<uint32_t>(e.status)) : e.status;
  } catch (const arch::kernel_entered& e) {
    o.how = stub_outcome::kernel_entered;
    o.entry = e.entry;
    o.page = e.page;
  } catch (const simfw::firmware_trap& e) {
    o.how = stub_outcome::trapped;
    o.trap = e.called;
  } catch (const arch::halted&) {
    o.how = stub_outcome::halted;
  }
  return o;
}

}  // namespace

stub_outcome stub_test::run_pe_entry() {
  return catch_outcome(fw->ia32() != nullptr, [&] { firmware_app_main(fw->stub_image_handle(), fw->stub_system_table()); });
}

stub_outcome stub_test::run_handover(bootabi::boot_param_page* page) {
  return catch_outcome(fw->ia32() != nullptr, [&] { efi_stub_entry(fw->stub_image_handle(), fw->stub_system_table(), page); });
}

std::vector<std::string> stub_test::held() const {
  std::vector<std::string> v;
  for (const auto& [address, a] : fw->allocations()) {
    if (a.pool)
      v.push_back("pool:" + std::to_string(a.memory_type));
    else
      v.push_back("pages:" + std::to_string(a.memory_type) + ":" + std::to_string(a.pages));
  }
  // Order is by text, not by number: "pages:10:1" sorts before "pages:4:1".
  std::sort(v.begin(), v.end());
  return v;
}
