// The measurement-log copy: which protocol and format are taken, how long
// the copy is (the last event's size in both formats), the final-events
// count, and the failure paths with their message and no leak.
#include <string.h>

#include <memory>
#include <optional>
#include <vector>

#include "boot/firmware/event_log.h"
#include "boot/firmware/stub_helpers.h"
#include "tests/common/guarded_memory.h"
#include "tests/common/put_bytes.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {

// The header built by agile_log lists the first two and not sm3, so an event naming sm3 has a
// digest whose length cannot be looked up.
constexpr uint16_t sha1 = 4, sha256 = 0xb, sm3 = 0x12;

// A log laid out in one vector; events are appended and their offsets kept.
struct log_builder {
  std::vector<uint8_t> bytes;
  std::vector<size_t> events;

  // The crypto-agile log header in the 1.2 layout.
  void spec_id_header(const std::vector<std::pair<uint16_t, uint16_t>>& algorithms) {
    // start() must run before the first put, because it takes the present end of the log as the
    // event's offset. With two algorithms the data size is 28 + 8 + 1 = 37, and the whole header
    // takes 0x20 + 37 = 69 bytes.
    size_t at = start();
    put<uint32_t>(bytes, at + 0, 0);
    put<uint32_t>(bytes, at + 4, 3);
    // 20 zero digest bytes at +8 come from the resize.
    uint32_t data = 0x3c - 0x20 + 4 * static_cast<uint32_t>(algorithms.size()) + 1;
    put<uint32_t>(bytes, at + 0x1c, data);
    memcpy(grow(at + 0x20, 16), "Spec ID Event03", 16);
    put<uint32_t>(bytes, at + 0x38, static_cast<uint32_t>(algorithms.size()));
    size_t p = at + 0x3c;
    for (auto [id, size] : algorithms) {
      put<uint16_t>(bytes, p, id);
      put<uint16_t>(bytes, p + 2, size);
      p += 4;
    }
    put<uint8_t>(bytes, p, 0);  // no vendor information
  }
  // The fixed part is 0x20 bytes. The digest between +8 and +0x1c is not written and stays zero,
  // so the event's size is 0x20 + data_size.
  void tcg12_event(uint32_t type, uint32_t data_size) {
    size_t at = start();
    put<uint32_t>(bytes, at, 9);
    put<uint32_t>(bytes, at + 4, type);
    put<uint32_t>(bytes, at + 0x1c, data_size);
    for (uint32_t i = 0; i < data_size; ++i) put<uint8_t>(bytes, at + 0x20 + i, 0x40 + i);
  }
  // The digests have no length field, just an id, so a reader needs the header's algorithm list to
  // find the data size behind them. With SHA-1 and SHA-256 the event takes 12 + 22 + 34 + 4 = 72
  // bytes plus its data.
  void agile_event(uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>>& digests,
                   uint32_t data_size) {
    size_t at = start();
    put<uint32_t>(bytes, at, 9);
    put<uint32_t>(bytes, at + 4, type);
    put<uint32_t>(bytes, at + 8, static_cast<uint32_t>(digests.size()));
    size_t p = at + 12;
    for (auto [id, size] : digests) {
      put<uint16_t>(bytes, p, id);
      for (uint16_t i = 0; i < size; ++i) put<uint8_t>(bytes, p + 2 + i, 0x11);
      p += 2 + size;
    }
    put<uint32_t>(bytes, p, data_size);
    for (uint32_t i = 0; i < data_size; ++i) put<uint8_t>(bytes, p + 4 + i, 0x60 + i);
  }
  size_t start() {
    events.push_back(bytes.size());
    return bytes.size();
  }
  // Only ever lengthens the vector, with zero bytes. The returned pointer is good until the next
  // growth, which may move the storage.
  uint8_t* grow(size_t at, size_t n) {
    if (bytes.size() < at + n) bytes.resize(at + n);
    return bytes.data() + at;
  }
};

