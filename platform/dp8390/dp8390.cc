// DP8390 model: see dp8390.h.
#include "platform/dp8390/dp8390.h"

#include <algorithm>
#include <cstdio>

namespace dp8390 {

namespace {

// Ring and transmit registers hold page numbers; multiplying by this gives a byte address in card
// memory, so page 0x46 starts at 0x4600.
constexpr int kPageSize = 256;

std::string hex(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#x", v);
  return buf;
}

}  // namespace

// The CRC register starts as all ones, shifts left and folds in the polynomial whenever its top
// bit differs from the incoming one. The final shift by 26 leaves an index from 0 to 63.
int multicast_hash_index(const u8 address[6]) {
  u32 crc = 0xffffffffu;
  for (int i = 0; i < 6; ++i)
    for (int bit = 0; bit < 8; ++bit) {
      u32 in = (address[i] >> bit) & 1u;
      u32 top = crc >> 31;
      crc <<= 1;
      if (top ^ in) crc ^= 0x04c11db7u;
    }
  return int(crc >> 26);
}

Chip::Chip(u16 base, unsigned irq_line) : base_(base), irq_line_(irq_line) {}

Chip::~Chip() { unmap(); }

void Chip::map() {
  kernel::ports::map(base_, kPorts, this);
  mapped_ = true;
}

void Chip::unmap() {
  // The flag lets the destructor run after an explicit unmap() without releasing the ports a
  // second time.
  if (mapped_) kernel::ports::unmap(base_);
  mapped_ = false;
}

std::vector<u8> Chip::writes_to(int page, int offset) const {
  std::vector<u8> out;
  // Offset 0 is the command register on each page, so its writes match whatever page was selected.
  for (const Access& a : accesses_)
    if (a.write && a.offset == offset && (offset == 0 || a.page == page)) out.push_back(a.value);
  return out;
}

// Offsets wrap at 64 KiB, so 0x10002 reads cell 2. read_memory() goes through here and also yields
// 0xff once the card is removed.
u8 Chip::memory(int offset) const { return removed_ ? 0xff : memory_[size_t(offset) & 0xffff]; }

void Chip::write_memory(int offset, const u8* data, size_t count) {
  for (size_t i = 0; i < count; ++i) memory_[(size_t(offset) + i) & 0xffff] = data[i];
}

void Chip::read_memory(int offset, u8* out, size_t count) const {
  for (size_t i = 0; i < count; ++i) out[i] = memory(int((size_t(offset) + i) & 0xffff));
}

// ---- registers ----

u32 Chip::in(u16 port, int size) {
  // A completion that has fallen due is applied first, so this same read already sees its status
  // bits.
  advance_clock();
  int offset = port - base_;
  if (size != 1) faults_.push_back("read of " + std::to_string(size) + " bytes at offset " + hex(offset));
  u8 v = removed_ ? 0xff : read_register(page(), offset);
  if (tracing_) accesses_.push_back({false, page(), offset, v});
  // A wide read has still gone through the register, side effects included, but its answer is all
  // ones for its width.
  return size == 1 ? v : size == 2 ? 0xffffu : 0xffffffffu;
}

void Chip::out(u16 port, int size, u32 value) {
  advance_clock();
  int offset = port - base_;
  if (size != 1) {
    faults_.push_back("write of " + std::to_string(size) + " bytes at offset " + hex(offset));
    return;
  }
  // The page is taken before the write, because a command write can switch pages and the trace
  // must show where this access went.
  int pg = page();
  if (tracing_) accesses_.push_back({true, pg, offset, u8(value)});
  if (!removed_) write_register(pg, offset, u8(value));
}

u8 Chip::read_register(int pg, int offset) {
  Registers& r = regs_;
  if (offset == 0) return r.cr;
  switch (pg) {
    case 0:
      switch (offset) {
        case 0x03: return r.bnry;
        case 0x04: return r.tsr;
        case 0x07: return r.isr;
        case 0x0c: return r.rsr;
        // Reading hands over the count and zeroes it, so a second read gives 0 unless more was
        // counted in between.
        case 0x0d: case 0x0e: case 0x0f: {
          u8 v = r.cntr[offset - 0x0d];
          r.cntr[offset - 0x0d] = 0;
          return v;
        }
        default: return 0;  // DMA addresses, collision count, FIFO
      }
    case 1:
      // The mask flips bits only in the answer; the stored address that address_accepted()
      // compares with is unchanged.
      if (offset <= 0x06) return u8(r.par[offset - 1] ^ par_readback_xor_[offset - 1]);
      if (offset == 0x07) return r.curr;
      return r.mar[offset - 0x08];
    case 2:
      switch (offset) {
        case 0x01: return r.pstart;
        case 0x02: return r.pstop;
        case 0x04: return r.tpsr;
        case 0x0c: return r.rcr;
        case 0x0d: return r.tcr;
        case 0x0e: return r.dcr;
        case 0x0f: return r.imr;
        default: return 0;
      }
    default:
      faults_.push_back("read in register page 3, offset " + hex(offset));
      return 0xff;
  }
}

void Chip::write_register(int pg, int offset, u8 value) {
  Registers& r = regs_;
  if (offset == 0) return write_command(value);
  if (pg == 1) {
    if (offset <= 0x06) r.par[offset - 1] = value;
    else if (offset == 0x07) r.curr = value;
    else r.mar[offset - 0x08] = value;
    return;
  }
  if (pg != 0) {
    faults_.push_back("write in register page " + std::to_string(pg) + ", offset " + hex(offset));
    return;
  }
  switch (offset) {
    case 0x01: r.pstart = value; break;
    case 0x02: r.pstop = value; break;
    case 0x03: r.bnry = value; break;
    case 0x04: r.tpsr = value; break;
    case 0x05: r.tbcr0 = value; break;
    case 0x06: r.tbcr1 = value; break;
    // The reset bit cannot be cleared here, only by a start command. With ISR 0x83, writing 0xff
    // leaves 0x80, or 0x82 when bit 0x02 is stuck.
    case 0x07: r.isr &= u8(~(value & 0x7f & ~stuck_isr_)); break;  // write one to clear
    case 0x08: r.rsar0 = value; break;
    case 0x09: r.rsar1 = value; break;
    case 0x0a: r.rbcr0 = value; break;
    case 0x0b: r.rbcr1 = value; break;
    case 0x0c: r.rcr = value & 0x3f; break;
    case 0x0d: r.tcr = value & 0x1f; break;
    case 0x0e: r.dcr = value & 0x7f; break;
    case 0x0f: r.imr = value & 0x7f; break;
  }
}

// Start and stop are commands: a command with neither leaves the chip
// running or stopped as it was, and reading CR shows which.
void Chip::write_command(u8 value) {
  Registers& r = regs_;
  bool sending = r.cr & cr::kTransmit;
  bool stopped = r.cr & cr::kStop;
  // Stop wins when both bits are written. Unless stop aborts transmissions, a frame being sent
  // carries on, so the transmit bit can stay set in a stopped chip.
  if (value & cr::kStop) {
    stopped = true;
    r.isr |= isr::kReset;
    if (sending && stop_aborts_transmit_) {
      transmissions_.back().state = Transmission::kAbortedByStop;
      sending = false;
      complete_scheduled_ = false;
    }
  } else if (value & cr::kStart) {
    stopped = false;
    r.isr &= u8(~isr::kReset);
  }
  // The transmit bit belongs to the chip: writing zero does not clear it.
  r.cr = u8((value & 0xf8) | (sending ? cr::kTransmit : 0) | (stopped ? cr::kStop : cr::kStart));
  // A transmit request during a transmission is ignored. On an idle running chip, writing 0x26 has
  // stored 0x22 so far; start_transmission() then sets the transmit bit.
  if (!(value & cr::kTransmit) || sending) return;
  if (stopped) {
    faults_.push_back("transmit command while the chip is stopped");
    return;
  }
  start_transmission();
}

void Chip::start_transmission() {
  Registers& r = regs_;
  // Low and high byte form the length: 0xea and 0x05 give 0x05ea, 1514 bytes.
  int length = r.tbcr0 | r.tbcr1 << 8;
  Transmission t{r.tpsr, std::vector<u8>(size_t(length)), kernel::now_ns(), Transmission::kSending, 0};
  // The bytes are copied now, so later writes to card memory do not alter the recorded frame.
  read_memory(r.tpsr * kPageSize, t.bytes.data(), t.bytes.size());
  transmissions_.push_back(std::move(t));
  r.cr |= cr::kTransmit;
}

void Chip::complete_transmit(u8 status, int isr_bits) {
  if (!transmitting()) {
    faults_.push_back("complete_transmit with nothing being sent");
    return;
  }
  complete_scheduled_ = false;
  regs_.cr &= u8(~cr::kTransmit);
  regs_.tsr = status;
  transmissions_.back().state = Transmission::kDone;
  transmissions_.back().tsr = status;
  // A negative isr_bits means choose from the status: 0x01 raises kTx, while 0x09 contains
  // kAborted and raises kTxError.
  u8 bits = isr_bits >= 0 ? u8(isr_bits)
                          : (status & (tsr::kAborted | tsr::kUnderrun)) ? isr::kTxError : isr::kTx;
  // Raising comes last, since it may run the interrupt handler, which must find the transmitter
  // idle and the status set.
  raise(bits);
}

void Chip::complete_transmit_at(uint64_t at_ns, u8 status) {
  complete_at_ns_ = at_ns;
  scheduled_tsr_ = status;
  complete_scheduled_ = true;
}

// A scheduled completion falls due while module code is using the chip: it
// sets the status bits but is not delivered from inside the access.
void Chip::advance_clock() {
  if (!complete_scheduled_ || kernel::now_ns() < complete_at_ns_) return;
  // With delivery suspended, raise() only sets the ISR bit; the bit waits there for a later
  // deliver(). The previous setting is restored afterwards.
  bool was_auto = auto_deliver_;
  auto_deliver_ = false;
  complete_transmit(scheduled_tsr_);
  auto_deliver_ = was_auto;
}

void Chip::hardware_reset() {
  if (transmitting()) transmissions_.back().state = Transmission::kAbortedByReset;
  complete_scheduled_ = false;
  regs_.cr = cr::kStop | cr::kNoDma;
  regs_.isr |= isr::kReset;
}

void Chip::count_tally(int counter, int n) {
  // The counter sticks at 255 instead of wrapping. Going from 127 to 128 raises the interrupt bit,
  // and so does each later call while the count is that high.
  int v = std::min(255, regs_.cntr[counter] + n);
  regs_.cntr[counter] = u8(v);
  if (v >= 128) raise(isr::kCounters);
}

void Chip::raise(u8 bits) {
  regs_.isr |= bits;
  if (auto_deliver_) deliver();
}

int Chip::deliver() {
  // A due completion may be what raises the output, so it is applied before the output is tested.
  advance_clock();
  if (!interrupt_asserted()) return kNotAsserted;
  if (kernel::irqs_disabled()) return kernel::irq::kMasked;
  return kernel::irq::raise(irq_line_);
}

// ---- the receive side ----

int Chip::ring_next(int page) const {
  // Needs pstart below pstop, or the loop would not end; receive() checks that first. With a ring
  // of 0x46 to 0x80, page 0x81 becomes 0x47.
  int size = regs_.pstop - regs_.pstart;
  while (page >= regs_.pstop) page -= size;
  return page;
}

bool Chip::address_accepted(const u8 destination[6]) const {
  const Registers& r = regs_;
  if (r.rcr & rcr::kPromiscuous) return true;
  // A broadcast address also has the group bit set, so with kBroadcast off it can still pass
  // through the multicast hash below.
  bool broadcast = std::all_of(destination, destination + 6, [](u8 b) { return b == 0xff; });
  if (broadcast && (r.rcr & rcr::kBroadcast)) return true;
  if (destination[0] & 1) {
    if (!(r.rcr & rcr::kMulticast)) return false;
    int index = multicast_hash_index(destination);
    // The upper three index bits pick the register and the lower three the bit: index 43 tests bit
    // 3 of mar[5].
    return r.mar[index >> 3] & (1u << (index & 7));
  }
  return std::equal(destination, destination + 6, r.par);
}

Chip::RxResult Chip::receive(const std::vector<u8>& frame, const RxOptions& options) {
  Registers& r = regs_;
  if (removed_ || (r.cr & cr::kStop) || !(r.cr & cr::kStart) || (r.tcr & 0x06))
    return RxResult::kNotReceiving;
  // The page arithmetic and the wrapping copy below rely on a non-empty ring with CURR inside it.
  if (r.pstart >= r.pstop || r.curr < r.pstart || r.curr >= r.pstop) {
    faults_.push_back("receive with the ring set up wrongly: " + hex(r.pstart) + "-" +
                      hex(r.pstop) + " current " + hex(r.curr));
    return RxResult::kNotReceiving;
  }
  u8 destination[6] = {};
  std::copy_n(frame.begin(), std::min<size_t>(6, frame.size()), destination);
  if (!options.bypass_filter) {
    if (frame.size() < 6 || !address_accepted(destination)) return RxResult::kFiltered;
    if (frame.size() < 60 && !(r.rcr & rcr::kRunts)) return RxResult::kFiltered;
  }
  // After an overflow, frames count as missed until the host clears the overwrite bit.
  if ((r.rcr & rcr::kMonitor) || (r.isr & isr::kOverwrite)) {
    r.rsr = rsr::kMissed;
    count_tally(2, 1);
    return RxResult::kMissed;
  }

  // One page more than the count fills: the chip moves on to a fresh page
  // as soon as one is full. None of them may be the boundary page.
  int count = int(frame.size()) + 4;
  // A 60-byte frame gives count 64 and one page; 252 bytes give count 256 and two pages.
  int pages = 1 + count / kPageSize;
  // The check finishes before anything is stored, so an overflow leaves the ring and CURR
  // untouched. CURR equal to the boundary already counts as full.
  for (int i = 0; i < pages; ++i)
    if (ring_next(r.curr + i) == r.bnry) {
      raise(isr::kOverwrite);
      return RxResult::kOverflow;
    }

  u8 status = options.status >= 0 ? u8(options.status)
                                  : u8(rsr::kIntact | ((destination[0] & 1) ? rsr::kGroup : 0));
  int next = ring_next(r.curr + pages);
  // An overridden next page goes only into the header; CURR still advances to the true one.
  u8 header[4] = {status, u8(options.next_page >= 0 ? options.next_page : next),
                  u8(count & 0xff), u8(count >> 8)};
  int at = r.curr * kPageSize;
  auto put = [&](u8 byte) {
    memory_[size_t(at)] = byte;
    // The copy wraps from the end of the ring to its start, even in the middle of a frame.
    if (++at >= r.pstop * kPageSize) at = r.pstart * kPageSize;
  };
  for (u8 b : header) put(b);
  for (u8 b : frame) put(b);
  // CURR moves before the interrupt is raised, so a handler run from raise() finds the whole frame
  // behind it.
  r.curr = u8(next);
  r.rsr = status;
  raise((status & rsr::kIntact) ? isr::kRx : isr::kRxError);
  return RxResult::kStored;
}

}  // namespace dp8390
