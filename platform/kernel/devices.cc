// Classes, class devices with their attribute files, and the ID allocator.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// Emulates classes, devices and ID allocators in memory: module code creates and removes them
// through svc, while sysfs plays the user's side and reaches their attribute files. A read or
// write finds the attribute in the groups of the device's class, checks its mode bits and
// callback, and calls the driver with a guarded page as buffer. The records live in one
// DeviceState, used under the tables() lock, which is not taken around driver callbacks. A class
// has to exist before its devices, and check_devices reports whatever is still there.
struct ClassDevice {
  std::unique_ptr<device> dev;
  std::string name;
};
struct ClassEntry {
  // Held by pointer, so the address a caller received stays the same when the list of classes
  // grows.
  std::unique_ptr<device_class> cls;
  std::string name;
  std::vector<std::unique_ptr<ClassDevice>> devices;
};
struct DeviceState {
  std::vector<std::unique_ptr<ClassEntry>> classes;
  // Keyed by the allocator's address; the caller's idr structure itself is not read or changed
  // here. The inner map goes from ID to the stored pointer.
  std::map<const struct idr*, std::map<int, void*>> idrs;
  std::function<void(device*)> added_hook;
};
DeviceState& state() {
  static DeviceState* s = new DeviceState;
  return *s;
}

// Compares addresses without looking inside cls, so a stale or error pointer simply yields null.
// The caller holds the tables() lock while it uses the result.
ClassEntry* entry_of(const device_class* cls) {
  for (auto& e : state().classes)
    if (e->cls.get() == cls) return e.get();
  return nullptr;
}

// The buffer of one attribute access: one page, as sysfs hands out.
GuardedPages sysfs_page() { return GuardedPages(size_t(sysconf(_SC_PAGESIZE)), "a sysfs buffer"); }

// Text and binary attributes are kept apart, so opening one kind through the other's function ends
// in -ENOENT.
struct Found {
  device_attribute* attr = nullptr;
  bin_attribute* bin = nullptr;
};

Found find_attribute(device* dev, const std::string& name) {
  Found f;
  if (!dev || !dev->dev_class || !dev->dev_class->dev_groups) return f;
  for (const attribute_group* const* g = dev->dev_class->dev_groups; *g; ++g) {
    const attribute_group* grp = *g;
    if (grp->attrs)
      for (attribute** a = grp->attrs; *a; ++a)
        if ((*a)->name == name) f.attr = kapi_enclosing(*a, device_attribute, attr);
    if (grp->bin_attrs)
      for (bin_attribute** b = grp->bin_attrs; *b; ++b)
        if ((*b)->attr.name == name) f.bin = *b;
  }
  return f;
}

}  // namespace

namespace internal {

void reset_devices() {
  Guard g(tables());
  state().classes.clear();
  state().idrs.clear();
  state().added_hook = nullptr;
}

void check_devices(std::vector<std::string>& out) {
  Guard g(tables());
  for (const auto& e : state().classes) {
    std::string owner;
    out.push_back("class \"" + e->name + "\" not destroyed");
    for (const auto& d : e->devices) out.push_back("device \"" + d->name + "\" not destroyed");
  }
  for (const auto& [idr, ids] : state().idrs)
    for (const auto& [id, ptr] : ids) out.push_back(format("ID %d left allocated", id));
}


void device_references(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out) {
  // The range includes lo but not hi: for 0x1000 to 0x2000, address 0x1000 counts and 0x2000 does
  // not.
  auto in = [&](const void* p) { return uintptr_t(p) >= lo && uintptr_t(p) < hi; };
  Guard g(tables());
  for (const auto& e : state().classes)
    if (in(e->cls->dev_groups) || in(e->cls->class_groups)) out.push_back("class \"" + e->name + "\"");
  // A first idr_alloc that finds no free ID leaves an empty map behind, so only allocators that
  // still hold IDs are reported.
  for (const auto& [idr, ids] : state().idrs)
    if (in(idr) && !ids.empty()) out.push_back("IDs allocated in its ID allocator");
}
}  // namespace internal

