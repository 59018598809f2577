// The #VC handlers against the simulated hypervisor: each emulated
// instruction checked against its decoded bytes, port widths and exit
// information, the string forms split over the shared buffer, and every way
// the handlers terminate; the last cases enter the image's own entry stubs
// with a frame as the processor builds it.
#include <algorithm>
#include <set>
#include <vector>

#include "sev_fixture.h"

#include "boot/extract/exceptions.h"
#include "boot/extract/ident_map.h"
#include "boot/guest/decoder.h"

using namespace sevtest;

struct vc_entry_registers {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, r8, direction;
};
extern "C" {
void vc_boot_entry_in_dx_al(uint64_t exit_code, vc_entry_registers* regs);
void vc_boot_entry_rep_outsb(uint64_t exit_code, vc_entry_registers* regs);
void vc_boot_entry_rdtscp(uint64_t exit_code, vc_entry_registers* regs);
void vc_early_entry_cpuid(uint64_t exit_code, vc_entry_registers* regs);
}

namespace {

constexpr uint64_t rflags_direction = 0x400;

class VcTest : public SevTest {
 protected:
  alignas(16) uint8_t code[32] = {};
  trap_register_frame frame = {};

  void SetUp() override {
    SevTest::SetUp();
    sev_processor(0x3);
    sev_status_copy = 0x3;
    encryption_mask = mask47;
    ghcb_protocol_version = 2;
    hv.version_max = 2;
    ghcb_mapped();
    instruction({});
    frame = {};
    frame.rip = reinterpret_cast<uint64_t>(code);
    frame.rflags = 0x2;
  }
  // The bytes at the saved RIP, padded with NOPs.
  void instruction(const std::vector<uint8_t>& bytes) {
    std::memset(code, 0x90, sizeof code);
    std::copy(bytes.begin(), bytes.end(), code);
  }
  uint64_t rip_offset() const { return frame.rip - reinterpret_cast<uint64_t>(code); }
  outcome dispatch(uint64_t exit_code) {
    return run([&] { vc_exception_dispatch(&frame, exit_code); });
  }
  outcome early(uint64_t exit_code) {
    return run([&] { vc_cpuid_only_handler(&frame, exit_code); });
  }
  // Exit information 1 of the last port exit the guest made.
  uint64_t last_ioio() {
    for (auto it = hv.log.rbegin(); it != hv.log.rend(); ++it)
      if (it->rfind("exit 7b ", 0) == 0) return std::stoull(it->substr(8), nullptr, 16);
    return ~0ull;
  }
  void no_violations() {
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
  }
};

TEST_F(VcTest, PlainPortAccess) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t rax, rdx;
    std::optional<uint64_t> hv_rax;  // what an IN answers
    uint64_t info, want_rax;
    std::vector<std::pair<uint16_t, uint32_t>> writes;
  } cases[] = {
      // IN keeps only the port width of the answer, the bits above cleared.
      {"in al, dx", {0xec}, ~0ull, 0x3f9, 0x1234, 0x03f90211, 0x34, {}},
      {"in ax, dx", {0x66, 0xed}, 0, 0x1f0, 0xabcdef, 0x01f00221, 0xcdef, {}},
      {"in eax, dx", {0xed}, 0, 0xcf8, 0x1122334455ull, 0x0cf80241, 0x22334455, {}},
      {"in eax, dx with REX.W", {0x48, 0xed}, 0, 0xcf8, ~0ull, 0x0cf80241, 0xffffffffu, {}},
      {"in al, imm8 (port above 0x7f)", {0xe4, 0x80}, 0, 0xffff, 0x7, 0x00800211, 0x7, {}},
      {"in eax, imm8", {0xe5, 0x71}, 0, 0, 0x99, 0x00710241, 0x99, {}},
      // The port of the DX forms is the low 16 bits of RDX.
      {"in al, dx with a wide RDX", {0xec}, 0, 0xabcd000000003f8ull, 0x5, 0x03f80211, 0x5, {}},
      // A REP prefix on a plain form is recorded, and ignored.
      {"rep in al, dx", {0xf3, 0xec}, 0, 0x60, 0x1, 0x00600219, 0x1, {}},
      // OUT sends the port width of RAX and leaves RAX as it was.
      {"out dx, al", {0xee}, 0x4142, 0x3f8, std::nullopt, 0x03f80210, 0x4142, {{0x3f8, 0x42}}},
      {"out dx, ax", {0x66, 0xef}, 0xdead1234beefull, 0x80, std::nullopt, 0x00800220, 0xdead1234beefull,
       {{0x80, 0xbeef}}},
      {"out dx, eax", {0xef}, 0xdead1234beefull, 0xcfc, std::nullopt, 0x0cfc0240, 0xdead1234beefull,
       {{0xcfc, 0x1234beef}}},
      {"out imm8, al", {0xe6, 0x80}, 0x1ff, 0x3f8, std::nullopt, 0x00800210, 0x1ff, {{0x80, 0xff}}},
      {"out imm8, eax", {0xe7, 0xf4}, 0x1234567890ull, 0, std::nullopt, 0x00f40240, 0x1234567890ull,
       {{0xf4, 0x34567890}}},
      {"out dx, al with 32-bit addresses", {0x67, 0xee}, 0x1, 0x3f8, std::nullopt, 0x03f80110, 0x1,
       {{0x3f8, 0x1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    instruction(c.bytes);
    frame.rax = c.rax;
    frame.rdx = c.rdx;
    frame.rcx = 0x77;
    hv.fault.in_rax = c.hv_rax;
    outcome o = dispatch(0x7b);
    ASSERT_FALSE(o.halted);
    EXPECT_EQ(last_ioio(), c.info);
    EXPECT_EQ(frame.rax, c.want_rax);
    EXPECT_EQ(frame.rdx, c.rdx);
    EXPECT_EQ(frame.rcx, 0x77u);
    EXPECT_EQ(rip_offset(), c.bytes.size());
    EXPECT_EQ(hv.port_writes, c.writes);
    no_violations();
  }
}

// Exit information 1 from the decoded instruction alone, in both modes.
TEST_F(VcTest, PortExitInformation) {
  decoder_directories_fill();
  const struct {
    std::vector<uint8_t> bytes;
    int mode;
    uint64_t rdx, info;
  } cases[] = {
      {{0xec}, 1, 0x3f8, 0x03f80211},                // 64-bit addresses
      {{0x67, 0xec}, 1, 0x3f8, 0x03f80111},          // 32-bit in long mode
      {{0xec}, 0, 0x3f8, 0x03f80111},                // 32-bit code
      {{0x67, 0xec}, 0, 0x3f8, 0x03f80091},          // 16-bit addresses in 32-bit code
      {{0x66, 0x6d}, 1, 0x1f0, 0x01f00225},          // insw
      {{0x6f}, 1, 0x1f0, 0x01f00e44},                // outsd reads through DS
      {{0xf2, 0x6e}, 1, 0x3f8, 0x03f80e1c},          // repne counts as REP
      {{0x66, 0xf3, 0x66, 0x6d}, 1, 0x10, 0x0010022d},  // a repeated 66 toggles once
      {{0xe5, 0xff}, 1, 0x1234, 0x00ff0241},         // the immediate port, not RDX
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " mode " + std::to_string(c.mode));
    decoded_instruction insn;
    ASSERT_EQ(decode_one_instruction(&insn, c.bytes.data(), static_cast<int>(c.bytes.size()), c.mode), 0);
    EXPECT_EQ(ioio_exit_info(&insn, c.rdx), c.info);
  }
}

TEST_F(VcTest, StringPortAccess) {
  struct pass {
    uint64_t count, rcx_after;
    bool advanced;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t rcx;
    bool down;
    unsigned size;
    bool in;
    std::vector<pass> passes;
  } cases[] = {
      {"rep outsb 5000", {0xf3, 0x6e}, 5000, false, 1, false,
       {{2032, 2968, false}, {2032, 936, false}, {936, 0, true}}},
      {"rep insd 600", {0xf3, 0x6d}, 600, false, 4, true, {{508, 92, false}, {92, 0, true}}},
      {"rep outsw 1016 in one exit", {0x66, 0xf3, 0x6f}, 1016, false, 2, false, {{1016, 0, true}}},
      {"outsw without rep", {0x66, 0x6f}, 7, false, 2, false, {{1, 7, true}}},
      {"insb without rep", {0x6c}, 0, false, 1, true, {{1, 0, true}}},
      {"rep outsb, direction flag", {0xf3, 0x6e}, 3, true, 1, false, {{3, 0, true}}},
      {"rep insd, direction flag", {0xf3, 0x6d}, 509, true, 4, true, {{508, 1, false}, {1, 0, true}}},
      {"rep insb 0", {0xf3, 0x6c}, 0, false, 1, true, {{0, 0, true}}},
      {"repne insw", {0x66, 0xf2, 0x6d}, 3, false, 2, true, {{3, 0, true}}},
      {"rep outsb with 32-bit addresses", {0x67, 0xf3, 0x6e}, 4, false, 1, false, {{4, 0, true}}},
      // The whole RCX counts: a zero low half still makes progress.
      {"rep outsb 2^32", {0xf3, 0x6e}, 1ull << 32, false, 1, false, {{2032, (1ull << 32) - 2032, false}}},
      {"rep insb 2^32 + 1", {0xf3, 0x6c}, (1ull << 32) + 1, false, 1, true,
       {{2032, (1ull << 32) + 1 - 2032, false}}},
  };
  constexpr size_t span = 3 * 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    instruction(c.bytes);
    uint64_t total = 0;
    for (const auto& p : c.passes) total += p.count;
    // Upwards the last element ends at the guard page; downwards the first
    // element does.
    guarded_memory memory(span);
    for (size_t i = 0; i < span; ++i) memory.data()[i] = static_cast<uint8_t>(i * 7 + 3);
    uint64_t start = c.down ? memory.address() + span - c.size : memory.address() + span - total * c.size;
    for (int i = 0; i < 9000; ++i) hv.input_bytes.push_back(static_cast<uint8_t>(i * 13 + 1));
    frame.rsi = frame.rdi = start;
    frame.rcx = c.rcx;
    frame.rdx = 0x3f8;
    frame.rflags = c.down ? 0x2 | rflags_direction : 0x2;
    uint64_t done = 0;
    for (size_t n = 0; n < c.passes.size(); ++n) {
      const pass& p = c.passes[n];
      SCOPED_TRACE("pass " + std::to_string(n));
      ASSERT_FALSE(dispatch(0x7b).halted);
      uint64_t info = last_ioio();
      bool rep = std::count(c.bytes.begin(), c.bytes.end(), 0xf3) + std::count(c.bytes.begin(), c.bytes.end(), 0xf2);
      EXPECT_EQ(info & 0xd, (c.in ? 1u : 0u) | 4u | (rep ? 8u : 0u));
      EXPECT_EQ((info >> 10) & 7, c.in ? 0u : 3u);
      EXPECT_EQ(hv.log.back(), "ioio string " + std::string(c.in ? "in " : "out ") + "3f8 " +
                                   std::to_string(c.size) + " x " + std::to_string(p.count));
      EXPECT_EQ(frame.rcx, p.rcx_after);
      EXPECT_EQ(rip_offset(), p.advanced ? c.bytes.size() : 0u);
      done += p.count;
      uint64_t moved = done * c.size;
      EXPECT_EQ(c.in ? frame.rdi : frame.rsi, c.down ? start - moved : start + moved);
      EXPECT_EQ(c.in ? frame.rsi : frame.rdi, start);
    }
    // Element i at start + i x step, in order, and nothing else touched.
    int64_t step = c.down ? -static_cast<int64_t>(c.size) : c.size;
    if (c.in) {
      std::vector<uint8_t> want(span);
      for (size_t i = 0; i < span; ++i) want[i] = static_cast<uint8_t>(i * 7 + 3);
      for (uint64_t e = 0; e < total; ++e) {
        size_t at = start + e * step - memory.address();
        std::memset(&want[at], 0, c.size);
        want[at] = static_cast<uint8_t>(e * 13 + 1);
      }
      EXPECT_TRUE(std::equal(want.begin(), want.end(), memory.data()));
    } else {
      ASSERT_EQ(hv.port_writes.size(), total);
      for (uint64_t e = 0; e < total; ++e) {
        uint32_t want = 0;
        std::memcpy(&want, reinterpret_cast<const void*>(start + e * step), c.size);
        ASSERT_EQ(hv.port_writes[e].second, want) << e;
      }
    }
    no_violations();
  }
}

