// Decoding in place, as the moved image does: the protected part sits at the
// top of an extraction_footprint-sized buffer (guard page behind it), the
// image's own unpacker decodes its payload from there into the buffer's
// start, and the result must equal the reference placement and relocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/arch/arch.h"
#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "tests/boot/image_checks/relocation_model.h"
#include "tests/common/guarded_memory.h"
#include "tools/common/image_values.h"
#include "tools/common/lz4_walk.h"
#include "tools/image_inspect/inspect.h"

namespace {

using tools::bytes;

std::string callback_message;
void record_error(const char* message) { callback_message = message; }

struct image_under_test {
  bytes file;
  tools::image_view view;
  uint64_t window = 0;
  uint64_t extent = 0;
};

image_under_test load(const char* image_path, const char* wrapper_path) {
  const tools::elf_file wrapper(tools::read_file(wrapper_path), wrapper_path);
  image_under_test t;
  t.file = tools::read_file(image_path);
  t.view = tools::read_image(t.file, &wrapper);
  t.window =
      tools::load_le<uint64_t>(t.file, tools::protected_start + wrapper.symbol_value("kernel_relocation_window"));
  t.extent = t.view.opt.size_of_image - tools::protected_start;
  return t;
}

struct unpack_result {
  bool completed = false;  // returned, no callback, no halt
  uint64_t entry = 0;
  bool matches = false;      // every loaded byte equals the reference
  bool code_intact = false;  // the wrapper behind the payload was not touched
};

// The protected part is copied so that its payload lies `gap` bytes above
// the output at the buffer's start; the buffer is buffer_size bytes.
unpack_result unpack_in_place(const image_under_test& t, uint64_t buffer_size, uint64_t gap, uint64_t virtual_base) {
  const bootabi::loader_header& h = t.view.header;
  const uint64_t part = t.file.size() - tools::protected_start;
  const uint64_t moved = gap - h.payload_start;  // the copy's offset from the output
  EXPECT_LE(moved + t.extent, buffer_size);
  guarded_memory buffer(buffer_size);
  std::memset(buffer.data(), 0xcc, buffer_size);
  uint8_t* image = buffer.data() + moved;
  std::memcpy(image, t.file.data() + tools::protected_start, part);
  std::memset(image + part, 0, t.extent - part);
  const uint64_t code_from = h.payload_start + h.payload_size;
  const bytes code_before(image + code_from, image + part);

  compressed_payload_host = image + h.payload_start;
  image_size_constants = t.view.constants;
  kernel_relocation_window = t.window;
  heap_start = heap_end = heap_next = 0;
  heap_live_blocks = 0;
  callback_message.clear();

  unpack_result r;
  try {
    r.entry = payload_unpack_and_relocate(reinterpret_cast<uint64_t>(buffer.data()), virtual_base, record_error);
    r.completed = callback_message.empty() && r.entry != ~uint64_t{0};
  } catch (const arch::halted&) {
    r.completed = false;
  }
  r.code_intact = std::memcmp(code_before.data(), image + code_from, code_before.size()) == 0;
  if (!r.completed) return r;

  const bytes raw = reference_decode(t.file.data() + tools::protected_start + h.payload_start, h.payload_size);
  reference_kernel k = reference_place(raw);
  reference_relocate(k, raw, virtual_base - 0x1000000);
  r.matches = r.entry == k.entry_offset;
  for (const loaded_range& l : k.loaded) {
    EXPECT_LE(l.offset + l.size, buffer_size);
    r.matches = r.matches && std::memcmp(buffer.data() + l.offset, k.memory.data() + l.offset, l.size) == 0;
  }
  return r;
}

struct image_case {
  const char* name;
  const char* image;
  const char* wrapper;
};
void PrintTo(const image_case& c, std::ostream* os) { *os << c.name; }

class InPlace : public testing::TestWithParam<image_case> {};

TEST_P(InPlace, DecodingAtTheFootprintGivesTheReferenceKernel) {
  const image_under_test t = load(GetParam().image, GetParam().wrapper);
  const bootabi::loader_header& h = t.view.header;
  const uint64_t footprint = h.extraction_footprint;
  const uint64_t gap = footprint - t.extent + h.payload_start;
  for (uint64_t virtual_base : {uint64_t{0x1000000}, uint64_t{0x3000000}, uint64_t{0x3e000000}}) {
    SCOPED_TRACE(virtual_base);
    const unpack_result r = unpack_in_place(t, footprint, gap, virtual_base);
    EXPECT_TRUE(r.completed) << callback_message;
    EXPECT_TRUE(r.matches);
    EXPECT_TRUE(r.code_intact);
  }
}

// The same check fails when the payload sits closer to the output than the
// writes run ahead of the reads: the test can see an overtaking footprint.
TEST_P(InPlace, APayloadTooCloseToTheOutputIsCaught) {
  const image_under_test t = load(GetParam().image, GetParam().wrapper);
  const bootabi::loader_header& h = t.view.header;
  const tools::lz4_frame_summary frame =
      tools::walk_lz4_legacy_frame(t.file.data() + tools::protected_start + h.payload_start, h.payload_size);
  ASSERT_GT(frame.max_write_lead, 0x2000);
  const uint64_t gap = (static_cast<uint64_t>(frame.max_write_lead) - 0x1000) & ~uint64_t{0xfff};
  // Room for everything the unpacker may write, so only the overlap differs.
  const uint64_t room = std::max<uint64_t>({gap - h.payload_start + t.extent, t.view.constants.unpacked_size,
                                            t.view.constants.kernel_memory_size}) +
                        0x1000;
  const unpack_result r = unpack_in_place(t, room, gap, 0x3000000);
  EXPECT_FALSE(r.completed && r.matches);
}

INSTANTIATE_TEST_SUITE_P(Images, InPlace,
                         testing::Values(image_case{"real", REAL_IMAGE, REAL_WRAPPER_ELF},
                                         image_case{"fixture", FIXTURE_IMAGE, FIXTURE_WRAPPER_ELF}),
                         [](const testing::TestParamInfo<image_case>& i) { return std::string(i.param.name); });

}  // namespace
