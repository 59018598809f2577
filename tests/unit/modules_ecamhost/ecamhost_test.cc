// The ECAM host-bridge module, loaded from its module file: its driver
// record and match table, the bridges it binds, and the root-bus rule of the
// bridges that answer for device 0 only.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>

#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::KernelTest;
using module_test::log_text;
using module_test::module_path;

// Order matters here: the first test compares entry i of the driver's match table with entry i of
// this array, and reads table entries 0 to 4 by number. The bridge test also sorts these names by
// text: one that contains "-pcie-ecam" is taken as a device-0-only bridge, so a new name must fit
// that rule.
constexpr const char* kCompatibles[] = {"pci-host-cam-generic", "pci-host-ecam-generic",
                                        "marvell,armada8k-pcie-ecam",
                                        "socionext,synquacer-pcie-ecam", "snps,dw-pcie-ecam"};

// The EXPECT records a failed load but does not stop the test, so the result can be null. Callers
// assert on it before going on.
kernel::LoadedModule* load_ecamhost() {
  kernel::LoadedModule* mod = nullptr;
  EXPECT_EQ(kernel::load_module_file(module_path("ecamhost"), "", &mod), 0) << log_text();
  return mod;
}

// Both ends of bus-range are inclusive: {2, 3} describes a window of two buses. The bridge test
// calls this repeatedly on one kernel, so every node goes under whatever root make_root returns,
// and the name must differ each time.
device_node* bridge_node(const std::string& name, const std::string& compatible,
                         unsigned first_bus, unsigned last_bus) {
  device_node* root = kernel::of::make_root();
  device_node* n = kernel::of::add_node(root, name);
  kernel::of::set_strings(n, "compatible", {compatible});
  kernel::of::set_cells(n, "bus-range", {first_bus, last_bus});
  return n;
}

using Function = std::tuple<unsigned, unsigned, unsigned>;  // bus, device, function
// Reduces the scan to a set, so the order of discovery plays no part in the comparison, and a
// function reported twice would count once.
std::set<Function> found(const platform_device* pdev) {
  std::set<Function> out;
  for (const auto& f : kernel::pci::scanned(pdev)) out.insert({f.bus, PCI_SLOT(f.devfn), PCI_FUNC(f.devfn)});
  return out;
}

TEST_F(KernelTest, EcamhostRegistersItsDriverWithTheMatchTableAndData) {
  kernel::LoadedModule* mod = load_ecamhost();
  ASSERT_NE(mod, nullptr);
  EXPECT_TRUE(kernel::platform::driver_registered("ecamhost"));
  auto* drv = static_cast<platform_driver*>(kernel::module_symbol(mod, "gen_pci_driver"));
  ASSERT_NE(drv, nullptr);
  // Probe and remove are the shared exported functions, not code of this module. The casts bring
  // function pointers and export addresses to one comparable type.
  EXPECT_EQ((void*)drv->probe, kernel::find_export("pci_host_common_probe"));
  EXPECT_EQ((void*)drv->remove, kernel::find_export("pci_host_common_remove"));
  EXPECT_EQ(drv->shutdown, nullptr);
  EXPECT_STREQ(drv->driver.name, "ecamhost");
  EXPECT_EQ(drv->driver.owner, kernel::module_symbol(mod, "__this_module"));

  const of_device_id* table = drv->driver.of_match_table;
  ASSERT_NE(table, nullptr);
  for (size_t i = 0; i < std::size(kCompatibles); ++i) {
    SCOPED_TRACE(kCompatibles[i]);
    EXPECT_STREQ(table[i].compatible, kCompatibles[i]);
    // Empty name and type fields leave the compatible string as the sole criterion of the match.
    EXPECT_EQ(table[i].name[0], 0);
    EXPECT_EQ(table[i].type[0], 0);
    ASSERT_NE(table[i].data, nullptr);
  }
  // The table carries no length, so whoever walks it stops at an all-zero entry. The whole record
  // is compared, which includes its data pointer.
  const of_device_id empty{};
  EXPECT_EQ(std::memcmp(&table[std::size(kCompatibles)], &empty, sizeof empty), 0) << "ends the table";

  void* generic_map = kernel::find_export("pci_ecam_map_bus");
  void* read = kernel::find_export("pci_generic_config_read");
  void* write = kernel::find_export("pci_generic_config_write");
  // Entry 0 is the only kind with a shift of 16: each bus takes 64 KiB and each function 256
  // bytes.
  auto* cam = static_cast<const pci_ecam_ops*>(table[0].data);
  EXPECT_EQ(cam->bus_shift, 16u);
  EXPECT_EQ((void*)cam->pci_ops.map_bus, generic_map);
  EXPECT_EQ((void*)cam->pci_ops.read, read);
  EXPECT_EQ((void*)cam->pci_ops.write, write);
  EXPECT_EQ(cam->init, nullptr);
  EXPECT_EQ(table[1].data, kernel::find_export("pci_generic_ecam_ops"));
  // The last three names share one ops record. Its shift is 0, yet the bridge test expects a shift
  // of 20 in the windows of these bridges, so zero selects the standard layout.
  auto* dw = static_cast<const pci_ecam_ops*>(table[2].data);
  EXPECT_EQ(table[3].data, dw);
  EXPECT_EQ(table[4].data, dw);
  EXPECT_EQ(dw->bus_shift, 0u);
  // The mapping function must lie inside the module, since this is where the device-0 rule lives;
  // reads and writes remain the generic ones.
  EXPECT_TRUE(kernel::module_owns(mod, (void*)dw->pci_ops.map_bus));
  EXPECT_EQ((void*)dw->pci_ops.read, read);
  EXPECT_EQ((void*)dw->pci_ops.write, write);
  EXPECT_EQ(dw->init, nullptr);

  // Unloading comes last because drv, table, cam and dw all point into the module's memory.
  ASSERT_EQ(kernel::unload_module("ecamhost"), 0);
  EXPECT_FALSE(kernel::platform::driver_registered("ecamhost"));
}

