// Network devices, link types and packet buffers.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

constexpr unsigned kSkbHeadroom = 64;  // NET_SKB_PAD

// addr_storage remembers the address buffer from allocation time, so it is freed correctly even if
// dev_addr has been pointed elsewhere since.
struct DeviceInfo {
  int serial;
  size_t alloc_size;
  unsigned char* addr_storage;
};

// allocated covers devices from alloc_netdev_mqs() to free_netdev(), and registered lists those
// between registration and removal, in order. link_types holds pointers to tables that belong to
// whoever registered them. Both counters start at 1, which leaves serial 0 to mean an unknown
// device.
struct NetState {
  std::map<net_device*, DeviceInfo> allocated;
  std::vector<net_device*> registered;
  std::vector<rtnl_link_ops*> link_types;
  std::vector<net::DeviceEvent> events;
  int next_serial = 1;
  int next_ifindex = 1;
  std::set<sk_buff*> live_skbs;
  net::SkbCounts counts{};
  std::vector<net::Received> received;
};
NetState& state() {
  static NetState* s = new NetState;
  return *s;
}

void event(const char* what, net_device* dev) {
  Guard g(tables());
  auto it = state().allocated.find(dev);
  state().events.push_back({what, it == state().allocated.end() ? 0 : it->second.serial, dev->name});
}

// "eth%d" -> lowest free number; a name without %d is taken as it is.
int resolve_name(net_device* dev) {
  std::string pattern = dev->name;
  size_t pos = pattern.find("%d");
  if (pos == std::string::npos) {
    if (pattern.empty()) return -EINVAL;
    for (net_device* d : state().registered)
      if (pattern == d->name) return -EEXIST;
    return 0;
  }
  // The search starts after the percent sign already found, so a second one later in the pattern
  // is refused.
  if (pattern.find('%', pos + 1) != std::string::npos) return -EINVAL;
  // With eth0 and eth2 registered, "eth%d" tries eth0, finds it used, and settles on eth1. Names
  // of devices that are allocated but not registered do not count as used.
  for (int n = 0; n < 32768; ++n) {
    std::string name = pattern.substr(0, pos) + std::to_string(n) + pattern.substr(pos + 2);
    // IFNAMSIZ includes the terminating zero, so the text must be strictly shorter. This is also
    // what lets the copy below write size() + 1 bytes into dev->name.
    if (name.size() >= IFNAMSIZ) return -23 /* ENFILE */;
    bool used = false;
    for (net_device* d : state().registered) used |= name == d->name;
    if (!used) {
      std::memcpy(dev->name, name.c_str(), name.size() + 1);
      return 0;
    }
  }
  return -23 /* ENFILE */;
}

// Common end of a buffer's life. The pointer is looked up in live_skbs before it is dereferenced,
// so a second free is reported without touching freed memory. The flag only chooses which counter
// goes up.
void free_skb(sk_buff* skb, bool consumed) {
  {
    Guard g(tables());
    if (!state().live_skbs.erase(skb)) {
      bug(format("packet buffer %p freed twice or never allocated", static_cast<void*>(skb)));
      return;
    }
    (consumed ? state().counts.consumed : state().counts.dropped)++;
    state().counts.live--;
  }
  std::free(skb->head);
  std::free(skb);
}

// Builds a buffer laid out as headroom, data, then the shared info at offset end. data is a
// pointer, while tail and end are offsets from head. Both blocks are zeroed, so len starts at 0
// and skb_put() has to claim the space before it counts as data.
sk_buff* alloc_skb(net_device* dev, unsigned int length) {
  // Rounds up to a multiple of 8 so the shared info that follows is aligned: for 100 bytes, 64 +
  // 100 + 7 is 171, which is cut to 168.
  size_t end = (kSkbHeadroom + length + 7) & ~size_t(7);
  auto* head = static_cast<unsigned char*>(std::calloc(1, end + sizeof(skb_shared_info)));
  auto* skb = static_cast<sk_buff*>(std::calloc(1, sizeof(sk_buff)));
  if (!head || !skb) panic("out of host memory");
  skb->head = head;
  skb->data = head + kSkbHeadroom;
  skb->tail = kSkbHeadroom;
  skb->end = u32(end);
  skb->dev = dev;
  skb->users = 1;
  skb->truesize = u32(end + sizeof(skb_shared_info) + sizeof(sk_buff));
  Guard g(tables());
  state().live_skbs.insert(skb);
  state().counts.allocated++;
  state().counts.live++;
  return skb;
}

