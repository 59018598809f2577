// The 8390 core library, loaded from its module file, driving the DP8390
// model through a board-driver stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/kernel/svc.h"
#include "tests/unit/modules_common/kernel_fixture.h"
#include "tests/unit/modules_nic8390/board.h"

namespace {

using dp8390::Chip;
using module_test::joined;
using module_test::log_text;
using module_test::module_path;
using nic_test::Board;
using nic_test::BoardOptions;
using nic_test::kLayout16k;
using nic_test::kLayoutTop;
using nic_test::Layout;
using RxResult = dp8390::Chip::RxResult;

// The text ends in a newline because log entries are compared whole. The line is expected at level
// 6 when bit 0 of the message level is set.
constexpr const char* kVersionLine = "nic8390.cc 1.0 (2026-01-05): 8390 core library\n";

// Counts entries that match in both level and full text, so a partial match or the same words at
// another level add nothing. A count, unlike a yes/no lookup, can show that a line was logged
// twice.
int count_logged(int level, const std::string& text) {
  int n = 0;
  for (const auto& r : kernel::log()) n += r.level == level && r.text == text;
  return n;
}

// Drives the library from both sides. A test calls its exports through the board, changes the chip
// model underneath, and then compares registers, the library's private state, device statistics
// and the packets passed up. start() builds that arrangement and finish() takes it down with its
// checks. restart() repeats the cycle for table-driven tests, so one case's ring position,
// counters and log don't reach the next.
class NicTest : public module_test::KernelTest {
 protected:
  // The board and module go before the base class tears down, the reverse of the order in which
  // they were set up. The last case of a table is checked here too, since restart() runs at the
  // top of a case and not at its end.
  void TearDown() override {
    finish();
    KernelTest::TearDown();
  }

  // Loads the library and builds one board; `open` brings the interface up.
  Board& start(const std::string& params = "", const BoardOptions& options = {},
               bool open = true) {
    // The module has to be loaded before the board exists, because the board binds the library's
    // exports by name. EXPECT is used since gtest's ASSERT macros return without a value and can't
    // stand in a function that returns a reference. The file is called "nicbase", but the loaded
    // module answers to "8390".
    EXPECT_EQ(kernel::load_module_file(module_path("nicbase"), params), 0) << log_text();
    board_ = std::make_unique<Board>(options);
    if (open) {
      EXPECT_EQ(board_->open(), 0);
    }
    // The reference is good until the next finish() or restart(), which destroys the board. Tables
    // therefore fetch a new one per case.
    return *board_;
  }

  // Removes the board and the library and checks that nothing was misused.
  void finish() {
    // Harmless to call with nothing built, as on the first restart() of a table. The three checks
    // read the board's own records, so they come before it is destroyed.
    if (board_) {
      EXPECT_TRUE(board_->problems.empty()) << joined(board_->problems);
      EXPECT_TRUE(board_->chip.faults().empty()) << joined(board_->chip.faults());
      EXPECT_FALSE(board_->reentered) << "the interrupt handler was re-entered";
      board_.reset();
    }
    // The board goes first because it holds function pointers into the module. The lookup lets
    // tests that have already unloaded the library pass through here without a second unload.
    if (kernel::find_module("8390")) {
      EXPECT_EQ(kernel::unload_module("8390"), 0);
    }
  }

  // For tables that start over per case.
  void restart() {
    // Problems are gathered after finish(), so those raised while closing the device or unloading
    // count as well, and before the kernel model is reset for the next case.
    finish();
    std::vector<std::string> p = kernel::problems();
    EXPECT_TRUE(p.empty()) << joined(p) << log_text();
    kernel::reset();
  }

  std::unique_ptr<Board> board_;
};

// ---- module and device ----------------------------------------------------

TEST_F(NicTest, LoadsForItsExportsAndInstallsTheOperationsRecord) {
  // No board is built here: loading alone must not create a device, and the exports are bound
  // directly from the module.
  ASSERT_EQ(kernel::load_module_file(module_path("nicbase")), 0) << log_text();
  EXPECT_TRUE(kernel::net::devices().empty()) << "init does nothing";
  nic_test::Library lib = nic_test::Library::bind();
  ASSERT_NE(lib.netdev_ops, nullptr);
  const netdev_op_table* ops = lib.netdev_ops;
  EXPECT_EQ(ops->open, lib.open);
  EXPECT_EQ(ops->stop, lib.close);
  EXPECT_EQ(ops->start_transmit, lib.start_xmit);
  EXPECT_EQ(ops->set_receive_mode, lib.set_multicast_list);
  // These two operations come from the kernel's Ethernet helpers and not from the library, so they
  // are compared with the kernel's own exports.
  EXPECT_EQ((void*)ops->set_hw_address, kernel::find_export("eth_mac_addr"));
  EXPECT_EQ((void*)ops->validate_address, kernel::find_export("eth_validate_addr"));
  EXPECT_EQ(ops->transmit_timeout, lib.tx_timeout);
  EXPECT_EQ(ops->get_stats, lib.get_stats);
  EXPECT_EQ(ops->poll_controller, lib.poll);
  EXPECT_EQ(ops->init, nullptr);
  EXPECT_EQ(ops->get_stats64, nullptr);
  EXPECT_NE(lib.ns8390_init, nullptr);
  EXPECT_NE(lib.interrupt, nullptr);

  // The argument is extra private space for the board driver on top of the library's 128 bytes, so
  // 200 gives a priv_len of 328.
  for (int extra : {0, 1, 200}) {
    net_device* dev = lib.alloc_ei_netdev(extra);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->priv_len, 128u + unsigned(extra));
    // The name is still the pattern; the kernel puts in a number at registration, and these
    // devices are never registered. That is also why they can simply be freed below.
    EXPECT_STREQ(dev->name, "eth%d");
    EXPECT_EQ(dev->num_tx_queues, 1u);
    EXPECT_EQ(dev->num_rx_queues, 1u);
    EXPECT_EQ(dev->netdev_ops, ops);
    EXPECT_EQ(dev->type, ARPHRD_ETHER);
    EXPECT_EQ(dev->mtu, 1500u);
    // The register lock must be initialised at allocation, since a board driver may call the chip
    // set-up before the device is opened.
    EXPECT_EQ(ei_priv_of(dev)->reg_page_lock.rlock.locked, 0u);
    kernel::svc::free_netdev(dev);
  }
  // With the kernel's allocator failing, the library must hand back null and not go on to fill in
  // a device it didn't get.
  kernel::inject_failure("alloc_netdev_mqs");
  EXPECT_EQ(lib.alloc_ei_netdev(0), nullptr);
  EXPECT_EQ(kernel::unload_module("8390"), 0);
}

