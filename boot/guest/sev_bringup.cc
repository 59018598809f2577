// Encrypted-guest bring-up: the confidential-computing blob and the copy of
// the SNP CPUID page, the SEV status, protocol negotiation, the SNP
// prerequisites and the encryption mask; the self-test of new page tables
// and the refusal of SNP features this image does not support.
#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/data_node_walk.h"
#include "boot/extract/fw_tables.h"
#include "boot/extract/ident_map.h"
#include "boot/extract/image_layout.h"
#include "boot/guest/sev.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"

using namespace bootabi;

namespace {
constexpr uint64_t blob_guid_low = 0x44c5cf26067b1f5full, blob_guid_high = 0x422d9177d7935485ull;
constexpr uint32_t cpuid_page_min_length = 4096;
constexpr uint32_t cpuid_hyp_base = 0x40000000u;
constexpr uint64_t cr4_global_pages = 1u << 7;
constexpr uint64_t four_gib = 1ull << 32;
constexpr uint64_t hv_feature_snp = 1ull << 12;

// EBX of CPUID 0x8000001f when the processor reports SEV, else no value.
bool sev_cpuid_evidence(uint32_t* sev_ebx) {
  if (arch::cpuid(cpuid_extended_max, 0).eax < cpuid_sev_leaf) return false;
  arch::cpuid_result r = arch::cpuid(cpuid_sev_leaf, 0);
  if (!(r.eax & cpuid_sev_supported)) return false;
  *sev_ebx = r.ebx;
  return true;
}

// The blob's address: the firmware's configuration table first, else the
// first data node of its type; 0 when there is none.
uint64_t confidential_blob_locate(const boot_param_page* page) {
  uint64_t array = 0;
  uint32_t count = 0;
  if (boot_firmware_config_tables(page, &array, &count) == 0) {
    uint64_t t = boot_firmware_config_table_find(page, array, count, blob_guid_low, blob_guid_high);
    if (t) return t;
  }
  data_node_walk walk;
  data_node_walk_start(&walk, page->header_copy.boot_data_list);
  while (const boot_data_node* node = data_node_walk_next(&walk)) {
    if (node->node_type != node_confidential_blob) continue;
    // Too short to hold an address: no blob.
    if (node->data_length < sizeof(uint32_t)) return 0;
    uint32_t address;
    boot_memcpy(&address, node->data, sizeof address);
    return address;
  }
  return 0;
}

// Checks the blob and copies its CPUID page; the blob's address goes to
// the page only once everything has passed.
void confidential_blob_take(boot_param_page* page, uint64_t blob_address) {
  const auto* blob = static_cast<const confidential_blob*>(arch::physical(blob_address));
  if (blob->magic != confidential_blob_magic)
    ghcb_msr_request_termination(reason_set_general, reason_general_snp);
  uint64_t cpuid_page = blob->cpuid_page_address;
  uint32_t length = blob->cpuid_page_length;
  // The page's field holds 32 bits: a blob above 4 GiB cannot be handed on.
  if (blob_address >= four_gib || cpuid_page == 0 || length < cpuid_page_min_length ||
      cpuid_page > ~0ull - sizeof(snp_cpuid_table))
    ghcb_msr_request_termination(reason_set_boot, reason_boot_cpuid_table);
  const auto* table = static_cast<const snp_cpuid_table*>(arch::physical(cpuid_page));
  uint32_t count = table->count;
  if (count < 1 || count > snp_cpuid_entries_max)
    ghcb_msr_request_termination(reason_set_boot, reason_boot_cpuid_table);
  boot_memcpy(&snp_cpuid_table_local, table, sizeof snp_cpuid_table_local);
  // The copy's count is the one checked, whatever the original holds now.
  snp_cpuid_table_local.count = count;

  bool std_seen = false, hyp_seen = false, ext_seen = false;
  uint32_t std_max = 0, hyp_max = 0, ext_max = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const snp_cpuid_entry& e = snp_cpuid_table_local.entry[i];
    if (e.function == 0) std_max = e.eax, std_seen = true;
    if (e.function == cpuid_hyp_base) hyp_max = e.eax, hyp_seen = true;
    if (e.function == cpuid_extended_max) ext_max = e.eax, ext_seen = true;
  }
  if (std_seen) cpuid_std_max_leaf = std_max;
  if (hyp_seen) cpuid_hyp_max_leaf = hyp_max;
  if (ext_seen) cpuid_ext_max_leaf = ext_max;
  page->confidential_blob_address = static_cast<uint32_t>(blob_address);
}

void protocol_version_negotiate() {
  uint64_t r = ghcb_msr_exchange(ghcb_msr_version_request);
  uint64_t highest = r >> 48, lowest = (r >> 32) & 0xffff;
  if ((r & ghcb_msr_code_mask) != ghcb_msr_version_response || highest < ghcb_version_min ||
      lowest > ghcb_version_max)
    ghcb_msr_request_termination(reason_set_general, reason_general_protocol);
  ghcb_protocol_version = static_cast<uint16_t>(highest < ghcb_version_max ? highest : ghcb_version_max);
}

