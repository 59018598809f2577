// The kernel proper, as far as the modules meet it: a loader for real module
// files and the services they import, with the hooks tests need (log,
// failure injection, emulated processors, a virtual clock, device models and
// the outside requests a running kernel would get: link creation, sysfs
// access, interrupts, device-tree devices). See README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/records.h"

namespace kernel {

// ---- life cycle ---------------------------------------------------------------
// Forgets every module, device, allocation, log line and injected failure.
// Call at the start of each test. Module exits are not run.
void reset();
// Misuse the services caught (warnings of a real kernel), leaks of memory,
// packet buffers and device-tree references, locks left held, interrupt lines
// left disabled, modules left loaded that could be unloaded. Empty when the
// kernel is clean.
std::vector<std::string> problems();

// A misuse of the services: recorded, listed by problems().
void bug(const std::string& what);
const std::vector<std::string>& bugs();
// An unrecoverable fault (a real kernel would oops): prints and aborts.
[[noreturn]] void panic(const std::string& what);

// Records kept for tests are bounded, so a long run (a fuzz target) stays in
// constant memory: once a record holds `limit` entries, its older half goes.
template <typename T>
void append_bounded(std::vector<T>& record, T entry, size_t limit) {
  if (record.size() >= limit) record.erase(record.begin(), record.begin() + std::ptrdiff_t(limit / 2));
  record.push_back(std::move(entry));
}

// ---- log ----------------------------------------------------------------------
constexpr int kLevelCont = -1;      // "\001c"
constexpr int kLevelDefault = 4;    // no marker
struct LogRecord {
  int level;            // 0-7, or kLevelCont
  std::string subject;  // device name for the device/netdev printers
  std::string text;     // formatted text without marker or subject
};
constexpr size_t kLogLimit = 1 << 14;
const std::vector<LogRecord>& log();  // the latest records, at most kLogLimit
void clear_log();
// True when some record has exactly this level and text.
bool logged(int level, const std::string& text);

// ---- failure injection ----------------------------------------------------------
// The nth call (from 1) of `service` from now fails with `error` (null or an
// error value for pointer results, per the service); `times` calls in a row.
// Services: kmalloc, class_create, device_create, idr_alloc, alloc_netdev_mqs,
// register_netdevice, __rtnl_link_register, __netdev_alloc_skb, netif_rx,
// platform_device_register_full, __platform_driver_register,
// pci_host_common_probe, alloc_percpu.
void inject_failure(const std::string& service, int nth = 1, long error = -ENOMEM,
                    int times = 1);
void clear_failures();
// Used by the services: true when this call is to fail; sets *error.
bool should_fail(const char* service, long* error);
// How often a service has been called since reset().
int calls(const std::string& service);

// ---- processors -----------------------------------------------------------------
int current_cpu();
bool irqs_disabled();
// Runs each function on its own host thread acting as that processor, all at
// once, and waits for them.
void run_on_cpus(const std::vector<std::pair<int, std::function<void()>>>& work);
void run_on_cpu(int cpu, const std::function<void()>& fn);

// Per-processor memory: the cpu-0 address; other copies at __per_cpu_offset.
void* alloc_percpu(size_t size);
void free_percpu(void* ptr);
unsigned long per_cpu_offset(int cpu);
template <typename T>
T* per_cpu(T* ptr, int cpu) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(ptr) + per_cpu_offset(cpu));
}

// ---- locks --------------------------------------------------------------------------
struct LockEvent {
  bool acquire;
  std::string lock;  // "rtnl_mutex", "pernet_ops_rwsem", a mutex's name, "spin@ADDR"
  int cpu;
};
constexpr size_t kLockEventLimit = 1 << 14;
const std::vector<LockEvent>& lock_events();  // the latest, at most kLockEventLimit
void clear_lock_events();
bool rtnl_is_locked();

// ---- time -------------------------------------------------------------------------
uint64_t now_ns();  // virtual clock; only busy waits and advance() move it
void advance(uint64_t ns);
// Busy waits since reset(), counted rather than listed.
struct BusyWaits {
  uint64_t count = 0;
  uint64_t total_ns = 0;
  uint64_t longest_ns = 0;
};
BusyWaits busy_waits();

// ---- random -------------------------------------------------------------------------
void seed_random(uint64_t seed);

// ---- modules ------------------------------------------------------------------------
struct LoadedModule;
// Loads a module file; params as on a command line ("numdummies=3").
// 0 or a negative error; the loader's reasons go to the log.
int load_module(const std::vector<uint8_t>& image, const std::string& params = "",
                LoadedModule** out = nullptr);
int load_module_file(const std::string& path, const std::string& params = "",
                     LoadedModule** out = nullptr);
int unload_module(const std::string& name);
LoadedModule* find_module(const std::string& name);
std::vector<std::string> loaded_modules();
std::string module_name(const LoadedModule* mod);
// Address of a symbol the module defines (its local symbols included), or null.
void* module_symbol(const LoadedModule* mod, const std::string& symbol);
// Address of an exported symbol (kernel proper or a loaded module), or null.
void* find_export(const std::string& symbol);
// True when the address lies in the module's memory (init memory included).
bool module_owns(const LoadedModule* mod, const void* address);
// Files offered for loading on demand by alias ("rtnl-link-dummy").
void add_module_file(const std::string& path);
int request_module(const std::string& alias);
// Publishes symbols as another exporter would (for framework layers that stand
// in for modules outside this system, such as kalvar).
void publish_export(const std::string& name, const void* address, u32 crc,
                    const std::string& owner);

