// The Secure Boot state from the firmware's variables, and the main
// sequence keeping a state a boot loader wrote.
#include <string>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/secure_boot.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {

// One variable placed in the simulated firmware before detection runs. The data is a byte vector
// rather than a single byte, so that a row can store a value of the wrong length, as the two-byte
// SecureBoot {1, 0} does.
struct stored {
  std::u16string name;
  efi_guid vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// The number in get_failures picks the read that fails: in these rows 1 hits SecureBoot, 2
// SetupMode and 3 MokSBStateRT, the order in which detection asks for them. The printed text is
// the whole console output, so an empty string demands silence.
struct secure_boot_case {
  const char* name;
  std::vector<stored> variables;
  std::vector<std::pair<unsigned, efi_status>> get_failures;  // nth GetVariable, status
  uint8_t want;
  std::string printed;
};

constexpr uint32_t nv = efi_variable_non_volatile, boot_access = 0x2, runtime = 0x4;
const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";

stored secure_boot(uint8_t v) { return {u"SecureBoot", global_variable_guid, boot_access | runtime, {v}}; }
stored setup_mode(uint8_t v) { return {u"SetupMode", global_variable_guid, boot_access | runtime, {v}}; }
// The attributes are a parameter because the verdict turns on them: the same byte 1 is ignored
// with nv | runtime, but changes the result to disabled with runtime alone.
stored mok(uint8_t v, uint32_t attributes) {
  return {u"MokSBStateRT", first_stage_loader_variable_guid, attributes, {v}};
}

}  // namespace

TEST_F(stub_test, secure_boot_state_follows_the_variables) {
  const std::vector<secure_boot_case> cases = {
      {"no SecureBoot variable", {}, {}, bootabi::secure_boot_disabled, ""},
      {"SecureBoot unreadable", {secure_boot(1)}, {{1, EFI_INVALID_PARAMETER}},
       bootabi::secure_boot_unknown,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {"SecureBoot longer than a byte",
       {{u"SecureBoot", global_variable_guid, runtime, {1, 0}}}, {},
       bootabi::secure_boot_unknown,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {"SecureBoot 0", {secure_boot(0), setup_mode(0)}, {}, bootabi::secure_boot_disabled, ""},
      {"setup mode", {secure_boot(1), setup_mode(1)}, {}, bootabi::secure_boot_disabled, ""},
      {"enabled, no loader state", {secure_boot(1), setup_mode(0)}, {},
       bootabi::secure_boot_enabled, enabled},
      {"SetupMode unreadable counts as 0", {secure_boot(1), setup_mode(1)},
       {{2, EFI_UNSUPPORTED}}, bootabi::secure_boot_enabled, enabled},
      {"stored loader state is ignored", {secure_boot(1), setup_mode(0), mok(1, nv | runtime)}, {},
       bootabi::secure_boot_enabled, enabled},
      {"runtime-only loader state disables", {secure_boot(1), setup_mode(0), mok(1, runtime)}, {},
       bootabi::secure_boot_disabled, ""},
      {"loader state 2", {secure_boot(1), setup_mode(0), mok(2, runtime)}, {},
       bootabi::secure_boot_enabled, enabled},
      {"loader state unreadable", {secure_boot(1), setup_mode(0), mok(1, runtime)},
       {{3, EFI_UNSUPPORTED}}, bootabi::secure_boot_enabled, enabled},
      {"loader state under another vendor", {secure_boot(1), {u"MokSBStateRT", global_variable_guid, runtime, {1}}},
       {}, bootabi::secure_boot_enabled, enabled},
  };
  for (const secure_boot_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    for (const stored& v : c.variables) fw->put_variable(v.name, v.vendor, v.attributes, v.data);
    for (auto [nth, status] : c.get_failures) fw->fail_call(service::GetVariable, nth, status);
    EXPECT_EQ(detect_secure_boot_state(), c.want);
    EXPECT_EQ(fw->console_utf8(), c.printed);
    // The test itself allocates nothing on this firmware, so a record found here would be a buffer
    // that detection left behind.
    EXPECT_TRUE(fw->allocations().empty());
  }
}

TEST_F(stub_test, main_sequence_keeps_a_state_the_loader_wrote) {
  // 0 stands for a loader that wrote nothing, so the stub stores its own answer. 3 has to come
  // through unchanged, although this firmware has no SecureBoot variable and detection alone would
  // give disabled.
  for (uint8_t before : {uint8_t{0}, uint8_t{3}}) {
    SCOPED_TRACE(int{before});
    make_firmware();
    uint64_t address = 0;
    ASSERT_EQ(fw->allocate_pages(AllocateAnyPages, EfiLoaderData, 1, &address), EFI_SUCCESS);
    auto* page = reinterpret_cast<bootabi::boot_param_page*>(address);
    // The new page is not assumed to be zeroed. Clearing it makes secure_boot_state the one field
    // the loader appears to have set.
    memset(page, 0, sizeof *page);
    page->secure_boot_state = before;
    stub_outcome o = run_handover(page);
    ASSERT_EQ(o.how, stub_outcome::kernel_entered);
    // Without a SecureBoot variable the stub's own answer is "disabled".
    EXPECT_EQ(page->secure_boot_state, before ? before : bootabi::secure_boot_disabled);
  }
}
