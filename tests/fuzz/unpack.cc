// Fuzzes the unpacker with arbitrary payload bytes: frame parsing, ELF
// placement and the relocation table must stay inside the output area.
#include <stdint.h>
#include <string.h>

#include "boot/arch/host/arch_host.h"
#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "tests/common/guarded_memory.h"

namespace {

constexpr size_t area_size = 1 << 20;

uint64_t output_area() {
  static guarded_memory area(area_size);
  return area.address();
}

void ignore_report(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the virtual base; the rest is the payload, copied
  // so that the bytes after it are not readable.
  uint64_t virtual_base = 0x1000000 + (uint64_t{data[0]} & 3) * 0x200000;
  size_t n = size - 1;
  guarded_memory payload(n);
  memcpy(payload.data(), data + 1, n);

  compressed_payload_host = payload.data();
  image_size_constants.packed_size = static_cast<uint32_t>(n);
  image_size_constants.unpacked_size = area_size;
  image_size_constants.kernel_memory_size = 0;
  kernel_relocation_window = area_size - 8;
  heap_start = heap_end = heap_next = 0;
  heap_live_blocks = 0;
  try {
    payload_unpack_and_relocate(output_area(), virtual_base, ignore_report);
  } catch (const arch::halted&) {
  }
  return 0;
}
