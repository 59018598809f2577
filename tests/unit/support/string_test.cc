/*
 * Pins down the return values of the string helpers for comparison, length, substring search and
 * character search. Some texts are placed right against a guard page, so a helper that reads one
 * byte too far faults instead of passing unnoticed. Search results are compared as addresses, not
 * as text.
 */
#include "boot/support/string.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/common/guarded_memory.h"

namespace {

// The terminator takes part as 0, so "a" against "ab" gives 0 - 0x62. The byte 0xff against "a"
// gives 0xff - 0x61 = 0x9e; signed bytes would make it negative.
TEST(StringCompare, DifferenceOfFirstDifferingBytesAsUnsigned) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"a", "ab", -0x62}, {"b", "a", 1},      {"", "", 0},
      {"abc", "abc", 0},  {"\xff", "a", 0x9e}, {"a", "\x80", 0x61 - 0x80},
  };
  for (const auto& c : cases) EXPECT_EQ(string_compare(c.a, c.b), c.want) << c.a << "|" << c.b;
}

// Unlike string_compare, the results here are exactly -1, 0 or 1, and n = 0 makes even "x" and "y"
// compare equal.
TEST(StringCompareN, SignOnlyAndBounded) {
  struct {
    const char* a;
    const char* b;
    size_t n;
    int want;
  } cases[] = {
      {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},  {"abc", "abc", 10, 0},
      {"x", "y", 0, 0},     {"ab", "abc", 5, -1},  {"\x80", "a", 1, 1},   {"abc", "ab", 3, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string_compare_n(c.a, c.b, c.n), c.want) << c.a << "|" << c.b << " n=" << c.n;
}

TEST(StringCompareN, StopsAtTerminatorBeforeGuard) {
  // Both strings end right at a guard page; a large n must not read on.
  guarded_memory a(4), b(4);
  std::memcpy(a.data(), "abc", 4);
  std::memcpy(b.data(), "abc", 4);
  EXPECT_EQ(string_compare_n(a.chars(), b.chars(), 1000), 0);
  EXPECT_EQ(string_compare(a.chars(), b.chars()), 0);
}

TEST(StringLength, PlainAndBounded) {
  EXPECT_EQ(string_length(""), 0u);
  EXPECT_EQ(string_length("abc"), 3u);
  EXPECT_EQ(string_length_bounded("abc", 10), 3u);
  EXPECT_EQ(string_length_bounded("abc", 2), 2u);
  EXPECT_EQ(string_length_bounded("abc", 0), 0u);

  // No byte at or beyond s + max is read: the text has no NUL before the guard.
  guarded_memory g(8);
  std::memset(g.data(), 'x', 8);
  // max = 8 is the telling case: looking at the byte at index 8 before checking the bound would
  // hit the guard.
  for (size_t max = 0; max <= 8; ++max) EXPECT_EQ(string_length_bounded(g.chars(), max), max);
}

TEST(SubstringFind, Cases) {
  static const char abc[] = "abc";
  struct {
    const char* needle;
    const char* want;  // null: not found
  } cases[] = {
      {"", abc},          {"abcd", nullptr}, {"c", abc + 2}, {"abc", abc},
      {"bc", abc + 1},    {"bd", nullptr},   {"cc", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(substring_find(abc, c.needle), c.want) << c.needle;
  EXPECT_EQ(substring_find("", "a"), nullptr);
  static const char empty[] = "";
  EXPECT_EQ(substring_find(empty, ""), empty);
  // At offset 0 "aa" matches and the third byte fails; the search must resume at offset 1, not
  // after the bytes already matched.
  static const char rep[] = "aaab";
  EXPECT_EQ(substring_find(rep, "aab"), rep + 1);
}

TEST(CharFind, FindsLowByteAndTerminator) {
  static const char s[] = "a\xe9z";
  EXPECT_EQ(char_find(s, 'z'), s + 2);
  EXPECT_EQ(char_find(s, 0), s + 3);
  EXPECT_EQ(char_find(s, 0x1e9), s + 1);  // only the low byte counts
  EXPECT_EQ(char_find(s, 'q'), nullptr);
}

}  // namespace
