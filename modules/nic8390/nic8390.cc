// 8390 core library: what every board built around the DP8390 Ethernet
// controller has in common. Chip set-up, the receive ring, the two transmit
// buffers, the interrupt service, the multicast filter and the statistics.
// Board drivers allocate the device here, fill the card hooks and the page
// layout, and move data between host and card memory in those hooks.
#include "modules/api/kapi.h"
#include "modules/nic8390/nic8390.h"

// Exports, sorted by name.
EXPORT_FUNC(void, NS8390_init, (struct net_device * dev, int startp));
EXPORT_FUNC(struct net_device*, __alloc_ei_netdev, (int size));
EXPORT_FUNC(int, ei_close, (struct net_device * dev));
EXPORT_FUNC(struct net_device_stats*, ei_get_stats, (struct net_device * dev));
EXPORT_FUNC(irqreturn_t, ei_interrupt, (int irq, void* dev_id));
EXPORT_DATA(const struct netdev_op_table, ei_netdev_ops, );
EXPORT_FUNC(int, ei_open, (struct net_device * dev));
EXPORT_FUNC(void, ei_poll, (struct net_device * dev));
EXPORT_FUNC(void, ei_set_multicast_list, (struct net_device * dev));
EXPORT_FUNC(netdev_tx_t, ei_start_xmit, (struct sk_buff * skb, struct net_device* dev));
EXPORT_FUNC(void, ei_tx_timeout, (struct net_device * dev, unsigned int txqueue));

extern "C" {

static int msg_enable;

// Set by the first device that prints the version line after loading.
static bool version_printed;

#define MAX_RX_FRAMES 9        // frames taken from the ring per receive call
#define MAX_SERVICE_PASSES 11  // passes of the interrupt service
#define MIN_FRAME_COUNT 64     // byte counts include the 4-byte ring header
#define MAX_FRAME_COUNT 1522

static inline u8 ei_inb(unsigned long port) { return inb(port); }
static inline void ei_outb(u8 value, unsigned long port) { outb(value, port); }

static inline bool msg_on(const struct ei_priv* ei, u32 bit) { return ei->msg_level & bit; }

// The boundary register trails the next frame by one page; before the
// ring's first page that is its last page, not a page outside the ring.
static u8 ring_page_before(const struct ei_priv* ei, int page) {
  return page == ei->rx_first_page ? u8(ei->rx_end_page - 1) : u8(page - 1);
}

static void set_multicast_hash(struct net_device* dev, u8* hash) {
  struct netdev_hw_addr* ha;
  netdev_for_each_mc_addr(ha, dev) {
    u32 crc = bitrev32(crc32_le(~0u, ha->addr, ETH_ALEN));
    // Top three bits pick the filter byte, the next three the bit in it.
    hash[crc >> 29] |= u8(1u << ((crc >> 26) & 7));
  }
}

// Receive mode; reg_page_lock held.
static void do_set_multicast_list(struct net_device* dev) {
  unsigned long base = dev->base_addr;
  struct ei_priv* ei = ei_priv_of(dev);

  if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
    for (int i = 0; i < 8; i++) ei->mc_hash[i] = 0;
    set_multicast_hash(dev, ei->mc_hash);
  } else {
    for (int i = 0; i < 8; i++) ei->mc_hash[i] = 0xff;
  }

  // The filter registers are written with reception limited to broadcasts.
  if (netif_running(dev)) ei_outb(RCR_AB, base + REG_RCR);
  ei_outb(CR_RD2 | CR_PAGE1, base + REG_CR);
  for (int i = 0; i < 8; i++) ei_outb(ei->mc_hash[i], base + REG_MAR0 + i);
  ei_outb(CR_RD2 | CR_PAGE0, base + REG_CR);

  if (dev->flags & IFF_PROMISC)
    ei_outb(RCR_AB | 0x18, base + REG_RCR);
  else if (dev->flags & IFF_ALLMULTI || netdev_mc_count(dev))
    ei_outb(RCR_AB | 0x08, base + REG_RCR);
  else
    ei_outb(RCR_AB, base + REG_RCR);
}

