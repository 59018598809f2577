// The main sequence end to end on the simulated firmware: the PE entry's
// page, every step's failure, the order of the firmware calls, placement of
// the kernel area, and what is left allocated at the jump.
#include <string.h>

#include <algorithm>

#include "boot/abi/boot_param_page.h"
#include "boot/arch/arch.h"
#include "boot/extract/unpack.h"
#include "boot/firmware/stub_state.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {

// Allocation kinds of the records the stub leaves for the kernel proper.
const std::string kPage = "pages:2:1";
// The records read as kind, UEFI memory type and, for pages, the page count. Type 1 is loader
// code, 2 loader data and 9 ACPI reclaim memory, so the kernel area of 1024 pages is 4 MiB of
// loader code.
const std::string kCmdline = "pool:2";
const std::string kArea = "pages:1:1024";
const std::string kMap = "pool:9";
// The same text as kMap, so a list with both holds "pool:9" twice. Sorting keeps duplicates, and a
// missing seed table therefore still shows as a list one entry short.
const std::string kSeed = "pool:9";  // the seed table, with an RNG
const std::string kTrampoline = "pages:2:2";

// Lets the expected records be written in any order. They are compared with held() as sorted
// lists, so the order of allocation does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Reads the 8-byte field that relocation adjusts inside the placed test kernel. It gives the
// virtual offset applied, which is 0 when virtual randomisation is off.
uint64_t relocated_delta(uint64_t area) {
  uint64_t v;
  memcpy(&v, reinterpret_cast<const void*>(area + test_kernel::field_offset), 8);
  return v;
}

}  // namespace

TEST_F(stub_test, pe_road_reaches_the_kernel_with_a_complete_page) {
  set_cmdline("console=ttyS0 root=/dev/sda");
  // The RNG serves two steps: it randomises the placement, and it makes the stub install a seed
  // table, hence kSeed in the list at the end.
  fw->rng_present = true;
  fw->rng_value = 0x123456789abcdef1ull;
  stub_outcome o = run_pe_entry();
  ASSERT_EQ(o.how, stub_outcome::kernel_entered);
  auto* page = reinterpret_cast<bootabi::boot_param_page*>(o.page);
  const auto& h = page->header_copy;
  EXPECT_EQ(h.loader_kind, 0x21);
  EXPECT_EQ(h.mount_root_readonly, 1);
  EXPECT_EQ(h.display_mode_request, 0xffff);
  EXPECT_EQ(h.initrd_top_limit, 0x7fffffffu);
  // This bit tells the kernel that its virtual address was randomised; the placement test below
  // checks it against virtual_random row by row.
  EXPECT_EQ(h.load_flag_bits & 2, 2);
  // The page splits addresses into 32-bit halves. Here the low half is in the copied header and
  // the high half in the page itself, so both have to be joined before the pointer is used.
  uint64_t cmdline = (uint64_t{page->cmdline_address_high} << 32) | h.cmdline_address_low;
  EXPECT_STREQ(reinterpret_cast<const char*>(cmdline), "console=ttyS0 root=/dev/sda");

  // The kernel proper is entered at its entry in a 2 MiB aligned area.
  uint64_t area = o.entry - test_kernel::entry_offset;
  EXPECT_EQ(area % 0x200000, 0u);
  EXPECT_GE(area, 0x1000000u);
  // The lookup is by start address, so this also proves that the entry point lies at its fixed
  // offset from the very start of an allocation.
  EXPECT_EQ(fw->allocations().at(area).memory_type, EfiLoaderCode);
  uint64_t delta = relocated_delta(area);
  EXPECT_EQ(delta % 0x200000, 0u);
  // The kernel is linked at 0x1000000. Moved by delta, its whole memory_size has to end at or
  // below 0x3f000000; the size is subtracted on the right so that the check covers the end and not
  // just the start.
  EXPECT_LE(delta + 0x1000000, 0x3f000000u - test_kernel::memory_size);

  // The firmware block names the installed final map; ranges follow it.
  const auto& info = page->firmware_info;
  EXPECT_EQ(memcmp(info.firmware_kind_tag, firmware_is_64bit ? "EL64" : "EL32", 4), 0);
  uint64_t st = (uint64_t{info.system_table_high} << 32) | info.system_table_low;
  EXPECT_EQ(st, reinterpret_cast<uint64_t>(fw->stub_system_table()));
  EXPECT_EQ(info.descriptor_size, 48u);
  uint64_t map = (uint64_t{info.memory_map_high} << 32) | info.memory_map_low;
  void* installed = nullptr;
  // The test walks the configuration table itself to find the map by GUID, so the address in the
  // page is checked against what the firmware really holds.
  for (uint64_t i = 0; i < fw->system_table()->NumberOfTableEntries; ++i)
    if (memcmp(&fw->system_table()->ConfigurationTable[i].VendorGuid,
               &boot_memory_map_table_guid, 16) == 0)
      installed = fw->system_table()->ConfigurationTable[i].VendorTable;
  ASSERT_NE(installed, nullptr);
  // The descriptors start 40 bytes into the installed table, after its header. With the table at
  // 0x5000 the page would have to say 0x5028.
  EXPECT_EQ(map, reinterpret_cast<uint64_t>(installed) + 40);
  EXPECT_EQ(page->extended_memory_kib, 0x8000u);
  ASSERT_GE(page->memory_range_count, 1);
  // Neighbours of the same type that touch must have been joined: a range at 0x1000 of length
  // 0x1000 followed by one of the same type at 0x2000 fails. Ranges of different types, or with a
  // gap between them, may stand side by side.
  for (unsigned i = 1; i < page->memory_range_count; ++i) {
    const auto& a = page->memory_ranges[i - 1];
    const auto& b = page->memory_ranges[i];
    EXPECT_FALSE(a.range_type == b.range_type && a.range_base + a.range_length == b.range_base)
        << "entries " << i - 1 << " and " << i << " should have merged";
  }
  EXPECT_TRUE(fw->exited_boot_services);

  // Left for the kernel proper: exactly the page, the command line, the
  // kernel area, the installed map and the seed table.
  EXPECT_EQ(held(), sorted({kPage, kCmdline, kArea, kMap, kSeed}));
  EXPECT_FALSE(fw->bad_free);
}

