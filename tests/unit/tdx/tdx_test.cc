#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "boot/extract/console.h"
#include "boot/extract/steps.h"
#include "boot/guest/memory_accept.h"
#include "boot/guest/tdx.h"
#include "tests/unit/tdx/tdx_fixture.h"

namespace {

constexpr uint64_t kib4 = 0x1000, mib2 = 0x200000, gib1 = 0x40000000;

// A module that records what TDCALL saw and leaves distinct values in the
// registers it may change: all of them for a hypercall, the output
// registers otherwise.
arch::tdcall_registers seen;
void marking_module(arch::tdcall_registers* r) {
  // The inputs are saved first, because the same structure then receives the outputs.
  seen = *r;
  // Leaf 0 is the hypercall, where the hypervisor may also change the registers set further down.
  bool vmcall = r->rax == 0;
  r->rax = 0x77;
  r->rcx = 0xc0de01;
  r->rdx = 0xc0de02;
  r->r8 = 0xc0de08;
  r->r9 = 0xc0de09;
  r->r10 = 0xc0de10;
  r->r11 = 0xc0de11;
  if (vmcall) {
    r->rbx = 0xc0de03;
    r->rsi = 0xc0de06;
    r->rdi = 0xc0de07;
    r->r12 = 0xc0de12;
    r->r13 = 0xc0de13;
    r->r14 = 0xc0de14;
    r->r15 = 0xc0de15;
  }
}

tdx_args_record numbered_record() {
  tdx_args_record r;
  // Treats the record as 13 consecutive 64-bit words starting at rcx. Each word gets its index
  // plus 0x100, so a swapped register shows up as the wrong number.
  uint64_t* w = &r.rcx;
  for (int i = 0; i < 13; ++i) w[i] = 0x100 + i;
  return r;
}

using TdcallWrappers = td_guest;

TEST_F(TdcallWrappers, AllRegistersGoInAndComeBackCalleeSavedKeptOthersCleared) {
  arch::host().tdcall = marking_module;
  tdx_args_record rec = numbered_record();
  probe_registers after{};
  tdcall_register_probe(reinterpret_cast<void*>(tdx_tdcall_all_regs), 0, &rec, &after.regs);
  EXPECT_EQ(seen.rax, 0u);
  // Listed in the order of the record's fields, where rbx, rdi and rsi follow r15; another order
  // would break the index check below.
  const uint64_t in[13] = {seen.rcx, seen.rdx, seen.r8,  seen.r9,  seen.r10, seen.r11, seen.r12,
                           seen.r13, seen.r14, seen.r15, seen.rbx, seen.rdi, seen.rsi};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(in[i], 0x100u + i) << "register image " << i;
  const tdx_args_record want = {0xc0de01, 0xc0de02, 0xc0de08, 0xc0de09, 0xc0de10,
                                0xc0de11, 0xc0de12, 0xc0de13, 0xc0de14, 0xc0de15,
                                0xc0de03, 0xc0de07, 0xc0de06};
  EXPECT_EQ(memcmp(&rec, &want, sizeof rec), 0);
  const arch::tdcall_registers& a = after.regs;
  EXPECT_EQ(a.rax, 0x77u);
  // The calling convention makes rbx, rbp and r12 to r15 belong to the caller. The module has
  // overwritten all of these but rbp, so the wrapper must have saved and restored them.
  EXPECT_EQ(a.rbx, sentinel_rbx);
  EXPECT_EQ(after.rbp, sentinel_rbp);
  EXPECT_EQ(a.r12, sentinel_r12);
  EXPECT_EQ(a.r13, sentinel_r12 + 1);
  EXPECT_EQ(a.r14, sentinel_r12 + 2);
  EXPECT_EQ(a.r15, sentinel_r12 + 3);
  // No hypervisor value stays behind.
  for (uint64_t v : {a.rcx, a.rdx, a.r8, a.r9, a.r10, a.r11, a.rdi}) EXPECT_EQ(v, 0u);
}

TEST_F(TdcallWrappers, ModuleCallPassesSixRegistersAndWritesNothingBack) {
  arch::host().tdcall = marking_module;
  tdx_args_record rec = numbered_record();
  // A copy to compare with, as the module changes rcx, rdx and r8 to r11 and none of that may
  // reach the record.
  const tdx_args_record before = rec;
  probe_registers after{};
  tdcall_register_probe(reinterpret_cast<void*>(tdx_tdcall), 6, &rec, &after.regs);
  EXPECT_EQ(seen.rax, 6u);
  EXPECT_EQ(seen.rcx, 0x100u);
  EXPECT_EQ(seen.rdx, 0x101u);
  EXPECT_EQ(seen.r8, 0x102u);
  EXPECT_EQ(seen.r9, 0x103u);
  EXPECT_EQ(seen.r10, 0x104u);
  EXPECT_EQ(seen.r11, 0x105u);
  EXPECT_EQ(seen.rbx, sentinel_rbx);  // not taken from the record
  // The record holds 0x106 for r12; seeing the sentinel shows that loading stops after r11.
  EXPECT_EQ(seen.r12, sentinel_r12);
  EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0);
  EXPECT_EQ(after.regs.rax, 0x77u);
  EXPECT_EQ(after.regs.rbx, sentinel_rbx);
  EXPECT_EQ(after.rbp, sentinel_rbp);
  EXPECT_EQ(after.regs.r15, sentinel_r12 + 3);
}

