// The ppistand module ("8255"), loaded from its module file against the
// kalvar framework layer: attach over option lists, with 8255 models behind
// the ports, and the pairing of every port reservation with its release.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/kalvar/kalvar.h"
#include "platform/kernel/svc.h"
#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::joined;
using module_test::log_text;
using module_test::module_path;

// The ports of one 8255: A, B, C and the control register.
class Ppi8255 : public kernel::ports::Model {
 public:
  // Mapping in the constructor and unmapping in the destructor ties the ports to the object's
  // life, so dropping a model from chips_ is enough to free its range.
  explicit Ppi8255(u16 base) : base_(base) { kernel::ports::map(base, I8255_SIZE, this); }
  ~Ppi8255() override { kernel::ports::unmap(base_); }
  u32 in(u16 port, int size) override {
    EXPECT_EQ(size, 1);
    // The three data ports read back the last byte written, 0 at first. The control register reads
    // 0xff whatever was written, because its words go to the control list instead.
    return port - base_ < 3 ? ports_[port - base_] : 0xff;
  }
  void out(u16 port, int size, u32 value) override {
    EXPECT_EQ(size, 1);
    // Control words are appended, not overwritten, so a second programming of the same chip shows
    // up as a second element.
    if (port - base_ == 3) control.push_back(u8(value));
    else ports_[port - base_] = u8(value);
  }
  std::vector<u8> control;  // every control word written

 private:
  u16 base_;
  u8 ports_[3] = {};
};

class KalvarTest : public module_test::KernelTest {
 protected:
  // The framework goes in after the base set-up and before any load: without its exports the
  // module cannot bind and the load ends in -ENOENT.
  void SetUp() override {
    KernelTest::SetUp();
    kalvar::install();
  }
  // The models go first, while the port layer of the base fixture is still up, and the framework's
  // problems are read before the base class tears down.
  void TearDown() override {
    chips_.clear();
    std::vector<std::string> p = kalvar::problems();
    EXPECT_TRUE(p.empty()) << "framework problems:\n" << joined(p);
    KernelTest::TearDown();
  }
  // Returns null when the load fails. ASSERT_ macros need a function returning void, so the
  // failure here is non-fatal and the callers assert on the pointer themselves.
  kernel::LoadedModule* load() {
    kernel::LoadedModule* mod = nullptr;
    EXPECT_EQ(kernel::load_module_file(module_path("ppistand"), "", &mod), 0) << log_text();
    return mod;
  }
  // Creates the model on first use and hands back the same one afterwards, so its control history
  // grows over several calls.
  Ppi8255& chip(u16 base) {
    auto& c = chips_[base];
    if (!c) c = std::make_unique<Ppi8255>(base);
    return *c;
  }
  // Asks count first, because operator[] on a base without a chip would insert a null pointer that
  // later loops over chips_ would dereference.
  std::vector<u8> control(u16 base) { return chips_.count(base) ? chips_[base]->control : std::vector<u8>{}; }
  // Owns the models, keyed by base. The port layer was given their raw addresses, so an entry must
  // stay as long as its ports are in use.
  std::map<u16, std::unique_ptr<Ppi8255>> chips_;
};

constexpr int kUnused = KALVAR_SUBD_UNUSED, kDio = KALVAR_SUBD_DIO;
// Compared as a whole list, so a chip never programmed and a chip programmed twice both fail.
const std::vector<u8> kProgrammed = {kalvar::kControlAllInput};

TEST_F(KalvarTest, PpistandRegistersItsDriverAndUnregistersOnUnload) {
  kernel::LoadedModule* mod = load();
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(kernel::module_name(mod), "8255");
  EXPECT_TRUE(kalvar::driver_registered("8255"));
  auto* drv = static_cast<kalvar_driver*>(kernel::module_symbol(mod, "dev_8255_driver"));
  ASSERT_NE(drv, nullptr);
  EXPECT_STREQ(drv->driver_name, "8255");
  EXPECT_EQ(drv->module, kernel::module_symbol(mod, "__this_module"));
  // The callbacks must point into the loaded module itself, not at some function of the same name
  // in the test binary.
  EXPECT_TRUE(kernel::module_owns(mod, (void*)drv->attach));
  EXPECT_TRUE(kernel::module_owns(mod, (void*)drv->detach));
  EXPECT_EQ(drv->auto_attach, nullptr);
  EXPECT_EQ(drv->num_names, 0u);
  EXPECT_EQ(drv->board_name, nullptr);
  EXPECT_EQ(drv->offset, 0);
  ASSERT_EQ(kernel::unload_module("8255"), 0);
  EXPECT_FALSE(kalvar::driver_registered("8255"));
  EXPECT_EQ(kalvar::configure("8255", {0x300}), -EINVAL) << "no such driver any more";
}