// Chip (re)initialisation. The caller holds reg_page_lock (or has the device
// to itself, as a board driver at probe): a board's reset hook, which the
// time-out calls under the lock, may run it too.
void NS8390_init(struct net_device* dev, int startp) {
  unsigned long base = dev->base_addr;
  struct ei_priv* ei = ei_priv_of(dev);

  ei_outb(CR_RD2 | CR_PAGE0 | CR_STP, base + REG_CR);
  u8 dcr = DCR_NORMAL;
  if (ei->word_wide) dcr |= ei->big_endian ? DCR_WTS | DCR_BOS : DCR_WTS;
  ei_outb(dcr, base + REG_DCR);
  ei_outb(0x00, base + REG_RBCR0);
  ei_outb(0x00, base + REG_RBCR1);
  ei_outb(RCR_MON, base + REG_RCR);
  ei_outb(TCR_LB0, base + REG_TCR);
  ei_outb(ei->tx_first_page, base + REG_TPSR);
  ei->tx1 = ei->tx2 = 0;
  ei_outb(ei->rx_first_page, base + REG_PSTART);
  ei_outb(u8(ei->rx_end_page - 1), base + REG_BNRY);
  ei->rx_next_page = ei->rx_first_page;
  ei_outb(ei->rx_end_page, base + REG_PSTOP);
  ei_outb(0xff, base + REG_ISR);
  ei_outb(0x00, base + REG_IMR);

  ei_outb(CR_RD2 | CR_PAGE1 | CR_STP, base + REG_CR);
  for (int i = 0; i < 6; i++) {
    ei_outb(dev->dev_addr[i], base + REG_PAR0 + i);
    if (msg_on(ei, MSG_ADDRESS_CHECK) && ei_inb(base + REG_PAR0 + i) != dev->dev_addr[i])
      netdev_err(dev, "Hw. address read/write mismap %d\n", i);
  }
  ei_outb(ei->rx_first_page, base + REG_CURR);
  ei_outb(CR_RD2 | CR_PAGE0 | CR_STP, base + REG_CR);

  ei->tx_active = 0;
  ei->tx1 = ei->tx2 = 0;
  if (startp) {
    ei_outb(0xff, base + REG_ISR);
    ei_outb(IMR_ENABLED, base + REG_IMR);
    ei_outb(CR_RD2 | CR_PAGE0 | CR_STA, base + REG_CR);
    ei_outb(TCR_NORMAL, base + REG_TCR);
    ei_outb(RCR_AB, base + REG_RCR);
    do_set_multicast_list(dev);
  }
}

// Starts sending `length` bytes from card page `start_page`; reg_page_lock held.
static void trigger_send(struct net_device* dev, unsigned int length, int start_page) {
  unsigned long base = dev->base_addr;
  ei_outb(CR_RD2 | CR_PAGE0, base + REG_CR);
  if (ei_inb(base + REG_CR) & CR_TXP) {
    netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
    return;
  }
  ei_outb(u8(length & 0xff), base + REG_TBCR0);
  ei_outb(u8(length >> 8), base + REG_TBCR1);
  ei_outb(u8(start_page), base + REG_TPSR);
  ei_outb(CR_RD2 | CR_TXP | CR_STA, base + REG_CR);
}

