#include "tests/unit/decoder/sweep.h"

#include <cstring>
#include <vector>

namespace decoder_check {

namespace {

// The reg bits must be clear because emit ORs the register number into them.
struct modrm_form {
  uint8_t modrm;  // reg bits clear
  int sib;        // -1: none
  int disp;       // bytes
};

// ModRM classes: register form, each memory form with and without SIB and
// displacement, and the 16-bit absolute form.
const modrm_form legacy_forms[] = {
    {0xc1, -1, 0}, {0x00, -1, 0}, {0x05, -1, 4}, {0x04, 0x11, 0}, {0x04, 0x25, 4},
    {0x40, -1, 1}, {0x44, 0x11, 1}, {0x80, -1, 4}, {0x84, 0x11, 4}, {0x06, -1, 2},
};
// Four forms instead of ten keep the VEX and EVEX part small: 32 encodings per head with the eight
// reg values, not 80.
const modrm_form vex_forms[] = {{0xc1, -1, 0}, {0x05, -1, 4}, {0x44, 0x11, 1}, {0x80, -1, 4}};

// A xorshift generator with a fixed seed, so runs are repeatable. A state of zero would stay zero.
struct random_bytes {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint8_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint8_t>(s >> 24);
  }
};

// Holds the callback by reference, so the callable must outlive the builder.
class builder {
 public:
  builder(const std::function<void(const swept&)>& visit, long stride, long phase)
      : visit_(visit), stride_(stride), phase_(phase) {}

  void emit(int mode, const std::vector<uint8_t>& head, const modrm_form& f, int reg) {
    // The index advances for skipped encodings too; otherwise phases would number them
    // differently.
    long index = count_++;
    // The trailing bytes depend on the index only, so any phase sees the same.
    if (index % stride_ != phase_) return;
    swept s;
    s.mode = mode;
    size_t n = 0;
    // The longest head is 6 bytes (67, prefix, REX, 0f, 38, opcode), so ModRM and SIB fit well
    // within 15.
    for (uint8_t b : head) s.bytes[n++] = b;
    s.bytes[n++] = static_cast<uint8_t>(f.modrm | (reg << 3));
    if (f.sib >= 0) s.bytes[n++] = static_cast<uint8_t>(f.sib);
    random_bytes r;
    r.s ^= static_cast<uint64_t>(index) * 0x2545f4914f6cdd1dull;
    // Discards the first outputs so that neighbouring indexes do not start with similar bytes.
    for (int i = 0; i < 4; ++i) r.next();
    while (n < 15) s.bytes[n++] = r.next();
    visit_(s);
  }
  long count() const { return count_; }

 private:
  const std::function<void(const swept&)>& visit_;
  long stride_, phase_;
  long count_ = 0;
};

bool is_legacy_prefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
      return true;
  }
  return false;
}

}  // namespace

