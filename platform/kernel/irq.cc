// Interrupt lines: disable depth, a handler per line, delivery on request.
#include <sched.h>

#include <atomic>
#include <map>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

struct Line {
  int depth = 0;
  irq::Handler handler = nullptr;
  void* dev_id = nullptr;
  std::atomic<int> running{0};
  std::atomic<long> running_thread{0};
};
std::map<unsigned, Line>& lines() {
  static auto* m = new std::map<unsigned, Line>;
  return *m;
}
// Creates the line on first use. The reference stays valid after the lock is dropped because
// std::map never moves its nodes; only reset_irq() invalidates it.
Line& line(unsigned n) {
  Guard g(tables());
  return lines()[n];
}
// Tags start at 1, so a running_thread of 0 matches no thread.
long thread_tag() {
  static std::atomic<long> next{1};
  thread_local long tag = next++;
  return tag;
}

}  // namespace

namespace internal {
void reset_irq() {
  Guard g(tables());
  lines().clear();
}
void check_irq(std::vector<std::string>& out) {
  Guard g(tables());
  for (auto& [n, l] : lines())
    if (l.depth != 0) out.push_back(format("interrupt line %u left disabled (depth %d)", n, l.depth));
}
}  // namespace internal

namespace irq {
void request(unsigned int n, Handler handler, void* dev_id) {
  Line& l = line(n);
  l.handler = handler;
  l.dev_id = dev_id;
}
void release(unsigned int n) {
  Line& l = line(n);
  l.handler = nullptr;
  l.dev_id = nullptr;
}
int raise(unsigned int n) {
  Line& l = line(n);
  if (!l.handler) return IRQ_NONE;
  if (l.depth > 0) return kMasked;
  // Restoring the saved flags, rather than simply enabling, keeps interrupts off for a caller that
  // already had them off.
  unsigned long flags = svc::pv_ops.irq.save_fl();
  svc::pv_ops.irq.irq_disable();
  // Stored before running is set, so disable_irq() called from the handler finds its own tag.
  l.running_thread = thread_tag();
  l.running = 1;
  int r = l.handler(int(n), l.dev_id);
  l.running = 0;
  l.running_thread = 0;
  svc::pv_ops.irq.restore_fl(flags);
  return r;
}
int depth(unsigned int n) { return line(n).depth; }
}  // namespace irq

namespace svc {

// Returns without waiting for a running handler, so a handler may use it on its own line.
void disable_irq_nosync(unsigned int n) {
  Guard g(tables());
  lines()[n].depth++;
}

void disable_irq(unsigned int n) {
  Line& l = line(n);
  {
    // The lock is released before the wait below; a handler that needs it, for instance in
    // enable_irq(), could otherwise never finish.
    Guard g(tables());
    l.depth++;
  }
  if (l.running && l.running_thread == thread_tag()) {
    bug(format("disable_irq(%u) from its own handler would wait forever", n));
    return;
  }
  while (l.running) sched_yield();  // wait for a handler running elsewhere
}

void enable_irq(unsigned int n) {
  Guard g(tables());
  Line& l = lines()[n];
  // Disables nest: after two of them, the first enable leaves depth 1 and raise() still returns
  // kMasked. An extra enable is recorded and depth stays at 0.
  if (l.depth == 0) {
    bug(format("unbalanced enable for interrupt line %u", n));
    return;
  }
  l.depth--;
}

}  // namespace svc

}  // namespace kernel