// Tears a registered device down under the link lock: stop it, let the driver undo its init, take
// it off the list, then release the statistics. When needs_free_netdev is set the device is gone
// on return, so callers must not use the pointer afterwards.
void unregister_one(net_device* dev) {
  if (netif_running(dev)) net::close(dev);
  if (dev->netdev_ops && dev->netdev_ops->uninit) dev->netdev_ops->uninit(dev);
  {
    Guard g(tables());
    auto& reg = state().registered;
    reg.erase(std::remove(reg.begin(), reg.end(), dev), reg.end());
  }
  free_percpu(dev->lstats);
  dev->lstats = nullptr;
  kapi_clear_bit(__LINK_STATE_PRESENT, &dev->state);
  // This has to come before free_netdev(), which refuses a device that is still marked registered.
  dev->reg_state = NETREG_UNREGISTERED;
  // Recorded before the destructor and the free, because the event needs the device's name and its
  // entry in allocated.
  event("unregister", dev);
  if (dev->priv_destructor) dev->priv_destructor(dev);
  if (dev->needs_free_netdev) svc::free_netdev(dev);
}

rtnl_link_ops* find_link(const std::string& kind) {
  Guard g(tables());
  for (rtnl_link_ops* ops : state().link_types)
    if (kind == ops->kind) return ops;
  return nullptr;
}

}  // namespace

namespace internal {

// Releases leftovers directly, without calling any driver hook or destructor.
void reset_net() {
  Guard g(tables());
  for (auto& [dev, info] : state().allocated) {
    std::free(dev->_tx);
    std::free(info.addr_storage);
    std::free(dev);
  }
  for (sk_buff* skb : state().live_skbs) {
    std::free(skb->head);
    std::free(skb);
  }
  NetState& s = state();
  s.allocated.clear();
  s.registered.clear();
  s.link_types.clear();
  s.events.clear();
  s.next_serial = 1;
  s.next_ifindex = 1;
  s.live_skbs.clear();
  s.counts = {};
  s.received.clear();
}

void check_net(std::vector<std::string>& out) {
  Guard g(tables());
  for (net_device* dev : state().registered)
    out.push_back(std::string("network device ") + dev->name + " still registered");
  for (rtnl_link_ops* ops : state().link_types)
    out.push_back(std::string("link type ") + ops->kind + " still registered");
  // Registered devices were already reported by the first loop. This one adds those that were
  // allocated and then neither registered nor freed, or unregistered and not freed.
  for (auto& [dev, info] : state().allocated)
    if (dev->reg_state != NETREG_REGISTERED)
      out.push_back(format("network device %s (serial %d) never freed", dev->name, info.serial));
  if (state().counts.live)
    out.push_back(format("%d packet buffers not freed", state().counts.live));
}


// Lists registrations that still point into the address range from lo up to but not including hi.
void net_references(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out) {
  auto in = [&](const void* p) { return uintptr_t(p) >= lo && uintptr_t(p) < hi; };
  Guard g(tables());
  // When the kind string itself lies in the range, a question mark is printed in place of its
  // text.
  for (rtnl_link_ops* ops : state().link_types)
    if (in(ops)) out.push_back(std::string("link type ") + (in(ops->kind) ? "?" : ops->kind) + " registered");
  for (net_device* d : state().registered)
    if (in(d->netdev_ops) || in(d->rtnl_link_ops) || in(d->ethtool_ops))
      out.push_back(std::string("network device ") + d->name + " registered");
}
}  // namespace internal