// Every bridge kind behind the same functions, windows starting at bus 0 and
// at bus 2: the bridges that answer for device 0 only hide every other
// device on the window's first bus, and nothing on the next bus.
TEST_F(KernelTest, EcamhostBridgesFindFunctionsPerTheirBusMappingRule) {
  ASSERT_NE(load_ecamhost(), nullptr);
  // Keeps the node names distinct over both passes, as the bridges of earlier rounds are still
  // present.
  int serial = 0;
  // A window that starts at bus 2 shows that offsets and the device-0 rule count from the window's
  // first bus, not from bus 0.
  for (unsigned first : {0u, 2u}) {
    const std::set<Function> present = {
        {first, 0, 0},     {first, 0, 5},     {first, 1, 0},    {first, 31, 7},
        {first + 1, 0, 0}, {first + 1, 1, 0}, {first + 1, 31, 7}};
    std::set<Function> root_bus_device0 = {{first, 0, 0}, {first, 0, 5}};
    std::set<Function> next_bus = {{first + 1, 0, 0}, {first + 1, 1, 0}, {first + 1, 31, 7}};
    std::set<Function> device0_only = root_bus_device0;
    device0_only.insert(next_bus.begin(), next_bus.end());
    for (const char* compatible : kCompatibles) {
      SCOPED_TRACE(std::string(compatible) + " first bus " + std::to_string(first));
      const bool dw = std::strstr(compatible, "-pcie-ecam") != nullptr;
      device_node* node = bridge_node("pcie@" + std::to_string(serial++), compatible, first, first + 1);
      // Each function gets its own identifier, 0x1234abcd up to 0x1234abd3 for the seven, so one
      // read from the wrong place in the window shows up below.
      u32 id = 0x1234abcd;
      // The functions must exist before the device is added, because adding it already runs the
      // probe and the bus scan.
      for (auto [bus, dev, fn] : present) kernel::pci::add_function(node, bus, PCI_DEVFN(dev, fn), id++);
      platform_device* pdev = kernel::platform::add_of_device(node);
      ASSERT_EQ(kernel::platform::last_probe_result(pdev), 0) << log_text();
      ASSERT_NE(kernel::platform::bound_driver(pdev), nullptr);
      EXPECT_EQ(found(pdev), dw ? device0_only : present);
      const pci_config_window* cfg = kernel::pci::window(pdev);
      ASSERT_NE(cfg, nullptr);
      EXPECT_EQ(cfg->busr.start, first);
      EXPECT_EQ(cfg->bus_shift, std::strcmp(compatible, "pci-host-cam-generic") == 0 ? 16u : 20u);
      // The window must use the very record that the matched table entry points to, not an equal
      // copy.
      EXPECT_EQ(cfg->ops, pdev->id_entry->data);
      // The identifiers came from where the window's addressing puts them.
      for (const auto& f : kernel::pci::scanned(pdev)) {
        // A function's offset is its bus within the window, then devfn, whose 8 bits sit just
        // below the bus bits. For bus 3, device 1, function 0 in a window from bus 2, devfn is 8:
        // shift 20 gives 0x100000 + 0x8000 = 0x108000, and shift 16 gives 0x10000 + 0x800 =
        // 0x10800.
        size_t at = (size_t(f.bus - first) << cfg->bus_shift) + (size_t(f.devfn) << (cfg->bus_shift - 8));
        u32 in_window;
        std::memcpy(&in_window, static_cast<const u8*>(cfg->win) + at, 4);
        EXPECT_EQ(in_window, f.id);
      }
    }
  }
  ASSERT_EQ(kernel::unload_module("ecamhost"), 0);
  // The ten platform devices outlive the driver, so each must have lost its binding, window, match
  // entry and driver data.
  for (platform_device* pdev : kernel::platform::devices()) {
    EXPECT_EQ(kernel::platform::bound_driver(pdev), nullptr);
    EXPECT_EQ(kernel::pci::window(pdev), nullptr) << "bridge removed";
    EXPECT_EQ(pdev->id_entry, nullptr) << "no pointer into the unloaded module";
    EXPECT_EQ(dev_get_drvdata(&pdev->dev), nullptr);
  }
}