TEST_F(VcTest, TimeStampAndCpuid) {
  // RDTSC: RAX and RDX from the GHCB, RCX untouched.
  instruction({0x0f, 0x31});
  frame.rax = frame.rdx = frame.rcx = ~0ull;
  ASSERT_FALSE(dispatch(0x6e).halted);
  EXPECT_EQ(frame.rax, 0x55667788u);
  EXPECT_EQ(frame.rdx, 0x11223344u);
  EXPECT_EQ(frame.rcx, ~0ull);
  EXPECT_EQ(rip_offset(), 2u);
  EXPECT_EQ(hv.count("exit 6e 0 0"), 1u);
  no_violations();

  SetUp();
  instruction({0x0f, 0x01, 0xf9});
  frame.rcx = ~0ull;
  ASSERT_FALSE(dispatch(0x87).halted);
  EXPECT_EQ(frame.rax, 0x55667788u);
  EXPECT_EQ(frame.rdx, 0x11223344u);
  EXPECT_EQ(frame.rcx, 0x5au);
  EXPECT_EQ(rip_offset(), 3u);
  EXPECT_EQ(hv.count("exit 87 0 0"), 1u);

  // CPUID without a table: the hypervisor answers, with XCR0 from XGETBV
  // once the OS has enabled XSAVE.
  for (bool osxsave : {false, true}) {
    SCOPED_TRACE(osxsave ? "OSXSAVE" : "no OSXSAVE");
    SetUp();
    instruction({0x0f, 0xa2});
    arch::host().cr4 = osxsave ? 1u << 18 : 0;
    arch::host().xcr0 = 0x207;
    hv.hypervisor_cpuid[{0x8000001fu, 0x2}] = {0xa, 0xb, 0xc, 0xd};
    frame.rax = 0x8000001fu;
    frame.rcx = 2;
    frame.rbx = 0x77;
    ASSERT_FALSE(dispatch(0x72).halted);
    EXPECT_EQ(frame.rax, 0xau);
    EXPECT_EQ(frame.rbx, 0xbu);
    EXPECT_EQ(frame.rcx, 0xcu);
    EXPECT_EQ(frame.rdx, 0xdu);
    EXPECT_EQ(rip_offset(), 2u);
    EXPECT_EQ(current_ghcb->xcr0, osxsave ? 0x207u : 1u);
    no_violations();
  }

  // With a table the table answers, zero-extended, and no exit is made.
  SetUp();
  instruction({0x0f, 0xa2});
  snp_cpuid_table_local.count = 1;
  snp_cpuid_table_local.entry[0] = {0x80000000u, 0, 0, 0, 0x80000021u, 1, 2, 3, 0};
  frame.rax = 0xffffffff80000000ull;
  frame.rbx = frame.rcx = frame.rdx = ~0ull;
  ASSERT_FALSE(dispatch(0x72).halted);
  EXPECT_EQ(frame.rax, 0x80000021u);
  EXPECT_EQ(frame.rbx, 1u);
  EXPECT_EQ(frame.rcx, 2u);
  EXPECT_EQ(frame.rdx, 3u);
  EXPECT_EQ(hv.count("exit"), 0u);

  // No sanity check on the SEV leaves here, unlike the early handler.
  SetUp();
  instruction({0x0f, 0xa2});
  hv.hypervisor_cpuid[{0x80000000u, 0}] = {0x80000008u, 0, 0, 0};
  frame.rax = 0x80000000u;
  frame.rcx = 0;
  ASSERT_FALSE(dispatch(0x72).halted);
  EXPECT_EQ(frame.rax, 0x80000008u);

  // The emulation marker is part of the instruction.
  SetUp();
  instruction({0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2});
  ASSERT_FALSE(dispatch(0x72).halted);
  EXPECT_EQ(rip_offset(), 7u);
}

