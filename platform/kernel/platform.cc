// Platform bus (devices, drivers, binding by device-tree match or name) and
// the PCI host-bridge library over ECAM windows.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// Keeps devices, drivers and host bridges in one table set guarded by tables(). Binding is tried
// from both sides, when a device is added and when a driver registers, and probe and remove
// callbacks run with the lock released because they call back into these services. A host-bridge
// probe maps anonymous memory as configuration space, writes in the identifiers recorded by
// pci::add_function, then scans the buses through the driver's own accessors. Functions must
// therefore be added before the probe to be found. Those accessors find the window again through
// the bus's sysdata.
struct PDev {
  std::unique_ptr<platform_device> pdev;
  std::string name;
  std::vector<u8> data;
  platform_driver* driver = nullptr;
  int probe_result = 0;
};
struct Bridge {
  pci_config_window cfg{};
  size_t window_size = 0;
  std::vector<std::unique_ptr<pci_bus>> buses;
  std::vector<pci::Found> found;
};
struct PlatformState {
  // Entries are held by pointer so that growth of the vector moves neither the device nor the name
  // string that the device points into.
  std::vector<std::unique_ptr<PDev>> devices;
  std::vector<platform_driver*> drivers;
  std::map<const platform_device*, std::unique_ptr<Bridge>> bridges;
  std::map<const device_node*, std::vector<pci::Found>> functions;
};
PlatformState& state() {
  // Allocated once and not deleted, so the tables stay usable while other static objects are
  // destroyed at exit.
  static auto* s = new PlatformState;
  return *s;
}
// Compares addresses without dereferencing p, so an unknown pointer just gives null. Callers hold
// tables().
PDev* entry_of(const platform_device* p) {
  for (auto& d : state().devices)
    if (d->pdev.get() == p) return d.get();
  return nullptr;
}
// A new registered entry; its device's names point into the entry. The
// caller holds tables() and fills in the rest.
PDev* new_entry(const char* name, int id) {
  auto e = std::make_unique<PDev>();
  e->name = name;
  e->pdev = std::make_unique<platform_device>();
  e->pdev->name = e->name.c_str();
  e->pdev->id = id;
  e->pdev->dev.dir.name = e->name.c_str();
  PDev* d = e.get();
  state().devices.push_back(std::move(e));
  return d;
}

// With both a tree node and a match table, the table alone decides and there is no fallback to the
// name. Otherwise the names must be equal.
bool matches(platform_driver* drv, PDev* d) {
  platform_device* p = d->pdev.get();
  if (p->dev.of_node && drv->driver.of_match_table) {
    const of_device_id* id = svc::of_match_node(drv->driver.of_match_table, p->dev.of_node);
    // Stored before the probe runs, since pci_host_common_probe takes its ops from this entry's
    // data. A failed match stores null.
    p->id_entry = id;
    return id != nullptr;
  }
  return drv->driver.name && d->name == drv->driver.name;
}

// Probe outside the tables lock: the driver calls back into the services.
void try_bind(PDev* d, platform_driver* drv) {
  // A bound device is skipped, so among several matching drivers the first whose probe returns 0
  // keeps it.
  if (d->driver || !matches(drv, d)) return;
  int r = drv->probe ? drv->probe(d->pdev.get()) : 0;
  d->probe_result = r;
  if (r == 0) d->driver = drv;
  else d->pdev->id_entry = nullptr;
  // -ENODEV and -ENXIO mean the driver declined the device, so they are not logged, though
  // probe_result still records them.
  if (r != 0 && r != -ENODEV && r != -6 /* ENXIO */)
    record_log(4, d->name, format("probe with driver %s failed with error %d", drv->driver.name, r));
}

// After remove: nothing of the driver's may stay reachable from the device
// (its match entry lies in the driver's module, its data is freed).
void unbound(PDev* d) {
  d->driver = nullptr;
  d->pdev->id_entry = nullptr;
  dev_set_drvdata(&d->pdev->dev, nullptr);
}

// Works on a copy of the driver list, so the lock is free during probes and a probe may itself
// register something without disturbing the loop.
void bind_device(PDev* d) {
  std::vector<platform_driver*> drivers;
  {
    Guard g(tables());
    drivers = state().drivers;
  }
  for (platform_driver* drv : drivers) try_bind(d, drv);
}

// Leaves cfg.win set, so the caller must drop the bridge entry right after. Bridge has no
// destructor that unmaps.
void release_bridge(Bridge* b) {
  if (b->cfg.win) munmap(b->cfg.win, b->window_size);
}

// Device-tree cells are big-endian. Reading by bytes works on any host order and alignment: 00 00
// 01 02 gives 258.
u32 read_be32(const void* p) {
  const u8* v = static_cast<const u8*>(p);
  return u32(v[0]) << 24 | u32(v[1]) << 16 | u32(v[2]) << 8 | v[3];
}