TEST_F(NicTest, MsgEnableGivesMessageLevelAndOneVersionLinePerLoad) {
  // Values from 1 to 31 set that many low bits: 3 gives (1 << 3) - 1 = 0x07, and 31 gives
  // 0x7fffffff. Zero, which is also the default, turns all messages off. Anything outside 0 to 31
  // falls back to 0xc3, the driver, probe, receive error and transmit error bits.
  struct {
    const char* params;
    u32 level;
  } cases[] = {
      {"", 0},
      {"msg_enable=0", 0},
      {"msg_enable=1", 0x01},
      {"msg_enable=2", 0x03},
      {"msg_enable=3", 0x07},
      {"msg_enable=31", 0x7fffffff},
      {"msg_enable=32", 0xc3},
      {"msg_enable=40", 0xc3},
      {"msg_enable=-1", 0xc3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    restart();
    // Two devices per load show that the version line appears once per load and not once per
    // device. The second load shows that the library's "already printed" state starts afresh with
    // the module.
    for (int load = 0; load < 2; ++load) {
      ASSERT_EQ(kernel::load_module_file(module_path("nicbase"), c.params), 0) << log_text();
      nic_test::Library lib = nic_test::Library::bind();
      net_device* a = lib.alloc_ei_netdev(0);
      net_device* b = lib.alloc_ei_netdev(0);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(ei_priv_of(a)->msg_level, c.level);
      EXPECT_EQ(ei_priv_of(b)->msg_level, c.level);
      kernel::svc::free_netdev(a);
      kernel::svc::free_netdev(b);
      ASSERT_EQ(kernel::unload_module("8390"), 0);
      // The log is kept between the two loads, so the count is cumulative: one line after the
      // first, two after the second. Bit 0 decides, so the fallback level 0xc3 prints the line as
      // well.
      EXPECT_EQ(count_logged(6, kVersionLine), (c.level & 1) ? load + 1 : 0);
    }
  }
}

// ---- chip set-up -------------------------------------------------------------

TEST_F(NicTest, InitialRegisterStatePerBusWidthAndByteOrder) {
  // Word width sets bit 0 of the data configuration and big-endian order sets bit 1, over a base
  // of 0x48. Byte order means nothing on a byte-wide bus, so the last case stays at 0x48 and not
  // 0x4a.
  struct {
    bool word_wide, big_endian;
    u8 dcr;
  } cases[] = {{false, false, 0x48}, {true, false, 0x49}, {true, true, 0x4b}, {false, true, 0x48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "word_wide " << c.word_wide << " big_endian " << c.big_endian);
    restart();
    BoardOptions o;
    o.word_wide = c.word_wide;
    o.big_endian = c.big_endian;
    // The interface is left closed so that the first block of checks sees the chip as set-up
    // leaves it: stopped, interrupts masked, receiver in monitor mode and transmitter in loopback.
    Board& b = start("", o, false);
    // A reference to the live registers, so the same name shows the new state after open() and
    // close().
    const Chip::Registers& r = b.chip.regs();
    // Stopped after the board's probe.
    EXPECT_EQ(r.cr, 0x21);
    EXPECT_EQ(r.dcr, c.dcr);
    EXPECT_EQ(r.rbcr0, 0);
    EXPECT_EQ(r.rbcr1, 0);
    EXPECT_EQ(r.rcr, 0x20);
    EXPECT_EQ(r.tcr, 0x02);
    EXPECT_EQ(r.tpsr, 0x40);
    EXPECT_EQ(r.pstart, 0x46);
    EXPECT_EQ(r.pstop, 0x80);
    // The boundary trails the next page to read by one page. Reading starts at the ring's first
    // page, 0x46, so the page behind it is the last one, 0x80 - 1 = 0x7f.
    EXPECT_EQ(r.bnry, 0x7f);
    EXPECT_EQ(r.curr, 0x46);
    EXPECT_EQ(r.imr, 0x00);
    // Bit 7 is the chip's reset status, which is set while it is stopped and isn't an interrupt
    // source, so it is masked out.
    EXPECT_EQ(r.isr & 0x7f, 0);
    EXPECT_TRUE(std::equal(r.par, r.par + 6, Board::kAddress));
    EXPECT_EQ(b.ei->rx_next_page, 0x46);
    EXPECT_EQ(b.ei->tx1, 0);
    EXPECT_EQ(b.ei->tx2, 0);
    EXPECT_FALSE(b.ei->tx_active);

    // A board may choose its own watchdog time before opening. open() has to keep the 50 and
    // replace just a zero with its default of 200.
    b.dev->watchdog_timeo = c.word_wide ? 50 : 0;
    // Tracing starts after the probe, so that entry 0 below is the first register access made by
    // open().
    b.chip.trace(true);
    ASSERT_EQ(b.open(), 0);
    EXPECT_EQ(b.dev->watchdog_timeo, c.word_wide ? 50 : 200);
    EXPECT_EQ(r.cr, 0x22);
    EXPECT_EQ(r.imr, 0x3f);
    EXPECT_EQ(r.tcr, 0x00);
    EXPECT_EQ(r.rcr, 0x04);
    EXPECT_EQ(r.dcr, c.dcr);
    EXPECT_TRUE(std::all_of(r.mar, r.mar + 8, [](u8 m) { return m == 0; }));
    EXPECT_FALSE(netif_queue_stopped(b.dev));
    // Stop first, then data configuration, before anything else.
    ASSERT_GE(b.chip.accesses().size(), 2u);
    EXPECT_EQ(b.chip.accesses()[0].offset, 0);
    EXPECT_EQ(b.chip.accesses()[0].value, 0x21);
    EXPECT_EQ(b.chip.accesses()[1].offset, 0x0e);
    EXPECT_EQ(b.chip.accesses()[1].value, c.dcr);
    // open() must leave the processor's interrupt state as it found it after working under the
    // register lock.
    EXPECT_EQ(kernel::irqs_disabled(), false);

    ASSERT_EQ(b.close(), 0);
    EXPECT_EQ(r.cr, 0x21);
    EXPECT_EQ(r.imr, 0x00);
    EXPECT_TRUE(netif_queue_stopped(b.dev));
  }
}

TEST_F(NicTest, StationAddressReadBackOnlyWithProbeMessages) {
  // The check hangs on the probe bit, bit 1 of the message level. A msg_enable of 1 gives 0x01,
  // without it; 2 gives 0x03, with it.
  struct {
    const char* params;
    bool checked;
  } cases[] = {{"msg_enable=1", false}, {"msg_enable=2", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    restart();
    EXPECT_EQ(kernel::load_module_file(module_path("nicbase"), c.params), 0) << log_text();
    board_ = std::make_unique<Board>();
    // Makes byte 3 of the station address read back wrong, so the message must name index 3. The
    // lookup for index 2 shows that a byte that reads back correctly isn't reported.
    board_->chip.corrupt_par_readback(3, 0x10);
    board_->chip.trace(true);
    board_->lib.ns8390_init(board_->dev, 0);
    EXPECT_EQ(kernel::logged(3, "Hw. address read/write mismap 3\n"), c.checked) << log_text();
    EXPECT_FALSE(kernel::logged(3, "Hw. address read/write mismap 2\n"));
    // Offsets 1 to 6 on register page 1 hold the station address. Counting the reads shows that
    // without probe messages the read-back is skipped altogether, and not just its report.
    size_t reads = 0;
    for (const auto& a : board_->chip.accesses())
      reads += !a.write && a.page == 1 && a.offset >= 1 && a.offset <= 6;
    EXPECT_EQ(reads, c.checked ? 6u : 0u);
  }
}

// ---- receive -----------------------------------------------------------------

TEST_F(NicTest, ReceiveFrameLengthLimits) {
  // The accepted range is 60 to 1518 bytes of frame, which is 64 to 1522 in the ring header's
  // count. The table holds both edges and the first length beyond them on either side.
  struct {
    size_t length;  // the ring header adds 4 to the count
    bool passed_up;
  } cases[] = {{59, false}, {60, true}, {61, true}, {1000, true}, {1518, true}, {1519, false},
               {1600, false}};
  Board& b = start();
  const net_device_stats& st = b.dev->stats;
  unsigned long errors = 0, packets = 0, bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<u8> f = b.frame_to_us(c.length, u8(c.length));
    Chip::RxOptions o;
    o.bypass_filter = true;  // the chip would drop the runt itself
    size_t before = b.received().size();
    ASSERT_EQ(b.chip.receive(f, o), RxResult::kStored);
    if (c.passed_up) {
      ++packets;
      bytes += c.length;
      ASSERT_EQ(b.received().size(), before + 1);
      // The first 14 bytes are the link header, which eth_type_trans has already pulled, so the
      // comparison starts behind it.
      EXPECT_EQ(b.received().back(), std::vector<u8>(f.begin() + 14, f.end()));
      // The type 0x0800 is kept in network order, so a little-endian host reads it as 0x0008.
      EXPECT_EQ(kernel::net::received().back().protocol, 0x0008) << "IPv4, network order";
    } else {
      ++errors;
      EXPECT_EQ(b.received().size(), before);
    }
    EXPECT_EQ(st.rx_packets, packets);
    EXPECT_EQ(st.rx_bytes, bytes);
    EXPECT_EQ(st.rx_errors, errors);
    EXPECT_EQ(st.rx_length_errors, errors);
    // Either way the frame is gone from the ring.
    EXPECT_EQ(b.chip.regs().bnry + 1, b.chip.regs().curr);
    EXPECT_EQ(b.ei->rx_next_page, b.chip.regs().curr);
    EXPECT_EQ(b.chip.regs().isr & 0x05, 0) << "receive interrupts acknowledged";
  }
  // No packet buffer may be left over, whether its frame was passed up or refused.
  EXPECT_EQ(kernel::net::skb_counts().live, 0);
}

TEST_F(NicTest, DamagedFramesAreCountedNotPassedUp) {
  // Bit 0 says the frame was received, yet three of these have it set and must still be refused
  // because an error bit stands beside it. Bit 3 is the FIFO overrun, the one error that also has
  // its own counter here.
  struct {
    u8 status;
    bool fifo;
  } cases[] = {{0x02, false}, {0x09, true}, {0x05, false}, {0x21 | 0x08, true}};
  // A msg_enable of 7 gives level 0x7f, which includes the receive error bit 0x40 needed for the
  // message.
  Board& b = start("msg_enable=7");
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.status));
    unsigned long errors = b.dev->stats.rx_errors, fifo = b.dev->stats.rx_fifo_errors;
    Chip::RxOptions o;
    o.status = c.status;
    // Read before the frame arrives, while it still names the page where the frame will start.
    // With its header the frame is 104 bytes and takes one page, so the next page in the message
    // is this one plus 1: the first case reads "status=0x2 nxpg=0x47 size=104".
    int page = b.chip.regs().curr;
    ASSERT_EQ(b.chip.receive(b.frame_to_us(100), o), RxResult::kStored);
    EXPECT_EQ(b.dev->stats.rx_errors, errors + 1);
    EXPECT_EQ(b.dev->stats.rx_fifo_errors, fifo + (c.fifo ? 1 : 0));
    char text[96];
    std::snprintf(text, sizeof text, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", c.status,
                  page + 1, 104);
    EXPECT_TRUE(kernel::logged(3, text)) << log_text();
    EXPECT_EQ(b.chip.regs().bnry + 1, b.chip.regs().curr);
  }
  EXPECT_TRUE(b.received().empty());
  EXPECT_EQ(b.dev->stats.rx_packets, 0u);
}