// Attach over option lists. Every base that gets an 8255 is reserved and
// programmed once; after the device is gone (detached at once when attach
// failed) no port stays reserved but those someone else holds.
TEST_F(KalvarTest, PpistandAttachOverOptionLists) {
  // Bases 0x100, 0x104 and so on up to 0x180, four apart so that no two overlap. bases32 drops the
  // last one and ends at 0x17c.
  std::vector<int> thirty_three;
  for (int i = 0; i < 33; ++i) thirty_three.push_back(0x100 + 4 * i);
  std::vector<int> types32(32, kDio);
  std::vector<unsigned long> bases32(thirty_three.begin(), thirty_three.end() - 1);

  struct Case {
    const char* what;
    std::vector<int> options;
    std::vector<unsigned long> taken;  // held by another owner beforehand
    const char* failing;               // service to fail, with its nth call
    int nth;
    // Serves twice: what configure must return and, when failing is set, the value the injected
    // failure gives. The error must therefore pass through attach unchanged.
    int result;
    std::vector<int> types;                // per subdevice when attach returned
    std::vector<unsigned long> reserved;   // ... and the bases reserved then
    const char* warning;                   // on the device, or null
  };
  // A refused base costs just its own subdevice: attach still returns 0 and goes on, as with 0x308
  // after the taken 0x304. A failed set-up ends attach, so in that case 0x308 stays unused and
  // 0x304 must not be reserved at that point. The option -2 becomes 0xfffffffffffffffe as an
  // unsigned long, which is what the warning prints.
  const Case cases[] = {
      {"two bases", {0x300, 0x304, 0}, {}, nullptr, 0, 0, {kDio, kDio}, {0x300, 0x304}, nullptr},
      {"the list ends at the first 0", {0x300, 0, 0x308}, {}, nullptr, 0, 0, {kDio}, {0x300}, nullptr},
      {"no options", {}, {}, nullptr, 0, -EINVAL, {}, {}, "no devices specified\n"},
      {"first option 0", {0, 0x300}, {}, nullptr, 0, -EINVAL, {}, {}, "no devices specified\n"},
      {"33 bases: the record holds 32", thirty_three, {}, nullptr, 0, 0, types32, bases32, nullptr},
      {"one base taken", {0x300, 0x304, 0x308}, {0x304}, nullptr, 0, 0, {kDio, kUnused, kDio},
       {0x300, 0x308}, "I/O port conflict (0x304,4)\n"},
      {"overlapping bases", {0x300, 0x302}, {}, nullptr, 0, 0, {kDio, kUnused}, {0x300},
       "I/O port conflict (0x302,4)\n"},
      {"a base on the last port of the one before", {0x300, 0x303}, {}, nullptr, 0, 0, {kDio, kUnused},
       {0x300}, "I/O port conflict (0x303,4)\n"},
      {"a base whose last port is the first of the one before", {0x303, 0x300}, {}, nullptr, 0, 0,
       {kDio, kUnused}, {0x303}, "I/O port conflict (0x300,4)\n"},
      {"a base past the last port", {0xfffe, 0x300}, {}, nullptr, 0, 0, {kUnused, kDio}, {0x300},
       "I/O port conflict (0xfffe,4)\n"},
      {"a negative option", {-2, 0x300}, {}, nullptr, 0, 0, {kUnused, kDio}, {0x300},
       "I/O port conflict (0xfffffffffffffffe,4)\n"},
      {"set-up failing on the second base", {0x300, 0x304, 0x308}, {}, "subdev_8255_io_init", 2,
       -ENOMEM, {kDio, kUnused, kUnused}, {0x300}, nullptr},
      {"set-up failing on the first base", {0x300, 0x304}, {}, "subdev_8255_io_init", 1, -EIO,
       {kUnused, kUnused}, {}, nullptr},
      {"allocation failure", {0x300, 0x304}, {}, "kalvar_alloc_subdevices", 1, -ENOMEM, {}, {}, nullptr},
  };
  // Each case starts from a fresh kernel. The reset has to come before the install, since a reset
  // drops the framework's exports.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::reset();
    kalvar::install();
    chips_.clear();
    ASSERT_NE(load(), nullptr);
    // A chip behind every base that does not overlap an earlier one.
    for (int base : c.options) {
      bool overlaps = false;
      // Two ranges of four ports overlap when each starts before the other ends: 0x302 < 0x304 and
      // 0x300 < 0x306 do, while 0x304 < 0x304 fails, so neighbours are allowed.
      for (auto& [b, model] : chips_) overlaps |= base < b + 4 && b < base + 4;
      // Leaves out the terminating 0, negative options and 0xfffe, whose four ports would pass
      // 0xffff. Bases that attach must not touch do get a model, such as 0x308 behind the 0 or the
      // 33rd base 0x180, so that a stray control write is seen.
      if (base > 0 && base < 0xfffc && !overlaps) chip(u16(base));
    }
    std::vector<resource*> others;
    for (unsigned long base : c.taken) others.push_back(kernel::ports::request_region(base, 4, "other"));
    if (c.failing) kernel::inject_failure(c.failing, c.nth, c.result);
    // Drops what loading and preparing logged, so the checks on the log below speak of attach
    // alone.
    kernel::clear_log();

    kalvar_device* dev = nullptr;
    EXPECT_EQ(kalvar::configure("8255", c.options, &dev), c.result);
    // The report keeps the state at the moment attach returned. After a failure the framework has
    // already detached the device, so there is nothing else left to inspect.
    const kalvar::AttachReport& rep = kalvar::last_attach();
    EXPECT_EQ(rep.types, c.types);
    EXPECT_EQ(rep.reserved, c.reserved);
    // Subdevice i belongs to option i even after a refused base, because that base keeps its place
    // as an unused subdevice.
    for (size_t i = 0; i < rep.types.size(); ++i)
      if (rep.types[i] == kDio) EXPECT_EQ(rep.regbases[i], (unsigned long)c.options[i]) << i;
    if (c.warning) {
      ASSERT_FALSE(kernel::log().empty());
      EXPECT_EQ(kernel::log().back().level, 4);
      EXPECT_EQ(kernel::log().back().subject, "kalvar0");
      EXPECT_EQ(kernel::log().back().text, c.warning);
    } else {
      EXPECT_TRUE(kernel::log().empty()) << log_text();
    }
    if (c.types.empty()) EXPECT_EQ(kernel::calls("subdev_8255_io_init"), 0);
    // Programmed exactly where an 8255 was set up; nothing else touched.
    for (auto& [base, model] : chips_) {
      // The expected state comes from the report: a model counts as set up if its base appears
      // there on a digital I/O subdevice.
      bool set_up = false;
      for (size_t i = 0; i < rep.types.size(); ++i)
        set_up |= rep.types[i] == kDio && rep.regbases[i] == base;
      EXPECT_EQ(model->control, set_up ? kProgrammed : std::vector<u8>{}) << std::hex << base;
    }

    // A device that attached holds its ports until unconfigure, so they are checked in between. A
    // failed one must be gone already.
    if (c.result == 0) {
      ASSERT_NE(dev, nullptr);
      for (unsigned long base : c.reserved) EXPECT_TRUE(kernel::ports::region_busy(base, 4)) << base;
      kalvar::unconfigure(dev);
    }
    EXPECT_TRUE(kalvar::devices().empty());
    for (int base : c.options)
      if (base > 0 && std::find(c.taken.begin(), c.taken.end(), (unsigned long)base) == c.taken.end())
        EXPECT_FALSE(kernel::ports::region_busy(base, 1)) << std::hex << base << " still reserved";
    // Released by hand, so that the test's own reservation is not left over when
    // kernel::problems() is read below.
    for (unsigned long base : c.taken) {
      EXPECT_TRUE(kernel::ports::region_busy(base, 4)) << "the other owner's ports stay";
      kernel::svc::__release_region(&kernel::svc::ioport_resource, base, 4);
    }
    ASSERT_EQ(kernel::unload_module("8255"), 0);
    std::vector<std::string> p = kernel::problems();
    EXPECT_TRUE(p.empty()) << joined(p) << log_text();
  }
}

