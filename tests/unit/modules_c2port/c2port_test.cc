// The C2 port class module, loaded from its module file, with board drivers
// whose line callbacks lead to C2 target models.
#include "modules/c2port/c2port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/c2target/c2target.h"
#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::joined;
using module_test::log_text;
using module_test::module_path;

using RegisterFn = c2port_handle* (*)(const char*, const c2port_line_ops*);
using UnregisterFn = void (*)(c2port_handle*);

// The board is built with the address of the target, so the target is declared first and a Port
// must stay where it was built. The fixture holds each one through a unique_ptr for this reason:
// growing the vector moves the pointers, not the Ports.
struct Port {
  Port(size_t flash_size, u16 block_size, u16 blocks_num)
      : target(flash_size), board(&target, block_size, blocks_num) {}
  c2target::Target target;
  c2target::Board board;
  c2port_handle* handle = nullptr;
  // Valid between a successful registration and remove_port; outside that span the handle is null
  // and this would dereference it.
  device* dev() const { return handle->dev; }
};

// Each test starts with the module loaded and no ports. Ports made through new_board stay in
// ports_ until the fixture is destroyed, even after unregistering, so a target can still be
// inspected once its device is gone.
class C2Port : public module_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(kernel::load_module_file(module_path("core")), 0) << log_text();
    // The functions are looked up by export name because the module is loaded from a file, not
    // linked in. The casts must match the exported signatures, as the compiler cannot check them.
    register_ = reinterpret_cast<RegisterFn>(kernel::find_export("c2port_device_register"));
    unregister_ = reinterpret_cast<UnregisterFn>(kernel::find_export("c2port_device_unregister"));
    ASSERT_TRUE(register_ && unregister_);
  }
  // The order matters: ports go before the module whose code unregisters them, and the class is
  // expected to vanish with the module.
  void TearDown() override {
    for (auto& p : ports_)
      if (p->handle) unregister_(p->handle);
    // Checked after the unregistering above, so a protocol error made while a port is being
    // removed counts too. This gives every test that uses a fixture port a protocol check without
    // asking for it.
    for (auto& p : ports_) EXPECT_EQ(joined(p->target.errors()), "") << "protocol errors";
    // A test may leave the module unloaded, as the failed class creation does, so unloading is
    // tried only if it is still present.
    if (kernel::find_module("core")) EXPECT_EQ(kernel::unload_module("core"), 0);
    EXPECT_EQ(kernel::sysfs::find_class("c2port"), nullptr);
    KernelTest::TearDown();
  }

  // A board with a target of exactly the declared flash, unless given.
  Port* new_board(u16 block_size = 64, u16 blocks_num = 16, size_t flash_size = 0) {
    // The cast widens before multiplying. Two u16 operands would otherwise be promoted to int, and
    // 65535 x 65535 does not fit there.
    if (!flash_size) flash_size = size_t(block_size) * blocks_num;
    ports_.push_back(std::make_unique<Port>(flash_size, block_size, blocks_num));
    return ports_.back().get();
  }
  // A failed registration is recorded as a test failure but still returns the port, with a null
  // handle. TearDown then skips it, while a caller that goes on to use dev() has to check the
  // handle first.
  Port* add_port(const char* name, u16 block_size = 64, u16 blocks_num = 16,
                 size_t flash_size = 0) {
    Port* p = new_board(block_size, blocks_num, flash_size);
    c2port_handle* h = register_(name, p->board.ops());
    EXPECT_FALSE(IS_ERR_OR_NULL(h)) << PTR_ERR(h) << log_text();
    if (!IS_ERR_OR_NULL(h)) p->handle = h;
    return p;
  }
  // Clearing the handle keeps TearDown from unregistering the same port a second time. The Port
  // itself stays in ports_, so its target's frame count and errors remain readable.
  void remove_port(Port* p) {
    unregister_(p->handle);
    p->handle = nullptr;
  }

  // A failure comes back as text, so one string comparison covers both outcomes: a read that
  // returns -16 yields "error -16". Pass result to get the raw byte count or error code instead.
  static std::string read(device* dev, const std::string& attr, ssize_t* result = nullptr) {
    std::string out;
    ssize_t n = kernel::sysfs::read(dev, attr, &out);
    if (result) *result = n;
    return n < 0 ? "error " + std::to_string(n) : out;
  }
  static ssize_t write(device* dev, const std::string& attr, const std::string& text) {
    return kernel::sysfs::write(dev, attr, text);
  }
  // The order is required: flash_access is refused with -EBUSY while access is off. A failed
  // ASSERT here leaves this helper but not the calling test, which carries on.
  static void enable_flash(Port* p) {
    ASSERT_EQ(write(p->dev(), "access", "1"), 1);
    ASSERT_EQ(write(p->dev(), "flash_access", "1"), 1);
  }
  static ssize_t read_flash(Port* p, loff_t offset, size_t count, std::vector<u8>* out = nullptr) {
    std::vector<u8> scratch;
    return kernel::sysfs::read_binary(p->dev(), "flash_data", offset, count, out ? out : &scratch);
  }
  static ssize_t write_flash(Port* p, loff_t offset, const std::vector<u8>& data) {
    return kernel::sysfs::write_binary(p->dev(), "flash_data", offset, data);
  }
  // Byte i is seed + 7i, modulo 256, so pattern(16, 1) runs 1, 8, 15 and so on up to 106. As 7 is
  // odd, the values repeat only after 256 bytes, which makes a shifted or misplaced byte show up
  // in a comparison.
  static std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(seed + i * 7);
    return v;
  }
  // The text must match in full, including the trailing newline. Levels are the kernel's: 3 is an
  // error, 6 is information. Matching the subject as well ties a message to one device.
  static bool logged_on(const std::string& subject, int level, const std::string& text) {
    for (const auto& r : kernel::log())
      if (r.subject == subject && r.level == level && r.text == text) return true;
    return false;
  }

  RegisterFn register_ = nullptr;
  UnregisterFn unregister_ = nullptr;
  std::vector<std::unique_ptr<Port>> ports_;
};