namespace net {

std::vector<net_device*> devices() {
  Guard g(tables());
  return state().registered;
}

net_device* find(const std::string& name) {
  Guard g(tables());
  for (net_device* d : state().registered)
    if (name == d->name) return d;
  return nullptr;
}

bool link_type_registered(const std::string& kind) { return find_link(kind) != nullptr; }

// Creates a link the way a netlink request would: find the type, build the attribute table,
// validate, allocate, set the address, register. The link lock is held throughout except while a
// module is requested, and each early return has to release it.
int newlink(const std::string& kind, const std::vector<LinkAttribute>& attributes,
            std::string* created_name, const std::string& ifname) {
  svc::rtnl_lock();
  rtnl_link_ops* ops = find_link(kind);
  if (!ops) {
    // The lock is dropped around the module request because registering a link type needs it, and
    // taking it twice in one context is reported as recursion. The lookup is repeated afterwards
    // since the table may have changed meanwhile.
    svc::rtnl_unlock();
    request_module("rtnl-link-" + kind);
    svc::rtnl_lock();
    ops = find_link(kind);
  }
  if (!ops) {
    svc::rtnl_unlock();
    return -95;  // EOPNOTSUPP
  }
  size_t total = 0;
  for (const auto& a : attributes) total += NLA_HDRLEN + a.payload.size();
  // Indexed by attribute type, with null for those not given. If a type occurs twice, the later
  // one replaces the earlier.
  nlattr* tb[IFLA_MAX + 1] = {};
  // Each attribute ends at a PROT_NONE page, so a read past its length faults.
  std::vector<std::unique_ptr<GuardedPages>> buffers;
  for (const auto& a : attributes) {
    if (a.type > IFLA_MAX) continue;
    auto buf = std::make_unique<GuardedPages>(NLA_HDRLEN + a.payload.size(), "link attributes");
    // As close to the guard page as the header's alignment allows.
    u8* at = reinterpret_cast<u8*>(
        uintptr_t(buf->end() - NLA_HDRLEN - a.payload.size()) & ~uintptr_t(3));
    // For a 6-byte payload the attribute needs 10 bytes. Rounding its start down to a multiple of
    // 4 puts it 12 bytes before the end, leaving 2 spare bytes ahead of the guard page.
    auto* nla = reinterpret_cast<nlattr*>(at);
    nla->nla_len = u16(NLA_HDRLEN + a.payload.size());
    nla->nla_type = a.type;
    if (!a.payload.empty()) std::memcpy(at + NLA_HDRLEN, a.payload.data(), a.payload.size());
    tb[a.type] = nla;
    // tb holds raw pointers into these mappings, so they must live until the function returns.
    // Moving the unique_ptr does not move the pages.
    buffers.push_back(std::move(buf));
  }
  (void)total;
  int err = 0;
  if (ops->validate) err = ops->validate(tb, nullptr, nullptr);
  if (err < 0) {
    svc::rtnl_unlock();
    return err;
  }
  // Without a given name, a kind of "dummy" becomes the pattern "dummy%d", which
  // register_netdevice() turns into the first free number, such as dummy0.
  std::string pattern = ifname.empty() ? kind + "%d" : ifname;
  net_device* dev = svc::alloc_netdev_mqs(int(ops->priv_size), pattern.c_str(),
                                          ifname.empty() ? NET_NAME_ENUM : 3 /* user */,
                                          ops->setup, 1, 1);
  if (!dev) {
    svc::rtnl_unlock();
    return -ENOMEM;
  }
  if (tb[IFLA_ADDRESS]) {
    // addr_len was filled in by the setup callback during allocation. The copy is cut to that
    // length when the attribute carries more bytes.
    size_t n = std::min<size_t>(size_t(nla_len(tb[IFLA_ADDRESS])), dev->addr_len);
    svc::dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), n);
    dev->addr_assign_type = NET_ADDR_SET;
  }
  dev->rtnl_link_ops = ops;
  err = svc::register_netdevice(dev);
  // A failed registration leaves the device unregistered and still owned here, so it has to be
  // freed. The name is passed back only on success, after the pattern has been resolved.
  if (err < 0) {
    svc::free_netdev(dev);
  } else if (created_name) {
    *created_name = dev->name;
  }
  svc::rtnl_unlock();
  return err;
}

int dellink(const std::string& name) {
  svc::rtnl_lock();
  net_device* dev = find(name);
  if (!dev) {
    svc::rtnl_unlock();
    return -ENODEV;
  }
  const rtnl_link_ops* ops = dev->rtnl_link_ops;
  if (!ops) {
    svc::rtnl_unlock();
    return -95;
  }
  // A dellink hook takes over the whole removal; otherwise the device is unregistered directly.
  // The null second argument means there is no list for batching removals.
  if (ops->dellink)
    ops->dellink(dev, nullptr);
  else
    unregister_one(dev);
  svc::rtnl_unlock();
  return 0;
}

