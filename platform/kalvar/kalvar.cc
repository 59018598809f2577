// The kalvar framework layer: driver registry, device configuration with
// attach and detach, subdevice allocation, region requests on the kernel
// proper's I/O-port resources, and the 8255 subdevice set-up.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

// After the library headers: the module records define __init.
#include "platform/kalvar/kalvar.h"
#include "platform/kernel/svc.h"

namespace kalvar {

namespace svc {
// Declares each service from the export list, so a definition below has to match the listed
// prototype, and install() can take its address.
#define KALVAR_FUNC(owner, ret, name, args) ret name args;
#include "modules/api/kalvar_exports.def"
#undef KALVAR_FUNC
}  // namespace svc

namespace {

struct Subdev8255 {
  unsigned long regbase;
};

// A configured device and everything the framework allocated for it.
struct Device {
  // Drivers hold the address of this member and device_of() compares it, so a Device stays behind
  // a unique_ptr and does not move when the list grows.
  kalvar_device dev{};
  device class_dev{};
  std::string class_name;
  std::vector<kalvar_subdevice> subdevices;
  std::vector<std::unique_ptr<Subdev8255>> subdev_8255;
  // Entries are not removed when a region is released, which is why configure() asks region_busy()
  // before reporting them.
  std::vector<unsigned long> requested;  // bases reserved through the framework
};

struct State {
  std::vector<kalvar_driver*> drivers;
  std::vector<std::unique_ptr<Device>> devices;
  AttachReport last;
  int next_minor = 0;
};
State& state() {
  static auto* s = new State;
  return *s;
}

Device* device_of(const kalvar_device* dev) {
  for (auto& d : state().devices)
    if (&d->dev == dev) return d.get();
  return nullptr;
}

kalvar_driver* find_driver(const std::string& name) {
  for (kalvar_driver* drv : state().drivers)
    if (drv->driver_name && name == drv->driver_name) return drv;
  return nullptr;
}

void forget(Device* d) {
  auto& v = state().devices;
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return p.get() == d; }), v.end());
}

// The device stays in the list during detach so that services called from there still find it
// through device_of(). Afterwards every pointer to it or its subdevices dangles.
void detach_and_forget(Device* d) {
  if (d->dev.driver && d->dev.driver->detach) d->dev.driver->detach(&d->dev);
  forget(d);
}

// The configuration record handed to attach, placed so that it ends where
// an inaccessible page begins: a driver reading past its options faults.
class GuardedConfig {
 public:
  GuardedConfig() {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    // Anonymous memory starts as zeros, so options the caller leaves out read as 0. With 4096-byte
    // pages the record occupies the last bytes before offset 4096, and the page from there on is
    // made inaccessible.
    base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) kernel::panic("kalvar: cannot map the configuration record");
    mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE);
    cfg_ = reinterpret_cast<kalvar_devconfig*>(static_cast<char*>(base_) + page_ -
                                               sizeof(kalvar_devconfig));
  }
  ~GuardedConfig() { munmap(base_, 2 * page_); }
  kalvar_devconfig* get() { return cfg_; }

 private:
  size_t page_;
  void* base_;
  kalvar_devconfig* cfg_;
};
// The record ends on a page boundary, so its start is aligned only if its size is a multiple of
// its alignment.
static_assert(sizeof(kalvar_devconfig) % alignof(kalvar_devconfig) == 0);

}  // namespace

