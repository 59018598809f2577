// What the 8390 core library shares with the board drivers that use it: the
// private record behind each network device, the header the chip writes in
// front of every received frame, and the chip's register map.
#pragma once

#include "modules/api/types.h"
#include "modules/api/lock.h"
#include "modules/api/packet.h"
#include "modules/api/netdevice.h"

// Written by the chip at the start of the first ring page of a frame.
struct ring_frame_header {
  u8 status;  // RSR at the end of reception
  u8 next;    // ring page where the following frame starts
  u16 count;  // bytes including this header
};
static_assert(sizeof(struct ring_frame_header) == 4, "ring frame header size");

// The device's private area; the board's own bytes follow it.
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
  return (struct ei_priv*)netdev_private_area(dev);
}

// Pages of card memory are 256 bytes; a transmit buffer spans six of them.
#define EI_PAGE_SIZE 256
#define EI_TX_PAGES 6

// ---- register offsets from the I/O base ----
#define REG_CR 0x00
// page 0, write
#define REG_PSTART 0x01
#define REG_PSTOP 0x02
#define REG_BNRY 0x03
#define REG_TPSR 0x04
#define REG_TBCR0 0x05
#define REG_TBCR1 0x06
#define REG_ISR 0x07
#define REG_RSAR0 0x08
#define REG_RSAR1 0x09
#define REG_RBCR0 0x0a
#define REG_RBCR1 0x0b
#define REG_RCR 0x0c
#define REG_TCR 0x0d
#define REG_DCR 0x0e
#define REG_IMR 0x0f
// page 0, read
#define REG_TSR 0x04
#define REG_CNTR0 0x0d  // frame-alignment errors
#define REG_CNTR1 0x0e  // CRC errors
#define REG_CNTR2 0x0f  // missed frames
// page 1
#define REG_PAR0 0x01  // PAR0-PAR5
#define REG_CURR 0x07
#define REG_MAR0 0x08  // MAR0-MAR7

// ---- command register ----
#define CR_STP 0x01
#define CR_STA 0x02
#define CR_TXP 0x04
#define CR_RD2 0x20  // no remote DMA
#define CR_PAGE0 0x00
#define CR_PAGE1 0x40

// ---- interrupt status and mask ----
#define ISR_PRX 0x01
#define ISR_PTX 0x02
#define ISR_RXE 0x04
#define ISR_TXE 0x08
#define ISR_OVW 0x10
#define ISR_CNT 0x20
#define ISR_RDC 0x40
#define IMR_ENABLED 0x3f

// ---- transmit status ----
#define TSR_PTX 0x01
#define TSR_COL 0x04
#define TSR_ABT 0x08
#define TSR_CRS 0x10
#define TSR_FU 0x20
#define TSR_CDH 0x40
#define TSR_OWC 0x80

// ---- receive status (ring frame header) ----
#define RSR_PRX 0x01
#define RSR_FO 0x08
#define RSR_PHY 0x20

// ---- receive, transmit and data configuration ----
#define RCR_AB 0x04      // broadcast
#define RCR_MON 0x20     // monitor only
#define TCR_NORMAL 0x00
#define TCR_LB0 0x02     // internal loopback
#define DCR_WTS 0x01
#define DCR_BOS 0x02
#define DCR_NORMAL 0x48  // FT1 | LS: FIFO threshold 8 bytes, normal operation

// ---- message-enable bits of msg_level ----
#define MSG_VERSION_LINE 0x0001
#define MSG_ADDRESS_CHECK 0x0002
#define MSG_RX_ERRORS 0x0040
#define MSG_OVERLOAD 0x0200
#define MSG_RING_CHECK 0x0800
#define MSG_LEVEL_DEFAULT 0xc3
