// Protected CPUID: answers from the copied SNP CPUID table with a few live
// fields fixed up, else from the hypervisor through the GHCB page or the
// GHCB MSR protocol.
#include "boot/arch/arch.h"
#include "boot/guest/sev.h"

using namespace bootabi;

namespace {
// Resolves one CPUID leaf at a time into the caller's record. The lookup copies the matching table
// entry, then fixup replaces the fields that depend on the running CPU, using CR4, XCR0 or
// cpuid_via_hypervisor, which takes the GHCB page if given one and the MSR protocol otherwise. An
// empty table yields no_table, which the #VC handlers compare with their own constant of the same
// value before asking the hypervisor instead.
constexpr int no_table = -95, cannot_answer = -22, bad_response = -5;
constexpr uint32_t subleaf_functions_low = 0xe195a890u;  // bit n: function n has sub-leaves
constexpr uint32_t cpuid_hyp_base = 0x40000000u;
constexpr uint64_t cr4_osxsave = 1u << 18, cr4_pke = 1u << 22;
constexpr uint32_t xsave_legacy_and_header = 0x240;

bool is_subleaf_function(uint32_t function) {
  // Leaf 0xd tests bit 13, which is set, so its sub-leaf must match; leaf 1 tests bit 1, which is
  // clear, so its sub-leaf is ignored.
  if (function < 32) return (subleaf_functions_low >> function) & 1;
  return function == 0x8000001du;
}

uint32_t table_count() {
  // The clamp keeps the entry loops inside the array when the stored count is larger.
  uint32_t n = snp_cpuid_table_local.count;
  return n > snp_cpuid_entries_max ? snp_cpuid_entries_max : n;
}

// EBX of leaf 0xd sub-leaf 0 or 1: the XSAVE area's size for the enabled
// features, standard or compacted.
int xsave_size_fixup(cpuid_leaf_record* leaf) {
  uint64_t features = enabled_xfeatures();
  bool compacted = leaf->subfunction == 1;
  if (compacted) {
    // A compacted size needs XSAVEC (bit 1) or XSAVES (bit 3), and only XSAVES brings in the
    // supervisor features of XSS.
    if (!(leaf->eax & ((1u << 1) | (1u << 3)))) return cannot_answer;
    if (leaf->eax & (1u << 3)) features |= arch::msr_read(msr_ia32_xss);
  }
  uint64_t size = xsave_legacy_and_header, taken = 0;
  for (uint32_t i = 0; i < table_count(); ++i) {
    const snp_cpuid_entry& e = snp_cpuid_table_local.entry[i];
    uint32_t s = e.subfunction;
    if (e.function != 0xd || s < 2 || s > 63) continue;
    uint64_t bit = 1ull << s;
    // A duplicate entry must not add its size twice.
    if (!(features & bit) || (taken & bit)) continue;
    taken |= bit;
    // Compacted sizes add up; the standard format keeps the furthest end, so 256 bytes at offset
    // 576 give 832.
    if (compacted) {
      size += e.eax;
    } else if (uint64_t{e.eax} + e.ebx > size) {
      size = uint64_t{e.eax} + e.ebx;
    }
  }
  // A feature without an entry, or a size beyond 32 bits, cannot be answered.
  if (taken != (features & ~3ull) || size == 0 || size > 0xffffffffu) return cannot_answer;
  leaf->ebx = static_cast<uint32_t>(size);
  return 0;
}

int fixup(ghcb_page* ghcb, vc_emulation_context* context, cpuid_leaf_record* leaf) {
  cpuid_leaf_record live = *leaf;
  switch (leaf->function) {
    case 0x1:
      cpuid_via_hypervisor(ghcb, context, &live);
      // The APIC ID in EBX's top byte and the APIC bit of EDX belong to the running CPU, so a
      // shared table cannot supply them.
      leaf->ebx = (leaf->ebx & 0x00ffffffu) | (live.ebx & 0xff000000u);
      leaf->edx = (leaf->edx & ~(1u << 9)) | (live.edx & (1u << 9));
      if (arch::cr4_read() & cr4_osxsave) leaf->ecx |= 1u << 27;
      return 0;
    case 0x7:
      if (arch::cr4_read() & cr4_pke)
        leaf->ecx |= 1u << 4;
      else
        leaf->ecx &= ~(1u << 4);
      return 0;
    case 0xb:
      // EDX is the x2APIC ID for every sub-leaf, and the MSR protocol refuses a nonzero sub-leaf
      // here, which would terminate the guest.
      live.subfunction = 0;
      cpuid_via_hypervisor(ghcb, context, &live);
      leaf->edx = live.edx;
      return 0;
    case 0xd:
      return leaf->subfunction <= 1 ? xsave_size_fixup(leaf) : 0;
    case 0x8000001e:
      cpuid_via_hypervisor(ghcb, context, &live);
      leaf->eax = live.eax;
      leaf->ebx = (leaf->ebx & ~0xffu) | (live.ebx & 0xff);
      leaf->ecx = (leaf->ecx & ~0xffu) | (live.ecx & 0xff);
      return 0;
    default:
      return 0;
  }
}
}  // namespace

