// The dummy module, loaded from its module file through the loader.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::KernelTest;
using module_test::log_text;
using module_test::module_path;

// Compared for equality against features, but only as a subset of hw_features and hw_enc_features,
// so further bits may be set in those two.
constexpr u64 kDummyFeatures = 0x64FDD1069ull;

// Gives back the loader's result, 0 or a negative error, which the tests compare directly. Empty
// params leave numdummies at its default, so one device appears.
int load_dummy(const std::string& params = "") {
  return kernel::load_module_file(module_path("dummy"), params);
}

// Keeps the order of the kernel's device list, and the tests compare it as a vector, so they check
// creation order as well as the names.
std::vector<std::string> device_names() {
  std::vector<std::string> out;
  for (net_device* d : kernel::net::devices()) out.push_back(d->name);
  return out;
}

// Every dummy device gets this set-up, whoever creates it.
void expect_dummy_setup(net_device* dev) {
  // Callers run this in loops, so the trace says which device a failure belongs to.
  SCOPED_TRACE(dev->name);
  EXPECT_EQ(dev->type, ARPHRD_ETHER);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(dev->min_mtu, 0u);
  EXPECT_EQ(dev->max_mtu, 0u);
  // Both bits of the mask must be set; comparing with the mask, not just testing for non-zero,
  // rejects a device that has only one of them.
  EXPECT_EQ(dev->priv_flags & 0x88000ull, 0x88000ull);
  EXPECT_TRUE(dev->flags & IFF_NOARP);
  EXPECT_FALSE(dev->flags & IFF_MULTICAST);
  EXPECT_TRUE(dev->flags & IFF_BROADCAST);
  EXPECT_TRUE(dev->needs_free_netdev);
  EXPECT_EQ(dev->features, kDummyFeatures);
  EXPECT_EQ(dev->hw_features & kDummyFeatures, kDummyFeatures);
  EXPECT_EQ(dev->hw_enc_features & kDummyFeatures, kDummyFeatures);
  EXPECT_EQ(dev->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
  EXPECT_NE(dev->lstats, nullptr);
  EXPECT_NE(dev->qdisc_tx_busylock, nullptr);
  // A failing ASSERT leaves only this helper, before the null table is read; the calling test goes
  // on.
  ASSERT_NE(dev->netdev_ops, nullptr);
  const netdev_op_table* ops = dev->netdev_ops;
  // Comparing with the exported address proves that the table points at the kernel's own function
  // and not at a copy inside the module.
  EXPECT_EQ((void*)ops->set_hw_address, kernel::find_export("eth_mac_addr"));
  EXPECT_EQ((void*)ops->validate_address, kernel::find_export("eth_validate_addr"));
  EXPECT_NE(ops->start_transmit, nullptr);
  EXPECT_NE(ops->set_receive_mode, nullptr);
  EXPECT_NE(ops->get_stats64, nullptr);
  EXPECT_NE(ops->change_carrier, nullptr);
  EXPECT_EQ(ops->open, nullptr);
  ASSERT_NE(dev->ethtool_ops, nullptr);
  EXPECT_EQ((void*)dev->ethtool_ops->get_ts_info, kernel::find_export("ethtool_op_get_ts_info"));
  ASSERT_NE(dev->rtnl_link_ops, nullptr);
  EXPECT_STREQ(dev->rtnl_link_ops->kind, "dummy");
}

// Turns the event log into strings such as "+rtnl_mutex" for an acquire and "-rtnl_mutex" for a
// release, leaving out locks that are not in names.
std::vector<std::string> lock_order(const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& e : kernel::lock_events())
    if (names.count(e.lock)) out.push_back((e.acquire ? "+" : "-") + e.lock);
  return out;
}
// Strict nesting: pernet_ops_rwsem is taken first and released last. Since the whole list is
// compared, a second acquire of either lock during init fails too.
const std::vector<std::string> kInitLockOrder = {"+pernet_ops_rwsem", "+rtnl_mutex", "-rtnl_mutex",
                                                 "-pernet_ops_rwsem"};