// The GHCB page is made on the first #VC, with the decoder's directories
// filled for the moved image: without them 0f 01 f9 would decode without
// its ModRM byte and fail to match RDTSCP.
TEST_F(VcTest, FirstUsePreparesTheGhcbPage) {
  std::memset(escape_table_directory, 0, sizeof escape_table_directory);
  std::memset(group_table_directory, 0, sizeof group_table_directory);
  instruction({0x0f, 0x01, 0xf9});
  ASSERT_EQ(current_ghcb, nullptr);
  ASSERT_FALSE(dispatch(0x87).halted);
  EXPECT_EQ(current_ghcb, reinterpret_cast<bootabi::ghcb_page*>(early_ghcb_page));
  EXPECT_EQ(ghcb_entry() & mask47, 0u);
  EXPECT_EQ(rip_offset(), 3u);
  no_violations();

  // Under SNP the page is registered first.
  SetUp();
  sev_status_copy = hv.sev_status = 0x7;
  ghcb_private();
  instruction({0x0f, 0x31});
  ASSERT_FALSE(dispatch(0x6e).halted);
  EXPECT_EQ(hv.registered_frame, reinterpret_cast<uint64_t>(early_ghcb_page) >> 12);
  no_violations();
}

TEST_F(VcTest, Terminations) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t exit_code;
    std::set<unsigned> drop;  // valid bits the hypervisor leaves out
    uint64_t info1, info2;    // what it answers
    bool exits;               // whether an exit is made before the end
  } cases[] = {
      {"exception intercept 0x40", {0x0f, 0xa2}, 0x40, {}, 0, 0, false},
      {"exception intercept 0x41", {0x0f, 0xa2}, 0x41, {}, 0, 0, false},
      {"exception intercept 0x5f", {0x0f, 0xa2}, 0x5f, {}, 0, 0, false},
      {"unhandled exit 0x7c", {0x0f, 0xa2}, 0x7c, {}, 0, 0, false},
      {"unhandled exit 0x60", {0x0f, 0xa2}, 0x60, {}, 0, 0, false},
      {"CPUID exit on rdtsc", {0x0f, 0x31}, 0x72, {}, 0, 0, false},
      {"RDTSC exit on cpuid", {0x0f, 0xa2}, 0x6e, {}, 0, 0, false},
      {"RDTSC exit on rdtscp", {0x0f, 0x01, 0xf9}, 0x6e, {}, 0, 0, false},
      {"IOIO exit on cpuid", {0x0f, 0xa2}, 0x7b, {}, 0, 0, false},
      {"IOIO exit on a VEX-encoded ec", {0xc5, 0xf9, 0xec, 0xc0}, 0x7b, {}, 0, 0, false},
      {"IOIO exit on 0f ec", {0x0f, 0xec, 0xc0}, 0x7b, {}, 0, 0, false},
      {"RDTSCP exit on another 0f 01", {0x0f, 0x01, 0xf8}, 0x87, {}, 0, 0, false},
      {"RDTSCP exit on rdtsc", {0x0f, 0x31}, 0x87, {}, 0, 0, false},
      {"bytes run out (15 prefixes)", std::vector<uint8_t>(15, 0x66), 0x7b, {}, 0, 0, false},
      {"invalid opcode (EVEX only)", {0xf2, 0x0f, 0x6f, 0xc0}, 0x7b, {}, 0, 0, false},
      {"RDTSC without RAX valid", {0x0f, 0x31}, 0x6e, {0x3f}, 0, 0, true},
      {"RDTSC without RDX valid", {0x0f, 0x31}, 0x6e, {0x62}, 0, 0, true},
      {"RDTSCP without RCX valid", {0x0f, 0x01, 0xf9}, 0x87, {0x61}, 0, 0, true},
      {"IN without RAX valid", {0xec}, 0x7b, {0x3f}, 0, 0, true},
      {"CPUID without RAX valid", {0x0f, 0xa2}, 0x72, {0x3f}, 0, 0, true},
      {"CPUID without RCX valid", {0x0f, 0xa2}, 0x72, {0x61}, 0, 0, true},
      {"CPUID without RBX valid", {0x0f, 0xa2}, 0x72, {0x63}, 0, 0, true},
      {"CPUID without RDX valid", {0x0f, 0xa2}, 0x72, {0x62}, 0, 0, true},
      {"hypervisor error 2", {0xec}, 0x7b, {}, 2, 0, true},
      {"hypervisor error 3", {0x0f, 0x31}, 0x6e, {}, 3, 0, true},
      {"#GP to inject", {0x0f, 0x31}, 0x6e, {}, 1, 0x80000b0dull, true},
      {"#UD to inject", {0x0f, 0xa2}, 0x72, {}, 1, 0x80000306ull, true},
      {"#PF to inject", {0xee}, 0x7b, {}, 1, 0x80000b0eull, true},
      {"event without its valid bit", {0x0f, 0x31}, 0x6e, {}, 1, 0x00000b0dull, true},
      {"string exit refused", {0xf3, 0x6e}, 0x7b, {}, 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::memset(code, 0x66, sizeof code);
    std::copy(c.bytes.begin(), c.bytes.end(), code);
    static uint8_t buffer[16];
    frame.rsi = frame.rdi = reinterpret_cast<uint64_t>(buffer);
    frame.rcx = 5;
    frame.rdx = 0x3f8;
    hv.fault.drop_valid = c.drop;
    hv.fault.exit_info_1 = c.info1;
    hv.fault.exit_info_2 = c.info2;
    outcome o = dispatch(c.exit_code);
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(o.terminated, reason(0, 0));
    EXPECT_EQ(rip_offset(), 0u);
    EXPECT_EQ(frame.rcx, 5u);
    EXPECT_EQ(frame.rsi, reinterpret_cast<uint64_t>(buffer));
    EXPECT_EQ(hv.count("exit ") > 0, c.exits);
  }
}

