// Spin locks, mutexes, the per-namespace operations semaphore and the link
// lock. Every acquire and release is recorded in order; misuse is a bug().
#include <sched.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// The event log keeps order, while the two held collections say what is held right now.
// check_locks() reports leftovers from the collections alone, so trimming or clearing the log does
// not change its result.
struct LockState {
  std::vector<LockEvent> events;
  std::set<const void*> held_spins;
  std::map<const void*, std::string> held_sleeping;  // mutexes and semaphores
};
// Created on first use and not destroyed, so code that runs during static destruction can still
// record lock activity.
LockState& state() {
  static LockState* s = new LockState;
  return *s;
}

thread_local int tl_spin_depth = 0;
// A context id per host thread, for mutex ownership.
long context_id() {
  // Numbering starts at 1 because 0 in an owner word means that nobody holds the lock.
  static std::atomic<long> next{1};
  thread_local long id = next++;
  return id;
}

std::string spin_name(const void* lock) { return format("spin@%p", lock); }

constexpr u32 kMutexMagic = 0x4d555458;  // set by __mutex_init

// Takes the lock by swapping the owner word from 0 to the caller's context id. The table entry and
// the event are written only after the swap succeeds, so the tables guard is not held while
// waiting for another context.
void sleeping_acquire(std::atomic<long>* owner, const void* key, const std::string& name) {
  long me = context_id();
  if (owner->load() == me) {
    bug("recursive lock of " + name);
    return;
  }
  long expected = 0;
  while (!owner->compare_exchange_weak(expected, me)) {
    // A failed exchange stores the value it saw in expected. Without this reset the next try would
    // compare against the holder's id, succeed, and take the lock away from it.
    expected = 0;
    sched_yield();
  }
  Guard g(tables());
  state().held_sleeping[key] = name;
  append_bounded(state().events, LockEvent{true, name, current_cpu()}, kLockEventLimit);
}

void sleeping_release(std::atomic<long>* owner, const void* key, const std::string& name) {
  long me = context_id();
  if (owner->load() != me) {
    bug("release of " + name + " by a context that does not hold it");
    return;
  }
  {
    Guard g(tables());
    state().held_sleeping.erase(key);
    append_bounded(state().events, LockEvent{false, name, current_cpu()}, kLockEventLimit);
  }
  // The owner word is cleared last. If it were cleared before the erase, another context could
  // acquire the lock and add its own entry under the same key, which the erase would then remove.
  owner->store(0);
}

std::atomic<long> rtnl_owner{0};
std::atomic<long> pernet_owner{0};

std::atomic<long>* mutex_owner(struct mutex* lock) {
  static_assert(sizeof(std::atomic<long>) == sizeof(long));
  return reinterpret_cast<std::atomic<long>*>(&lock->owner);
}
std::atomic<u32>* spin_word(raw_spinlock_t* lock) {
  return reinterpret_cast<std::atomic<u32>*>(&lock->locked);
}

}  // namespace

namespace internal {

int spin_depth() { return tl_spin_depth; }

void lock_event(bool acquire, const std::string& name) {
  Guard g(tables());
  append_bounded(state().events, LockEvent{acquire, name, current_cpu()}, kLockEventLimit);
}

// Compares against the calling context, so a link lock held by some other thread does not satisfy
// the check; rtnl_is_locked() by contrast accepts any holder.
void require_link_lock(const char* service) {
  if (rtnl_owner.load() != context_id())
    bug(std::string("link lock not held in ") + service);
}

void reset_locks() {
  Guard g(tables());
  state().events.clear();
  state().held_spins.clear();
  state().held_sleeping.clear();
  rtnl_owner = 0;
  pernet_owner = 0;
  tl_spin_depth = 0;
}

void check_locks(std::vector<std::string>& out) {
  Guard g(tables());
  for (const void* l : state().held_spins) out.push_back("spin lock left held: " + spin_name(l));
  for (const auto& [key, name] : state().held_sleeping) out.push_back("lock left held: " + name);
}

}  // namespace internal

const std::vector<LockEvent>& lock_events() { return state().events; }
void clear_lock_events() {
  Guard g(tables());
  state().events.clear();
}
bool rtnl_is_locked() { return rtnl_owner.load() != 0; }