// A frame that runs past the ring's end comes back at its start: its next
// page is the expected one less the ring's size, and it is passed up whole.
TEST_F(NicTest, FrameWrappingTheRingEnd) {
  // In each case the frame takes more pages than remain before the ring's end. In the "top" layout
  // the sum can also leave the range of a byte: a start at 0xfe plus 6 pages is 0x104, so the
  // expected next page would be wrong if it were cut to 8 bits before the comparison.
  struct {
    Layout layout;
    int pages;  // ring pages the frame occupies
    int offset_from_end;  // where the frame starts
  } cases[] = {
      {kLayout16k, 6, 4},  {kLayout16k, 2, 1}, {kLayout16k, 6, 1},
      {kLayoutTop, 6, 1},  {kLayoutTop, 6, 3}, {kLayoutTop, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout.name << " pages " << c.pages << " from end "
                                    << c.offset_from_end);
    restart();
    BoardOptions o;
    o.layout = c.layout;
    // Twelve gives message level 0xfff.
    Board& b = start("msg_enable=12", o);  // with the ring pointer check
    int start_page = c.layout.rx_end_page - c.offset_from_end;
    b.advance_ring_to(start_page);
    // Moving the ring forward consumes small frames, which also reach received(). Counts are
    // therefore taken relative to this point.
    size_t before = b.received().size();
    unsigned long errors = b.dev->stats.rx_errors;

    // Seven bytes more than the helper's length keep the page count: for 6 pages that is 1347
    // bytes, 1351 with the header, still within 1536.
    std::vector<u8> f = b.frame_to_us(Board::length_for_pages(c.pages) + 7, 0x5a);
    ASSERT_EQ(b.chip.receive(f), RxResult::kStored);
    // The part that didn't fit before the end lies at the ring's start. Six pages starting 4
    // before the end leave 2 there, so in the 16k layout the next page is 0x46 + 2 = 0x48.
    int next = c.layout.rx_first_page + c.pages - c.offset_from_end;
    EXPECT_EQ(b.chip.regs().curr, next);
    ASSERT_EQ(b.received().size(), before + 1);
    EXPECT_EQ(b.received().back(), std::vector<u8>(f.begin() + 14, f.end()));
    EXPECT_EQ(b.dev->stats.rx_errors, errors);
    EXPECT_EQ(b.ei->rx_next_page, next);
    // Subtracting 1 stays inside the ring because at least one page of the frame lies past the
    // end. The case where next is the first page itself has its own test.
    EXPECT_EQ(b.chip.regs().bnry, next - 1);

    // Reading goes on from the ring's start without complaint.
    ASSERT_EQ(b.chip.receive(b.frame_to_us(300, 3)), RxResult::kStored);
    EXPECT_EQ(b.received().size(), before + 2);
    EXPECT_EQ(b.dev->stats.rx_errors, errors);
    for (const auto& r : kernel::log()) {
      EXPECT_EQ(r.text.find("mismatched read page pointers"), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find("next frame inconsistency"), std::string::npos) << r.text;
    }
  }
}

// When the next frame starts at the ring's first page, the boundary
// register goes to the ring's last page, never below the ring, so the chip
// still sees where unread data begins.
TEST_F(NicTest, BoundaryStaysInsideTheRingWhenNextIsTheFirstPage) {
  for (const Layout& layout : {kLayout16k, kLayoutTop}) {
    SCOPED_TRACE(layout.name);
    restart();
    BoardOptions o;
    o.layout = layout;
    Board& b = start("", o);
    // Four pages before the end plus a frame of four pages ends exactly at the ring's end, so the
    // next frame starts at the first page with nothing wrapped.
    b.advance_ring_to(layout.rx_end_page - 4);
    ASSERT_EQ(b.chip.receive(b.frame_to_us(Board::length_for_pages(4))), RxResult::kStored);
    EXPECT_EQ(b.chip.regs().curr, layout.rx_first_page);
    EXPECT_EQ(b.ei->rx_next_page, layout.rx_first_page);
    // One less than the first page would be 0x45 in the 16k layout, outside the ring. The chip
    // compares its write page with the boundary to know when to stop, and it would never meet that
    // value.
    EXPECT_EQ(b.chip.regs().bnry, layout.rx_end_page - 1);

    // The chip now stops at the boundary: fill the ring without reading it.
    // Every frame takes 6 pages; one page stays free before the boundary.
    b.chip.auto_deliver(false);
    int stored = 0;
    // The limit of 100 ends the loop if the chip never sees the boundary and goes on overwriting
    // unread frames.
    while (stored < 100 &&
           b.chip.receive(b.frame_to_us(Board::length_for_pages(6))) == RxResult::kStored)
      ++stored;
    // For the 16k ring that is (58 - 1) / 6 = 9 frames, for the top one (115 - 1) / 6 = 19.
    EXPECT_EQ(stored, (layout.ring_pages() - 1) / 6);
    EXPECT_TRUE(b.chip.regs().isr & 0x10) << "ring overwrite raised";
    // Clean up the overwrite so the device closes quietly.
    b.chip.auto_deliver(true);
    EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
    EXPECT_EQ(b.dev->stats.rx_over_errors, 1u);
  }
}

