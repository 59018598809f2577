// PCI bus-master disabling: which devices lose their drivers, which bridges
// lose bus mastering, the failure messages, and that the option switches it
// on (and off again) right before the final memory map is read.
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "boot/firmware/pci_dma.h"
#include "platform/firmware/sim_pci.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {

// Runs the PCI quiescing step over simulated devices and checks which lose their driver, which
// have bus mastering cleared and what is printed. Tests attach devices to the simulated firmware,
// call quiesce_pci_bridges, then read the firmware's list of disconnected handles and each
// device's recorded config writes. The last test goes through the whole PE entry instead, to check
// that the efi= option triggers the step and that it comes before the final memory map read.
struct device_spec {
  uint64_t bus;
  uint16_t class_word;
  uint16_t command;
  bool want_disconnected;
  int want_command;  // -1: not written
};

// Keeps the simulated devices next to the fixture's firmware so that a test can inspect them after
// the run.
class pci_dma_test : public stub_test {
 protected:
  void add(const device_spec& s) {
    simfw::pci_device& d = devices.emplace_back();
    d.bus = s.bus;
    // Offset 0x0a holds the class in its high byte and the subclass in its low byte: 0x0604 is a
    // PCI-to-PCI bridge, 0x0300 a VGA controller.
    d.set16(0x0a, s.class_word);
    // Offset 0x04 is the command register, where bit 2 enables bus mastering.
    d.set16(0x04, s.command);
    simfw::attach_pci_device(*fw, d);
  }
  // A deque, because appending leaves references to earlier devices valid, and handles are
  // compared by device later.
  std::deque<simfw::pci_device> devices;
};

}  // namespace

TEST_F(pci_dma_test, drivers_off_behind_bridges_and_bus_mastering_off_on_bridges) {
  // Two independent rules meet here. Devices on a bus other than 0 lose their driver unless they
  // are VGA, and bridges on any bus have bit 2 cleared: 0x0107 becomes 0x0103. A bridge whose bit
  // is already clear gets no write.
  const device_spec specs[] = {
      {0, 0x0200, 0x0107, false, -1},     // bus 0 keeps its driver whatever its class
      {0, 0x0604, 0x0107, false, 0x0103},  // bridge on bus 0
      {1, 0x0300, 0x0007, false, -1},     // VGA behind a bridge keeps its driver
      {1, 0x0380, 0x0007, true, -1},      // other display controllers do not
      {1, 0x0302, 0x0007, true, -1},
      {2, 0x0604, 0x0003, true, -1},      // bridge with bus mastering already off
      {2, 0x0604, 0xffff, true, 0xfffb},  // only bit 2 changes
  };
  for (const device_spec& s : specs) add(s);
  quiesce_pci_bridges();
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    simfw::pci_device& d = devices[i];
    bool disconnected = std::count(fw->disconnected.begin(), fw->disconnected.end(), d.handle());
    EXPECT_EQ(disconnected, specs[i].want_disconnected);
    if (specs[i].want_command < 0) {
      EXPECT_TRUE(d.writes.empty());
    } else {
      // Exactly one write, to the command register, with the other bits as they were read.
      ASSERT_EQ(d.writes.size(), 1u);
      EXPECT_EQ(d.writes[0].first, 0x04u);
      EXPECT_EQ(d.writes[0].second, specs[i].want_command);
    }
  }
  // The handle list is the step's own allocation and has to be returned.
  EXPECT_TRUE(fw->allocations().empty());
  EXPECT_FALSE(fw->bad_free);
  EXPECT_EQ(fw->console_utf8(), "");
}

