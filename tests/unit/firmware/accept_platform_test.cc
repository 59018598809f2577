// Which platform accepts the pieces of unaccepted memory that the stub's
// table cannot hold: the whole PE road on the simulated firmware, on an SNP
// guest (simulated secure processor), in a trust domain, and on a machine
// that is neither.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/abi/unaccepted_memory.h"
#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/guest/memory_accept.h"
#include "platform/hypervisor/sim_hypervisor.h"
#include "platform/tdmodule/sim_tdmodule.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace bootabi;
using namespace uefi;

namespace {

constexpr uint64_t kib4 = 0x1000, mib = 0x100000, gib4 = 0x100000000ull;
constexpr uint64_t sev = 1, sev_es = 2, sev_snp = 4;

// A table some earlier loader installed: 8 units from gib4 + 4 MiB.
constexpr uint64_t table_base = gib4 + 4 * mib;
// Two unaccepted ranges: the first needs every kind of immediate piece, the
// second is too short for a bit.
constexpr uint64_t first_start = gib4 + mib, first_end = gib4 + 23 * mib + 2 * kib4;
constexpr uint64_t second_start = gib4 + 40 * mib, second_end = second_start + 3 * mib;

struct piece {
  uint64_t start, end;
};
// In the order the stub must accept them: head, tail, below the table's
// base, beyond its reach; then the short range whole.
const std::vector<piece> immediate = {
    {first_start, gib4 + 2 * mib},
    {gib4 + 22 * mib, first_end},
    {gib4 + 2 * mib, table_base},
    {gib4 + 20 * mib, gib4 + 22 * mib},
    {second_start, second_end},
};

std::vector<uint64_t> pages_of(const std::vector<piece>& pieces) {
  std::vector<uint64_t> v;
  for (const piece& p : pieces)
    for (uint64_t a = p.start; a < p.end; a += kib4) v.push_back(a);
  return v;
}

std::string hexs(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
  return b;
}

// Static, so that 32-bit firmware can name it too.
alignas(8) uint8_t table_storage[32];

std::string serial_text;
void serial_out(uint8_t value, uint16_t port) {
  if (port == 0x3f8) serial_text.push_back(static_cast<char>(value));
}
uint8_t serial_in(uint16_t port) { return port == 0x3f8 + 5 ? 0x20 : 0xff; }

enum class platform { snp, trust_domain, unknown };

struct platform_case {
  const char* name;
  uint64_t sev_status;   // the SEV status MSR (0: no SEV leaves either)
  bool trust_domain;     // CPUID leaf 0x21 names the module
  platform accepts;
};

class accept_platform : public stub_test {
 protected:
  void TearDown() override {
    serial_port_base = 0;
    stub_test::TearDown();
  }

  void machine(const platform_case& c) {
    simfw::options o;
    o.extra_ranges.push_back(
        {EfiUnacceptedMemoryType, first_start, (first_end - first_start) / kib4, 0});
    o.extra_ranges.push_back(
        {EfiUnacceptedMemoryType, second_start, (second_end - second_start) / kib4, 0});
    make_firmware(o);
    set_cmdline("");
    memset(table_storage, 0, sizeof table_storage);
    table = reinterpret_cast<unaccepted_memory_table*>(table_storage);
    *table = {1, 0x200000, table_base, 1};
    fw->add_config_table(unaccepted_memory_table_guid, table);

    hv.install();
    if (c.sev_status) {
      hv.processor_cpuid[{0x80000000u, 0}] = {0x8000001fu, 0, 0, 0};
      hv.processor_cpuid[{0x8000001fu, 0}] = {0x1b, 47, 0, 0};
    }
    hv.sev_status = c.sev_status;
    if (c.trust_domain) {
      td = std::make_unique<simtd::module>();
      arch::host().cpuid = simtd::trust_domain_cpuid;
    }
    // The firmware road has no early console; one here lets the fatal
    // message be read.
    serial_text.clear();
    port_access_table = {port_read_byte, port_write_byte, port_write_word};
    serial_port_base = 0x3f8;
    arch::host().out8 = serial_out;
    arch::host().in8 = serial_in;
  }