TEST_F(stub_test, firmware_calls_come_in_step_order) {
  // On a five-level processor the paging preparation of 64-bit firmware
  // takes its trampoline before the options are read, "no5lvl" or not. On
  // 32-bit firmware the head has built four levels itself: no trampoline.
  const bool wide = !simfw::default_ia32;
  for (bool five_level : {false, true}) {
    SCOPED_TRACE(five_level ? "five-level processor, no5lvl" : "four-level processor");
    // The stub's state outlives a run, so options parsed in one pass would carry over into the
    // next. The reset comes before the new firmware and the processor set-up below.
    reset_stub_state();
    make_firmware();
    if (five_level) {
      // Leaf 0 reports 7 as the highest leaf, without which leaf 7 would not be worth asking. Bit
      // 16 of ECX in leaf 7 is the processor's sign that it supports five-level paging.
      arch::host().cpuid = [](uint32_t leaf, uint32_t) {
        if (leaf == 0) return arch::cpuid_result{7, 0, 0, 0};
        if (leaf == 7) return arch::cpuid_result{0, 0, 1u << 16, 0};
        return arch::cpuid_result{0, 0, 0, 0};
      };
    }
    if (five_level && wide) {
      // The firmware runs with five levels; its top table names a fourth-
      // level table below 4 GiB.
      alignas(4096) static uint64_t top[512];
      // The low bits, 0x67, are the entry's flags (present, writable, user, accessed, dirty); the
      // address is 0x3000. The table is page-aligned because CR3 holds a page address, and static
      // because the simulated register keeps pointing at it.
      top[0] = 0x3000 | 0x67;
      arch::host().cr3 = reinterpret_cast<uint64_t>(top);
      // Bit 12 of CR4 is the switch for five-level paging. Setting it makes this a firmware that
      // already runs with five levels, so "no5lvl" calls for a switch down.
      arch::host().cr4 |= 1u << 12;
    }
    set_cmdline(five_level ? "quiet no5lvl" : "quiet");
    fw->rng_present = true;
    fw->memory_acceptance_present = true;
    ASSERT_EQ(run_pe_entry().how, stub_outcome::kernel_entered);
    std::vector<service> seen;
    // Console output is left out, so a change in messages does not disturb the comparison of the
    // order.
    for (service s : fw->call_sequence())
      if (s != service::OutputString) seen.push_back(s);
    // A map is read in three calls: ask for the size, allocate, read. For the final map the table
    // is installed between the allocation and the last read, since installing can change the
    // memory map and ExitBootServices takes only the key of the current one. Six calls precede the
    // option parsing copy, which is why the trampoline goes in at index 6.
    std::vector<service> expected = {
        service::HandleProtocol,                                   // Loaded Image
        service::AllocatePages,                                    // the page
        service::LocateProtocol,  service::LocateProtocol,         // TCG2, CC: load options
        service::AllocatePool,                                     // the command line
        service::LocateProtocol,                                   // Memory Attribute
        service::AllocatePool,    service::FreePool,               // option parsing copy
        service::LocateProtocol,  service::GetRNG,                 // placement seed
        service::GetMemoryMap,    service::AllocatePool,           // map for placement
        service::GetMemoryMap,    service::AllocatePages,          // the kernel area
        service::FreePool,                                         //
        service::LocateDevicePath,                                 // Load File 2 initrd
        service::GetVariable,                                      // Secure Boot state
        service::LocateProtocol,  service::GetVariable,            // seed: RNG, RandomSeed
        service::AllocatePool,    service::GetRNG,                 // seed table
        service::InstallConfigurationTable,                        //
        service::LocateProtocol,  service::LocateProtocol,         // event log: TCG2, CC
        service::LocateHandle,    service::LocateHandle,           // display: GOP, UGA
        service::LocateHandle,                                     // option ROMs: PCI I/O
        service::LocateProtocol,  service::AllowUnacceptedMemory,  // memory acceptance
        service::GetMemoryMap,    service::AllocatePool,           // counting map
        service::GetMemoryMap,    service::FreePool,               //
        service::GetMemoryMap,    service::AllocatePool,           // final map, installed
        service::InstallConfigurationTable, service::GetMemoryMap, //
        service::ExitBootServices,
    };
    // The trampoline, right after the Memory Attribute lookup.
    if (five_level && wide) expected.insert(expected.begin() + 6, service::AllocatePages);
    // Both lists are turned into one line of service names, so that a mismatch can be read
    // directly instead of as enum values.
    auto names = [](const std::vector<service>& v) {
      std::string out;
      for (service s : v) out += std::string(simfw::service_name(s)) + " ";
      return out;
    };
    EXPECT_EQ(names(seen), names(expected));
    // "no5lvl" took effect: down to four levels at hand-over.
    EXPECT_EQ(arch::host().trampoline_calls, five_level && wide ? 1u : 0u);
    // Holds in both passes: the four-level processor never had the bit set, and the five-level one
    // has been switched down by the trampoline.
    EXPECT_EQ(arch::host().cr4 & (1u << 12), 0u);
  }
}

