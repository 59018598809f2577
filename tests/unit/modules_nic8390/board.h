// A board-driver stand-in for the 8390 core library's tests: it binds the
// library's exports as a board driver would, allocates and registers one
// network device over a DP8390 model, and fills the card hooks against the
// model's memory the way a shared-memory board does. The hooks check every
// request against the page layout, so a library bug shows as a problem
// instead of a stray access.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/nic8390/nic8390.h"
#include "platform/dp8390/dp8390.h"
#include "platform/kernel/kernel.h"

namespace nic_test {

// The library's exports, bound by name from the loaded module.
struct Library {
  net_device* (*alloc_ei_netdev)(int size);
  void (*ns8390_init)(net_device* dev, int startp);
  int (*open)(net_device* dev);
  int (*close)(net_device* dev);
  netdev_tx_t (*start_xmit)(sk_buff* skb, net_device* dev);
  net_device_stats* (*get_stats)(net_device* dev);
  void (*set_multicast_list)(net_device* dev);
  void (*tx_timeout)(net_device* dev, unsigned int txqueue);
  irqreturn_t (*interrupt)(int irq, void* dev_id);
  void (*poll)(net_device* dev);
  const netdev_op_table* netdev_ops;
  // Null members when an export is missing.
  static Library bind();
};

// Where the transmit buffers and the receive ring lie in card memory.
struct Layout {
  const char* name;
  u8 tx_first_page, rx_first_page, rx_end_page;
  int ring_pages() const { return rx_end_page - rx_first_page; }
};
constexpr Layout kLayout16k = {"16k", 0x40, 0x46, 0x80};
// A ring that ends at the last page number a byte holds.
constexpr Layout kLayoutTop = {"top", 0x80, 0x8c, 0xff};

struct BoardOptions {
  Layout layout = kLayout16k;
  bool word_wide = false;
  bool big_endian = false;
};

class Board {
 public:
  static constexpr u16 kBase = 0x300;
  static constexpr u16 kPortCount = 0x20;
  static constexpr unsigned kIrq = 5;
  static constexpr u8 kAddress[6] = {0x00, 0x00, 0xc0, 0x12, 0x34, 0x56};

  explicit Board(const BoardOptions& options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Library lib;
  dp8390::Chip chip{kBase, kIrq};
  Layout layout;
  net_device* dev = nullptr;
  ei_priv* ei = nullptr;

  int open();  // as the kernel opens an interface
  int close();

  // A frame of `length` bytes from a fixed source to `destination`, the
  // rest a pattern from `seed`.
  static std::vector<u8> frame(const u8 destination[6], size_t length, u8 seed = 1);
  std::vector<u8> frame_to_us(size_t length, u8 seed = 1) const {
    return frame(kAddress, length, seed);
  }
  // Frame length whose stored size (with the 4-byte header) occupies `pages`
  // ring pages.
  static size_t length_for_pages(int pages) { return size_t(256 * (pages - 1) + 60); }
  // Receives (and consumes) small frames until the chip's next receive
  // page is `page`.
  void advance_ring_to(int page);

  // Hands the library a packet as the network stack would; a packet the
  // library refuses is freed here, as the stack's retry would in the end.
  int send(const std::vector<u8>& bytes, u8 tx_flags = 0);
  int send(size_t length, u8 seed = 1) { return send(frame(kAddress, length, seed)); }

  // Bytes the library passed up, by frame, without the 14-byte link header
  // that eth_type_trans pulled.
  std::vector<std::vector<u8>> received() const;

  // Instrumentation.
  int resets = 0;
  int handler_calls = 0;
  bool reentered = false;
  int handler_depth = 0;
  std::vector<irqreturn_t> handler_results;
  std::vector<std::string> problems;  // misuse of the hooks
  std::function<void()> during_reset;  // after the chip's hardware reset
  std::function<void()> during_block_output;
  std::function<void()> during_block_input;

 private:
  static irqreturn_t on_interrupt(int irq, void* board);
  static Board* of(net_device* dev);
  static void reset_hook(net_device* dev);
  static void get_header_hook(net_device* dev, ring_frame_header* header, int ring_page);
  static void block_output_hook(net_device* dev, int count, const unsigned char* data,
                                int start_page);
  static void block_input_hook(net_device* dev, int count, sk_buff* skb, int ring_offset);

  bool registered_ = false;
  resource* ports_ = nullptr;
};

}  // namespace nic_test