namespace sysfs {

device_class* find_class(const std::string& name) {
  Guard g(tables());
  for (auto& e : state().classes)
    if (e->name == name) return e->cls.get();
  return nullptr;
}

std::vector<device*> class_devices(const device_class* cls) {
  Guard g(tables());
  // A snapshot of plain pointers: each is good only until its device is removed.
  std::vector<device*> out;
  if (ClassEntry* e = entry_of(cls))
    for (auto& d : e->devices) out.push_back(d->dev.get());
  return out;
}

device* find_device(const std::string& class_name, const std::string& device_name) {
  // A missing class gives a null pointer, for which class_devices returns an empty list, so the
  // result is null as well.
  for (device* d : class_devices(find_class(class_name)))
    if (device_name == dev_name(d)) return d;
  return nullptr;
}

std::vector<AttributeInfo> attributes(device* dev) {
  std::vector<AttributeInfo> out;
  if (!dev || !dev->dev_class || !dev->dev_class->dev_groups) return out;
  for (const attribute_group* const* g = dev->dev_class->dev_groups; *g; ++g) {
    if ((*g)->attrs)
      for (attribute** a = (*g)->attrs; *a; ++a) out.push_back({(*a)->name, (*a)->mode, false, 0});
    if ((*g)->bin_attrs)
      for (bin_attribute** b = (*g)->bin_attrs; *b; ++b)
        out.push_back({(*b)->attr.name, (*b)->attr.mode, true, (*b)->size});
  }
  return out;
}

ssize_t read(device* dev, const std::string& name, std::string* out) {
  Found f = find_attribute(dev, name);
  if (!f.attr) return -ENOENT;
  if (!(f.attr->attr.mode & 0444) || !f.attr->show) return -EPERM;
  // show is not told a length and may fill one page, so it gets the page from its beginning, and
  // going over the end hits the guard.
  GuardedPages page = sysfs_page();
  ssize_t n = f.attr->show(dev, f.attr, reinterpret_cast<char*>(page.begin()));
  if (n > ssize_t(page.size())) panic("attribute show wrote past its page");
  // An empty or failed read leaves *out as it was; the caller has to look at the returned count.
  if (n > 0 && out) out->assign(reinterpret_cast<char*>(page.begin()), size_t(n));
  return n;
}

ssize_t write(device* dev, const std::string& name, const std::string& text) {
  Found f = find_attribute(dev, name);
  if (!f.attr) return -ENOENT;
  if (!(f.attr->attr.mode & 0222) || !f.attr->store) return -EPERM;
  // The text and its terminating zero must fit in 4096 bytes, so 4095 characters are the most.
  // Longer text is refused, not split.
  if (text.size() >= 4096) return -EINVAL;
  GuardedPages page = sysfs_page();
  // The text ends at the guard page, zero-ended as a page from user space is.
  char* buf = reinterpret_cast<char*>(page.end() - text.size() - 1);
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  // The length passed on leaves out the terminating zero, and the driver's own result goes back to
  // the caller.
  return f.attr->store(dev, f.attr, buf, text.size());
}

ssize_t read_binary(device* dev, const std::string& name, loff_t offset, size_t count,
                    std::vector<u8>* out) {
  Found f = find_attribute(dev, name);
  if (!f.bin) return -ENOENT;
  if (!(f.bin->attr.mode & 0444) || !f.bin->read) return -EPERM;
  if (offset < 0) return -EINVAL;
  size_t size = f.bin->size;
  if (size) {  // the file's advertised size bounds every access
    if (size_t(offset) >= size) return 0;
    if (count > size - size_t(offset)) count = size - size_t(offset);
  }
  GuardedPages page = sysfs_page();
  if (count > page.size()) count = page.size();
  char* buf = reinterpret_cast<char*>(page.end() - count);
  ssize_t n = f.bin->read(nullptr, &dev->dir, f.bin, buf, offset, count);
  if (n > ssize_t(count)) panic("binary attribute read returned more than asked");
  if (n > 0 && out) out->assign(buf, buf + n);
  return n;
}

ssize_t write_binary(device* dev, const std::string& name, loff_t offset,
                     const std::vector<u8>& data) {
  Found f = find_attribute(dev, name);
  if (!f.bin) return -ENOENT;
  if (!(f.bin->attr.mode & 0222) || !f.bin->write) return -EPERM;
  if (offset < 0) return -EINVAL;
  size_t count = data.size();
  size_t size = f.bin->size;
  if (size) {
    if (size_t(offset) >= size) return -27;  // EFBIG
    if (count > size - size_t(offset)) count = size - size_t(offset);
  }
  if (count == 0) return 0;
  GuardedPages page = sysfs_page();
  if (count > page.size()) count = page.size();
  char* buf = reinterpret_cast<char*>(page.end() - count);
  std::memcpy(buf, data.data(), count);
  return f.bin->write(nullptr, &dev->dir, f.bin, buf, offset, count);
}

// Replaces the earlier hook, and an empty function turns it off. It runs in the thread that
// creates the device.
void on_device_added(std::function<void(device*)> hook) {
  Guard g(tables());
  state().added_hook = std::move(hook);
}

}  // namespace sysfs

