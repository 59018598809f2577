// Option-ROM nodes and the device-properties node: what is accepted, how
// each node is laid out, where it lands in a loader's list, and every
// failure path with its message and no leak.
#include <string.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/firmware/pci_roms.h"
#include "platform/firmware/sim_pci.h"
#include "boot/firmware/stub_state.h"
#include "tests/common/guarded_memory.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace bootabi;
using namespace uefi;
using simfw::service;

namespace {

// Nodes of the page's list, in order.
std::vector<const boot_data_node*> nodes_of(const boot_param_page& page) {
  std::vector<const boot_data_node*> v;
  // The cap of 100 ends the walk on a looping list; a result shorter than that proves a zero link
  // was reached.
  for (uint64_t a = page.header_copy.boot_data_list; a && v.size() < 100;
       a = reinterpret_cast<const boot_data_node*>(a)->next_node)
    v.push_back(reinterpret_cast<const boot_data_node*>(a));
  return v;
}

constexpr efi_status device_error = efi_error_bit | 7;

// Pairs the simulated devices with a zeroed boot parameter page whose list the steps append to.
class pci_roms_test : public stub_test {
 protected:
  void SetUp() override {
    stub_test::SetUp();
    // Rows call SetUp again, and a list head left from the previous row would point at nodes of
    // the replaced firmware.
    memset(&page, 0, sizeof page);
  }
  // Describes a device without attaching it, so a test can still alter it first, for example its
  // RomSize. Segment, device and function are fixed and differ from one another, which exposes
  // swapped fields.
  simfw::pci_device& device(uint16_t vendor, uint16_t devid, size_t rom_size, uint64_t bus = 0) {
    simfw::pci_device& d = devices.emplace_back();
    d.set16(0, vendor);
    d.set16(2, devid);
    d.segment = 1;
    d.bus = bus;
    d.device = 3;
    d.function = 2;
    // The pattern depends on the vendor, so the image of one device cannot pass for another's:
    // byte 1 for vendor 0x8086 is 0x86 + 7 = 0x8d.
    for (size_t i = 0; i < rom_size; ++i) d.rom.push_back(static_cast<uint8_t>(i * 7 + vendor));
    return d;
  }
  void attach_all() {
    // Attaching follows the order of creation, and the tests expect nodes in that same order.
    for (auto& d : devices) simfw::attach_pci_device(*fw, d);
  }
  std::deque<simfw::pci_device> devices;  // stable addresses
  boot_param_page page;
};

}  // namespace

TEST_F(pci_roms_test, each_rom_becomes_a_node_with_its_device_identity) {
  simfw::pci_device& a = device(0x8086, 0x100e, 0x200, 4);
  device(0x1af4, 0x1000, 0);           // no ROM
  // The limit is 16 MiB inclusive: 0x1000000 bytes are accepted and one byte more is passed over
  // without a message.
  simfw::pci_device& c = device(0x1234, 0x1111, 0x1000000);  // largest accepted
  device(0x1234, 0x2222, 0x1000001);   // too large
  simfw::pci_device& e = device(0x5555, 0x6666, 0);
  // A nonzero size with no image behind it must not lead to a node.
  e.io.RomSize = 16;                   // size without an image
  attach_all();
  option_roms_step(&page);

  auto nodes = nodes_of(page);
  ASSERT_EQ(nodes.size(), 2u);
  const simfw::pci_device* want[] = {&a, &c};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto* rom = reinterpret_cast<const pci_rom_node*>(nodes[i]);
    const simfw::pci_device& d = *want[i];
    EXPECT_EQ(rom->node_type, node_pci_rom);
    // The length covers 0x30 bytes of device identity plus the image, but not the 16-byte node
    // header, so a ROM of 0x200 bytes gives 0x230.
    EXPECT_EQ(rom->data_length, d.rom.size() + 0x30);
    EXPECT_EQ(rom->vendor, d.get16(0));
    EXPECT_EQ(rom->devid, d.get16(2));
    EXPECT_EQ(rom->reserved_14, 0u);
    EXPECT_EQ(rom->rom_length, d.rom.size());
    EXPECT_EQ(rom->pci_segment, 1u);
    EXPECT_EQ(rom->pci_bus, d.bus);
    EXPECT_EQ(rom->pci_device, 3u);
    EXPECT_EQ(rom->pci_function, 2u);
    EXPECT_EQ(memcmp(rom->rom_data, d.rom.data(), d.rom.size()), 0);
  }
  // The last node has to end the list.
  EXPECT_EQ(nodes[1]->next_node, 0u);
  // Two nodes stay for the kernel proper; the handle list is freed.
  EXPECT_EQ(held(), (std::vector<std::string>{"pool:2", "pool:2"}));
  EXPECT_FALSE(fw->bad_free);
  EXPECT_EQ(fw->console_utf8(), "");
}

