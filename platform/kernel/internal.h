// Shared by the service files; not for tests.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/svc.h"

namespace kernel::internal {

// Guards the services' own tables. Never held while module code runs.
std::recursive_mutex& tables();
using Guard = std::lock_guard<std::recursive_mutex>;

// Whole pages covering `size` bytes with a PROT_NONE page right behind them,
// so a module's read or write past end() faults. A failed mapping panics
// with "cannot map <what>".
class GuardedPages {
 public:
  GuardedPages(size_t size, const char* what);
  ~GuardedPages();
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;
  u8* begin() const { return base_; }
  u8* end() const { return base_ + size_; }
  size_t size() const { return size_; }  // the usable pages, in bytes

 private:
  u8* base_ = nullptr;
  size_t size_ = 0;
  size_t page_ = 0;
};

std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record_log(int level, const std::string& subject, const std::string& text);
// A service that may sleep was called where sleeping is not allowed.
void check_may_sleep(const char* service);
// Number of spin locks the current context holds.
int spin_depth();
void lock_event(bool acquire, const std::string& name);
void require_link_lock(const char* service);

// Per-subsystem reset and checks, called by reset() and problems().
void reset_memory();
void check_memory(std::vector<std::string>& out);
void reset_locks();
void check_locks(std::vector<std::string>& out);
void reset_devices();
void check_devices(std::vector<std::string>& out);
void reset_net();
void check_net(std::vector<std::string>& out);
void reset_irq();
void check_irq(std::vector<std::string>& out);
void reset_ports();
void check_ports(std::vector<std::string>& out);
void reset_of();
void check_of(std::vector<std::string>& out);
void reset_platform();
void check_platform(std::vector<std::string>& out);
void reset_loader();
void check_loader(std::vector<std::string>& out);

// Records of a subsystem that still point into [lo, hi) (module memory that
// is going away): one line each.
void references_into(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out);
void net_references(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out);
void device_references(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out);
void platform_references(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out);

// Loader hooks: exports of the kernel proper.
struct Export {
  std::string name;
  const void* address;
  u32 crc;
  std::string owner;  // "kernel" or a module name
};
const std::vector<Export>& kernel_exports();
// True when the address lies in a loaded module's memory; its name in *owner.
bool address_in_module(const void* address, std::string* owner);

}  // namespace kernel::internal