TEST_F(KernelTest, DummyLoadCreatesNumdummiesDevicesWithRandomLocalAddresses) {
  // A negative count is no error: the load returns 0 and creates nothing, just as for
  // numdummies=0.
  struct {
    const char* params;
    std::vector<std::string> devices;
  } cases[] = {
      {"", {"dummy0"}},  // default 1
      {"numdummies=0", {}},
      {"numdummies=-2", {}},
      {"numdummies=1", {"dummy0"}},
      {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // SetUp resets once per test, not per case. Without this reset the lock events and devices of
    // the previous case would be counted in the next.
    kernel::reset();
    ASSERT_EQ(load_dummy(c.params), 0) << log_text();
    EXPECT_TRUE(kernel::net::link_type_registered("dummy"));
    EXPECT_EQ(device_names(), c.devices);
    // Read before the unload below, so that the list holds only what the load did.
    EXPECT_EQ(lock_order({"rtnl_mutex", "pernet_ops_rwsem"}), kInitLockOrder);
    EXPECT_FALSE(kernel::rtnl_is_locked());
    std::set<std::vector<u8>> addresses;
    for (net_device* dev : kernel::net::devices()) {
      expect_dummy_setup(dev);
      const u8* a = dev->dev_addr;
      // Bit 0 of the first octet marks a group address and bit 1 a locally administered one: 0x02
      // passes both checks, 0x03 fails this one, 0x04 fails the next.
      EXPECT_EQ(a[0] & 0x01, 0) << "unicast";
      EXPECT_EQ(a[0] & 0x02, 0x02) << "locally administered";
      EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
      addresses.insert(std::vector<u8>(a, a + 6));
    }
    // The set drops equal addresses, so three devices sharing one address would give size 1
    // instead of 3.
    EXPECT_EQ(addresses.size(), c.devices.size()) << "addresses are distinct";

    ASSERT_EQ(kernel::unload_module("dummy"), 0);
    EXPECT_TRUE(kernel::net::devices().empty());
    EXPECT_FALSE(kernel::net::link_type_registered("dummy"));
    // Checked in each round because TearDown looks only at the kernel left by the last case.
    EXPECT_TRUE(kernel::problems().empty()) << module_test::joined(kernel::problems());
  }
}

TEST_F(KernelTest, DummyTransmitCountsPerProcessorAndConsumesEveryBuffer) {
  ASSERT_EQ(load_dummy("numdummies=1"), 0) << log_text();
  net_device* dev = kernel::net::find("dummy0");
  ASSERT_NE(dev, nullptr);
  // Builds the job for one processor. The inner lambda copies count, length and dev, since it runs
  // after send has returned and its parameters are gone.
  auto send = [dev](int count, unsigned length) {
    return [=] {
      for (int i = 0; i < count; ++i) EXPECT_EQ(kernel::net::transmit(dev, length), NETDEV_TX_OK);
    };
  };
  // Processors 0, 1 and 3 send and 2 stays idle, which lets the checks below tell a per-processor
  // counter from a shared one.
  kernel::run_on_cpus({{0, send(300, 60)}, {1, send(200, 1514)}});
  kernel::run_on_cpu(3, send(1, 42));

  rtnl_link_stats64 s = kernel::net::stats(dev);
  // 300 + 200 + 1 packets, and 18000 + 302800 + 42 = 320842 bytes. The totals alone would not show
  // a packet counted on the wrong processor, hence the per_cpu checks further down.
  EXPECT_EQ(s.tx_packets, 501u);
  EXPECT_EQ(s.tx_bytes, 300u * 60 + 200u * 1514 + 42);
  EXPECT_EQ(s.rx_packets, 0u);
  EXPECT_EQ(s.rx_bytes, 0u);
  EXPECT_EQ(kernel::per_cpu(dev->lstats, 0)->packets, 300u);
  EXPECT_EQ(kernel::per_cpu(dev->lstats, 1)->packets, 200u);
  EXPECT_EQ(kernel::per_cpu(dev->lstats, 1)->bytes, 200u * 1514);
  EXPECT_EQ(kernel::per_cpu(dev->lstats, 2)->packets, 0u);
  EXPECT_EQ(kernel::per_cpu(dev->lstats, 3)->bytes, 42u);
  kernel::net::SkbCounts counts = kernel::net::skb_counts();
  // The driver throws every packet away, yet the buffers must be released as consumed, not as
  // dropped, and none may stay live.
  EXPECT_EQ(counts.consumed, 501);
  EXPECT_EQ(counts.dropped, 0);
  EXPECT_EQ(counts.live, 0);
  EXPECT_EQ(counts.sw_tstamps, 0);
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
}

TEST_F(KernelTest, DummyTransmitReportsSoftwareTimestampOnlyWhenAsked) {
  ASSERT_EQ(load_dummy(), 0) << log_text();
  net_device* dev = kernel::net::find("dummy0");
  ASSERT_NE(dev, nullptr);
  // Only the software bit asks for a stamp here: the hardware bit alone yields none, and both bits
  // together yield exactly one.
  struct {
    u8 tx_flags;
    int stamps;
  } cases[] = {{0, 0}, {SKBTX_SW_TSTAMP, 1}, {SKBTX_HW_TSTAMP, 0},
               {SKBTX_SW_TSTAMP | SKBTX_HW_TSTAMP, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.tx_flags));
    // The counter runs on over all cases, so each case is judged by the difference.
    int before = kernel::net::skb_counts().sw_tstamps;
    EXPECT_EQ(kernel::net::transmit(dev, 100, c.tx_flags), NETDEV_TX_OK);
    EXPECT_EQ(kernel::net::skb_counts().sw_tstamps - before, c.stamps);
  }
  EXPECT_EQ(kernel::net::skb_counts().live, 0);
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
}

