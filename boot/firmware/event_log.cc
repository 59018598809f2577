// Copy of the measurement log: TCG2 first (crypto-agile, else 1.2), the CC
// measurement protocol only without TCG2, plus the byte count of the final
// events the firmware had already logged separately.
#include "boot/firmware/event_log.h"

#include "boot/abi/uefi.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_helpers.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

namespace {

// Event layouts (TCG PC Client): the 1.2 header, and the log header that a
// crypto-agile log starts with.
constexpr uint64_t tcg12_event_size_offset = 0x1c;
constexpr uint64_t tcg12_event_header = 0x20;
constexpr uint64_t spec_id_signature_offset = 0x20;
constexpr uint64_t spec_id_algorithm_count_offset = 0x38;
constexpr uint64_t spec_id_algorithms_offset = 0x3c;
constexpr uint64_t agile_digest_count_offset = 8;
constexpr uint64_t agile_digests_offset = 12;
constexpr uint64_t final_events_count_offset = 8;
constexpr uint64_t final_events_offset = 0x10;
constexpr uint32_t ev_no_action = 3;

inline uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline uint16_t read_u16(const uint8_t* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The header's own event size bounds its algorithm list: a count that
// would run past it is not a header.
bool is_spec_id_header(const uint8_t* h) {
  static constexpr char signature[16] = "Spec ID Event03";
  if (read_u32(h) != 0 || read_u32(h + 4) != ev_no_action) return false;
  for (int i = 0; i < 20; ++i)
    if (h[8 + i] != 0) return false;
  if (bytes_differ(h + spec_id_signature_offset, signature, sizeof signature) != 0) return false;
  uint64_t header_end = tcg12_event_header + uint64_t{read_u32(h + tcg12_event_size_offset)};
  if (header_end < spec_id_algorithms_offset) return false;
  uint64_t algorithms = read_u32(h + spec_id_algorithm_count_offset);
  return algorithms <= (header_end - spec_id_algorithms_offset) / 4;
}

// The log format's event size at `event`, 0 when unknown.
uint64_t last_event_size(const uint8_t* event, const uint8_t* header, uint32_t format) {
  if (format == event_log_format_tcg_1_2)
    return uint64_t{read_u32(event + tcg12_event_size_offset)} + tcg12_event_header;
  return crypto_agile_event_size(event, header);
}

}  // namespace

uint64_t crypto_agile_event_size(const uint8_t* event, const uint8_t* header) {
  if (!is_spec_id_header(header)) return 0;
  uint32_t algorithms = read_u32(header + spec_id_algorithm_count_offset);
  uint32_t digests = read_u32(event + agile_digest_count_offset);
  if (algorithms != digests || algorithms == 0) return 0;
  const uint8_t* pairs = header + spec_id_algorithms_offset;
  const uint8_t* p = event + agile_digests_offset;
  for (uint32_t i = 0; i < digests; ++i) {
    uint16_t id = read_u16(p);
    uint32_t j = 0;
    while (j < algorithms && read_u16(pairs + 4 * uint64_t{j}) != id) ++j;
    if (j == algorithms) return 0;
    p += 2 + read_u16(pairs + 4 * uint64_t{j} + 2);
  }
  uint32_t data_size = read_u32(p);
  if (read_u32(event + 4) == 0 && data_size == 0) return 0;
  return static_cast<uint64_t>(p - event) + 4 + data_size;
}

void copy_tpm_event_log() {
  efi_physical_address location = 0, last = 0;
  uint8_t truncated = 0;
  efi_status status;
  uint32_t format = event_log_format_tcg_2;
  const efi_guid* final_table = nullptr;

  void* protocol = nullptr;
  if (efi::locate_protocol(&tcg2_protocol_guid, &protocol) == EFI_SUCCESS &&
      protocol != nullptr) {
    status = efi::get_event_log(protocol, event_log_format_tcg_2, &location, &last, &truncated);
    if (status == EFI_SUCCESS && location != 0) {
      final_table = &tcg2_final_events_table_guid;
    } else {
      location = last = 0;
      format = event_log_format_tcg_1_2;
      status = efi::get_event_log(protocol, format, &location, &last, &truncated);
    }
  } else {
    protocol = nullptr;
    if (efi::locate_protocol(&cc_measurement_protocol_guid, &protocol) != EFI_SUCCESS ||
        protocol == nullptr)
      return;
    status = efi::get_event_log(protocol, format, &location, &last, &truncated);
    final_table = &cc_final_events_table_guid;
  }
  if (status != EFI_SUCCESS || location == 0) return;

  const uint8_t* log = reinterpret_cast<const uint8_t*>(location);
  uint64_t size = 0;
  bool representable = true;
  if (last != 0) {
    if (last < location) {
      representable = false;
    } else {
      uint64_t entry = last_event_size(reinterpret_cast<const uint8_t*>(last), log, format);
      // An unknown last size ends the copy where the last entry begins.
      if (__builtin_add_overflow(last - location, entry, &size)) representable = false;
    }
  }
  // The record counts in 32 bits: a larger log cannot be described, and no
  // firmware could hand out its copy anyway.
  if (size > 0xffffffffull - measurement_log_copy_slack) representable = false;
  void* pool = nullptr;
  if (!representable ||
      efi::allocate_pool(EfiLoaderData, size + measurement_log_copy_slack, &pool) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Unable to allocate memory for event log\n");
    return;
  }

  // The sum is a 32-bit field: an event that would carry it past that is
  // as unknown as one without a size, and the walk stops there.
  uint64_t final_size = 0;
  const uint8_t* finals =
      final_table ? static_cast<const uint8_t*>(find_firmware_config_table(*final_table)) : nullptr;
  if (finals) {
    uint64_t count;
    __builtin_memcpy(&count, finals + final_events_count_offset, sizeof count);
    int32_t n = static_cast<int32_t>(count);
    for (int32_t i = 0; i < n; ++i) {
      uint64_t one = crypto_agile_event_size(finals + final_events_offset + final_size, log);
      if (one == 0 || one > 0xffffffffull - final_size) break;
      final_size += one;
    }
  }

  measurement_log_copy* copy = static_cast<measurement_log_copy*>(pool);
  bytes_fill(copy, 0, size + measurement_log_copy_slack);
  copy->log_size = static_cast<uint32_t>(size);
  copy->final_events_size = static_cast<uint32_t>(final_size);
  copy->log_format = static_cast<uint8_t>(format);
  boot_memcpy(copy->log_bytes, log, size);

  if (efi::install_configuration_table(&measurement_log_table_guid, copy) != EFI_SUCCESS)
    efi::free_pool(copy);
}

}  // extern "C"