// Unloading the module detaches the devices still configured with it.
TEST_F(KalvarTest, PpistandUnloadDetachesConfiguredDevices) {
  ASSERT_NE(load(), nullptr);
  for (u16 base : {0x300, 0x304, 0x310}) chip(base);
  ASSERT_EQ(kalvar::configure("8255", {0x300, 0x304}), 0);
  ASSERT_EQ(kalvar::configure("8255", {0x310}), 0);
  EXPECT_EQ(kalvar::configure("8255", {0x300}), 0) << "taken: attach still succeeds";
  EXPECT_EQ(kalvar::last_attach().types, std::vector<int>{kUnused});
  // The device that got no ports counts too, and the unload has to detach it with the other two.
  EXPECT_EQ(kalvar::devices().size(), 3u);
  ASSERT_EQ(kernel::unload_module("8255"), 0);
  EXPECT_TRUE(kalvar::devices().empty());
  for (u16 base : {0x300, 0x304, 0x310}) EXPECT_FALSE(kernel::ports::region_busy(base, 4)) << base;
}

// The framework's exports reach the module through the loader like the
// kernel proper's: bound by name, checked against their owners' checksums.
struct Published {
  const char* name;
  const char* owner;
  u32 crc;
};
// Each line of the .def file becomes one record. The checksum is taken over the declaration as
// text, return type, space, name and arguments, so a changed spelling of an argument type gives
// another sum.
const Published kKalvarExports[] = {
#define KALVAR_FUNC(owner, ret, name, args) {#name, #owner, kapi_crc32(#ret " " #name #args)},
#include "modules/api/kalvar_exports.def"
#undef KALVAR_FUNC
};

