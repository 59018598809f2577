// kmalloc caches and kfree. Allocations are tracked: kfree of an unknown
// pointer is a bug(), and whatever is live at problems() is a leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// live maps each outstanding pointer to the size that was requested. caches is indexed by shift,
// so entry 6 serves objects of up to 64 bytes.
struct MemoryState {
  std::map<const void*, size_t> live;
  kmem_cache caches[KMALLOC_SHIFT_HIGH + 1];
};
MemoryState& state() {
  static MemoryState* s = new MemoryState;
  return *s;
}

}  // namespace

namespace internal {

GuardedPages::GuardedPages(size_t size, const char* what) {
  page_ = size_t(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192. The mapping is one
  // page longer than that.
  size_ = (size + page_ - 1) / page_ * page_;
  void* p = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) panic(std::string("cannot map ") + what);
  base_ = static_cast<u8*>(p);
  // The extra page loses all access rights, so touching the first byte past size_ faults at once.
  mprotect(base_ + size_, page_, PROT_NONE);
}

GuardedPages::~GuardedPages() { munmap(base_, size_ + page_); }

void reset_memory() {
  Guard g(tables());
  for (const auto& [ptr, size] : state().live) std::free(const_cast<void*>(ptr));
  state().live.clear();
  for (int i = 0; i <= KMALLOC_SHIFT_HIGH; ++i) {
    state().caches[i] = {"kmalloc", size_t(1) << i};
    // Slots below the smallest supported shift are null, and only the row for type 0 is filled in.
    svc::kmalloc_caches[0][i] = i >= KMALLOC_SHIFT_LOW ? &state().caches[i] : nullptr;
  }
}

void check_memory(std::vector<std::string>& out) {
  Guard g(tables());
  for (const auto& [ptr, size] : state().live)
    out.push_back(format("kmalloc memory of %zu bytes at %p not freed", size, ptr));
}

}  // namespace internal

namespace svc {

struct kmem_cache* kmalloc_caches[KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

void* kmalloc_trace_noprof(struct kmem_cache* s, alloc_flags_t flags, size_t size) {
  if (flags & ALLOC_MAY_SLEEP) check_may_sleep("kmalloc");
  bool known = false;
  // The cache is recognised by address before any field of it is read, so a foreign or null
  // pointer is rejected without being dereferenced.
  for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; ++i) known |= s == &state().caches[i];
  if (!known) {
    bug("kmalloc from an unknown cache");
    return nullptr;
  }
  if (size > s->object_size) {
    bug(format("kmalloc of %zu bytes from the %zu-byte cache", size, s->object_size));
    return nullptr;
  }
  long error;
  if (should_fail("kmalloc", &error)) return nullptr;
  // malloc(0) may return null, which would look like a failure, so an empty request takes one
  // byte. It is still recorded with size 0.
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  // Fresh memory is not zero unless asked for, so reliance on it shows.
  std::memset(p, (flags & ALLOC_ZERO) ? 0 : 0xa5, size);
  Guard g(tables());
  state().live[p] = size;
  return p;
}

void kfree(const void* objp) {
  if (!objp) return;
  {
    Guard g(tables());
    // The entry goes away before the memory does. After the free, another thread could be given
    // the same address, and a late erase would drop its record.
    if (!state().live.erase(objp)) {
      bug(format("kfree of memory kmalloc did not hand out (or freed twice): %p", objp));
      return;
    }
  }
  std::free(const_cast<void*>(objp));
}

}  // namespace svc

}  // namespace kernel
