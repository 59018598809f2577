// Fuzzes the encrypted-guest support with arbitrary hypervisor answers, SEV
// status values, blobs and CPUID pages: the bring-up, then a series of #VC
// exceptions into both handlers with arbitrary instruction bytes, registers
// and exit answers. Every run must end in a clean return (an emulation that
// moved RIP past the instruction, or a REP string form with RCX left), a
// termination request with one of the reasons the image sends, or one of
// its fatal messages; anything else aborts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot/abi/boot_param_page.h"
#include "boot/arch/host/arch_host.h"
#include "boot/extract/console.h"
#include "boot/extract/cpu_features.h"
#include "boot/extract/exceptions.h"
#include "boot/extract/ident_map.h"
#include "boot/extract/paging_switch.h"
#include "boot/guest/sev.h"
#include "boot/support/cmdline.h"
#include "platform/hypervisor/sim_hypervisor.h"
#include "tests/common/fuzz_input_reader.h"
#include "tests/common/guarded_memory.h"

namespace {

std::string serial;
uint8_t in_hook(uint16_t port) { return port == 0x3fd ? 0x20 : 0; }
void out_hook(uint8_t v, uint16_t port) {
  if (port == 0x3f8) serial.push_back(static_cast<char>(v));
}

// A run that halted must have said why in one of the image's own ways.
// The #VC handlers end in (0, 0) or in the reasons of the page-state change,
// the registration and the CPUID fix-ups on their way.
void check_halt(const simhv::hypervisor& hv, bool in_vc) {
  if (hv.terminated) {
    uint32_t set = hv.terminated->reason_set, code = hv.terminated->reason_code;
    if (in_vc) {
      if ((set == 0 && code == 0) || (set == 1 && (code <= 2 || code == 5))) return;
    } else if ((set == 0 && code <= 2) || (set == 1 && code <= 5)) {
      return;
    }
    abort();
  }
  if (in_vc) abort();
  if (serial.find("SEV-SNP support indicated by CC blob, but not CPUID.") != std::string::npos) return;
  if (serial.find("SEV-SNP supported indicated by CC blob, but not SEV status MSR.") != std::string::npos) return;
  abort();
}

template <typename F>
bool returns(const simhv::hypervisor& hv, F f, bool in_vc = false) {
  try {
    f();
    return true;
  } catch (const arch::halted&) {
    check_halt(hv, in_vc);
    return false;
  }
}

// Instructions the handlers meet, for the input to pick and bend.
struct instruction_form {
  uint8_t length, bytes[4];
};
constexpr instruction_form forms[] = {
    {2, {0x0f, 0x31}},       {3, {0x0f, 0x01, 0xf9}}, {2, {0x0f, 0xa2}},       {1, {0xec}},
    {1, {0xed}},             {2, {0x66, 0xed}},       {1, {0xee}},             {1, {0xef}},
    {2, {0xe4, 0x80}},       {2, {0xe7, 0x70}},       {1, {0x6c}},             {2, {0xf3, 0x6c}},
    {2, {0xf3, 0x6d}},       {3, {0x66, 0xf3, 0x6f}}, {2, {0xf3, 0x6e}},       {3, {0x67, 0xf3, 0x6e}},
    {2, {0xf2, 0x6d}},       {1, {0x6f}},             {2, {0x48, 0xed}},       {4, {0xc5, 0xf9, 0xec, 0xc0}},
};
constexpr uint64_t vc_exit_codes[] = {0x6e, 0x87, 0x72, 0x7b};
constexpr unsigned reply_valid_bits[] = {0x3f, 0x61, 0x62, 0x63};

// Fields the guest must never get wrong, whatever the hypervisor said.
void check_wire(const simhv::hypervisor& hv) {
  for (const auto& v : hv.violations)
    if (v.rfind("IOIO", 0) == 0 || v.rfind("OUT value", 0) == 0 || v.rfind("field not marked", 0) == 0 ||
        v.rfind("GHCB usage", 0) == 0)
      abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static guarded_memory page_block(sizeof(bootabi::boot_param_page));
  static guarded_memory blob_block(0x2000, {.align = 0, .below_4g = true});
  input_reader in{data, size};

  arch::host_reset();
  simhv::hypervisor hv;
  hv.install();
  arch::host().in8 = in_hook;
  arch::host().out8 = out_hook;
  port_access_table = {port_read_byte, port_write_byte, port_write_word};
  serial_port_base = 0x3f8;
  serial.clear();
  encryption_mask = 0;
  sev_status_copy = 0;
  ghcb_protocol_version = 0;
  memset(&snp_cpuid_table_local, 0, sizeof snp_cpuid_table_local);
  cpuid_std_max_leaf = cpuid_hyp_max_leaf = cpuid_ext_max_leaf = 0;
  current_ghcb = nullptr;

  auto* page = reinterpret_cast<bootabi::boot_param_page*>(page_block.data());
  memset(page, 0, sizeof *page);
  active_boot_param_page = page;

  uint8_t shape = in.take<uint8_t>();
  hv.processor_cpuid[{0x80000000u, 0}] = {(shape & 1) ? 0x8000001fu : in.take<uint32_t>(), 0, 0, 0};
  hv.processor_cpuid[{0x8000001fu, 0}] = {in.take<uint32_t>(), in.take<uint32_t>(), 0, 0};
  hv.sev_status = in.take<uint64_t>();
  hv.version_min = in.take<uint16_t>();
  hv.version_max = in.take<uint16_t>();
  hv.snp_feature = shape & 2;
  hv.fault.vmpl0 = !(shape & 4);
  for (int i = 0, n = in.take<uint8_t>() & 3; i < n; ++i) {
    uint64_t code = in.take<uint16_t>() & 0xfff;
    hv.fault.msr_reply[code] = in.take<uint64_t>();
  }
  for (int i = 0, n = in.take<uint8_t>() & 7; i < n; ++i) {
    uint32_t f = in.take<uint32_t>();
    hv.hypervisor_cpuid[{f, 0}] = in.take<arch::cpuid_result>();
  }

  // The blob and its CPUID page: mostly well-formed, with fuzzed fields.
  uint8_t* mem = blob_block.data();
  memset(mem, 0, blob_block.size());
  if (shape & 8) {
    auto* blob = reinterpret_cast<bootabi::confidential_blob*>(mem);
    blob->magic = (shape & 16) ? bootabi::confidential_blob_magic : in.take<uint32_t>();
    // Guest memory is whatever the address names; here only the page or 0.
    blob->cpuid_page_address = (shape & 32) ? blob_block.address() + 0x1000 : 0;
    blob->cpuid_page_length = (shape & 64) ? 4096 : in.take<uint32_t>();
    size_t n = in.left < 0xc10 ? in.left : 0xc10;
    memcpy(mem + 0x1000, in.p, n);
    in.p += n;
    in.left -= n;
    auto* node = reinterpret_cast<bootabi::boot_data_node*>(mem + 0x40);
    node->node_type = bootabi::node_confidential_blob;
    node->data_length = 4;
    uint32_t a = static_cast<uint32_t>(blob_block.address());
    memcpy(node->data, &a, 4);
    page->header_copy.boot_data_list = blob_block.address() + 0x40;
  }

  if (!returns(hv, [&] { sev_guest_bringup(page); })) return 0;
  if (encryption_mask && encryption_mask != (1ull << (hv.processor_cpuid[{0x8000001fu, 0}].ebx & 0x3f)))
    abort();
  if (snp_cpuid_table_local.count > 64) abort();

  // #VC exceptions, as many as the input holds, on the encrypted road's
  // page tables: the encryption bit sits above every host address.
  static guarded_memory tables(0x10000, {.align = 0x1000});
  static guarded_memory code(15);                  // the copy of 15 bytes ends at the guard
  static guarded_memory io(4096 + bootabi::ghcb_shared_buffer_size);  // page of canary, then the elements
  memset(tables.data(), 0, tables.size());
  encryption_mask = 1ull << 47;
  five_level_enabled = 0;
  top_level_shift = 39;
  level4_table_entries = 1;
  physical_address_mask = 0x000fffffffffffffull & ~encryption_mask;
  table_entry_flag_mask = ~0ull;
  boot_table_pool = {tables.address(), tables.size(), 0};
  boot_mapping_params = {table_page_take, &boot_table_pool, boot_leaf_flags | encryption_mask, 0,
                         boot_table_flags | encryption_mask};
  live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
  uint64_t ghcb_block = reinterpret_cast<uint64_t>(early_ghcb_page) & ~0x1fffffull;
  if (kernel_ident_mapping_init(&boot_mapping_params, reinterpret_cast<uint64_t*>(live_top_table), ghcb_block,
                                ghcb_block + 0x200000) != 0)
    abort();
  hv.rmp[reinterpret_cast<uint64_t>(early_ghcb_page) >> 12] = {true, true};

  while (in.left >= 4) {
    uint8_t kind = in.take<uint8_t>(), pick = in.take<uint8_t>();
    memset(code.data(), 0x90, code.size());
    if (kind & 1) {
      size_t n = in.left < code.size() ? in.left : code.size();
      memcpy(code.data(), in.p, n);
      in.p += n;
      in.left -= n;
    } else {
      const instruction_form& f = forms[pick % (sizeof forms / sizeof forms[0])];
      memcpy(code.data(), f.bytes, f.length);
      if (kind & 2) code.data()[in.take<uint8_t>() % 4] = in.take<uint8_t>();
    }
    uint64_t exit_code = (kind & 4) ? in.take<uint16_t>() : vc_exit_codes[(pick >> 5) & 3];
    bool early_handler = (kind & 0xe0) == 0xe0;

    trap_register_frame frame = {};
    frame.rip = code.address();
    frame.rax = in.take<uint64_t>();
    frame.rcx = (kind & 8) ? in.take<uint64_t>() : in.take<uint16_t>();
    frame.rdx = in.take<uint16_t>();
    frame.rflags = 0x2 | ((kind & 16) ? 0x400 : 0);
    bool down = frame.rflags & 0x400;
    uint8_t* elements = io.data() + 4096;
    frame.rsi = frame.rdi = down ? reinterpret_cast<uint64_t>(io.end()) - 4 : reinterpret_cast<uint64_t>(elements);
    memset(io.data(), 0x5a, io.size());
    arch::host().cr4 = (kind & 32) ? 1u << 18 : 0;
    arch::host().xcr0 = (kind & 64) ? 0x7 : 1;

    uint8_t answer = in.take<uint8_t>();
    hv.fault.exit_info_1 = (answer & 1) ? in.take<uint8_t>() & 3 : 0;
    hv.fault.exit_info_2 = (answer & 2) ? in.take<uint64_t>() : 0;
    hv.fault.drop_valid.clear();
    for (unsigned b = 0; b < 4; ++b)
      if (answer & (4u << b)) hv.fault.drop_valid.insert(reply_valid_bits[b]);
    hv.fault.in_rax.reset();
    if (answer & 64) hv.fault.in_rax = in.take<uint64_t>();

    trap_register_frame before = frame;
    if (!returns(hv, [&] {
          if (early_handler)
            vc_cpuid_only_handler(&frame, exit_code);
          else
            vc_exception_dispatch(&frame, exit_code);
        }, true)) {
      check_wire(hv);
      return 0;
    }
    check_wire(hv);
    if (hv.terminated) abort();
    // A return is an emulation of one of the handled exits, past the
    // instruction, or a REP string form that stopped with RCX left.
    uint64_t moved = frame.rip - before.rip;
    if (early_handler) {
      if (exit_code != 0x72 || moved != 2) abort();
    } else {
      bool handled = exit_code == 0x6e || exit_code == 0x87 || exit_code == 0x72 || exit_code == 0x7b;
      if (!handled || moved > 15) abort();
      if (moved == 0 && !(exit_code == 0x7b && frame.rcx != 0 && frame.rcx < before.rcx)) abort();
      if (exit_code != 0x72 && frame.rbx != before.rbx) abort();
    }
    // Nothing below the lowest element a full shared buffer can reach.
    for (size_t i = 0; i < 4096 - 4; ++i)
      if (io.data()[i] != 0x5a) abort();
  }
  return 0;
}