TEST_F(KalvarTest, PpistandNeedsTheFrameworkExportsWithMatchingChecksums) {
  // The real addresses are kept from before the reset, so the forged export below differs in its
  // checksum alone.
  std::map<std::string, void*> address;
  for (const Published& e : kKalvarExports) {
    address[e.name] = kernel::find_export(e.name);
    EXPECT_NE(address[e.name], nullptr) << e.name;
  }

  // Without the framework the module cannot bind.
  kernel::reset();
  EXPECT_EQ(kernel::load_module_file(module_path("ppistand")), -ENOENT);
  bool unknown = false;
  // rfind with position 0 matches at the start of the text only, which makes this a prefix test.
  for (const auto& r : kernel::log()) unknown |= r.text.rfind("8255: Unknown symbol ", 0) == 0;
  EXPECT_TRUE(unknown) << log_text();
  EXPECT_TRUE(kernel::loaded_modules().empty());

  // An exporter whose checksum disagrees with the module's is refused, and
  // a second exporter of a name does not shadow the first.
  kernel::reset();
  const Published& last = kKalvarExports[std::size(kKalvarExports) - 1];
  // Published before the install, so the wrong checksum holds the name and the framework's own
  // export is the second one, reported as a bug. Flipping one bit guarantees a sum unlike the
  // right one.
  kernel::publish_export(last.name, address[last.name], last.crc ^ 1, last.owner);
  kalvar::install();
  ASSERT_EQ(kernel::bugs().size(), 1u);
  EXPECT_EQ(kernel::bugs()[0], std::string("publish_export: ") + last.name + " is already exported by " + last.owner);
  kernel::publish_export(last.name, address[last.name], last.crc ^ 1, last.owner);  // the same again: no news
  EXPECT_EQ(kernel::bugs().size(), 1u);
  EXPECT_EQ(kernel::load_module_file(module_path("ppistand")), -EINVAL);
  EXPECT_TRUE(kernel::logged(3, std::string("8255: disagrees about version of symbol ") + last.name + "\n"))
      << log_text();
  EXPECT_FALSE(kalvar::driver_registered("8255"));

  // The same module loads once the forged export is gone, which pins the refusal above on the
  // checksum.
  kernel::reset();
  kalvar::install();
  EXPECT_TRUE(kernel::bugs().empty());
  ASSERT_NE(load(), nullptr);
  ASSERT_EQ(kernel::unload_module("8255"), 0);
}

}  // namespace
