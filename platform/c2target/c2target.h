// A C2 target: the programming interface of a small microcontroller as its
// two lines see it. It follows the clock edges on the kernel's virtual clock
// (a long low phase resets it), decodes frames bit by bit with the data
// direction each bit needs, answers from its registers and runs the flash
// programming state machine over its own flash memory. Misbehaviour on
// purpose comes from the fault knobs; host mistakes land in errors().
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "modules/c2port/c2port.h"

namespace c2target {

// Registers and codes of the chip.
constexpr u8 kDeviceId = 0x00;
constexpr u8 kRevisionId = 0x01;
constexpr u8 kFpctl = 0x02;
constexpr u8 kFpdat = 0xB4;
constexpr u8 kBlockRead = 0x06;
constexpr u8 kBlockWrite = 0x07;
constexpr u8 kDeviceErase = 0x03;
constexpr u8 kCommandOk = 0x0D;
constexpr u8 kBadArgument = 0x02;  // answer to an unknown command or a bad range
constexpr u8 kOutReady = 0x01;
constexpr u8 kInBusy = 0x02;

// Timing the chip holds the host to.
constexpr uint64_t kResetLowNs = 20'000;               // a low phase this long resets
constexpr uint64_t kStrobeLowMaxNs = 5'000;            // longest low phase of a clock strobe
constexpr uint64_t kProgrammingSettleNs = 20'000'000;  // after enabling flash programming

struct Faults {
  int wait_lows = 1;        // low samples in each wait phase before the chip is ready
  bool wait_never = false;  // the wait phase never ends
  int busy_polls = 1;       // status reads still showing input busy after an FPDAT byte
  bool busy_stuck = false;  // input busy never clears
  int wrong_answer = 0;     // 1: answer to a command, 2: answer to a block header
  u8 wrong_value = kBadArgument;
};

class Target {
 public:
  Target(size_t flash_size, u8 device_id = 0x0F, u8 revision_id = 0x01);

  // The board's lines.
  void set_access(int status);
  void set_data_dir(int dir);
  int get_data();
  void set_data(int level);
  void set_clock(int level);

  Faults faults;
  std::vector<u8> flash;  // erased cells read 0xFF; writes only clear bits

  bool connected() const { return connected_; }
  bool programming() const { return programming_; }
  // Running counts, wide enough for any fuzzing run against one model.
  uint64_t resets() const { return resets_; }
  uint64_t frames() const { return frames_; }    // complete frames, stop included
  uint64_t strobes() const { return strobes_; }  // rising clock edges while connected
  int last_wait_strobes() const { return last_wait_strobes_; }
  uint64_t status_reads() const { return status_reads_; }
  // The running counts as a long run leaves them.
  void preset_counts(uint64_t n) { resets_ = frames_ = strobes_ = status_reads_ = n; }
  // One line per complete frame: "AW b4", "AR 02", "DW 06", "DR 0d"; the
  // latest kTraceLimit lines.
  const std::vector<std::string>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // Protocol violations by the host, the first kErrorLimit of them; empty
  // when it behaved.
  const std::vector<std::string>& errors() const { return errors_; }
  uint64_t error_count() const { return error_count_; }  // all of them
  static constexpr size_t kTraceLimit = 1 << 14;
  static constexpr size_t kErrorLimit = 64;

 private:
  enum class Phase { Idle, Ins, Addr, Len, DataIn, Wait, DataOut, Stop };
  enum class Flash { Idle, Header, WriteData, EraseArm };

  void rising_edge();
  void falling_edge();
  void error(const std::string& what);
  int line_level();
  bool host_drives() const { return host_dir_ == 0; }
  void frame_done(const char* kind, u8 value);

  void reset_chip();
  u8 status();
  u8 read_register();
  void write_register(u8 value);
  void fpdat_write(u8 value);
  void answer(u8 value, int which);

  // Lines
  bool connected_ = false;
  int clock_ = -1;  // unknown until the host drives it
  int host_dir_ = 0;  // a board may start with the data line driven
  int host_level_ = 1;
  bool target_drives_ = false;
  int target_level_ = 1;
  uint64_t fell_at_ = 0;

  // Frame decoder
  Phase phase_ = Phase::Idle;
  int ins_ = 0;
  int bits_ = 0;
  u8 shift_ = 0;
  u8 out_byte_ = 0;
  int wait_count_ = 0;

  // Chip
  u8 device_id_, revision_id_;
  u8 address_ = 0;
  int fpctl_stage_ = 0;
  bool programming_ = false;
  uint64_t programming_since_ = 0;
  Flash flash_state_ = Flash::Idle;
  u8 command_ = 0;
  int header_bytes_ = 0;
  uint32_t flash_address_ = 0;
  int remaining_ = 0;
  int busy_left_ = 0;
  std::deque<u8> out_;

  uint64_t resets_ = 0, frames_ = 0, strobes_ = 0, status_reads_ = 0;
  int last_wait_strobes_ = 0;  // since the wait phase began
  uint64_t error_count_ = 0;
  std::vector<std::string> trace_;
  std::vector<std::string> errors_;
};

// A board driver's side of a port: the line callbacks record, filled at run
// time, leading to one target.
class Board {
 public:
  Board(Target* target, u16 block_size, u16 blocks_num);
  const c2port_line_ops* ops() const { return &ops_; }
  c2port_line_ops* mutable_ops() { return &ops_; }
  Target* target() const { return target_; }
  // The board a port belongs to, from the callbacks record the port holds.
  static Board* of(c2port_handle* port);

 private:
  c2port_line_ops ops_;  // first: a port's line_ops points here
  Target* target_;
};

}  // namespace c2target