// ---- module and registration ------------------------------------------------------

TEST_F(C2Port, InitCreatesTheClassWithItsAttributeFilesInListOrder) {
  EXPECT_TRUE(kernel::logged(6, "Silicon Labs C2 port support v. 0.51.0\n")) << log_text();
  ASSERT_NE(kernel::sysfs::find_class("c2port"), nullptr);
  // The attributes are listed through a device, so a port is needed before the class's files can
  // be examined.
  Port* p = add_port("board", 32, 8);
  using Info = kernel::sysfs::AttributeInfo;
  // Vectors compare element by element, so a changed order fails as surely as a changed mode. The
  // flash_data size of 256 comes from this port's 32 x 8 bytes.
  std::vector<std::tuple<std::string, umode_t, bool, size_t>> got,
      want = {
          {"name", 0444, false, 0},
          {"flash_blocks_num", 0444, false, 0},
          {"flash_block_size", 0444, false, 0},
          {"flash_size", 0444, false, 0},
          {"access", 0644, false, 0},
          {"reset", 0200, false, 0},
          {"dev_id", 0444, false, 0},
          {"rev_id", 0444, false, 0},
          {"flash_access", 0644, false, 0},
          {"flash_erase", 0200, false, 0},
          {"flash_data", 0644, true, 256},
      };
  for (const Info& a : kernel::sysfs::attributes(p->dev()))
    got.emplace_back(a.name, a.mode, a.binary, a.size);
  EXPECT_EQ(got, want);
}

TEST_F(C2Port, InitFailsCleanlyWhenTheClassCannotBeCreated) {
  // SetUp has already loaded the module; it has to go before a second load can run its init again
  // with the failure in place.
  ASSERT_EQ(kernel::unload_module("core"), 0);
  kernel::clear_log();
  kernel::inject_failure("class_create", 1, -ENOMEM);
  EXPECT_EQ(kernel::load_module_file(module_path("core")), -ENOMEM);
  EXPECT_TRUE(kernel::logged(3, "c2port: failed to allocate class\n")) << log_text();
  // A module whose init failed must not stay listed. TearDown relies on this lookup too, and skips
  // the unload when it gives null.
  EXPECT_EQ(kernel::find_module("core"), nullptr);
}

TEST_F(C2Port, RegistrationRefusesBadInputAndUndoesFailedSteps) {
  // Selects which pointer is made null. kOps and kName replace an argument of the register call,
  // the callback values clear one entry in the board's table, and kNone leaves the input valid for
  // the injected failures.
  enum Null { kNone, kOps, kName, kSetAccess, kSetDataDir, kGetData, kSetData, kSetClock };
  struct {
    const char* what;
    Null null;
    const char* failing;  // injected service failure
    long error;
    long want;
  } cases[] = {
      {"null operations", kOps, nullptr, 0, -EINVAL},
      {"null name", kName, nullptr, 0, -EINVAL},
      {"null set_access", kSetAccess, nullptr, 0, -EINVAL},
      {"null set_data_dir", kSetDataDir, nullptr, 0, -EINVAL},
      {"null get_data", kGetData, nullptr, 0, -EINVAL},
      {"null set_data", kSetData, nullptr, 0, -EINVAL},
      {"null set_clock", kSetClock, nullptr, 0, -EINVAL},
      {"no memory", kNone, "kmalloc", 0, -ENOMEM},
      {"no ID", kNone, "idr_alloc", -ENOSPC, -ENOSPC},
      {"no device", kNone, "device_create", -EEXIST, -EEXIST},
  };
  // The loaded module's class is all there is before and after each case.
  const std::vector<std::string> baseline = kernel::problems();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own board because the switch below damages the callback table. The board
    // is not registered by the helper, so its handle stays null and TearDown leaves it alone.
    Port* p = new_board();
    c2port_line_ops* ops = p->board.mutable_ops();
    switch (c.null) {
      case kSetAccess:
        ops->set_access = nullptr;
        break;
      case kSetDataDir:
        ops->set_data_dir = nullptr;
        break;
      case kGetData:
        ops->get_data = nullptr;
        break;
      case kSetData:
        ops->set_data = nullptr;
        break;
      case kSetClock:
        ops->set_clock = nullptr;
        break;
      default:
        break;
    }
    // The kmalloc case injects 0, which stands for a null allocation; registration has to turn
    // that into -ENOMEM itself. The other two services fail with an error code that must be passed
    // through unchanged.
    if (c.failing) kernel::inject_failure(c.failing, 1, c.error);
    c2port_handle* h =
        register_(c.null == kName ? nullptr : "board", c.null == kOps ? nullptr : ops);
    // An injection that was not used up must not reach the next case or the final registration.
    kernel::clear_failures();
    EXPECT_EQ(PTR_ERR(h), c.want);
    EXPECT_TRUE(kernel::sysfs::class_devices(kernel::sysfs::find_class("c2port")).empty());
    // Refusal has to come before any traffic reaches the target.
    EXPECT_EQ(p->target.frames(), 0);
    EXPECT_EQ(kernel::problems(), baseline);  // ID and memory given back
  }
  // Nothing of the failures stays behind: the next port is the first.
  Port* p = add_port("board");
  // The "no device" case fails after an ID was taken, since the device name contains the ID. Had
  // that ID not been given back, this port would be number 1.
  EXPECT_EQ(p->handle->id, 0);
  EXPECT_STREQ(dev_name(p->dev()), "c2port0");
}