// Sends a test frame whose byte i is i * 7 + 1 modulo 256, so it starts 1, 8, 15 and wraps to 4 at
// index 37. The driver's transmit hook takes over the buffer, and nothing here frees it.
int transmit(net_device* dev, unsigned int length, u8 tx_flags) {
  sk_buff* skb = alloc_skb(dev, length);
  u8* p = static_cast<u8*>(svc::skb_put(skb, length));
  for (unsigned i = 0; i < length; ++i) p[i] = u8(i * 7 + 1);
  skb_shinfo(skb)->tx_flags = tx_flags;
  return dev->netdev_ops->start_transmit(skb, dev);
}

// Prefers the driver's 64-bit counters, then its older get_stats hook, then the counters inside
// the device.
rtnl_link_stats64 stats(net_device* dev) {
  rtnl_link_stats64 s{};
  const netdev_op_table* ops = dev->netdev_ops;
  if (ops && ops->get_stats64) {
    ops->get_stats64(dev, &s);
    return s;
  }
  const net_device_stats* st = ops && ops->get_stats ? ops->get_stats(dev) : &dev->stats;
  const unsigned long* from = &st->rx_packets;
  u64* to = &s.rx_packets;
  // Walks both structures as plain arrays. This relies on the 64-bit one beginning with the same
  // counters in the same order, and counters beyond the old structure stay 0.
  for (size_t i = 0; i < sizeof(net_device_stats) / sizeof(unsigned long); ++i) to[i] = from[i];
  return s;
}

// The device runs from before open (which may look at it) and stops
// running again when open fails.
int open(net_device* dev) {
  if (netif_running(dev)) return 0;
  kapi_set_bit(__LINK_STATE_START, &dev->state);
  int err = dev->netdev_ops && dev->netdev_ops->open ? dev->netdev_ops->open(dev) : 0;
  if (err == 0)
    dev->flags |= IFF_UP;
  else
    kapi_clear_bit(__LINK_STATE_START, &dev->state);
  return err;
}

int close(net_device* dev) {
  if (!netif_running(dev)) return 0;
  // The running bit is cleared before the stop hook is called, so the hook sees the device as no
  // longer running. Unlike open(), an error is passed on without putting the state back, and
  // IFF_UP is cleared either way.
  kapi_clear_bit(__LINK_STATE_START, &dev->state);
  int err = dev->netdev_ops && dev->netdev_ops->stop ? dev->netdev_ops->stop(dev) : 0;
  dev->flags &= ~IFF_UP;
  return err;
}

int unregister(net_device* dev) {
  svc::rtnl_lock();
  // Looks the name up and compares the pointer, so a different device with the same name is not
  // removed by mistake. dev must still be readable memory, since its name is used for the search.
  bool known = find(dev->name) == dev;
  if (known) unregister_one(dev);
  svc::rtnl_unlock();
  return known ? 0 : -ENODEV;
}

SkbCounts skb_counts() {
  Guard g(tables());
  return state().counts;
}
const std::vector<Received>& received() { return state().received; }
const std::vector<DeviceEvent>& device_events() { return state().events; }
int serial_of(const net_device* dev) {
  Guard g(tables());
  auto it = state().allocated.find(const_cast<net_device*>(dev));
  return it == state().allocated.end() ? 0 : it->second.serial;
}

// Appends an entry at the tail of the circular list. In an empty list the head points to itself,
// so the same four assignments work there too. free_netdev() releases the entries.
void add_multicast(net_device* dev, const u8 addr[6]) {
  auto* ha = static_cast<netdev_hw_addr*>(std::calloc(1, sizeof(netdev_hw_addr)));
  std::memcpy(ha->addr, addr, 6);
  ha->list.prev = dev->mc.list.prev;
  ha->list.next = &dev->mc.list;
  dev->mc.list.prev->next = &ha->list;
  dev->mc.list.prev = &ha->list;
  dev->mc.count++;
}

}  // namespace net

