// What the 8390 core library shares with the board drivers that use it: the
// private record behind each network device, the header the chip writes in
// front of every received frame, and the chip's register map.
#pragma once

#include "modules/api/types.h"
#include "modules/api/lock.h"
#include "modules/api/skbuff.h"
#include "modules/api/netdevice.h"

// Written by the chip at the start of the first ring page of a frame.
struct ring_frame_header {
  u8 status;  // RSR at the end of reception
  u8 next;    // ring page where the following frame starts
  u16 count;  // bytes including this header
};
static_assert(sizeof(struct ring_frame_header) == 4, "ring frame header size");

// The device's private area (netdev_priv); the board's own bytes follow it.
struct ei_priv {
  const char* card_name;
  void (*reset_hook)(struct net_device* dev);
  void (*get_header_hook)(struct net_device* dev, struct ring_frame_header* header,
                          int ring_page);
  void (*block_output_hook)(struct net_device* dev, int count, const unsigned char* data,
                            int start_page);
  void (*block_input_hook)(struct net_device* dev, int count, struct sk_buff* skb,
                           int ring_offset);
  unsigned long board_words[3];
  u8 mc_hash[8];
  u8 flag_unused0 : 1;
  u8 word_wide : 1;
  u8 big_endian : 1;  // only with word_wide
  u8 tx_active : 1;
  u8 irq_masked : 1;
  u8 flag_unused5 : 1;
  u8 tx_first_page;  // buffer 1; buffer 2 is six pages higher
  u8 rx_first_page;  // PSTART
  u8 rx_end_page;    // PSTOP
  u8 rx_next_page;
  u8 xcvr_select;
  u8 tx_queued;
  s16 tx1, tx2;  // 0 free, > 0 waiting with that many bytes, -1 sending
  s16 last_tx_buffer;
  u8 board_bytes[3];
  void* board_pointer;
  spinlock_t reg_page_lock;
  unsigned long board_word;
  u32 msg_level;
};
static_assert(sizeof(struct ei_priv) == 128, "ei_priv size");
static_assert(kapi_offsetof(struct ei_priv, mc_hash) == 64, "mc_hash offset");
static_assert(kapi_offsetof(struct ei_priv, tx_first_page) == 73, "page layout offset");
static_assert(kapi_offsetof(struct ei_priv, tx1) == 80, "transmit state offset");
static_assert(kapi_offsetof(struct ei_priv, reg_page_lock) == 104, "lock offset");
static_assert(kapi_offsetof(struct ei_priv, msg_level) == 120, "msg_level offset");

static inline struct ei_priv* ei_priv_of(const struct net_device* dev) {
  return (struct ei_priv*)netdev_priv(dev);
}

// Pages of card memory are 256 bytes; a transmit buffer spans six of them.
#define EI_PAGE_SIZE 256
#define EI_TX_PAGES 6

// ---- register offsets from the I/O base ----
#define E8390_CMD 0x00
// page 0, write
#define EN0_STARTPG 0x01
#define EN0_STOPPG 0x02
#define EN0_BOUNDARY 0x03
#define EN0_TPSR 0x04
#define EN0_TCNTLO 0x05
#define EN0_TCNTHI 0x06
#define EN0_ISR 0x07
#define EN0_RSARLO 0x08
#define EN0_RSARHI 0x09
#define EN0_RCNTLO 0x0a
#define EN0_RCNTHI 0x0b
#define EN0_RXCR 0x0c
#define EN0_TXCR 0x0d
#define EN0_DCFG 0x0e
#define EN0_IMR 0x0f
// page 0, read
#define EN0_TSR 0x04
#define EN0_COUNTER0 0x0d  // frame-alignment errors
#define EN0_COUNTER1 0x0e  // CRC errors
#define EN0_COUNTER2 0x0f  // missed frames
// page 1
#define EN1_PHYS 0x01  // PAR0-PAR5
#define EN1_CURPAG 0x07
#define EN1_MULT 0x08  // MAR0-MAR7

// ---- command register ----
#define E8390_STOP 0x01
#define E8390_START 0x02
#define E8390_TRANS 0x04
#define E8390_NODMA 0x20
#define E8390_PAGE0 0x00
#define E8390_PAGE1 0x40

// ---- interrupt status and mask ----
#define ENISR_RX 0x01
#define ENISR_TX 0x02
#define ENISR_RX_ERR 0x04
#define ENISR_TX_ERR 0x08
#define ENISR_OVER 0x10
#define ENISR_COUNTERS 0x20
#define ENISR_RDC 0x40
#define ENISR_ALL 0x3f

// ---- transmit status ----
#define ENTSR_PTX 0x01
#define ENTSR_COL 0x04
#define ENTSR_ABT 0x08
#define ENTSR_CRS 0x10
#define ENTSR_FU 0x20
#define ENTSR_CDH 0x40
#define ENTSR_OWC 0x80

// ---- receive status (ring frame header) ----
#define ENRSR_RXOK 0x01
#define ENRSR_FO 0x08
#define ENRSR_PHY 0x20

// ---- receive, transmit and data configuration ----
#define E8390_RXCONFIG 0x04   // broadcast
#define E8390_RXOFF 0x20      // monitor only
#define E8390_TXCONFIG 0x00
#define E8390_TXOFF 0x02      // internal loopback
#define ENDCFG_WTS 0x01
#define ENDCFG_BOS 0x02
#define ENDCFG_BASE 0x48      // FIFO threshold 8 bytes, normal operation

// ---- message-enable bits of msg_level ----
#define EI_MSG_DRV 0x0001
#define EI_MSG_PROBE 0x0002
#define EI_MSG_RX_ERR 0x0040
#define EI_MSG_INTR 0x0200
#define EI_MSG_RX_STATUS 0x0800
#define EI_MSG_DEFAULT 0xc3