TEST_F(pci_roms_test, nodes_follow_a_loaders_list) {
  // The loader's two nodes, in memory the stub did not allocate.
  uint8_t loader[2][16] = {};
  auto* first = reinterpret_cast<boot_data_node*>(loader[0]);
  auto* second = reinterpret_cast<boot_data_node*>(loader[1]);
  first->node_type = 4;
  // The second node keeps the zero link from the initialiser and is therefore the tail where new
  // nodes belong.
  first->next_node = reinterpret_cast<uint64_t>(second);
  second->node_type = 7;
  page.header_copy.boot_data_list = reinterpret_cast<uint64_t>(first);
  device(0x8086, 0x100e, 8);
  device(0x8086, 0x100f, 8);
  attach_all();
  option_roms_step(&page);
  auto nodes = nodes_of(page);
  ASSERT_EQ(nodes.size(), 4u);
  // Comparing addresses shows that the loader's nodes stay in place and are not replaced by
  // copies.
  EXPECT_EQ(nodes[0], first);
  EXPECT_EQ(nodes[1], second);
  EXPECT_EQ(reinterpret_cast<const pci_rom_node*>(nodes[2])->devid, 0x100e);
  EXPECT_EQ(reinterpret_cast<const pci_rom_node*>(nodes[3])->devid, 0x100f);
}

TEST_F(pci_roms_test, a_looping_loader_list_ends_in_the_new_node) {
  uint8_t loader[2][16] = {};
  auto* first = reinterpret_cast<boot_data_node*>(loader[0]);
  auto* second = reinterpret_cast<boot_data_node*>(loader[1]);
  first->next_node = reinterpret_cast<uint64_t>(second);
  // The link back to the first node closes the loop, so a search for a zero link would run for
  // ever.
  second->next_node = reinterpret_cast<uint64_t>(first);
  page.header_copy.boot_data_list = reinterpret_cast<uint64_t>(first);
  device(0x8086, 0x100e, 8);
  attach_all();
  option_roms_step(&page);  // must end
  auto nodes = nodes_of(page);
  // The number of nodes kept is left open; what matters is that the walk ended before its cap and
  // that the new node comes last.
  ASSERT_LT(nodes.size(), 100u);
  EXPECT_EQ(nodes.back()->node_type, node_pci_rom);
  EXPECT_EQ(nodes.back()->next_node, 0u);
}