namespace svc {

void _raw_spin_lock(raw_spinlock_t* lock) {
  auto* word = spin_word(lock);
  u32 expected = 0;
  while (!word->compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // owner_cpu holds the processor number plus one, so processor 0 is stored as 1 and 0 means no
    // owner. The test for expected == 1 skips weak exchanges that failed although the word was
    // free, and the depth test limits the panic to a thread that already holds a spin lock.
    if (expected == 1 && lock->owner_cpu == u32(current_cpu()) + 1 && tl_spin_depth > 0) {
      // Same processor spinning on a lock it holds: a real kernel hangs here.
      panic("spin lock recursion on " + spin_name(lock));
    }
    expected = 0;
    sched_yield();
  }
  lock->owner_cpu = u32(current_cpu()) + 1;
  ++tl_spin_depth;
  Guard g(tables());
  state().held_spins.insert(lock);
  append_bounded(state().events, LockEvent{true, spin_name(lock), current_cpu()}, kLockEventLimit);
}

// Membership in held_spins decides whether the unlock is valid, so a bad unlock leaves the depth
// counter and the lock word untouched.
void _raw_spin_unlock(raw_spinlock_t* lock) {
  {
    Guard g(tables());
    if (!state().held_spins.erase(lock)) {
      bug("unlock of a spin lock that is not held: " + spin_name(lock));
      return;
    }
    append_bounded(state().events, LockEvent{false, spin_name(lock), current_cpu()}, kLockEventLimit);
  }
  // The owner is cleared before the release store. Once the word is 0 another thread may lock it
  // and write its own owner_cpu, which a later clear would wipe out.
  lock->owner_cpu = 0;
  --tl_spin_depth;
  spin_word(lock)->store(0, std::memory_order_release);
}

// Interrupts go off before the lock is taken and come back after it is dropped. In the other order
// an interrupt on this processor could spin on a lock that its interrupted code holds.
void _raw_spin_lock_irq(raw_spinlock_t* lock) {
  pv_ops.irq.irq_disable();
  _raw_spin_lock(lock);
}
void _raw_spin_unlock_irq(raw_spinlock_t* lock) {
  _raw_spin_unlock(lock);
  pv_ops.irq.irq_enable();
}
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t* lock) {
  // The flags are read before interrupts are disabled, so the matching restore brings back the
  // caller's state. In a nested section interrupts therefore stay off after the inner unlock.
  unsigned long flags = pv_ops.irq.save_fl();
  pv_ops.irq.irq_disable();
  _raw_spin_lock(lock);
  return flags;
}
void _raw_spin_unlock_irqrestore(raw_spinlock_t* lock, unsigned long flags) {
  _raw_spin_unlock(lock);
  pv_ops.irq.restore_fl(flags);
}

void __mutex_init(struct mutex* lock, const char* name, struct lock_class_key* key) {
  lock->owner = 0;
  lock->name = name;
  lock->key = key;
  lock->magic = kMutexMagic;
}
void mutex_lock(struct mutex* lock) {
  check_may_sleep("mutex_lock");
  if (lock->magic != kMutexMagic) bug("mutex_lock on a mutex that was never initialised");
  sleeping_acquire(mutex_owner(lock), lock, lock->name ? lock->name : "mutex");
}
void mutex_unlock(struct mutex* lock) {
  sleeping_release(mutex_owner(lock), lock, lock->name ? lock->name : "mutex");
}

struct rw_semaphore pernet_ops_rwsem = {0, 0, "pernet_ops_rwsem"};

void down_write(struct rw_semaphore* sem) {
  check_may_sleep("down_write");
  // Ownership is kept in pernet_owner and not in the structure, so this one semaphore is the only
  // one that can be tracked.
  if (sem != &pernet_ops_rwsem) {
    bug("down_write on an unknown semaphore");
    return;
  }
  sleeping_acquire(&pernet_owner, sem, "pernet_ops_rwsem");
}
void up_write(struct rw_semaphore* sem) {
  if (sem != &pernet_ops_rwsem) {
    bug("up_write on an unknown semaphore");
    return;
  }
  sleeping_release(&pernet_owner, sem, "pernet_ops_rwsem");
}

void rtnl_lock(void) {
  check_may_sleep("rtnl_lock");
  // The link lock has no structure of its own, so the address of its owner word doubles as the key
  // in held_sleeping.
  sleeping_acquire(&rtnl_owner, &rtnl_owner, "rtnl_mutex");
}
void rtnl_unlock(void) { sleeping_release(&rtnl_owner, &rtnl_owner, "rtnl_mutex"); }

}  // namespace svc

}  // namespace kernel
