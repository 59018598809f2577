// A register-level model of the DP8390 Ethernet controller for host tests:
// register pages, write-one-to-clear interrupt status, 64 KiB of card memory
// with the receive ring, address filtering with the chip's own multicast
// hash, and a transmitter that holds each frame until the test completes it.
//
// Module code reaches the registers through the port layer of
// platform/kernel (map() hands the sixteen ports to this model). Board code
// of the tests reads and writes card memory directly, as a shared-memory
// board would. The interrupt output is ISR & IMR; it is delivered to the
// kernel's interrupt line only when that line is enabled and the current
// processor has interrupts on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace dp8390 {

// Bits of the command, interrupt, receive and transmit registers.
namespace cr {
constexpr u8 kStop = 0x01, kStart = 0x02, kTransmit = 0x04, kNoDma = 0x20, kPageMask = 0xc0;
}
namespace isr {
constexpr u8 kRx = 0x01, kTx = 0x02, kRxError = 0x04, kTxError = 0x08, kOverwrite = 0x10,
             kCounters = 0x20, kRemoteDma = 0x40, kReset = 0x80;
}
namespace rcr {
constexpr u8 kSaveErrors = 0x01, kRunts = 0x02, kBroadcast = 0x04, kMulticast = 0x08,
             kPromiscuous = 0x10, kMonitor = 0x20;
}
namespace rsr {
constexpr u8 kIntact = 0x01, kCrc = 0x02, kAlignment = 0x04, kFifo = 0x08, kMissed = 0x10,
             kGroup = 0x20;
}
namespace tsr {
constexpr u8 kSent = 0x01, kCollided = 0x04, kAborted = 0x08, kCarrier = 0x10,
             kUnderrun = 0x20, kHeartbeat = 0x40, kWindow = 0x80;
}

// The multicast filter bit the chip checks for a destination address: the
// upper six bits of the Ethernet CRC, computed bit-serially as the address
// arrives (least significant bit of each byte first).
int multicast_hash_index(const u8 address[6]);

class Chip : public kernel::ports::Model {
 public:
  static constexpr int kPorts = 16;
  static constexpr int kMemorySize = 0x10000;

  Chip(u16 base, unsigned irq_line);
  ~Chip() override;

  // Maps the sixteen register ports in the kernel's port layer.
  void map();
  void unmap();

  // Register state (page 0 write registers and page 1), readable by tests.
  struct Registers {
    u8 cr = cr::kStop | cr::kNoDma;
    u8 pstart = 0, pstop = 0, bnry = 0, tpsr = 0, tbcr0 = 0, tbcr1 = 0;
    u8 isr = isr::kReset;
    u8 rsar0 = 0, rsar1 = 0, rbcr0 = 0, rbcr1 = 0;
    u8 rcr = 0, tcr = 0, dcr = 0, imr = 0;
    u8 tsr = 0, rsr = 0;
    u8 par[6] = {};
    u8 curr = 0;
    u8 mar[8] = {};
    u8 cntr[3] = {};  // frame alignment, CRC, missed; cleared when read
  };
  const Registers& regs() const { return regs_; }
  Registers& regs() { return regs_; }

  // Every register access, in order, while tracing.
  struct Access {
    bool write;
    int page;
    int offset;
    u8 value;
  };
  void trace(bool on) { tracing_ = on; }
  const std::vector<Access>& accesses() const { return accesses_; }
  void clear_accesses() { accesses_.clear(); }
  // Values written to one page-0 register, in order, from the trace.
  std::vector<u8> writes_to(int page, int offset) const;

  // Card memory, as a shared-memory board sees it.
  u8 memory(int offset) const;
  void write_memory(int offset, const u8* data, size_t count);
  void read_memory(int offset, u8* out, size_t count) const;

  // ---- the network side ----
  enum class RxResult { kStored, kFiltered, kNotReceiving, kMissed, kOverflow };
  struct RxOptions {
    bool bypass_filter = false;  // store whatever the address and length
    int status = -1;             // header status to write instead of the chip's
    int next_page = -1;          // header next page to write instead of the true one
  };
  // A frame arrives from the wire: filter, store in the ring at CURR, raise
  // the receive interrupt (and deliver it when auto-delivery is on).
  RxResult receive(const std::vector<u8>& frame, const RxOptions& options);
  RxResult receive(const std::vector<u8>& frame) { return receive(frame, RxOptions()); }
  bool address_accepted(const u8 destination[6]) const;

  struct Transmission {
    int page;
    std::vector<u8> bytes;
    uint64_t started_ns;
    enum State { kSending, kDone, kAbortedByStop, kAbortedByReset } state;
    u8 tsr;
  };
  const std::vector<Transmission>& transmissions() const { return transmissions_; }
  bool transmitting() const { return regs_.cr & cr::kTransmit; }
  // Ends the frame being sent with this transmit status; the interrupt bit
  // is the error one when the frame was aborted or underran, unless given.
  void complete_transmit(u8 status = tsr::kSent, int isr_bits = -1);
  // The same, when the virtual clock reaches `at_ns` (checked on every
  // register access and on delivery).
  void complete_transmit_at(uint64_t at_ns, u8 status = tsr::kSent);

  // Counts into the tally counters (0 alignment, 1 CRC, 2 missed); the
  // counter interrupt rises when one reaches 128.
  void count_tally(int counter, int n);

  // Hardware reset from the board: stop, clear the transmitter.
  void hardware_reset();

  // ---- interrupt output ----
  bool interrupt_asserted() const { return regs_.isr & regs_.imr & 0x7f; }
  static constexpr int kNotAsserted = -2;
  // Delivers the interrupt if the output is asserted: kNotAsserted,
  // kernel::irq::kMasked (line disabled or interrupts off here), or the
  // handler's result.
  int deliver();
  // Deliver at once whenever a network-side event raises the output.
  void auto_deliver(bool on) { auto_deliver_ = on; }

  // ---- faults ----
  // Interrupt status bits that writing one does not clear.
  void stick_isr(u8 bits) { stuck_isr_ = bits; }
  // Bits flipped when a station address register is read back.
  void corrupt_par_readback(int index, u8 mask) { par_readback_xor_[index] = mask; }
  // A stop command aborts a frame being sent instead of letting it finish.
  void stop_aborts_transmit(bool on) { stop_aborts_transmit_ = on; }
  // The card is gone: every read answers all ones.
  void remove() { removed_ = true; }
  // Misuse of the chip the model noticed (register pages that do not exist,
  // accesses wider than a byte, starting a transmission while stopped).
  const std::vector<std::string>& faults() const { return faults_; }

  int page() const { return regs_.cr >> 6; }

  u32 in(u16 port, int size) override;
  void out(u16 port, int size, u32 value) override;

 private:
  u8 read_register(int page, int offset);
  void write_register(int page, int offset, u8 value);
  void write_command(u8 value);
  void start_transmission();
  void advance_clock();
  void raise(u8 bits);
  int ring_next(int page) const;

  u16 base_;
  unsigned irq_line_;
  bool mapped_ = false;
  Registers regs_;
  std::array<u8, kMemorySize> memory_{};
  std::vector<Transmission> transmissions_;
  bool tracing_ = false;
  std::vector<Access> accesses_;
  bool auto_deliver_ = true;
  u8 stuck_isr_ = 0;
  u8 par_readback_xor_[6] = {};
  bool stop_aborts_transmit_ = false;
  bool removed_ = false;
  uint64_t complete_at_ns_ = 0;
  bool complete_scheduled_ = false;
  u8 scheduled_tsr_ = 0;
  std::vector<std::string> faults_;
};

}  // namespace dp8390
