// Bring-up, version negotiation, SNP prerequisites, the blob and CPUID page
// checks, unsupported features, the exit call's results and the GHCB page.
#include "sev_fixture.h"

#include "boot/extract/cpu_features.h"
#include "boot/extract/ident_map.h"

using namespace sevtest;
using bootabi::ghcb_page;

namespace {

// Drives the guest side of SEV start-up against a simulated hypervisor, hv, which answers MSR
// requests and exits, logs them and records protocol violations. A test picks the processor and
// its status with sev_processor, alters hv or the blob in low memory, and calls the code through
// run, whose outcome says whether it halted, whether it asked for termination and what it printed.
// Results live in globals such as encryption_mask, sev_status_copy and current_ghcb, so SetUp is
// called again where a scenario must start afresh, and tests that skip the bring-up set those
// globals by hand.
struct bringup_case {
  const char* name;
  // Bit 0 is SEV, bit 1 SEV-ES and bit 2 SNP; 0x7 has all three.
  uint64_t status;
  // The range the hypervisor offers. The guest takes the highest version both sides know, at most
  // 2: 1 to 5 gives 2, while 0 to 0 and 3 to 5 have nothing in common with it and terminate. SNP
  // refuses to go on with version 1.
  uint16_t version_min, version_max;
  bool snp_feature, vmpl0;
  std::optional<simhv::termination> want;
  // Zero when nothing was negotiated or the negotiation failed; a failure after it, such as the
  // missing SNP feature, leaves the version in place.
  uint16_t want_version;
  // Zero in every terminated row: a guest that fails a check must not be left with a mask.
  uint64_t want_mask;
};

TEST_F(SevTest, BringupNegotiatesAndChecksPrerequisites) {
  const std::optional<simhv::termination> none;
  const bringup_case cases[] = {
      {"SEV only: no protocol", 0x1, 1, 2, true, true, none, 0, mask47},
      {"SEV off: mask unchanged", 0x0, 1, 2, true, true, none, 0, 0},
      {"ES, highest 5 lowest 1", 0x3, 1, 5, true, true, none, 2, mask47},
      {"ES, highest 1", 0x3, 1, 1, true, true, none, 1, mask47},
      {"ES, highest 0", 0x3, 0, 0, true, true, reason(0, 1), 0, 0},
      {"ES, lowest 3", 0x3, 3, 5, true, true, reason(0, 1), 0, 0},
      {"ES, lowest 2", 0x3, 2, 2, true, true, none, 2, mask47},
      {"SNP, lowest 2", 0x7, 2, 5, true, true, none, 2, mask47},
      {"SNP, version 1", 0x7, 1, 1, true, true, reason(0, 2), 1, 0},
      {"SNP, no SNP feature", 0x7, 1, 2, false, true, reason(0, 2), 2, 0},
      {"SNP, not VMPL 0", 0x7, 1, 2, true, false, reason(1, 3), 2, 0},
      {"SNP", 0x7, 1, 2, true, true, none, 2, mask47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sev_processor(c.status);
    hv.version_min = c.version_min;
    hv.version_max = c.version_max;
    hv.snp_feature = c.snp_feature;
    hv.fault.vmpl0 = c.vmpl0;
    outcome o = run([&] { sev_guest_bringup(page); });
    EXPECT_EQ(o.terminated, c.want);
    EXPECT_EQ(o.halted, c.want.has_value());
    EXPECT_EQ(ghcb_protocol_version, c.want_version);
    EXPECT_EQ(encryption_mask, c.want_mask);
    EXPECT_EQ(sev_status_copy, c.status);
    EXPECT_EQ(hv.count("msr 2"), (c.status & 2) ? 1u : 0u);
    if (!c.want && (c.status & 4)) {
      EXPECT_EQ(hv.count("msr 80"), 1u);
      // Together with the next line this means that the one RMPADJUST is done on the GHCB page.
      EXPECT_EQ(hv.count("rmpadjust"), 1u);
      EXPECT_EQ(hv.count("rmpadjust " + hexs(reinterpret_cast<uint64_t>(early_ghcb_page)) + " 0 1"), 1u);
    }
    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty list.
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
  }
}

TEST_F(SevTest, WrongMsrAnswersTerminate) {
  const struct {
    // The low 12 bits hold the code and bit 12 the SNP feature: 0x1080 has the feature but repeats
    // the request's code, 0x81 has the right code without the feature.
    uint64_t status, request, reply;
    simhv::termination want;
  } cases[] = {
      {0x3, 0x002, 0x0000000200010003ull, reason(0, 1)},  // wrong response code
      {0x7, 0x080, 0x0000000000001080ull, reason(0, 2)},  // wrong code, feature bit set
      {0x7, 0x080, 0x0000000000000081ull, reason(0, 2)},  // feature bit clear
  };
  for (const auto& c : cases) {
    SetUp();
    sev_processor(c.status);
    hv.fault.msr_reply[c.request] = c.reply;
    EXPECT_EQ(run([&] { sev_guest_bringup(page); }).terminated, c.want) << std::hex << c.reply;
  }
}

// No MSR is read without the processor's word for SEV.
TEST_F(SevTest, DormantWithoutCpuidEvidence) {
  const struct {
    // The second row has the SEV bit, bit 1, in 0x1b, but the highest extended leaf stops one
    // short of 0x8000001f, so it must not be believed. The last two rows reach the leaf with bit 1
    // clear.
    uint32_t ext_max, sev_eax;
  } cases[] = {{0, 0}, {0x8000001e, 0x1b}, {0x8000001f, 0x1}, {0x8000001f, 0x0}};
  for (const auto& c : cases) {
    SetUp();
    hv.processor_cpuid[{0x80000000u, 0}] = {c.ext_max, 0, 0, 0};
    hv.processor_cpuid[{0x8000001fu, 0}] = {c.sev_eax, cbit, 0, 0};
    // Bait for a read that must not happen: a status with all three bits, a leftover blob address
    // and a valid blob in the node list.
    hv.sev_status = 0x7;
    page->confidential_blob_address = 0x1234;
    blob_make(1);
    blob_node(static_cast<uint32_t>(low.address()));
    outcome o = run([&] {
      sev_guest_bringup(page);
      EXPECT_EQ(sev_status_msr_read(), 0u);
    });
    EXPECT_FALSE(o.halted);
    EXPECT_EQ(hv.count("rdmsr"), 0u);
    EXPECT_EQ(hv.count("wrmsr"), 0u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(sev_status_copy, 0u);
    EXPECT_EQ(page->confidential_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_table_local.count, 0u);
  }
  SetUp();
  sev_processor(0x7);
  EXPECT_EQ(sev_status_msr_read(), 0x7u);
}

TEST_F(SevTest, BlobAndCpuidPageChecks) {
  const std::optional<simhv::termination> none;
  const struct {
    const char* name;
    uint32_t magic;
    bool page_address;
    // The page must be at least 4096 bytes long and list 1 to 64 entries; 4095, 0 and 65 lie just
    // outside.
    uint32_t length, count;
    std::optional<simhv::termination> want;
  } cases[] = {
      {"good", bootabi::confidential_blob_magic, true, 4096, 3, none},
      {"count 64", bootabi::confidential_blob_magic, true, 8192, 64, none},
      {"wrong magic", 0x45444d42, true, 4096, 3, reason(0, 2)},
      {"no CPUID page", bootabi::confidential_blob_magic, false, 4096, 3, reason(1, 4)},
      {"length 4095", bootabi::confidential_blob_magic, true, 4095, 3, reason(1, 4)},
      {"count 0", bootabi::confidential_blob_magic, true, 4096, 0, reason(1, 4)},
      {"count 65", bootabi::confidential_blob_magic, true, 4096, 65, reason(1, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sev_processor(0x7);
    blob_make(c.count);
    blob()->magic = c.magic;
    if (!c.page_address) blob()->cpuid_page_address = 0;
    blob()->cpuid_page_length = c.length;
    // Fills the table with functions that play no part in the search for the maxima, so entries 1
    // and 2 alone supply them; both lie within the smallest good count, 3.
    for (uint32_t i = 0; i < 64; ++i) cpuid_page()->entry[i].function = 0x100 + i;
    cpuid_page()->entry[1] = {0, 0, 0, 0, 0xd, 1, 2, 3, 0};
    cpuid_page()->entry[2] = {0x80000000u, 0, 0, 0, 0x80000021u, 0, 0, 0, 0};
    blob_node(static_cast<uint32_t>(low.address()));
    // A leftover value that has to be replaced on success and cleared on failure.
    page->confidential_blob_address = 0x5555;
    outcome o = run([&] { sev_guest_bringup(page); });
    EXPECT_EQ(o.terminated, c.want);
    if (c.want) {
      EXPECT_EQ(page->confidential_blob_address, 0u);
      continue;
    }
    EXPECT_EQ(page->confidential_blob_address, low.address());
    EXPECT_EQ(std::memcmp(&snp_cpuid_table_local, cpuid_page(), sizeof snp_cpuid_table_local), 0);
    EXPECT_EQ(cpuid_std_max_leaf, 0xdu);
    EXPECT_EQ(cpuid_ext_max_leaf, 0x80000021u);
    // No entry has function 0x40000000, so this maximum stays 0.
    EXPECT_EQ(cpuid_hyp_max_leaf, 0u);
    EXPECT_EQ(encryption_mask, mask47);
  }
}

TEST_F(SevTest, MaximaTakeTheLastEntryAndKeepAbsentOnes) {
  sev_processor(0x7);
  blob_make(3);
  cpuid_page()->entry[0] = {0, 0, 0, 0, 0x10, 0, 0, 0, 0};
  cpuid_page()->entry[1] = {0x40000000u, 0, 0, 0, 0x40000010u, 0, 0, 0, 0};
  cpuid_page()->entry[2] = {0, 0, 0, 0, 0x16, 0, 0, 0, 0};
  // No entry supplies this one, so the value set here must survive. Function 0 appears twice, and
  // the later 0x16 replaces 0x10.
  cpuid_ext_max_leaf = 0x80000008u;
  blob_node(static_cast<uint32_t>(low.address()));
  EXPECT_FALSE(run([&] { sev_guest_bringup(page); }).halted);
  EXPECT_EQ(cpuid_std_max_leaf, 0x16u);
  EXPECT_EQ(cpuid_hyp_max_leaf, 0x40000010u);
  EXPECT_EQ(cpuid_ext_max_leaf, 0x80000008u);
}

TEST_F(SevTest, BlobIndicationsThatDisagree) {
  // A blob while the status shows SEV and SEV-ES but not SNP.
  sev_processor(0x3);
  blob_make(1);
  blob_node(static_cast<uint32_t>(low.address()));
  outcome o = run([&] { sev_guest_bringup(page); });
  EXPECT_TRUE(o.halted);
  // A plain halt with a message, without a termination request to the hypervisor.
  EXPECT_FALSE(o.terminated);
  EXPECT_NE(o.serial.find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."), std::string::npos);

  // A blob while SEV is off: quietly nothing.
  SetUp();
  sev_processor(0x0);
  // An odd value that shows whether the mask was written at all.
  encryption_mask = 0x99;
  blob_make(1);
  blob_node(static_cast<uint32_t>(low.address()));
  o = run([&] { sev_guest_bringup(page); });
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(encryption_mask, 0x99u);

  // The CPUID evidence gone once the table is in use.
  SetUp();
  sev_processor(0x7);
  blob_make(1);
  blob_node(static_cast<uint32_t>(low.address()));
  // The hook below captures nothing, so its counter is static and has to be reset by hand.
  static unsigned asked;
  asked = 0;
  arch::host().cpuid = [](uint32_t l, uint32_t s) {
    // The first question about leaf 0x8000001f gets the simulator's answer, letting the bring-up
    // start; later ones get zeros. Other leaves are neither counted nor changed.
    if (l == 0x8000001fu && ++asked > 1) return arch::cpuid_result{0, 0, 0, 0};
    return simhv::current().cpuid(l, s);
  };
  o = run([&] { sev_guest_bringup(page); });
  EXPECT_TRUE(o.halted);
  EXPECT_NE(o.serial.find("SEV-SNP support indicated by CC blob, but not CPUID."), std::string::npos);
}

TEST_F(SevTest, BlobLocations) {
  // A node with address 0 means no blob; so does a node too short for one.
  for (uint32_t length : {4u, 2u}) {
    SetUp();
    sev_processor(0x7);
    blob_make(1);
    // Length 4 comes with address 0, length 2 with a good address that the node is too short to
    // hold.
    blob_node(length == 4 ? 0 : static_cast<uint32_t>(low.address()), length);
    EXPECT_FALSE(run([&] { sev_guest_bringup(page); }).halted);
    EXPECT_EQ(page->confidential_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_table_local.count, 0u);
  }
  // Only the first node of the blob's type counts, whatever the later ones
  // say; nodes of other types before it are passed over.
  const struct {
    const char* name;
    uint32_t first_type;
    bool first_names_blob, second_names_blob;
    bool found;
  } nodes[] = {
      {"first names no blob, second does", bootabi::node_confidential_blob, false, true, false},
      {"first names the blob, second a bad one", bootabi::node_confidential_blob, true, false, true},
      {"another type first", 2, false, true, true},
  };
  for (const auto& c : nodes) {
    SCOPED_TRACE(c.name);
    SetUp();
    sev_processor(0x7);
    blob_make(1);
    // A blob with a wrong magic at low + 0x2000.
    reinterpret_cast<bootabi::confidential_blob*>(low.data() + 0x2000)->magic = 0x12345678;
    // Writes a node into low memory and returns its address, for use as another node's link or as
    // the list head.
    auto node_at = [&](size_t offset, uint32_t type, uint32_t address, uint64_t next) {
      auto* node = reinterpret_cast<bootabi::boot_data_node*>(low.data() + offset);
      node->next_node = next;
      node->node_type = type;
      node->data_length = 4;
      std::memcpy(node->data, &address, 4);
      return reinterpret_cast<uint64_t>(node);
    };
    uint32_t good = static_cast<uint32_t>(low.address()), bad = static_cast<uint32_t>(low.address() + 0x2000);
    // Built first because the first node links to it.
    uint64_t second = node_at(0x3100, bootabi::node_confidential_blob, c.second_names_blob ? good : bad, 0);
    page->header_copy.boot_data_list = node_at(0x3000, c.first_type, c.first_names_blob ? good : 0, second);
    outcome o = run([&] { sev_guest_bringup(page); });
    EXPECT_FALSE(o.halted);
    EXPECT_EQ(page->confidential_blob_address, c.found ? good : 0u);
    EXPECT_EQ(snp_cpuid_table_local.count, c.found ? 1u : 0u);
  }

  // The firmware's configuration table comes first; a blob there at or
  // above 4 GiB cannot be handed on in 32 bits and counts as unusable. The
  // blobs at the 4 GiB line lie in a window of the simulated platform's
  // address translation (nothing is mapped there on the host).
  constexpr uint64_t four_gib = 1ull << 32;
  guarded_memory window(0x2000);
  const struct {
    const char* name;
    uint64_t blob;  // 0: low memory; 1: host memory above 4 GiB
    bool accepted;
  } places[] = {
      {"low memory", 0, true},
      {"its last byte right below 4 GiB", four_gib - sizeof(bootabi::confidential_blob), true},
      {"exactly at 4 GiB", four_gib, false},
      {"host memory above 4 GiB", 1, false},
  };
  for (const auto& c : places) {
    SCOPED_TRACE(c.name);
    SetUp();
    sev_processor(0x7);
    arch::host().window = window.data();
    // The window runs from 0x1000 below the 4 GiB line to 0x1000 above it, so a blob ending right
    // at the line and one starting on it both fall inside.
    arch::host().window_base = four_gib - 0x1000;
    arch::host().window_size = window.size();
    std::memset(window.data(), 0, window.size());
    guarded_memory high(0x2000);
    uint64_t where = c.blob == 0 ? low.address() : c.blob == 1 ? high.address() : c.blob;
    // The row proves nothing unless the host really placed this memory above the line.
    if (c.blob == 1) ASSERT_GE(where, four_gib);
    // Resolves window addresses as well as host addresses, so one path fills the blob in each row.
    auto* b = static_cast<bootabi::confidential_blob*>(arch::physical(where));
    b->magic = bootabi::confidential_blob_magic;
    b->cpuid_page_address = reinterpret_cast<uint64_t>(cpuid_page());
    b->cpuid_page_length = 4096;
    cpuid_page()->count = 2;
    // A node naming a bad blob, which must not be looked at.
    blob_node(static_cast<uint32_t>(low.address() + 0x2000));
    guarded_memory systab(0x1000);
    struct __attribute__((packed)) entry64 {
      uint8_t guid[16];
      uint64_t table;
    } entries[2] = {};
    const uint8_t guid[16] = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                              0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
    std::memcpy(entries[1].guid, guid, 16);
    // The matching entry is the second one; the first stays zero, so the search has to walk the
    // array.
    entries[1].table = where;
    uint32_t count = 2;
    uint64_t array = reinterpret_cast<uint64_t>(entries);
    // The 64-bit system table keeps its entry count at 0x68 and the array's address at 0x70.
    std::memcpy(systab.data() + 0x68, &count, 4);
    std::memcpy(systab.data() + 0x70, &array, 8);
    std::memcpy(page->firmware_info.firmware_kind_tag, "EL64", 4);
    page->firmware_info.system_table_low = static_cast<uint32_t>(systab.address());
    page->firmware_info.system_table_high = static_cast<uint32_t>(systab.address() >> 32);
    outcome o = run([&] { sev_guest_bringup(page); });
    if (c.accepted) {
      EXPECT_FALSE(o.halted);
      EXPECT_EQ(o.terminated, std::nullopt);
      EXPECT_EQ(page->confidential_blob_address, where);
      EXPECT_EQ(snp_cpuid_table_local.count, 2u);
    } else {
      EXPECT_EQ(o.terminated, reason(1, 4));
      EXPECT_EQ(page->confidential_blob_address, 0u);
      EXPECT_EQ(snp_cpuid_table_local.count, 0u);
    }
  }
}

TEST_F(SevTest, UnsupportedFeatures) {
  const struct {
    // Nothing is reported unless bit 2, SNP, is set: 0x13 and the last value lack it. With it, the
    // bits the guest does not support come back: 0x17 gives 0x10, while 0x387 and 0x24007 give 0.
    uint64_t status, want;
  } cases[] = {{0x7, 0}, {0x17, 0x10}, {0x13, 0}, {0x387, 0}, {0x24007, 0}, {0x40007, 0x40000},
               {0x8000000000000007ull, 0x8000000000000000ull}, {0xfffffffffffffffbull, 0}};
  for (const auto& c : cases) EXPECT_EQ(snp_unsupported_features(c.status), c.want) << std::hex << c.status;

  // The check reports them through a GHCB termination exit, or through
  // the MSR protocol when no GHCB exit is possible. The exit carries the
  // protocol version and a usage of 0 like every other, whether the page
  // is made for it or was in use already (with other words in those
  // fields); the hypervisor sees no violation either way.
  const struct {
    const char* name;
    uint16_t version;
    bool page_in_use;
  } exits[] = {{"version 2, first GHCB use", 2, false},
               {"version 2, page in use", 2, true},
               {"version 1: MSR protocol", 1, false}};
  for (const auto& c : exits) {
    SCOPED_TRACE(c.name);
    SetUp();
    sev_processor(0x17);
    // The bring-up is skipped here, so the status, mask and version it would have left are set by
    // hand.
    sev_status_copy = 0x17;
    encryption_mask = mask47;
    ghcb_protocol_version = c.version;
    hv.version_max = 2;
    ghcb_mapped();
    ghcb_private();
    if (c.page_in_use) {
      ASSERT_FALSE(run([] { ASSERT_TRUE(boot_ghcb_page_prepare()); }).halted);
      // Foreign words in a live page; the exit has to overwrite them with the version and a usage
      // of 0.
      current_ghcb->protocol_version = 0xeeee;
      current_ghcb->ghcb_usage = 0xeeeeeeee;
    }
    outcome o = run([] { snp_unsupported_features_check(); });
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(o.terminated, reason(0, 2));
    // With version 2 the hypervisor learns the offending bit, 0x10; the MSR protocol carries just
    // the reason.
    EXPECT_EQ(hv.termination_info, c.version == 2 ? 0x10u : 0u);
    EXPECT_EQ(hv.count("exit 8000fffe 20 10"), c.version == 2 ? 1u : 0u);
    EXPECT_EQ(hv.count("exit "), c.version == 2 ? 1u : 0u);
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
  }
  SetUp();
  sev_status_copy = 0x7;
  EXPECT_FALSE(run([] { snp_unsupported_features_check(); }).halted);
  EXPECT_EQ(hv.log.size(), 0u);
}

TEST_F(SevTest, ExitCallResults) {
  const struct {
    // The low half of info2 holds the vector in bits 0 to 7, the type in bits 8 to 10, the error
    // code flag in bit 11 and the valid flag in bit 31; the high half holds the error code.
    // 0x0000123480000b0d reads as vector 13, type 3, error code 0x1234. In 0x0000123480000306 bit
    // 11 is clear, so the 0x1234 is dropped.
    uint64_t info1, info2;
    vc_result want;
    uint64_t vector, error_code;
  } cases[] = {
      {0, 0, vc_ok, 0, 0},
      {1, 0x80000b0dull, vc_exception, 13, 0},
      {1, 0x0000123480000b0dull, vc_exception, 13, 0x1234},
      {1, 0x0000123480000306ull, vc_exception, 6, 0},  // no error code
      {1, 0x80000b0eull, vc_hypervisor_error, 0, 0},   // vector 14
      {1, 0x80000a0dull, vc_hypervisor_error, 0, 0},   // type 2
      {1, 0x00000b0dull, vc_hypervisor_error, 0, 0},   // not valid
      {3, 0, vc_hypervisor_error, 0, 0},
      {0x100000000ull, 0, vc_ok, 0, 0},                // only the low 32 bits count
  };
  for (const auto& c : cases) {
    SetUp();
    sev_processor(0x3);
    ghcb_protocol_version = 2;
    alignas(4096) static ghcb_page g;
    // Filled with junk and given an empty valid bitmap, so a usage or version field the call fails
    // to write would still read as 0xee bytes.
    std::memset(&g, 0xee, sizeof g);
    g.valid_bitmap[0] = g.valid_bitmap[1] = 0;
    hv.fault.exit_info_1 = c.info1;
    hv.fault.exit_info_2 = c.info2;
    vc_emulation_context ctx = {};
    EXPECT_EQ(ghcb_hypervisor_exit_call(&g, &ctx, 0x6e, 0, 0), c.want) << std::hex << c.info1 << " " << c.info2;
    EXPECT_EQ(ctx.fault_vector, c.vector);
    EXPECT_EQ(ctx.fault_error_code, c.error_code);
    EXPECT_EQ(g.ghcb_usage, 0u);
    EXPECT_EQ(g.protocol_version, 2u);
    EXPECT_EQ(hv.ghcb_msr, reinterpret_cast<uint64_t>(&g));
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
  }
}

TEST_F(SevTest, GhcbPageBounds) {
  uint64_t a = reinterpret_cast<uint64_t>(early_ghcb_page);
  for (uint64_t i = 0; i < 4096; ++i) ASSERT_TRUE(address_in_boot_ghcb_page(a + i));
  EXPECT_FALSE(address_in_boot_ghcb_page(a + 4096));
  EXPECT_FALSE(address_in_boot_ghcb_page(a - 1));
}

TEST_F(SevTest, GhcbPagePrepareAndRelease) {
  // SNP: unencrypted (shared), zeroed, current, registered.
  sev_processor(0x7);
  sev_status_copy = 0x7;
  encryption_mask = mask47;
  ghcb_mapped();
  ghcb_private();
  std::memset(early_ghcb_page, 0xaa, sizeof early_ghcb_page);
  uint64_t a = reinterpret_cast<uint64_t>(early_ghcb_page);
  outcome o = run([] { EXPECT_TRUE(boot_ghcb_page_prepare()); });
  EXPECT_FALSE(o.halted);
  EXPECT_EQ(current_ghcb, reinterpret_cast<ghcb_page*>(early_ghcb_page));
  // Shared means that the encryption bit is gone from the mapping and the frame is no longer
  // assigned to the guest; both have to change.
  EXPECT_EQ(ghcb_entry() & mask47, 0u);
  EXPECT_FALSE(hv.assigned(a));
  EXPECT_EQ(hv.registered_frame, a >> 12);
  for (uint8_t b : early_ghcb_page) ASSERT_EQ(b, 0);
  EXPECT_TRUE(hv.violations.empty());

  // Release: encrypted and private again, then not present.
  hv.processor_cpuid[{0x0, 0}] = {0x10, 0, 0, 0};
  // Bit 30 of ECX is RDRAND, which the release demands before it encrypts the page again.
  hv.processor_cpuid[{0x1, 0}] = {0, 0, 1u << 30, 0};
  o = run([] { boot_ghcb_page_release(); });
  EXPECT_FALSE(o.halted) << o.serial << (o.terminated ? o.terminated->reason_code : 99);
  // The encryption bit is back and the present bit is clear.
  EXPECT_EQ(ghcb_entry() & (mask47 | 1), mask47);
  EXPECT_TRUE(hv.assigned(a));
  EXPECT_TRUE(hv.validated(a));

  // Registration answered with another frame or code.
  for (uint64_t reply : {uint64_t{0x013 | ((a + 0x1000) & ~0xfffull)}, uint64_t{0x012 | a}}) {
    SetUp();
    sev_status_copy = 0x7;
    encryption_mask = mask47;
    ghcb_mapped();
    ghcb_private();
    // The right answer is code 0x013 with the page's own frame; one reply names the next frame,
    // the other echoes the request code 0x012.
    hv.fault.msr_reply[0x012] = reply;
    EXPECT_EQ(run([] { boot_ghcb_page_prepare(); }).terminated, reason(1, 0));
  }

  // SEV-ES without SNP: no registration, no page-state request.
  SetUp();
  sev_status_copy = 0x3;
  encryption_mask = mask47;
  ghcb_mapped();
  EXPECT_TRUE(boot_ghcb_page_prepare());
  EXPECT_EQ(hv.count("msr"), 0u);

  // Not mapped: false. Release without RDRAND halts with its message.
  SetUp();
  sev_status_copy = 0x3;
  encryption_mask = mask47;
  boot_table_pool = {tables.address(), tables.size(), 0};
  // A new, empty top table, so the GHCB page has no mapping.
  live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
  EXPECT_FALSE(boot_ghcb_page_prepare());
  EXPECT_EQ(current_ghcb, nullptr);
  // Set by hand, because the failed prepare left no current page to release.
  current_ghcb = reinterpret_cast<ghcb_page*>(early_ghcb_page);
  o = run([] { boot_ghcb_page_release(); });
  EXPECT_TRUE(o.halted);
  EXPECT_NE(o.serial.find("RDRAND instruction not supported - no trusted source of randomness available"),
            std::string::npos);
  hv.processor_cpuid[{0x0, 0}] = {0x10, 0, 0, 0};
  hv.processor_cpuid[{0x1, 0}] = {0, 0, 1u << 30, 0};
  // Drops the features found before RDRAND was added, so that the second release probes again,
  // gets past that check and fails at the missing mapping.
  features_probed = 0;
  o = run([] { boot_ghcb_page_release(); });
  EXPECT_NE(o.serial.find("Can't map GHCB page encrypted"), std::string::npos);
}

TEST_F(SevTest, MappingSelftest) {
  static uint64_t new_table;
  new_table = 0x77000;
  // Not encrypted: no table switch.
  arch::host().cr3 = 0x1000;
  EXPECT_EQ(cbit_mapping_selftest(new_table), new_table);
  EXPECT_EQ(arch::host().cr3, 0x1000u);

  for (bool wrong_bit : {false, true}) {
    SetUp();
    encryption_mask = mask47;
    sev_status_copy = 1;
    arch::host().cr3 = 0x1000;
    // 0x80 is the global pages bit; switching it off turns 0x1000a0 into 0x100020, the value
    // expected at both CR3 writes.
    arch::host().cr4 = 0x1000a0;
    static bool corrupt;
    // Each CR3 write with the CR4 in force then.
    static std::vector<std::pair<uint64_t, uint64_t>> cr3_writes;
    corrupt = wrong_bit;
    cr3_writes.clear();
    arch::host().on_cr3_write = [](uint64_t v) {
      cr3_writes.push_back({v, arch::host().cr4});
      // Flips bits in the test word as the new tables come in, which gives the self-test the
      // mismatch a wrong encryption bit would cause.
      if (v == new_table && corrupt) cbit_test_word ^= 0x5a5a;  // reads through the wrong key
    };
    outcome o = run([] { EXPECT_EQ(cbit_mapping_selftest(new_table), new_table); });
    EXPECT_EQ(o.halted, wrong_bit);
    EXPECT_EQ(arch::host().stack_unmapped_halt, wrong_bit);
    // Global pages off before the switch and until the old tables are
    // back (so no global entry of the new ones outlives them), then the
    // old CR4.
    EXPECT_EQ(cr3_writes, (std::vector<std::pair<uint64_t, uint64_t>>{{new_table, 0x100020}, {0x1000, 0x100020}}));
    // The old tables and CR4 are back in both cases, even when the self-test halts.
    EXPECT_EQ(arch::host().cr3, 0x1000u);
    EXPECT_EQ(arch::host().cr4, 0x1000a0u);
  }
}

// Under SNP the new tables map the blob and its whole CPUID page, in 2 MiB
// blocks, to themselves; nothing else is added.
TEST_F(SevTest, BlobAndCpuidPageAreIdentityMapped) {
  constexpr uint64_t two_mib = 0x200000;
  // A CPUID page above 4 GiB that crosses a 2 MiB boundary (only its
  // address and length are read here).
  constexpr uint64_t cpuid_at = (1ull << 40) + 0x1ff000, cpuid_length = 0x2000;
  sev_processor(0x7);
  sev_status_copy = 0x7;
  blob_make(1);
  blob()->cpuid_page_address = cpuid_at;
  blob()->cpuid_page_length = cpuid_length;
  page->confidential_blob_address = static_cast<uint32_t>(low.address());
  boot_table_pool = {tables.address(), tables.size(), 0};
  boot_mapping_params = {table_page_take, &boot_table_pool, boot_leaf_flags, 0, boot_table_flags};
  live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
  uint64_t blob_block = low.address() & ~(two_mib - 1);
  // First and last byte of each range to be mapped; the list after it holds the bytes just outside
  // them.
  const uint64_t mapped[] = {blob_block, blob_block + two_mib - 1, (1ull << 40), (1ull << 40) + 2 * two_mib - 1};
  const uint64_t unmapped[] = {blob_block + two_mib, blob_block - 1, (1ull << 40) - 1, (1ull << 40) + 2 * two_mib};
  // Checked beforehand, so that a mapping found later must come from the call.
  for (uint64_t a : mapped) ASSERT_EQ(identity_entry(a), 0u) << hexs(a);
  ASSERT_FALSE(run([] { EXPECT_EQ(sev_map_blob_and_check_cbit(live_top_table), live_top_table); }).halted);
  for (uint64_t a : mapped) {
    uint64_t e = identity_entry(a);
    EXPECT_EQ(e & (pte_present | pte_large), pte_present | pte_large) << hexs(a);
    // The frame equals the address with its low 21 bits cut off, which makes the mapping an
    // identity.
    EXPECT_EQ(e & physical_address_mask & ~(two_mib - 1), a & ~(two_mib - 1)) << hexs(a);
  }
  for (uint64_t a : unmapped) EXPECT_EQ(identity_entry(a), 0u) << hexs(a);

  // Without SNP the tables stay as they were.
  SetUp();
  sev_status_copy = 0x3;
  blob_make(1);
  page->confidential_blob_address = static_cast<uint32_t>(low.address());
  boot_table_pool = {tables.address(), tables.size(), 0};
  boot_mapping_params = {table_page_take, &boot_table_pool, boot_leaf_flags, 0, boot_table_flags};
  live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
  EXPECT_EQ(sev_map_blob_and_check_cbit(live_top_table), live_top_table);
  // One page used, the top table itself: no lower tables were added.
  EXPECT_EQ(boot_table_pool.pool_used, 0x1000u);
}

// With SNP but without a blob nothing is read at address 0.
TEST_F(SevTest, BlobMappingWithoutBlob) {
  sev_status_copy = 0x7;
  page->confidential_blob_address = 0;
  // 0x5000 is only a number here, to be handed back unchanged.
  EXPECT_EQ(sev_map_blob_and_check_cbit(0x5000), 0x5000u);
}

}  // namespace