TEST_F(KernelTest, DummyCarrierFollowsRequest) {
  ASSERT_EQ(load_dummy(), 0) << log_text();
  net_device* dev = kernel::net::find("dummy0");
  ASSERT_NE(dev, nullptr);
  // Goes down, up and down again, so that an operation which only ever sets or only ever clears
  // the carrier is caught.
  for (bool on : {false, true, false}) {
    EXPECT_EQ(dev->netdev_ops->change_carrier(dev, on), 0);
    EXPECT_EQ(netif_carrier_ok(dev), on);
  }
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
}

TEST_F(KernelTest, DummyValidatesLinkAddressOnCreation) {
  std::vector<u8> good = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // A wrong length gives -EINVAL, even when the first byte is a good one. Six bytes that are no
  // usable unicast address give -EADDRNOTAVAIL: 0x01, 0x03 and 0xff are odd and so carry the group
  // bit, and all zeros is refused as well.
  struct {
    const char* what;
    std::vector<kernel::net::LinkAttribute> attributes;
    int want;
  } cases[] = {
      {"no address", {}, 0},
      {"valid address", {{IFLA_ADDRESS, good}}, 0},
      {"other attribute only", {{3, {'x', 0}}}, 0},
      {"5 address bytes", {{IFLA_ADDRESS, {0x02, 1, 2, 3, 4}}}, -EINVAL},
      {"7 address bytes", {{IFLA_ADDRESS, {0x02, 1, 2, 3, 4, 5, 6}}}, -EINVAL},
      {"empty address", {{IFLA_ADDRESS, {}}}, -EINVAL},
      {"multicast", {{IFLA_ADDRESS, {0x01, 0, 0x5e, 0, 0, 1}}}, -EADDRNOTAVAIL},
      {"odd first byte", {{IFLA_ADDRESS, {0x03, 1, 2, 3, 4, 5}}}, -EADDRNOTAVAIL},
      {"broadcast", {{IFLA_ADDRESS, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}}, -EADDRNOTAVAIL},
      {"all zero", {{IFLA_ADDRESS, {0, 0, 0, 0, 0, 0}}}, -EADDRNOTAVAIL},
  };
  // No default device, so the list is empty at the end only if refused requests left nothing
  // behind.
  ASSERT_EQ(load_dummy("numdummies=0"), 0) << log_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name;
    ASSERT_EQ(kernel::net::newlink("dummy", c.attributes, &name), c.want);
    // A refused request has no device to look up.
    if (c.want != 0) continue;
    net_device* dev = kernel::net::find(name);
    ASSERT_NE(dev, nullptr);
    expect_dummy_setup(dev);
    // An address given by the caller must be taken over byte for byte and marked NET_ADDR_SET,
    // unlike the random ones made at load time.
    if (!c.attributes.empty() && c.attributes[0].type == IFLA_ADDRESS) {
      EXPECT_EQ(std::vector<u8>(dev->dev_addr, dev->dev_addr + 6), good);
      EXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
    }
    EXPECT_EQ(kernel::net::dellink(name), 0);
  }
  EXPECT_TRUE(kernel::net::devices().empty());
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
}