  // The pages as the secure processor validated them, and as the
  // page-state requests named them.
  std::vector<uint64_t> validated_in_order() const {
    std::vector<uint64_t> v;
    for (const std::string& line : hv.log) {
      unsigned long long address;
      unsigned huge, validate;
      if (sscanf(line.c_str(), "pvalidate %llx %u %u", &address, &huge, &validate) == 3) {
        EXPECT_EQ(huge, 0u) << line;
        EXPECT_EQ(validate, 1u) << line;
        v.push_back(address);
      }
    }
    return v;
  }
  std::vector<uint64_t> requested_in_order() const {
    std::vector<uint64_t> v;
    for (const simhv::psc_record& r : hv.psc_log) {
      EXPECT_EQ(r.operation, 1u);
      v.push_back(r.frame << 12);
    }
    return v;
  }
  std::vector<uint64_t> accepted_in_order() const {
    std::vector<uint64_t> v;
    for (auto [address, level] : td->acceptances) {
      uint64_t size = kib4 << (9 * level);
      for (uint64_t a = address; a < address + size; a += kib4) v.push_back(a);
    }
    return v;
  }

  simhv::hypervisor hv;
  std::unique_ptr<simtd::module> td;
  unaccepted_memory_table* table = nullptr;
};

const platform_case cases[] = {
    {"snp_guest", sev | sev_es | sev_snp, false, platform::snp},
    {"trust_domain", 0, true, platform::trust_domain},
    {"sev_es_guest_without_snp", sev | sev_es, false, platform::unknown},
    {"plain_machine", 0, false, platform::unknown},
};

TEST_F(accept_platform, immediate_pieces_go_to_the_platform_detected_before_the_exit) {
  const std::vector<uint64_t> want = pages_of(immediate);
  for (const platform_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_state();
    hv = simhv::hypervisor{};
    td.reset();
    machine(c);
    stub_outcome o = run_pe_entry();
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
    EXPECT_FALSE(hv.terminated.has_value());
    switch (c.accepts) {
      case platform::snp: {
        ASSERT_EQ(o.how, stub_outcome::kernel_entered);
        // Each page once, each after its page-state request, in the order
        // of the pieces; nothing the table's bits cover.
        EXPECT_EQ(requested_in_order(), want);
        EXPECT_EQ(validated_in_order(), want);
        std::vector<std::string> steps;
        for (const std::string& line : hv.log)
          if (line == "msr 14" || line.rfind("pvalidate", 0) == 0)
            steps.push_back(line.substr(0, 4));
        for (size_t i = 0; i < steps.size(); ++i)
          ASSERT_EQ(steps[i], i % 2 ? "pval" : "msr ") << "step " << i;
        for (uint64_t a = table_base; a < gib4 + 20 * mib; a += kib4)
          ASSERT_FALSE(hv.validated(a)) << hexs(a);
        EXPECT_EQ(arch::host().tdcalls, 0u);
        break;
      }
      case platform::trust_domain:
        ASSERT_EQ(o.how, stub_outcome::kernel_entered);
        EXPECT_EQ(accepted_in_order(), want);
        for (auto [page, times] : td->accepted_pages) EXPECT_EQ(times, 1u) << hexs(page << 12);
        EXPECT_EQ(hv.count("pvalidate"), 0u);
        break;
      case platform::unknown:
        // The first piece halts, after the exit, with nothing accepted.
        EXPECT_EQ(o.how, stub_outcome::halted);
        EXPECT_TRUE(fw->exited_boot_services);
        EXPECT_NE(serial_text.find("Cannot accept memory: unknown platform"), std::string::npos)
            << serial_text;
        EXPECT_NE(serial_text.find(" -- System halted"), std::string::npos) << serial_text;
        EXPECT_EQ(hv.count("pvalidate"), 0u);
        EXPECT_TRUE(hv.psc_log.empty());
        EXPECT_EQ(arch::host().tdcalls, 0u);
        break;
    }
    if (o.how == stub_outcome::kernel_entered) {
      // The units between the pieces wait in the table for the kernel proper.
      EXPECT_EQ(table->pending_bits[0], 0xff);
      EXPECT_EQ(unaccepted_memory_table_ptr, reinterpret_cast<uint64_t>(table));
    }
  }
}

}  // namespace
