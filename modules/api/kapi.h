// What a module sees of the kernel proper: the shared records, the exports
// (extern "C", hidden visibility, so code reaches them place-relative and
// data holds their absolute addresses), and the inline helpers built on them.
#pragma once

#include "modules/api/types.h"
#include "modules/api/errno.h"
#include "modules/api/list.h"
#include "modules/api/lock.h"
#include "modules/api/printk.h"
#include "modules/api/memory.h"
#include "modules/api/device.h"
#include "modules/api/idr.h"
#include "modules/api/packet.h"
#include "modules/api/netdevice.h"
#include "modules/api/irq.h"
#include "modules/api/ioport.h"
#include "modules/api/of.h"
#include "modules/api/platform.h"
#include "modules/api/pci.h"
#include "modules/api/per_cpu.h"
#include "modules/api/module.h"

extern "C" {
// The export list is expanded into plain declarations here. The macros are undefined right after
// it so that another place can expand the same list with its own meaning.
#define KAPI_FUNC(ret, name, args) KAPI_HIDDEN ret name args;
// The suffix is whatever follows the name in the declaration, such as array bounds.
#define KAPI_DATA(type, name, suffix) KAPI_HIDDEN extern type name suffix;
#define KAPI_THUNK(name)  // referenced by the compiler's own branches only
#include "modules/api/exports.def"
#undef KAPI_FUNC
#undef KAPI_DATA
#undef KAPI_THUNK
}

// ---- memory ----
static inline void* kmalloc(size_t size, alloc_flags_t flags) {
  if (size > KMALLOC_MAX_SIZE) return nullptr;
  return kmalloc_trace_noprof(kmalloc_caches[0][kmalloc_index(size)], flags, size);
}
static inline void* kzalloc(size_t size, alloc_flags_t flags) { return kmalloc(size, flags | ALLOC_ZERO); }

// ---- interrupt flag and locks ----
static inline void local_irq_disable(void) { pv_ops.irq.irq_disable(); }
// Turns interrupts on whatever their state was before, so code that may be entered with them off
// needs local_irq_save and local_irq_restore instead.
static inline void local_irq_enable(void) { pv_ops.irq.irq_enable(); }
// A macro because it assigns to the caller's variable. The flags are read before disabling; the
// other way round they would record interrupts as off, and the restore would leave them off.
#define local_irq_save(flags)          \
  do {                                 \
    (flags) = pv_ops.irq.save_fl();    \
    pv_ops.irq.irq_disable();          \
  } while (0)
#define local_irq_restore(flags) pv_ops.irq.restore_fl(flags)

static inline void spin_lock(spinlock_t* lock) { _raw_spin_lock(&lock->rlock); }
static inline void spin_unlock(spinlock_t* lock) { _raw_spin_unlock(&lock->rlock); }
static inline void spin_lock_irq(spinlock_t* lock) { _raw_spin_lock_irq(&lock->rlock); }
static inline void spin_unlock_irq(spinlock_t* lock) { _raw_spin_unlock_irq(&lock->rlock); }
#define spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(&(lock)->rlock))
static inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
  _raw_spin_unlock_irqrestore(&lock->rlock, flags);
}
#define mutex_init(m)                     \
  do {                                    \
    static struct lock_class_key __key;   \
    __mutex_init((m), #m, &__key);        \
  } while (0)

// ---- text ----
#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) _printk(LEVEL_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) _printk(LEVEL_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) _printk(LEVEL_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) _printk(LEVEL_INFO fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define strscpy(dest, src, count) sized_strscpy(dest, src, count)

// ---- time ----
#define HZ 1000  // jiffies per second
// udelay(n): n microseconds; the factor is 2^32 / 10^6, rounded up.
static inline void udelay(unsigned long usecs) { __const_udelay(usecs * 0x10c7ul); }
static inline void mdelay(unsigned long msecs) {
  while (msecs--) udelay(1000);
}

// ---- per-processor data ----
static inline unsigned int smp_processor_id(void) { return debug_smp_processor_id(); }
// The cast to char* makes the offset count bytes, and __typeof__ gives the result its type back.
#define per_cpu_ptr(ptr, cpu) \
  ((__typeof__(ptr))((char*)(ptr) + __per_cpu_offset[(cpu)]))
// The processor number is read once. If the caller can move to another processor afterwards, the
// pointer still leads to the old one's copy.
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())
static inline int cond_resched(void) { return __cond_resched(); }

// ---- packets ----
static inline struct sk_buff* netdev_alloc_skb(struct net_device* dev, unsigned int length) {
  return __netdev_alloc_skb(dev, length, ALLOC_ATOMIC);
}
static inline void dev_kfree_skb_any(struct sk_buff* skb) {
  dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}
static inline void dev_consume_skb_any(struct sk_buff* skb) {
  dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
}
static inline void skb_tx_timestamp(struct sk_buff* skb) {
  if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
}
static inline void netif_wake_queue(struct net_device* dev) {
  netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}
static inline void dev_lstats_add(struct net_device* dev, unsigned int len) {
  struct pcpu_lstats* lstats = this_cpu_ptr(dev->lstats);
  lstats->bytes += len;
  lstats->packets += 1;
}

// ---- resources and device tree ----
static inline void release_region(resource_size_t start, resource_size_t n) {
  // Here n is a count, not an end address: 0x300 and 4 stand for ports 0x300 to 0x303.
  __release_region(&ioport_resource, start, n);
}
static inline struct device_node* of_find_node_by_path(const char* path) {
  return of_find_node_opts_by_path(path, nullptr);
}
static inline u32 bitrev8(u8 byte) { return byte_rev_table[byte]; }
static inline u32 bitrev32(u32 x) {
  // Each byte is reversed and moved to the mirrored position: for x = 1, bitrev8 gives 0x80, which
  // shifted by 24 becomes 0x80000000.
  return (bitrev8(x & 0xff) << 24) | (bitrev8((x >> 8) & 0xff) << 16) |
         (bitrev8((x >> 16) & 0xff) << 8) | bitrev8(x >> 24);
}