Bridge* bridge_of_address(const void* addr, size_t size) {
  for (auto& [p, b] : state().bridges) {
    auto* lo = static_cast<const u8*>(b->cfg.win);
    auto* a = static_cast<const u8*>(addr);
    // The whole access must fit, not just its first byte: in a 0x100000-byte window, 4 bytes at
    // 0xffffe end at 0x100002 and are refused.
    if (lo && a >= lo && a + size <= lo + b->window_size) return b.get();
  }
  return nullptr;
}

}  // namespace

namespace internal {
void reset_platform() {
  Guard g(tables());
  for (auto& [p, b] : state().bridges) release_bridge(b.get());
  state().bridges.clear();
  state().devices.clear();
  state().drivers.clear();
  state().functions.clear();
}
void check_platform(std::vector<std::string>& out) {
  Guard g(tables());
  for (platform_driver* drv : state().drivers)
    out.push_back(format("platform driver %s still registered", drv->driver.name));
  for (auto& [p, b] : state().bridges) out.push_back("host bridge not removed");
}

// The range is half open. A name string that also lies inside it is shown as "?" instead of being
// read.
void platform_references(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out) {
  auto in = [&](const void* p) { return uintptr_t(p) >= lo && uintptr_t(p) < hi; };
  Guard g(tables());
  for (platform_driver* drv : state().drivers)
    if (in(drv)) out.push_back(std::string("platform driver ") + (in(drv->driver.name) ? "?" : drv->driver.name));
}
}  // namespace internal

namespace platform {

std::vector<platform_device*> devices() {
  Guard g(tables());
  std::vector<platform_device*> out;
  for (auto& d : state().devices) out.push_back(d->pdev.get());
  return out;
}
// Names need not be unique; the earliest added device wins.
platform_device* find_device(const std::string& name) {
  Guard g(tables());
  for (auto& d : state().devices)
    if (d->name == name) return d->pdev.get();
  return nullptr;
}
std::vector<u8> platform_data(const platform_device* pdev) {
  Guard g(tables());
  PDev* d = entry_of(pdev);
  return d ? d->data : std::vector<u8>{};
}
platform_device* add_of_device(device_node* node) {
  PDev* d;
  {
    Guard g(tables());
    d = new_entry(node->full_name, PLATFORM_DEVID_NONE);
    // Must be set before bind_device, as matches() chooses between table and name by it. The node
    // is kept by pointer and has to outlive the device.
    d->pdev->dev.of_node = node;
  }
  bind_device(d);
  return d->pdev.get();
}
void remove_device(platform_device* pdev) {
  PDev* d;
  {
    Guard g(tables());
    d = entry_of(pdev);
    if (!d) return;
  }
  if (d->driver && d->driver->remove) d->driver->remove(pdev);
  // Comes after the remove callback, which may still need its driver data.
  unbound(d);
  Guard g(tables());
  auto& v = state().devices;
  // Destroys the platform_device too, so pointers obtained from devices() or find_device() are
  // dead from here on.
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& e) { return e.get() == d; }), v.end());
}
bool driver_registered(const std::string& name) {
  Guard g(tables());
  for (platform_driver* drv : state().drivers)
    if (name == drv->driver.name) return true;
  return false;
}
const platform_driver* bound_driver(const platform_device* pdev) {
  Guard g(tables());
  PDev* d = entry_of(pdev);
  return d ? d->driver : nullptr;
}
// 0 can mean success, no probe attempted or an unknown device; bound_driver() tells success apart.
int last_probe_result(const platform_device* pdev) {
  Guard g(tables());
  PDev* d = entry_of(pdev);
  return d ? d->probe_result : 0;
}

}  // namespace platform

namespace pci {
void add_function(device_node* bridge, unsigned int bus, unsigned int devfn, u32 id) {
  Guard g(tables());
  state().functions[bridge].push_back({bus, devfn, id});
}
std::vector<Found> scanned(const platform_device* pdev) {
  Guard g(tables());
  auto it = state().bridges.find(pdev);
  return it == state().bridges.end() ? std::vector<Found>{} : it->second->found;
}
const pci_config_window* window(const platform_device* pdev) {
  Guard g(tables());
  auto it = state().bridges.find(pdev);
  return it == state().bridges.end() ? nullptr : &it->second->cfg;
}
}  // namespace pci