namespace svc {

struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name,
                                    unsigned char name_assign_type,
                                    void (*setup)(struct net_device*), unsigned int txqs,
                                    unsigned int rxqs) {
  if (txqs < 1 || rxqs < 1) {
    bug("alloc_netdev_mqs: unable to allocate a device with zero queues");
    return nullptr;
  }
  if (sizeof_priv < 0 || !name || std::strlen(name) >= IFNAMSIZ) {
    bug("alloc_netdev_mqs: bad private size or name");
    return nullptr;
  }
  long error;
  if (should_fail("alloc_netdev_mqs", &error)) return nullptr;
  // Rounds the device structure up to the alignment, so the driver's private area that follows it
  // starts on an aligned boundary.
  size_t base = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
  size_t size = base + size_t(sizeof_priv);
  // aligned_alloc() expects a size that is a multiple of the alignment, hence the rounding: 100
  // becomes 128.
  auto* dev = static_cast<net_device*>(std::aligned_alloc(NETDEV_ALIGN, (size + 31) & ~size_t(31)));
  if (!dev) return nullptr;
  std::memset(dev, 0, size);
  auto* addr = static_cast<unsigned char*>(std::calloc(1, MAX_ADDR_LEN));
  dev->dev_addr = addr;
  dev->_tx = static_cast<netdev_queue*>(std::calloc(txqs, sizeof(netdev_queue)));
  for (unsigned i = 0; i < txqs; ++i) dev->_tx[i].dev = dev;
  dev->num_tx_queues = dev->real_num_tx_queues = txqs;
  dev->num_rx_queues = rxqs;
  dev->priv_len = unsigned(sizeof_priv);
  INIT_LIST_HEAD(&dev->mc.list);
  std::memcpy(dev->name, name, std::strlen(name) + 1);
  dev->name_assign_type = name_assign_type;
  dev->dev.dir.name = dev->name;
  {
    Guard g(tables());
    // Entered in the table before the event is recorded, since the event looks up the serial
    // there.
    state().allocated[dev] = {state().next_serial++, size, addr};
  }
  event("alloc", dev);
  // The setup callback runs last, when the name, queues, address buffer and empty multicast list
  // are all in place. Whatever it writes therefore overrides the defaults above.
  setup(dev);
  return dev;
}

void ether_setup(struct net_device* dev) {
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->min_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->min_mtu = 68;
  dev->max_mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->priv_flags |= IFF_TX_SKB_SHARING;
  std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

// Makes an allocated device visible, with the link lock held. On any error the device stays out of
// the registered list and its reg_state does not change, so the caller still owns it and can pass
// it to free_netdev().
int register_netdevice(struct net_device* dev) {
  require_link_lock("register_netdevice");
  {
    Guard g(tables());
    if (!state().allocated.count(dev)) {
      bug("register_netdevice of a device alloc_netdev_mqs did not hand out");
      return -EINVAL;
    }
  }
  // A device that has been unregistered is also refused here, so each allocation can be registered
  // successfully once.
  if (dev->reg_state != NETREG_UNINITIALIZED) {
    bug(std::string("register_netdevice of ") + dev->name + " twice");
    return -EINVAL;
  }
  long error;
  if (should_fail("register_netdevice", &error)) return int(error);
  int err;
  {
    Guard g(tables());
    // The name is settled before the init hook runs, so the hook sees the final name and not a
    // pattern. The resolved name stays in the device if a later step fails.
    err = resolve_name(dev);
  }
  if (err < 0) return err;
  if (dev->netdev_ops && dev->netdev_ops->init) {
    err = dev->netdev_ops->init(dev);
    if (err < 0) return err;
  }
  if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
    dev->lstats = static_cast<pcpu_lstats*>(alloc_percpu(sizeof(pcpu_lstats)));
    if (!dev->lstats) {
      // Init has already succeeded by now, so uninit must undo it. When init itself fails, uninit
      // is not called.
      if (dev->netdev_ops && dev->netdev_ops->uninit) dev->netdev_ops->uninit(dev);
      return -ENOMEM;
    }
  }
  {
    Guard g(tables());
    // The index is taken after the last step that can fail, so a failed registration uses up no
    // number.
    dev->ifindex = state().next_ifindex++;
    state().registered.push_back(dev);
  }
  kapi_set_bit(__LINK_STATE_PRESENT, &dev->state);
  dev->reg_state = NETREG_REGISTERED;
  event("register", dev);
  return 0;
}

