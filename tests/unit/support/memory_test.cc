#include "boot/support/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/extract/console.h"
#include "tests/common/guarded_memory.h"

namespace {

// Captures what the console sends on a serial port at 0x3f8.
struct fake_uart {
  static std::string& sent() {
    static std::string s;
    return s;
  }
  static uint8_t read(uint16_t port) { return port == 0x3fd ? 0x20 : 0; }
  static void write(uint8_t value, uint16_t port) {
    if (port == 0x3f8) sent().push_back(static_cast<char>(value));
  }
  static void write_word(uint16_t, uint16_t) {}

  fake_uart() : saved_ops(port_access_table), saved_base(serial_port_base) {
    sent().clear();
    port_access_table.read_byte = read;
    port_access_table.write_byte = write;
    port_access_table.write_word = write_word;
    serial_port_base = 0x3f8;
  }
  ~fake_uart() {
    port_access_table = saved_ops;
    serial_port_base = saved_base;
  }
  port_access_ops saved_ops;
  uint32_t saved_base;
};

const std::string warning_line = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

TEST(BytesDiffer, ReportsAnyDifferenceWithoutOrder) {
  struct {
    const char* a;
    const char* b;
    size_t n;
    int want;
  } cases[] = {
      {"abc", "abc", 3, 0}, {"abc", "abd", 3, 1}, {"abd", "abc", 3, 1},
      {"abc", "abd", 2, 0}, {"x", "y", 0, 0},     {"\x80", "\x7f", 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bytes_differ(c.a, c.b, c.n), c.want) << c.a << " vs " << c.b << " n=" << c.n;
}

TEST(BytesFill, StoresLowByteExactlyNTimes) {
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 33u}) {
    guarded_memory g(n + 4);  // any store past n bytes faults
    uint8_t* d = g.data() + 4;
    std::memset(g.data(), 0x11, 4);
    EXPECT_EQ(bytes_fill(d, 0x1ab, n), d);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(d[i], 0xab) << "n=" << n;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.data()[i], 0x11);
  }
}

// Every overlap offset in [-20, 20] and every length in [0, 40], against
// the host memmove. memcpy must give the same bytes, and warn exactly when
// the destination lies above the source within the length.
TEST(BytesMove, EveryOverlapMatchesMemmove) {
  fake_uart uart;
  constexpr int span = 128, origin = 40;
  for (int offset = -20; offset <= 20; ++offset) {
    for (size_t n = 0; n <= 40; ++n) {
      uint8_t init[span];
      for (int i = 0; i < span; ++i) init[i] = static_cast<uint8_t>(i * 7 + 3);
      uint8_t want[span];
      std::memcpy(want, init, span);
      std::memmove(want + origin + offset, want + origin, n);

      uint8_t got[span];
      std::memcpy(got, init, span);
      EXPECT_EQ(bytes_move(got + origin + offset, got + origin, n), got + origin + offset);
      ASSERT_EQ(0, std::memcmp(got, want, span)) << "bytes_move offset=" << offset << " n=" << n;

      std::memcpy(got, init, span);
      fake_uart::sent().clear();
      EXPECT_EQ(boot_memcpy(got + origin + offset, got + origin, n), got + origin + offset);
      ASSERT_EQ(0, std::memcmp(got, want, span)) << "memcpy offset=" << offset << " n=" << n;
      const bool unsafe = offset > 0 && static_cast<size_t>(offset) < n;
      EXPECT_EQ(fake_uart::sent(), unsafe ? warning_line : "") << "offset=" << offset << " n=" << n;
    }
  }
}

TEST(Memcpy, WarningCases) {
  fake_uart uart;
  struct {
    int dst_offset;
    size_t n;
    size_t warnings;
  } cases[] = {
      {1, 2, 1},   // forward copy would reread its own output
      {2, 2, 0},   // touching, not overlapping
      {0, 2, 0},   // same place
      {-3, 20, 0}, // below the source: forward is safe
  };
  for (const auto& c : cases) {
    char buf[64] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char want[64];
    std::memcpy(want, buf, sizeof buf);
    std::memmove(want + 10 + c.dst_offset, want + 10, c.n);
    fake_uart::sent().clear();
    boot_memcpy(buf + 10 + c.dst_offset, buf + 10, c.n);
    EXPECT_EQ(0, std::memcmp(buf, want, sizeof buf)) << c.dst_offset;
    EXPECT_EQ(count_of(fake_uart::sent(), "Avoiding potentially unsafe overlapping memcpy()!"), c.warnings)
        << "offset " << c.dst_offset << " n " << c.n;
  }
}

TEST(Memcpy, WarningDroppedWhileConsoleOff) {
  // With the console off the overlap is still handled; there is just no output.
  char buf[16] = "abcdefgh";
  boot_memcpy(buf + 1, buf, 4);
  EXPECT_STREQ(buf, "aabcdfgh");
}

// Eight-byte words must not read or write beyond the n bytes: copy into and
// out of buffers that end at a guard page, at every length and alignment.
TEST(BytesMove, WordCopiesStayInsideBounds) {
  std::mt19937 rng(1);
  for (size_t n = 0; n <= 40; ++n) {
    guarded_memory src(n), dst(n);
    for (size_t i = 0; i < n; ++i) src.data()[i] = static_cast<uint8_t>(rng());
    bytes_move(dst.data(), src.data(), n);
    ASSERT_EQ(0, std::memcmp(dst.data(), src.data(), n)) << n;
    bytes_fill(dst.data(), 0, n);
    boot_memcpy(dst.data(), src.data(), n);
    ASSERT_EQ(0, std::memcmp(dst.data(), src.data(), n)) << n;
  }
}

}  // namespace
