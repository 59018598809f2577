// Lock records. The kernel proper implements the operations; these are the
// layouts a module embeds in its own data.
#pragma once

#include "modules/api/types.h"

typedef struct {
  u32 locked;
  u32 owner_cpu;
} raw_spinlock_t;
typedef struct {
  raw_spinlock_t rlock;
} spinlock_t;

// One key per lock class; its address is its identity.
struct lock_class_key {
  u8 unused;
};

struct mutex {
  long owner;  // owning context + 1, 0 when free
  const char* name;
  struct lock_class_key* key;
  u32 magic;
  u32 reserved;
};

struct rw_semaphore {
  long count;
  long owner;
  const char* name;
};

#define DEFINE_SPINLOCK(x) spinlock_t x = {}
static inline void spin_lock_init(spinlock_t* lock) {
  lock->rlock.locked = 0;
  lock->rlock.owner_cpu = 0;
}

// Interrupt flag in the saved flags word.
#define X86_EFLAGS_IF 0x200ul

// Paravirtual operations: the processor's interrupt flag is reached only
// through these, so a module never executes cli/sti/pushf itself.
struct pv_irq_ops {
  unsigned long (*save_fl)(void);
  void (*restore_fl)(unsigned long flags);
  void (*irq_disable)(void);
  void (*irq_enable)(void);
};
struct paravirt_patch_template {
  struct pv_irq_ops irq;
};
