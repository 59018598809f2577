// The initial RAM disk: the Load File 2 road with its measurement, the
// "initrd=" files road, the table that publishes the result, and every
// failure with its message and nothing left behind.
#include <string.h>

#include <string>
#include <vector>

#include "boot/firmware/initrd.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::service;

namespace {

// As the hard limit of a load it excludes no address, since no 64-bit address is larger.
constexpr uint64_t all_ones = ~0ull;
// The message strings carry their "\r\n", because the tests compare the whole console text
// exactly; an extra or missing line fails a case just as a wrong word does.
const std::string lf2_loaded =
    "EFI stub: Loaded initrd from VEMRA_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string lf2_measured = "EFI stub: Measured initrd data into PCR 9\r\n";
const std::string files_loaded = "EFI stub: Loaded initrd from command line option\r\n";
// Takes the status as text, not as a number, so that the expected line doesn't depend on the
// formatting code under test. Error codes have the top bit set: EFI_OUT_OF_RESOURCES, for one, is
// "0x8000000000000009".
std::string load_failed(const char* status) {
  return std::string("EFI stub: ERROR: Failed to load initrd: ") + status + "\r\n";
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // i * 7 alone repeats after 256 bytes; the i >> 9 term shifts each 512-byte block by one more,
  // so neighbouring blocks differ and data copied to a wrong offset shows. With seed 3 the first
  // bytes are 3, 10, 17, and the byte at 512 is 4 instead of 3.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// The first vector comes by value, so the caller's data stays as it is and concat(x, x) doesn't
// insert a vector into itself.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Shared frame of the initrd tests. A test calls boot_volume for a new firmware, puts files,
// offers and failures on it, runs load, and then checks status, console text, published table and
// what is still held. That order matters: boot_volume resets the stub's globals and replaces the
// firmware, so whatever was arranged before it is lost.
class initrd_test : public stub_test {
 protected:
  void SetUp() override {
    stub_test::SetUp();
    // The stub keeps this pointer once it has looked the protocol up. One left over from an
    // earlier firmware would replace the lookup and spoil the count of LocateProtocol calls, so it
    // is cleared before and after each test and for each new firmware.
    device_path_text_protocol = nullptr;
  }
  void TearDown() override {
    device_path_text_protocol = nullptr;
    stub_test::TearDown();
  }
  // A fresh firmware whose image came from a volume holding `files`.
  simfw::firmware::volume* boot_volume(const std::string& options) {
    reset_stub_state();  // a run of the stub leaves its globals behind
    make_firmware();
    device_path_text_protocol = nullptr;
    // The first volume added, so cases can also reach it as volumes[0].
    simfw::firmware::volume* v = fw->add_volume(u"");
    // Names without a device path are opened on the volume the image came from, which is found
    // through this handle.
    fw->loaded_image.DeviceHandle = v;
    set_cmdline(options);
    return v;
  }
  // The default soft limit ends just below 2 GiB and the default hard limit is none at all. Both
  // only guide where the buffer goes; the limit test passes its own pair.
  efi_status load(initrd_table_record** record, uint64_t soft = 0x7fffffff,
                  uint64_t hard = all_ones) {
    return load_initial_ramdisk(fw->stub_record(&fw->loaded_image, loaded_image_protocol_guid), soft, hard, record);
  }
  // The installed table, checked against the record and the bytes.
  void expect_table(initrd_table_record* record, const std::vector<uint8_t>& bytes) {
    // A fatal assertion leaves this helper only; the test that called it goes on with its next
    // statement.
    ASSERT_NE(record, nullptr);
    // The firmware must hold the very record the load handed out, not a second one with equal
    // contents.
    EXPECT_EQ(find_firmware_config_table_for_test(), record);
    EXPECT_EQ(record->size, bytes.size());
    // Checked before the memcmp, so that a wrong base is reported as a failure instead of being
    // read through.
    ASSERT_TRUE(fw->in_arena(record->base, record->size));
    EXPECT_EQ(memcmp(reinterpret_cast<void*>(record->base), bytes.data(), bytes.size()), 0);
  }
  // Walks the system table's current entries and returns the first whose 16 GUID bytes match, or
  // null if there is none. The failure cases rely on that null to show that nothing was published.
  void* find_firmware_config_table_for_test() {
    efi_system_table* st = fw->system_table();
    for (uint64_t i = 0; i < st->NumberOfTableEntries; ++i)
      if (memcmp(&st->ConfigurationTable[i].VendorGuid, &initrd_media_guid, 16) == 0)
        return st->ConfigurationTable[i].VendorTable;
    return nullptr;
  }
};

// --- Load File 2 ---------------------------------------------------------------

struct lf2_case {
  const char* name;
  // A plain function pointer, so the lambdas can't capture; everything a case changes must be
  // reachable from the firmware it is given.
  void (*arrange)(simfw::firmware&);
  efi_status status;
  std::string printed;
  // Whether a table is expected. It also decides whether pages and record must still be held or
  // must all be gone.
  bool table;
  size_t measured;  // events
};

TEST_F(initrd_test, load_file2_road_loads_measures_and_publishes) {
  // 5000 bytes need two pages, (5000 + 4095) / 4096 = 2, which is the last number in "pages:2:2"
  // below.
  const std::vector<uint8_t> data = pattern(5000, 3);
  // LoadFile is called twice, first to ask for the size and then to fill the buffer, so the call
  // number given to fail_call picks the phase. A failure in either phase comes back as
  // EFI_LOAD_ERROR, whatever the provider answered, while refusals by HandleProtocol,
  // AllocatePages, AllocatePool and InstallConfigurationTable keep their own status. The two last
  // cases print the "Loaded" line before the error, because the data is already in place when the
  // table is made.
  const std::vector<lf2_case> cases = {
      {"loaded and measured", [](simfw::firmware& f) { f.offer_tcg2(); }, EFI_SUCCESS,
       lf2_loaded + lf2_measured, true, 1},
      {"no TPM: loaded, silently unmeasured", [](simfw::firmware&) {}, EFI_SUCCESS, lf2_loaded,
       true, 0},
      {"a refused measurement does not fail the load",
       [](simfw::firmware& f) {
         f.offer_tcg2();
         // Only the event is lost: the warning takes the place of the "Measured" line, and the
         // table is still published.
         f.fail_call(service::HashLogExtendEvent, 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_SUCCESS,
       lf2_loaded +
           "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n",
       true, 0},
      {"probe answers success with size 0",
       [](simfw::firmware& f) { f.fail_call(service::LoadFile, 1, EFI_SUCCESS); },
       EFI_LOAD_ERROR, load_failed("0x8000000000000001"), false, 0},
      {"the load itself fails: pages freed",
       [](simfw::firmware& f) { f.fail_call(service::LoadFile, 2, EFI_NOT_FOUND); },
       EFI_LOAD_ERROR, load_failed("0x8000000000000001"), false, 0},
      {"the load answers more than the probe: pages freed",
       [](simfw::firmware& f) { f.load_file2_overstated = 1; },
       EFI_LOAD_ERROR, load_failed("0x8000000000000001"), false, 0},
      {"HandleProtocol fails with its own status",
       [](simfw::firmware& f) { f.fail_call(service::HandleProtocol, 1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, load_failed("0x8000000000000003"), false, 0},
      {"no pages for the data",
       [](simfw::firmware& f) { f.fail_call(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, load_failed("0x8000000000000009"), false, 0},
      {"no pool for the table: pages freed",
       [](simfw::firmware& f) { f.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, lf2_loaded + load_failed("0x8000000000000009"), false, 0},
      {"the table is refused: record and pages freed",
       [](simfw::firmware& f) {
         // By now both the pages and the record exist, so this is the case where two things have
         // to be given back.
         f.fail_call(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, lf2_loaded + load_failed("0x8000000000000009"), false, 0},
  };
  for (const lf2_case& c : cases) {
    SCOPED_TRACE(c.name);
    boot_volume("initrd=never.img");  // the Load File 2 offer wins over files
    fw->offer_load_file2(data);
    // Runs after the offer, so a case can change or break what was just set up.
    c.arrange(*fw);
    initrd_table_record* record = nullptr;
    EXPECT_EQ(load(&record), c.status);
    EXPECT_EQ(fw->console_utf8(), c.printed);
    // Holds for the failing cases too: once a provider is found, its failure ends the load and
    // "never.img" is not tried instead.
    EXPECT_TRUE(fw->opened_files.empty());
    EXPECT_FALSE(fw->bad_free);
    EXPECT_EQ(fw->measurements.size(), c.measured);
    if (c.measured) {
      // The event must cover the whole payload, not just a part or a header of it.
      EXPECT_EQ(fw->measurements[0].data, data);
    }
    if (c.table) {
      expect_table(record, data);
      // Exactly the data pages and the record stay allocated, since the kernel is to read both
      // later; a leftover scratch buffer would show up as a third entry.
      EXPECT_EQ(held(), (std::vector<std::string>{"pages:2:2", "pool:2"}));
    } else {
      EXPECT_EQ(record, nullptr);
      EXPECT_EQ(find_firmware_config_table_for_test(), nullptr);
      EXPECT_TRUE(held().empty());
    }
  }
}

TEST_F(initrd_test, nothing_is_loaded_when_nothing_is_asked_or_offered) {
  // "noinitrd" with a provider: no call at all.
  boot_volume("initrd=a.img");
  // A file and a provider are both on offer, so either road would succeed and the option alone
  // explains why nothing is loaded.
  fw->volumes[0]->files[u"a.img"] = pattern(10, 1);
  fw->offer_load_file2(pattern(100, 1));
  fw->offer_tcg2();
  // Has to follow boot_volume, which resets the stub's globals.
  opt_noinitrd = 1;
  // A non-null start value proves that the load itself writes null when it has nothing to hand
  // out.
  initrd_table_record* record = reinterpret_cast<initrd_table_record*>(1);
  EXPECT_EQ(load(&record), EFI_SUCCESS);
  EXPECT_EQ(record, nullptr);
  // The log records calls to the firmware, so the option must be tested before the first service
  // is used.
  EXPECT_TRUE(fw->log.empty());
  opt_noinitrd = 0;

  // Handover road (no Loaded Image) without a provider: silent success.
  boot_volume("initrd=a.img");
  // Without a Loaded Image there are no load options to read names from, so a.img is not opened
  // although the firmware has it in its options.
  EXPECT_EQ(load_initial_ramdisk(nullptr, 0x7fffffff, all_ones, &record), EFI_SUCCESS);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(fw->console_utf8(), "");
  EXPECT_TRUE(fw->opened_files.empty());

  // No pages of the size the probe asks for (not found): the files road.
  boot_volume("quiet");
  fw->offer_load_file2(pattern(100, 1));
  // EFI_NOT_FOUND is read as "no provider" even when it comes from the allocation, so the load
  // moves on to the files. With only "quiet" in the options that ends in success without a record.
  // EFI_OUT_OF_RESOURCES at the same call is an error, as the test above shows.
  fw->fail_call(service::AllocatePages, 1, EFI_NOT_FOUND);
  EXPECT_EQ(load(&record), EFI_SUCCESS);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(fw->console_utf8(), "");

  // Options without any "initrd=": not ready, which is no failure.
  boot_volume("root=/dev/vda initrd");
  // Set to 1 so that the zeros checked below must have been written by the call.
  uint64_t base = 1, size = 1;
  // Seven units with no terminator; the length passed along is in bytes, 7 * 2 = 14.
  static const char16 prefix[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
  EXPECT_EQ(load_option_files(fw->stub_record(&fw->loaded_image, loaded_image_protocol_guid), prefix, 14, 0x7fffffff, all_ones, &base, &size),
            EFI_NOT_READY);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(load_option_files(fw->stub_record(&fw->loaded_image, loaded_image_protocol_guid), prefix, 14, 0, 0, nullptr, &size),
            EFI_INVALID_PARAMETER);
  // The same options through the outer call: EFI_NOT_READY from the files road turns into success
  // with a null record.
  EXPECT_EQ(load(&record), EFI_SUCCESS);
  EXPECT_EQ(record, nullptr);
  EXPECT_TRUE(held().empty());
}

// --- files named in the load options ---------------------------------------------

struct files_case {
  const char* name;
  std::string options;
  // Names as the volume stores them: backslashes between parts and none in front.
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> files;
  // In the order of the options, with a name listed twice if it is asked for twice.
  std::vector<std::u16string> opened;
  std::vector<uint8_t> want;
};

TEST_F(initrd_test, named_files_are_read_back_to_back_into_one_buffer) {
  // The sizes make page rounding visible: a and b take two pages each on their own, but together
  // they are 11000 bytes and fit in three.
  const auto a = pattern(6000, 1), b = pattern(5000, 2), x = pattern(300, 9);
  const std::u16string long_name(300, u'n');
  // Each case passes only if every item ends where expected, as a name that is one unit too long
  // or too short is not on the volume. The name of 300 letters is stored under its first 255, so
  // an uncut name would not be found.
  const std::vector<files_case> cases = {
      {"two items, back to back", "initrd=\\a.img initrd=b.img",
       {{u"a.img", a}, {u"b.img", b}}, {u"a.img", u"b.img"}, concat(a, b)},
      {"leading slashes of either kind are skipped, / becomes \\",
       "initrd=/boot/x initrd=\\\\boot\\x", {{u"boot\\x", x}}, {u"boot\\x", u"boot\\x"},
       concat(x, x)},
      {"a match inside a longer word counts", "noinitrd=x", {{u"x", x}}, {u"x"}, x},
      {"a newline ends a name, a tab does not", "initrd=x\ninitrd=a\tb",
       {{u"x", x}, {u"a\tb", a}}, {u"x", u"a\tb"}, concat(x, a)},
      {"a name is cut at 255 units", "initrd=" + std::string(300, 'n'),
       {{long_name.substr(0, 255), x}}, {long_name.substr(0, 255)}, x},
      {"an empty file adds nothing", "initrd=e initrd=x", {{u"e", {}}, {u"x", x}},
       {u"e", u"x"}, x},
      {"a prefix with nothing behind it is no item", "initrd=x initrd=", {{u"x", x}}, {u"x"}, x},
  };
  for (const files_case& c : cases) {
    SCOPED_TRACE(c.name);
    simfw::firmware::volume* v = boot_volume(c.options);
    for (const auto& [name, bytes] : c.files) v->files[name] = bytes;
    initrd_table_record* record = nullptr;
    EXPECT_EQ(load(&record), EFI_SUCCESS);
    // The line appears once per load, not once per file.
    EXPECT_EQ(fw->console_utf8(), files_loaded);
    EXPECT_EQ(fw->opened_files, c.opened);
    // Counts handles still open, so each file has to be closed after it is read, the empty one
    // included.
    EXPECT_EQ(fw->open_files, 0);
    EXPECT_TRUE(fw->measurements.empty());
    expect_table(record, c.want);
    // Rounds up to whole pages: 11000 bytes give 15095 / 4096 = 3, and 300 bytes give 1.
    const uint64_t pages = (c.want.size() + 4095) / 4096;
    // One page entry only: when a later file needs a larger buffer, the earlier and smaller one
    // must have been freed.
    EXPECT_EQ(held(), (std::vector<std::string>{"pages:2:" + std::to_string(pages), "pool:2"}));
    EXPECT_FALSE(fw->bad_free);
  }
}

TEST_F(initrd_test, files_are_read_in_chunks_unless_told_otherwise) {
  const uint64_t mib = 0x100000;
  // One byte more than three full chunks, so the last request has to shrink to 1.
  const auto big = pattern(3 * mib + 1, 5);
  for (bool nochunk : {false, true}) {
    SCOPED_TRACE(nochunk ? "nochunk" : "chunked");
    simfw::firmware::volume* v = boot_volume("initrd=big");
    v->files[u"big"] = big;
    // Set after boot_volume, whose reset would otherwise undo it.
    opt_nochunk = nochunk;
    initrd_table_record* record = nullptr;
    EXPECT_EQ(load(&record), EFI_SUCCESS);
    expect_table(record, big);
    // The exact list also shows that reading stops at the known file size, without one more
    // request to find the end.
    const std::vector<uint64_t> want =
        nochunk ? std::vector<uint64_t>{3 * mib + 1} : std::vector<uint64_t>{mib, mib, mib, 1};
    EXPECT_EQ(fw->read_requests, want);
  }
  // The loop ends with the option on; later tests expect it off.
  opt_nochunk = 0;
}

TEST_F(initrd_test, the_buffer_goes_below_the_soft_limit_when_it_can) {
  const auto a = pattern(6000, 1);
  struct limit_case {
    const char* name;
    uint64_t soft, hard;
    efi_status first_refusal;  // of the first AllocatePages, 0 for none
    // Only looked at when the load succeeds.
    bool below_soft;
    unsigned allocations;
    efi_status status;
  };
  // The arenas start at 0x40000000, so 16 MiB of them lie below this limit and the rest above it;
  // both outcomes are possible.
  const uint64_t middle = 0x41000000;  // inside the arena
  // A second attempt, up to the hard limit, needs two things: the first was refused with
  // EFI_OUT_OF_RESOURCES, and the hard limit is above the soft one. The third and fourth case each
  // take away one of the two and expect a single call.
  const std::vector<limit_case> cases = {
      {"room below the soft limit", middle, all_ones, 0, true, 1, EFI_SUCCESS},
      {"no room below it: the hard limit", middle, all_ones, EFI_OUT_OF_RESOURCES, false, 2,
       EFI_SUCCESS},
      {"another refusal is no reason to go higher", middle, all_ones, EFI_NOT_FOUND, false, 1,
       EFI_NOT_FOUND},
      {"soft equal to hard: one attempt", middle, middle, EFI_OUT_OF_RESOURCES, false, 1,
       EFI_OUT_OF_RESOURCES},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    simfw::firmware::volume* v = boot_volume("initrd=a");
    v->files[u"a"] = a;
    if (c.first_refusal) fw->fail_call(service::AllocatePages, 1, c.first_refusal);
    initrd_table_record* record = nullptr;
    EXPECT_EQ(load(&record, c.soft, c.hard), c.status);
    EXPECT_EQ(fw->calls(service::AllocatePages), c.allocations);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(fw->console_utf8(),
                "EFI stub: ERROR: Failed to allocate memory for files\r\n" +
                    load_failed(c.status == EFI_NOT_FOUND ? "0x800000000000000e"
                                                          : "0x8000000000000009"));
      EXPECT_TRUE(held().empty());
      EXPECT_EQ(fw->open_files, 0);
      continue;
    }
    expect_table(record, a);
    // The 6000 bytes occupy two pages, 8192 bytes, and the whole of them counts. With the limit at
    // 0x41000000 the highest base that still fits below it is 0x40ffe000.
    EXPECT_EQ(record->base + 8192 <= c.soft, c.below_soft);
  }
}

// One way for the files road to fail. The closing "Failed to load initrd" line is left out of the
// expected text, because the loop derives it from the status.
struct file_failure_case {
  const char* name;
  void (*arrange)(simfw::firmware&);
  efi_status status;
  std::string printed;  // before "Failed to load initrd"
};

TEST_F(initrd_test, a_failing_file_ends_the_call_and_frees_what_was_loaded) {
  // Most call numbers are chosen to strike at the second file, when the first is already in memory
  // and has to be released. Both files are smaller than a chunk and take one read each, so
  // FileRead call 2 belongs to b.
  const std::vector<file_failure_case> cases = {
      {"missing file", [](simfw::firmware& f) { f.volumes[0]->files.erase(u"b"); },
       EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: b\r\n"},
      {"file info refused",
       [](simfw::firmware& f) { f.fail_call(service::FileGetInfo, 2, EFI_NOT_FOUND); },
       EFI_NOT_FOUND, "EFI stub: ERROR: Failed to get file info\r\n"},
      {"read refused",
       [](simfw::firmware& f) { f.fail_call(service::FileRead, 2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to read file\r\n"},
      {"unsupported ends the files but is no failure of the load",
       [](simfw::firmware& f) { f.fail_call(service::FileRead, 2, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to read file\r\n"},
      {"a read that moves nothing", [](simfw::firmware& f) { f.read_returns_nothing = true; },
       EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
      {"file info that ends before its size field",
       [](simfw::firmware& f) { f.file_info_size = 8; }, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to get file info\r\n"},
      {"no room for the second file",
       [](simfw::firmware& f) {  // below the soft limit, then below the hard one
         // Call 1 made the buffer for a. Calls 2 and 3 are the two attempts for the larger one,
         // and both must fail, or the second would save the load.
         f.fail_call(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
         f.fail_call(service::AllocatePages, 3, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
      {"the image's device has no file system",
       [](simfw::firmware& f) {
         f.loaded_image.DeviceHandle = nullptr;
         // With no Load File 2 provider in this test, the first HandleProtocol call is the one
         // that asks the image's device for its file system.
         f.fail_call(service::HandleProtocol, 1, EFI_NOT_FOUND);
       },
       EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
      {"its volume does not open",
       [](simfw::firmware& f) { f.fail_call(service::OpenVolume, 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to open volume\r\n"},
  };
  for (const file_failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    simfw::firmware::volume* v = boot_volume("initrd=a initrd=b");
    v->files[u"a"] = pattern(6000, 1);
    // Together 9000 bytes, three pages, where a alone had two.
    v->files[u"b"] = pattern(3000, 2);  // needs a larger buffer
    c.arrange(*fw);
    initrd_table_record* record = nullptr;
    const std::string code = c.status == EFI_NOT_FOUND         ? "0x800000000000000e"
                             : c.status == EFI_UNSUPPORTED     ? "0x8000000000000003"
                             : c.status == EFI_LOAD_ERROR      ? "0x8000000000000001"
                                                               : "0x8000000000000009";
    // EFI_UNSUPPORTED from the files road counts as "no initrd this way": the outer call succeeds
    // and prints no closing line. File a was read by then, yet it is dropped with the rest, so the
    // record stays null here too.
    const bool swallowed = c.status == EFI_UNSUPPORTED;
    EXPECT_EQ(load(&record), swallowed ? EFI_SUCCESS : c.status);
    EXPECT_EQ(fw->console_utf8(), c.printed + (swallowed ? "" : load_failed(code.c_str())));
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(find_firmware_config_table_for_test(), nullptr);
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(fw->open_files, 0);
    EXPECT_FALSE(fw->bad_free);
    // Keeps a read that succeeds with zero bytes from being repeated without end; the case for it
    // would otherwise hang or pile up calls.
    EXPECT_LT(fw->calls(service::FileRead), 10u);
  }
}

struct named_volume_case {
  const char* name;
  // The second argument is the volume the device path leads to, for cases that alter the path left
  // over after it.
  void (*arrange)(simfw::firmware&, simfw::firmware::volume* named);
  efi_status status;
  std::string printed;
  bool from_named;  // else from the image's device
};

TEST_F(initrd_test, a_device_path_in_the_name_picks_the_volume) {
  const auto data = pattern(700, 4);
  // If the named volume can't be opened, EFI_UNSUPPORTED leads on to the image's device, and
  // another error ends the load. With no converter protocol the text is not taken as a device path
  // at all, and "HD(2)\d\x.img" is looked up as an ordinary file name.
  const std::vector<named_volume_case> cases = {
      {"the named volume", [](simfw::firmware&, simfw::firmware::volume*) {}, EFI_SUCCESS,
       files_loaded, true},
      {"a volume that cannot open it: the image's device",
       [](simfw::firmware& f, simfw::firmware::volume*) {
         // The first OpenVolume call is for the named volume; the later one, on the image's
         // device, goes through.
         f.fail_call(service::OpenVolume, 1, EFI_UNSUPPORTED);
       },
       EFI_SUCCESS, "EFI stub: ERROR: Failed to open volume\r\n" + files_loaded, false},
      {"a volume that fails otherwise ends the call",
       [](simfw::firmware& f, simfw::firmware::volume*) {
         f.fail_call(service::OpenVolume, 1, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to open volume\r\n" + load_failed("0x8000000000000009"), false},
      {"a node other than a file path",
       [](simfw::firmware&, simfw::firmware::volume* v) {
         // What remains of the path must be a file-path node. The warning prints type and subtype
         // in hexadecimal, so subtype 11 appears as b.
         v->remaining_type = 3;
         v->remaining_subtype = 11;
       },
       EFI_LOAD_ERROR,
       "EFI stub: WARNING: Unexpected device path node type: (3, b)\r\n" +
           load_failed("0x8000000000000001"),
       false},
      {"a file-path node shorter than its header names no file",
       [](simfw::firmware&, simfw::firmware::volume* v) { v->remaining_length = 2; },
       EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to open file: HD(2)/d/x.img\r\n" +
           load_failed("0x8000000000000001"),
       false},
      {"no device-path-from-text: the image's device",
       [](simfw::firmware& f, simfw::firmware::volume*) { f.located_protocols.clear(); },
       EFI_SUCCESS, files_loaded, false},
  };
  for (const named_volume_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two names, so the test can see whether the second one looks the protocol up again.
    simfw::firmware::volume* boot = boot_volume("initrd=HD(2)/d/x.img initrd=HD(2)/y");
    simfw::firmware::volume* named = fw->add_volume(u"HD(2)");
    fw->offer_device_path_text();
    // Same names, different bytes: the contents tell the volumes apart.
    named->files[u"d\\x.img"] = data;
    named->files[u"y"] = pattern(10, 6);
    // The full text with its slashes turned round, as it is opened when no device path is made
    // from it.
    boot->files[u"HD(2)\\d\\x.img"] = pattern(700, 8);
    boot->files[u"HD(2)\\y"] = pattern(10, 9);
    // Where the named volume refuses, its path is looked up on the boot volume.
    boot->files[u"d\\x.img"] = pattern(700, 10);
    boot->files[u"y"] = pattern(10, 11);
    c.arrange(*fw, named);
    initrd_table_record* record = nullptr;
    EXPECT_EQ(load(&record), c.status);
    EXPECT_EQ(fw->console_utf8(), c.printed);
    EXPECT_EQ(fw->open_files, 0);
    EXPECT_FALSE(fw->bad_free);
    if (c.status != EFI_SUCCESS) {
      EXPECT_TRUE(held().empty());
      EXPECT_TRUE(fw->opened_files.empty());
      continue;
    }
    if (c.from_named) {
      expect_table(record, concat(data, pattern(10, 6)));
      // Names taken from a device path keep their leading backslash, unlike names typed in the
      // options, where leading slashes are skipped.
      EXPECT_EQ(fw->opened_files, (std::vector<std::u16string>{u"\\d\\x.img", u"\\y"}));
    } else {
      // 700 + 10 bytes. Both spellings on the boot volume have these sizes, so the sum holds
      // whichever of them was looked up.
      EXPECT_EQ(record->size, 710u);
    }
    // The converted paths are given back; the protocol is looked up once.
    EXPECT_EQ(held().size(), 2u);
    unsigned lookups = 0;
    for (const simfw::call_record& r : fw->log) lookups += r.called == service::LocateProtocol;
    // A protocol that was found is kept for the second name. One that is missing leaves nothing to
    // keep, so each of the two names asks again.
    EXPECT_EQ(lookups, fw->located_protocols.empty() ? 2u : 1u);
  }
}

TEST_F(initrd_test, a_file_path_that_fills_the_name_buffer_keeps_its_terminator) {
  // 256 units without a NUL: the name keeps 255 of them and its terminator.
  const std::u16string path = u"\\" + std::u16string(255, u'n');
  // The 255 units kept are the backslash and 254 letters. The file is stored without the
  // backslash, and only under this length, so a name cut elsewhere would not be found.
  const std::u16string kept = std::u16string(254, u'n');
  boot_volume("initrd=HD(2)x");
  simfw::firmware::volume* named = fw->add_volume(u"HD(2)");
  fw->offer_device_path_text();
  std::vector<uint8_t> body;
  // Splits each unit into two bytes, low byte first: 256 units make the 512 bytes checked below.
  for (char16_t c : path) body.insert(body.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  ASSERT_EQ(body.size(), 512u);
  named->remaining_body = body;
  named->files[kept] = pattern(300, 12);
  initrd_table_record* record = nullptr;
  ASSERT_EQ(load(&record), EFI_SUCCESS);
  expect_table(record, pattern(300, 12));
  EXPECT_EQ(fw->opened_files, std::vector<std::u16string>{u"\\" + kept});
}

// --- the main sequence ---------------------------------------------------------

TEST_F(initrd_test, the_page_carries_the_initrd_or_the_boot_ends) {
  simfw::firmware::volume* v = boot_volume("nokaslr initrd=a");
  const auto a = pattern(9000, 3);
  v->files[u"a"] = a;
  stub_outcome o = run_pe_entry();
  ASSERT_EQ(o.how, stub_outcome::kernel_entered);
  auto* page = reinterpret_cast<bootabi::boot_param_page*>(o.page);
  // The page holds the address in two 32-bit halves in different places. The upper one is widened
  // before the shift, since shifting a 32-bit value by 32 is undefined; halves of 1 and 0x12345000
  // give 0x112345000.
  uint64_t base = page->header_copy.initrd_base_low | uint64_t{page->initrd_base_high} << 32;
  uint64_t size = page->header_copy.initrd_size_low | uint64_t{page->initrd_size_high} << 32;
  EXPECT_EQ(size, a.size());
  ASSERT_TRUE(fw->in_arena(base, size));
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(base), a.data(), a.size()), 0);
  // The end is exclusive, so the last byte lies at 0x7fffffff or below.
  EXPECT_LE(base + size, 0x80000000u);

  // A failure ends the sequence with only the final message after its own.
  v = boot_volume("nokaslr initrd=missing");
  o = run_pe_entry();
  ASSERT_EQ(o.how, stub_outcome::exited);
  EXPECT_EQ(o.status, EFI_NOT_FOUND);
  const std::string tail = "EFI stub: ERROR: Failed to open file: missing\r\n" +
                           load_failed("0x800000000000000e") +
                           "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
  const std::string text = fw->console_utf8();
  // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
  // would throw.
  ASSERT_GE(text.size(), tail.size());
  // Only the end is compared, because the stub may print other messages before it comes to the
  // initrd.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // A handover page's own initrd fields stay when nothing is found.
  reset_stub_state();
  make_firmware();
  bootabi::boot_param_page loader_page{};
  // Stands for an initrd that the boot loader has already placed. The stub finds none of its own
  // on this road and must not overwrite these fields with zeros.
  loader_page.header_copy.initrd_base_low = 0x1234000;
  loader_page.header_copy.initrd_size_low = 0x5000;
  o = run_handover(&loader_page);
  ASSERT_EQ(o.how, stub_outcome::kernel_entered);
  EXPECT_EQ(loader_page.header_copy.initrd_base_low, 0x1234000u);
  EXPECT_EQ(loader_page.header_copy.initrd_size_low, 0x5000u);
}
