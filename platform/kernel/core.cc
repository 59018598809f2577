// Life cycle, log, misuse records, failure injection, processors, the
// virtual clock, random bytes and the per-processor area.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// Keeps the state shared across the emulated kernel: recorded bugs and log lines, planned
// failures, the clock, the random sequence and the per-processor area. reset() returns it to a
// fresh start, resets the other parts too, and must run before alloc_percpu because it maps the
// area; problems() later gathers what was left behind. Services call should_fail, might_sleep and
// bug on their way. Changes to CoreState are made under the recursive tables() lock, except to the
// clock, which is atomic. The current processor and interrupt flag belong to the thread, so a
// thread acts as a processor.
struct Failure {
  int countdown;  // calls to let through first
  int times;
  long error;
};

struct CoreState {
  std::vector<std::string> bugs;
  std::vector<LogRecord> log;
  std::map<std::string, Failure> failures;
  std::map<std::string, int> calls;
  std::atomic<uint64_t> now_ns{0};
  BusyWaits waits;
  uint64_t random_state = 0x9e3779b97f4a7c15ull;
};

CoreState& core() {
  static CoreState* state = new CoreState;
  return *state;
}

thread_local int tl_cpu = 0;
thread_local bool tl_irqs_off = false;

// Per-processor area: one unit per processor, allocations bump inside unit 0
// and their other copies sit at the same offset in the other units.
constexpr size_t kPercpuUnit = 1u << 20;
u8* percpu_base = nullptr;
// Only grows between resets: free_percpu drops the record of a block but does not make its space
// available again.
size_t percpu_used = 0;
std::map<void*, size_t> percpu_live;

// As a 32-bit value this is 4294667296, which is 300000 below 2^32. At one tick per virtual
// millisecond the counter passes 2^32 after five virtual minutes, so code that keeps only 32 bits
// of it meets the wrap early.
constexpr unsigned long kInitialJiffies = (unsigned long)(unsigned int)(-300 * 1000);

void update_jiffies() {
  svc::jiffies = kInitialJiffies + core().now_ns.load() / 1000000ull;
}

}  // namespace

namespace internal {

// Recursive because holders call functions that lock again: free_percpu, for one, calls bug() with
// the lock held.
std::recursive_mutex& tables() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

std::string vformat(const char* fmt, va_list ap) {
  // A pass over a va_list uses it up, so the measuring pass works on a copy and leaves ap for the
  // real one.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return "<bad format>";
  // One byte more than the text for the terminating zero, cut off again below: "abc" needs 4 bytes
  // and ends with size 3.
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(size_t(n));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void record_log(int level, const std::string& subject, const std::string& text) {
  Guard g(tables());
  append_bounded(core().log, LogRecord{level, subject, text}, kLogLimit);
}

void check_may_sleep(const char* service) {
  if (tl_irqs_off || spin_depth() > 0)
    bug(std::string("may sleep, called where it must not: ") + service +
        (tl_irqs_off ? " (interrupts off)" : " (spin lock held)"));
}

}  // namespace internal

void reset() {
  {
    Guard g(tables());
    CoreState& c = core();
    c.bugs.clear();
    c.log.clear();
    c.failures.clear();
    c.calls.clear();
    c.now_ns = 0;
    c.waits = {};
    c.random_state = 0x9e3779b97f4a7c15ull;
  }
  tl_cpu = 0;
  tl_irqs_off = false;
  reset_loader();
  reset_platform();
  reset_net();
  reset_devices();
  reset_of();
  reset_irq();
  reset_ports();
  reset_locks();
  reset_memory();
  if (!percpu_base) {
    void* p = mmap(nullptr, kPercpuUnit * NR_CPUS, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) panic("cannot map the per-processor area");
    percpu_base = static_cast<u8*>(p);
  }
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    // Clears just the part handed out since the last reset, so it must come before percpu_used
    // goes back to 0.
    std::memset(percpu_base + cpu * kPercpuUnit, 0, percpu_used);
    // Adding this to a pointer from alloc_percpu gives that processor's copy: processor 2 lies
    // 2097152 bytes further on.
    svc::__per_cpu_offset[cpu] = cpu * kPercpuUnit;
  }
  percpu_used = 0;
  percpu_live.clear();
  update_jiffies();
}

std::vector<std::string> problems() {
  std::vector<std::string> out;
  {
    Guard g(tables());
    out = core().bugs;
    for (const auto& [ptr, size] : percpu_live)
      out.push_back(format("per-processor memory of %zu bytes not freed", size));
  }
  check_loader(out);
  check_platform(out);
  check_net(out);
  check_devices(out);
  check_of(out);
  check_irq(out);
  check_ports(out);
  check_locks(out);
  check_memory(out);
  return out;
}

void bug(const std::string& what) {
  Guard g(tables());
  core().bugs.push_back(what);
}

const std::vector<std::string>& bugs() { return core().bugs; }

void panic(const std::string& what) {
  std::fprintf(stderr, "kernel panic: %s\n", what.c_str());
  std::abort();
}

const std::vector<LogRecord>& log() { return core().log; }
void clear_log() {
  Guard g(tables());
  core().log.clear();
}
bool logged(int level, const std::string& text) {
  Guard g(tables());
  for (const auto& r : core().log)
    if (r.level == level && r.text == text) return true;
  return false;
}