TEST_F(C2Port, RegistrationLogsAndDescribesThePort) {
  struct {
    // 65535 x 65535 is 4294836225: above 2147483647, the largest signed 32-bit value, yet below
    // 4294967295, the largest unsigned one. A total computed or printed as signed would come out
    // negative.
    u16 block_size, blocks_num;
    std::string total;
  } cases[] = {
      {512, 16, "8192"}, {1, 1, "1"}, {65535, 65535, "4294836225"},  // beyond a signed int
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    // Every case uses the name "board" and gets the same device name, so messages of the previous
    // round could satisfy the checks below.
    kernel::clear_log();
    // The target is given 16 bytes whatever the declared geometry. Otherwise the last case would
    // make the model allocate almost 4 GiB. No flash is transferred here, so the mismatch does no
    // harm.
    Port* p = add_port("board", c.block_size, c.blocks_num, 16);
    ASSERT_NE(p->handle, nullptr);
    device* dev = p->dev();
    EXPECT_EQ(read(dev, "name"), "board\n");
    EXPECT_EQ(read(dev, "flash_block_size"), std::to_string(c.block_size) + "\n");
    EXPECT_EQ(read(dev, "flash_blocks_num"), std::to_string(c.blocks_num) + "\n");
    EXPECT_EQ(read(dev, "flash_size"), c.total + "\n");
    EXPECT_EQ(read(dev, "access"), "0\n");
    EXPECT_EQ(read(dev, "flash_access"), "0\n");
    EXPECT_TRUE(logged_on(dev_name(dev), 6, "C2 port board added\n")) << log_text();
    EXPECT_TRUE(logged_on(dev_name(dev), 6,
                          "board flash has " + std::to_string(c.blocks_num) + " blocks x " +
                              std::to_string(c.block_size) + " bytes (" + c.total +
                              " bytes total)\n"))
        << log_text();
    EXPECT_FALSE(p->target.connected());  // lines released at registration
    EXPECT_EQ(dev_get_drvdata(dev), p->handle);
    // The handle keeps the caller's pointer rather than a copy of the table, so the board has to
    // outlive the registration.
    EXPECT_EQ(p->handle->line_ops, p->board.ops());
    remove_port(p);
    // The device name is written out because the handle, and dev() with it, is gone by now. It is
    // c2port0 in each round since the ID is freed every time.
    EXPECT_TRUE(logged_on("c2port0", 6, "C2 port board removed\n")) << log_text();
  }
}

TEST_F(C2Port, IdsAreTheLowestFreeAndReusedAfterUnregistering) {
  Port* a = add_port("a");
  Port* b = add_port("b");
  Port* c = add_port("c");
  EXPECT_EQ(a->handle->id, 0);
  EXPECT_EQ(b->handle->id, 1);
  EXPECT_EQ(c->handle->id, 2);
  // With 1 and 2 still in use, the freed 0 is the lowest ID, so d takes it. Later b and c free 1
  // and 2 while d holds 0, and e gets 1.
  remove_port(a);
  Port* d = add_port("d");
  EXPECT_EQ(d->handle->id, 0);
  EXPECT_STREQ(dev_name(d->dev()), "c2port0");
  remove_port(b);
  remove_port(c);
  Port* e = add_port("e");
  EXPECT_EQ(e->handle->id, 1);
  // Looking the devices up by name shows that a reused ID leads to the new port's data, not to
  // what the former owner left.
  EXPECT_EQ(read(kernel::sysfs::find_device("c2port", "c2port0"), "name"), "d\n");
  EXPECT_EQ(read(kernel::sysfs::find_device("c2port", "c2port1"), "name"), "e\n");
  EXPECT_EQ(kernel::sysfs::find_device("c2port", "c2port2"), nullptr);
}

TEST_F(C2Port, LongNameIsStoredAsItsFirst31Characters) {
  // The string has 26 letters, 10 digits and 4 more letters. Its first 31 characters end in "4",
  // and index 31 of the stored name holds the terminator.
  const std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  Port* p = add_port(name40.c_str());
  EXPECT_EQ(read(p->dev(), "name"), name40.substr(0, 31) + "\n");
  EXPECT_EQ(p->handle->name[31], 0);
  // The log line carries all 40 characters, so it is printed from the caller's string and not from
  // the shortened copy.
  EXPECT_TRUE(logged_on("c2port0", 6, "C2 port " + name40 + " added\n")) << log_text();
}

// Removing one port removes exactly its own device, whichever was first.
TEST_F(C2Port, RemovingOnePortLeavesTheOtherUsable) {
  // Both ports are gone at the end of a round, so the second round gets IDs 0 and 1 again and the
  // expected device names hold for both.
  for (bool remove_second : {true, false}) {
    SCOPED_TRACE(remove_second ? "second removed" : "first removed");
    Port* first = add_port("first");
    Port* second = add_port("second");
    Port* gone = remove_second ? second : first;
    Port* kept = remove_second ? first : second;
    std::string kept_name = remove_second ? "first" : "second";
    std::string kept_dev = remove_second ? "c2port0" : "c2port1";
    remove_port(gone);
    std::vector<device*> devs = kernel::sysfs::class_devices(kernel::sysfs::find_class("c2port"));
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0], kept->dev());
    EXPECT_STREQ(dev_name(devs[0]), kept_dev.c_str());
    EXPECT_EQ(read(kept->dev(), "name"), kept_name + "\n");
    ASSERT_EQ(write(kept->dev(), "access", "1"), 1);
    EXPECT_EQ(read(kept->dev(), "dev_id"), "15\n");
    // The dev_id read went to the kept port's target; the removed one must have seen no frame,
    // which would reveal callbacks or data shared between the two.
    EXPECT_EQ(gone->target.frames(), 0);
    remove_port(kept);
    EXPECT_TRUE(kernel::sysfs::class_devices(kernel::sysfs::find_class("c2port")).empty());
  }
}