void free_netdev(struct net_device* dev) {
  if (!dev) return;
  DeviceInfo info;
  {
    Guard g(tables());
    auto it = state().allocated.find(dev);
    if (it == state().allocated.end()) {
      bug(format("free_netdev of a device that is not allocated (freed twice?): %p",
                 static_cast<void*>(dev)));
      return;
    }
    if (dev->reg_state == NETREG_REGISTERED) {
      bug(std::string("free_netdev of ") + dev->name + " while it is registered");
      return;
    }
    // Copied out because the table entry is erased two lines below, while the address buffer is
    // freed after the guard is gone.
    info = it->second;
    state().events.push_back({"free", info.serial, dev->name});
    state().allocated.erase(it);
  }
  // The next pointer is read before the entry is freed, since the link lives inside the entry.
  for (list_head* p = dev->mc.list.next; p != &dev->mc.list;) {
    list_head* next = p->next;
    std::free(kapi_enclosing(p, netdev_hw_addr, list));
    p = next;
  }
  std::free(dev->_tx);
  std::free(info.addr_storage);
  std::free(dev);
}

// Hands a buffer to the receive side and takes ownership of it whatever the result. The payload is
// copied into the received log before the buffer is freed, and an injected drop is counted as
// dropped and not as consumed.
int netif_rx(struct sk_buff* skb) {
  long error;
  bool drop = should_fail("netif_rx", &error);
  if (!drop) {
    Guard g(tables());
    state().received.push_back({skb->dev ? skb->dev->name : "",
                                std::vector<u8>(skb->data, skb->data + skb->len), skb->protocol,
                                skb->pkt_type});
    state().counts.received++;
  }
  free_skb(skb, !drop);
  return drop ? NET_RX_DROP : NET_RX_SUCCESS;
}

void netif_tx_wake_queue(struct netdev_queue* dev_queue) {
  kapi_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state);
}

void netif_carrier_on(struct net_device* dev) {
  kapi_clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
void netif_carrier_off(struct net_device* dev) {
  kapi_set_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

__be16 eth_type_trans(struct sk_buff* skb, struct net_device* dev) {
  skb->dev = dev;
  // Stored as an offset from head, and taken before data moves past the Ethernet header;
  // afterwards it would point at the payload.
  skb->mac_header = u16(skb->data - skb->head);
  if (skb->len < ETH_HLEN) panic("eth_type_trans on a frame shorter than its header");
  const u8* eth = skb->data;
  skb->data += ETH_HLEN;
  skb->len -= ETH_HLEN;
  // A frame sent to the device's own address matches neither branch and keeps its pkt_type, which
  // is 0 in a buffer fresh from alloc_skb().
  if (is_multicast_ether_addr(eth)) {
    static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    skb->pkt_type = std::memcmp(eth, bcast, 6) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
  } else if (std::memcmp(eth, dev->dev_addr, 6) != 0) {
    skb->pkt_type = PACKET_OTHERHOST;
  }
  // The same two bytes are read twice: proto is the numeric value for comparing, be is the
  // network-order value as a little-endian host stores it. For bytes 08 00, proto is 0x0800 and be
  // is 0x0008.
  u16 proto = u16(eth[12] << 8 | eth[13]);
  __be16 be = u16(eth[12] | eth[13] << 8);
  // Values from 0x600 up are protocol numbers, and smaller ones are frame lengths. A length frame
  // whose payload starts with ff ff is classed as 802.3, any other as 802.2.
  if (proto >= 0x600) return skb->protocol = be, be;
  if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
    return skb->protocol = u16(ETH_P_802_3 << 8), skb->protocol;
  return skb->protocol = u16(ETH_P_802_2 << 8), skb->protocol;
}

int eth_mac_addr(struct net_device* dev, void* p) {
  struct SockAddr {
    u16 family;
    u8 data[14];
  };
  auto* addr = static_cast<SockAddr*>(p);
  // Changing the address of a running device is refused unless the driver has set the live-change
  // flag.
  if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev)) return -EBUSY;
  if (!is_valid_ether_addr(addr->data)) return -EADDRNOTAVAIL;
  dev_addr_mod(dev, 0, addr->data, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_SET;
  return 0;
}

int eth_validate_addr(struct net_device* dev) {
  return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len) {
  // The offset is tested first so the subtraction cannot wrap. Adding offset and len instead could
  // overflow for a huge len and pass the test.
  if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset) {
    bug("dev_addr_mod outside the address");
    return;
  }
  std::memcpy(const_cast<unsigned char*>(dev->dev_addr) + offset, addr, len);
}