// Configuration accesses through the device-0-only mapping, register by
// register: device 0 and later buses reach the window at the standard
// offsets; another device on the first bus fails without touching memory.
TEST_F(KernelTest, EcamhostDeviceZeroOnlyMappingPerAccess) {
  ASSERT_NE(load_ecamhost(), nullptr);
  device_node* node = bridge_node("pcie@0", "snps,dw-pcie-ecam", 4, 6);
  platform_device* pdev = kernel::platform::add_of_device(node);
  ASSERT_EQ(kernel::platform::last_probe_result(pdev), 0) << log_text();
  auto* cfg = const_cast<pci_config_window*>(kernel::pci::window(pdev));
  ASSERT_NE(cfg, nullptr);
  const pci_ops& ops = cfg->ops->pci_ops;
  auto* win = static_cast<u8*>(cfg->win);
  // The reached flag is false exactly for the rows on bus 4 with a device other than 0. Device 1
  // on bus 5 is reached, as the rule covers the first bus alone.
  struct {
    unsigned bus, dev, fn;
    int where, size;
    bool reached;
  } cases[] = {
      {4, 0, 0, 0x00, 4, true},  {4, 0, 7, 0xffc, 4, true}, {4, 0, 3, 0x3d, 1, true},
      {4, 1, 0, 0x00, 4, false}, {4, 2, 1, 0x10, 2, false}, {4, 31, 7, 0xffc, 4, false},
      {5, 1, 0, 0x00, 4, true},  {6, 31, 7, 0x40, 2, true},
  };
  // Incremented before each write, so the eight rows write 0x5b to 0x62. Each value is new and
  // fits in one byte, which lets the one-byte row read back the same number.
  u32 value = 0x5a;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bus << ":" << c.dev << "." << c.fn << " @" << c.where);
    // The bus is built by hand and handed straight to the ops, so no scan stands between the test
    // and the mapping; sysdata is how the ops get to the window.
    pci_bus bus{};
    bus.sysdata = cfg;
    bus.ops = const_cast<pci_ops*>(&ops);
    bus.number = u8(c.bus);
    bus.primary = 4;
    unsigned devfn = PCI_DEVFN(c.dev, c.fn);
    void* mapped = ops.map_bus(&bus, devfn, c.where);
    // For bus 6, device 31, function 7, register 0x40, devfn is 255, so the offset is 0x200000 +
    // 0xff000 + 0x40 = 0x2ff040.
    size_t at = (size_t(c.bus - 4) << 20) + (size_t(devfn) << 12) + size_t(c.where);
    EXPECT_EQ(mapped, c.reached ? win + at : nullptr);
    int w = ops.write(&bus, devfn, c.where, c.size, ++value);
    u32 back = 0;
    int r = ops.read(&bus, devfn, c.where, c.size, &back);
    if (c.reached) {
      EXPECT_EQ(w, PCIBIOS_SUCCESSFUL);
      EXPECT_EQ(r, PCIBIOS_SUCCESSFUL);
      EXPECT_EQ(back, value);
      // Looks at the window directly, so a write and a read that were wrong in the same way would
      // not pass. The low byte comes first in memory.
      EXPECT_EQ(win[at], u8(value));
    } else {
      EXPECT_EQ(w, PCIBIOS_DEVICE_NOT_FOUND);
      EXPECT_EQ(r, PCIBIOS_DEVICE_NOT_FOUND);
      // back started at 0, so the all-ones value must come from the failed read itself, whatever
      // the access size.
      EXPECT_EQ(back, 0xffffffffu);
      EXPECT_EQ(win[at], 0) << "nothing written";
    }
  }
  kernel::platform::remove_device(pdev);
  EXPECT_EQ(kernel::pci::window(pdev), nullptr);
  ASSERT_EQ(kernel::unload_module("ecamhost"), 0);
}

