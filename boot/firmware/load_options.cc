// The PE road's command line: the UTF-16 load options of the Loaded Image
// protocol, unwrapped from an EFI_LOAD_OPTION when a firmware hands one
// over, converted to an 8-bit string of at most 2047 bytes.
#include "boot/abi/uefi.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/cmdline.h"
#include "boot/support/format.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

// Works in four ordered steps: the raw options are measured, a wrapping descriptor is stripped if
// the bytes parse as one, the UTF-8 length of the rest is counted, and exactly that many bytes
// plus a terminator are allocated and formatted. The counting pass also picks the cut point, so
// the formatter just obeys its result. The two flags below are the only state kept between calls
// and limit each firmware warning to one printing.
uint8_t load_option_warned[2];

namespace {

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Total bytes of a wrapping EFI_LOAD_OPTION up to its OptionalData, or 0.
uint32_t load_option_header_length(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size <= 5) return 0;
  uint32_t attributes = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
  // Tells plain text from a descriptor: "ro" in UTF-16 loads as 0x006f0072, which hits the mask,
  // so it is left alone. Only bits 0, 3 and 8 to 12 may be set.
  if ((attributes & 0xffffe0f6u) != 0) return 0;
  uint32_t path_length = load16(data + 4);
  uint32_t left = size - 6;
  const uint8_t* p = data + 6;
  for (;;) {  // Description
    if (left < 2) return 0;
    uint16_t unit = load16(p);
    p += 2;
    left -= 2;
    if (unit == 0) break;
  }
  const uint8_t* paths = p;
  for (;;) {  // FilePathList
    if (left < 4) return 0;
    uint8_t type = p[0], subtype = p[1];
    uint16_t length = load16(p + 2);
    // A node counts its own four-byte header, so a shorter length is malformed, and zero would
    // never advance the loop.
    if (length < 4 || length > left) return 0;
    p += length;
    left -= length;
    if ((type & 0x7f) == device_path_end_type && subtype == device_path_end_entire_subtype) break;
  }
  // The walked nodes must add up to the length stated at offset 4, a last check against text that
  // merely resembles a descriptor.
  if (static_cast<uint32_t>(p - paths) != path_length) return 0;
  return static_cast<uint32_t>(p - data);
}

}  // namespace

void unwrap_load_option_payload(const void** options, uint32_t* size) {
  const uint8_t* data = static_cast<const uint8_t*>(*options);
  uint32_t header = load_option_header_length(data, *size);
  if (header == 0) return;
  if (!load_option_warned[0]) {
    load_option_warned[0] = 1;
    stub_log_printf(STUB_WARNING "[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!load_option_warned[1]) {
    load_option_warned[1] = 1;
    stub_log_printf(STUB_WARNING "[Firmware Bug]: Using OptionalData as a workaround\n");
  }
  uint32_t rest = *size - header;
  *options = rest ? data + header : nullptr;
  *size = rest;
}

uint32_t load_options_cmdline_length(const uint16_t* units, uint32_t count) {
  // Byte loads: unwrapped options may start at an odd address.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(units);
  auto unit = [bytes](uint32_t i) { return load16(bytes + 2 * i); };
  // n counts output bytes; cut is the value of n at the last space outside quotes, so truncation
  // never splits a quoted argument. With no such space it stays 0 and an overlong line becomes
  // empty.
  uint32_t n = 0, cut = 0;
  bool in_quotes = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t c = unit(i);
    if (c == 0 || c == 0x000a) break;
    if (c < 0x80) {
      if (c == '"')
        in_quotes = !in_quotes;
      else if (!in_quotes && char_is_space(static_cast<char>(c)))
        cut = n;
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xd800 && c <= 0xdbff) {
      // A high surrogate in the last unit has no partner and is dropped.
      if (i + 1 == count) break;
      if (unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
        n += 4;
        ++i;
      } else {
        n += 3;
      }
    } else {
      n += 3;
    }
    if (n > stub_cmdline_max) {
      stub_log_printf(STUB_ERROR "Command line is too long: truncated to %d bytes\n",
                      static_cast<int>(cut));
      return cut;
    }
  }
  return n;
}

char* load_options_to_cmdline(efi_loaded_image_protocol* image, uint32_t* size) {
  // Measuring uses the options as handed over, before unwrapping changes the pointer and size.
  const void* options = efi::loaded_image_options(image);
  uint32_t options_size = efi::loaded_image_options_size(image);
  if (options_size != 0)
    tpm_measure_tagged_data(reinterpret_cast<uint64_t>(options), options_size,
                            tagged_event_load_options);
  unwrap_load_option_payload(&options, &options_size);
  const uint16_t* units = static_cast<const uint16_t*>(options);
  // Halving drops an odd trailing byte; null options give an empty string.
  uint32_t n = units ? load_options_cmdline_length(units, options_size / 2) : 0;

  void* pool = nullptr;
  if (efi::allocate_pool(EfiLoaderData, uint64_t{n} + 1, &pool) != EFI_SUCCESS)
    return nullptr;
  char* cmdline = static_cast<char*>(pool);
  format_to_buffer_varargs(cmdline, uint64_t{n} + 1, "%.*ls", static_cast<int>(n), units);
  *size = n + 1;
  return cmdline;
}

}  // extern "C"