// A log in guarded memory: nothing past its last byte is readable.
struct placed_log {
  // Owns the pages, so a placed_log has to outlive the copy_tpm_event_log call that reads through
  // its addresses.
  std::unique_ptr<guarded_memory> memory;
  explicit placed_log(const std::vector<uint8_t>& bytes)
      // Below 4 GiB: 32-bit firmware hands out nothing above.
      : memory(std::make_unique<guarded_memory>(bytes.size(), guarded_layout{0, true})) {
    memcpy(memory->data(), bytes.data(), bytes.size());
  }
  uint64_t at(size_t offset) const { return memory->address() + offset; }
};

// What GetEventLog answers for one format.
struct log_answer {
  // The defaults make a format fail, so an empty {} in a row's table means that this format is not
  // offered.
  efi_status status = EFI_UNSUPPORTED;
  uint64_t location = 0;
  uint64_t last = 0;
};

// A TCG2 or CC measurement protocol whose GetEventLog answers from a table.
struct fake_log_protocol {
  // This array must stay the first member: the fake's own address is registered as the protocol,
  // and slot 1 is looked up from there.
  void* members[7] = {};  // both records keep GetEventLog second
  // Indexed by format number: 1 is the 1.2 log, 2 the crypto-agile one. Slot 0 takes requests for
  // formats outside the array and is left failing by the tests here.
  log_answer answers[3];
  std::vector<uint32_t> formats_asked;
};

efiapi efi_status fake_get_event_log(void* self, uint32_t format, efi_physical_address* location,
                                     efi_physical_address* last, uint8_t* truncated) {
  auto* p = static_cast<fake_log_protocol*>(self);
  p->formats_asked.push_back(format);
  const log_answer& a = p->answers[format < 3 ? format : 0];
  *location = a.location;
  *last = a.last;
  *truncated = 0;
  // The outputs are filled in before a failure is returned too, so a caller that looked at the
  // location and not at the status would be caught by the "CC fails" row.
  return a.status;
}

class event_log_test : public stub_test {
 protected:
  // Tests with rows call this again by hand. Assigning a new fake_log_protocol clears slot 1, so
  // the order is reset the fakes, SetUp, then set the answers and offer the protocol.
  void SetUp() override {
    stub_test::SetUp();
    tcg2.members[1] = reinterpret_cast<void*>(&fake_get_event_log);
    cc.members[1] = reinterpret_cast<void*>(&fake_get_event_log);
  }
  void offer_tcg2() { fw->add_protocol(tcg2_protocol_guid, &tcg2); }
  void offer_cc() { fw->add_protocol(cc_measurement_protocol_guid, &cc); }
  // Null when no copy has been installed, which the failure tests rely on.
  const measurement_log_copy* installed() {
    return static_cast<const measurement_log_copy*>(
        find_firmware_config_table(measurement_log_table_guid));
  }
  fake_log_protocol tcg2, cc;
};

// Header with SHA-1 and SHA-256, then events each carrying both digests.
log_builder agile_log(const std::vector<uint32_t>& data_sizes) {
  log_builder b;
  b.spec_id_header({{sha1, 20}, {sha256, 32}});
  // The header is events[0], so the event for data_sizes[i] is events[i + 1].
  for (uint32_t n : data_sizes) b.agile_event(13, {{sha1, 20}, {sha256, 32}}, n);
  return b;
}

}  // namespace