void snp_prerequisites_check() {
  if (ghcb_protocol_version < 2) ghcb_msr_request_termination(reason_set_general, reason_general_snp);
  uint64_t r = ghcb_msr_exchange(ghcb_msr_features_request);
  if ((r & ghcb_msr_code_mask) != ghcb_msr_features_response || !(r & hv_feature_snp))
    ghcb_msr_request_termination(reason_set_general, reason_general_snp);
  // Succeeds only at VMPL 0: 4 KiB page, target VMPL 1, no permissions.
  if (arch::rmpadjust(reinterpret_cast<uint64_t>(early_ghcb_page), 0, 1) != 0)
    ghcb_msr_request_termination(reason_set_boot, reason_boot_rmpadjust);
}
}  // namespace

extern "C" {

// Written by the heads before the image moves and read after it.
BOOT_DATA_KEPT uint64_t encryption_mask = 0;
BOOT_DATA_KEPT uint64_t sev_status_copy = 0;
BOOT_DATA_KEPT uint16_t ghcb_protocol_version = 0;
BOOT_DATA_KEPT snp_cpuid_table snp_cpuid_table_local = {};
BOOT_DATA_KEPT uint32_t cpuid_std_max_leaf = 0;
BOOT_DATA_KEPT uint32_t cpuid_hyp_max_leaf = 0;
BOOT_DATA_KEPT uint32_t cpuid_ext_max_leaf = 0;
BOOT_DATA_KEPT uint64_t cbit_test_word = 0;

void sev_guest_bringup(boot_param_page* page) {
  if (page) page->confidential_blob_address = 0;
  uint32_t sev_ebx;
  if (!sev_cpuid_evidence(&sev_ebx)) return;

  bool blob_says_snp = false;
  uint64_t blob = page ? confidential_blob_locate(page) : 0;
  if (blob) {
    confidential_blob_take(page, blob);
    if (!sev_cpuid_evidence(&sev_ebx)) fatal_halt("SEV-SNP support indicated by CC blob, but not CPUID.");
    blob_says_snp = true;
  } else if (!sev_cpuid_evidence(&sev_ebx)) {
    return;
  }

  sev_status_copy = arch::msr_read(msr_sev_status);
  unsigned position = sev_ebx & 0x3f;
  if (!(sev_status_copy & sev_status_sev)) return;
  if (sev_status_copy & sev_status_es) protocol_version_negotiate();
  if (sev_status_copy & sev_status_snp) snp_prerequisites_check();
  if (blob_says_snp && !(sev_status_copy & sev_status_snp))
    fatal_halt("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  encryption_mask = 1ull << position;
}

uint64_t sev_status_msr_read() {
  uint32_t sev_ebx;
  return sev_cpuid_evidence(&sev_ebx) ? arch::msr_read(msr_sev_status) : 0;
}

uint64_t snp_unsupported_features(uint64_t status) {
  return (status & sev_status_snp) ? status & snp_features_refused : 0;
}

void snp_unsupported_features_check() {
  uint64_t unsupported = snp_unsupported_features(sev_status_copy);
  if (!unsupported) return;
  if (ghcb_protocol_version < 2) ghcb_msr_request_termination(reason_set_general, reason_general_snp);
  if (!current_ghcb && !boot_ghcb_page_prepare())
    ghcb_msr_request_termination(reason_set_general, reason_general_snp);
  ghcb_page* g = current_ghcb;
  g->sw_exit_code = 0;
  g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
  // Like every exit: without the version the hypervisor may drop the reason.
  g->ghcb_usage = 0;
  g->protocol_version = ghcb_protocol_version;
  GHCB_FIELD_SET(g, sw_exit_code, exit_termination);
  GHCB_FIELD_SET(g, sw_exit_info_1, (reason_general_snp << 4) | reason_set_general);
  GHCB_FIELD_SET(g, sw_exit_info_2, unsupported);
  arch::msr_write(msr_ghcb, reinterpret_cast<uint64_t>(g));
  arch::vmgexit();
  arch::halt_forever();
}

uint64_t sev_map_blob_and_check_cbit(uint64_t new_top_table) {
  uint64_t blob = active_boot_param_page ? active_boot_param_page->confidential_blob_address : 0;
  // Without a blob there is nothing to map (its fields would be read at 0).
  if ((sev_status_copy & sev_status_snp) && blob) {
    ident_map_add_range(blob, blob + sizeof(confidential_blob));
    const auto* b = static_cast<const confidential_blob*>(arch::physical(blob));
    uint64_t start = b->cpuid_page_address, length = b->cpuid_page_length;
    ident_map_add_range(start, start > ~0ull - length ? ~0ull : start + length);
  }
  return cbit_mapping_selftest(new_top_table);
}

uint64_t cbit_mapping_selftest(uint64_t new_top_table) {
  if (!encryption_mask || !sev_status_copy) return new_top_table;
  uint64_t cr4 = arch::cr4_read();
  arch::cr4_write(cr4 & ~cr4_global_pages);
  uint64_t value;
  while (!arch::rdrand64(&value)) {
  }
  volatile uint64_t* word = &cbit_test_word;
  *word = value;
  uint64_t cr3 = arch::cr3_read();
  arch::cr3_write(new_top_table);
  bool same = *word == value;
  arch::cr3_write(cr3);
  arch::cr4_write(cr4);
  if (!same) arch::halt_forever_stack_unmapped();
  return new_top_table;
}

}  // extern "C"