void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes) {
  *packets = 0;
  *bytes = 0;
  // The per-processor counters exist between registration and removal, and only for drivers that
  // asked for them. Outside that time the totals read as zero.
  if (!dev->lstats) return;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    const pcpu_lstats* s = per_cpu(dev->lstats, cpu);
    *packets += s->packets;
    *bytes += s->bytes;
  }
}

int ethtool_op_get_ts_info(struct net_device* dev, struct ethtool_ts_info* info) {
  info->so_timestamping =
      SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  // An index of -1 tells user space that there is no hardware clock.
  info->phc_index = -1;
  return 0;
}

int __rtnl_link_register(struct rtnl_link_ops* ops) {
  require_link_lock("__rtnl_link_register");
  long error;
  if (should_fail("__rtnl_link_register", &error)) return int(error);
  // Kinds must be unique, since find_link() returns the first match. A missing kind gives the same
  // error as a duplicate.
  if (!ops->kind || find_link(ops->kind)) return -EEXIST;
  Guard g(tables());
  state().link_types.push_back(ops);
  return 0;
}

void __rtnl_link_unregister(struct rtnl_link_ops* ops) {
  require_link_lock("__rtnl_link_unregister");
  // The search starts afresh after each removal because removing a device changes the list. The
  // guard is released before the driver hook is called, and the loop ends only if each hook takes
  // its device off the list.
  for (;;) {
    net_device* victim = nullptr;
    {
      Guard g(tables());
      for (net_device* d : state().registered)
        if (d->rtnl_link_ops == ops) {
          victim = d;
          break;
        }
    }
    if (!victim) break;
    if (ops->dellink)
      ops->dellink(victim, nullptr);
    else
      unregister_one(victim);
  }
  // The type leaves the table after its devices are gone, as each of them points to ops until
  // then.
  Guard g(tables());
  auto& types = state().link_types;
  auto it = std::find(types.begin(), types.end(), ops);
  if (it == types.end()) {
    bug("__rtnl_link_unregister of a link type that is not registered");
    return;
  }
  types.erase(it);
}

// Takes the semaphore before the link lock and releases them in reverse. Code that needs both must
// keep this order, or two contexts could each wait for the other.
void rtnl_link_unregister(struct rtnl_link_ops* ops) {
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  __rtnl_link_unregister(ops);
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
}

// Returns the most recent start time over all transmit queues, or 0 when none has sent yet.
unsigned long dev_trans_start(struct net_device* dev) {
  unsigned long latest = 0;
  for (unsigned i = 0; i < dev->num_tx_queues; ++i)
    latest = std::max(latest, dev->_tx[i].trans_start);
  return latest;
}

struct sk_buff* __netdev_alloc_skb(struct net_device* dev, unsigned int length, alloc_flags_t alloc_flags) {
  if (alloc_flags & ALLOC_MAY_SLEEP) check_may_sleep("__netdev_alloc_skb");
  long error;
  if (should_fail("__netdev_alloc_skb", &error)) return nullptr;
  return alloc_skb(dev, length);
}

void* skb_put(struct sk_buff* skb, unsigned int len) {
  unsigned char* tmp = skb_tail_pointer(skb);
  // The sum is made in 64 bits so a huge length cannot wrap: with tail at 64 and len 0xfffffff0, a
  // 32-bit sum would be 48 and appear to fit.
  if (u64(skb->tail) + len > skb->end)
    panic(format("skb_over_panic: put %u bytes with %d of room", len, skb_tailroom(skb)));
  skb->tail += len;
  skb->len += len;
  // This is the old tail, where the caller writes the len bytes just claimed.
  return tmp;
}

void skb_tstamp_tx(struct sk_buff* orig_skb, struct skb_shared_hwtstamps* hwtstamps) {
  Guard g(tables());
  // A null hwtstamps means a software timestamp was asked for, and these are the ones counted.
  if (!hwtstamps) state().counts.sw_tstamps++;
}

void consume_skb(struct sk_buff* skb) {
  if (skb) free_skb(skb, true);
}

void dev_kfree_skb_any_reason(struct sk_buff* skb, enum skb_drop_reason reason) {
  // The reason decides the counter: SKB_CONSUMED counts as normal use, any other reason as a drop.
  if (skb) free_skb(skb, reason == SKB_CONSUMED);
}

}  // namespace svc

}  // namespace kernel