// The firmware tells where the last event starts but not how long it is, so the copy must work out
// the size itself. When it cannot, the copy still succeeds and leaves that event out.
TEST_F(event_log_test, last_event_size_decides_the_copy_length) {
  struct row {
    const char* name;
    log_builder log;
    uint32_t format;
    uint64_t want_last_size;  // 0: the copy ends where the last event starts
  };
  log_builder unknown_algorithm = agile_log({5});
  unknown_algorithm.agile_event(13, {{sha1, 20}, {sm3, 32}}, 10);
  log_builder count_mismatch = agile_log({5});
  count_mismatch.agile_event(13, {{sha1, 20}}, 10);
  log_builder empty_no_action = agile_log({5});
  empty_no_action.agile_event(0, {{sha1, 20}, {sha256, 32}}, 0);
  log_builder bad_signature = agile_log({5, 10});
  // Turns the signature's closing "03" into "04"; the rest of the header stays well formed.
  bad_signature.bytes[0x20 + 14] = '4';
  // A header whose algorithm count runs past its own event: the walk of
  // the last event's digests would follow it far beyond the log.
  log_builder overlong_header = agile_log({5, 10});
  put<uint32_t>(overlong_header.bytes, 0x38, 0x40000000);
  // The event's digest count is raised along with the header's, so that a comparison of the two
  // cannot turn the log away first. At 4 bytes an entry this count makes 2^32, which is 0 in 32
  // bits.
  put<uint32_t>(overlong_header.bytes, overlong_header.events.back() + 8, 0x40000000);
  log_builder tcg12;
  tcg12.tcg12_event(8, 7);
  tcg12.tcg12_event(13, 0x33);
  const row rows[] = {
      {"both digests and 10 bytes", agile_log({5, 10}), 2, 12 + 2 + 20 + 2 + 32 + 4 + 10},
      {"algorithm not in the header", unknown_algorithm, 2, 0},
      {"digest count differs from the header", count_mismatch, 2, 0},
      {"type 0 with no data", empty_no_action, 2, 0},
      {"header without its signature", bad_signature, 2, 0},
      {"header counting more algorithms than it holds", overlong_header, 2, 0},
      {"1.2 log", tcg12, 1, 0x20 + 0x33},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tcg2 = fake_log_protocol{};
    SetUp();
    placed_log placed(r.log.bytes);
    size_t last = r.log.events.back();
    log_answer answer{EFI_SUCCESS, placed.at(0), placed.at(last)};
    tcg2.answers[r.format] = answer;
    offer_tcg2();
    copy_tpm_event_log();

    const measurement_log_copy* copy = installed();
    ASSERT_NE(copy, nullptr);
    // In the first row the header takes 69 bytes and the first event 77, so the last starts at
    // 146; with its 82 bytes the copy is 228 bytes long and its pool block 240.
    uint64_t want = last + r.want_last_size;
    EXPECT_EQ(copy->log_size, want);
    EXPECT_EQ(copy->log_format, r.format);
    EXPECT_EQ(copy->final_events_size, 0u);
    EXPECT_EQ(memcmp(copy->log_bytes, r.log.bytes.data(), want), 0);
    // The bytes just behind the log must be zeros, not leftovers of the pool.
    const uint8_t zeros[3] = {};
    EXPECT_EQ(memcmp(copy->log_bytes + want, zeros, 3), 0);
    // The record is one pool block of exactly log_size + 12 bytes.
    bool found = false;
    for (const auto& [first, a] : fw->allocations())
      if (a.pool && a.pool_block == reinterpret_cast<uint64_t>(copy)) {
        found = true;
        EXPECT_EQ(a.pool_size, want + 12);
        EXPECT_EQ(a.memory_type, EfiLoaderData);
      }
    EXPECT_TRUE(found);
    // The crypto-agile format is asked for first, and 1.2 only after that request has failed.
    std::vector<uint32_t> asked = {2};
    if (r.format == 1) asked.push_back(1);
    EXPECT_EQ(tcg2.formats_asked, asked);
    EXPECT_EQ(fw->console_utf8(), "");
  }
}