void inject_failure(const std::string& service, int nth, long error, int times) {
  Guard g(tables());
  // With nth 3 and times 2 the countdown starts at 2: calls one and two pass, three and four fail,
  // and later ones pass again. A new plan replaces the old one for that service.
  core().failures[service] = {nth - 1, times, error};
}
void clear_failures() {
  Guard g(tables());
  core().failures.clear();
}
// Counts the call even when no failure is planned, which is what calls() reports. *error is
// written only when the result is true.
bool should_fail(const char* service, long* error) {
  Guard g(tables());
  core().calls[service]++;
  auto it = core().failures.find(service);
  if (it == core().failures.end()) return false;
  Failure& f = it->second;
  if (f.countdown > 0) {
    --f.countdown;
    return false;
  }
  if (f.times <= 0) return false;
  --f.times;
  *error = f.error;
  return true;
}
int calls(const std::string& service) {
  Guard g(tables());
  auto it = core().calls.find(service);
  return it == core().calls.end() ? 0 : it->second;
}

int current_cpu() { return tl_cpu; }
bool irqs_disabled() { return tl_irqs_off; }

void run_on_cpus(const std::vector<std::pair<int, std::function<void()>>>& work) {
  std::vector<std::thread> threads;
  for (const auto& [cpu, fn] : work) {
    if (cpu < 0 || cpu >= NR_CPUS) panic("no such processor");
    threads.emplace_back([cpu = cpu, fn = fn] {
      // The thread takes on the processor's identity for its whole life; the values of the calling
      // thread stay as they are.
      tl_cpu = cpu;
      tl_irqs_off = false;
      fn();
    });
  }
  for (auto& t : threads) t.join();
}
void run_on_cpu(int cpu, const std::function<void()>& fn) { run_on_cpus({{cpu, fn}}); }

unsigned long per_cpu_offset(int cpu) { return svc::__per_cpu_offset[cpu]; }

void* alloc_percpu(size_t size) {
  long error;
  if (should_fail("alloc_percpu", &error)) return nullptr;
  Guard g(tables());
  // Rounds up to a multiple of 16, so 20 bytes take 32 and the next block keeps its alignment.
  size = (size + 15) & ~size_t(15);
  if (percpu_used + size > kPercpuUnit) return nullptr;
  void* p = percpu_base + percpu_used;
  percpu_used += size;
  percpu_live[p] = size;
  return p;
}
void free_percpu(void* ptr) {
  if (!ptr) return;
  Guard g(tables());
  if (!percpu_live.erase(ptr)) bug("free_percpu of unknown memory");
}

uint64_t now_ns() { return core().now_ns.load(); }
void advance(uint64_t ns) {
  core().now_ns += ns;
  update_jiffies();
}
BusyWaits busy_waits() {
  Guard g(tables());
  return core().waits;
}

void seed_random(uint64_t seed) {
  Guard g(tables());
  // A state of zero would stay zero through the shifts and xors in get_random_bytes, so seed 0
  // becomes 1.
  core().random_state = seed ? seed : 1;
}

namespace svc {

volatile unsigned long jiffies = 0;
unsigned long __per_cpu_offset[NR_CPUS];

// xloops = microseconds x 0x10c7 (2^32 / 10^6): back to nanoseconds.
void __const_udelay(unsigned long xloops) {
  // One microsecond is 4295 xloops: (4295000 + 4294) / 4295 gives 1000 ns. The added 0x10c6 rounds
  // up, so a wait above zero lasts at least 1 ns.
  uint64_t ns = (uint64_t(xloops) * 1000 + 0x10c6) / 0x10c7;
  {
    Guard g(tables());
    BusyWaits& w = core().waits;
    w.count++;
    w.total_ns += ns;
    if (ns > w.longest_ns) w.longest_ns = ns;
  }
  // Only virtual time passes; the thread itself does not wait.
  advance(ns);
}

unsigned int debug_smp_processor_id(void) { return unsigned(tl_cpu); }

int __cond_resched(void) {
  check_may_sleep("cond_resched");
  return 0;
}

void get_random_bytes(void* buf, size_t len) {
  Guard g(tables());
  u8* out = static_cast<u8*>(buf);
  uint64_t& x = core().random_state;
  for (size_t i = 0; i < len; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // Each byte takes one step of the state and the top eight bits of the product, so the same
    // seed and the same requests give the same bytes.
    out[i] = u8((x * 0x2545f4914f6cdd1dull) >> 56);
  }
}

// Interrupt flag of the emulated processor.
namespace {
unsigned long pv_save_fl() { return tl_irqs_off ? 0 : X86_EFLAGS_IF; }
// Looks at the interrupt bit alone, so a value from pv_save_fl restores the earlier state and
// nested save and restore pairs work.
void pv_restore_fl(unsigned long flags) { tl_irqs_off = !(flags & X86_EFLAGS_IF); }
void pv_irq_disable() { tl_irqs_off = true; }
void pv_irq_enable() { tl_irqs_off = false; }
struct PvInit {
  PvInit() {
    pv_ops.irq.save_fl = pv_save_fl;
    pv_ops.irq.restore_fl = pv_restore_fl;
    pv_ops.irq.irq_disable = pv_irq_disable;
    pv_ops.irq.irq_enable = pv_irq_enable;
  }
};
}  // namespace
struct paravirt_patch_template pv_ops;
// Objects in one source file are initialised in order of definition, so pv_ops is in place before
// this constructor fills it.
static PvInit pv_init;

}  // namespace svc

}  // namespace kernel