// Takes received frames from the ring; reg_page_lock held.
static void ei_receive(struct net_device* dev) {
  unsigned long base = dev->base_addr;
  struct ei_priv* ei = ei_priv_of(dev);
  const int ring_pages = ei->rx_end_page - ei->rx_first_page;

  for (int frames = 0; frames < MAX_RX_FRAMES; frames++) {
    ei_outb(CR_RD2 | CR_PAGE1, base + REG_CR);
    int current = ei_inb(base + REG_CURR);
    ei_outb(CR_RD2 | CR_PAGE0, base + REG_CR);

    // Pages are compared as integers: a boundary at 0xff must not wrap to 0.
    int page = ei_inb(base + REG_BNRY) + 1;
    if (page >= ei->rx_end_page || page < ei->rx_first_page) page = ei->rx_first_page;

    if (msg_on(ei, MSG_RING_CHECK) && page != ei->rx_next_page &&
        !(page == 0 && current == 0xff))
      netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", page, ei->rx_next_page);

    if (page == current) break;  // ring empty

    struct ring_frame_header header;
    ei->get_header_hook(dev, &header, page);
    int count = header.count;
    int expected = page + 1 + (count >> 8);
    int next = header.next;

    // The chip may skip one page more; a frame that wraps past the end of
    // the ring comes back by the ring's size. Below the ring is never right.
    if ((next != expected && next != expected + 1 && next != expected - ring_pages &&
         next != expected + 1 - ring_pages) ||
        next < ei->rx_first_page) {
      ei->rx_next_page = u8(current);
      ei_outb(ring_page_before(ei, current), base + REG_BNRY);
      dev->stats.rx_errors++;
      continue;
    }

    if (count < MIN_FRAME_COUNT || count > MAX_FRAME_COUNT) {
      dev->stats.rx_errors++;
      dev->stats.rx_length_errors++;
    } else if ((header.status & 0x0f) == RSR_PRX) {
      unsigned int length = unsigned(count) - sizeof(struct ring_frame_header);
      struct sk_buff* skb = netdev_alloc_skb(dev, length + 2);
      if (!skb) {
        if (msg_on(ei, MSG_RX_ERRORS))
          netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", int(length));
        dev->stats.rx_dropped++;
        break;  // the frame stays in the ring for the next interrupt
      }
      skb_reserve(skb, 2);  // align the IP header
      skb_put(skb, length);
      ei->block_input_hook(dev, int(length), skb,
                           page * EI_PAGE_SIZE + int(sizeof(struct ring_frame_header)));
      skb->protocol = eth_type_trans(skb, dev);
      netif_rx(skb);
      dev->stats.rx_packets++;
      dev->stats.rx_bytes += length;
      if (header.status & RSR_PHY) dev->stats.multicast++;
    } else {
      if (msg_on(ei, MSG_RX_ERRORS))
        netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", header.status,
                   header.next, count);
      dev->stats.rx_errors++;
      if (header.status & RSR_FO) dev->stats.rx_fifo_errors++;
    }

    if (next >= ei->rx_end_page) {
      netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
      next = ei->rx_first_page;
    }
    ei->rx_next_page = u8(next);
    ei_outb(ring_page_before(ei, next), base + REG_BNRY);
  }

  ei_outb(ISR_PRX | ISR_RXE, base + REG_ISR);
}

// Ring overwrite: stop, drain the ring, restart, and resend a frame the stop
// cut off; reg_page_lock held.
static void ei_rx_overrun(struct net_device* dev) {
  unsigned long base = dev->base_addr;
  bool was_sending = ei_inb(base + REG_CR) & CR_TXP;
  bool resend = false;

  ei_outb(CR_RD2 | CR_PAGE0 | CR_STP, base + REG_CR);
  dev->stats.rx_over_errors++;
  mdelay(10);  // let the chip come to rest
  ei_outb(0x00, base + REG_RBCR0);
  ei_outb(0x00, base + REG_RBCR1);
  if (was_sending && !(ei_inb(base + REG_ISR) & (ISR_PTX | ISR_TXE))) resend = true;

  ei_outb(TCR_LB0, base + REG_TCR);
  ei_outb(CR_RD2 | CR_PAGE0 | CR_STA, base + REG_CR);
  ei_receive(dev);
  ei_outb(ISR_OVW, base + REG_ISR);
  ei_outb(TCR_NORMAL, base + REG_TCR);
  if (resend) ei_outb(CR_RD2 | CR_PAGE0 | CR_STA | CR_TXP, base + REG_CR);
}

// Starts the waiting buffer, if any, once the sending one is done.
static void start_waiting_buffer(struct net_device* dev, s16* waiting, int page,
                                 s16 started_mark) {
  struct ei_priv* ei = ei_priv_of(dev);
  ei->tx_active = 1;
  trigger_send(dev, unsigned(*waiting), page);
  netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
  *waiting = -1;
  ei->last_tx_buffer = started_mark;
}