// A TCG2 protocol settles the choice: if both its formats fail, CC is not asked even when present.
// On the CC road format 2 alone is requested. None of these endings prints anything.
TEST_F(event_log_test, protocol_choice_and_silent_endings) {
  log_builder b = agile_log({4});
  placed_log placed(b.bytes);
  log_answer good{EFI_SUCCESS, placed.at(0), placed.at(b.events.back())};
  struct row {
    const char* name;
    bool tcg2, cc;
    log_answer tcg2_agile, tcg2_12, cc_agile;
    bool installed;
    uint8_t format;
    std::vector<uint32_t> tcg2_asked, cc_asked;
  };
  // Success with a null location counts as a failure of that format. A null last entry does not:
  // the 1.2 fallback row has one and still installs a copy.
  const row rows[] = {
      {"no protocol", false, false, {}, {}, {}, false, 0, {}, {}},
      {"both TCG2 formats fail: CC not tried", true, true, {}, {}, good, false, 0, {2, 1}, {}},
      {"TCG2 agile with a null location falls back to 1.2", true, false,
       {EFI_SUCCESS, 0, 0}, {EFI_SUCCESS, placed.at(0), 0}, {}, true, 1, {2, 1}, {}},
      {"TCG2 1.2 with a null location", true, false, {}, {EFI_SUCCESS, 0, 0}, {}, false, 0,
       {2, 1}, {}},
      {"CC only", false, true, {}, {}, good, true, 2, {}, {2}},
      {"CC fails", false, true, {}, {}, {EFI_UNSUPPORTED, placed.at(0), 0}, false, 0, {}, {2}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // This also empties formats_asked, which would otherwise carry one row's requests into the
    // next.
    tcg2 = fake_log_protocol{};
    cc = fake_log_protocol{};
    SetUp();
    tcg2.answers[2] = r.tcg2_agile;
    tcg2.answers[1] = r.tcg2_12;
    cc.answers[2] = r.cc_agile;
    if (r.tcg2) offer_tcg2();
    if (r.cc) offer_cc();
    copy_tpm_event_log();
    const measurement_log_copy* copy = installed();
    EXPECT_EQ(copy != nullptr, r.installed);
    if (copy) EXPECT_EQ(copy->log_format, r.format);
    if (!r.installed) EXPECT_EQ(fw->allocations().size(), 0u);
    EXPECT_EQ(tcg2.formats_asked, r.tcg2_asked);
    EXPECT_EQ(cc.formats_asked, r.cc_asked);
    EXPECT_EQ(fw->console_utf8(), "");
  }
}

// A null last entry means a log without events. The copy is installed all the same, as a block of
// 12 bytes with no log in it.
TEST_F(event_log_test, null_last_entry_installs_an_empty_copy) {
  log_builder b = agile_log({4});
  placed_log placed(b.bytes);
  tcg2.answers[2] = {EFI_SUCCESS, placed.at(0), 0};
  offer_tcg2();
  copy_tpm_event_log();
  const measurement_log_copy* copy = installed();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->log_size, 0u);
  EXPECT_EQ(copy->log_format, 2);
  ASSERT_EQ(fw->allocations().size(), 1u);
  EXPECT_EQ(fw->allocations().begin()->second.pool_size, 12u);
}

