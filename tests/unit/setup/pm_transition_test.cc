/*
 * Drives the opening of the A20 gate and the switch to protected mode on a simulated PC, then
 * inspects the recorded port writes, BIOS calls and descriptor table loads. The gate tests follow
 * the order of methods: nothing if it is open, then the BIOS, the keyboard controller and port
 * 0x92. The transition tests run pm_transition, which ends in a handed_over exception carrying the
 * entry point and the page address. State lives in the global machine, so table-driven tests call
 * SetUp again for each row.
 */
#include "setup_fixture.h"

namespace {

using A20Test = SetupTest;

unsigned bios_a20_calls() { return static_cast<unsigned>(fakepc::pc().calls_to(0x15, 0x2401).size()); }

TEST_F(A20Test, AlreadyOnTouchesNothing) {
  m().a20 = true;
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_EQ(bios_a20_calls(), 0u);
  EXPECT_TRUE(m().writes_to(0x64).empty());
  EXPECT_TRUE(m().writes_to(0x60).empty());
  EXPECT_TRUE(m().writes_to(0x92).empty());
}

TEST_F(A20Test, BiosServiceTriedFirst) {
  m().on(0x15, 0x2401, [](bios_call_registers& r) {
    fakepc::pc().a20 = true;
    // Carry clear tells the caller that the service succeeded; the handler opens the gate itself,
    // so the later methods must stay unused.
    r.eflags &= ~eflags_carry;
  });
  EXPECT_EQ(a20_gate_open(), 0);
  EXPECT_EQ(bios_a20_calls(), 1u);
  EXPECT_TRUE(m().writes_to(0x64).empty());
  EXPECT_TRUE(m().writes_to(0x92).empty());
}

TEST_F(A20Test, ControllerThenPort92) {
  struct {
    const char* name;
    bool kbc_present, kbc_opens;
    bool expect_d1, expect_92;
  } cases[] = {
      {"controller opens the gate", true, true, true, false},
      {"controller answers but the gate stays shut", true, false, true, true},
      {"no controller", false, false, false, true},
  };
  for (const auto& c : cases) {
    SetUp();
    m().kbc.present = c.kbc_present;
    m().kbc.opens_a20 = c.kbc_opens;
    m().kbc.pending_output = 3;  // stale bytes to drain
    m().port92 = 0x01;          // fast reset bit must be cleared on write
    EXPECT_EQ(a20_gate_open(), 0) << c.name;
    EXPECT_TRUE(m().a20) << c.name;
    EXPECT_EQ(bios_a20_calls(), 1u) << c.name;
    auto cmd = m().writes_to(0x64);
    bool d1 = !cmd.empty() && cmd[0].value == 0xD1;
    EXPECT_EQ(d1, c.expect_d1) << c.name;
    if (c.expect_d1) {
      // The order on port 0x64 is 0xD1, then 0xFF, with the data byte 0xDF going to port 0x60.
      ASSERT_EQ(cmd.size(), 2u);
      EXPECT_EQ(cmd[1].value, 0xFF);
      EXPECT_EQ(m().writes_to(0x60)[0].value, 0xDF);
    }
    auto p92 = m().writes_to(0x92);
    EXPECT_EQ(!p92.empty(), c.expect_92) << c.name;
    if (!p92.empty()) {
      // Starting from 0x01, the write sets bit 1 for the gate and clears bit 0, giving 0x02;
      // leaving bit 0 set would reset the machine.
      EXPECT_EQ(p92[0].value, 0x02) << c.name;
    }
    if (c.kbc_present) {
      EXPECT_EQ(m().kbc.pending_output, 0u) << c.name;
    }
  }
}

TEST_F(A20Test, ProbeRestoresTheWord) {
  for (bool on : {true, false}) {
    SetUp();
    m().a20 = on;
    uint32_t v = 0x12345678;
    m().write_bytes(0x200, &v, 4);
    // This address is 0x200 plus 1 MiB, so the two differ only in address bit 20, the line the
    // gate controls.
    m().write_bytes(0x100200, "\x11\x11\x11\x11", 4);
    EXPECT_EQ(a20_probe(32) != 0, on);
    EXPECT_EQ(m().read32(0x200), 0x12345678u);
  }
}

TEST_F(A20Test, ControllerDrain) {
  m().kbc.present = false;
  EXPECT_EQ(kbc_drain(), -1);
  unsigned reads = 0;
  for (const auto& p : m().ports)
    if (!p.write && p.port == 0x64) ++reads;
  // An absent controller must not hang the boot: the drain gives up with -1 after 32 status reads.
  EXPECT_EQ(reads, 32u);

  SetUp();
  m().kbc.pending_output = 5;
  EXPECT_EQ(kbc_drain(), 0);
  EXPECT_EQ(m().kbc.pending_output, 0u);
}

using TransitionTest = SetupTest;

// Lists port writes in order without the delay port 0x80 and the ports used for A20, so that only
// the interrupt and coprocessor steps remain to compare.
std::vector<std::pair<uint16_t, uint16_t>> writes_after_a20(const fakepc::machine& m) {
  std::vector<std::pair<uint16_t, uint16_t>> r;
  for (const auto& p : m.ports)
    if (p.write && p.port != 0x80 && p.port != 0x92 && p.port != 0x60 && p.port != 0x64)
      r.push_back({p.port, p.value});
  return r;
}

TEST_F(TransitionTest, WithoutHook) {
  m().a20 = true;
  try {
    // A normal return would be a failure, because control must leave through the simulated jump.
    pm_transition();
    FAIL() << "returned";
  } catch (const fakepc::handed_over& h) {
    EXPECT_EQ(h.entry, 0x100000u);
    EXPECT_EQ(h.page, m().setup_segment * 16u + fakepc::setup_state_offset);
  }
  using P = std::pair<uint16_t, uint16_t>;
  // NMI is masked first, then the coprocessor is reset, then both interrupt controllers are
  // masked. 0xFB leaves only bit 2 clear, the cascade line of the second controller.
  std::vector<P> expected = {{0x70, 0x80}, {0xF0, 0}, {0xF1, 0}, {0xA1, 0xFF}, {0x21, 0xFB}};
  EXPECT_EQ(writes_after_a20(m()), expected);
  // Every write is followed by the delay.
  EXPECT_EQ(m().writes_to(0x80).size(), 5u + 1u /* one probe pass */);
  EXPECT_TRUE(m().idt_loaded);
  EXPECT_EQ(m().idt_limit, 0);
  EXPECT_EQ(m().idt_base, 0u);
  // A limit is the size minus one: 0x27 + 1 = 40 bytes, or five 8-byte descriptors.
  EXPECT_EQ(m().gdt_limit, 0x27);
  EXPECT_TRUE(m().far_calls.empty());
}

TEST_F(TransitionTest, LoaderHookReplacesCliAndNmi) {
  // The hook is a real-mode far pointer with the segment in the upper half: 0x2000:0x0123.
  rm_header().pm_switch_hook = 0x20000123;
  rm_header().entry32_address = 0x2000000;
  bool a20_seen_closed = false;
  m().hook_action = [&] { a20_seen_closed = !fakepc::pc().a20; };
  m().port92 = 0;
  // With no controller and no BIOS service installed, port 0x92 is the remaining way to open the
  // gate.
  m().kbc.present = false;
  try {
    pm_transition();
  } catch (const fakepc::handed_over& h) {
    EXPECT_EQ(h.entry, 0x2000000u);
  }
  ASSERT_EQ(m().far_calls.size(), 1u);
  EXPECT_EQ(m().far_calls[0], 0x20000123u);
  EXPECT_TRUE(a20_seen_closed);  // the hook runs before the gate is opened
  EXPECT_TRUE(m().writes_to(0x70).empty());
  EXPECT_TRUE(m().a20);
  // The hook replaces only the interrupt and NMI disabling; the interrupt controllers are still
  // masked afterwards.
  EXPECT_EQ(m().writes_to(0x21).size(), 1u);
}

}  // namespace