TEST_F(NicTest, HeaderOutOfStepResynchronisesOnTheCurrentPage) {
  // A's header is given a next page that is off by next_delta. The reader accepts the true next
  // page and one page more; any other distance tried here makes it drop the frame and take up
  // reading at the chip's current page.
  struct {
    const char* what;
    int start_from_end;  // where frame A starts, pages before the ring's end
    int next_delta;      // added to the true next page in A's header
    bool frame_b;        // a second frame follows A in the ring
    size_t passed_up;
  } cases[] = {
      {"true next", 20, 0, true, 2},
      {"true next at the ring's start", 4, 0, true, 2},
      {"one page more", 20, 1, true, 1},  // the reader skips B's page
      {"one page more, wrapping the ring's end", 2, 1, true, 1},
      {"far off", 20, 30, true, 0},
      {"one page less", 20, -1, true, 0},
      {"two pages more", 20, 2, true, 0},
      {"far off, resync at the ring's start", 4, 17, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Board& b = start();
    b.advance_ring_to(kLayout16k.rx_end_page - c.start_from_end);
    // Both frames have to be in the ring before the handler runs, otherwise A would be judged
    // without B behind it.
    b.chip.auto_deliver(false);
    size_t before = b.received().size();

    const int pages = 4;
    int true_next = b.chip.regs().curr + pages;
    // The end page isn't part of the ring, so a sum equal to it also wraps: 0x7c + 4 = 0x80
    // becomes 0x46.
    if (true_next >= kLayout16k.rx_end_page) true_next -= kLayout16k.ring_pages();
    Chip::RxOptions a;
    a.next_page = true_next + c.next_delta;
    ASSERT_EQ(b.chip.receive(b.frame_to_us(Board::length_for_pages(pages), 1), a),
              RxResult::kStored);
    if (c.frame_b) {
      ASSERT_EQ(b.chip.receive(b.frame_to_us(200, 2)), RxResult::kStored);
    }
    // Taken before the handler runs: this is the page that an out-of-step reader has to jump to.
    int current = b.chip.regs().curr;
    EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
    EXPECT_EQ(b.received().size(), before + c.passed_up);
    if (c.passed_up) {
      EXPECT_EQ(b.dev->stats.rx_errors, 0u);
      continue;
    }
    EXPECT_EQ(b.dev->stats.rx_errors, 1u) << "A is dropped, B skipped";
    EXPECT_EQ(b.ei->rx_next_page, current);
    // The boundary stays one page behind the read page, with the last page standing behind the
    // first.
    int boundary = current == kLayout16k.rx_first_page ? kLayout16k.rx_end_page - 1 : current - 1;
    EXPECT_EQ(b.chip.regs().bnry, boundary);

    // The next pass reads from the current page.
    b.chip.auto_deliver(true);
    // A resynchronised reader must not return to A or B. The next frame has to be the next one
    // passed up, with no further error counted.
    std::vector<u8> f = b.frame_to_us(120, 9);
    ASSERT_EQ(b.chip.receive(f), RxResult::kStored);
    ASSERT_EQ(b.received().size(), before + 1);
    EXPECT_EQ(b.received().back(), std::vector<u8>(f.begin() + 14, f.end()));
    EXPECT_EQ(b.dev->stats.rx_errors, 1u);
  }
}

// Next pages at the ring's edges: the end page itself means the first page;
// a page below the ring is out of step even when the sum says otherwise.
TEST_F(NicTest, NextPageAtTheRingEndOrBelowTheRing) {
  struct {
    const char* what;
    int start_page, pages, next_page;
    bool passed_up;
    int next_read;  // where reading goes on
    int boundary;
  } cases[] = {
      {"end page for the first", 0x7c, 4, 0x80, true, 0x46, 0x7f},
      {"below the ring, expected less the ring's size", 0x50, 1, 0x51 - 58, false, 0x51, 0x50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Board& b = start();
    b.advance_ring_to(c.start_page);
    size_t before = b.received().size();
    Chip::RxOptions o;
    o.next_page = c.next_page;
    ASSERT_EQ(b.chip.receive(b.frame_to_us(Board::length_for_pages(c.pages)), o), RxResult::kStored);
    EXPECT_EQ(b.chip.regs().curr, c.next_read);
    EXPECT_EQ(b.received().size(), before + (c.passed_up ? 1 : 0));
    EXPECT_EQ(b.dev->stats.rx_errors, c.passed_up ? 0u : 1u);
    // The end page is tolerated with a notice and read as the first page. The notice appears
    // although the message level is 0 here; the refused case doesn't log it.
    EXPECT_EQ(kernel::logged(5, "next frame inconsistency, 0x80\n"), c.passed_up) << log_text();
    EXPECT_EQ(b.ei->rx_next_page, c.next_read);
    EXPECT_EQ(b.chip.regs().bnry, c.boundary);
    // Nothing stale is read again: the next frame is the next one up.
    std::vector<u8> f = b.frame_to_us(70, 0x33);
    ASSERT_EQ(b.chip.receive(f), RxResult::kStored);
    ASSERT_EQ(b.received().size(), before + (c.passed_up ? 2 : 1));
    EXPECT_EQ(b.received().back(), std::vector<u8>(f.begin() + 14, f.end()));
  }
}

TEST_F(NicTest, AtMostNineFramesPerReceiveCall) {
  Board& b = start();
  b.chip.auto_deliver(false);
  // Each frame takes one page and has its own seed, so both the count and the order can be
  // checked.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(b.chip.receive(b.frame_to_us(80, u8(i))), RxResult::kStored);
  EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
  ASSERT_EQ(b.received().size(), 9u);
  // Byte 14, the first after the link header, of the frame with seed 8. The pattern grows by 13
  // per byte.
  EXPECT_EQ(b.received()[8][0], u8(8 + 14 * 13)) << "in ring order";
  // The nine frames read fill pages 0x46 to 0x4e, so the boundary is 0x4e. The tenth lies in 0x4f
  // and the chip will write to 0x50 next.
  EXPECT_EQ(b.chip.regs().bnry + 2, b.chip.regs().curr) << "the tenth is still in the ring";
  // The receive interrupt is acknowledged even though a frame remains, so the tenth waits until
  // another interrupt comes and isn't announced again by itself.
  EXPECT_EQ(b.chip.deliver(), Chip::kNotAsserted) << "its interrupt was acknowledged";

  // It goes up with the next frame's interrupt.
  ASSERT_EQ(b.chip.receive(b.frame_to_us(80, 10)), RxResult::kStored);
  EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
  ASSERT_EQ(b.received().size(), 11u);
  EXPECT_EQ(b.dev->stats.rx_packets, 11u);
}

TEST_F(NicTest, AllocationFailureLeavesTheFrameInTheRingAndCountsOneDrop) {
  struct {
    const char* params;
    bool message;
  } cases[] = {{"", false}, {"msg_enable=7", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    restart();
    Board& b = start(c.params);
    b.chip.auto_deliver(false);
    std::vector<u8> first = b.frame_to_us(90, 1), second = b.frame_to_us(700, 2);
    ASSERT_EQ(b.chip.receive(first), RxResult::kStored);
    ASSERT_EQ(b.chip.receive(second), RxResult::kStored);
    // An unmoved boundary is what keeps the frame: the chip can't reuse its pages, and a later
    // pass finds it at the same place.
    u8 boundary = b.chip.regs().bnry;
    kernel::inject_failure("__netdev_alloc_skb");
    EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
    EXPECT_TRUE(b.received().empty());
    // Two frames wait but one drop is counted, since the call ends at the failure and doesn't try
    // the second. The drop isn't a receive error either, because the frame itself is good.
    EXPECT_EQ(b.dev->stats.rx_dropped, 1u) << "the call stops at the first failure";
    EXPECT_EQ(b.dev->stats.rx_errors, 0u);
    EXPECT_EQ(b.chip.regs().bnry, boundary);
    // The size is the frame's own 90 bytes, without the 4-byte ring header.
    EXPECT_EQ(kernel::logged(3, "Couldn't allocate a sk_buff of size 90\n"), c.message) << log_text();

    // The next interrupt takes both, in order.
    ASSERT_EQ(b.chip.receive(b.frame_to_us(60, 3)), RxResult::kStored);
    EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
    ASSERT_EQ(b.received().size(), 3u);
    EXPECT_EQ(b.received()[0], std::vector<u8>(first.begin() + 14, first.end()));
    EXPECT_EQ(b.received()[1], std::vector<u8>(second.begin() + 14, second.end()));
    EXPECT_EQ(b.dev->stats.rx_dropped, 1u);
  }
}

// ---- transmit ----------------------------------------------------------------

TEST_F(NicTest, ShortFramesArePaddedWithZeros) {
  // Frames below 60 bytes, the Ethernet minimum without the checksum, are filled up to it; 60 and
  // above go out at their own length.
  struct {
    size_t length, sent;
  } cases[] = {{14, 60}, {42, 60}, {59, 60}, {60, 60}, {61, 61}, {1514, 1514}};
  Board& b = start();
  unsigned long bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<u8> f = Board::frame(Board::kAddress, c.length, u8(c.length));
    int consumed = kernel::net::skb_counts().consumed;
    ASSERT_EQ(b.send(f), NETDEV_TX_OK);
    // The library copies the data to the card and gives up the packet within the send, without
    // waiting for the transmission to finish.
    EXPECT_EQ(kernel::net::skb_counts().consumed, consumed + 1);
    ASSERT_TRUE(b.chip.transmitting());
    const auto& t = b.chip.transmissions().back();
    // The previous frame has always completed by now, so each one finds both buffers free and uses
    // the first.
    EXPECT_EQ(t.page, 0x40);
    ASSERT_EQ(t.bytes.size(), c.sent);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), t.bytes.begin()));
    // Checks the padding alone: bytes from the original length on must be zero and not left over
    // from an earlier, longer frame.
    EXPECT_TRUE(std::all_of(t.bytes.begin() + long(c.length), t.bytes.end(), [](u8 v) { return v == 0; }));
    // The byte statistic counts what goes onto the wire, padding included, so the first three
    // frames add 60 each.
    bytes += c.sent;
    EXPECT_EQ(b.dev->stats.tx_bytes, bytes);
    b.chip.complete_transmit();
  }
  EXPECT_EQ(b.dev->stats.tx_packets, std::size(cases));
  EXPECT_EQ(kernel::irq::depth(Board::kIrq), 0);
}