// Valid bits left from an earlier #VC do not stand for this one's answer:
// the handler clears the bitmap before it emulates, so a hypervisor that
// answers on top of the old bitmap without RAX and RDX is refused.
TEST_F(VcTest, ValidBitsOfAnEarlierExitDoNotCount) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "RAX and RDX left out" : "all answered");
    SetUp();
    instruction({0x0f, 0xa2});
    frame.rax = 0x1;
    ASSERT_FALSE(dispatch(0x72).halted);  // RAX-RDX come back valid
    hv.fault.keep_valid_bitmap = true;
    if (drop) hv.fault.drop_valid = {0x3f, 0x62};
    instruction({0x0f, 0x31});
    frame.rip = reinterpret_cast<uint64_t>(code);
    frame.rax = frame.rdx = 0x99;
    outcome o = dispatch(0x6e);
    EXPECT_EQ(o.terminated, drop ? std::optional(reason(0, 0)) : std::nullopt);
    EXPECT_EQ(frame.rax, drop ? 0x99u : 0x55667788u);
    EXPECT_EQ(rip_offset(), drop ? 0u : 2u);
  }
}

// What the hypervisor writes into the shared buffer or SW_EXITINFO2 does not
// change how much the guest copies or how its registers move.
TEST_F(VcTest, StringInputIgnoresTheHypervisorsCount) {
  guarded_memory memory(10);
  std::memset(memory.data(), 0xaa, 10);
  instruction({0xf3, 0x6c});
  frame.rdi = memory.address();
  frame.rcx = 10;
  frame.rdx = 0x60;
  hv.port_in[0x60] = 0x5;
  hv.fault.exit_info_2 = 0xffffffff;
  ASSERT_FALSE(dispatch(0x7b).halted);
  EXPECT_EQ(frame.rdi, memory.address() + 10);
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(std::count(memory.data(), memory.end(), 0x5), 10);

  // A failed input exit leaves the guest's buffer as it was.
  SetUp();
  std::memset(memory.data(), 0xaa, 10);
  instruction({0xf3, 0x6c});
  frame.rdi = memory.address();
  frame.rcx = 10;
  frame.rdx = 0x60;
  hv.fault.exit_info_1 = 1;
  hv.fault.exit_info_2 = 0x80000b0dull;
  EXPECT_EQ(dispatch(0x7b).terminated, reason(0, 0));
  EXPECT_EQ(std::count(memory.data(), memory.end(), 0xaa), 10);
  EXPECT_EQ(frame.rdi, memory.address());
}

