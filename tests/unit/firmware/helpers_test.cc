// Text protection on both roads, the configuration-table lookup, the exit.
#include <string.h>

#include <vector>

#include "boot/arch/arch.h"
#include "boot/firmware/services.h"
#include "boot/firmware/stub_helpers.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

TEST_F(stub_test, memory_attribute_road_rounds_the_range_to_pages) {
  fw->memory_attribute_present = true;
  memory_attribute_protocol = fw->stub_record(&fw->memory_attribute, memory_attribute_protocol_guid);
  // The range ends at 0x1001800. The start is rounded down to 0x1000000 and the end up to
  // 0x1002000, which gives the length 0x2000.
  ASSERT_EQ(firmware_range_make_executable(0x1000800, 0x1000), EFI_SUCCESS);
  // The leading 1 is a set call and 0 a clear call. Write access is taken away before execution is
  // allowed, so the range is not made executable while still writable.
  const std::vector<std::vector<uint64_t>> want = {{1, 0x1000000, 0x2000, EFI_MEMORY_RO},
                                                   {0, 0x1000000, 0x2000, EFI_MEMORY_XP}};
  EXPECT_EQ(fw->attribute_calls, want);

  for (auto [s, message] : std::vector<std::pair<service, std::string>>{
           {service::SetMemoryAttributes, "Failed to set EFI_MEMORY_RO attribute"},
           {service::ClearMemoryAttributes, "Failed to clear EFI_MEMORY_XP attribute"}}) {
    make_firmware();
    // The protocol pointer is a global that belongs to one simulated firmware, so it is fetched
    // again after each make_firmware().
    memory_attribute_protocol = fw->stub_record(&fw->memory_attribute, memory_attribute_protocol_guid);
    fw->fail_call(s, 1, EFI_UNSUPPORTED);
    // A refusal on this road is returned to the caller as well as printed, unlike on the DXE road
    // below.
    EXPECT_EQ(firmware_range_make_executable(0x1000000, 0x1000), EFI_UNSUPPORTED);
    EXPECT_EQ(fw->console_utf8(), "EFI stub: WARNING: " + message + "\r\n");
  }
}

// One memory map and one request for the DXE road. The expected changes are the parts of protected
// system memory that overlap the page-rounded range.
struct dxe_case {
  const char* name;
  std::vector<simfw::gcd_range> gcd;
  uint64_t address, size;
  std::vector<std::vector<uint64_t>> changed;  // {base, length}
  std::string printed;
};