extern "C" {

int cpuid_table_lookup_and_fixup(ghcb_page* ghcb, vc_emulation_context* context,
                                 cpuid_leaf_record* leaf) {
  uint32_t n = table_count();
  if (n == 0) return no_table;
  bool subleaf = is_subleaf_function(leaf->function);
  for (uint32_t i = 0; i < n; ++i) {
    const snp_cpuid_entry& e = snp_cpuid_table_local.entry[i];
    if (e.function != leaf->function) continue;
    if (subleaf && e.subfunction != leaf->subfunction) continue;
    if (e.function == 0xd && e.subfunction <= 1 &&
        !((e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0))
      continue;
    leaf->eax = e.eax;
    leaf->ebx = e.ebx;
    leaf->ecx = e.ecx;
    leaf->edx = e.edx;
    return fixup(ghcb, context, leaf);
  }
  // A leaf absent from a filled table reads as zeros and is no error; inside the reported ranges
  // it still gets its live fields.
  leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
  uint32_t f = leaf->function;
  if (f <= cpuid_std_max_leaf || (f >= cpuid_hyp_base && f <= cpuid_hyp_max_leaf) ||
      (f >= cpuid_extended_max && f <= cpuid_ext_max_leaf))
    return fixup(ghcb, context, leaf);
  return 0;
}

void cpuid_via_hypervisor(ghcb_page* ghcb, vc_emulation_context* context, cpuid_leaf_record* leaf) {
  if (!ghcb) {
    if (cpuid_via_ghcb_msr(leaf) != 0) ghcb_msr_request_termination(reason_set_boot, reason_boot_cpuid_hv);
    return;
  }
  GHCB_FIELD_SET(ghcb, rax, leaf->function);
  GHCB_FIELD_SET(ghcb, rcx, leaf->subfunction);
  GHCB_FIELD_SET(ghcb, xcr0, enabled_xfeatures());
  vc_emulation_context scratch = {};
  if (!context) context = &scratch;
  if (ghcb_hypervisor_exit_call(ghcb, context, exit_cpuid, 0, 0) != vc_ok ||
      !GHCB_FIELD_VALID(ghcb, rax) || !GHCB_FIELD_VALID(ghcb, rbx) ||
      !GHCB_FIELD_VALID(ghcb, rcx) || !GHCB_FIELD_VALID(ghcb, rdx))
    ghcb_msr_request_termination(reason_set_boot, reason_boot_cpuid_hv);
  leaf->eax = static_cast<uint32_t>(ghcb->rax);
  leaf->ebx = static_cast<uint32_t>(ghcb->rbx);
  leaf->ecx = static_cast<uint32_t>(ghcb->rcx);
  leaf->edx = static_cast<uint32_t>(ghcb->rdx);
}

int cpuid_via_ghcb_msr(cpuid_leaf_record* leaf) {
  // The MSR request has no room for a sub-leaf, so only sub-leaf 0 can be asked for.
  if (is_subleaf_function(leaf->function) && leaf->subfunction != 0) return cannot_answer;
  uint32_t* regs[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
  for (uint64_t index = 0; index < 4; ++index) {
    // Each exchange returns one register in the upper half; index 1 asks for EBX. A failure midway
    // leaves earlier registers already overwritten.
    uint64_t r = ghcb_msr_exchange((index << 30) | ghcb_msr_cpuid_request |
                                   (uint64_t{leaf->function} << 32));
    if ((r & ghcb_msr_code_mask) != ghcb_msr_cpuid_response) return bad_response;
    *regs[index] = static_cast<uint32_t>(r >> 32);
  }
  return 0;
}

}  // extern "C"

uint64_t enabled_xfeatures() {
  // XGETBV faults unless CR4.OSXSAVE is set; without it only x87 state, bit 0, counts as enabled.
  return (arch::cr4_read() & cr4_osxsave) ? arch::xgetbv(0) : 1;
}
