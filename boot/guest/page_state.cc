// Page-state changes and validation of an SNP guest: single pages through
// the MSR protocol and PVALIDATE, ranges in batches through the GHCB page.
#include "boot/arch/arch.h"
#include "boot/guest/sev.h"
#include "boot/support/memory.h"

using namespace bootabi;

namespace {
constexpr uint64_t two_mib = 0x200000, four_kib = 0x1000;
constexpr uint32_t pvalidate_size_mismatch = 6;
enum : uint32_t { page_4k = 0, page_2m = 1 };

void msr_page_state_request(uint64_t address, uint64_t operation) {
  uint64_t r = ghcb_msr_exchange(ghcb_msr_psc_request | (address & psc_entry_frame_mask) |
                                 (operation << psc_entry_operation_shift));
  if ((r & ghcb_msr_code_mask) != ghcb_msr_psc_response || (r >> 32) != 0)
    ghcb_msr_request_termination(reason_set_boot, reason_boot_psc);
}

void pvalidate_or_terminate(uint64_t address, uint32_t size, uint32_t validate) {
  bool carry;
  if (arch::pvalidate(address, size, validate, &carry) != 0 || carry)
    ghcb_msr_request_termination(reason_set_boot, reason_boot_pvalidate);
}

// Validates each entry of a batch the hypervisor has made private; a 2 MiB
// block it backed with smaller pages is validated page by page.
void batch_validate(const psc_request& batch) {
  for (unsigned i = 0; i <= batch.end_entry; ++i) {
    uint64_t address = batch.entry[i] & psc_entry_frame_mask;
    bool huge = batch.entry[i] & psc_entry_huge;
    bool carry;
    uint32_t r = arch::pvalidate(address, huge ? page_2m : page_4k, 1, &carry);
    if (carry) ghcb_msr_request_termination(reason_set_boot, reason_boot_pvalidate);
    if (r == pvalidate_size_mismatch && huge) {
      for (uint64_t a = address; a < address + two_mib; a += four_kib) pvalidate_or_terminate(a, page_4k, 1);
    } else if (r != 0) {
      ghcb_msr_request_termination(reason_set_boot, reason_boot_pvalidate);
    }
  }
}

// Hands the batch to the hypervisor until it reports every entry done;
// each exit continues where cur_entry stands and must move it forward, so a
// hypervisor that stalls or goes back cannot keep the guest looping.
void batch_submit(ghcb_page* g, const psc_request& batch) {
  g->sw_exit_code = 0;
  g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
  boot_memcpy(g->shared_buffer, &batch, sizeof batch);
  auto* shared = reinterpret_cast<volatile psc_request*>(g->shared_buffer);
  uint16_t first = shared->cur_entry, last = shared->end_entry;
  for (;;) {
    uint16_t cur = shared->cur_entry, end = shared->end_entry;
    if (cur > end) return;
    GHCB_FIELD_SET(g, sw_scratch, reinterpret_cast<uint64_t>(g->shared_buffer));
    vc_emulation_context scratch = {};
    vc_result r = ghcb_hypervisor_exit_call(g, &scratch, exit_psc, 0, 0);
    uint64_t error = *static_cast<volatile uint64_t*>(&g->sw_exit_info_2);
    uint16_t now = shared->cur_entry;
    if (r != vc_ok || error != 0 || shared->reserved != 0 || shared->end_entry > last ||
        now < first || now <= cur)
      ghcb_msr_request_termination(reason_set_boot, reason_boot_psc);
  }
}
}  // namespace

extern "C" {

bool snp_is_active() { return sev_status_copy & sev_status_snp; }

void snp_page_make_private_msr(uint64_t address) {
  if (!snp_is_active()) return;
  msr_page_state_request(address, psc_op_private);
  pvalidate_or_terminate(address, page_4k, 1);
}

void snp_page_make_shared_msr(uint64_t address) {
  if (!snp_is_active()) return;
  pvalidate_or_terminate(address, page_4k, 0);
  msr_page_state_request(address, psc_op_shared);
}

void snp_validate_range_via_ghcb(uint64_t start, uint64_t end) {
  if (!current_ghcb && !boot_ghcb_page_prepare())
    ghcb_msr_request_termination(reason_set_boot, reason_boot_psc);
  psc_request batch;
  bytes_fill(&batch, 0, sizeof batch);
  while (start < end) {
    batch.cur_entry = batch.end_entry = 0;
    batch.reserved = 0;
    unsigned n = 0;
    while (start < end && n < psc_entries_max) {
      bool huge = (start & (two_mib - 1)) == 0 && end - start >= two_mib;
      batch.entry[n++] = (start & psc_entry_frame_mask) | (psc_op_private << psc_entry_operation_shift) |
                         (huge ? psc_entry_huge : 0);
      uint64_t step = huge ? two_mib : four_kib;
      // The last page of the address space ends the range.
      start = start > ~0ull - step ? end : start + step;
    }
    batch.end_entry = static_cast<uint16_t>(n - 1);
    batch_submit(current_ghcb, batch);
    batch_validate(batch);
  }
}

void snp_validate_range_via_msr(uint64_t start, uint64_t end) {
  for (uint64_t page = start & ~(four_kib - 1); page < end; page += four_kib) {
    snp_page_make_private_msr(page);
    if (page > ~0ull - four_kib) return;  // the last page of the address space
  }
}

}  // extern "C"