// Transmit completion; reg_page_lock held.
static void ei_tx_intr(struct net_device* dev) {
  unsigned long base = dev->base_addr;
  struct ei_priv* ei = ei_priv_of(dev);
  u8 status = ei_inb(base + REG_TSR);

  ei_outb(ISR_PTX, base + REG_ISR);
  ei->tx_queued--;

  if (ei->tx1 < 0) {
    if (ei->last_tx_buffer != 1 && ei->last_tx_buffer != -1)
      netdev_err(dev, "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->card_name, ei->last_tx_buffer,
                 ei->tx1);
    ei->tx1 = 0;
    if (ei->tx2 > 0) {
      start_waiting_buffer(dev, &ei->tx2, ei->tx_first_page + EI_TX_PAGES, 2);
    } else {
      ei->last_tx_buffer = 20;
      ei->tx_active = 0;
    }
  } else if (ei->tx2 < 0) {
    if (ei->last_tx_buffer != 2 && ei->last_tx_buffer != -2)
      netdev_err(dev, "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->card_name, ei->last_tx_buffer,
                 ei->tx2);
    ei->tx2 = 0;
    if (ei->tx1 > 0) {
      start_waiting_buffer(dev, &ei->tx1, ei->tx_first_page, 1);
    } else {
      ei->last_tx_buffer = 10;
      ei->tx_active = 0;
    }
  }

  if (status & TSR_COL) dev->stats.collisions++;
  if (status & TSR_PTX) {
    dev->stats.tx_packets++;
  } else {
    dev->stats.tx_errors++;
    if (status & TSR_ABT) {
      dev->stats.tx_aborted_errors++;
      dev->stats.collisions += 16;
    }
    if (status & TSR_CRS) dev->stats.tx_carrier_errors++;
    if (status & TSR_FU) dev->stats.tx_fifo_errors++;
    if (status & TSR_CDH) dev->stats.tx_heartbeat_errors++;
    if (status & TSR_OWC) dev->stats.tx_window_errors++;
  }
  netif_wake_queue(dev);
}

// Transmit error without a completion; reg_page_lock held.
static void ei_tx_err(struct net_device* dev) {
  unsigned long base = dev->base_addr;
  u8 status = ei_inb(base + REG_TSR);

  ei_outb(ISR_TXE, base + REG_ISR);
  if (status & (TSR_ABT | TSR_FU)) {
    ei_tx_intr(dev);
  } else {
    dev->stats.tx_errors++;
    if (status & TSR_CRS) dev->stats.tx_carrier_errors++;
    if (status & TSR_CDH) dev->stats.tx_heartbeat_errors++;
    if (status & TSR_OWC) dev->stats.tx_window_errors++;
  }
}

static void add_tally_counters(struct net_device* dev) {
  unsigned long base = dev->base_addr;
  dev->stats.rx_frame_errors += ei_inb(base + REG_CNTR0);
  dev->stats.rx_crc_errors += ei_inb(base + REG_CNTR1);
  dev->stats.rx_missed_errors += ei_inb(base + REG_CNTR2);
}

// The interrupt service of ei_interrupt and ei_poll; interrupts are off or
// the line is disabled.
static irqreturn_t ei_service(struct net_device* dev) {
  unsigned long base = dev->base_addr;
  struct ei_priv* ei = ei_priv_of(dev);

  spin_lock(&ei->reg_page_lock);

  if (ei->irq_masked) {
    netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
               ei_inb(base + REG_ISR), ei_inb(base + REG_IMR));
    spin_unlock(&ei->reg_page_lock);
    return IRQ_NONE;
  }

  ei_outb(CR_RD2 | CR_PAGE0, base + REG_CR);
  u8 status = ei_inb(base + REG_ISR);
  if (!status) {
    spin_unlock(&ei->reg_page_lock);
    return IRQ_NONE;
  }

  for (int pass = 0; pass < MAX_SERVICE_PASSES; pass++) {
    if (!netif_running(dev)) {
      netdev_warn(dev, "interrupt from stopped card\n");
      ei_outb(status, base + REG_ISR);
      spin_unlock(&ei->reg_page_lock);
      return IRQ_HANDLED;
    }
    if (status & ISR_OVW)
      ei_rx_overrun(dev);
    else if (status & (ISR_PRX | ISR_RXE))
      ei_receive(dev);

    if (status & ISR_PTX)
      ei_tx_intr(dev);
    else if (status & ISR_TXE)
      ei_tx_err(dev);

    if (status & ISR_CNT) {
      add_tally_counters(dev);
      ei_outb(ISR_CNT, base + REG_ISR);
    }
    if (status & ISR_RDC) ei_outb(ISR_RDC, base + REG_ISR);

    ei_outb(CR_RD2 | CR_PAGE0 | CR_STA, base + REG_CR);
    status = ei_inb(base + REG_ISR);
    if (!status) {
      spin_unlock(&ei->reg_page_lock);
      return IRQ_HANDLED;
    }
  }

  // Still busy after the last pass: the rest waits for the next interrupt
  // unless overload handling is enabled.
  if (msg_on(ei, MSG_OVERLOAD)) {
    ei_outb(CR_RD2 | CR_PAGE0 | CR_STA, base + REG_CR);
    if (status != 0xff)  // a card that went away reads all ones
      netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
    ei_outb(IMR_ENABLED, base + REG_ISR);
  }
  spin_unlock(&ei->reg_page_lock);
  return IRQ_HANDLED;
}

