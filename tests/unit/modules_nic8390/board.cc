#include "tests/unit/modules_nic8390/board.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/svc.h"

namespace nic_test {

namespace svc = kernel::svc;

Library Library::bind() {
  Library l{};
  auto get = [](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(kernel::find_export(name));
  };
  get(l.alloc_ei_netdev, "__alloc_ei_netdev");
  get(l.ns8390_init, "NS8390_init");
  get(l.open, "ei_open");
  get(l.close, "ei_close");
  get(l.start_xmit, "ei_start_xmit");
  get(l.get_stats, "ei_get_stats");
  get(l.set_multicast_list, "ei_set_multicast_list");
  get(l.tx_timeout, "ei_tx_timeout");
  get(l.interrupt, "ei_interrupt");
  get(l.poll, "ei_poll");
  l.netdev_ops = static_cast<const netdev_op_table*>(kernel::find_export("ei_netdev_ops"));
  return l;
}

Board::Board(const BoardOptions& options) : layout(options.layout) {
  lib = Library::bind();
  if (!lib.alloc_ei_netdev) {
    problems.push_back("the library's exports are missing");
    return;
  }
  ports_ = kernel::ports::request_region(kBase, kPortCount, "test 8390 board");
  if (!ports_) problems.push_back("board ports taken");
  chip.map();

  dev = lib.alloc_ei_netdev(int(sizeof(Board*)));
  if (!dev) {
    problems.push_back("__alloc_ei_netdev failed");
    return;
  }
  Board* self = this;
  std::memcpy(static_cast<u8*>(netdev_private_area(dev)) + sizeof(ei_priv), &self, sizeof self);
  ei = ei_priv_of(dev);
  ei->card_name = "test board";
  ei->reset_hook = reset_hook;
  ei->get_header_hook = get_header_hook;
  ei->block_output_hook = block_output_hook;
  ei->block_input_hook = block_input_hook;
  ei->tx_first_page = layout.tx_first_page;
  ei->rx_first_page = layout.rx_first_page;
  ei->rx_end_page = layout.rx_end_page;
  ei->word_wide = options.word_wide;
  ei->big_endian = options.big_endian;
  dev->base_addr = kBase;
  dev->irq = int(kIrq);
  svc::dev_addr_mod(dev, 0, kAddress, ETH_ALEN);

  kernel::irq::request(kIrq, on_interrupt, this);
  lib.ns8390_init(dev, 0);
  svc::rtnl_lock();
  int err = svc::register_netdevice(dev);
  svc::rtnl_unlock();
  if (err) problems.push_back("register_netdevice: " + std::to_string(err));
  registered_ = err == 0;
}

// A registered device must be unregistered before it is freed; one whose registration failed is
// just freed.
Board::~Board() {
  if (dev) {
    if (registered_) kernel::net::unregister(dev);
    svc::free_netdev(dev);
  }
  kernel::irq::release(kIrq);
  if (ports_) svc::__release_region(&svc::ioport_resource, kBase, kPortCount);
  chip.unmap();
}

int Board::open() { return kernel::net::open(dev); }
int Board::close() { return kernel::net::close(dev); }

std::vector<u8> Board::frame(const u8 destination[6], size_t length, u8 seed) {
  static const u8 source[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  std::vector<u8> f(length);
  // The pattern wraps at 256: with seed 1, byte 20 is 1 + 260 = 261, stored as 5. The header
  // fields are then written over it as far as the length allows.
  for (size_t i = 0; i < length; ++i) f[i] = u8(seed + i * 13);
  std::copy_n(destination, std::min<size_t>(6, length), f.begin());
  if (length >= 12) std::copy_n(source, 6, f.begin() + 6);
  if (length >= 14) {
    f[12] = 0x08;  // IPv4
    f[13] = 0x00;
  }
  return f;
}

void Board::advance_ring_to(int page) {
  // The chip's page is read again on each pass, and the guard ends the loop if frames stop moving
  // it.
  for (int guard = 0; chip.regs().curr != page && guard < 512; ++guard) {
    int distance = page - chip.regs().curr;
    // The way to the target may lead through the ring's end. In the 16k layout, from page 0x7e to
    // 0x48 the difference is -54; adding 58 ring pages gives 4.
    if (distance < 0) distance += layout.ring_pages();
    if (chip.receive(frame_to_us(length_for_pages(std::min(6, distance)))) !=
        dp8390::Chip::RxResult::kStored)
      problems.push_back("advance_ring_to: frame not stored");
  }
  if (chip.regs().curr != page) problems.push_back("advance_ring_to: page not reached");
}

int Board::send(const std::vector<u8>& bytes, u8 tx_flags) {
  sk_buff* skb = svc::__netdev_alloc_skb(dev, unsigned(bytes.size()), ALLOC_ATOMIC);
  if (!bytes.empty()) std::memcpy(svc::skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  skb_shinfo(skb)->tx_flags = tx_flags;
  int result = lib.start_xmit(skb, dev);
  if (result != NETDEV_TX_OK) svc::dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
  return result;
}

std::vector<std::vector<u8>> Board::received() const {
  std::vector<std::vector<u8>> out;
  for (const auto& r : kernel::net::received())
    if (r.device == dev->name) out.push_back(r.bytes);
  return out;
}

irqreturn_t Board::on_interrupt(int irq, void* board) {
  auto* b = static_cast<Board*>(board);
  b->handler_calls++;
  // A depth above zero on entry means an earlier call is still running, for instance when a
  // during_ callback raises an interrupt inside a hook. Results are stored on return, so a nested
  // call's result comes before the outer one's.
  if (b->handler_depth > 0) b->reentered = true;
  b->handler_depth++;
  irqreturn_t r = b->lib.interrupt(irq, b->dev);
  b->handler_depth--;
  b->handler_results.push_back(r);
  return r;
}

Board* Board::of(net_device* dev) {
  Board* b;
  std::memcpy(&b, static_cast<u8*>(netdev_private_area(dev)) + sizeof(ei_priv), sizeof b);
  return b;
}

void Board::reset_hook(net_device* dev) {
  Board* b = of(dev);
  b->resets++;
  b->chip.hardware_reset();
  if (b->during_reset) b->during_reset();
}

void Board::get_header_hook(net_device* dev, ring_frame_header* header, int ring_page) {
  Board* b = of(dev);
  if (ring_page < b->layout.rx_first_page || ring_page >= b->layout.rx_end_page) {
    b->problems.push_back("header read outside the ring at page " + std::to_string(ring_page));
    // A zeroed header keeps the library from working on uninitialised memory after a refused read.
    std::memset(header, 0, sizeof *header);
    return;
  }
  u8 raw[4];
  b->chip.read_memory(ring_page * EI_PAGE_SIZE, raw, sizeof raw);
  header->status = raw[0];
  header->next = raw[1];
  // The count is stored low byte first: 0x40, 0x03 gives 0x0340, or 832.
  header->count = u16(raw[2] | raw[3] << 8);
}

void Board::block_output_hook(net_device* dev, int count, const unsigned char* data,
                              int start_page) {
  Board* b = of(dev);
  int first = b->layout.tx_first_page;
  // A transmit may start at the first transmit page or EI_TX_PAGES above it, and may fill at most
  // EI_TX_PAGES pages.
  if ((start_page != first && start_page != first + EI_TX_PAGES) || count <= 0 ||
      count > EI_TX_PAGES * EI_PAGE_SIZE) {
    b->problems.push_back("block output of " + std::to_string(count) + " bytes to page " +
                          std::to_string(start_page));
    return;
  }
  b->chip.write_memory(start_page * EI_PAGE_SIZE, data, size_t(count));
  if (b->during_block_output) b->during_block_output();
}

void Board::block_input_hook(net_device* dev, int count, sk_buff* skb, int ring_offset) {
  Board* b = of(dev);
  const int ring_start = b->layout.rx_first_page * EI_PAGE_SIZE;
  const int ring_end = b->layout.rx_end_page * EI_PAGE_SIZE;
  // Keeping count within skb->len ensures that the copies below stay inside the packet's data.
  if (count < 0 || unsigned(count) > skb->len || ring_offset < ring_start || ring_offset >= ring_end) {
    b->problems.push_back("block input of " + std::to_string(count) + " bytes from " +
                          std::to_string(ring_offset) + " into a buffer of " +
                          std::to_string(skb->len));
    return;
  }
  // Wraps from the ring's end to its start.
  int first_part = std::min(count, ring_end - ring_offset);
  b->chip.read_memory(ring_offset, skb->data, size_t(first_part));
  // With 256-byte pages the 16k ring spans 17920 to 32768. Reading 100 bytes from 32700 takes 68
  // up to the end and 32 from the start; without a wrap this part is zero bytes long.
  b->chip.read_memory(ring_start, skb->data + first_part, size_t(count - first_part));
  if (b->during_block_input) b->during_block_input();
}

}  // namespace nic_test