// A failing step of init: the error comes back, nothing stays registered,
// every device is freed exactly once and the locks are released in order.
TEST_F(KernelTest, DummyInitFailureUndoesEverything) {
  // nth picks the call of the service that fails. With register_netdevice #2 the first device is
  // registered and the second only allocated, so two must be freed. A failing alloc_netdev_mqs
  // yields 0, a null device, which init has to turn into -ENOMEM; the failed allocation leaves no
  // device to count.
  struct {
    const char* service;
    int nth;
    long error;
    int want;
    int allocated;  // devices allocated before the failure, the failed one included
  } cases[] = {
      {"register_netdevice", 2, -ENOSPC, -ENOSPC, 2},
      {"register_netdevice", 1, -EEXIST, -EEXIST, 1},
      {"register_netdevice", 3, -EBUSY, -EBUSY, 3},
      {"alloc_netdev_mqs", 2, 0, -ENOMEM, 1},
      {"__rtnl_link_register", 1, -EEXIST, -EEXIST, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
    kernel::reset();
    kernel::inject_failure(c.service, c.nth, c.error);
    EXPECT_EQ(load_dummy("numdummies=3"), c.want);
    EXPECT_EQ(kernel::find_module("dummy"), nullptr);
    EXPECT_TRUE(kernel::net::devices().empty());
    EXPECT_FALSE(kernel::net::link_type_registered("dummy"));
    // The failure happens with both locks held, so the same order as after a good load shows that
    // the error path releases them too.
    EXPECT_EQ(lock_order({"rtnl_mutex", "pernet_ops_rwsem"}), kInitLockOrder);
    // Counted per serial, so a device freed twice cannot make up for one that was never freed.
    std::map<int, int> frees, allocs;
    for (const auto& e : kernel::net::device_events()) {
      if (e.event == "free") frees[e.serial]++;
      if (e.event == "alloc") allocs[e.serial]++;
    }
    EXPECT_EQ(int(allocs.size()), c.allocated);
    // Indexing frees adds a zero for a device without a free event, so a leak is reported as 0
    // against 1.
    for (const auto& [serial, n] : allocs) EXPECT_EQ(frees[serial], 1) << "device " << serial;
    EXPECT_TRUE(kernel::problems().empty()) << module_test::joined(kernel::problems());
  }
}

TEST_F(KernelTest, DummyUnloadRemovesDevicesCreatedLater) {
  ASSERT_EQ(load_dummy(), 0) << log_text();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(kernel::net::newlink("dummy", {}), 0);
  ASSERT_EQ(kernel::net::newlink("dummy", {}, nullptr, "extra"), 0);
  EXPECT_EQ(device_names(), (std::vector<std::string>{"dummy0", "dummy1", "dummy2", "extra"}));
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
  EXPECT_TRUE(kernel::net::devices().empty());
  // One device from the load, two numbered ones and "extra" make four frees; each matching event
  // adds 1.
  int frees = 0;
  for (const auto& e : kernel::net::device_events()) frees += e.event == "free";
  EXPECT_EQ(frees, 4);
}

// Numbers from a pattern fill the name only while its terminator still fits
// the 16-byte field: 13 letters and two digits do, a third digit does not.
TEST_F(KernelTest, DummyNamesFromAPatternKeepTheirTerminator) {
  ASSERT_EQ(load_dummy("numdummies=0"), 0) << log_text();
  for (int i = 0; i < 100; ++i) {
    std::string name;
    ASSERT_EQ(kernel::net::newlink("dummy", {}, &name, "abcdefghijklm%d"), 0) << i;
    EXPECT_EQ(name, "abcdefghijklm" + std::to_string(i));
  }
  // The next number would be 100: 13 letters, three digits and the terminator need 17 bytes.
  EXPECT_EQ(kernel::net::newlink("dummy", {}, nullptr, "abcdefghijklm%d"), -23 /* ENFILE */);
  EXPECT_EQ(kernel::net::devices().size(), 100u);
  // strnlen returns IFNAMSIZ when it finds no terminator, so a smaller result proves that there is
  // one within the field.
  for (net_device* d : kernel::net::devices()) EXPECT_LT(strnlen(d->name, IFNAMSIZ), size_t{IFNAMSIZ});
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
}

TEST_F(KernelTest, DummyIsLoadedOnDemandForItsLinkKind) {
  // This only makes the file known to the kernel; it is the newlink request for the kind that
  // brings the module in.
  kernel::add_module_file(module_path("dummy"));
  std::string name;
  ASSERT_EQ(kernel::net::newlink("dummy", {}, &name), 0) << log_text();
  ASSERT_NE(kernel::find_module("dummy"), nullptr);
  // The on-demand load creates its default device first.
  EXPECT_EQ(name, "dummy1");
  EXPECT_EQ(device_names(), (std::vector<std::string>{"dummy0", "dummy1"}));
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
}

}  // namespace
