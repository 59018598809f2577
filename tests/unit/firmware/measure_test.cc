// Tagged-event measurement: the event record, the protocol chosen, and
// every failure as a warning with nothing left allocated.
#include <string.h>

#include <string>
#include <vector>

#include "boot/firmware/stub_state.h"
#include "boot/firmware/tpm_measure.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {

// Builds the expected event byte by byte, independent of the stub's own structures. The fields
// before the text take 4+4+2+4+4+4+4 = 26 bytes, and the 14 covers the header from its own field
// on: 4+2+4+4. "Vemra initrd" has 12 characters, so length is 13 and the total 39.
std::vector<uint8_t> tagged_event(uint32_t index, uint32_t id, const std::string& text) {
  std::vector<uint8_t> e;
  // Writes the low byte first, whatever the byte order of the host.
  auto u32 = [&e](uint32_t v) {
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Includes the terminating zero appended at the end.
  uint32_t length = static_cast<uint32_t>(text.size() + 1);
  u32(26 + length);
  u32(14);
  e.insert(e.end(), {1, 0});
  u32(index);
  u32(6);
  u32(id);
  u32(length);
  e.insert(e.end(), text.begin(), text.end());
  e.push_back(0);
  return e;
}

const std::string initrd_text = "Vemra initrd";
const std::string options_text = "LOADED_IMAGE::LoadOptions";

}  // namespace

struct measure_case {
  const char* name;
  bool tcg2, cc;
  // Selects the event's id and text, and is also the event number in the warnings.
  uint32_t row;
  service fails = service::Other;  // injected once with EFI_OUT_OF_RESOURCES
  efi_status status;
  std::vector<uint8_t> event;  // empty: nothing measured
  // Compared only when an event is expected; the failing cases leave the loop body earlier.
  bool through_cc = false;
  std::string printed;
};

TEST_F(stub_test, tagged_measurement_builds_the_event_and_reports_failures) {
  const std::string warn0 = "EFI stub: WARNING: Failed to measure data for event 0: ";
  const std::string warn1 = "EFI stub: WARNING: Failed to measure data for event 1: ";
  // An index of 9 goes into the TCG2 events and 3 into the CC event, because CC has its own
  // numbering and the stub asks for the mapping first. If that mapping fails, nothing is measured.
  // With neither protocol there is a status but no warning.
  const std::vector<measure_case> cases = {
      {"TCG2, initrd row", true, false, 0, service::Other, EFI_SUCCESS,
       tagged_event(9, 0x8f3b22ec, initrd_text), false, ""},
      {"TCG2, load-options row", true, false, 1, service::Other, EFI_SUCCESS,
       tagged_event(9, 0x8f3b22ed, options_text), false, ""},
      {"TCG2 is preferred over CC", true, true, 0, service::Other, EFI_SUCCESS,
       tagged_event(9, 0x8f3b22ec, initrd_text), false, ""},
      {"CC takes the register index of PCR 9", false, true, 1, service::Other, EFI_SUCCESS,
       tagged_event(3, 0x8f3b22ed, options_text), true, ""},
      {"neither protocol: unsupported, silent", false, false, 0, service::Other,
       EFI_UNSUPPORTED, {}, false, ""},
      {"index mapping fails", false, true, 0, service::MapPcrToMrIndex, EFI_OUT_OF_RESOURCES, {},
       true, warn0 + "0x8000000000000009\r\n"},
      {"no pool for the event", true, false, 1, service::AllocatePool, EFI_OUT_OF_RESOURCES, {},
       false, warn1 + "0x8000000000000009\r\n"},
      {"the TPM refuses", true, false, 0, service::HashLogExtendEvent, EFI_OUT_OF_RESOURCES, {},
       false, warn0 + "0x8000000000000009\r\n"},
  };
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
  for (const measure_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    if (c.tcg2) fw->offer_tcg2();
    if (c.cc) fw->offer_cc_measurement();
    if (c.fails != service::Other) fw->fail_call(c.fails, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(tpm_measure_tagged_data(reinterpret_cast<uint64_t>(data), sizeof data, c.row),
              c.status);
    EXPECT_EQ(fw->console_utf8(), c.printed);
    // The event is only needed during the call, so its memory has to be gone after success as well
    // as after failure.
    EXPECT_TRUE(held().empty());
    EXPECT_FALSE(fw->bad_free);
    if (c.event.empty()) {
      EXPECT_TRUE(fw->measurements.empty());
      continue;
    }
    // Has to stop the test on a mismatch, since the next line takes a reference to the first
    // element.
    ASSERT_EQ(fw->measurements.size(), 1u);
    const auto& m = fw->measurements[0];
    EXPECT_EQ(m.cc, c.through_cc);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.data, std::vector<uint8_t>(data, data + sizeof data));
    EXPECT_EQ(m.event, c.event);
  }
}

TEST_F(stub_test, pe_entry_measures_the_load_options_as_given) {
  fw->offer_tcg2();
  set_cmdline("nokaslr root=/dev/vda");
  ASSERT_EQ(run_pe_entry().how, stub_outcome::kernel_entered);
  // The command line has no "initrd=", so the load options are the only thing measured.
  ASSERT_EQ(fw->measurements.size(), 1u);
  std::vector<uint16_t> units = utf16("nokaslr root=/dev/vda");
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(units.data());
  // The expected bytes are the UTF-16 units as they lie in memory, two bytes each, not the
  // converted text.
  EXPECT_EQ(fw->measurements[0].data, std::vector<uint8_t>(raw, raw + units.size() * 2));
  EXPECT_EQ(fw->measurements[0].event, tagged_event(9, 0x8f3b22ed, options_text));

  // Empty load options are not measured.
  make_firmware();
  fw->offer_tcg2();
  ASSERT_EQ(run_pe_entry().how, stub_outcome::kernel_entered);
  EXPECT_TRUE(fw->measurements.empty());
}
