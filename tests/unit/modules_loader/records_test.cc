// What the services record for tests stays bounded however long a run goes,
// so a fuzz target runs for hours in constant memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its malloc replaces glibc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "platform/kernel/svc.h"
#include "modules/api/printk.h"
#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::KernelTest;

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// One round of what a module's attribute handler does: a busy wait, a log
// line and a lock taken and released.
void rounds(int n) {
  namespace svc = kernel::svc;
  for (int i = 0; i < n; ++i) {
    svc::__const_udelay(0x10c7);  // 1 us
    svc::_printk(LEVEL_INFO "round %d\n", i);
    svc::rtnl_lock();
    svc::rtnl_unlock();
  }
}

TEST_F(KernelTest, ServiceRecordsStayBoundedOverALongRun) {
  const int warm = int(std::max(kernel::kLogLimit, kernel::kLockEventLimit));
  rounds(warm);  // every record at its full size once
  size_t before = heap_in_use();
  rounds(300'000);
  size_t after = heap_in_use();
  EXPECT_LT(after > before ? after - before : 0, size_t(256) << 10) << "heap grew";

  kernel::BusyWaits w = kernel::busy_waits();
  EXPECT_EQ(w.count, uint64_t(warm) + 300'000u);
  EXPECT_EQ(w.total_ns, w.count * 1000);
  EXPECT_EQ(w.longest_ns, 1000u);
  EXPECT_LE(kernel::log().size(), kernel::kLogLimit);
  EXPECT_LE(kernel::lock_events().size(), kernel::kLockEventLimit);
  // The latest entries are the ones kept.
  ASSERT_FALSE(kernel::log().empty());
  EXPECT_EQ(kernel::log().back().text, "round 299999\n");
  EXPECT_TRUE(kernel::logged(6, "round 299998\n"));
  ASSERT_FALSE(kernel::lock_events().empty());
  EXPECT_FALSE(kernel::lock_events().back().acquire);
}

}  // namespace