// ---- network ------------------------------------------------------------------------
namespace net {
std::vector<net_device*> devices();  // registered, in order
net_device* find(const std::string& name);
struct LinkAttribute {
  u16 type;
  std::vector<u8> payload;
};
// Link creation by kind, as a link request from user space arrives.
int newlink(const std::string& kind, const std::vector<LinkAttribute>& attributes,
            std::string* created_name = nullptr, const std::string& ifname = "");
int dellink(const std::string& name);
// Hands the device a packet of `length` bytes (pattern-filled) on the current
// processor; returns the device's transmit result.
int transmit(net_device* dev, unsigned int length, u8 tx_flags = 0);
rtnl_link_stats64 stats(net_device* dev);
bool link_type_registered(const std::string& kind);
int open(net_device* dev);   // open, sets IFF_UP and the running state
int close(net_device* dev);  // stop
// Unregisters a device as its board driver would at removal (closing it
// first when it runs); the driver frees it afterwards. -ENODEV if unknown.
int unregister(net_device* dev);
// Packet buffer accounting since reset().
struct SkbCounts {
  int allocated, consumed, dropped, live, sw_tstamps, received;
};
SkbCounts skb_counts();
struct Received {
  std::string device;
  std::vector<u8> bytes;
  __be16 protocol;
  u8 pkt_type;
};
const std::vector<Received>& received();
// Device life-cycle events: "alloc", "register", "unregister", "free", with
// the allocation's serial number (stable across reuse of the address).
struct DeviceEvent {
  std::string event;
  int serial;
  std::string name;
};
const std::vector<DeviceEvent>& device_events();
int serial_of(const net_device* dev);
void add_multicast(net_device* dev, const u8 addr[6]);
}  // namespace net

// ---- classes, devices, sysfs -----------------------------------------------------------
namespace sysfs {
device_class* find_class(const std::string& name);
std::vector<device*> class_devices(const device_class* cls);
device* find_device(const std::string& class_name, const std::string& device_name);
struct AttributeInfo {
  std::string name;
  umode_t mode;
  bool binary;
  size_t size;  // binary attributes
};
std::vector<AttributeInfo> attributes(device* dev);
// Reads or writes an attribute file as user space would: mode checks, one
// page buffer with a guard page behind it. Returns the handler's result.
ssize_t read(device* dev, const std::string& attr, std::string* out);
ssize_t write(device* dev, const std::string& attr, const std::string& text);
ssize_t read_binary(device* dev, const std::string& attr, loff_t offset, size_t count,
                    std::vector<u8>* out);
ssize_t write_binary(device* dev, const std::string& attr, loff_t offset,
                     const std::vector<u8>& data);
// Runs `hook` each time a class device appears, before device_create returns,
// as user space reacting to the new device would (null: no hook).
void on_device_added(std::function<void(device*)> hook);
}  // namespace sysfs

// ---- interrupt lines ----------------------------------------------------------------
namespace irq {
using Handler = irqreturn_t (*)(int irq, void* dev_id);
void request(unsigned int line, Handler handler, void* dev_id);
void release(unsigned int line);
constexpr int kMasked = -1;
// Delivers the interrupt on the current processor (interrupts off around the
// handler); kMasked when the line is disabled.
int raise(unsigned int line);
int depth(unsigned int line);
}  // namespace irq

// ---- I/O ports ----------------------------------------------------------------------
namespace ports {
// A device model behind a range of ports: a module's in/out instructions on
// those ports reach it (the port layer emulates the instructions).
struct Model {
  virtual ~Model() = default;
  virtual u32 in(u16 port, int size) = 0;
  virtual void out(u16 port, int size, u32 value) = 0;
};
void map(u16 base, u16 count, Model* model);
void unmap(u16 base);
// Reserves ports in ioport_resource for `name`; null when any is taken.
resource* request_region(resource_size_t start, resource_size_t n, const char* name);
bool region_busy(resource_size_t start, resource_size_t n);
// Port accesses of host code that stands in for a module outside this system
// (a framework layer): they reach the mapped models as a module's would.
u32 in(u16 port, int size);
void out(u16 port, int size, u32 value);
}  // namespace ports

// ---- device tree ------------------------------------------------------------------------
namespace of {
device_node* make_root();
device_node* root();
device_node* add_node(device_node* parent, const std::string& name);
void set_property(device_node* node, const std::string& name, const std::vector<u8>& value);
void set_strings(device_node* node, const std::string& name,
                 const std::vector<std::string>& strings);
void set_cells(device_node* node, const std::string& name, const std::vector<u32>& cells);
int refcount(const device_node* node);
}  // namespace of

// ---- platform bus and PCI host bridges ---------------------------------------------------
namespace platform {
std::vector<platform_device*> devices();
platform_device* find_device(const std::string& name);
std::vector<u8> platform_data(const platform_device* pdev);
// A device described by a device-tree node; bound to a matching driver.
platform_device* add_of_device(device_node* node);
void remove_device(platform_device* pdev);
bool driver_registered(const std::string& name);
const platform_driver* bound_driver(const platform_device* pdev);
int last_probe_result(const platform_device* pdev);
}  // namespace platform

namespace pci {
// A function present behind a bridge node before it is probed.
void add_function(device_node* bridge, unsigned int bus, unsigned int devfn, u32 id);
struct Found {
  unsigned int bus, devfn;
  u32 id;
};
// What the host-bridge library found when it probed the device.
std::vector<Found> scanned(const platform_device* pdev);
const pci_config_window* window(const platform_device* pdev);
}  // namespace pci

}  // namespace kernel

