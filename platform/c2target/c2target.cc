// The C2 target model (see c2target.h).
#include "platform/c2target/c2target.h"

#include <climits>
#include <cstdio>
#include <type_traits>

#include "platform/kernel/kernel.h"

namespace c2target {

namespace {
std::string hex(u8 v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02x", v);
  return b;
}
}  // namespace

// Flash starts out erased, with all bits set.
Target::Target(size_t flash_size, u8 device_id, u8 revision_id)
    : flash(flash_size, 0xFF), device_id_(device_id), revision_id_(revision_id) {}

// Keeps the first kErrorLimit messages but counts every error, so a flood can't exhaust memory or
// hide its size.
void Target::error(const std::string& what) {
  if (errors_.size() < kErrorLimit) errors_.push_back(what);
  ++error_count_;
}

// ---- lines ------------------------------------------------------------------------

void Target::set_access(int status) {
  bool now = status != 0;
  if (now && !connected_) {
    // A clock line nobody drove yet may float low and strobe the chip the
    // moment it is connected.
    if (clock_ < 0) error("lines connected before the clock was driven");
    // The chip sees the clock from here on; a low clock starts a low phase now.
    fell_at_ = kernel::now_ns();
  }
  if (!now) {
    // Disconnecting only stops the chip from driving; the frame phase and registers stay as they
    // were until a reset.
    target_drives_ = false;
  }
  connected_ = now;
}

void Target::set_data_dir(int dir) {
  host_dir_ = dir ? 1 : 0;
  if (connected_ && host_drives() && target_drives_)
    error("host drives the data line while the chip does");
}

void Target::set_data(int level) {
  host_level_ = level ? 1 : 0;
  if (connected_ && !host_drives()) error("host sets the data line without driving it");
}

int Target::get_data() {
  if (!connected_) {
    error("data line read while the lines are released");
    return 1;
  }
  if (host_drives()) error("data line read while the host drives it");
  return line_level();
}

int Target::line_level() {
  // When both sides drive, a low level wins.
  if (target_drives_ && host_drives()) return target_level_ & host_level_;
  if (target_drives_) return target_level_;
  if (host_drives()) return host_level_;
  return 1;  // pulled up
}

void Target::set_clock(int level) {
  int was = clock_;
  clock_ = level ? 1 : 0;
  // The level is remembered even while disconnected, and setting the same level again is not an
  // edge.
  if (!connected_ || was == clock_) return;
  if (was < 0) {  // connected with the clock unknown: already reported
    fell_at_ = kernel::now_ns();
    return;
  }
  // Another interrupt in the low phase could stretch it into a reset.
  if (!kernel::irqs_disabled()) error("clock edge with interrupts on");
  if (clock_ == 0) {
    fell_at_ = kernel::now_ns();
    falling_edge();
  } else {
    rising_edge();
  }
}

// ---- frames -------------------------------------------------------------------------

// The chip changes what it drives after the clock falls; the host reads it
// after the clock has risen again.
void Target::falling_edge() {
  switch (phase_) {
    case Phase::DataOut:
      target_drives_ = true;
      // Bits leave lowest first: 0xA1 goes out as 1, 0, 0, 0, 0, 1, 0, 1.
      target_level_ = (out_byte_ >> bits_) & 1;
      break;
    case Phase::Wait:
      target_drives_ = true;
      // rising_edge counts the low bits, so wait_lows of 2 gives two lows and then the ready bit.
      // With wait_never the line stays low until a reset.
      target_level_ = (!faults.wait_never && wait_count_ >= faults.wait_lows) ? 1 : 0;
      break;
    default:
      // The chip lets go only on the falling edge after its last bit, so the host must not drive
      // before then.
      target_drives_ = false;
      break;
  }
  if (target_drives_ && host_drives()) error("host drives the data line while the chip does");
}

void Target::frame_done(const char* kind, u8 value) {
  ++frames_;
  kernel::append_bounded(trace_, std::string(kind) + " " + hex(value), kTraceLimit);
}

// The length of the low phase decides what the edge means: long enough is a reset, anything
// shorter advances the frame by one strobe. A length between the two limits is reported but still
// counts as a strobe.
void Target::rising_edge() {
  uint64_t low = kernel::now_ns() - fell_at_;
  if (low >= kResetLowNs) {
    reset_chip();
    return;
  }
  if (low > kStrobeLowMaxNs)
    error("clock low for " + std::to_string(low) + " ns: neither strobe nor reset");
  ++strobes_;

  // Bits the host sends are sampled on this edge; the host must be driving.
  auto host_bit = [&]() -> int {
    if (!host_drives()) error("host bit sampled with the data line released");
    return host_level_;
  };
  auto released = [&](const char* field) {
    if (host_drives()) error(std::string("host drives the data line in the ") + field);
  };

  switch (phase_) {
    case Phase::Idle:
      // The start strobe carries no data; it only opens the frame.
      released("start field");
      phase_ = Phase::Ins;
      ins_ = 0;
      bits_ = 0;
      break;
    case Phase::Ins:
      // Two bits, lowest first, select the frame: 0 data read, 1 data write, 2 address read, 3
      // address write.
      ins_ |= host_bit() << bits_;
      if (++bits_ < 2) break;
      bits_ = 0;
      shift_ = 0;
      if (ins_ == 3) {
        phase_ = Phase::Addr;
      } else if (ins_ == 2) {
        // The status is sampled once per address read, and sampling uses up one busy poll.
        out_byte_ = status();
        phase_ = Phase::DataOut;
      } else {
        phase_ = Phase::Len;
      }
      break;
    case Phase::Len:
      if (host_bit()) error("length field other than one byte");
      if (++bits_ < 2) break;
      bits_ = 0;
      shift_ = 0;
      wait_count_ = 0;
      last_wait_strobes_ = 0;
      // A write sends its byte before the wait field; a read waits first and gets its byte
      // afterwards.
      phase_ = ins_ == 1 ? Phase::DataIn : Phase::Wait;
      break;
    case Phase::Addr:
    case Phase::DataIn:
      shift_ = u8(shift_ | (host_bit() << bits_));
      if (++bits_ < 8) break;
      bits_ = 0;
      if (phase_ == Phase::Addr) {
        address_ = shift_;
        phase_ = Phase::Stop;
      } else {
        phase_ = Phase::Wait;
      }
      break;
    case Phase::Wait:
      released("wait field");
      ++last_wait_strobes_;
      // target_level_ is still the wait bit that falling_edge put out for this strobe.
      if (target_level_ == 0) {
        ++wait_count_;
        break;
      }
      // Ready: the chip has taken the byte or has one to give.
      if (ins_ == 1) {
        // The write takes effect only at the ready bit, so a reset during the wait field discards
        // the byte.
        write_register(shift_);
        phase_ = Phase::Stop;
      } else {
        // Reading here may have side effects: for FPDAT it removes the byte from the queue even if
        // the host abandons the frame.
        out_byte_ = read_register();
        phase_ = Phase::DataOut;
      }
      break;
    case Phase::DataOut:
      released("data field");
      if (++bits_ < 8) break;
      bits_ = 0;
      phase_ = Phase::Stop;
      break;
    case Phase::Stop:
      released("stop field");
      phase_ = Phase::Idle;
      // Only a frame that reaches its stop strobe is traced, for example as "DW 02".
      switch (ins_) {
        case 0:
          frame_done("DR", out_byte_);
          break;
        case 1:
          frame_done("DW", shift_);
          break;
        case 2:
          frame_done("AR", out_byte_);
          break;
        default:
          frame_done("AW", address_);
          break;
      }
      break;
  }
}

// ---- chip ------------------------------------------------------------------------------

void Target::reset_chip() {
  ++resets_;
  phase_ = Phase::Idle;
  target_drives_ = false;
  address_ = 0;
  fpctl_stage_ = 0;
  programming_ = false;
  flash_state_ = Flash::Idle;
  busy_left_ = 0;
  out_.clear();
}

u8 Target::status() {
  ++status_reads_;
  // Output stays hidden while the chip is busy: with busy_polls of 2, two reads say busy and the
  // third can show kOutReady.
  bool busy = busy_left_ > 0;
  if (busy && !faults.busy_stuck) --busy_left_;
  u8 s = 0;
  if (busy)
    s |= kInBusy;
  else if (!out_.empty())
    s |= kOutReady;
  return s;
}

u8 Target::read_register() {
  switch (address_) {
    case kDeviceId:
      return device_id_;
    case kRevisionId:
      return revision_id_;
    case kFpdat:
      if (out_.empty()) {
        error("FPDAT read with nothing to give");
        return 0;
      }
      {
        u8 v = out_.front();
        out_.pop_front();
        return v;
      }
    default:
      return 0;
  }
}

void Target::write_register(u8 value) {
  switch (address_) {
    case kFpctl:
      // 0x02 then 0x01 starts flash programming; anything else stops it.
      if (fpctl_stage_ == 0 && value == 0x02) {
        fpctl_stage_ = 1;
      } else if (fpctl_stage_ == 1 && value == 0x01) {
        fpctl_stage_ = 0;
        programming_ = true;
        programming_since_ = kernel::now_ns();
      } else {
        // Any byte out of sequence also forgets the first step, so 0x02, 0x02, 0x01 leaves
        // programming off.
        fpctl_stage_ = 0;
        programming_ = false;
      }
      break;
    case kFpdat:
      fpdat_write(value);
      break;
    default:
      break;
  }
}

// which numbers the answer within a command, 1 for the command byte and 2 for the header, so that
// faults.wrong_answer can spoil either one.
void Target::answer(u8 value, int which) {
  out_.push_back(faults.wrong_answer == which ? faults.wrong_value : value);
}

// Runs the flash protocol one byte at a time, with flash_state_ saying what the next byte means.
// Each byte makes the chip busy again, and answers queue in out_ for later FPDAT reads.
void Target::fpdat_write(u8 value) {
  busy_left_ = faults.busy_stuck ? INT_MAX : faults.busy_polls;
  switch (flash_state_) {
    case Flash::Idle:
      out_.clear();  // answers nobody read are gone with a new command
      if (!programming_) {
        error("flash command while flash programming is off");
        return;
      }
      if (kernel::now_ns() - programming_since_ < kProgrammingSettleNs)
        error("flash command before flash programming settled");
      command_ = value;
      if (value != kBlockRead && value != kBlockWrite && value != kDeviceErase) {
        // The refusal is queued but the state stays Idle, so the next byte is taken as a new
        // command.
        out_.push_back(kBadArgument);
        return;
      }
      answer(kCommandOk, 1);
      if (faults.wrong_answer == 1) return;
      // Both following states count their bytes in header_bytes_, so it must restart at 0.
      flash_state_ = value == kDeviceErase ? Flash::EraseArm : Flash::Header;
      header_bytes_ = 0;
      break;
    case Flash::Header:
      // The header is address high, address low, length: 0x12, 0x00, 0x00 selects 256 bytes from
      // 0x1200.
      if (header_bytes_ == 0) flash_address_ = uint32_t(value) << 8;
      if (header_bytes_ == 1) flash_address_ |= value;
      if (++header_bytes_ < 3) break;
      remaining_ = value ? value : 256;  // a length of 0 is a full 256
      // Set before the checks, so that a refused range or a spoiled answer ends the command.
      flash_state_ = Flash::Idle;
      // A block that crosses the end is refused whole: with 0x2000 bytes of flash, 0x20 bytes from
      // 0x1FF0 would end at 0x2010.
      if (flash_address_ + remaining_ > flash.size()) {
        out_.push_back(kBadArgument);
        return;
      }
      answer(kCommandOk, 2);
      if (faults.wrong_answer == 2) return;
      if (command_ == kBlockRead) {
        for (int i = 0; i < remaining_; ++i) out_.push_back(flash[flash_address_ + i]);
      } else {
        flash_state_ = Flash::WriteData;
      }
      break;
    case Flash::WriteData:
      // Programming can only clear bits: writing 0xF0 over 0x3C leaves 0x30. Only an erase sets
      // them again.
      flash[flash_address_++] &= value;
      if (--remaining_ == 0) {
        flash_state_ = Flash::Idle;
        // The closing answer comes once, after the last byte of the block.
        out_.push_back(kCommandOk);
      }
      break;
    case Flash::EraseArm: {
      static constexpr u8 kArm[3] = {0xDE, 0xAD, 0xA5};
      // A wrong arming byte cancels the erase with the flash untouched and queues no answer.
      if (value != kArm[header_bytes_]) {
        error("erase arming byte " + std::to_string(header_bytes_) + " wrong");
        flash_state_ = Flash::Idle;
        return;
      }
      if (++header_bytes_ < 3) break;
      for (u8& b : flash) b = 0xFF;
      flash_state_ = Flash::Idle;
      out_.push_back(kCommandOk);
      break;
    }
  }
}

// ---- board --------------------------------------------------------------------------------

namespace {
Target* target_of(c2port_handle* port) { return Board::of(port)->target(); }
void cb_set_access(c2port_handle* port, int status) { target_of(port)->set_access(status); }
void cb_set_data_dir(c2port_handle* port, int dir) { target_of(port)->set_data_dir(dir); }
int cb_get_data(c2port_handle* port) { return target_of(port)->get_data(); }
void cb_set_data(c2port_handle* port, int level) { target_of(port)->set_data(level); }
void cb_set_clock(c2port_handle* port, int level) { target_of(port)->set_clock(level); }
}  // namespace

Board::Board(Target* target, u16 block_size, u16 blocks_num) : ops_{}, target_(target) {
  ops_.block_size = block_size;
  ops_.blocks_num = blocks_num;
  ops_.set_access = cb_set_access;
  ops_.set_data_dir = cb_set_data_dir;
  ops_.get_data = cb_get_data;
  ops_.set_data = cb_set_data;
  ops_.set_clock = cb_set_clock;
}

// The cast relies on ops_ being the first member of a standard-layout Board, so its address is
// also the Board's. Moving ops_ would break it, and port->line_ops must point into a Board.
Board* Board::of(c2port_handle* port) {
  static_assert(std::is_standard_layout_v<Board>);
  return reinterpret_cast<Board*>(const_cast<c2port_line_ops*>(port->line_ops));
}

}  // namespace c2target