// ---- exported operations ----

int ei_open(struct net_device* dev) {
  struct ei_priv* ei = ei_priv_of(dev);
  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 200;

  unsigned long flags;
  spin_lock_irqsave(&ei->reg_page_lock, flags);
  NS8390_init(dev, 1);
  netif_start_queue(dev);
  spin_unlock_irqrestore(&ei->reg_page_lock, flags);
  ei->irq_masked = 0;
  return 0;
}

int ei_close(struct net_device* dev) {
  struct ei_priv* ei = ei_priv_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&ei->reg_page_lock, flags);
  NS8390_init(dev, 0);
  spin_unlock_irqrestore(&ei->reg_page_lock, flags);
  netif_stop_queue(dev);
  return 0;
}

void ei_tx_timeout(struct net_device* dev, unsigned int txqueue) {
  unsigned long base = dev->base_addr;
  struct ei_priv* ei = ei_priv_of(dev);

  dev->stats.tx_errors++;
  unsigned long flags;
  spin_lock_irqsave(&ei->reg_page_lock, flags);
  (void)ei_inb(base + REG_TSR);
  u8 isr = ei_inb(base + REG_ISR);
  spin_unlock_irqrestore(&ei->reg_page_lock, flags);

  // No interrupt and nothing ever sent: most likely the wrong transceiver.
  if (!isr && !dev->stats.tx_packets) ei->xcvr_select ^= 1;

  disable_irq_nosync(unsigned(dev->irq));
  spin_lock(&ei->reg_page_lock);
  ei->reset_hook(dev);
  NS8390_init(dev, 1);
  spin_unlock(&ei->reg_page_lock);
  enable_irq(unsigned(dev->irq));
  netif_wake_queue(dev);
}

netdev_tx_t ei_start_xmit(struct sk_buff* skb, struct net_device* dev) {
  unsigned long base = dev->base_addr;
  struct ei_priv* ei = ei_priv_of(dev);
  unsigned int length = skb->len;
  unsigned int send_length = length < ETH_ZLEN ? ETH_ZLEN : length;
  const unsigned char* data = skb->data;
  unsigned char padded[ETH_ZLEN];

  if (length < ETH_ZLEN) {
    for (unsigned int i = 0; i < ETH_ZLEN; i++) padded[i] = i < length ? skb->data[i] : 0;
    data = padded;
  }

  unsigned long flags;
  spin_lock_irqsave(&ei->reg_page_lock, flags);
  ei_outb(0x00, base + REG_IMR);
  spin_unlock_irqrestore(&ei->reg_page_lock, flags);

  // Keep the handler off this device while card memory is being written.
  disable_irq_nosync(unsigned(dev->irq));
  spin_lock(&ei->reg_page_lock);
  ei->irq_masked = 1;

  int page;
  if (ei->tx1 == 0) {
    page = ei->tx_first_page;
    ei->tx1 = s16(send_length);
  } else if (ei->tx2 == 0) {
    page = ei->tx_first_page + EI_TX_PAGES;
    ei->tx2 = s16(send_length);
  } else {
    ei->irq_masked = 0;
    netif_stop_queue(dev);
    ei_outb(IMR_ENABLED, base + REG_IMR);
    spin_unlock(&ei->reg_page_lock);
    enable_irq(unsigned(dev->irq));
    dev->stats.tx_errors++;
    return NETDEV_TX_BUSY;
  }

  ei->block_output_hook(dev, int(send_length), data, page);

  if (!ei->tx_active) {
    ei->tx_active = 1;
    trigger_send(dev, send_length, page);
    if (page == ei->tx_first_page) {
      ei->tx1 = -1;
      ei->last_tx_buffer = -1;
    } else {
      ei->tx2 = -1;
      ei->last_tx_buffer = -2;
    }
  } else {
    ei->tx_queued++;
  }

  if (ei->tx1 && ei->tx2)
    netif_stop_queue(dev);
  else
    netif_start_queue(dev);

  ei->irq_masked = 0;
  ei_outb(IMR_ENABLED, base + REG_IMR);
  spin_unlock(&ei->reg_page_lock);
  enable_irq(unsigned(dev->irq));

  skb_tx_timestamp(skb);
  dev_consume_skb_any(skb);
  dev->stats.tx_bytes += send_length;
  return NETDEV_TX_OK;
}