TEST_F(NicTest, SoftwareTimestampOnlyWhenAsked) {
  Board& b = start();
  // A request for a hardware timestamp alone must not cause a software one.
  for (u8 flags : {u8(0), u8(SKBTX_SW_TSTAMP), u8(SKBTX_HW_TSTAMP)}) {
    int before = kernel::net::skb_counts().sw_tstamps;
    ASSERT_EQ(b.send(Board::frame(Board::kAddress, 100), flags), NETDEV_TX_OK);
    EXPECT_EQ(kernel::net::skb_counts().sw_tstamps - before, flags == SKBTX_SW_TSTAMP ? 1 : 0);
    b.chip.complete_transmit();
  }
}

// Both buffers, a busy refusal and the completion chain, step by step.
TEST_F(NicTest, BothTransmitBuffersAndCompletionChaining) {
  Board& b = start();
  ei_priv* ei = b.ei;
  enum Action { kSend, kComplete };
  struct Step {
    const char* what;
    Action action;
    size_t length;
    int result;  // of the send
    // In tx1 and tx2 a positive value is the length of a waiting frame, -1 means the buffer is
    // being sent, and 0 means it is free. The third value is -1 after a start from idle, 1 or 2
    // after a chained start of that buffer, 20 when buffer 1 ended with nothing waiting, and 10
    // when buffer 2 did.
    s16 tx1, tx2, last;
    // The queue is stopped exactly while both buffers are in use, and a completion opens it again.
    bool active, stopped;
    size_t transmissions;
    int sending_page;  // -1: nothing is being sent
  } steps[] = {
      {"A starts from buffer 1", kSend, 100, NETDEV_TX_OK, -1, 0, -1, true, false, 1, 0x40},
      {"B waits in buffer 2", kSend, 200, NETDEV_TX_OK, -1, 200, -1, true, true, 1, 0x40},
      {"C finds both in use", kSend, 300, NETDEV_TX_BUSY, -1, 200, -1, true, true, 1, 0x40},
      {"A done: B starts at once", kComplete, 0, 0, 0, -1, 2, true, false, 2, 0x46},
      {"D waits in buffer 1", kSend, 60, NETDEV_TX_OK, 60, -1, 2, true, true, 2, 0x46},
      {"B done: D starts", kComplete, 0, 0, -1, 0, 1, true, false, 3, 0x40},
      {"D done, nothing waits", kComplete, 0, 0, 0, 0, 20, false, false, 3, -1},
      {"E starts from buffer 1", kSend, 70, NETDEV_TX_OK, -1, 0, -1, true, false, 4, 0x40},
      {"F waits in buffer 2", kSend, 80, NETDEV_TX_OK, -1, 80, -1, true, true, 4, 0x40},
      {"E done: F starts", kComplete, 0, 0, 0, -1, 2, true, false, 5, 0x46},
      {"F done, nothing waits", kComplete, 0, 0, 0, 0, 10, false, false, 5, -1},
  };
  // Holds accepted frames only, in the order they were handed over, so frame n lines up with
  // transmission n. C is refused and left out, which makes D the third.
  std::vector<std::vector<u8>> sent;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.action == kSend) {
      std::vector<u8> f = Board::frame(Board::kAddress, s.length, u8(s.length));
      EXPECT_EQ(b.send(f), s.result);
      if (s.result == NETDEV_TX_OK) sent.push_back(f);
    } else {
      // Time moves on before the completion, so a start time left over from the original send
      // would show up against jiffies below.
      kernel::advance(5'000'000);
      b.chip.complete_transmit();
    }
    EXPECT_EQ(ei->tx1, s.tx1);
    EXPECT_EQ(ei->tx2, s.tx2);
    EXPECT_EQ(ei->last_tx_buffer, s.last);
    EXPECT_EQ(bool(ei->tx_active), s.active);
    EXPECT_EQ(netif_queue_stopped(b.dev), s.stopped);
    ASSERT_EQ(b.chip.transmissions().size(), s.transmissions);
    EXPECT_EQ(b.chip.transmitting(), s.sending_page >= 0);
    if (s.sending_page >= 0) {
      EXPECT_EQ(b.chip.transmissions().back().page, s.sending_page);
      std::vector<u8> want = sent[s.transmissions - 1];
      // Growing the vector fills it with zeros, which matches the padding the library adds to
      // short frames.
      want.resize(std::max<size_t>(want.size(), 60));
      EXPECT_EQ(b.chip.transmissions().back().bytes, want) << "frames go out in order";
    }
    if (s.action == kComplete && s.active) {
      EXPECT_EQ(netdev_get_tx_queue(b.dev, 0)->trans_start, kernel::svc::jiffies)
          << "a chained start records the time";
    }
    EXPECT_EQ(kernel::irq::depth(Board::kIrq), 0);
  }
  EXPECT_EQ(b.dev->stats.tx_packets, 5u);
  EXPECT_EQ(b.dev->stats.tx_errors, 1u) << "the busy refusal";
  EXPECT_EQ(kernel::net::skb_counts().live, 0);
  EXPECT_FALSE(kernel::logged(3, "test board: bogus last_tx_buffer"));
}

TEST_F(NicTest, CompletionWithAnUnexpectedLastBufferIsReported) {
  Board& b = start();
  ASSERT_EQ(b.send(100), NETDEV_TX_OK);
  // While buffer 1 is sending, a value of -1 or 1 is normal; 10 is not. The library reports it and
  // still completes the buffer as usual, ending on 20.
  b.ei->last_tx_buffer = 10;
  b.chip.complete_transmit();
  EXPECT_TRUE(kernel::logged(3, "test board: bogus last_tx_buffer 10, tx1=-1\n")) << log_text();
  EXPECT_EQ(b.ei->last_tx_buffer, 20);

  ASSERT_EQ(b.send(100), NETDEV_TX_OK);
  ASSERT_EQ(b.send(100), NETDEV_TX_OK);
  b.chip.complete_transmit();  // buffer 2 now sending
  // The value -1 is normal for a frame sent from buffer 1 but not for one from buffer 2, which is
  // the buffer sending now.
  b.ei->last_tx_buffer = -1;
  b.chip.complete_transmit();
  EXPECT_TRUE(kernel::logged(3, "test board: bogus last_tx_buffer -1, tx2=-1\n")) << log_text();
  EXPECT_EQ(b.ei->last_tx_buffer, 10);
}