// What user space can reach the moment the device appears is complete: the
// name, the callbacks and the mutex; and the lines are not released after
// it has taken them.
TEST_F(C2Port, PortIsCompleteWhenItsDeviceAppears) {
  std::string seen_name;
  ssize_t access_result = 0;
  // The callback runs while registration is still in progress, before add_port has stored a
  // handle. It therefore works on the device it is given and not through dev().
  kernel::sysfs::on_device_added([&](device* dev) {
    seen_name = read(dev, "name");
    access_result = write(dev, "access", "1");
  });
  Port* p = add_port("early");
  // The callback captures local variables by reference, so it is removed before they go out of
  // scope and before another device could trigger it.
  kernel::sysfs::on_device_added(nullptr);
  EXPECT_EQ(seen_name, "early\n");
  EXPECT_EQ(access_result, 1);
  EXPECT_EQ(read(p->dev(), "access"), "1\n");
  // If registration released the lines after creating the device, it would undo the access taken
  // in the callback: the file would still read 1 while the target was disconnected.
  EXPECT_TRUE(p->target.connected());
  EXPECT_EQ(read(p->dev(), "dev_id"), "15\n");
}

// ---- attribute files ------------------------------------------------------------------

TEST_F(C2Port, SwitchesRefuseTextThatIsNotANumber) {
  // The cases share this port and run in order, so each "after" value depends on the cases before
  // it. Refused text must leave the switch as it was.
  Port* p = add_port("board");
  struct {
    const char* attr;
    const char* text;
    ssize_t want;
    const char* after;
  } cases[] = {
      {"access", "abc", -EINVAL, "0\n"},
      {"access", "", -EINVAL, "0\n"},
      {"access", "-", -EINVAL, "0\n"},
      {"flash_access", "abc", -EINVAL, "0\n"},
      {"flash_access", "", -EINVAL, "0\n"},
      {"access", "7\n", 2, "1\n"},
      {"access", " 0", 2, "0\n"},
      {"access", "1", 1, "1\n"},
      {"flash_access", "x1", -EINVAL, "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attr) + "=" + c.text);
    // An accepted write returns the full length of the text, not the number of characters parsed:
    // "7\n" and " 0" both give 2. Any nonzero number is stored as 1, hence the 1 that follows a 7.
    EXPECT_EQ(write(p->dev(), c.attr, c.text), c.want);
    EXPECT_EQ(read(p->dev(), c.attr), c.after);
  }
  // Text that fails to parse is refused before the programming sequence starts, so it must not be
  // reported as a failure of that sequence.
  EXPECT_FALSE(kernel::logged(3, "cannot enable board flash programming\n"));
}

// The target starts with its clock line in an unknown state: the lines may
// be connected only once the clock is driven high.
TEST_F(C2Port, AccessSwitchesTheLines) {
  // This target stands outside ports_, so the error provoked on purpose does not trip the check in
  // TearDown. It proves that the model notices the wrong order, which gives the empty error list
  // further down its meaning.
  c2target::Target undriven(64);
  undriven.set_access(1);
  EXPECT_EQ(undriven.errors(), std::vector<std::string>{"lines connected before the clock was driven"});

  Port* p = add_port("board");
  ASSERT_EQ(write(p->dev(), "access", "1"), 1);
  EXPECT_TRUE(p->target.connected());
  EXPECT_EQ(joined(p->target.errors()), "");
  EXPECT_EQ(p->target.strobes(), 0);  // connecting makes no clock edge
  ASSERT_EQ(write(p->dev(), "access", "0"), 1);
  EXPECT_FALSE(p->target.connected());
  // -16 is -EBUSY, the refusal for a port whose access is off.
  EXPECT_EQ(read(p->dev(), "dev_id"), "error -16");
}

// Which operations need which switches, and which refusals are logged.
TEST_F(C2Port, OperationsNeedTheirSwitches) {
  enum Op { kDevId, kRevId, kReset, kFlashAccessOn, kErase, kRead, kWrite };
  auto run = [&](Port* p, Op op) -> ssize_t {
    ssize_t n = 0;
    switch (op) {
      case kDevId:
        read(p->dev(), "dev_id", &n);
        return n;
      case kRevId:
        read(p->dev(), "rev_id", &n);
        return n;
      case kReset:
        return write(p->dev(), "reset", "1");
      case kFlashAccessOn:
        return write(p->dev(), "flash_access", "1");
      case kErase:
        return write(p->dev(), "flash_erase", "1");
      case kRead:
        return read_flash(p, 0, 16);
      case kWrite:
        return write_flash(p, 0, pattern(16, 1));
    }
    return 0;
  };
  // kAccessAfterReset means that flash access was on and a reset followed. Its rows expect the
  // same refusals as plain kAccess, because the reset takes the chip out of programming mode and
  // the driver has to forget the switch too.
  enum State { kOff, kAccess, kAccessAfterReset, kBoth };
  struct {
    State state;
    Op op;
    ssize_t want;
    const char* logged;  // error log, or null for none
  } cases[] = {
      {kOff, kDevId, -EBUSY, nullptr},
      {kOff, kRevId, -EBUSY, nullptr},
      {kOff, kReset, -EBUSY, nullptr},
      {kOff, kFlashAccessOn, -EBUSY, "cannot enable board flash programming\n"},
      {kOff, kErase, -EBUSY, nullptr},
      {kOff, kRead, -EBUSY, nullptr},
      {kOff, kWrite, -EBUSY, nullptr},
      {kAccess, kDevId, 3, nullptr},  // "15\n"
      {kAccess, kRevId, 2, nullptr},  // "1\n"
      {kAccess, kReset, 1, nullptr},
      {kAccess, kErase, -EBUSY, nullptr},
      {kAccess, kRead, -EBUSY, nullptr},
      {kAccess, kWrite, -EBUSY, nullptr},
      {kAccessAfterReset, kErase, -EBUSY, nullptr},
      {kAccessAfterReset, kRead, -EBUSY, nullptr},
      {kAccessAfterReset, kWrite, -EBUSY, nullptr},
      {kAccessAfterReset, kFlashAccessOn, 1, nullptr},
      {kBoth, kErase, 1, nullptr},
      {kBoth, kRead, 16, nullptr},
      {kBoth, kWrite, 16, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " op " << c.op);
    // A new port per row keeps the switches of one row out of the next. It is removed at the end
    // of the row, so its name is c2port0 each time, as the log check expects.
    Port* p = add_port("board");
    if (c.state != kOff) ASSERT_EQ(write(p->dev(), "access", "1"), 1);
    if (c.state == kBoth || c.state == kAccessAfterReset) {
      ASSERT_EQ(write(p->dev(), "flash_access", "1"), 1);
      ASSERT_TRUE(p->target.programming());
    }
    if (c.state == kAccessAfterReset) {
      int resets = p->target.resets();
      // The content of a write to reset is ignored; 8 is the length of "anything".
      ASSERT_EQ(write(p->dev(), "reset", "anything"), 8);
      EXPECT_EQ(p->target.resets(), resets + 1);
      EXPECT_FALSE(p->target.programming());
      EXPECT_EQ(read(p->dev(), "flash_access"), "0\n");
    }
    // Taken after the switches are set, so that setup messages and frames do not count towards the
    // operation under test.
    kernel::clear_log();
    int frames = p->target.frames();
    EXPECT_EQ(run(p, c.op), c.want);
    if (c.want < 0) EXPECT_EQ(p->target.frames(), frames) << "refused without traffic";
    bool any_error_log = false;
    // Rows with a null message forbid error lines from any subject, not just from this port.
    for (const auto& r : kernel::log()) any_error_log |= r.level == 3;
    if (c.logged)
      EXPECT_TRUE(logged_on("c2port0", 3, c.logged)) << log_text();
    else
      EXPECT_FALSE(any_error_log) << log_text();
    remove_port(p);
  }
}

TEST_F(C2Port, FilesRefuseTheWrongDirection) {
  Port* p = add_port("board");
  for (const char* attr : {"reset", "flash_erase"})
    EXPECT_EQ(read(p->dev(), attr), "error -1") << attr;
  for (const char* attr :
       {"name", "flash_blocks_num", "flash_block_size", "flash_size", "dev_id", "rev_id"})
    EXPECT_EQ(write(p->dev(), attr, "1"), -EPERM) << attr;
}

TEST_F(C2Port, IdentifiersComeFromTheirRegisters) {
  Port* p = add_port("board");
  ASSERT_EQ(write(p->dev(), "access", "1"), 1);
  // Drops whatever connecting put in the trace, so the exact list below covers the two reads
  // alone.
  p->target.clear_trace();
  EXPECT_EQ(read(p->dev(), "dev_id"), "15\n");
  EXPECT_EQ(read(p->dev(), "rev_id"), "1\n");
  // Each read selects a register by address and then reads its data. The trace is in hexadecimal:
  // register 0 answers 0f, which the file shows as 15, and register 1 answers 01.
  EXPECT_EQ(p->target.trace(), (std::vector<std::string>{"AW 00", "DR 0f", "AW 01", "DR 01"}));
}

TEST_F(C2Port, ResetIsOneLongLowPhase) {
  Port* p = add_port("board");
  ASSERT_EQ(write(p->dev(), "access", "1"), 1);
  kernel::clear_lock_events();
  uint64_t before = kernel::now_ns();
  ASSERT_EQ(write(p->dev(), "reset", "1"), 1);
  EXPECT_EQ(p->target.resets(), 1);
  // The long low phase must count as a reset and not as a clock strobe, which would shift a bit
  // into the chip.
  EXPECT_EQ(p->target.strobes(), 0);
  EXPECT_EQ(kernel::now_ns() - before, 26'000u);  // 25 us low, 1 us after
  // The reset runs under the port's mutex.
  std::vector<std::string> locks;
  for (const auto& e : kernel::lock_events()) locks.push_back((e.acquire ? "+" : "-") + e.lock);
  // Exactly one pair: the lock is taken once and given back once.
  EXPECT_EQ(locks, (std::vector<std::string>{"+&c2dev->mutex", "-&c2dev->mutex"}));
}

TEST_F(C2Port, FlashAccessRunsTheProgrammingSequence) {
  Port* p = add_port("board");
  ASSERT_EQ(write(p->dev(), "access", "1"), 1);
  p->target.clear_trace();
  uint64_t before = kernel::now_ns();
  ASSERT_EQ(write(p->dev(), "flash_access", "1"), 1);
  // One address frame selects register 2 and the two data frames write 02 and then 01 to it. The
  // model enters programming mode after this sequence.
  EXPECT_EQ(p->target.trace(), (std::vector<std::string>{"AW 02", "DW 02", "DW 01"}));
  EXPECT_TRUE(p->target.programming());
  // 25,000,000 ns is 25 ms. This is a lower bound, because the frames add their own time to the
  // wait.
  EXPECT_GE(kernel::now_ns() - before, 25'000'000u);
  EXPECT_EQ(read(p->dev(), "flash_access"), "1\n");
  // Switching it off is only the bit.
  p->target.clear_trace();
  ASSERT_EQ(write(p->dev(), "flash_access", "0"), 1);
  // The chip gets no frame when the switch goes off, so the driver's bit alone decides whether
  // flash operations are refused.
  EXPECT_TRUE(p->target.trace().empty());
  EXPECT_EQ(read(p->dev(), "flash_access"), "0\n");
}

// ---- flash -------------------------------------------------------------------------------

TEST_F(C2Port, FlashWriteThenReadBackToTheEndAndPastIt) {
  Port* p = add_port("board", 64, 16);  // 1024 bytes
  enable_flash(p);
  // The wanted length is the smallest of the request, the 128-byte transfer limit and the bytes
  // left. At offset 924 a request for 300 gives 1024 - 924 = 100; at 1023 a request for 2 gives 1.
  struct {
    loff_t offset;
    size_t count;
    ssize_t want;
  } cases[] = {
      {0, 300, 128},                             // one block transfer at most
      {200, 1, 1},      {1024 - 100, 300, 100},  // cut at the end
      {1024 - 1, 2, 1}, {1024, 16, 0},           // at the end: nothing to read
      {5000, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // Programming can only clear bits, so each case starts from erased flash. The expected image
    // can then be built as 0xFF everywhere except for the bytes written.
    ASSERT_EQ(write(p->dev(), "flash_erase", "1"), 1);
    std::vector<u8> data = pattern(c.count, u8(c.offset + 1));
    ssize_t wrote = write_flash(p, c.offset, data);
    std::vector<u8> want(1024, 0xFF);
    if (c.want > 0) {
      ASSERT_EQ(wrote, c.want);
      std::vector<u8> back;
      ASSERT_EQ(read_flash(p, c.offset, c.count, &back), c.want);
      EXPECT_EQ(back, std::vector<u8>(data.begin(), data.begin() + c.want));
      std::copy(data.begin(), data.begin() + c.want, want.begin() + c.offset);
    } else {
      // -27 is -EFBIG.
      EXPECT_EQ(wrote, -27);  // the file's size stops it before the handler
      EXPECT_EQ(read_flash(p, c.offset, c.count), 0);
    }
    EXPECT_EQ(p->target.flash, want);  // exactly the written bytes changed
  }
}

TEST_F(C2Port, FlashTransfersFollowTheCommandSequence) {
  Port* p = add_port("board", 64, 16);
  enable_flash(p);
  // With the simulated delays at zero no status poll is repeated, so the frame list can be
  // compared exactly.
  p->target.faults.busy_polls = 0;
  p->target.faults.wait_lows = 0;
  p->target.clear_trace();
  // The offset goes out as two bytes, high one first: 0x123 becomes 01 and 23 in the lists,
  // followed by the length 02.
  ASSERT_EQ(write_flash(p, 0x123, {0xA1, 0x5A}), 2);
  std::vector<std::string> write_seq = {
      "AW b4", "DW 07", "AR 01", "AR 01", "DR 0d",           // command, accepted
      "DW 01", "AR 00", "DW 23", "AR 00", "DW 02", "AR 01",  // offset and length
      "AR 01", "DR 0d",                                      // accepted
      "DW a1", "AR 00", "DW 5a", "AR 01",                    // the bytes
      "AR 01",                                               // done
  };
  EXPECT_EQ(p->target.trace(), write_seq);
  p->target.clear_trace();
  std::vector<u8> back;
  ASSERT_EQ(read_flash(p, 0x123, 2, &back), 2);
  EXPECT_EQ(back, (std::vector<u8>{0xA1, 0x5A}));
  // The read differs from the write in its command, 06 instead of 07, and in its data phase, where
  // a status poll comes before each byte that is fetched.
  std::vector<std::string> read_seq = {
      "AW b4", "DW 06", "AR 01", "AR 01", "DR 0d", "DW 01", "AR 00", "DW 23", "AR 00",
      "DW 02", "AR 01", "AR 01", "DR 0d", "AR 01", "DR a1", "AR 01", "DR 5a",
  };
  EXPECT_EQ(p->target.trace(), read_seq);
}

TEST_F(C2Port, EraseLeavesEveryByteErased) {
  Port* p = add_port("board", 64, 16);
  enable_flash(p);
  ASSERT_EQ(write_flash(p, 0, pattern(128, 3)), 128);
  // Data at both ends of the flash lets the check below catch an erase that covers just a part of
  // it.
  ASSERT_EQ(write_flash(p, 1024 - 128, pattern(128, 9)), 128);
  // Makes sure there is something to erase; without it the test would also pass if the writes had
  // done nothing.
  ASSERT_NE(p->target.flash[0], 0xFF);
  p->target.clear_trace();
  ASSERT_EQ(write(p->dev(), "flash_erase", "whatever"), 8);
  EXPECT_EQ(p->target.flash, std::vector<u8>(1024, 0xFF));
  std::vector<u8> back;
  ASSERT_EQ(read_flash(p, 1024 - 128, 128, &back), 128);
  EXPECT_EQ(back, std::vector<u8>(128, 0xFF));
  // Flash cells only lose bits until the next erase: a second write ANDs.
  ASSERT_EQ(write_flash(p, 0, {0xF0}), 1);
  // 0xF0 AND 0x3C is 0x30.
  ASSERT_EQ(write_flash(p, 0, {0x3C}), 1);
  ASSERT_EQ(read_flash(p, 0, 1, &back), 1);
  EXPECT_EQ(back, std::vector<u8>{0x30});
}

// The file advertises the last port's size; each port bounds by its own.
TEST_F(C2Port, TwoPortsBoundFlashByTheirOwnSize) {
  Port* small = add_port("small", 64, 4);   // 256 bytes
  Port* large = add_port("large", 64, 32);  // 2048 bytes
  // Both devices show 64 x 32 = 2048 bytes, because the size belongs to the attribute they share
  // and the large port was registered last.
  for (Port* p : {small, large}) {
    std::vector<kernel::sysfs::AttributeInfo> attrs = kernel::sysfs::attributes(p->dev());
    EXPECT_EQ(attrs.back().name, "flash_data");
    EXPECT_EQ(attrs.back().size, 2048u);
  }
  enable_flash(small);
  enable_flash(large);
  kernel::clear_log();
  // The advertised 2048 bytes let offset 256 through to the handler, so the small port's own limit
  // has to stop it: a read ends with 0, a write with -EINVAL. In a single-port test the file size
  // would have stopped the write first, with -EFBIG.
  EXPECT_EQ(read_flash(small, 256, 16), 0);
  EXPECT_EQ(write_flash(small, 256, pattern(16, 1)), -EINVAL);
  EXPECT_TRUE(logged_on("c2port0", 3, "cannot write small flash\n")) << log_text();
  // 256 - 250 leaves 6 bytes. The large port takes all 16 at the same offset, and at 2040 it has
  // 2048 - 2040 = 8 left.
  EXPECT_EQ(write_flash(small, 250, pattern(16, 1)), 6);
  EXPECT_EQ(read_flash(small, 250, 100), 6);
  EXPECT_EQ(write_flash(large, 250, pattern(16, 1)), 16);
  EXPECT_EQ(read_flash(large, 2040, 100), 8);
}

// Two address bytes reach 64 KiB; a larger flash is served up to there only.
TEST_F(C2Port, FlashOffsetsAtOrBeyond64KiBAreRefused) {
  Port* p = add_port("big", 256, 512);  // 128 KiB declared
  enable_flash(p);
  // Cut to 16 bits, 0x10000 + 0x123 would become 0x123 and hit the wrong cells, so such offsets
  // are refused. A transfer that starts below the limit is shortened: from 0x10000 - 64 a request
  // for 128 moves 64.
  struct {
    loff_t offset;
    size_t count;
    ssize_t want;
  } cases[] = {
      {0x10000, 16, -EINVAL}, {0x10000 + 0x123, 16, -EINVAL},
      {0x1FFFF, 1, -EINVAL},  {0x10000 - 64, 128, 64},  // cut at the last address
      {0x10000 - 1, 16, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(write(p->dev(), "flash_erase", "1"), 1);
    // Cleared after the erase, whose frames would otherwise break the check that a refused
    // transfer makes no traffic.
    kernel::clear_log();
    p->target.clear_trace();
    std::vector<u8> data = pattern(c.count, 0x40);
    EXPECT_EQ(write_flash(p, c.offset, data), c.want);
    std::vector<u8> back;
    EXPECT_EQ(read_flash(p, c.offset, c.count, &back), c.want);
    if (c.want < 0) {
      EXPECT_TRUE(p->target.trace().empty()) << "refused without traffic";
      EXPECT_TRUE(logged_on("c2port0", 3, "cannot write big flash\n"));
      EXPECT_TRUE(logged_on("c2port0", 3, "cannot read big flash\n"));
      // Nothing landed at a wrapped address.
      EXPECT_EQ(p->target.flash, std::vector<u8>(0x20000, 0xFF));
    } else {
      EXPECT_EQ(back, std::vector<u8>(data.begin(), data.begin() + c.want));
    }
  }
}

// A zero-length block means 256 bytes to the chip: the handler sends none.
TEST_F(C2Port, EmptyWriteReachesNoChip) {
  Port* p = add_port("board");
  enable_flash(p);
  // The handlers are called directly, so that a zero count reaches them whatever the file layer
  // does with empty transfers.
  const device_class* cls = p->dev()->dev_class;
  bin_attribute* flash_data = cls->dev_groups[0]->bin_attrs[0];
  // The attribute is picked by position; this stops the test if another binary attribute ever
  // takes that place.
  ASSERT_STREQ(flash_data->attr.name, "flash_data");
  p->target.clear_trace();
  char byte = 0;
  EXPECT_EQ(flash_data->write(nullptr, &p->dev()->dir, flash_data, &byte, 0, 0), 0);
  EXPECT_EQ(flash_data->read(nullptr, &p->dev()->dir, flash_data, &byte, 0, 0), 0);
  EXPECT_TRUE(p->target.trace().empty());
}

// ---- chip faults ------------------------------------------------------------------------

TEST_F(C2Port, WaitPhaseGivesUpAfterExactly20Strobes) {
  // The limit lies between the third and the fourth case: after 19 low samples the 20th strobe
  // still finds the line ready, after 20 low samples the attempts are used up.
  struct {
    int lows;
    bool never;
    bool ok;
  } cases[] = {
      {0, false, true}, {1, false, true}, {19, false, true}, {20, false, false}, {0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lows << (c.never ? " never" : ""));
    Port* p = add_port("board");
    ASSERT_EQ(write(p->dev(), "access", "1"), 1);
    p->target.faults.wait_lows = c.lows;
    p->target.faults.wait_never = c.never;
    p->target.clear_trace();
    kernel::clear_log();
    int strobes = p->target.strobes();
    // In the failing cases the strobes add up to 12 + 5 + 20 = 37. At 2 us each that is 74 us, and
    // 20 low samples at 1 us bring it to 94 us, or 94,000 ns.
    uint64_t before = kernel::now_ns();
    ssize_t n;
    std::string text = read(p->dev(), "dev_id", &n);
    if (c.ok) {
      EXPECT_EQ(text, "15\n");
      EXPECT_EQ(p->target.last_wait_strobes(), c.lows + 1);
    } else {
      EXPECT_EQ(n, -EIO);
      EXPECT_EQ(p->target.last_wait_strobes(), 20);
      // Address frame, then start, instruction, length, 20 waits and no stop.
      EXPECT_EQ(p->target.strobes() - strobes, 12 + 5 + 20);
      // The address frame has no wait phase and completes; the data read that follows is cut off
      // and so leaves no entry.
      EXPECT_EQ(p->target.trace(), std::vector<std::string>{"AW 00"});
      EXPECT_TRUE(logged_on("c2port0", 3, "cannot read from board\n")) << log_text();
      // 2 us per strobe, 1 us after each low sample.
      EXPECT_EQ(kernel::now_ns() - before, uint64_t(37 * 2 + 20) * 1000);
    }
    remove_port(p);
  }
}

TEST_F(C2Port, StuckBusyAndWrongAnswersFailTheOperation) {
  // wrong_answer counts the chip's answers: 1 spoils the reply to the command, 2 the reply to the
  // offset and length. When the wait phase does not end, the first data frame already fails, so
  // the status register is not read at all and 0 is expected.
  struct {
    const char* what;
    void (*fault)(c2target::Faults&);
    const char* op;  // "read", "write", "erase"
    ssize_t want;
    int status_reads;  // status reads of the failing operation, or -1
  } cases[] = {
      {"busy stuck, read", [](c2target::Faults& f) { f.busy_stuck = true; }, "read", -EIO, 20},
      {"busy stuck, write", [](c2target::Faults& f) { f.busy_stuck = true; }, "write", -EIO, 20},
      {"busy stuck, erase", [](c2target::Faults& f) { f.busy_stuck = true; }, "erase", -EIO, 20},
      {"command refused, read", [](c2target::Faults& f) { f.wrong_answer = 1; }, "read", -EBUSY,
       -1},
      {"command refused, write", [](c2target::Faults& f) { f.wrong_answer = 1; }, "write", -EBUSY,
       -1},
      {"command refused, erase", [](c2target::Faults& f) { f.wrong_answer = 1; }, "erase", -EBUSY,
       -1},
      {"block refused, read", [](c2target::Faults& f) { f.wrong_answer = 2; }, "read", -EBUSY, -1},
      {"block refused, write", [](c2target::Faults& f) { f.wrong_answer = 2; }, "write", -EBUSY,
       -1},
      {"wait never ends, write", [](c2target::Faults& f) { f.wait_never = true; }, "write", -EIO,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Port* p = add_port("board");
    enable_flash(p);
    // 0x11 reveals a change in either direction: a write of 0x00 that got through would clear it,
    // and an erase would turn it into 0xFF.
    ASSERT_EQ(write_flash(p, 0, {0x11}), 1);
    // Set after enable_flash and the first write, which need a chip that works.
    c.fault(p->target.faults);
    kernel::clear_log();
    int status_reads = p->target.status_reads();
    std::string op = c.op;
    ssize_t got = op == "read"    ? read_flash(p, 0, 8)
                  : op == "write" ? write_flash(p, 0, {0x00})
                                  : write(p->dev(), "flash_erase", "1");
    EXPECT_EQ(got, c.want);
    if (c.status_reads >= 0) EXPECT_EQ(p->target.status_reads() - status_reads, c.status_reads);
    EXPECT_TRUE(logged_on("c2port0", 3, "cannot " + op + " board flash\n")) << log_text();
    EXPECT_EQ(p->target.flash[0], 0x11) << "flash unchanged";
    remove_port(p);
  }
}

// A failed programming sequence is reported; the bit stays as it was set.
TEST_F(C2Port, FlashAccessFailureIsReported) {
  Port* p = add_port("board");
  ASSERT_EQ(write(p->dev(), "access", "1"), 1);
  // Set once the lines are connected, so the failure hits the programming sequence and not the
  // access switch.
  p->target.faults.wait_never = true;
  EXPECT_EQ(write(p->dev(), "flash_access", "1"), -EIO);
  EXPECT_TRUE(logged_on("c2port0", 3, "cannot enable board flash programming\n")) << log_text();
  EXPECT_FALSE(p->target.programming());
  // The file reports the driver's bit and not the chip's state: it reads 1 here although the
  // target did not enter programming mode.
  EXPECT_EQ(read(p->dev(), "flash_access"), "1\n");
}

// ---- concurrency --------------------------------------------------------------------------

// Frames of two processors on one port never interleave.
TEST_F(C2Port, PortMutexSerialisesTraffic) {
  // A dev_id read selects another register than a flash read does. If its address frame slipped in
  // between the frames of a flash read, the following data would come from the wrong register, and
  // both the results and the target's error list could show it.
  Port* p = add_port("board", 64, 16);
  enable_flash(p);
  ASSERT_EQ(write_flash(p, 0, pattern(64, 5)), 64);
  // One vector per processor, so the workers share the port but not their result lists.
  std::vector<std::string> results[2];
  auto work = [&](int cpu) {
    // cpu is copied because it is a parameter of the outer lambda and is gone once that returns.
    // The references point to locals of the test, which are still alive while the workers run.
    return [&, cpu] {
      for (int i = 0; i < 10; ++i) {
        if (cpu == 0) {
          results[0].push_back(read(p->dev(), "dev_id"));
        } else {
          std::vector<u8> back;
          ssize_t n = read_flash(p, 0, 64, &back);
          results[1].push_back(n == 64 && back == pattern(64, 5) ? "ok" : "bad");
        }
      }
    };
  };
  kernel::run_on_cpus({{0, work(0)}, {1, work(1)}});
  EXPECT_EQ(results[0], std::vector<std::string>(10, "15\n"));
  EXPECT_EQ(results[1], std::vector<std::string>(10, "ok"));
}

}  // namespace