struct vendor_case {
  const char* name;
  const char* bytes;
  bool trust_domain;
};
// The case's name, not its bytes, in test listings.
void PrintTo(const vendor_case& c, std::ostream* os) { *os << c.name; }

class TdxProbe : public td_guest, public ::testing::WithParamInterface<vendor_case> {};

TEST_P(TdxProbe, SwitchesThePortTableOnlyForTheModuleSignature) {
  cpuid_vendor(GetParam().bytes);
  // Starts from the native functions, so that a refused signature can be recognised by the table
  // staying as it was.
  port_access_install_native();
  tdx_guest_probe();
  EXPECT_EQ(cpuid_tdx_queries, 1u);
  if (GetParam().trust_domain) {
    EXPECT_EQ(port_access_table.read_byte, tdx_port_read_byte);
    EXPECT_EQ(port_access_table.write_byte, tdx_port_write_byte);
    EXPECT_EQ(port_access_table.write_word, tdx_port_write_word);
  } else {
    EXPECT_EQ(port_access_table.read_byte, port_read_byte);
    EXPECT_EQ(port_access_table.write_byte, port_write_byte);
    EXPECT_EQ(port_access_table.write_word, port_write_word);
  }
  // Detection must rest on CPUID alone, because TDCALL is not available outside a trust domain.
  EXPECT_EQ(arch::host().tdcalls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, TdxProbe,
                         ::testing::Values(
                             vendor_case{"module_signature", "IntelTDX    ", true},
                             vendor_case{"zeros_for_blanks", "IntelTDX\0\0\0\0", false},
                             vendor_case{"one_letter_in_lower_case", "IntelTDx    ", false},
                             vendor_case{"processor_vendor", "GenuineIntel", false},
                             vendor_case{"blanks_first", "    IntelTDX", false},
                             vendor_case{"all_zero", "\0\0\0\0\0\0\0\0\0\0\0\0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

using TdxConsole = td_guest;

TEST_F(TdxConsole, TextArrivesThroughHypercallsByteForByteAsNatively) {
  // The same console run on the processor's own port instructions first.
  td->in8 = nullptr;
  std::string native_text;
  std::vector<std::pair<uint16_t, uint8_t>> native_writes;
  {
    arch::host().in8 = nullptr;
    SetUp();
    arch::host().in8 = td->in8;
    arch::host().out8 = td->out8;
    arch::host().out16 = td->out16;
    port_access_install_native();
    serial_on();
    console_write_string("hello\nworld");
    native_text = serial();
    native_writes = machine().port_writes;
  }
  SetUp();
  port_access_install_native();
  tdx_guest_probe();
  serial_on();
  console_write_string("hello\nworld");
  EXPECT_EQ(serial(), native_text);
  EXPECT_EQ(machine().port_writes, native_writes);
  EXPECT_EQ(native_port_accesses, 0u);
  ASSERT_FALSE(td->calls.empty());
  for (const simtd::call& c : td->calls) {
    const arch::tdcall_registers& in = c.in;
    EXPECT_EQ(in.rax, 0u);
    EXPECT_EQ(in.rcx, 0xffccu);
    EXPECT_EQ(in.r10, 0u);
    EXPECT_EQ(in.r11, 30u);
    EXPECT_TRUE(in.r12 == 1 || in.r12 == 2);
    EXPECT_LE(in.r13, 1u);
    EXPECT_LE(in.r14, 0xffffu);
    if (in.r13 == 0) {
      EXPECT_EQ(in.r15, 0u);
    }
    if (in.r13 == 1) {
      EXPECT_EQ(in.r15 >> (8 * in.r12), 0u);
    }
    for (uint64_t v : {in.rdx, in.rbx, in.rsi, in.rdi, in.r8, in.r9}) EXPECT_EQ(v, 0u);
    EXPECT_EQ(c.out.r10, 0u);
  }
}

TEST_F(TdxConsole, FailingHypercallReadsAllOnesAndDropsWrites) {
  tdx_guest_probe();
  // Any bit of the status word is a failure, the upper half's alone too.
  for (uint64_t status : {uint64_t{1}, uint64_t{1} << 32, simtd::vmcall_invalid_operand,
                          ~uint64_t{0} << 48}) {
    SCOPED_TRACE(status);
    td->vmcall_status = status;
    EXPECT_EQ(tdx_port_read_byte(0x3F8 + 3), 0xff);
    tdx_port_write_byte('x', 0x3F8);
    tdx_port_write_word(0x1234, 0x3F8);
    EXPECT_TRUE(td->io.empty());
    EXPECT_EQ(arch::host().halts, 0u);
  }
  // A working read returns the byte the hypervisor read.
  td->vmcall_status = 0;
  machine().uarts[0x3F8].lcr = 0x1b;
  EXPECT_EQ(tdx_port_read_byte(0x3F8 + 3), 0x1b);
}

// Each port routine makes one hypercall that carries the whole access, and
// the hypervisor performs it.
uint32_t word_written;
struct port_case {
  const char* name;
  void (*run)();
  bool write;
  unsigned size;
  uint16_t port;
  uint32_t value;
};
void PrintTo(const port_case& c, std::ostream* os) { *os << c.name; }

class TdxPortCall : public td_guest, public ::testing::WithParamInterface<port_case> {};

TEST_P(TdxPortCall, OneHypercallCarriesTheAccess) {
  const port_case& c = GetParam();
  word_written = 0;
  td->out16 = [](uint16_t value, uint16_t) { word_written = value; };
  machine().uarts[0x3F8].lcr = 0x9b;
  c.run();
  ASSERT_EQ(td->calls.size(), 1u);
  const arch::tdcall_registers& in = td->calls[0].in;
  EXPECT_EQ(in.rax, 0u);
  EXPECT_EQ(in.rcx, 0xffccu);
  EXPECT_EQ(in.r10, 0u);
  EXPECT_EQ(in.r11, 30u);
  EXPECT_EQ(in.r12, c.size);
  EXPECT_EQ(in.r13, c.write ? 1u : 0u);
  EXPECT_EQ(in.r14, c.port);
  EXPECT_EQ(in.r15, c.write ? c.value : 0u);
  EXPECT_EQ(td->calls[0].out.r10, 0u) << "the hypervisor refused the access";
  ASSERT_EQ(td->io.size(), 1u);
  EXPECT_EQ(td->io[0].write, c.write);
  EXPECT_EQ(td->io[0].size, c.size);
  EXPECT_EQ(td->io[0].port, c.port);
  EXPECT_EQ(td->io[0].value, c.value);
  if (c.write && c.size == 2) {
    EXPECT_EQ(word_written, c.value);
  }
  EXPECT_EQ(native_port_accesses, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TdxPortCall,
    ::testing::Values(
        port_case{"read_byte", [] { EXPECT_EQ(tdx_port_read_byte(0x3F8 + 3), 0x9b); }, false, 1,
                  0x3F8 + 3, 0x9b},
        port_case{"write_byte", [] { tdx_port_write_byte(0xa5, 0x80); }, true, 1, 0x80, 0xa5},
        port_case{"write_word", [] { tdx_port_write_word(0xbeef, 0x3F8 + 7); }, true, 2,
                  0x3F8 + 7, 0xbeef},
        port_case{"write_word_high_byte_only", [] { tdx_port_write_word(0x8100, 0xfffe); }, true,
                  2, 0xfffe, 0x8100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdxConsole, FailedModuleCallHaltsWithTheMessageOnce) {
  tdx_guest_probe();
  serial_on();
  machine().uarts[0x3F8].sent.clear();
  size_t before = td->calls.size();
  // Makes just the next TDCALL fail. The ones after it work again, so the message can still get
  // out through the same path.
  td->fail_tdcall_after = 0;
  td->fail_tdcall_count = 1;
  EXPECT_TRUE(halts([] { tdx_port_write_byte('x', 0x3F8); }));
  EXPECT_NE(serial().find("TDVMCALL failed. TDX module bug?"), std::string::npos) << serial();
  // The dropped character must not be sent later. The search is case-sensitive, so the capital X
  // in the message does not count.
  EXPECT_EQ(serial().find('x'), std::string::npos);
  EXPECT_EQ(arch::host().halts, 1u);
  EXPECT_GT(td->calls.size(), before + 1);
}

TEST_F(TdxConsole, ModuleThatKeepsFailingHaltsWithoutRecursing) {
  tdx_guest_probe();
  serial_on();
  machine().uarts[0x3F8].sent.clear();
  size_t before = td->calls.size();
  // With no failure count set, the calls made while printing the message fail as well.
  td->fail_tdcall_after = 0;
  EXPECT_TRUE(halts([] { console_write_string("text"); }));
  EXPECT_EQ(serial(), "");
  EXPECT_EQ(arch::host().halts, 1u);
  // The failed call, and the first output of the message that fails too.
  EXPECT_EQ(td->calls.size(), before + 2);
  EXPECT_EQ(native_port_accesses, 0u);
}

// Acceptances as runs of (level, count).
std::vector<std::pair<unsigned, unsigned>> runs(
    const std::vector<std::pair<uint64_t, unsigned>>& accepted) {
  // Levels 1, 1, 0 become the runs (1, 2) and (0, 1).
  std::vector<std::pair<unsigned, unsigned>> out;
  for (auto& [address, level] : accepted) {
    if (!out.empty() && out.back().first == level)
      ++out.back().second;
    else
      out.push_back({level, 1});
  }
  return out;
}

struct accept_case {
  const char* name;
  uint64_t start, end;
  std::vector<std::pair<unsigned, uint64_t>> refusals;  // (level, address)
  std::vector<unsigned> refused_levels;
  std::vector<std::pair<uint64_t, uint64_t>> already;   // ranges accepted before
  bool result;
  std::vector<std::pair<unsigned, unsigned>> want_runs;
  uint64_t accepted_end;  // [start, accepted_end) is accepted afterwards
  // Module calls that fail, as (level, address), in order; none of them for
  // an operand the module finds invalid.
  std::vector<std::pair<unsigned, uint64_t>> want_refused = {};
};
void PrintTo(const accept_case& c, std::ostream* os) { *os << c.name; }

class TdxAccept : public td_guest, public ::testing::WithParamInterface<accept_case> {};

TEST_P(TdxAccept, LargestLevelsFirstWithFallBack) {
  const accept_case& c = GetParam();
  for (auto& [level, address] : c.refusals) td->refuse(level, address);
  for (unsigned level : c.refused_levels) td->refuse_level(level);
  for (auto& [s, e] : c.already) td->mark_accepted(s, e);
  auto before = td->accepted_pages;
  EXPECT_EQ(tdx_accept_range(c.start, c.end), c.result);
  EXPECT_EQ(runs(td->acceptances), c.want_runs);
  // Each page once, in order, and nothing outside.
  uint64_t next = c.start;
  for (auto& [address, level] : td->acceptances) {
    EXPECT_EQ(address, next);
    next = address + (level == 2 ? gib1 : level == 1 ? mib2 : kib4);
  }
  EXPECT_EQ(next, c.start < c.end ? c.accepted_end : c.start);
  for (auto& [page, times] : td->accepted_pages) {
    unsigned was = before.count(page) ? before.at(page) : 0;
    uint64_t a = page << 12;
    if (times != was) {
      EXPECT_EQ(times, was + 1) << std::hex << a;
      EXPECT_TRUE(a >= c.start && a < c.accepted_end) << std::hex << a;
    }
  }
  std::vector<std::pair<unsigned, uint64_t>> refused;
  for (const simtd::call& call : td->calls) {
    EXPECT_EQ(call.in.rax, 6u);
    for (uint64_t v : {call.in.rdx, call.in.r8, call.in.r9, call.in.r10, call.in.r11})
      EXPECT_EQ(v, 0u);
    EXPECT_NE(call.out.rax, simtd::status_operand_invalid)
        << "level " << (call.in.rcx & 7) << " asked for at " << std::hex << (call.in.rcx & ~7ull);
    if (call.out.rax != simtd::status_success)
      refused.push_back({static_cast<unsigned>(call.in.rcx & 7), call.in.rcx & ~7ull});
  }
  EXPECT_EQ(refused, c.want_refused);
  EXPECT_EQ(td->calls.size(), td->acceptances.size() + c.want_refused.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TdxAccept,
    ::testing::Values(
        accept_case{"three_gib", 0, 3 * gib1, {}, {}, {}, true, {{2, 3}}, 3 * gib1},
        accept_case{"two_mib_steps_then_a_page", gib1 + mib2, 2 * gib1 + kib4, {}, {}, {}, true,
                    {{1, 511}, {0, 1}}, 2 * gib1 + kib4},
        accept_case{"refused_gib_continues_in_two_mib", 0, 2 * gib1, {{2, 0}}, {}, {}, true,
                    {{1, 512}, {2, 1}}, 2 * gib1, {{2, 0}}},
        accept_case{"refused_two_mib_falls_to_pages", 0, 4 * mib2 / 2, {{1, 0}}, {}, {}, true,
                    {{0, 512}, {1, 1}}, 2 * mib2, {{1, 0}}},
        accept_case{"only_pages_left", 0, 2 * mib2, {}, {1, 2}, {}, true, {{0, 1024}}, 2 * mib2,
                    {{1, 0}, {1, mib2}}},
        accept_case{"unaligned_start", kib4 + 1, 3 * kib4, {}, {}, {}, false, {}, kib4 + 1},
        accept_case{"short_tail", 0, mib2 + 100, {}, {}, {}, false, {{1, 1}}, mib2},
        accept_case{"empty", 5 * gib1, 5 * gib1, {}, {}, {}, true, {}, 5 * gib1},
        accept_case{"reversed", 3 * kib4, kib4, {}, {}, {}, true, {}, 3 * kib4},
        accept_case{"refused_page", 2 * kib4, 4 * kib4, {{0, 3 * kib4}}, {}, {}, false, {{0, 1}},
                    3 * kib4, {{0, 3 * kib4}}},
        accept_case{"already_accepted_page_fails_its_level", 0, 2 * mib2, {}, {},
                    {{mib2 + kib4, mib2 + 2 * kib4}}, false, {{1, 1}, {0, 1}}, mib2 + kib4,
                    {{1, mib2}, {0, mib2 + kib4}}},
        // A gigabyte or more left, from addresses aligned for a smaller
        // level only: the larger levels are never asked for.
        accept_case{"gib_left_at_a_two_mib_address", mib2, mib2 + gib1 + mib2, {}, {}, {}, true,
                    {{1, 513}}, mib2 + gib1 + mib2},
        accept_case{"gib_left_at_a_page_address", gib1 - kib4, 2 * gib1 + mib2, {}, {}, {}, true,
                    {{0, 1}, {2, 1}, {1, 1}}, 2 * gib1 + mib2},
        accept_case{"two_mib_left_at_a_page_address", kib4, kib4 + 2 * mib2, {}, {}, {}, true,
                    {{0, 511}, {1, 1}, {0, 1}}, kib4 + 2 * mib2},
        accept_case{"gib_left_at_no_page_address", gib1 + 0x800, 2 * gib1 + 0x800, {}, {}, {},
                    false, {}, gib1 + 0x800},
        accept_case{"two_mib_left_at_no_page_address", mib2 + 8, 2 * mib2 + 8, {}, {}, {}, false,
                    {}, mib2 + 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TdxAccept, EmptyRangeMakesNoCall) {
  EXPECT_TRUE(tdx_accept_range(gib1, gib1));
  // Counts calls rather than acceptances, so that a refused attempt would be noticed too.
  EXPECT_EQ(arch::host().tdcalls, 0u);
}

using AcceptDispatch = td_guest;

TEST_F(AcceptDispatch, TrustDomainTestRunsOnceAndAcceptanceFailureHalts) {
  serial_on();
  accept_range_dispatch(0, mib2);
  accept_range_dispatch(mib2, 2 * mib2);
  // Two dispatches share one CPUID query, as the first stores its answer. Console setup has used
  // CPUID as well, but serial_on resets the counter.
  EXPECT_EQ(cpuid_tdx_queries, 1u);
  EXPECT_EQ(td->acceptances.size(), 2u);
  EXPECT_TRUE(halts([] { accept_range_dispatch(mib2, 2 * mib2); }));  // accepted before
  EXPECT_NE(serial().find("TDX: Failed to accept memory\r\n\r\n -- System halted"),
            std::string::npos)
      << serial();
}

TEST_F(AcceptDispatch, NeitherTrustDomainNorSnpHaltsAsUnknownPlatform) {
  // Must come before serial_on, which chooses between hypercalls and direct port access by this
  // signature.
  cpuid_vendor("GenuineIntel");
  serial_on();
  EXPECT_TRUE(halts([] { accept_range_dispatch(0, mib2); }));
  EXPECT_NE(serial().find("Cannot accept memory: unknown platform"), std::string::npos);
  // Neither the attempt nor the printing of the message may use TDCALL on such a machine.
  EXPECT_EQ(arch::host().tdcalls, 0u);
}

}  // namespace