// A library that believes the chip idle while it is still sending must not
// restart it under the running frame.
TEST_F(NicTest, TriggerSendRefusesWhileTheChipIsSending) {
  Board& b = start();
  ASSERT_EQ(b.send(100), NETDEV_TX_OK);
  // With the flag cleared the library takes the idle path for the next frame and tries to start
  // the chip at once. The chip's own transmit state is then the last thing that can stop it.
  b.ei->tx_active = 0;
  ASSERT_EQ(b.send(200), NETDEV_TX_OK);
  EXPECT_TRUE(kernel::logged(4, "trigger_send() called with the transmitter busy\n")) << log_text();
  ASSERT_EQ(b.chip.transmissions().size(), 1u);
  EXPECT_EQ(b.chip.transmissions()[0].bytes.size(), 100u);
  EXPECT_EQ(b.chip.regs().tpsr, 0x40) << "registers of the running frame untouched";
  b.chip.complete_transmit();
}

TEST_F(NicTest, TransmitStatusBitsCountErrors) {
  // When bit 0 says the frame was sent, other error bits aren't counted: 0x11 leaves the carrier
  // counter at 0. An abort stands for 16 collisions, on top of the one from the collision bit, so
  // 0x0c gives 17. The value 0xd0 carries carrier loss, heartbeat and late collision together.
  struct {
    const char* what;
    u8 tsr;
    int isr;  // -1: the chip's own choice
    bool freed;  // the buffer is free again afterwards
    unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
  } cases[] = {
      {"sent", 0x01, -1, true, 1, 0, 0, 0, 0, 0, 0, 0},
      {"sent after collisions", 0x05, -1, true, 1, 0, 1, 0, 0, 0, 0, 0},
      {"sent, carrier lost", 0x11, -1, true, 1, 0, 0, 0, 0, 0, 0, 0},
      {"aborted", 0x08, -1, true, 0, 1, 16, 1, 0, 0, 0, 0},
      {"aborted after collisions", 0x0c, -1, true, 0, 1, 17, 1, 0, 0, 0, 0},
      {"underrun", 0x20, -1, true, 0, 1, 0, 0, 0, 1, 0, 0},
      {"not sent, sent interrupt", 0xd0, 0x02, true, 0, 1, 0, 0, 1, 0, 1, 1},
      {"error interrupt without abort", 0xd0, 0x08, false, 0, 1, 0, 0, 1, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Board& b = start();
    ASSERT_EQ(b.send(100), NETDEV_TX_OK);
    b.chip.complete_transmit(c.tsr, c.isr);
    const net_device_stats& st = b.dev->stats;
    EXPECT_EQ(st.tx_packets, c.packets);
    EXPECT_EQ(st.tx_errors, c.errors);
    EXPECT_EQ(st.collisions, c.collisions);
    EXPECT_EQ(st.tx_aborted_errors, c.aborted);
    EXPECT_EQ(st.tx_carrier_errors, c.carrier);
    EXPECT_EQ(st.tx_fifo_errors, c.fifo);
    EXPECT_EQ(st.tx_heartbeat_errors, c.heartbeat);
    EXPECT_EQ(st.tx_window_errors, c.window);
    EXPECT_EQ(b.ei->tx1, c.freed ? 0 : -1);
    EXPECT_EQ(bool(b.ei->tx_active), !c.freed);
    EXPECT_EQ(b.chip.regs().isr & 0x0a, 0) << "acknowledged";
  }
}

// The transmit path keeps the handler away while it writes card memory:
// an interrupt raised then waits and is served once the path is done.
TEST_F(NicTest, InterruptInsideABlockTransferDoesNotEnterTheHandler) {
  Board& b = start();
  std::vector<int> tries;
  int calls_inside = -1;
  u8 imr_inside = 0xff;
  int depth_inside = -1;
  // Runs in the middle of the send, while the library copies the frame to card memory. It records
  // how the library has shut the handler out and then tries to get in.
  b.during_block_output = [&] {
    imr_inside = b.chip.regs().imr;
    depth_inside = kernel::irq::depth(Board::kIrq);
    // The library has masked the chip as well. Opening that mask leaves the disabled interrupt
    // line as the one barrier, which shows that it holds on its own, on this processor and on
    // another.
    b.chip.regs().imr = 0x3f;  // even with the chip's mask open
    EXPECT_EQ(b.chip.receive(b.frame_to_us(64)), RxResult::kStored);
    tries.push_back(b.chip.deliver());
    kernel::run_on_cpu(1, [&] { tries.push_back(b.chip.deliver()); });
    calls_inside = b.handler_calls;
    // The library's mask value is put back so that the rest of the send runs as it would have
    // without the hook.
    b.chip.regs().imr = imr_inside;
  };
  int calls_before = b.handler_calls;
  ASSERT_EQ(b.send(100), NETDEV_TX_OK);
  // The hook refers to local variables of this test, while the board lives on until TearDown, so
  // it must not stay installed.
  b.during_block_output = nullptr;
  EXPECT_EQ(imr_inside, 0x00);
  EXPECT_EQ(depth_inside, 1);
  EXPECT_EQ(tries, (std::vector<int>{kernel::irq::kMasked, kernel::irq::kMasked}));
  EXPECT_EQ(calls_inside, calls_before);
  EXPECT_TRUE(b.received().empty());

  // Served after the path has re-enabled the line.
  EXPECT_TRUE(b.chip.interrupt_asserted());
  EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
  EXPECT_EQ(b.handler_calls, calls_before + 1);
  EXPECT_EQ(b.received().size(), 1u);
  EXPECT_FALSE(kernel::logged(3, "Interrupted while interrupts are masked!"));
}

TEST_F(NicTest, InterruptWhileTransmitPathHoldsTheChipIsRefused) {
  Board& b = start();
  b.ei->irq_masked = 1;  // as during a transmit on another processor
  b.chip.regs().isr |= 0x01;
  // A DP8390 returns its third tally counter when the mask register's offset is read on page 0, so
  // that counter is zeroed before the imr figure in the message is compared.
  b.chip.regs().cntr[2] = 0;
  // Raises the line directly, without asking the chip, because the chip's own mask isn't what is
  // tested. The handler must decline without touching the chip's pending work.
  EXPECT_EQ(kernel::irq::raise(Board::kIrq), IRQ_NONE);
  EXPECT_TRUE(kernel::logged(3, "Interrupted while interrupts are masked! isr=0x1 imr= 0\n"))
      << log_text();
  // Both changes are undone so that later interrupts and the closing of the board find a normal
  // state.
  b.ei->irq_masked = 0;
  b.chip.regs().isr &= u8(~0x01);
}

// ---- ring overwrite ------------------------------------------------------------

TEST_F(NicTest, OverrunWithAndWithoutAPendingResend) {
  // The handler stops the chip and waits, and must then decide whether the frame in flight has to
  // be sent again. That is needed only if neither a completion nor a transmit error came in during
  // the wait; otherwise the frame would go out twice or a failed one would be retried.
  enum Tx { kNone, kFinishesDuringTheStop, kFailsDuringTheStop, kCutOffByTheStop };
  struct {
    const char* what;
    Tx tx;
    bool resend;
  } cases[] = {
      {"nothing being sent", kNone, false},
      {"frame finishes while the chip stops", kFinishesDuringTheStop, false},
      {"frame ends with a transmit error while the chip stops", kFailsDuringTheStop, false},
      {"frame cut off by the stop", kCutOffByTheStop, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Board& b = start();
    std::vector<u8> out = Board::frame(Board::kAddress, 300, 0x77);
    if (c.tx != kNone) {
      ASSERT_EQ(b.send(out), NETDEV_TX_OK);
    }
    // One millisecond falls inside the wait of at least 10 ms that is checked below, so the frame
    // ends after the stop has begun and before the decision about sending it again.
    if (c.tx == kFinishesDuringTheStop) b.chip.complete_transmit_at(kernel::now_ns() + 1'000'000);
    if (c.tx == kFailsDuringTheStop)
      b.chip.complete_transmit_at(kernel::now_ns() + 1'000'000, dp8390::tsr::kAborted);
    b.chip.stop_aborts_transmit(c.tx == kCutOffByTheStop);

    b.chip.auto_deliver(false);
    int stored = 0;
    RxResult r;
    while ((r = b.chip.receive(b.frame_to_us(1500, u8(stored)))) == RxResult::kStored) ++stored;
    ASSERT_EQ(r, RxResult::kOverflow);
    EXPECT_EQ(b.chip.receive(b.frame_to_us(100)), RxResult::kMissed);
    // Tracing begins after the sends and the filling, so the register writes checked below are the
    // handler's own.
    b.chip.trace(true);
    kernel::clear_log();
    uint64_t waited_before = kernel::busy_waits().total_ns;

    EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
    EXPECT_EQ(b.dev->stats.rx_over_errors, 1u);
    // The drain is an ordinary receive call and stops after nine frames like any other.
    EXPECT_EQ(b.received().size(), size_t(std::min(stored, 9)));
    EXPECT_EQ(b.chip.regs().isr & 0x10, 0) << "overwrite acknowledged";
    EXPECT_EQ(b.chip.regs().tcr, 0x00);
    // The transmitter is put into loopback before the chip is started again to drain the ring, and
    // taken out afterwards, so nothing goes onto the wire in between.
    EXPECT_EQ(b.chip.writes_to(0, 0x0d), (std::vector<u8>{0x02, 0x00})) << "loopback around the drain";
    EXPECT_GE(kernel::busy_waits().total_ns - waited_before, 10'000'000u);

    const auto& sent = b.chip.transmissions();
    switch (c.tx) {
      case kNone:
        EXPECT_TRUE(sent.empty());
        break;
      case kFinishesDuringTheStop:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].state, Chip::Transmission::kDone);
        EXPECT_EQ(b.dev->stats.tx_packets, 1u);
        EXPECT_FALSE(b.ei->tx_active);
        break;
      case kFailsDuringTheStop:
        ASSERT_EQ(sent.size(), 1u) << "a failed frame is not sent again";
        EXPECT_EQ(sent[0].state, Chip::Transmission::kDone);
        EXPECT_EQ(b.dev->stats.tx_packets, 0u);
        EXPECT_EQ(b.dev->stats.tx_aborted_errors, 1u);
        EXPECT_FALSE(b.ei->tx_active);
        break;
      case kCutOffByTheStop:
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].state, Chip::Transmission::kAbortedByStop);
        EXPECT_EQ(sent[1].state, Chip::Transmission::kSending);
        EXPECT_EQ(sent[1].bytes, out) << "the same frame again";
        // The frame sent again still occupies its buffer and needs its own completion, which is
        // delivered by hand because automatic delivery is off.
        EXPECT_TRUE(b.ei->tx_active);
        b.chip.complete_transmit();
        EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
        EXPECT_EQ(b.dev->stats.tx_packets, 1u);
        break;
    }
    std::vector<u8> commands = b.chip.writes_to(0, 0);
    // 0x26 is the start command with the transmit bit added. The first send came before tracing,
    // so one such write means one resend.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x26), c.resend ? 1 : 0);

    // Reception goes on; what the first call left in the ring comes up too.
    b.chip.auto_deliver(true);
    ASSERT_EQ(b.chip.receive(b.frame_to_us(100, 0xee)), RxResult::kStored);
    EXPECT_EQ(b.received().size(), size_t(stored + 1));
    EXPECT_EQ(b.dev->stats.rx_errors, 0u);
  }
}