// The module is found on demand under each of its ten aliases.
TEST_F(KernelTest, EcamhostIsFoundByEachAlias) {
  const char* aliases[] = {"of:N*T*Csnps,dw-pcie-ecamC*",
                           "of:N*T*Csnps,dw-pcie-ecam",
                           "of:N*T*Csocionext,synquacer-pcie-ecamC*",
                           "of:N*T*Csocionext,synquacer-pcie-ecam",
                           "of:N*T*Cmarvell,armada8k-pcie-ecamC*",
                           "of:N*T*Cmarvell,armada8k-pcie-ecam",
                           "of:N*T*Cpci-host-ecam-genericC*",
                           "of:N*T*Cpci-host-ecam-generic",
                           "of:N*T*Cpci-host-cam-genericC*",
                           "of:N*T*Cpci-host-cam-generic"};
  // This only makes the file available; the load happens in request_module, through the alias.
  kernel::add_module_file(module_path("ecamhost"));
  for (const char* alias : aliases) {
    SCOPED_TRACE(alias);
    ASSERT_EQ(kernel::request_module(alias), 0) << log_text();
    EXPECT_TRUE(kernel::platform::driver_registered("ecamhost"));
    // Without the unload, the driver check of the next round could pass on the module left from
    // this one.
    ASSERT_EQ(kernel::unload_module("ecamhost"), 0);
  }
  // This name differs from a listed alias only by the final star. The expected -ENOENT means the
  // star is not expanded as a wildcard here.
  EXPECT_EQ(kernel::request_module("of:N*T*Cpci-host-cam-genericC"), -ENOENT);
  EXPECT_EQ(kernel::request_module("of:N*T*Cvendor,other-pcie"), -ENOENT);
  EXPECT_TRUE(kernel::loaded_modules().empty());
}

// Failures of the registration and of a probe leave nothing behind.
TEST_F(KernelTest, EcamhostRegistrationAndProbeFailures) {
  kernel::inject_failure("__platform_driver_register", 1, -ENOMEM);
  EXPECT_EQ(kernel::load_module_file(module_path("ecamhost")), -ENOMEM);
  EXPECT_FALSE(kernel::platform::driver_registered("ecamhost"));
  EXPECT_EQ(kernel::find_module("ecamhost"), nullptr);

  // The injected failure is used up by the first load, so the same file now loads normally.
  ASSERT_NE(load_ecamhost(), nullptr);
  kernel::inject_failure("pci_host_common_probe", 1, -ENOMEM);
  platform_device* failed = kernel::platform::add_of_device(bridge_node("pcie@1", "pci-host-ecam-generic", 0, 0));
  EXPECT_EQ(kernel::platform::last_probe_result(failed), -ENOMEM);
  EXPECT_EQ(kernel::platform::bound_driver(failed), nullptr);
  EXPECT_EQ(failed->id_entry, nullptr);
  // A bridge with an unlisted compatible stays unbound even though the driver is registered.
  platform_device* other = kernel::platform::add_of_device(bridge_node("pcie@2", "vendor,other-pcie", 0, 0));
  EXPECT_EQ(kernel::platform::bound_driver(other), nullptr);
  ASSERT_EQ(kernel::unload_module("ecamhost"), 0);
}

}  // namespace