TEST_F(event_log_test, final_events_are_summed_up_to_the_first_unknown_size) {
  log_builder header = agile_log({4});
  // All rows share this log, because the final-events table has no algorithm list of its own: its
  // digest sizes come from the header here.
  placed_log placed(header.bytes);
  struct row {
    const char* name;
    uint64_t count;
    std::vector<uint32_t> data_sizes;  // each event has both digests
    bool third_unknown;                // the third event names SM3
    uint32_t want;
    bool cc;
  };
  // Size of an event with both digests and no data, 72 bytes. Three events with 1, 2 and 3 data
  // bytes thus sum to 3 * 72 + 6 = 222.
  constexpr uint32_t base = 12 + 2 + 20 + 2 + 32 + 4;
  static uint64_t no_final_events[2] = {1, 0};
  const row rows[] = {
      {"no events", 0, {3}, false, 0, false},
      {"three events", 3, {1, 2, 3}, false, 3 * base + 6, false},
      {"stops at the unknown third", 4, {1, 2, 3, 4}, true, 2 * base + 3, false},
      {"fewer counted than present", 2, {1, 2, 3}, false, 2 * base + 3, false},
      {"count negative as 32 bits", 0x80000001ull, {1}, false, 0, false},
      {"CC's own table", 1, {9}, false, base + 9, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tcg2 = fake_log_protocol{};
    cc = fake_log_protocol{};
    SetUp();
    log_builder finals;
    // The table opens with two 64-bit values, version and event count, so the first event lies at
    // offset 16.
    put<uint64_t>(finals.bytes, 0, 1);
    put<uint64_t>(finals.bytes, 8, r.count);
    for (size_t i = 0; i < r.data_sizes.size(); ++i) {
      // An unsizable third event also hides the fourth, whose start cannot be found, so the sum
      // stays at 2 * 72 + 3 = 147.
      if (r.third_unknown && i == 2)
        finals.agile_event(13, {{sha1, 20}, {sm3, 32}}, r.data_sizes[i]);
      else
        finals.agile_event(13, {{sha1, 20}, {sha256, 32}}, r.data_sizes[i]);
    }
    placed_log table(finals.bytes);
    log_answer good{EFI_SUCCESS, placed.at(0), placed.at(header.events.back())};
    if (r.cc) {
      cc.answers[2] = good;
      offer_cc();
      fw->add_config_table(cc_final_events_table_guid, table.memory->data());
      // TCG2's table (no events) must not be taken on the CC road.
      fw->add_config_table(tcg2_final_events_table_guid, no_final_events);
    } else {
      tcg2.answers[2] = good;
      offer_tcg2();
      fw->add_config_table(tcg2_final_events_table_guid, table.memory->data());
    }
    copy_tpm_event_log();
    const measurement_log_copy* copy = installed();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->final_events_size, r.want);
  }

  // An event whose size would carry the 32-bit sum past its top ends the
  // sum before it, as an unknown size does; the sum never wraps.
  tcg2 = fake_log_protocol{};
  SetUp();
  log_builder finals;
  put<uint64_t>(finals.bytes, 0, 1);
  put<uint64_t>(finals.bytes, 8, 2);
  finals.agile_event(13, {{sha1, 20}, {sha256, 32}}, 1);
  finals.agile_event(13, {{sha1, 20}, {sha256, 32}}, 0);
  // base - 4 is the offset of the data size. The second event then measures 72 + 0xfffffff0 =
  // 0x100000038 bytes; a wrapped sum would add 56 to the first event's 73.
  put<uint32_t>(finals.bytes, finals.events.back() + base - 4, 0xfffffff0);
  placed_log table(finals.bytes);
  tcg2.answers[2] = {EFI_SUCCESS, placed.at(0), placed.at(header.events.back())};
  offer_tcg2();
  fw->add_config_table(tcg2_final_events_table_guid, table.memory->data());
  copy_tpm_event_log();
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->final_events_size, base + 1);
}

TEST_F(event_log_test, a_1_2_log_ignores_the_final_events_table) {
  log_builder b;
  b.tcg12_event(8, 4);
  placed_log placed(b.bytes);
  log_builder finals = agile_log({1});
  placed_log table(finals.bytes);
  // answers[2] keeps its failing default, so the copy falls back to 1.2. The one event is both
  // start and last entry, giving 0x20 + 4 = 0x24 bytes.
  tcg2.answers[1] = {EFI_SUCCESS, placed.at(0), placed.at(0)};
  offer_tcg2();
  fw->add_config_table(tcg2_final_events_table_guid, table.memory->data());
  copy_tpm_event_log();
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(installed()->final_events_size, 0u);
  EXPECT_EQ(installed()->log_size, 0x24u);
}

TEST_F(event_log_test, each_failure_prints_its_message_and_leaves_nothing) {
  const std::string alloc_message = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";
  struct row {
    const char* name;
    service failing;
    bool last_before_start;
    std::string message;
  };
  const row rows[] = {
      {"allocation fails", service::AllocatePool, false, alloc_message},
      {"installation fails", service::InstallConfigurationTable, false, ""},
      {"last entry before the log", service::count, true, alloc_message},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tcg2 = fake_log_protocol{};
    SetUp();
    log_builder b = agile_log({4, 4});
    placed_log placed(b.bytes);
    tcg2.answers[2] = {EFI_SUCCESS, placed.at(r.last_before_start ? b.events[1] : 0),
                       placed.at(r.last_before_start ? 0 : b.events.back())};
    offer_tcg2();
    if (r.failing != service::count) fw->fail_call(r.failing, 1, EFI_OUT_OF_RESOURCES);
    copy_tpm_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw->allocations().size(), 0u);
    EXPECT_FALSE(fw->bad_free);
    EXPECT_EQ(fw->console_utf8(), r.message);
  }
}