irqreturn_t ei_interrupt(int irq, void* dev_id) {
  return ei_service(static_cast<struct net_device*>(dev_id));
}

void ei_poll(struct net_device* dev) {
  disable_irq(unsigned(dev->irq));
  ei_service(dev);
  enable_irq(unsigned(dev->irq));
}

struct net_device_stats* ei_get_stats(struct net_device* dev) {
  struct ei_priv* ei = ei_priv_of(dev);
  if (!netif_running(dev)) return &dev->stats;

  unsigned long flags;
  spin_lock_irqsave(&ei->reg_page_lock, flags);
  add_tally_counters(dev);
  spin_unlock_irqrestore(&ei->reg_page_lock, flags);
  return &dev->stats;
}

void ei_set_multicast_list(struct net_device* dev) {
  struct ei_priv* ei = ei_priv_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&ei->reg_page_lock, flags);
  do_set_multicast_list(dev);
  spin_unlock_irqrestore(&ei->reg_page_lock, flags);
}

const struct netdev_op_table ei_netdev_ops = {
    .open = ei_open,
    .stop = ei_close,
    .start_transmit = ei_start_xmit,
    .set_receive_mode = ei_set_multicast_list,
    .set_hw_address = eth_mac_addr,
    .validate_address = eth_validate_addr,
    .transmit_timeout = ei_tx_timeout,
    .get_stats = ei_get_stats,
    .poll_controller = ei_poll,
};

// msg_enable: 0 gives no messages, 1-31 the lowest that many bits, anything
// else the default set.
static u32 msg_level_from(int value) {
  if (value < 0 || value >= 32) return MSG_LEVEL_DEFAULT;
  if (value == 0) return 0;
  return (1u << value) - 1;
}

static void ethdev_setup(struct net_device* dev) {
  struct ei_priv* ei = ei_priv_of(dev);
  ether_setup(dev);
  spin_lock_init(&ei->reg_page_lock);
  ei->msg_level = msg_level_from(msg_enable);
  if (msg_on(ei, MSG_VERSION_LINE) && !version_printed) {
    version_printed = true;
    pr_info("nic8390.cc 1.0 (2026-01-05): 8390 core library\n");
  }
}

struct net_device* __alloc_ei_netdev(int size) {
  struct net_device* dev = alloc_netdev_mqs(int(sizeof(struct ei_priv)) + size, "eth%d",
                                            NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
  if (dev) dev->netdev_ops = &ei_netdev_ops;
  return dev;
}

// The library is loaded only for its exports.
int __init ns8390_module_init(void) { return 0; }
void __exit ns8390_module_exit(void) {}

}  // extern "C"

LICENSE_RECORD("GPL");
DESCRIPTION_RECORD("National Semiconductor 8390 core driver");
PARAM_TEXT_RECORD(msg_enable, "Debug message level (see vemra/netdevice.h for bitmap)");
PARAM_RECORD(msg_enable, int, 0444);

module_init(ns8390_module_init);
module_exit(ns8390_module_exit);
MODULE_RECORD("8390");
