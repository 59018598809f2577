// Fuzzes the encrypted-guest support with arbitrary hypervisor answers, SEV
// status values, blobs and CPUID pages: the bring-up, then protected CPUID.
// Every run must end in a clean return, a termination request with one of
// the reasons the image sends, or one of its fatal messages; anything else
// aborts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot/abi/boot_params.h"
#include "boot/arch/host/arch_host.h"
#include "boot/extract/console.h"
#include "boot/extract/cpu_features.h"
#include "boot/extract/exceptions.h"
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
void check_halt(const simhv::hypervisor& hv) {
  if (hv.terminated) {
    uint32_t set = hv.terminated->reason_set, code = hv.terminated->reason_code;
    if ((set == 0 && code <= 2) || (set == 1 && code <= 5)) return;
    abort();
  }
  if (serial.find("SEV-SNP support indicated by CC blob, but not CPUID.") != std::string::npos) return;
  if (serial.find("SEV-SNP supported indicated by CC blob, but not SEV status MSR.") != std::string::npos) return;
  abort();
}

template <typename F>
bool returns(const simhv::hypervisor& hv, F f) {
  try {
    f();
    return true;
  } catch (const arch::halted&) {
    check_halt(hv);
    return false;
  }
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

  // Protected CPUID, as many leaves as the input holds.
  while (in.left >= 8) {
    cpuid_leaf_record leaf = {in.take<uint32_t>(), in.take<uint32_t>(), 0, 0, 0, 0};
    arch::host().cr4 = (leaf.subfunction & 1) ? 1u << 18 : 0;
    int r = 0;
    if (!returns(hv, [&] {
          r = cpuid_table_lookup_and_fixup(nullptr, nullptr, &leaf);
          if (r == -95) r = cpuid_via_ghcb_msr(&leaf);
        }))
      return 0;
    if (r != 0 && r != -22 && r != -5) abort();
  }
  return 0;
}