TEST_F(stub_test, dxe_road_unprotects_only_system_memory_inside_the_range) {
  const uint64_t sys = EfiGcdMemoryTypeSystemMemory, rx = EFI_MEMORY_RO | EFI_MEMORY_XP;
  // In the second case the last descriptor reaches 0x1004000 but the range stops at 0x1003000, so
  // only 0x1000 bytes change. A zero-length descriptor has to end the walk because it would not
  // advance the address. In the last case base plus length overflows to 0x100000, and without the
  // clamp the descriptor would seem to end before it begins.
  const std::vector<dxe_case> cases = {
      {"descriptor larger than the range is clipped",
       {{0x0, 0x10000000, sys, EFI_MEMORY_XP}}, 0x1000800, 0x1000, {{0x1000000, 0x2000}}, ""},
      {"other types and unprotected memory are left alone",
       {{0x1000000, 0x1000, 1, rx}, {0x1001000, 0x1000, sys, 0}, {0x1002000, 0x2000, sys, rx}},
       0x1000000, 0x3000, {{0x1002000, 0x1000}}, ""},
      {"a hole ends the walk", {{0x1000000, 0x1000, sys, rx}}, 0x1000000, 0x3000,
       {{0x1000000, 0x1000}}, ""},
      {"a zero-length descriptor ends the walk",
       {{0x1000000, 0x1000, sys, rx}, {0x1001000, 0, sys, rx}}, 0x1000000, 0x3000,
       {{0x1000000, 0x1000}}, ""},
      {"a descriptor that wraps is clamped",
       {{0xfffffffffff00000ull, 0x200000, sys, rx}}, 0xfffffffffff00000ull, 0x1000,
       {{0xfffffffffff00000ull, 0x1000}}, ""},
  };
  for (const dxe_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    fw->add_dxe_services(dxe_services_table_signature, c.gcd);
    dxe_services_table = fw->stub_record(&fw->dxe, dxe_services_table_guid);
    // With no memory attribute protocol the function takes the DXE services road.
    memory_attribute_protocol = nullptr;
    EXPECT_EQ(firmware_range_make_executable(c.address, c.size), EFI_SUCCESS);
    std::vector<std::vector<uint64_t>> changed;
    for (const simfw::call_record& r : fw->log)
      if (r.called == service::SetMemorySpaceAttributes) {
        // The new attributes are write-back alone, so both protection bits are dropped in one
        // call.
        EXPECT_EQ(r.args[2], EFI_MEMORY_WB);
        changed.push_back({r.args[0], r.args[1]});
      }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(fw->console_utf8(), c.printed);
    // Bounds the number of lookups, so a walk that makes poor progress fails the case.
    EXPECT_LT(fw->calls(service::GetMemorySpaceDescriptor), 10u);
  }
  // A refused change is a warning; the walk ends and reports success.
  make_firmware();
  fw->add_dxe_services(dxe_services_table_signature,
                       {{0x1000000, 0x1000, sys, rx}, {0x1001000, 0x1000, sys, rx}});
  dxe_services_table = fw->stub_record(&fw->dxe, dxe_services_table_guid);
  // Both descriptors need a change. The single call counted below therefore proves that the walk
  // stopped at the refusal and did not try the second.
  fw->fail_call(service::SetMemorySpaceAttributes, 1, EFI_UNSUPPORTED);
  EXPECT_EQ(firmware_range_make_executable(0x1000000, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(fw->console_utf8(),
            "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: "
            "8000000000000003\r\n");
  EXPECT_EQ(fw->calls(service::SetMemorySpaceAttributes), 1u);
  // Neither interface: nothing to do.
  make_firmware();
  dxe_services_table = nullptr;
  EXPECT_EQ(firmware_range_make_executable(0x1000000, 0x1000), EFI_SUCCESS);
  // The empty log shows that success was reported without a single firmware call.
  EXPECT_TRUE(fw->log.empty());
}

TEST_F(stub_test, configuration_lookup_finds_the_first_entry) {
  int a = 1, b = 2;
  EXPECT_EQ(find_firmware_config_table(rng_protocol_guid), nullptr);
  // An entry with another GUID comes first, so a lookup that ignored the GUID would also return
  // &a; the empty-table check above and the absent GUID below rule that out.
  fw->add_config_table(tcg2_final_events_table_guid, &a);
  fw->add_config_table(rng_protocol_guid, &a);
  fw->add_config_table(rng_protocol_guid, &b);
  EXPECT_EQ(find_firmware_config_table(rng_protocol_guid), &a);
  // The GUID can also be given as two 64-bit halves. This one is not in the table.
  EXPECT_EQ(find_firmware_config_table(0x42146f0205ad34baull, 0xb92b8e39a04d2e95ull), nullptr);
  fw->system_table()->NumberOfTableEntries = 0x80000000u;  // negative as a signed count
  fw->changed();
  EXPECT_EQ(find_firmware_config_table(rng_protocol_guid), nullptr);
}

TEST_F(stub_test, exit_passes_the_status_in_the_firmware_width) {
  // For 32-bit firmware the error bit moves from bit 63 to bit 31 and the code stays, so
  // 0x8000000000000003 is passed as 0x80000003.
  for (auto [is64, status, passed] : std::vector<std::tuple<uint8_t, uint64_t, uint64_t>>{
           {1, 0x8000000000000003ull, 0x8000000000000003ull},
           {0, 0x8000000000000003ull, 0x80000003ull},
           {0, 0, 0}}) {
    make_firmware_of_width(is64);
    try {
      firmware_exit_and_halt(fw->stub_image_handle(), status);
      // The simulated exit throws, which lets the test go on after a call that must not return.
      // Reaching this line means that it did.
      ADD_FAILURE() << "returned";
    } catch (const simfw::firmware_exit& e) {
      EXPECT_EQ(e.status, passed);
    }
  }
}

TEST_F(stub_test, firmware_rng_read_reports_a_missing_protocol) {
  uint8_t buffer[8] = {};
  EXPECT_EQ(firmware_rng_read(8, buffer), EFI_NOT_FOUND);
  fw->rng_present = true;
  // The value is stored lowest byte first, so the buffer reads 1, 2, 3 and so on up to 8.
  fw->rng_value = 0x0807060504030201ull;
  EXPECT_EQ(firmware_rng_read(8, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[7], 8);
}

TEST(firmware_width, a_32bit_status_is_widened_by_its_error_bit) {
  // Bit 31 moves to bit 63 and the lower 31 bits stay, so 0xffffffff becomes 0x800000007fffffff.
  // Plain sign extension would fill the upper half with ones and match no 64-bit status. Values
  // without the error bit pass unchanged, and each pair must also convert back.
  for (auto [s32, s64] : std::vector<std::pair<uint32_t, uint64_t>>{
           {0x80000005u, 0x8000000000000005ull},
           {0x8000000eu, 0x800000000000000eull},
           {0xffffffffu, 0x800000007fffffffull},
           {0x00000001u, 1},
           {0, 0}}) {
    EXPECT_EQ(efi::status_from32(s32), s64) << s32;
    EXPECT_EQ(efi::status_to32(s64), s32) << s64;
  }
}

// On 32-bit firmware a method of 0, or no boot-services table at all, ends
// in the step's error path; nothing is called.
TEST_F(stub_test, a_32bit_method_or_table_of_0_is_never_called) {
  // The first pass zeroes only the AllocatePool entry, the second the pointer to the whole table.
  // Both must give EFI_UNSUPPORTED, with no allocation logged.
  for (int zeroed_table : {0, 1}) {
    make_firmware_of_width(false);
    auto* st = reinterpret_cast<ia32::efi_system_table*>(fw->stub_system_table());
    if (zeroed_table)
      st->BootServices = 0;
    else
      reinterpret_cast<ia32::efi_boot_services*>(uintptr_t{st->BootServices})->AllocatePool = 0;
    EXPECT_EQ(parse_stub_options("quiet"), EFI_UNSUPPORTED);
    EXPECT_EQ(fw->calls(service::AllocatePool), 0u);
    EXPECT_TRUE(fw->ia32()->faults.empty());
  }
}