long sweep_encodings(const std::function<void(const swept&)>& visit, long stride, long phase) {
  builder b(visit, stride, phase);
  const uint8_t mandatory[] = {0, 0x66, 0xf3, 0xf2};
  for (int mode = 0; mode <= 1; ++mode) {
    // Legacy encodings.
    for (int space = 0; space < 4; ++space) {
      for (int op = 0; op < 256; ++op) {
        if (space == 0 && is_legacy_prefix(static_cast<uint8_t>(op))) continue;
        if (space == 0 && op == 0x0f) continue;
        if (space == 0 && mode == 1 &&
            ((op & 0xf0) == 0x40 || op == 0xc4 || op == 0xc5 || op == 0x62 || op == 0xd5))
          continue;
        if (space == 1 && (op == 0x38 || op == 0x3a)) continue;
        for (uint8_t pfx : mandatory) {
          for (int rex = 0; rex < (mode ? 3 : 1); ++rex) {
            for (int a67 = 0; a67 < 2; ++a67) {
              std::vector<uint8_t> head;
              if (a67) head.push_back(0x67);
              if (pfx) head.push_back(pfx);
              if (rex) head.push_back(rex == 1 ? 0x40 : 0x48);
              if (space) head.push_back(0x0f);
              if (space == 2) head.push_back(0x38);
              if (space == 3) head.push_back(0x3a);
              head.push_back(static_cast<uint8_t>(op));
              for (const auto& f : legacy_forms)
                for (int reg = 0; reg < 8; ++reg) b.emit(mode, head, f, reg);
            }
          }
        }
      }
    }
    // VEX2 (map 1), VEX3 and EVEX (maps 1-7), each pp, W 0 and 1.
    // VEX with L 0 and 1 (some instructions exist for one length only).
    for (int kind = 0; kind < 3; ++kind) {
      for (int map = 1; map <= (kind == 0 ? 1 : 7); ++map) {
        for (int wl = 0; wl < (kind == 0 ? 2 : kind == 1 ? 4 : 2); ++wl) {
          int w = kind == 0 ? 0 : wl & 1, l = kind == 2 ? 0 : wl >> (kind == 0 ? 0 : 1);
          for (int pp = 0; pp < 4; ++pp) {
            for (int op = 0; op < 256; ++op) {
              std::vector<uint8_t> head;
              if (kind == 0) {
                head = {0xc5, static_cast<uint8_t>(0xf8 | (l << 2) | pp)};
              } else if (kind == 1) {
                head = {0xc4, static_cast<uint8_t>(0xe0 | map),
                        static_cast<uint8_t>((w << 7) | 0x78 | (l << 2) | pp)};
              } else {
                head = {0x62, static_cast<uint8_t>(0xf0 | map),
                        static_cast<uint8_t>((w << 7) | 0x7c | pp), 0x48};
              }
              head.push_back(static_cast<uint8_t>(op));
              for (const auto& f : vex_forms)
                for (int reg = 0; reg < 8; ++reg) b.emit(mode, head, f, reg);
            }
          }
        }
      }
    }
  }

  // Segment and lock prefixes in front of the one-byte and 0x0f maps.
  const uint8_t segment_lock[] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0xf0};
  for (int mode = 0; mode <= 1; ++mode)
    for (uint8_t pfx : segment_lock)
      for (int space = 0; space < 2; ++space)
        for (int op = 0; op < 256; ++op) {
          if (space == 0 && (is_legacy_prefix(static_cast<uint8_t>(op)) || op == 0x0f)) continue;
          if (space == 0 && mode == 1 &&
              ((op & 0xf0) == 0x40 || op == 0xc4 || op == 0xc5 || op == 0x62 || op == 0xd5))
            continue;
          if (space == 1 && (op == 0x38 || op == 0x3a)) continue;
          std::vector<uint8_t> head = {pfx};
          if (space) head.push_back(0x0f);
          head.push_back(static_cast<uint8_t>(op));
          for (const auto& f : legacy_forms)
            for (int reg = 0; reg < 8; ++reg) b.emit(mode, head, f, reg);
        }

  // VEX2, VEX3 and EVEX with R, X and B (and R') clear: high registers in
  // 64-bit code; in 32-bit code such a second byte makes LES, LDS or BOUND.
  const modrm_form short_forms[] = {{0xc1, -1, 0}, {0x44, 0x11, 1}};
  for (int mode = 0; mode <= 1; ++mode)
    for (int kind = 0; kind < 3; ++kind)
      for (int map = 1; map <= (kind == 0 ? 1 : 7); ++map)
        for (int pp = 0; pp < 4; ++pp)
          for (int op = 0; op < 256; ++op) {
            std::vector<uint8_t> head;
            if (kind == 0)
              head = {0xc5, static_cast<uint8_t>(0x78 | pp)};
            else if (kind == 1)
              head = {0xc4, static_cast<uint8_t>(map), static_cast<uint8_t>(0x78 | pp)};
            else
              head = {0x62, static_cast<uint8_t>(map), static_cast<uint8_t>(0x7c | pp), 0x48};
            head.push_back(static_cast<uint8_t>(op));
            for (const auto& f : short_forms)
              for (int reg = 0; reg < 8; ++reg) b.emit(mode, head, f, reg);
          }

  // 64-bit code given as mode 2: the four legacy maps, with and without REX.W.
  for (int space = 0; space < 4; ++space)
    for (int op = 0; op < 256; ++op) {
      if (space == 0 && (is_legacy_prefix(static_cast<uint8_t>(op)) || op == 0x0f ||
                         (op & 0xf0) == 0x40 || op == 0xc4 || op == 0xc5 || op == 0x62 ||
                         op == 0xd5))
        continue;
      if (space == 1 && (op == 0x38 || op == 0x3a)) continue;
      for (int w = 0; w < 2; ++w) {
        std::vector<uint8_t> head;
        if (w) head.push_back(0x48);
        if (space) head.push_back(0x0f);
        if (space == 2) head.push_back(0x38);
        if (space == 3) head.push_back(0x3a);
        head.push_back(static_cast<uint8_t>(op));
        for (const auto& f : legacy_forms)
          for (int reg = 0; reg < 8; ++reg) b.emit(2, head, f, reg);
      }
    }

  // Emulation markers in front of the one-byte map (VEX and REX2 bytes
  // included) and the 0x0f map, in every mode. Prefixes and REX after the
  // marker would only repeat the prefix orders the fuzz whitelist covers.
  const char* markers[] = {"xen", "zeb"};
  for (int mode = 0; mode <= 2; ++mode)
    for (const char* m : markers)
      for (int space = 0; space < 2; ++space)
        for (int op = 0; op < 256; ++op) {
          if (space == 0 && (is_legacy_prefix(static_cast<uint8_t>(op)) ||
                             (mode != 0 && (op & 0xf0) == 0x40)))
            continue;
          std::vector<uint8_t> head = {0x0f, 0x0b};
          for (const char* c = m; *c; ++c) head.push_back(static_cast<uint8_t>(*c));
          if (space) head.push_back(0x0f);
          head.push_back(static_cast<uint8_t>(op));
          for (const auto& f : short_forms)
            for (int reg = 0; reg < 8; ++reg) b.emit(mode, head, f, reg);
        }

  // REX2 in 64-bit code: the one-byte map (M0 clear) and the 0x0f map (M0
  // set) under each mandatory prefix, with W clear and set, with and without
  // the high-register bits.
  const uint8_t payloads[] = {0x00, 0x08, 0x77, 0x7f};
  for (int mode = 1; mode <= 2; ++mode)
    for (int m0 = 0; m0 < 2; ++m0)
      for (uint8_t pfx : mandatory)
        for (uint8_t payload : payloads)
          for (int op = 0; op < 256; ++op) {
            std::vector<uint8_t> head;
            if (pfx) head.push_back(pfx);
            head.push_back(0xd5);
            head.push_back(static_cast<uint8_t>(payload | (m0 << 7)));
            head.push_back(static_cast<uint8_t>(op));
            for (const auto& f : legacy_forms)
              for (int reg = 0; reg < 8; ++reg) b.emit(mode, head, f, reg);
          }
  return b.count();
}

}  // namespace decoder_check
