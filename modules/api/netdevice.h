// Network devices, their operations, link types and link attributes.
#pragma once

#include "modules/api/types.h"
#include "modules/api/list.h"
#include "modules/api/lock.h"
#include "modules/api/device.h"
#include "modules/api/packet.h"

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define ETH_ALEN 6
#define ETH_HLEN 14
// Shortest frame without the 4-byte checksum; shorter packets need padding to this length.
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
// ETH_HLEN + ETH_DATA_LEN, 14 + 1500, again without the checksum.
#define ETH_FRAME_LEN 1514
// This and the next value are too small to be real EtherTypes; they mark frames whose type field
// holds a length.
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ARPHRD_ETHER 1

// Interface flags.
#define IFF_UP 0x1u
#define IFF_BROADCAST 0x2u
#define IFF_NOARP 0x80u
#define IFF_PROMISC 0x100u
#define IFF_ALLMULTI 0x200u
#define IFF_MULTICAST 0x1000u
// Private flags.
#define IFF_LIVE_ADDR_CHANGE 0x8000ull
#define IFF_TX_SKB_SHARING 0x10000ull
#define IFF_NO_QUEUE 0x80000ull

// Device state bits.
#define __LINK_STATE_START 0
#define __LINK_STATE_PRESENT 1
// Set means the link is down, so a zeroed state word reads as carrier present.
#define __LINK_STATE_NOCARRIER 2
// Transmit queue state bits.
#define __QUEUE_STATE_DRV_XOFF 0

#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_SET 3

// The u8 base keeps the field in net_device to one byte, and a zeroed record starts as
// NETREG_UNINITIALIZED.
enum netdev_reg_state : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED,
  NETREG_UNREGISTERING,
  NETREG_UNREGISTERED,
  NETREG_RELEASED,
};

enum netdev_pcpu_stat_type : u8 {
  NETDEV_PCPU_STAT_NONE = 0,
  NETDEV_PCPU_STAT_LSTATS,
};

typedef int netdev_tx_t;
#define NETDEV_TX_OK 0x00
// With this result the packet still belongs to the caller, which will offer it again, so the
// driver must not have freed it. After NETDEV_TX_OK the driver owns it.
#define NETDEV_TX_BUSY 0x10
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

struct net_device;
struct ethtool_ts_info;

// The state word is shared between processors; change it through the atomic bit helpers below.
struct netdev_queue {
  struct net_device* dev;
  unsigned long state;
  unsigned long trans_start;
};

struct net_device_stats {
  unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors,
      rx_dropped, tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors,
      rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors,
      tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
      tx_window_errors, rx_compressed, tx_compressed;
};

// Has the counters of net_device_stats in the same order, with rx_nohandler added at the end.
struct rtnl_link_stats64 {
  u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
      tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors,
      rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors,
      tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors,
      rx_compressed, tx_compressed, rx_nohandler;
};

// Light per-processor statistics.
struct pcpu_lstats {
  u64 packets;
  u64 bytes;
  u32 syncp;
  u32 reserved;
};

// Linked into its list through the embedded node, from which container_of finds the entry. An
// Ethernet address fills only the first ETH_ALEN of the 32 bytes.
struct netdev_hw_addr {
  struct list_head list;
  unsigned char addr[MAX_ADDR_LEN];
  u8 type;
};
// The list is a ring whose head is not an entry. The count is stored separately and must change
// together with the list, since netdev_mc_count reads it without walking.
struct netdev_hw_addr_list {
  struct list_head list;
  int count;
};

struct netdev_op_table {
  int (*init)(struct net_device* dev);
  void (*uninit)(struct net_device* dev);
  int (*open)(struct net_device* dev);
  int (*stop)(struct net_device* dev);
  netdev_tx_t (*start_transmit)(struct sk_buff* skb, struct net_device* dev);
  void (*set_receive_mode)(struct net_device* dev);
  int (*set_hw_address)(struct net_device* dev, void* addr);
  int (*validate_address)(struct net_device* dev);
  int (*change_mtu)(struct net_device* dev, int new_mtu);
  void (*transmit_timeout)(struct net_device* dev, unsigned int txqueue);
  void (*get_stats64)(struct net_device* dev, struct rtnl_link_stats64* storage);
  struct net_device_stats* (*get_stats)(struct net_device* dev);
  void (*poll_controller)(struct net_device* dev);
  int (*change_carrier)(struct net_device* dev, bool new_carrier);
};

struct ethtool_ops {
  int (*get_ts_info)(struct net_device* dev, struct ethtool_ts_info* info);
};

struct ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;
  s32 phc_index;
  u32 tx_types;
  u32 tx_reserved[3];
  u32 rx_filters;
  u32 rx_reserved[3];
};
#define SOF_TIMESTAMPING_TX_SOFTWARE (1u << 1)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1u << 3)
#define SOF_TIMESTAMPING_SOFTWARE (1u << 4)