namespace svc {

struct device_class* class_create(const char* name) {
  check_may_sleep("class_create");
  long error;
  if (should_fail("class_create", &error)) return static_cast<device_class*>(ERR_PTR(error));
  Guard g(tables());
  for (auto& e : state().classes)
    if (e->name == name) return static_cast<device_class*>(ERR_PTR(-EEXIST));
  auto e = std::make_unique<ClassEntry>();
  e->name = name;
  e->cls = std::make_unique<device_class>();
  std::memset(e->cls.get(), 0, sizeof(device_class));
  e->cls->name = e->name.c_str();
  device_class* out = e->cls.get();
  state().classes.push_back(std::move(e));
  return out;
}

void class_destroy(const struct device_class* cls) {
  // Null and error pointers are accepted, so clean-up code may pass on the result of a failed
  // class_create.
  if (IS_ERR_OR_NULL(cls)) return;
  Guard g(tables());
  for (auto it = state().classes.begin(); it != state().classes.end(); ++it) {
    if ((*it)->cls.get() != cls) continue;
    // The misuse is recorded, but the class still goes and takes its devices with it, so pointers
    // to them dangle afterwards.
    if (!(*it)->devices.empty())
      bug("class \"" + (*it)->name + "\" destroyed while it still has devices");
    state().classes.erase(it);
    return;
  }
  bug("class_destroy of a class that does not exist");
}

struct device* device_create(const struct device_class* cls, struct device* parent, dev_t devt,
                             void* drvdata, const char* fmt, ...) {
  check_may_sleep("device_create");
  long error;
  if (should_fail("device_create", &error)) return static_cast<device*>(ERR_PTR(error));
  va_list ap;
  va_start(ap, fmt);
  std::string name = vformat(fmt, ap);
  va_end(ap);
  std::unique_lock<std::recursive_mutex> g(tables());
  ClassEntry* e = entry_of(cls);
  if (!e) {
    bug("device_create in a class that does not exist");
    return static_cast<device*>(ERR_PTR(-EINVAL));
  }
  for (auto& d : e->devices)
    if (d->name == name) return static_cast<device*>(ERR_PTR(-EEXIST));
  auto d = std::make_unique<ClassDevice>();
  d->name = name;
  d->dev = std::make_unique<device>();
  std::memset(d->dev.get(), 0, sizeof(device));
  d->dev->dir.name = d->name.c_str();
  d->dev->parent = parent;
  d->dev->dev_class = const_cast<device_class*>(cls);
  d->dev->devt = devt;
  d->dev->driver_data = drvdata;
  device* out = d->dev.get();
  e->devices.push_back(std::move(d));
  // The device and its attribute files are visible from here on.
  std::function<void(device*)> hook = state().added_hook;
  g.unlock();
  if (hook) hook(out);
  return out;
}

void device_destroy(const struct device_class* cls, dev_t devt) {
  Guard g(tables());
  ClassEntry* e = entry_of(cls);
  if (!e) {
    bug("device_destroy in a class that does not exist");
    return;
  }
  // Removes the first device with this number in order of creation. Where several share a number,
  // device_unregister picks out the exact one.
  for (auto it = e->devices.begin(); it != e->devices.end(); ++it)
    if ((*it)->dev->devt == devt) {
      e->devices.erase(it);
      return;
    }
}

// Removes exactly this device, whatever its number: several devices of a
// class may share a number (0 for devices without a device node).
void device_unregister(struct device* dev) {
  if (!dev) {
    bug("device_unregister of a null device");
    return;
  }
  Guard g(tables());
  for (auto& e : state().classes)
    for (auto it = e->devices.begin(); it != e->devices.end(); ++it)
      if ((*it)->dev.get() == dev) {
        e->devices.erase(it);
        return;
      }
  bug("device_unregister of a device that does not exist");
}

void idr_preload(alloc_flags_t alloc_flags) {
  if (alloc_flags & ALLOC_MAY_SLEEP) check_may_sleep("idr_preload");
}

int idr_alloc(struct idr* idr, void* ptr, int start, int end, alloc_flags_t alloc_flags) {
  if (alloc_flags & ALLOC_MAY_SLEEP) check_may_sleep("idr_alloc");
  if (start < 0) return -EINVAL;
  long error;
  if (should_fail("idr_alloc", &error)) return int(error);
  int limit = end > 0 ? end : INT_MAX;
  Guard g(tables());
  auto& ids = state().idrs[idr];
  for (int id = start; id < limit; ++id)
    if (!ids.count(id)) {
      ids[id] = ptr;
      return id;
    }
  return -ENOSPC;
}

// Returns the pointer stored with the ID, so the caller can release the object. An unknown
// allocator or ID gives null and is not recorded as a bug.
void* idr_remove(struct idr* idr, unsigned long id) {
  Guard g(tables());
  auto it = state().idrs.find(idr);
  if (it == state().idrs.end()) return nullptr;
  auto entry = it->second.find(int(id));
  if (entry == it->second.end()) return nullptr;
  void* p = entry->second;
  it->second.erase(entry);
  // Drops the allocator's record with its last ID, so no entry stays behind under an address that
  // may be used again.
  if (it->second.empty()) state().idrs.erase(it);
  return p;
}

}  // namespace svc

}  // namespace kernel
