/*
 * Runs two text-to-integer parsers over tables of inputs. The lenient one takes as many digits as
 * it can, wraps on overflow and reports where it stopped; the strict one must use up the whole
 * text and answers with a status code. The strict parser's upper limit is also walked digit by
 * digit, since an overflow check is easily wrong by one there.
 */
#include "boot/support/number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Base 0 picks the base from the prefix, and 0x counts there only if a hex digit follows: "0xg" is
// read as octal 0 and ends after one character. An explicit base 16 skips 0x regardless, so "0x"
// ends at 2. Letters past f are not digits even in base 20, hence "1gz" gives 1.
TEST(UnsignedParseAutoBase, BaseRulesAndEndPosition) {
  struct {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t end;  // characters taken, prefix included
  } cases[] = {
      {"0x1f", 0, 31, 4},   {"0X1F", 0, 31, 4},  {"017", 0, 15, 3},  {"08", 0, 0, 1},
      {"0xg", 0, 0, 1},     {"0x", 0, 0, 1},     {"123", 0, 123, 3}, {"", 0, 0, 0},
      {"0x", 16, 0, 2},     {"0xz", 16, 0, 2},   {"ff", 16, 255, 2}, {"0x10", 16, 16, 4},
      {"1f", 10, 1, 1},     {"0x10", 10, 0, 1},  {"777", 8, 511, 3}, {"8", 8, 0, 0},
      {"101", 2, 5, 3},     {"g", 36, 0, 0},     {"1gz", 20, 1, 1}, {"zz", 1000, 0, 0},     {"fg", 16, 15, 1},   {"+5", 10, 0, 0},   {" 5", 10, 0, 0},
      // No overflow check: the value wraps modulo 2^64.
      {"18446744073709551617", 10, 1, 20},
      {"0x1ffffffffffffffff", 0, UINT64_MAX, 19},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(unsigned_parse_auto_base(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text << " base " << c.base;
    EXPECT_EQ(unsigned_parse_auto_base(c.text, nullptr, c.base), c.value);
  }
}

TEST(UnsignedParseStrict, RangeAndSyntax) {
  struct {
    const char* text;
    unsigned base;
    int rc;
    uint64_t value;
  } cases[] = {
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, boot_erange, 0},
      {"", 10, boot_einval, 0},
      {"+", 10, boot_einval, 0},
      {"12\n", 10, 0, 12},
      {"12\n\n", 10, boot_einval, 0},
      {" 12", 10, boot_einval, 0},
      {"12 ", 10, boot_einval, 0},
      {"+7", 10, 0, 7},
      {"-7", 10, boot_einval, 0},
      {"++7", 10, boot_einval, 0},
      {"99999999999999999999x", 10, boot_erange, 0},  // range before syntax
      {"0x10", 0, 0, 16},
      {"010", 0, 0, 8},
      {"0", 0, 0, 0},
      {"08", 0, boot_einval, 0},
      {"0x", 16, boot_einval, 0},
      {"0xffffffffffffffff", 16, 0, UINT64_MAX},
      {"0x10000000000000000", 16, boot_erange, 0},
      {"+0x1f\n", 0, 0, 31},
      {"1777777777777777777777", 8, 0, UINT64_MAX},
      {"2000000000000000000000", 8, boot_erange, 0},
  };
  for (const auto& c : cases) {
    // A marker value, so that a write on a failing path shows up.
    uint64_t result = 0xdeadbeef;
    EXPECT_EQ(unsigned_parse_strict(c.text, c.base, &result), c.rc) << c.text;
    // The result is written on success only.
    EXPECT_EQ(result, c.rc == 0 ? c.value : 0xdeadbeef) << c.text;
  }
}

// The overflow test must be exact at every digit of the boundary.
TEST(UnsignedParseStrict, BoundaryForEveryLastDigit) {
  const std::string prefix = "1844674407370955161";  // (2^64 - 1) / 10
  for (char last = '0'; last <= '9'; ++last) {
    uint64_t r = 0;
    const int rc = unsigned_parse_strict((prefix + last).c_str(), 10, &r);
    // The prefix times ten is 18446744073709551610, which leaves room for 5 more. A last digit of
    // 6 makes exactly 2^64, which would wrap to 0 if the check were off by one.
    if (last <= '5') {
      EXPECT_EQ(rc, 0) << last;
      EXPECT_EQ(r, 18446744073709551610ull + static_cast<uint64_t>(last - '0'));
    } else {
      EXPECT_EQ(rc, boot_erange) << last;
    }
  }
}

}  // namespace
