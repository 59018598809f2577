// Packet buffers. tail and end are offsets from head; the shared info record
// sits at head + end.
#pragma once

#include "modules/api/types.h"

struct net_device;

struct skb_shared_hwtstamps {
  u64 hwtstamp;
};

#define SKBTX_HW_TSTAMP (1u << 0)
#define SKBTX_SW_TSTAMP (1u << 1)

struct skb_shared_info {
  u8 flags;
  u8 meta_len;
  u8 nr_frags;
  u8 tx_flags;
  u16 gso_size;
  u16 gso_segs;
  struct skb_shared_hwtstamps hwtstamps;
  u32 tskey;
  u32 reserved;
};

enum skb_drop_reason : int {
  SKB_NOT_DROPPED_YET = 0,
  SKB_CONSUMED = 1,
  SKB_DROP_REASON_NOT_SPECIFIED = 2,
};

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3

struct sk_buff {
  struct sk_buff* next;
  struct sk_buff* prev;
  struct net_device* dev;
  u64 tstamp;
  unsigned int len;
  unsigned int data_len;
  u16 mac_len;
  __be16 protocol;
  u8 pkt_type;
  u8 ip_summed;
  u16 mac_header;
  u32 tail;
  u32 end;
  unsigned char* head;
  unsigned char* data;
  unsigned int truesize;
  int users;
};

// The address is worked out from head and end on each call, so the record moves with them; a
// pointer taken earlier goes stale when either one changes.
static inline struct skb_shared_info* skb_shinfo(const struct sk_buff* skb) {
  return (struct skb_shared_info*)(skb->head + skb->end);
}
static inline unsigned char* skb_tail_pointer(const struct sk_buff* skb) {
  return skb->head + skb->tail;
}
static inline unsigned int skb_headroom(const struct sk_buff* skb) {
  return (unsigned int)(skb->data - skb->head);
}
static inline int skb_tailroom(const struct sk_buff* skb) { return (int)(skb->end - skb->tail); }
// Moves data and tail together, which opens headroom and leaves len as it is. Bytes already stored
// are not moved, so this fits only an empty buffer. With end at 256 and both positions at 0, a
// reserve of 16 gives a headroom of 16 and a tailroom of 240.
static inline void skb_reserve(struct sk_buff* skb, int len) {
  skb->data += len;
  skb->tail += len;
}