// Terminations with reasons of their own on the way to an emulation.
TEST_F(VcTest, TerminationsOfTheHelpers) {
  // No GHCB page can be set up: the tables do not map it.
  live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
  instruction({0x0f, 0x31});
  EXPECT_EQ(dispatch(0x6e).terminated, reason(0, 0));
  EXPECT_EQ(current_ghcb, nullptr);

  // Registration under SNP answered for another frame.
  SetUp();
  sev_status_copy = hv.sev_status = 0x7;
  ghcb_private();
  hv.fault.msr_reply[0x012] = 0x013 | 0x1000;
  instruction({0x0f, 0x31});
  EXPECT_EQ(dispatch(0x6e).terminated, reason(1, 0));

  // CPUID from the table: a fix-up the hypervisor fails ends in its own
  // reason; an XSAVE size that cannot be computed in (0, 0).
  SetUp();
  instruction({0x0f, 0xa2});
  snp_cpuid_table_local.count = 1;
  snp_cpuid_table_local.entry[0] = {0x1, 0, 0, 0, 0x1, 0x2, 0x3, 0x4, 0};
  hv.fault.exit_info_1 = 2;
  frame.rax = 1;
  EXPECT_EQ(dispatch(0x72).terminated, reason(1, 5));

  SetUp();
  instruction({0x0f, 0xa2});
  snp_cpuid_table_local.count = 1;
  snp_cpuid_table_local.entry[0] = {0xd, 1, 1, 0, 0x1, 0x240, 0, 0, 0};  // neither XSAVEC nor XSAVES
  frame.rax = 0xd;
  frame.rcx = 1;
  EXPECT_EQ(dispatch(0x72).terminated, reason(0, 0));
  EXPECT_EQ(hv.count("exit"), 0u);
}

