// The vector table's life: early (#VC only), boot (page fault, NMI, #VC),
// and empty before the kernel proper starts.
#include "boot/extract/exceptions.h"

#include "boot/arch/arch.h"
#include "boot/extract/image_layout.h"
#include "boot/guest/sev_calls.h"

namespace {

constexpr uint64_t sev_status_es = 1u << 1;

void gate_write(unsigned vector, void (*handler)()) {
  uint64_t address = reinterpret_cast<uint64_t>(handler);
  interrupt_gate& g = vector_table[vector];
  g.offset_low = static_cast<uint16_t>(address);
  g.selector = gate_code_selector;
  g.stack_index = 0;
  g.type_attributes = gate_trap_present;
  g.offset_middle = static_cast<uint16_t>(address >> 16);
  g.offset_high = static_cast<uint32_t>(address >> 32);
  g.reserved = 0;
}

void table_load(uint16_t limit, uint64_t base) {
  vector_table_descriptor.limit = limit;
  vector_table_descriptor.base = base;
  arch::table_register r{limit, base};
  arch::idt_load(&r);
}

}  // namespace

extern "C" {

// Initialised data, so the early table written before the move travels with
// the image; every gate is not-present until installed.
BOOT_DATA_KEPT interrupt_gate vector_table[vector_count];
BOOT_DATA_KEPT vector_descriptor vector_table_descriptor;

void early_vector_table_install() {
  gate_write(vector_vc, vc_early_vector_entry);
  table_load(sizeof vector_table - 1, reinterpret_cast<uint64_t>(vector_table));
}

void boot_vector_table_install() {
  gate_write(vector_page_fault, pf_vector_entry);
  gate_write(vector_nmi, nmi_vector_entry);
  gate_write(vector_vc, (sev_status_copy & sev_status_es) ? vc_boot_vector_entry : nullptr);
  table_load(sizeof vector_table - 1, reinterpret_cast<uint64_t>(vector_table));
}

void vector_table_teardown() {
  boot_ghcb_page_release();
  table_load(0, 0);
}

}  // extern "C"
