// Tagged-event measurement through TCG2, or through the CC Measurement
// protocol of a confidential guest when there is no TPM.
#include "boot/firmware/tpm_measure.h"

#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

// Measures a range of data and logs it as a tagged event. The caller's row picks the register,
// event id and description from this table. TCG2 is tried first and the CC protocol only if that
// lookup fails; from there both share one event layout and one call. Errors after the lookup meet
// at a single report.
const tagged_event_row tagged_event_table[tagged_event_rows] = {
    {9, 0x8f3b22ec, 13, "Vemra initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

efi_status tpm_measure_tagged_data(uint64_t address, uint64_t size, uint32_t row) {
  if (row >= tagged_event_rows) return EFI_INVALID_PARAMETER;
  const tagged_event_row& r = tagged_event_table[row];
  void* protocol = nullptr;
  // TCG2 takes the PCR number as it stands; the CC protocol needs it mapped to its own register
  // index first.
  uint32_t index = r.pcr;
  efi_status status;
  if (efi::locate_protocol(&tcg2_protocol_guid, &protocol) != EFI_SUCCESS || !protocol) {
    protocol = nullptr;
    if (efi::locate_protocol(&cc_measurement_protocol_guid, &protocol) != EFI_SUCCESS ||
        protocol == nullptr)
      return EFI_UNSUPPORTED;
    status = efi::map_pcr_to_mr_index(protocol, r.pcr, &index);
    if (status != EFI_SUCCESS) goto report;
  }

  {
    // Counts the fields before tagged_data plus the description with its NUL, so row 0 adds 13
    // bytes.
    uint32_t event_size = static_cast<uint32_t>(offsetof(tagged_measurement_event, tagged_data)) +
                          r.description_length;
    void* pool = nullptr;
    status = efi::allocate_pool(EfiLoaderData, event_size, &pool);
    if (status != EFI_SUCCESS) goto report;
    auto* event = static_cast<tagged_measurement_event*>(pool);
    event->Size = event_size;
    event->HeaderSize = measurement_event_header_size;
    event->HeaderVersion = 1;
    event->PCRIndex = index;
    event->EventType = EV_EVENT_TAG;
    event->tagged_event_id = r.event_id;
    event->tagged_data_size = r.description_length;
    boot_memcpy(event->tagged_data, r.description, r.description_length);
    status = efi::hash_log_extend_event(protocol, 0, address, size, event);
    // Freed whether or not the measurement worked; status still holds that call's result for the
    // report.
    efi::free_pool(event);
  }

report:
  // Having neither protocol returns earlier, without this warning.
  if (status != EFI_SUCCESS)
    stub_log_printf(STUB_WARNING "Failed to measure data for event %d: 0x%lx\n",
                    static_cast<int>(row), status);
  return status;
}

}  // extern "C"
