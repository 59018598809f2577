// The C2 target model driven straight through its lines: its running counts
// go on past the range of an int, as they do in a long fuzzing run against
// one model.
#include "platform/c2target/c2target.h"

#include <gtest/gtest.h>

#include <climits>

#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::joined;

// The chip wants every clock edge with interrupts off: the lines are driven
// from an interrupt handler.
constexpr unsigned kLine = 9;
c2target::Target* driven;
void (*drive)(c2target::Target& t);

irqreturn_t run_drive(int, void*) {
  drive(*driven);
  return IRQ_HANDLED;
}

void with_interrupts_off(c2target::Target& t, void (*fn)(c2target::Target& t)) {
  driven = &t;
  drive = fn;
  kernel::irq::request(kLine, run_drive, nullptr);
  EXPECT_EQ(kernel::irq::raise(kLine), IRQ_HANDLED);
  kernel::irq::release(kLine);
}

void strobe(c2target::Target& t) {
  t.set_clock(0);
  kernel::advance(1000);
  t.set_clock(1);
  kernel::advance(1000);
}

// One bit the host sends, sampled on the rising edge.
void send(c2target::Target& t, int bit) {
  t.set_data(bit);
  strobe(t);
}

using C2Target = module_test::KernelTest;

TEST_F(C2Target, CountsGoOnPastTheRangeOfAnInt) {
  c2target::Target t(64);
  t.preset_counts(INT_MAX);
  with_interrupts_off(t, [](c2target::Target& t) {
    t.set_clock(1);
    t.set_access(1);
    // Address write of FPDAT: start, instruction 3, eight address bits, stop.
    t.set_data_dir(1);
    strobe(t);
    t.set_data_dir(0);
    send(t, 1), send(t, 1);
    for (int i = 0; i < 8; ++i) send(t, c2target::kFpdat >> i & 1);
    t.set_data_dir(1);
    strobe(t);
    // Address read (the status): start, instruction 2, eight bits out, stop.
    strobe(t);
    t.set_data_dir(0);
    send(t, 0), send(t, 1);
    t.set_data_dir(1);
    for (int i = 0; i < 9; ++i) strobe(t);
    // A long low phase resets the chip.
    t.set_clock(0);
    kernel::advance(c2target::kResetLowNs);
    t.set_clock(1);
  });
  EXPECT_EQ(joined(t.errors()), "");
  EXPECT_EQ(t.trace(), (std::vector<std::string>{"AW b4", "AR 00"}));
  const uint64_t from = INT_MAX;
  EXPECT_EQ(t.strobes(), from + 24);
  EXPECT_EQ(t.frames(), from + 2);
  EXPECT_EQ(t.status_reads(), from + 1);
  EXPECT_EQ(t.resets(), from + 1);
}

}  // namespace