namespace svc {

struct platform_device* platform_device_register_full(const struct platform_device_info* info) {
  long error;
  if (should_fail("platform_device_register_full", &error))
    return static_cast<platform_device*>(ERR_PTR(error));
  if (!info || !info->name) return static_cast<platform_device*>(ERR_PTR(-EINVAL));
  PDev* d;
  {
    Guard g(tables());
    d = new_entry(info->name, info->id);
    d->pdev->dev.parent = info->parent;
    if (info->data && info->size_data) {
      auto* bytes = static_cast<const u8*>(info->data);
      // Copies the caller's bytes, so platform_data stays valid after the caller's buffer is gone.
      // The vector must not be resized later.
      d->data.assign(bytes, bytes + info->size_data);
      d->pdev->dev.platform_data = d->data.data();
    }
  }
  // A failing probe does not fail the registration; the device is returned unbound and can bind to
  // a later driver.
  bind_device(d);
  return d->pdev.get();
}

int __platform_driver_register(struct platform_driver* drv, struct module* owner) {
  check_may_sleep("__platform_driver_register");
  long error;
  if (should_fail("__platform_driver_register", &error)) return int(error);
  std::vector<PDev*> candidates;
  {
    Guard g(tables());
    // Keeps null names out of the list, which the strcmp below and driver_registered() rely on.
    if (!drv->driver.name) return -EINVAL;
    for (platform_driver* d : state().drivers)
      if (std::strcmp(d->driver.name, drv->driver.name) == 0) return -EBUSY;
    drv->driver.owner = owner;
    state().drivers.push_back(drv);
    for (auto& d : state().devices) candidates.push_back(d.get());
  }
  for (PDev* d : candidates) try_bind(d, drv);
  return 0;
}

void platform_driver_unregister(struct platform_driver* drv) {
  std::vector<PDev*> bound;
  {
    Guard g(tables());
    auto& v = state().drivers;
    auto it = std::find(v.begin(), v.end(), drv);
    if (it == v.end()) {
      bug("platform_driver_unregister of a driver that is not registered");
      return;
    }
    // Leaves the list before any remove callback runs, so a device added from then on cannot pick
    // this driver.
    v.erase(it);
    for (auto& d : state().devices)
      if (d->driver == drv) bound.push_back(d.get());
  }
  for (PDev* d : bound) {
    if (drv->remove) drv->remove(d->pdev.get());
    unbound(d);
  }
}

int pci_host_common_probe(struct platform_device* pdev) {
  long error;
  if (should_fail("pci_host_common_probe", &error)) return int(error);
  const pci_ecam_ops* ops = pdev->id_entry ? static_cast<const pci_ecam_ops*>(pdev->id_entry->data) : nullptr;
  if (!ops) return -ENODEV;
  device_node* node = pdev->dev.of_node;
  // Defaults to all 256 buses when bus-range is absent or shorter than its two 4-byte cells.
  unsigned start = 0, end = 255;
  int len = 0;
  if (property* p = of_find_property(node, "bus-range", &len); p && len >= 8) {
    start = read_be32(p->value) & 0xff;
    end = read_be32(static_cast<u8*>(p->value) + 4) & 0xff;
  }
  if (end < start) return -EINVAL;
  auto b = std::make_unique<Bridge>();
  b->cfg.busr.start = start;
  b->cfg.busr.end = end;
  // A shift of 20 gives each bus 1 MiB: 256 devfn values with 4 KiB each.
  b->cfg.bus_shift = ops->bus_shift ? ops->bus_shift : 20;
  b->cfg.ops = ops;
  b->cfg.parent = &pdev->dev;
  // Buses 0x10 to 0x1f at shift 20 make 16 << 20, or 16 MiB. The full range makes 256 MiB, which
  // is why the mapping reserves no swap.
  b->window_size = size_t(end - start + 1) << b->cfg.bus_shift;
  void* win = mmap(nullptr, b->window_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (win == MAP_FAILED) return -ENOMEM;
  b->cfg.win = win;
  b->cfg.res.start = reinterpret_cast<uintptr_t>(win);
  b->cfg.res.end = b->cfg.res.start + b->window_size - 1;
  // Untouched configuration space reads as zero (the scan treats vendor 0
  // and 0xffff as absent); the functions placed behind this bridge get
  // their identifier register.
  unsigned devfn_shift = b->cfg.bus_shift - 8;
  {
    Guard g(tables());
    // With start 0 and shift 20, bus 1 devfn 8 lands at 0x100000 + 0x8000 = 0x108000. Functions
    // outside the bus range are skipped, and a later duplicate overwrites an earlier one.
    for (const pci::Found& f : state().functions[node])
      if (f.bus >= start && f.bus <= end && f.devfn < 256)
        *reinterpret_cast<u32*>(static_cast<u8*>(win) + (size_t(f.bus - start) << b->cfg.bus_shift) +
                                (size_t(f.devfn) << devfn_shift)) = f.id;
  }
  Bridge* raw = b.get();
  {
    Guard g(tables());
    // Must precede init and the scan: the generic accessors refuse an address that lies in no
    // registered bridge. raw stays valid because only the owning pointer moves.
    state().bridges[pdev] = std::move(b);
  }
  if (ops->init) {
    int r = ops->init(&raw->cfg);
    if (r < 0) {
      Guard g(tables());
      release_bridge(raw);
      state().bridges.erase(pdev);
      return r;
    }
  }
  for (unsigned n = start; n <= end; ++n) {
    auto bus = std::make_unique<pci_bus>();
    bus->sysdata = &raw->cfg;
    bus->ops = const_cast<pci_ops*>(&ops->pci_ops);
    bus->number = u8(n);
    bus->primary = u8(start);
    for (unsigned devfn = 0; devfn < 256; ++devfn) {
      u32 id = 0xffffffffu;
      int r = ops->pci_ops.read(bus.get(), devfn, 0, 4, &id);
      // The low half is the vendor: 0x00011234 is device 1 of vendor 0x1234. A failed read counts
      // as absent.
      if (r == PCIBIOS_SUCCESSFUL && (id & 0xffff) != 0xffff && (id & 0xffff) != 0)
        raw->found.push_back({n, devfn, id});
    }
    raw->buses.push_back(std::move(bus));
  }
  dev_set_drvdata(&pdev->dev, raw);
  return 0;
}

// Frees the window, its config record and the buses together, so a pointer from pci::window() must
// not be used afterwards.
void pci_host_common_remove(struct platform_device* pdev) {
  Guard g(tables());
  auto it = state().bridges.find(pdev);
  if (it == state().bridges.end()) {
    bug("pci_host_common_remove of a device that was never probed");
    return;
  }
  release_bridge(it->second.get());
  state().bridges.erase(it);
}

const struct pci_ecam_ops pci_generic_ecam_ops = {
    0, {pci_ecam_map_bus, pci_generic_config_read, pci_generic_config_write}, nullptr};

// Offsets count from the window's first bus: with start 0x10 and shift 20, bus 0x11, devfn 8,
// where 4 gives 0x100000 + 0x8000 + 4 = 0x108004. Out-of-range input gives null.
void* pci_ecam_map_bus(struct pci_bus* bus, unsigned int devfn, int where) {
  auto* cfg = static_cast<pci_config_window*>(bus->sysdata);
  unsigned busn = bus->number;
  if (busn < cfg->busr.start || busn > cfg->busr.end) return nullptr;
  unsigned devfn_shift = cfg->bus_shift - 8;
  if (devfn > 255 || where < 0 || unsigned(where) >= (1u << devfn_shift)) return nullptr;
  return static_cast<u8*>(cfg->win) + (size_t(busn - cfg->busr.start) << cfg->bus_shift) +
         (size_t(devfn) << devfn_shift) + size_t(where);
}

int pci_generic_config_read(struct pci_bus* bus, unsigned int devfn, int where, int size, u32* val) {
  // Size is a power of two, so the mask tests alignment: size 4 at 6 gives 6 & 3 = 2 and is
  // refused, leaving *val untouched.
  if ((size != 1 && size != 2 && size != 4) || (where & (size - 1))) return PCIBIOS_BAD_REGISTER_NUMBER;
  // Goes through the bus's ops, so a driver may supply its own mapping; the result is then checked
  // against the known windows.
  void* addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr) {
    *val = 0xffffffffu;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  {
    Guard g(tables());
    if (!bridge_of_address(addr, size_t(size))) {
      bug("configuration read outside every ECAM window");
      *val = 0xffffffffu;
      return PCIBIOS_DEVICE_NOT_FOUND;
    }
  }
  // Volatile keeps this a single access of the requested width, zero-extended into *val.
  if (size == 1) *val = *static_cast<volatile u8*>(addr);
  else if (size == 2) *val = *static_cast<volatile u16*>(addr);
  else *val = *static_cast<volatile u32*>(addr);
  return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(struct pci_bus* bus, unsigned int devfn, int where, int size, u32 val) {
  if ((size != 1 && size != 2 && size != 4) || (where & (size - 1))) return PCIBIOS_BAD_REGISTER_NUMBER;
  void* addr = bus->ops->map_bus(bus, devfn, where);
  if (!addr) return PCIBIOS_DEVICE_NOT_FOUND;
  {
    Guard g(tables());
    if (!bridge_of_address(addr, size_t(size))) {
      bug("configuration write outside every ECAM window");
      return PCIBIOS_DEVICE_NOT_FOUND;
    }
  }
  // Higher bits of val are dropped: size 1 with 0x1234 stores 0x34.
  if (size == 1) *static_cast<volatile u8*>(addr) = u8(val);
  else if (size == 2) *static_cast<volatile u16*>(addr) = u16(val);
  else *static_cast<volatile u32*>(addr) = val;
  return PCIBIOS_SUCCESSFUL;
}

}  // namespace svc

}  // namespace kernel