// Link attributes (netlink): a 4-byte header, then the payload.
struct nlattr {
  // Counts the header as well: a 6-byte address is stored with length 10, and nla_len() gives back
  // 6.
  u16 nla_len;
  u16 nla_type;
};
#define NLA_HDRLEN 4
#define IFLA_ADDRESS 1
#define IFLA_MAX 64
struct netlink_ext_ack;
// The u16 is promoted to int, so a stored length below 4 gives a negative result and not a huge
// one; compare it as signed.
static inline int nla_len(const struct nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
static inline void* nla_data(const struct nlattr* nla) { return (char*)nla + NLA_HDRLEN; }

// The priv_size bytes are the area that netdev_priv returns for devices of this kind.
struct rtnl_link_ops {
  const char* kind;
  size_t priv_size;
  void (*setup)(struct net_device* dev);
  unsigned int maxtype;
  const void* policy;
  // Both arrays are indexed by attribute type, and an attribute that was not sent is a null entry,
  // so test the pointer before calling nla_data or nla_len on it.
  int (*validate)(struct nlattr* tb[], struct nlattr* data[], struct netlink_ext_ack* extack);
  void (*dellink)(struct net_device* dev, struct list_head* head);
};

struct net_device {
  char name[IFNAMSIZ];
  unsigned long state;
  unsigned int flags;
  unsigned int reserved0;
  u64 priv_flags;
  netdev_features_t features;
  netdev_features_t hw_features;
  netdev_features_t wanted_features;
  netdev_features_t vlan_features;
  netdev_features_t hw_enc_features;
  const struct netdev_op_table* netdev_ops;
  const struct ethtool_ops* ethtool_ops;
  const struct rtnl_link_ops* rtnl_link_ops;
  unsigned int mtu;
  unsigned int min_mtu;
  unsigned int max_mtu;
  unsigned short type;
  unsigned short hard_header_len;
  unsigned short min_header_len;
  unsigned char addr_len;
  unsigned char addr_assign_type;
  unsigned char name_assign_type;
  enum netdev_reg_state reg_state;
  bool needs_free_netdev;
  enum netdev_pcpu_stat_type pcpu_stat_type;
  void (*priv_destructor)(struct net_device* dev);
  int ifindex;
  int watchdog_timeo;
  unsigned int tx_queue_len;
  int irq;
  unsigned long base_addr;
  const unsigned char* dev_addr;  // change through dev_addr_mod
  unsigned char perm_addr[MAX_ADDR_LEN];
  unsigned char broadcast[MAX_ADDR_LEN];
  struct netdev_hw_addr_list mc;  // multicast list
  // Array of queues; the helpers that take only a device use element 0.
  struct netdev_queue* _tx;
  unsigned int num_tx_queues;
  unsigned int real_num_tx_queues;
  unsigned int num_rx_queues;
  unsigned int priv_len;
  struct net_device_stats stats;
  struct pcpu_lstats* lstats;  // per-processor
  struct lock_class_key* qdisc_tx_busylock;
  struct device dev;
};

#define NETDEV_ALIGN 32
static inline void* netdev_private_area(const struct net_device* dev) {
  return (char*)dev + ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1));
}

static inline bool kapi_test_bit(int nr, const volatile unsigned long* word) {
  return (__atomic_load_n(word, __ATOMIC_RELAXED) >> nr) & 1ul;
}
// Every locked instruction is listed in .lock_prefixes (i32 place-relative
// offsets to its lock byte), so a kernel proper running on one processor
// can patch the prefixes away.
#define KAPI_LOCKED                                                      \
  ".pushsection .lock_prefixes,\"a\",@progbits\n.balign 4\n.long 671f - .\n" \
  ".popsection\n671:\n\tlock "
static inline void kapi_set_bit(int nr, volatile unsigned long* word) {
  asm volatile(KAPI_LOCKED "orq %1, %0" : "+m"(*word) : "r"(1ul << nr) : "memory");
}
static inline void kapi_clear_bit(int nr, volatile unsigned long* word) {
  asm volatile(KAPI_LOCKED "andq %1, %0" : "+m"(*word) : "r"(~(1ul << nr)) : "memory");
}

static inline bool netif_running(const struct net_device* dev) {
  return kapi_test_bit(__LINK_STATE_START, &dev->state);
}
static inline bool netif_carrier_ok(const struct net_device* dev) {
  return !kapi_test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline struct netdev_queue* netdev_get_tx_queue(const struct net_device* dev,
                                                       unsigned int index) {
  return &dev->_tx[index];
}
static inline void netif_tx_start_queue(struct netdev_queue* q) {
  kapi_clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
static inline void netif_tx_stop_queue(struct netdev_queue* q) {
  kapi_set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
static inline bool netif_tx_queue_stopped(const struct netdev_queue* q) {
  return kapi_test_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
static inline void netif_start_queue(struct net_device* dev) {
  netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}
static inline void netif_stop_queue(struct net_device* dev) {
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}
static inline bool netif_queue_stopped(const struct net_device* dev) {
  return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
static inline int netdev_mc_count(const struct net_device* dev) { return dev->mc.count; }
#define netdev_for_each_mc_addr(ha, dev)                                     \
  for (ha = kapi_enclosing((dev)->mc.list.next, struct netdev_hw_addr, list);  \
       &ha->list != &(dev)->mc.list;                                         \
       ha = kapi_enclosing(ha->list.next, struct netdev_hw_addr, list))

// The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 has it and
// 02:00:00:00:00:01 does not. Broadcast, all 0xff, counts as multicast too.
static inline bool is_multicast_ether_addr(const u8* addr) { return addr[0] & 0x01; }
static inline bool is_zero_ether_addr(const u8* addr) {
  return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
// Tells whether a single station can own the address; broadcast is refused by the multicast test.
static inline bool is_valid_ether_addr(const u8* addr) {
  return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