TEST_F(VcTest, EarlyHandler) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t exit_code;
    uint32_t function, subfunction, answer;
    bool terminates;
  } cases[] = {
      {"extended max", {0x0f, 0xa2}, 0x72, 0x80000000u, 0, 0x80000021u, false},
      {"extended max just enough", {0x0f, 0xa2}, 0x72, 0x80000000u, 0, 0x8000001fu, false},
      {"extended max too low", {0x0f, 0xa2}, 0x72, 0x80000000u, 0, 0x8000001eu, true},
      {"SEV leaf", {0x0f, 0xa2}, 0x72, 0x8000001fu, 0, 0x2, false},
      {"SEV leaf without SEV", {0x0f, 0xa2}, 0x72, 0x8000001fu, 0, 0x1, true},
      {"another leaf answers anything", {0x0f, 0xa2}, 0x72, 0x7, 0, 0x0, false},
      {"not CPUID bytes", {0x0f, 0x31}, 0x72, 0x1, 0, 0x1, true},
      {"not a CPUID exit", {0x0f, 0xa2}, 0x6e, 0x1, 0, 0x1, true},
      {"IOIO exit", {0x0f, 0xa2}, 0x7b, 0x1, 0, 0x1, true},
      {"sub-leaf over the MSR protocol", {0x0f, 0xa2}, 0x72, 0x4, 1, 0x1, true},
      {"leaf 4 sub-leaf 0 is asked", {0x0f, 0xa2}, 0x72, 0x4, 0, 0x1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    instruction(c.bytes);
    hv.hypervisor_cpuid[{c.function, 0}] = {c.answer, 0xb, 0xc, 0xd};
    frame.rax = c.function | 0xffffffff00000000ull;
    frame.rcx = c.subfunction | 0xabcd000000000000ull;
    frame.rbx = frame.rdx = ~0ull;
    outcome o = early(c.exit_code);
    EXPECT_EQ(o.terminated, c.terminates ? std::optional(reason(0, 0)) : std::nullopt);
    EXPECT_EQ(hv.count("exit"), 0u);
    EXPECT_EQ(current_ghcb, nullptr);
    if (c.terminates) {
      EXPECT_EQ(rip_offset(), 0u);
      continue;
    }
    EXPECT_EQ(frame.rax, c.answer);
    EXPECT_EQ(frame.rbx, 0xbu);
    EXPECT_EQ(frame.rcx, 0xcu);
    EXPECT_EQ(frame.rdx, 0xdu);
    EXPECT_EQ(rip_offset(), 2u);
    no_violations();
  }

  // A wrong MSR response code ends it too.
  SetUp();
  instruction({0x0f, 0xa2});
  hv.fault.msr_reply[0x004] = 0x006;
  EXPECT_EQ(early(0x72).terminated, reason(0, 0));

  // The table answers before the hypervisor does.
  SetUp();
  snp_cpuid_table_local.count = 1;
  snp_cpuid_table_local.entry[0] = {0x8000001fu, 0, 0, 0, 0x1b, 0x2f, 0, 0, 0};
  frame.rax = 0x8000001fu;
  instruction({0x0f, 0xa2});
  ASSERT_FALSE(early(0x72).halted);
  EXPECT_EQ(frame.rax, 0x1bu);
  EXPECT_EQ(frame.rbx, 0x2fu);
  EXPECT_EQ(hv.count("msr 4"), 0u);

  // The table's own leaf denying SEV is refused as well.
  SetUp();
  snp_cpuid_table_local.count = 1;
  snp_cpuid_table_local.entry[0] = {0x8000001fu, 0, 0, 0, 0x1, 0x2f, 0, 0, 0};
  frame.rax = 0x8000001fu;
  instruction({0x0f, 0xa2});
  EXPECT_EQ(early(0x72).terminated, reason(0, 0));
}