// A row breaks one step through arrange, which runs on the new firmware just before the entry. The
// status is what the stub exits with, and held lists what may remain allocated then; anything else
// counts as scratch that the failing step should have freed.
struct failure_case {
  const char* name;
  void (*arrange)(simfw::firmware&);
  uint64_t status;
  std::string printed;  // the whole console text
  std::vector<std::string> held;
  unsigned width = 0;  // 64 or 32: a row of that firmware width only
};

// The kernel area refused: the cause, then the step's message.
static std::string area_refused(const std::string& size, const std::string& status) {
  return "EFI stub: ERROR: Failed to allocate " + size + " for the kernel: " + status + "\r\n"
         "EFI stub: ERROR: Failed to decompress kernel\r\n"
         "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
}

// The first AllocatePages is for the page, so failure number 2 hits whatever asks next: the
// trampoline on 64-bit firmware, the kernel area on 32-bit. The same arrangement thus serves both
// width rows with different messages.
static void five_level_processor(simfw::firmware& f) {
  arch::host().cpuid = [](uint32_t leaf, uint32_t) {
    if (leaf == 0) return arch::cpuid_result{7, 0, 0, 0};
    if (leaf == 7) return arch::cpuid_result{0, 0, 1u << 16, 0};
    return arch::cpuid_result{0, 0, 0, 0};
  };
  f.fail_call(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
}

TEST_F(stub_test, every_step_failure_prints_exits_and_frees_its_scratch) {
  const std::vector<failure_case> cases = {
      {"bad system-table signature", [](simfw::firmware& f) { f.set_signature(1); },
       EFI_INVALID_PARAMETER, "", {}},
      {"no Loaded Image", [](simfw::firmware& f) { f.loaded_image_present = false; },
       EFI_UNSUPPORTED,
       "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", {}},
      {"page allocation",
       [](simfw::firmware& f) { f.fail_call(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "", {}},
      {"command-line allocation frees the page",
       [](simfw::firmware& f) { f.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "", {}},
      {"option copy",
       [](simfw::firmware& f) { f.fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to parse options\r\n" "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline}},
      // The second allocation: the trampoline on 64-bit firmware; on 32-bit
      // firmware there is none, so it is the kernel area.
      {"paging preparation on a five-level processor", five_level_processor,
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n"
       "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline}, 64},
      {"five-level processor on 32-bit firmware: the kernel area", five_level_processor,
       EFI_OUT_OF_RESOURCES, area_refused("0x400000 bytes (4 MiB)", "0x8000000000000009"),
       {kPage, kCmdline}, 32},
      {"placement map probe",
       [](simfw::firmware& f) { f.fail_call(service::GetMemoryMap, 1, EFI_INVALID_PARAMETER); },
       EFI_LOAD_ERROR, area_refused("0x400000 bytes (4 MiB)", "0x8000000000000001"),
       {kPage, kCmdline}},
      {"kernel area allocation frees the map copy",
       [](simfw::firmware& f) { f.fail_call(service::AllocatePages, 2, EFI_NOT_FOUND); },
       EFI_NOT_FOUND, area_refused("0x400000 bytes (4 MiB)", "0x800000000000000e"),
       {kPage, kCmdline}},
      // 130 MiB of kernel memory and a 64 MiB arena: no slot anywhere.
      {"kernel proper larger than the free memory",
       [](simfw::firmware&) { image_size_constants.kernel_memory_size = 0x8100000; },
       EFI_OUT_OF_RESOURCES, area_refused("0x8200000 bytes (130 MiB)", "0x8000000000000009"),
       {kPage, kCmdline}},
      {"text protection",
       [](simfw::firmware& f) {
         f.memory_attribute_present = true;
         f.fail_call(service::SetMemoryAttributes, 1, EFI_UNSUPPORTED);
       },
       EFI_UNSUPPORTED,
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
       "EFI stub: ERROR: Failed to decompress kernel\r\n" "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline, kArea}},
      {"counting map of exit_boot",
       [](simfw::firmware& f) { f.fail_call(service::GetMemoryMap, 3, EFI_INVALID_PARAMETER); },
       EFI_LOAD_ERROR,
       "EFI stub: ERROR: exit_boot() failed!\r\n" "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline, kArea}},
      {"installing the final map",
       [](simfw::firmware& f) {
         f.fail_call(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: exit_boot() failed!\r\n" "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline, kArea}},
      {"ExitBootServices refuses",
       [](simfw::firmware& f) { f.fail_call(service::ExitBootServices, 1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED,
       "EFI stub: ERROR: exit_boot() failed!\r\n" "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline, kArea, kMap}},
      // A DXE table without its signature is ignored: a warning, and the
      // text protection never touches the memory-space map (checked below
      // for every row). The boot ends at the exit.
      {"bad DXE signature",
       [](simfw::firmware& f) {
         f.add_dxe_services(0x1234, {{0, 0x100000000ull, EfiGcdMemoryTypeSystemMemory,
                                      EFI_MEMORY_RO | EFI_MEMORY_XP}});
         f.fail_call(service::ExitBootServices, 1, EFI_UNSUPPORTED);
       },
       EFI_UNSUPPORTED,
       "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"
       "EFI stub: ERROR: exit_boot() failed!\r\n" "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline, kArea, kMap}},
      {"map stale twice",
       [](simfw::firmware& f) { f.stale_exits = 2; },
       EFI_INVALID_PARAMETER,
       "EFI stub: ERROR: exit_boot() failed!\r\n" "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
       {kPage, kCmdline, kArea, kMap}},
  };
  const unsigned width = simfw::default_ia32 ? 32 : 64;
  for (const failure_case& c : cases) {
    if (c.width != 0 && c.width != width) continue;
    SCOPED_TRACE(c.name);
    reset_stub_state();
    install_test_kernel(kernel);
    make_firmware();
    set_cmdline("root=/dev/sda");
    c.arrange(*fw);
    stub_outcome o = run_pe_entry();
    ASSERT_EQ(o.how, stub_outcome::exited);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(fw->console_utf8(), c.printed);
    EXPECT_EQ(held(), sorted(c.held));
    EXPECT_FALSE(fw->bad_free);
    EXPECT_FALSE(fw->exited_boot_services);
    EXPECT_EQ(fw->calls(service::GetMemorySpaceDescriptor), 0u);
    EXPECT_EQ(fw->calls(service::SetMemorySpaceAttributes), 0u);
  }
}

TEST_F(stub_test, unpack_failure_frees_the_kernel_area) {
  kernel.corrupt = true;
  // The flag has to be set before this call, which puts the altered kernel in place for the run.
  install_test_kernel(kernel);
  set_cmdline("");
  stub_outcome o = run_pe_entry();
  ASSERT_EQ(o.how, stub_outcome::exited);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw->console_utf8(),
            "EFI stub: WARNING: Decompression failed: invalid header\r\n"
            "EFI stub: ERROR: Failed to decompress kernel\r\n"
            "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
  // The area was already allocated when the unpacking failed, so the absence of kArea shows that
  // it was freed again.
  EXPECT_EQ(held(), sorted({kPage, kCmdline}));
}

TEST_F(stub_test, kernel_area_is_the_kernel_memory_rounded_up_to_2_mib) {
  const struct {
    uint32_t memory_size;
    uint64_t pages;
  } rows[] = {{0x3ff000, 1024}, {0x400000, 1024}, {0x400001, 1536}, {0x1000, 512}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.memory_size);
    reset_stub_state();
    install_test_kernel(kernel);
    image_size_constants.kernel_memory_size = r.memory_size;
    make_firmware();
    set_cmdline("");
    stub_outcome o = run_pe_entry();
    ASSERT_EQ(o.how, stub_outcome::kernel_entered);
    const simfw::allocation& a = fw->allocations().at(o.entry - test_kernel::entry_offset);
    EXPECT_EQ(a.memory_type, EfiLoaderCode);
    EXPECT_EQ(a.pages, r.pages);
  }
}

// The map key goes stale when the memory map changes after it was read. One refusal is met with a
// fresh map and a second attempt, hence two ExitBootServices calls; two refusals in a row end the
// boot, as the "map stale twice" row shows. The list holds a single kMap, so the retry leaves no
// second map behind.
TEST_F(stub_test, stale_map_key_once_is_absorbed_by_the_retry) {
  set_cmdline("");
  fw->stale_exits = 1;
  ASSERT_EQ(run_pe_entry().how, stub_outcome::kernel_entered);
  EXPECT_EQ(fw->calls(service::ExitBootServices), 2u);
  EXPECT_EQ(held(), sorted({kPage, kCmdline, kArea, kMap}));
}

// Physical placement: the first slot whenever physical randomisation is
// off; otherwise the slot follows the random value.
struct placement_case {
  const char* name;
  std::string cmdline;
  std::u16string vendor;
  // The major version is in the upper 16 bits and the minor in the lower, so 0x20000 is 2.0. That
  // revision with the exact vendor name turns physical randomisation off; 0x20001 or a longer
  // vendor name does not.
  uint32_t revision;
  bool rng;
  bool physical_random;  // expected
  bool virtual_random;   // expected
  std::string printed;
};

TEST_F(stub_test, placement_follows_kaslr_vendor_and_memory_options) {
  const uint64_t first_slot = 0x40000000;  // lowest aligned position in the arena
  // The memory options switch off physical randomisation only, while "nokaslr" stops the virtual
  // part too. An option counts at the start of the line or after a blank or tab. Only its first
  // occurrence is looked at: in "xmem=1 mem=2" that one is inside "xmem=", so the later mem= has
  // no effect.
  const std::vector<placement_case> cases = {
      {"default", "", u"Simulated Firmware", 0x20046, true, true, true, ""},
      {"nokaslr", "nokaslr", u"Simulated Firmware", 0x20046, true, false, false, ""},
      {"old AMI, debug shows it", "efi=debug", u"American Megatrends", 0x20000, true, false, true,
       "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
      {"old AMI, default level hides it", "", u"American Megatrends", 0x20000, true, false, true,
       ""},
      {"newer AMI", "", u"American Megatrends", 0x20001, true, true, true, ""},
      {"vendor that only begins so", "", u"American Megatrends Inc.", 0x20000, true, true, true,
       ""},
      {"AMI wins over mem=", "mem=1G efi=debug", u"American Megatrends", 0x20000, true, false,
       true, "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
      {"mem= at the start", "mem=1G", u"Simulated Firmware", 0x20046, true, false, true,
       "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"memmap= after a blank", "quiet2 memmap=1G$4G", u"Simulated Firmware", 0x20046, true, false, true,
       "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"first mem= inside a longer name", "xmem=1 mem=2", u"Simulated Firmware", 0x20046, true, true, true,
       ""},
      {"hugepages= after a tab", "a\thugepages=4", u"Simulated Firmware", 0x20046, true, false, true,
       "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"no RNG protocol", "", u"Simulated Firmware", 0x20046, false, true, true, ""},
  };
  // Several values are tried because two of them may well lead to the same slot. The checks after
  // the loop ask for one difference among the six, not for six distinct places.
  const uint64_t rng_values[] = {0x0123456789abcdefull, 0xfedcba9876543210ull,
                                 0x5555aaaa3333ccccull, 0x0f0f0f0ff0f0f0f0ull,
                                 0x1111111122222222ull, 0x9999999988888888ull};
  for (const placement_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> areas, deltas;
    for (uint64_t r : rng_values) {
      reset_stub_state();
      make_firmware();
      set_cmdline(c.cmdline);
      fw->set_vendor(c.vendor, c.revision);
      fw->rng_present = c.rng;
      fw->rng_value = r;
      stub_outcome o = run_pe_entry();
      ASSERT_EQ(o.how, stub_outcome::kernel_entered);
      uint64_t area = o.entry - test_kernel::entry_offset;
      areas.push_back(area);
      deltas.push_back(relocated_delta(area));
      auto* page = reinterpret_cast<bootabi::boot_param_page*>(o.page);
      // The flag follows the virtual offset, not the physical slot, so it stays set in the rows
      // where mem= or old AMI firmware fixes the area.
      EXPECT_EQ((page->header_copy.load_flag_bits & 2) != 0, c.virtual_random);
      EXPECT_EQ(fw->console_utf8(), c.printed);
      unsigned placement_reads = 0;  // the seed table's reads are 32 bytes
      for (const simfw::call_record& r : fw->log)
        if (r.called == service::GetRNG && r.args[0] == 8) ++placement_reads;
      // One 8-byte read serves the placement even when the physical slot is fixed, as the virtual
      // offset still needs a random value. With "nokaslr", or without the protocol, there is none.
      EXPECT_EQ(placement_reads, c.cmdline == "nokaslr" || !c.rng ? 0u : 1u);
      // The row without an RNG expects physical randomisation to be on, so neither this check nor
      // the one for varying areas applies to it.
      if (!c.physical_random) EXPECT_EQ(area, first_slot);
      if (!c.virtual_random) EXPECT_EQ(deltas.back(), 0u);
    }
    bool areas_vary = std::any_of(areas.begin(), areas.end(),
                                  [&](uint64_t a) { return a != areas[0]; });
    bool deltas_vary = std::any_of(deltas.begin(), deltas.end(),
                                   [&](uint64_t d) { return d != deltas[0]; });
    if (c.physical_random && c.rng) EXPECT_TRUE(areas_vary);
    if (c.virtual_random && c.rng) EXPECT_TRUE(deltas_vary);
  }
}

// The bit appears for an explicit "on" alone; "off" and an absent option both leave it clear, and
// the kernel is entered in all three cases.
TEST_F(stub_test, memory_encryption_request_sets_the_capability_bit) {
  for (auto [cmdline, bit] : std::vector<std::pair<std::string, int>>{
           {"mem_encrypt=on", 0x80}, {"mem_encrypt=off", 0}, {"", 0}}) {
    SCOPED_TRACE(cmdline);
    reset_stub_state();
    make_firmware();
    set_cmdline(cmdline);
    stub_outcome o = run_pe_entry();
    ASSERT_EQ(o.how, stub_outcome::kernel_entered);
    auto* page = reinterpret_cast<bootabi::boot_param_page*>(o.page);
    EXPECT_EQ(page->header_copy.capability_bits & 0x80, bit);
  }
}

TEST_F(stub_test, handover_keeps_the_loaders_page_fields) {
  // The page comes from the test's heap and the command line from static storage, not from the
  // firmware. That is why the list at the end has neither kPage nor kCmdline, just what the stub
  // allocated.
  auto page = std::make_unique<bootabi::boot_param_page>();
  memset(page.get(), 0, sizeof *page);
  static char cmdline[] = "nokaslr";
  page->header_copy.cmdline_address_low = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline));
  page->cmdline_address_high = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline) >> 32);
  // An initrd the loader has already placed must survive the stub's own search for one, so base
  // and size are given values that are easy to recognise.
  page->header_copy.initrd_base_low = 0x7000000;
  page->header_copy.initrd_size_low = 0x1234;
  page->secure_boot_state = 3;
  page->header_copy.loader_kind = 0x72;
  stub_outcome o = run_handover(page.get());
  ASSERT_EQ(o.how, stub_outcome::kernel_entered);
  // The kernel gets the loader's own page and not a copy, so the checks below can read the result
  // straight from it.
  EXPECT_EQ(o.page, reinterpret_cast<uint64_t>(page.get()));
  EXPECT_EQ(page->header_copy.initrd_base_low, 0x7000000u);
  EXPECT_EQ(page->header_copy.initrd_size_low, 0x1234u);
  EXPECT_EQ(page->secure_boot_state, 3);
  EXPECT_EQ(page->header_copy.loader_kind, 0x72);
  // The Loaded Image lookup belongs to the PE entry. A handover brings its page and command line
  // along, so the call has no place here.
  EXPECT_EQ(fw->calls(service::HandleProtocol), 0u);
  EXPECT_EQ(held(), sorted({kArea, kMap}));
}

TEST_F(stub_test, five_level_processor_gets_its_trampoline_and_switch) {
  make_firmware_of_width(true);  // 32-bit firmware switches nothing
  arch::host().cpuid = [](uint32_t leaf, uint32_t) {
    if (leaf == 0) return arch::cpuid_result{7, 0, 0, 0};
    if (leaf == 7) return arch::cpuid_result{0, 0, 1u << 16, 0};
    return arch::cpuid_result{0, 0, 0, 0};
  };
  set_cmdline("");
  // CR4 is left without the five-level bit, so the switch goes up: the reverse of the "no5lvl"
  // pass above, which starts with the bit set.
  arch::host().cr3 = 0x1000;
  ASSERT_EQ(run_pe_entry().how, stub_outcome::kernel_entered);
  // The two trampoline pages are still allocated at the jump, since the switch is made through
  // them at hand-over, after boot services have ended.
  EXPECT_EQ(held(), sorted({kPage, kCmdline, kArea, kMap, kTrampoline}));
  EXPECT_EQ(arch::host().trampoline_calls, 1u);
  // Interrupts have to be off while the descriptor table is replaced, as one arriving in between
  // could use selectors that no longer match.
  EXPECT_FALSE(arch::host().gdt_loaded_with_interrupts);
  EXPECT_NE(arch::host().cr4 & (1u << 12), 0u);
}

TEST_F(stub_test, memory_acceptance_failure_is_reported_and_the_boot_goes_on) {
  set_cmdline("");
  fw->memory_acceptance_present = true;
  fw->memory_acceptance_status = EFI_UNSUPPORTED;
  // The error is printed but not returned: the same console text with an exit instead of an
  // entered kernel would fail here.
  ASSERT_EQ(run_pe_entry().how, stub_outcome::kernel_entered);
  EXPECT_EQ(fw->console_utf8(), "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
}
