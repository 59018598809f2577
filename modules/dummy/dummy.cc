// Dummy network device: a link type whose devices count and discard every
// packet handed to them.
#include "modules/api/kapi.h"

extern "C" {

// Read when the module loads; 0 or a negative number registers the link type without creating a
// device.
static int numdummies = 1;

// Shared by every dummy device for its transmit busy lock.
static struct lock_class_key qdisc_tx_busylock_key;

static void set_multicast_list(struct net_device* dev) {}

static void dummy_get_stats64(struct net_device* dev, struct rtnl_link_stats64* stats) {
  dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// The order matters: consume_skb may free the packet, so its length is counted and its timestamp
// taken first. No packet is refused, so the result is NETDEV_TX_OK in every case.
static netdev_tx_t dummy_xmit(struct sk_buff* skb, struct net_device* dev) {
  dev_lstats_add(dev, skb->len);
  skb_tx_timestamp(skb);
  consume_skb(skb);
  return NETDEV_TX_OK;
}

static int dummy_dev_init(struct net_device* dev) {
  // Has to be set in init: registration allocates the per-processor counters of this type
  // afterwards, and dev_lstats_add and dev_lstats_read depend on them.
  dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
  dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
  return 0;
}

static int dummy_change_carrier(struct net_device* dev, bool new_carrier) {
  if (new_carrier)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

static const struct netdev_op_table dummy_netdev_ops = {
    .init = dummy_dev_init,
    .start_transmit = dummy_xmit,
    .set_receive_mode = set_multicast_list,
    .set_hw_address = eth_mac_addr,
    .validate_address = eth_validate_addr,
    .get_stats64 = dummy_get_stats64,
    .change_carrier = dummy_change_carrier,
};

static const struct ethtool_ops dummy_ethtool_ops = {
    .get_ts_info = ethtool_op_get_ts_info,
};

// Features of a device that has nothing to offload: scatter-gather, every
// checksum, segmentation, high DMA, fragment lists, VLAN tags and the like.
#define DUMMY_FEATURES 0x64FDD1069ull

static void dummy_setup(struct net_device* dev) {
  // Comes first because it fills in the Ethernet defaults, some of which are changed below, such
  // as the multicast flag and the MTU limits.
  ether_setup(dev);

  dev->priv_flags |= IFF_NO_QUEUE | IFF_LIVE_ADDR_CHANGE;
  dev->netdev_ops = &dummy_netdev_ops;
  dev->flags |= IFF_NOARP;
  dev->flags &= ~IFF_MULTICAST;
  dev->needs_free_netdev = true;

  dev->features |= DUMMY_FEATURES;
  dev->hw_features |= dev->features;
  dev->hw_enc_features |= dev->features;
  dev->ethtool_ops = &dummy_ethtool_ops;

  u8 addr[ETH_ALEN];
  get_random_bytes(addr, ETH_ALEN);
  // A random first byte of 0x55 becomes 0x54 here and 0x56 on the next line.
  addr[0] &= 0xfe;  // unicast
  addr[0] |= 0x02;  // locally administered
  dev_addr_mod(dev, 0, addr, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_RANDOM;

  dev->min_mtu = 0;
  dev->max_mtu = 0;
}

static int dummy_validate(struct nlattr* tb[], struct nlattr* data[],
                          struct netlink_ext_ack* extack) {
  // Without an address attribute the random one from dummy_setup stays. Multicast and all-zero
  // addresses give -EADDRNOTAVAIL.
  if (tb[IFLA_ADDRESS]) {
    if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) return -EINVAL;
    if (!is_valid_ether_addr((const u8*)nla_data(tb[IFLA_ADDRESS]))) return -EADDRNOTAVAIL;
  }
  return 0;
}

static struct rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

static int __init dummy_init_one(void) {
  struct net_device* dev_dummy =
      alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
  if (!dev_dummy) return -ENOMEM;

  dev_dummy->rtnl_link_ops = &dummy_link_ops;
  int err = register_netdevice(dev_dummy);
  if (err < 0) {
    // A failed registration leaves the device with its caller, so it is freed here;
    // needs_free_netdev serves devices that did register.
    free_netdev(dev_dummy);
    return err;
  }
  return 0;
}

int __init dummy_init_module(void) {
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  int err = __rtnl_link_register(&dummy_link_ops);
  if (err < 0) goto out;

  for (int i = 0; i < numdummies && !err; i++) {
    err = dummy_init_one();
    cond_resched();
  }
  // Also removes the dummies already created, so a failure at the third leaves none of the first
  // two behind.
  if (err < 0) __rtnl_link_unregister(&dummy_link_ops);

out:
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
  return err;
}

// Takes the locks itself, unlike the variant used in dummy_init_module, and removes the remaining
// dummy devices.
void __exit dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

}  // extern "C"

ALIAS_RECORD("rtnl-link-dummy");
DESCRIPTION_RECORD("Dummy netdevice driver which discards all packets sent to it");
LICENSE_RECORD("GPL");
PARAM_TEXT_RECORD(numdummies, "Number of dummy pseudo devices");
PARAM_RECORD(numdummies, int, 0);

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
MODULE_RECORD("dummy");