// Through the image's own entry stubs: the processor's frame, the exit code
// as error code, every register back from the frame, and IRETQ resuming
// past the instruction (else the instruction itself would run here).
TEST_F(VcTest, EntryStubs) {
  vc_entry_registers r = {0xffffffffffffff00ull, 0x1, 0x1111, 0x3fd, 0x2222, 0x3333, 0x4444, 0};
  ASSERT_FALSE(run([&] { vc_boot_entry_in_dx_al(0x7b, &r); }).halted);
  EXPECT_EQ(r.rax, 0x60u);  // in al, dx: the line status, the bits above cleared
  EXPECT_EQ(r.rbx, 0x1u);
  EXPECT_EQ(r.rcx, 0x1111u);
  EXPECT_EQ(r.rdx, 0x3fdu);
  EXPECT_EQ(r.rsi, 0x2222u);
  EXPECT_EQ(r.rdi, 0x3333u);
  EXPECT_EQ(r.r8, 0x4444u);
  EXPECT_EQ(last_ioio(), 0x03fd0211u);

  SetUp();
  r = {0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_FALSE(run([&] { vc_boot_entry_rdtscp(0x87, &r); }).halted);
  EXPECT_EQ(r.rax, 0x55667788u);
  EXPECT_EQ(r.rdx, 0x11223344u);
  EXPECT_EQ(r.rcx, 0x5au);

  // A string output downwards: the stub hands the handler RFLAGS.DF.
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "down" : "up");
    SetUp();
    const char text[] = "#VC";
    uint64_t first = reinterpret_cast<uint64_t>(down ? text + 2 : text);
    r = {0, 0, 3, 0x3f8, first, 0, 0, down};
    ASSERT_FALSE(run([&] { vc_boot_entry_rep_outsb(0x7b, &r); }).halted);
    EXPECT_EQ(hv.uart_out, down ? "CV#" : "#VC");
    EXPECT_EQ(r.rcx, 0u);
    EXPECT_EQ(r.rsi, down ? first - 3 : first + 3);
    no_violations();
  }

  // The early stub with CPUID: all four result registers come back.
  SetUp();
  hv.hypervisor_cpuid[{0x8000001fu, 0}] = {0x1b, 0x2f, 0x3, 0x4};
  r = {0x8000001fu, 0x99, 0, 0, 0x5, 0x6, 0x7, 0};
  ASSERT_FALSE(run([&] { vc_early_entry_cpuid(0x72, &r); }).halted);
  EXPECT_EQ(r.rax, 0x1bu);
  EXPECT_EQ(r.rbx, 0x2fu);
  EXPECT_EQ(r.rcx, 0x3u);
  EXPECT_EQ(r.rdx, 0x4u);
  EXPECT_EQ(r.rsi, 0x5u);
  EXPECT_EQ(r.rdi, 0x6u);
}

}  // namespace