// Resets the layer without calling detach on devices left over. The checksum covers the stringized
// prototype exactly as in platform/kalvar/export_list.cc, and both must build the string alike or
// the published and listed values differ.
void install() {
  State& s = state();
  s.drivers.clear();
  s.devices.clear();
  s.last = AttachReport{};
  s.next_minor = 0;
#define KALVAR_FUNC(owner, ret, name, args) \
  kernel::publish_export(#name, (const void*)&svc::name, kapi_crc32(#ret " " #name #args), #owner);
#include "modules/api/kalvar_exports.def"
#undef KALVAR_FUNC
}

std::vector<std::string> problems() {
  std::vector<std::string> out;
  for (kalvar_driver* drv : state().drivers)
    out.push_back(std::string("kalvar driver ") + (drv->driver_name ? drv->driver_name : "?") +
                  " still registered");
  for (auto& d : state().devices) out.push_back("kalvar device " + d->class_name + " still configured");
  return out;
}

bool driver_registered(const std::string& name) { return find_driver(name) != nullptr; }

// Returns -EINVAL for an unknown driver or one without attach, otherwise what attach returned.
// Only negative values are failures, and out is written only on success.
int configure(const std::string& driver, const std::vector<int>& options, kalvar_device** out) {
  kalvar_driver* drv = find_driver(driver);
  if (!drv || !drv->attach) return -EINVAL;
  State& s = state();
  auto owned = std::make_unique<Device>();
  Device* d = owned.get();
  d->dev.minor = s.next_minor++;
  d->class_name = "kalvar" + std::to_string(d->dev.minor);
  d->class_dev.dir.name = d->class_name.c_str();
  d->dev.class_dev = &d->class_dev;
  d->dev.driver = drv;
  d->dev.board_name = drv->driver_name;
  // Listed before attach runs, because the allocation, region and 8255 services look the device up
  // through device_of() and would refuse it otherwise.
  s.devices.push_back(std::move(owned));

  GuardedConfig cfg;
  std::snprintf(cfg.get()->board_name, sizeof cfg.get()->board_name, "%s", drv->driver_name);
  for (size_t i = 0; i < options.size() && i < KALVAR_NDEVCONFOPTS; ++i)
    cfg.get()->options[i] = options[i];

  int r = drv->attach(&d->dev, cfg.get());

  // Filled in before a failed device is destroyed, since it reads the device's subdevices and
  // requested bases. The report itself lives in the state and outlasts the device.
  AttachReport& rep = s.last;
  rep = AttachReport{};
  rep.result = r;
  rep.n_subdevices = d->dev.n_subdevices;
  for (int i = 0; i < d->dev.n_subdevices; ++i) {
    const kalvar_subdevice& sd = d->dev.subdevices[i];
    rep.types.push_back(sd.type);
    rep.regbases.push_back(sd.private_data ? static_cast<Subdev8255*>(sd.private_data)->regbase : 0);
  }
  for (unsigned long base : d->requested)
    if (kernel::ports::region_busy(base, I8255_SIZE)) rep.reserved.push_back(base);

  if (r < 0) {
    // A failed attach leaves whatever it set up to detach.
    detach_and_forget(d);
    return r;
  }
  if (out) *out = &d->dev;
  return r;
}

const AttachReport& last_attach() { return state().last; }

void unconfigure(kalvar_device* dev) {
  Device* d = device_of(dev);
  if (!d) {
    kernel::bug("kalvar: unconfigure of an unknown device");
    return;
  }
  detach_and_forget(d);
}

std::vector<kalvar_device*> devices() {
  std::vector<kalvar_device*> out;
  for (auto& d : state().devices) out.push_back(&d->dev);
  return out;
}

namespace svc {

// Names are the lookup key in find_driver(), so a second driver with a taken name gets -EBUSY,
// just like the same driver registered twice.
int kalvar_driver_register(struct kalvar_driver* driver) {
  if (!driver || !driver->driver_name) return -EINVAL;
  State& s = state();
  if (std::find(s.drivers.begin(), s.drivers.end(), driver) != s.drivers.end() ||
      find_driver(driver->driver_name))
    return -EBUSY;
  s.drivers.push_back(driver);
  return 0;
}

// Devices still attached with the driver are detached first.
void kalvar_driver_unregister(struct kalvar_driver* driver) {
  State& s = state();
  auto it = std::find(s.drivers.begin(), s.drivers.end(), driver);
  if (it == s.drivers.end()) {
    kernel::bug("kalvar_driver_unregister of a driver that is not registered");
    return;
  }
  s.drivers.erase(it);
  // Collected first because detach_and_forget() erases from s.devices, which would invalidate a
  // loop over it.
  std::vector<Device*> bound;
  for (auto& d : s.devices)
    if (d->dev.driver == driver) bound.push_back(d.get());
  for (Device* d : bound) detach_and_forget(d);
}

int kalvar_alloc_subdevices(struct kalvar_device* dev, int num_subdevices) {
  Device* d = device_of(dev);
  if (!d) {
    kernel::bug("kalvar_alloc_subdevices on an unknown device");
    return -EINVAL;
  }
  if (num_subdevices < 1) return -EINVAL;
  // A second allocation would replace the array that dev->subdevices and the driver's own pointers
  // refer to, so one allocation is allowed per device. A failure injected below leaves the array
  // empty, so a retry is still accepted.
  if (!d->subdevices.empty()) {
    kernel::bug("kalvar_alloc_subdevices called twice for " + d->class_name);
    return -EINVAL;
  }
  long error;
  if (kernel::should_fail("kalvar_alloc_subdevices", &error)) return int(error);
  d->subdevices.assign(size_t(num_subdevices), kalvar_subdevice{});
  for (int i = 0; i < num_subdevices; ++i) {
    d->subdevices[i].device = dev;
    d->subdevices[i].index = i;
    d->subdevices[i].type = KALVAR_SUBD_UNUSED;
  }
  dev->subdevices = d->subdevices.data();
  dev->n_subdevices = num_subdevices;
  return 0;
}

int __kalvar_request_region(struct kalvar_device* dev, unsigned long start, unsigned long len) {
  Device* d = device_of(dev);
  if (!d) {
    kernel::bug("__kalvar_request_region on an unknown device");
    return -EINVAL;
  }
  if (!kernel::ports::request_region(start, len, dev->board_name)) {
    kernel::svc::_dev_warn(dev->class_dev, "I/O port conflict (%#lx,%lu)\n", start, len);
    return -EIO;
  }
  d->requested.push_back(start);
  return 0;
}

int subdev_8255_io_init(struct kalvar_device* dev, struct kalvar_subdevice* s,
                        unsigned long regbase) {
  Device* d = device_of(dev);
  if (!d || s < dev->subdevices || s >= dev->subdevices + dev->n_subdevices) {
    kernel::bug("subdev_8255_io_init on a subdevice the device does not have");
    return -EINVAL;
  }
  long error;
  if (kernel::should_fail("subdev_8255_io_init", &error)) return int(error);
  auto priv = std::make_unique<Subdev8255>();
  priv->regbase = regbase;
  // The raw pointer stays good after the move below, which passes on ownership but not the
  // object's location. The Device frees it.
  s->private_data = priv.get();
  d->subdev_8255.push_back(std::move(priv));
  s->type = KALVAR_SUBD_DIO;
  s->n_chan = 24;
  s->io_bits = 0;
  // The control register sits three ports above the base, so regbase 0x300 writes to port 0x303.
  kernel::ports::out(u16(regbase + 3), 1, kControlAllInput);
  return 0;
}

// A fresh subdevice has null private_data, so a call before subdev_8255_io_init() reports a bug
// and returns 0.
unsigned long subdev_8255_regbase(struct kalvar_subdevice* s) {
  if (!s || !s->private_data) {
    kernel::bug("subdev_8255_regbase of a subdevice that is not an 8255");
    return 0;
  }
  return static_cast<Subdev8255*>(s->private_data)->regbase;
}

}  // namespace svc

}  // namespace kalvar