// ---- interrupt service limits ----------------------------------------------------

TEST_F(NicTest, InterruptServicePassLimit) {
  // Overload handling depends on bit 9 of the message level: msg_enable=9 gives 0x1ff without it,
  // 10 gives 0x3ff with it. A card that is gone gets the final acknowledgement but no warning.
  struct {
    const char* what;
    const char* params;
    bool removed;
    bool acknowledged;  // ISR <- 0x3f after the last pass
    bool warned;
  } cases[] = {
      {"stuck bit, no overload handling", "msg_enable=9", false, false, false},
      {"stuck bit, overload handling", "msg_enable=10", false, true, true},
      {"card gone, overload handling", "msg_enable=10", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Board& b = start(c.params);
    // The bit comes back after each acknowledgement, so the handler would loop without end if it
    // had no limit on its passes.
    b.chip.stick_isr(0x20);
    b.chip.regs().isr |= 0x20;
    if (c.removed) b.chip.remove();
    b.chip.trace(true);
    EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
    std::vector<u8> isr_writes = b.chip.writes_to(0, 0x07);
    if (!c.removed) {
      EXPECT_EQ(std::count(isr_writes.begin(), isr_writes.end(), 0x20), 11) << "one per pass";
    }
    EXPECT_EQ(!isr_writes.empty() && isr_writes.back() == 0x3f, c.acknowledged);
    EXPECT_EQ(kernel::logged(4, "Too much work at interrupt, status 0x20\n"), c.warned) << log_text();
    int warnings = 0;
    for (const auto& r : kernel::log()) warnings += r.text.find("Too much work") != std::string::npos;
    EXPECT_EQ(warnings, c.warned ? 1 : 0);
    // The stuck bit is released before the board is closed, so that taking the case down doesn't
    // run into the limit again.
    b.chip.stick_isr(0);
    b.chip.regs().isr &= u8(~0x20);
  }
}

TEST_F(NicTest, InterruptFromAStoppedCardIsAcknowledged) {
  Board& b = start("", {}, false);
  // The set-up left the mask at 0, so it is opened by hand; otherwise the chip wouldn't raise its
  // line at all.
  b.chip.regs().imr = 0x3f;
  b.chip.regs().isr |= 0x05;
  EXPECT_EQ(b.chip.deliver(), IRQ_HANDLED);
  EXPECT_TRUE(kernel::logged(4, "interrupt from stopped card\n")) << log_text();
  // The pending bits are cleared without being served: no frame is read and nothing is counted, as
  // the statistics check shows.
  EXPECT_EQ(b.chip.regs().isr & 0x7f, 0);
  EXPECT_EQ(b.dev->stats.rx_packets + b.dev->stats.rx_errors, 0u);
}

TEST_F(NicTest, PollServesPendingWorkWithTheLineDisabled) {
  Board& b = start();
  b.chip.auto_deliver(false);
  ASSERT_EQ(b.chip.receive(b.frame_to_us(100)), RxResult::kStored);
  int depth_seen = -1;
  // Samples the line's disable depth while the frame is being copied, which is the moment the
  // handler must not be entered a second time.
  b.during_block_input = [&] { depth_seen = kernel::irq::depth(Board::kIrq); };
  b.lib.poll(b.dev);
  EXPECT_EQ(depth_seen, 1);
  EXPECT_EQ(b.received().size(), 1u);
  EXPECT_EQ(kernel::irq::depth(Board::kIrq), 0);
  EXPECT_EQ(b.chip.deliver(), Chip::kNotAsserted);
  // Nothing pending: not ours.
  EXPECT_EQ(kernel::irq::raise(Board::kIrq), IRQ_NONE);
}

TEST_F(NicTest, TallyCountersGoIntoTheStatistics) {
  Board& b = start();
  b.chip.auto_deliver(false);
  b.chip.count_tally(0, 3);
  b.chip.count_tally(1, 2);
  b.chip.count_tally(2, 1);
  net_device_stats* st = b.lib.get_stats(b.dev);
  // The returned pointer is the device's own record, so the checks below see later changes without
  // calling get_stats() again.
  EXPECT_EQ(st, &b.dev->stats);
  EXPECT_EQ(st->rx_frame_errors, 3u);
  EXPECT_EQ(st->rx_crc_errors, 2u);
  EXPECT_EQ(st->rx_missed_errors, 1u);
  // Reading a tally counter on this chip clears it, so a value is added to the statistics once and
  // not again on the next call.
  EXPECT_EQ(b.chip.regs().cntr[0] + b.chip.regs().cntr[1] + b.chip.regs().cntr[2], 0);

  // A counter reaching half its range interrupts.
  b.chip.auto_deliver(true);
  // At 128 the counter's top bit is set and the chip raises its counter interrupt. The handler
  // adds the value to the 2 already there, giving 130.
  b.chip.count_tally(1, 128);
  EXPECT_EQ(st->rx_crc_errors, 130u);
  EXPECT_EQ(b.chip.regs().isr & 0x20, 0);

  // Closed: the counters are left alone.
  ASSERT_EQ(b.close(), 0);
  // get_stats() on a closed interface must return the old totals and not read the chip, so the 5
  // stays where it is.
  b.chip.regs().cntr[0] = 5;
  b.lib.get_stats(b.dev);
  EXPECT_EQ(st->rx_frame_errors, 3u);
  EXPECT_EQ(b.chip.regs().cntr[0], 5);
}

// ---- time-out ----------------------------------------------------------------------

TEST_F(NicTest, TransmitTimeOutResetsAndRestartsTheChip) {
  // The library tries the other transceiver only when the chip has been silent, with no interrupt
  // pending, and nothing has ever been sent. One past success or one pending interrupt shows that
  // the current choice works.
  struct {
    const char* what;
    bool sent_before;
    u8 pending_isr;
    bool flips;
    bool reinit_in_reset = false;  // the board's reset hook runs the chip set-up itself
  } cases[] = {
      {"silent, nothing ever sent", false, 0, true},
      {"an interrupt is pending", false, 0x40, false},
      {"something was sent before", true, 0, false},
      {"reset hook re-initialises the chip under the caller's lock", true, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Board& b = start();
    if (c.sent_before) {
      ASSERT_EQ(b.send(100), NETDEV_TX_OK);
      b.chip.complete_transmit();
    }
    // Two sends fill both buffers and stop the queue, so the time-out has to drop a running and a
    // waiting frame and open the queue again.
    ASSERT_EQ(b.send(100), NETDEV_TX_OK);
    ASSERT_EQ(b.send(100), NETDEV_TX_OK);
    ASSERT_TRUE(netif_queue_stopped(b.dev));
    // Automatic delivery is turned off so that the pending bit is still there when the time-out
    // handler looks at it.
    b.chip.auto_deliver(false);
    b.chip.regs().isr |= c.pending_isr;
    // The selection is flipped in its lowest bit, so 2 becomes 3 when the library changes it.
    b.ei->xcvr_select = 2;
    unsigned long errors = b.dev->stats.tx_errors;
    // The time-out handler already holds the register lock when it calls the reset hook. The chip
    // set-up must therefore not take that lock itself, or this case would never finish.
    if (c.reinit_in_reset) b.during_reset = [&b] { b.lib.ns8390_init(b.dev, 0); };

    b.lib.tx_timeout(b.dev, 0);
    b.chip.auto_deliver(true);
    EXPECT_EQ(b.dev->stats.tx_errors, errors + 1);
    EXPECT_EQ(b.ei->xcvr_select, c.flips ? 3 : 2);
    EXPECT_EQ(b.resets, 1);
    EXPECT_EQ(b.chip.regs().cr, 0x22);
    EXPECT_EQ(b.chip.regs().imr, 0x3f);
    // The receive ring starts over at its first page, so frames still unread at the time-out are
    // gone.
    EXPECT_EQ(b.chip.regs().curr, b.layout.rx_first_page);
    EXPECT_EQ(b.ei->tx1, 0);
    EXPECT_EQ(b.ei->tx2, 0);
    EXPECT_FALSE(b.ei->tx_active);
    EXPECT_FALSE(netif_queue_stopped(b.dev));
    EXPECT_EQ(kernel::irq::depth(Board::kIrq), 0);
    EXPECT_FALSE(kernel::irqs_disabled());
    EXPECT_EQ(b.chip.transmissions().back().state, Chip::Transmission::kAbortedByReset);

    // And it sends again.
    ASSERT_EQ(b.send(100), NETDEV_TX_OK);
    EXPECT_TRUE(b.chip.transmitting());
    b.chip.complete_transmit();
  }
}

// ---- receive filter ------------------------------------------------------------------

TEST_F(NicTest, MulticastHashBitsForKnownAddresses) {
  // Filter byte and bit, worked out apart from both implementations.
  struct {
    u8 address[6];
    int byte, bit;
  } cases[] = {
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 3, 7},
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, 1, 7},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 7, 6},
      {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}, 3, 1},
      {{0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.byte << " bit " << c.bit);
    // The model's hash is checked against the table first. Otherwise an error made alike in the
    // model and in the library would go unnoticed.
    EXPECT_EQ(dp8390::multicast_hash_index(c.address), c.byte * 8 + c.bit) << "the chip's hash";
    restart();
    Board& d = start();
    kernel::net::add_multicast(d.dev, c.address);
    d.chip.trace(true);
    d.lib.set_multicast_list(d.dev);
    u8 want[8] = {};
    // Byte 3, bit 7 is hash index 31, and the filter then holds 0x80 in byte 3 and zeros
    // elsewhere.
    want[c.byte] = u8(1u << c.bit);
    EXPECT_TRUE(std::equal(want, want + 8, d.ei->mc_hash));
    EXPECT_TRUE(std::equal(want, want + 8, d.chip.regs().mar));
    EXPECT_EQ(d.chip.regs().rcr, 0x0c);
    EXPECT_EQ(d.chip.writes_to(0, 0x0c), (std::vector<u8>{0x04, 0x0c})) << "broadcast only while the filter changes";
    EXPECT_EQ(d.chip.regs().cr, 0x22) << "back on page 0, still started";

    // The chip now takes frames to that group and counts them.
    std::vector<u8> f = Board::frame(c.address, 100);
    ASSERT_EQ(d.chip.receive(f), RxResult::kStored);
    EXPECT_EQ(d.received().size(), 1u);
    EXPECT_EQ(d.dev->stats.multicast, 1u);
    u8 other[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    // The filter knows hash bits and not addresses. If the second address fell on the same bit,
    // the chip would rightly accept it, so the check is left out then.
    if (dp8390::multicast_hash_index(other) != c.byte * 8 + c.bit) {
      EXPECT_EQ(d.chip.receive(Board::frame(other, 100)), RxResult::kFiltered);
    }
  }
}