TEST_F(pci_dma_test, unreadable_devices_are_skipped_and_failures_reported) {
  struct row {
    const char* name;
    void (*spoil)(simfw::pci_device&);
    bool want_disconnected;
    bool want_written;
    std::string message;
  };
  // The two rules fail separately. Without a location the driver stays but the bridge is still
  // switched off; without a class neither happens; without the command word the driver goes but
  // nothing is written. Only the failing write prints a message.
  const row rows[] = {
      {"location unreadable", [](simfw::pci_device& d) { d.location_fails = true; }, false, true,
       ""},
      {"class unreadable", [](simfw::pci_device& d) { d.failing_reads = {0x0a}; }, false, false,
       ""},
      {"command unreadable", [](simfw::pci_device& d) { d.failing_reads = {0x04}; }, true, false,
       ""},
      {"write fails", [](simfw::pci_device& d) { d.write_fails = true; }, true, false,
       "EFI stub: ERROR: Failed to disable PCI busmastering\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Called by hand so that each row starts with a new firmware and an empty console.
    SetUp();
    devices.clear();
    add({3, 0x0604, 0x0006, true, 0x0002});
    add({3, 0x0604, 0x0006, true, 0x0002});  // a healthy bridge after it
    // Spoiled after attaching, so the device is found normally and fails when it is accessed.
    r.spoil(devices[0]);
    quiesce_pci_bridges();
    EXPECT_EQ(std::count(fw->disconnected.begin(), fw->disconnected.end(), devices[0].handle()),
              r.want_disconnected ? 1 : 0);
    EXPECT_EQ(devices[0].writes.size(), r.want_written ? 1u : 0u);
    // The second bridge has to be handled whatever happened to the first: 0x0006 without bit 2 is
    // 0x0002.
    ASSERT_EQ(devices[1].writes.size(), 1u);
    EXPECT_EQ(devices[1].writes[0].second, 0x0002);
    EXPECT_TRUE(fw->allocations().empty());
    EXPECT_EQ(fw->console_utf8(), r.message);
  }
}

TEST_F(pci_dma_test, handle_list_failures) {
  constexpr efi_status device_error = efi_error_bit | 7;
  const std::string locate = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
  struct row {
    const char* name;
    bool devices;
    service failing;
    unsigned nth;
    efi_status status;
    std::string message;
    unsigned overstated = 0;  // handles the list read claims beyond the pool
  };
  const row rows[] = {
      {"no PCI devices", false, service::count, 0, 0, ""},
      {"size query succeeds", true, service::LocateHandle, 1, EFI_SUCCESS, ""},
      {"size query fails", true, service::LocateHandle, 1, device_error, locate},
      {"list allocation fails", true, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
      {"list read fails", true, service::LocateHandle, 2, device_error, locate},
      {"list read claims more than the pool holds", true, service::count, 0, 0, locate, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    devices.clear();
    if (r.devices) add({1, 0x0604, 0x0004, true, 0});
    if (r.failing != service::count) fw->fail_call(r.failing, r.nth, r.status);
    fw->handles_overstated = r.overstated;
    quiesce_pci_bridges();
    EXPECT_TRUE(fw->disconnected.empty());
    if (r.devices) EXPECT_TRUE(devices[0].writes.empty());
    EXPECT_TRUE(fw->allocations().empty());
    EXPECT_FALSE(fw->bad_free);
    EXPECT_EQ(fw->console_utf8(), r.message);
  }
}

TEST_F(pci_dma_test, the_efi_option_runs_it_just_before_the_final_memory_map) {
  struct row {
    const char* cmdline;
    bool runs;
  };
  const row rows[] = {
      {"console=ttyS0", false},
      {"efi=disable_early_pci_dma", true},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmdline);
    SetUp();
    devices.clear();
    // One bridge and one network device behind it, so a run of the step shows as exactly one write
    // and one disconnect.
    add({0, 0x0604, 0x0107, false, 0x0103});
    add({1, 0x0200, 0x0007, true, -1});
    set_cmdline(r.cmdline);
    stub_outcome o = run_pe_entry();
    ASSERT_EQ(o.how, stub_outcome::kernel_entered);
    EXPECT_EQ(fw->disconnected.size(), r.runs ? 1u : 0u);
    EXPECT_EQ(devices[0].writes.size(), r.runs ? 1u : 0u);
    // Where the step did not run there is no order to check.
    if (!r.runs) continue;
    // The last LocateHandle (ours) precedes the final map read and the exit.
    std::vector<service> seq = fw->call_sequence();
    auto last_locate = std::find(seq.rbegin(), seq.rend(), service::LocateHandle);
    auto last_map = std::find(seq.rbegin(), seq.rend(), service::GetMemoryMap);
    ASSERT_NE(last_locate, seq.rend());
    // Both distances count from the end of the log, so the larger one belongs to the earlier call:
    // the last LocateHandle comes before the last GetMemoryMap.
    EXPECT_GT(last_locate - seq.rbegin(), last_map - seq.rbegin());
    auto disconnect = std::find(seq.begin(), seq.end(), service::DisconnectController);
    auto exit = std::find(seq.begin(), seq.end(), service::ExitBootServices);
    // Here the search runs forward, so the smaller position is the earlier call.
    EXPECT_LT(disconnect, exit);
  }
}