TEST_F(pci_roms_test, a_device_that_cannot_be_read_is_skipped_with_its_message) {
  struct row {
    const char* name;
    // Takes both device and firmware, since some failures sit in the device's config space and
    // others in firmware services.
    void (*spoil)(simfw::pci_device&, simfw::firmware&);
    std::string message;
  };
  const row rows[] = {
      {"vendor unreadable", [](simfw::pci_device& d, simfw::firmware&) { d.failing_reads = {0}; },
       "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"device id unreadable",
       [](simfw::pci_device& d, simfw::firmware&) { d.failing_reads = {2}; },
       "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"location unreadable",
       [](simfw::pci_device& d, simfw::firmware&) { d.location_fails = true; }, ""},
      {"node allocation fails",
       // The first pool is the handle list, the second the first ROM node.
       [](simfw::pci_device&, simfw::firmware& fw) {
         fw.fail_call(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
       },
       "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
      {"no protocol behind the handle",
       [](simfw::pci_device&, simfw::firmware& fw) {
         fw.handle_protocols.front().interface = nullptr;
       },
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    devices.clear();
    simfw::pci_device& bad = device(0x1111, 0x2222, 64);
    device(0x3333, 0x4444, 64);
    attach_all();
    // Runs after attaching, because two of the rows change state that belongs to the firmware.
    r.spoil(bad, *fw);
    option_roms_step(&page);
    auto nodes = nodes_of(page);
    // The healthy second device still gets its node, so one failure does not end the loop over the
    // handles.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(reinterpret_cast<const pci_rom_node*>(nodes[0])->vendor, 0x3333);
    // One pool block remains, the good node. A node already allocated for the bad device has to be
    // freed, as does the handle list.
    EXPECT_EQ(held(), std::vector<std::string>{"pool:2"});
    EXPECT_FALSE(fw->bad_free);
    EXPECT_EQ(fw->console_utf8(), r.message);
  }
}

TEST_F(pci_roms_test, handle_list_failures_add_nothing) {
  struct row {
    const char* name;
    bool devices;
    service failing;
    unsigned nth;
    std::string message;
    unsigned overstated = 0;  // handles the list read claims beyond the pool
  };
  const row rows[] = {
      {"no PCI devices", false, service::count, 0, ""},
      {"size query fails", true, service::LocateHandle, 1, ""},
      {"list allocation fails", true, service::AllocatePool, 1,
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
      {"list read fails", true, service::LocateHandle, 2, ""},
      {"list read claims more than the pool holds", true, service::count, 0, "", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    devices.clear();
    if (r.devices) device(0x8086, 0x100e, 8);
    attach_all();
    if (r.failing != service::count) fw->fail_call(r.failing, r.nth, device_error);
    fw->handles_overstated = r.overstated;
    option_roms_step(&page);
    EXPECT_EQ(page.header_copy.boot_data_list, 0u);
    EXPECT_TRUE(fw->allocations().empty());
    EXPECT_FALSE(fw->bad_free);
    EXPECT_EQ(fw->console_utf8(), r.message);
  }
}

// --- device properties --------------------------------------------------------

namespace {

// The Apple device-properties protocol with a scripted series of answers.
struct fake_properties {
  apple_properties_protocol protocol{};
  struct answer {
    efi_status status;
    uint32_t count;
  };
  std::vector<answer> answers;  // one per call after the size query
  // The byte count given to the size query, which passes no buffer.
  uint32_t first_count = 0;
  std::vector<std::pair<bool, uint32_t>> calls;  // buffer given, count given
  // Index of the answer to give next; it stops at the end of the script.
  unsigned next = 0;
};
// The callback ignores its protocol argument and finds its script here, so a test must set this
// before it runs the step.
fake_properties* active_properties = nullptr;

// Past the scripted answers the last one repeats, as a firmware stuck in
// one state would; a caller that never stops is cut off.
efiapi efi_status fake_get_all(apple_properties_protocol*, void* buffer, uint32_t* size) {
  fake_properties& f = *active_properties;
  // Recorded before the answer is chosen, so the limit below counts the size query too.
  f.calls.push_back({buffer != nullptr, *size});
  if (f.calls.size() > 64) throw std::runtime_error("the fetch loop does not end");
  if (buffer == nullptr) {
    *size = f.first_count;
    return EFI_BUFFER_TOO_SMALL;
  }
  // With two answers the indexes used are 0, 1, 1, 1 and so on. With an empty script the unsigned
  // index wraps and at() throws, so a test without answers must not get as far as a fetch.
  fake_properties::answer a = f.answers.at(f.next < f.answers.size() ? f.next++ : f.next - 1);
  // The bytes go only where the buffer is; the count may claim more.
  if (a.status == EFI_SUCCESS)
    for (uint32_t i = 0; i < a.count && i < *size; ++i) static_cast<uint8_t*>(buffer)[i] = 0xa0 ^ i;
  *size = a.count;
  return a.status;
}

}  // namespace

TEST_F(pci_roms_test, device_properties_on_apple_firmware) {
  struct row {
    const char* name;
    std::u16string vendor;
    uint64_t version;
    uint32_t first_count;
    std::vector<fake_properties::answer> answers;
    uint32_t want_length;  // 0: no node
    // A request is the byte count plus the 16-byte node header: 100 bytes need 116, and growing to
    // 150 needs 166.
    std::vector<uint64_t> want_pool_sizes;  // every allocation asked for, in order
    std::string message;
  };
  // The vendor string must match as a whole, so a longer one with the same start is refused. A
  // fetch is retried only when the answer asks for more than before, and the growing script ends
  // after four buffers, of 116, 166, 216 and 266 bytes. A success that claims 150 bytes for a
  // buffer of 100 is rejected, since the node would describe bytes it does not hold.
  const row rows[] = {
      {"blob of 100 bytes", u"Apple", 0x10000, 100, {{EFI_SUCCESS, 100}}, 100, {116}, ""},
      {"grows once: 100 then 150", u"Apple", 0x10000, 100,
       {{EFI_BUFFER_TOO_SMALL, 150}, {EFI_SUCCESS, 150}}, 150, {116, 166}, ""},
      {"vendor that goes on", u"Apple Inc.", 0x10000, 100, {{EFI_SUCCESS, 100}}, 0, {}, ""},
      {"other vendor", u"Simulated Firmware", 0x10000, 100, {{EFI_SUCCESS, 100}}, 0, {}, ""},
      {"other version", u"Apple", 0x10001, 100, {{EFI_SUCCESS, 100}}, 0, {},
       "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"nothing to hand over", u"Apple", 0x10000, 0, {}, 0, {}, ""},
      {"fetch fails otherwise", u"Apple", 0x10000, 100, {{EFI_UNSUPPORTED, 100}}, 0, {116}, ""},
      {"too small again without growing", u"Apple", 0x10000, 100,
       {{EFI_BUFFER_TOO_SMALL, 100}}, 0, {116}, ""},
      {"too small for ever, growing", u"Apple", 0x10000, 100,
       {{EFI_BUFFER_TOO_SMALL, 150}, {EFI_BUFFER_TOO_SMALL, 200}, {EFI_BUFFER_TOO_SMALL, 250},
        {EFI_BUFFER_TOO_SMALL, 300}, {EFI_BUFFER_TOO_SMALL, 350}, {EFI_BUFFER_TOO_SMALL, 400}},
       0, {116, 166, 216, 266}, ""},
      {"success claiming more than the buffer", u"Apple", 0x10000, 100, {{EFI_SUCCESS, 150}}, 0,
       {116}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    fake_properties f;
    f.protocol.Version = r.version;
    f.protocol.GetAllProperties = reinterpret_cast<void*>(&fake_get_all);
    f.first_count = r.first_count;
    f.answers = r.answers;
    active_properties = &f;
    // The revision has the major number in its upper half and the minor in its lower half, here
    // 2.70.
    fw->set_vendor(r.vendor, (2u << 16) | 70);
    fw->add_protocol(apple_properties_protocol_guid, &f.protocol);
    // An eight-byte ROM puts one node in the list first, so the properties node has to be appended
    // behind it and not just stored as the head.
    device(0x8086, 0x100e, 8);
    attach_all();
    option_roms_step(&page);
    device_properties_step(&page);
    devices.clear();

    // Gathers the sizes of the properties requests alone. The ROM node is recognised by its size,
    // 16 + 0x30 + 8 = 0x48, and the handle list by that of a single handle, so no row may ask for
    // a properties buffer of those sizes.
    std::vector<uint64_t> pools;
    for (const simfw::call_record& c : fw->log)
      // Not the one-handle list (a native word) nor the ROM node.
      if (c.called == service::AllocatePool && c.result == EFI_SUCCESS &&
          c.args[1] != (firmware_is_64bit ? 8u : 4u) && c.args[1] != 0x48)
        pools.push_back(c.args[1]);
    EXPECT_EQ(pools, r.want_pool_sizes);
    auto nodes = nodes_of(page);
    // The ROM node is there in every row; a properties node joins it only on success.
    ASSERT_EQ(nodes.size(), r.want_length ? 2u : 1u);
    EXPECT_EQ(nodes[0]->node_type, node_pci_rom);
    if (r.want_length) {
      EXPECT_EQ(nodes[1]->node_type, node_apple_properties);
      EXPECT_EQ(nodes[1]->data_length, r.want_length);
      EXPECT_EQ(nodes[1]->next_node, 0u);
      // The same pattern that the fake wrote. The index stays below 150, so the value fits in a
      // byte.
      for (uint32_t i = 0; i < r.want_length; ++i) ASSERT_EQ(nodes[1]->data[i], 0xa0 ^ i);
    }
    // One block per node: buffers that proved too small or whose fetch failed have been freed.
    EXPECT_EQ(held().size(), nodes.size());
    EXPECT_FALSE(fw->bad_free);
    EXPECT_EQ(fw->console_utf8(), r.message);
    // The fake goes out of scope with this row, so the pointer must not outlive it.
    active_properties = nullptr;
  }
}

TEST_F(pci_roms_test, properties_node_allocation_failure) {
  fake_properties f;
  f.protocol.Version = 0x10000;
  f.protocol.GetAllProperties = reinterpret_cast<void*>(&fake_get_all);
  // A nonzero count gets the step past the size query and on to the allocation. No answers are
  // scripted, because the fetch is not reached.
  f.first_count = 40;
  active_properties = &f;
  fw->set_vendor(u"Apple", 0x20000);
  fw->add_protocol(apple_properties_protocol_guid, &f.protocol);
  // Without devices and without the ROM step there is no handle list, so the first pool request is
  // the properties node itself.
  fw->fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  device_properties_step(&page);
  // The node is linked only once it is complete, so a failed allocation leaves the list head
  // untouched.
  EXPECT_EQ(page.header_copy.boot_data_list, 0u);
  EXPECT_TRUE(fw->allocations().empty());
  EXPECT_EQ(fw->console_utf8(), "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n");
  active_properties = nullptr;
}