TEST_F(NicTest, ReceiveModes) {
  // Bit 2 of the receive configuration admits broadcasts, bit 3 multicast and bit 4 any address.
  // Both promiscuous and all-multicast modes fill the hash filter with ones, and in promiscuous
  // mode a list makes no difference to it.
  struct {
    const char* what;
    unsigned flags;
    bool list;
    u8 rcr;
    u8 filter;  // every byte
  } cases[] = {
      {"nothing but broadcasts", 0, false, 0x04, 0x00},
      {"promiscuous", IFF_PROMISC, false, 0x1c, 0xff},
      {"promiscuous with a list", IFF_PROMISC, true, 0x1c, 0xff},
      {"all multicast", IFF_ALLMULTI, false, 0x0c, 0xff},
  };
  const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  const u8 stranger[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Board& b = start();
    if (c.list) kernel::net::add_multicast(b.dev, group);
    b.dev->flags |= c.flags;
    b.dev->netdev_ops->set_receive_mode(b.dev);
    EXPECT_EQ(b.chip.regs().rcr, c.rcr);
    EXPECT_TRUE(std::all_of(b.ei->mc_hash, b.ei->mc_hash + 8, [&](u8 m) { return m == c.filter; }));
    EXPECT_TRUE(std::all_of(b.chip.regs().mar, b.chip.regs().mar + 8, [&](u8 m) { return m == c.filter; }));
    const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(b.chip.receive(Board::frame(broadcast, 80)), RxResult::kStored);
    // In the first mode the group isn't on any list and its hash bit is 0, so the frame is
    // filtered; with a filter of ones it passes.
    EXPECT_EQ(b.chip.receive(Board::frame(group, 80)) == RxResult::kStored, c.filter == 0xff);
    // A frame for another station's own address needs the promiscuous bit. A full multicast filter
    // alone must not let it through.
    EXPECT_EQ(b.chip.receive(Board::frame(stranger, 80)) == RxResult::kStored,
              bool(c.flags & IFF_PROMISC));
  }
}

}  // namespace
