/*
 * Checks the boot formatter against fixed tables and, where both follow the same rules, against
 * the host snprintf. Most tables go through F, which formats into a large buffer, verifies the
 * returned length and terminator, and returns the text for check to compare. The remaining tests
 * call the formatter directly with small or guarded buffers, because there the point is which
 * bytes are stored and not just the text. The returned length describes the full output even when
 * only part of it fits. The helpers for width fields and four-digit groups are also tested on
 * their own.
 */
#include "boot/support/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "tests/common/guarded_memory.h"

namespace {

// The full text of a format (the buffer is large enough), checked against
// the returned length.
template <typename... A>
std::string F(const char* format, A... args) {
  char buf[512];
  // The fill is nonzero, so the later check of buf[n] passes only if the formatter stored the
  // terminator itself.
  std::memset(buf, 0x5a, sizeof buf);
  const int n = format_to_buffer_varargs(buf, sizeof buf, format, args...);
  EXPECT_GE(n, 0);
  EXPECT_LT(n, static_cast<int>(sizeof buf));
  EXPECT_EQ(buf[n], 0) << format;
  // Built from the length and not from the C string, so that a NUL produced by %c stays in the
  // result.
  return std::string(buf, static_cast<size_t>(n));
}

// The got text is computed while the table is being built, so every conversion in a table has run
// before the first comparison. The what label is what identifies a failing row.
struct row {
  const char* what;
  std::string got;
  std::string want;
};

void check(const row* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(rows[i].got, rows[i].want) << rows[i].what;
}

TEST(Format, Integers) {
  // Narrow qualifiers cut the argument first: 70000 as %hd is 70000 - 65536 = 4464, and 200 as
  // %hhd is 200 - 256 = -56. A precision switches off zero padding, so %08.3d of 7 is five spaces
  // and "007". A zero value with precision 0 prints no digits, but a requested sign stays, and
  // %#.0o still prints its "0". Unlike the standard printf, %#x keeps the 0x prefix for zero.
  const row rows[] = {
      {"%d -5", F("%d", -5), "-5"},
      {"%+d 5", F("%+d", 5), "+5"},
      {"% d 5", F("% d", 5), " 5"},
      {"%+d 0", F("%+d", 0), "+0"},
      {"%5d -42", F("%5d", -42), "  -42"},
      {"%05d -42", F("%05d", -42), "-0042"},
      {"%-5d|", F("%-5d|", -42), "-42  |"},
      {"%-05d|", F("%-05d|", 7), "7    |"},
      {"%+ d", F("%+ d", 3), "+3"},
      {"%u -1", F("%u", -1), "4294967295"},
      {"%lu -1", F("%lu", -1L), "18446744073709551615"},
      {"%lld min", F("%lld", LLONG_MIN), "-9223372036854775808"},
      {"%lld max", F("%lld", LLONG_MAX), "9223372036854775807"},
      {"%d min", F("%d", INT_MIN), "-2147483648"},
      {"%hd 70000", F("%hd", 70000), "4464"},
      {"%hhd 200", F("%hhd", 200), "-56"},
      {"%hhu 300", F("%hhu", 300), "44"},
      {"%hu -1", F("%hu", -1), "65535"},
      {"%x 255", F("%x", 255), "ff"},
      {"%X 255", F("%X", 255), "FF"},
      {"%#x 255", F("%#x", 255), "0xff"},
      {"%#X 255", F("%#X", 255), "0XFF"},
      {"%#x 0", F("%#x", 0), "0x0"},
      {"%.0x 0", F("%.0x", 0), ""},
      {"%#.0x 0", F("%#.0x", 0), ""},
      {"%o 8", F("%o", 8), "10"},
      {"%#o 8", F("%#o", 8), "010"},
      {"%#o 0", F("%#o", 0), "0"},
      {"%#.0o 0", F("%#.0o", 0), "0"},
      {"%#5o 8", F("%#5o", 8), "  010"},
      {"%lo max", F("%lo", ULLONG_MAX), "1777777777777777777777"},
      {"%p", F("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
      {"%#p", F("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
      {"%p max", F("%p", reinterpret_cast<void*>(~uintptr_t{0})), "ffffffffffffffff"},
      {"%.3d 7", F("%.3d", 7), "007"},
      {"%08.3d 7", F("%08.3d", 7), "     007"},
      {"%*d -4", F("%*d", -4, 7), "7   "},
      {"%.*d -1", F("%.*d", -1, 0), "0"},  // negative precision counts as none
      {"%0*d", F("%0*d", 5, 42), "00042"},
      {"%#010x", F("%#010x", 255), "0x000000ff"},
      {"%#10.4x", F("%#10.4x", 255), "    0x00ff"},
      {"%d 0", F("%d", 0), "0"},
      {"%.0d 0", F("%.0d", 0), ""},
      {"%+.0d 0", F("%+.0d", 0), "+"},
      {"%i", F("%i", -123456789), "-123456789"},
      {"%llx", F("%llx", 0xfedcba9876543210ull), "fedcba9876543210"},
      {"%#d", F("%#d", 12), "12"},  // special only for o, x, X, p
      {"%+u", F("%+u", 5), "5"},    // plus only for signed
  };
  check(rows, std::size(rows));
}

// Decimal output uses grouped 32-bit arithmetic: compare against the
// host at values around every power of ten and of two.
TEST(Format, DecimalGroupsAgainstHost) {
  // 9999 and 10000 lie on either side of a four-digit group, and 65535 and 65536 on either side of
  // a 16-bit part. These are the places where a lost carry or a dropped inner zero would show.
  std::vector<uint64_t> values = {0, 1, 9999, 10000, 65535, 65536, ULLONG_MAX};
  for (uint64_t p = 1; p <= 10000000000000000000ull; p *= 10) {
    // The sum is unsigned, so going below zero wraps: p = 1 with d = -2 gives ULLONG_MAX, which is
    // still a valid value to compare.
    for (int64_t d = -2; d <= 2; ++d) values.push_back(p + static_cast<uint64_t>(d));
    // Ten to the 19th is the largest power of ten in 64 bits. Without this break the next
    // multiplication would wrap and the loop would continue with values that are no longer powers
    // of ten.
    if (p > ULLONG_MAX / 10) break;
  }
  for (int b = 0; b < 64; ++b)
    for (int64_t d = -1; d <= 1; ++d) values.push_back((uint64_t{1} << b) + static_cast<uint64_t>(d));
  std::mt19937_64 rng(7);
  // The random shift spreads the values over all magnitudes; unshifted 64-bit numbers would nearly
  // all have 19 or 20 digits. The fixed seed keeps a failure repeatable.
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (uint64_t v : values) {
    char want[32];
    std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(v));
    ASSERT_EQ(F("%llu", v), want) << v;
  }
}

TEST(Format, TextAndCharacters) {
  const char* null_text = nullptr;
  // A null string prints as "(null)" only when the precision has room for all six characters, so
  // %.5s gives nothing and %.6s gives the whole text. An unsupported or incomplete conversion ends
  // the output at that point: "abc%f def" yields "abc", and the text after the conversion is
  // dropped too. The row for %c with 0 builds its string by length, since a literal would end at
  // the NUL.
  const row rows[] = {
      {"%s null", F("%s", null_text), "(null)"},
      {"%.3s null", F("%.3s", null_text), ""},
      {"%.5s null", F("%.5s", null_text), ""},
      {"%.6s null", F("%.6s", null_text), "(null)"},
      {"%.7s null", F("%.7s", null_text), "(null)"},
      {"%ls null", F("%ls", null_text), "(null)"},
      {"%.2s abc", F("%.2s", "abc"), "ab"},
      {"%05s ab", F("%05s", "ab"), "   ab"},
      {"%-4s|", F("%-4s|", "ab"), "ab  |"},
      {"%+ #s", F("%+ #s", "ab"), "ab"},
      {"%.0s", F("%.0s", "abc"), ""},
      {"%hs", F("%hs", "abc"), "abc"},  // only a single l selects UTF-16
      {"%lls", F("%lls", "abc"), "abc"},
      {"%c 0x41", F("%c", 0x41), "A"},
      {"%3c", F("%3c", 'A'), "  A"},
      {"%-3c|", F("%-3c|", 'A'), "A  |"},
      {"%c 0", F("%c", 0), std::string(1, '\0')},
      {"%c low byte", F("%c", 0x141), "A"},
      {"%.0c", F("%.0c", 'A'), "A"},
      {"%%", F("a%%b"), "a%b"},
      {"abc%f def", F("abc%f def", 1.0), "abc"},
      {"100%", F("100%"), "100"},
      {"%zu", F("x%zuy", size_t{1}), "x"},
      {"%-%", F("a%-%b"), "a"},
      {"%q", F("a%qb"), "a"},
      {"%lh", F("%lhd", 1), ""},
  };
  check(rows, std::size(rows));
}

TEST(Format, Utf16) {
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  const char16_t lone_high[] = {0xD800, 0};
  const char16_t lone_low[] = {0xDC00, 'a', 0};
  const char16_t high_then_a[] = {0xD800, 'a', 0};
  // These units take 1, 2, 3, 4 and 1 bytes in UTF-8, 11 in total, which gives the precision rows
  // below their limits.
  const char16_t mixed[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z', 0};
  // Precision counts output bytes and never splits a character. For %.9ls of mixed the first three
  // characters use 6 bytes and the pair would need 10, so the output stops at 6. A surrogate
  // without its partner becomes U+FFFD, which is three bytes. %lc with 0 stores nothing, unlike %c
  // with 0.
  const row rows[] = {
      {"%ls e9", F("%ls", u"\u00e9"), "\xC3\xA9"},
      {"%ls 20ac", F("%ls", u"\u20ac"), "\xE2\x82\xAC"},
      {"%ls pair", F("%ls", pair), "\xF0\x9F\x98\x80"},
      {"%ls lone high", F("%ls", lone_high), "\xEF\xBF\xBD"},
      {"%ls lone low", F("%ls", lone_low), "\xEF\xBF\xBD" "a"},
      {"%ls high a", F("%ls", high_then_a), "\xEF\xBF\xBD" "a"},
      {"%.2ls 20ac", F("%.2ls", u"\u20ac"), ""},
      {"%.3ls pair", F("%.3ls", pair), ""},
      {"%.4ls pair", F("%.4ls", pair), "\xF0\x9F\x98\x80"},
      {"%.3ls lone high", F("%.3ls", lone_high), ""},  // a high surrogate never ends the budget exactly
      {"%.4ls lone high", F("%.4ls", lone_high), "\xEF\xBF\xBD"},
      {"%.1ls mixed", F("%.1ls", mixed), "a"},
      {"%.3ls mixed", F("%.3ls", mixed), "a\xC3\xA9"},
      {"%.9ls mixed", F("%.9ls", mixed), "a\xC3\xA9\xE2\x82\xAC"},
      {"%.10ls mixed", F("%.10ls", mixed), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"%ls mixed", F("%ls", mixed), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"%6ls e9", F("%6ls|", u"\u00e9"), "    \xC3\xA9|"},  // width counts bytes
      {"%lc 263a", F("%lc", 0x263A), "\xE2\x98\xBA"},
      {"%lc 0", F("%lc", 0), ""},
      {"%lc 41", F("%lc", 0x10041), "A"},  // low 16 bits
      {"%.2lc 20ac", F("%.2lc", 0x20AC), ""},
      {"%hlc", F("%hhc", 0x41), "A"},
  };
  check(rows, std::size(rows));
}

// A character is stored only if all its bytes and the terminator fit. With size 6 the first euro
// sign takes bytes 0 to 2, and the second would need bytes 3 to 5 and leave no room for a NUL.
// Byte 3 therefore gets a NUL, byte 4 keeps the fill, and the last byte gets another NUL. The
// result is still 6, the length of the full text.
TEST(Format, Utf16NeverCutInsideSequence) {
  const char16_t two_euro[] = {0x20AC, 0x20AC, 0};
  struct {
    uint64_t size;
    std::string stored;  // everything up to and including the last NUL written
  } cases[] = {
      {4, std::string("\xE2\x82\xAC\0", 4)},
      {3, std::string("\0\x5a\0", 3)},  // NUL at the start, NUL in the last byte
      {7, std::string("\xE2\x82\xAC\xE2\x82\xAC\0", 7)},
      {6, std::string("\xE2\x82\xAC\0\x5a\0", 6)},
      {1, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    guarded_memory g(c.size);
    std::memset(g.data(), 0x5a, c.size);
    EXPECT_EQ(format_to_buffer_varargs(g.chars(), c.size, "%ls", two_euro), 6);
    EXPECT_EQ(std::string(g.chars(), c.size), c.stored) << c.size;
  }
}

TEST(Format, SizeZeroAndOne) {
  guarded_memory none(0);  // data() is the guard page itself: any store faults
  EXPECT_EQ(format_to_buffer_varargs(none.chars(), 0, "hello %d", 42), 8);
  // A null buffer is accepted with size 0, which lets a caller measure the output before providing
  // room for it.
  EXPECT_EQ(format_to_buffer_varargs(nullptr, 0, "%s", "abc"), 3);
  guarded_memory one(1);
  one.data()[0] = 'x';
  EXPECT_EQ(format_to_buffer_varargs(one.chars(), 1, "hello"), 5);
  EXPECT_EQ(one.data()[0], 0);
}

// Padding beyond the buffer only advances the position, so a width of two billion fills seven
// spaces and a NUL yet is counted in full. In the second call the two widths add up to 4294967294,
// which comes back as -2 when the low 32 bits are read as an int.
TEST(Format, HugeWidthIsCountedNotStored) {
  char buf[8];
  EXPECT_EQ(format_to_buffer_varargs(buf, sizeof buf, "%2000000000d", 1), 2000000000);
  EXPECT_STREQ(buf, "       ");
  // The length is the low 32 bits of the position.
  EXPECT_EQ(format_to_buffer_varargs(buf, sizeof buf, "%2147483647d%2147483647d", 1, 2),
            static_cast<int>(static_cast<uint32_t>(2 * 2147483647ull)));
}

TEST(Format, CallerArgumentListUnchanged) {
  auto outer = [](const char* format, ...) {
    va_list args;
    va_start(args, format);
    char a[32], b[32];
    format_to_buffer(a, sizeof a, format, args);
    // Arguments read through a va_list are normally used up for the caller. The second call sees 5
    // and "x" again only because format_to_buffer leaves the caller's list where it was.
    format_to_buffer(b, sizeof b, format, args);  // same list again
    va_end(args);
    return std::string(a) + "|" + b;
  };
  EXPECT_EQ(outer("%d %s", 5, "x"), "5 x|5 x");
}

TEST(Format, NumberFieldRead) {
  // Reading stops at the first character that is not a digit, and no digits at all give 0 with
  // nothing consumed. The value wraps at 32 bits: 4294967297 is 2^32 + 1 and yields 1, although
  // all ten digits are consumed.
  struct {
    const char* text;
    int value;
    size_t consumed;
  } cases[] = {{"123x", 123, 3}, {"x", 0, 0}, {"", 0, 0}, {"4294967297", 1, 10}, {"007", 7, 3}};
  for (const auto& c : cases) {
    const char* p = c.text;
    // The list is only needed for '*', so plain digits can be read with a null list pointer.
    va_list* none = nullptr;
    EXPECT_EQ(format_number_field_read(&p, none), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
  }
  // For '*' the value comes from the next int in the list, sign included, and the text moves on by
  // one character, here to the 'x'.
  auto star = [](int arg, ...) {
    va_list args;
    va_start(args, arg);
    const char* p = "*x";
    const int v = format_number_field_read(&p, &args);
    va_end(args);
    return std::make_pair(v, *p);
  };
  EXPECT_EQ(star(0, -17), std::make_pair(-17, 'x'));
}

TEST(Format, Digits4) {
  char area[9] = "########";
  // The pointer marks the end of the group: the four digits go into the bytes just before it, with
  // leading zeros. 42 therefore fills area[0] to area[3] with "0042".
  digits4_write(area + 4, 42);
  EXPECT_EQ(std::string(area), "0042####");
  // Stores the lowest four digits and returns the rest: 1234567 leaves "4567" before the pointer
  // and returns 123 for the next group.
  EXPECT_EQ(digits4_split_write(area + 8, 1234567u), 123u);
  EXPECT_EQ(std::string(area), "00424567");
  digits4_write(area + 4, 9999);
  EXPECT_EQ(std::string(area, 4), "9999");
}

// Every size from 0 to length + 2, in a buffer that ends at a guard page and
// has guard bytes before it: the prefix is stored and terminated, the
// length always comes back, nothing outside is touched.
TEST(Format, SizeSweepWithGuards) {
  struct {
    const char* format;
    int value;
    const char* text;
  } cases[] = {
      {"[%s:%08x]", 0x1234, "abc"},
      {"%-10s|%d", -77, "hello"},
      {"%s and %5d", 0, "0123456789"},
  };
  for (const auto& c : cases) {
    char full[128];
    const int len = std::snprintf(full, sizeof full, c.format, c.text, c.value);
    ASSERT_GT(len, 0);
    for (uint64_t size = 0; size <= static_cast<uint64_t>(len) + 2; ++size) {
      // Eight extra bytes go in front of the buffer and none behind it, so a write before the
      // start changes the fill and a write past the end faults.
      guarded_memory g(size + 8);
      std::memset(g.data(), 0x5a, size + 8);
      char* buf = g.chars() + 8;
      const int n = format_to_buffer_varargs(buf, size, c.format, c.text, c.value);
      ASSERT_EQ(n, len) << c.format << " size " << size;
      for (int i = 0; i < 8; ++i) ASSERT_EQ(g.data()[i], 0x5a) << "underrun, size " << size;
      // With size 0 not even a terminator may be stored, and size - 1 below would wrap around.
      if (size == 0) continue;
      // One byte is reserved for the NUL. "[abc:00001234]" is 14 characters long, so size 5 keeps
      // "[abc" and places the terminator at index 4.
      const size_t kept = std::min<size_t>(size - 1, static_cast<size_t>(len));
      ASSERT_EQ(std::string(buf, kept), std::string(full, kept)) << c.format << " size " << size;
      ASSERT_EQ(buf[kept], 0) << c.format << " size " << size;
    }
  }
}

// Random flag/width/precision/qualifier combinations for d i u x X o c s,
// against the host snprintf where the two agree by definition.
TEST(Format, DifferentialAgainstHost) {
  std::mt19937_64 rng(12345);
  auto pick = [&](uint64_t n) { return rng() % n; };
  const char conversions[] = "diuxXocs";
  const char* qualifiers[] = {"", "hh", "h", "l", "ll"};
  const char* texts[] = {"", "a", "hello world", "0123456789abcdef"};
  const int64_t edge[] = {0, 1, -1, 127, 128, 255, 256, 65535, 65536, INT_MAX, INT_MIN,
                          LLONG_MAX, LLONG_MIN, 0x7fff, -0x8000};

  for (int iter = 0; iter < 20000; ++iter) {
    const char conv = conversions[pick(8)];
    const bool is_text = conv == 'c' || conv == 's';
    std::string fmt = "<";
    fmt += "%";
    // Flags where both agree: '#' only for o (and x/X with a nonzero value),
    // nothing but '-' for c and s.
    const char* allowed = is_text ? "-" : (conv == 'd' || conv == 'i' || conv == 'u') ? "-+ 0" : "-+ #0";
    // Up to three flags are drawn with repetition, so duplicates and conflicting pairs such as '-'
    // with '0' are covered as well.
    for (int k = static_cast<int>(pick(4)); k > 0; --k) fmt += allowed[pick(std::strlen(allowed))];

    int stars[2];
    int nstars = 0;
    switch (pick(3)) {
      case 1: fmt += std::to_string(pick(25)); break;
      // Star widths run from -25 to 25; a negative one means left alignment with the absolute
      // width. The argument is recorded in the order in which the format will ask for it.
      case 2: fmt += "*"; stars[nstars++] = static_cast<int>(pick(51)) - 25; break;
    }
    switch (pick(4)) {
      case 1: fmt += "."; break;
      case 2: fmt += "." + std::to_string(pick(25)); break;
      // Star precisions run from -6 to 29, and a negative one has to behave as if no precision
      // were given.
      case 3: fmt += ".*"; stars[nstars++] = static_cast<int>(pick(36)) - 6; break;
    }
    const char* q = is_text ? "" : qualifiers[pick(5)];
    fmt += q;
    fmt += conv;
    fmt += ">";

    const bool wide = q[0] == 'l';
    int64_t v = pick(3) == 0 ? edge[pick(std::size(edge))] : static_cast<int64_t>(rng() >> pick(64));
    // The host prints no 0x prefix for a zero value; ours does.
    const uint64_t shown = q == std::string("hh") ? static_cast<uint8_t>(v)
                           : q == std::string("h") ? static_cast<uint16_t>(v)
                           : wide                  ? static_cast<uint64_t>(v)
                                                   : static_cast<uint32_t>(v);
    // The test uses the value after narrowing, because that decides whether the host prints the
    // prefix. With %#hhx and v = 256 the low byte is 0, so v is replaced by 1.
    if ((conv == 'x' || conv == 'X') && fmt.find('#') != std::string::npos && shown == 0) v = 1;
    const char* text = texts[pick(std::size(texts))];
    // About a quarter of the rounds use a size from 0 to 39 to exercise truncation. The others use
    // 200, which is more than these widths, precisions and texts can fill.
    const uint64_t size = pick(4) == 0 ? pick(40) : 200;

    char ours[256], theirs[256];
    // Both buffers start with the same fill, so comparing the whole size also proves that bytes
    // after the terminator are treated alike.
    std::memset(ours, 0x5a, sizeof ours);
    std::memset(theirs, 0x5a, sizeof theirs);
    int a = 0, b = 0;
    auto run = [&](auto... args) {
      a = format_to_buffer_varargs(ours, size, fmt.c_str(), args...);
      b = std::snprintf(theirs, size, fmt.c_str(), args...);
    };
    // Star arguments must come before the value, width first and then precision, matching the
    // order in which the format reads them.
    auto with_value = [&](auto value) {
      if (nstars == 0) run(value);
      else if (nstars == 1) run(stars[0], value);
      else run(stars[0], stars[1], value);
    };
    // The value is passed with the type the format expects, since a variadic call does not convert
    // it. For %c, a value whose low seven bits are zero is replaced by 'q', which keeps NUL
    // characters out of the comparison.
    if (conv == 's') with_value(text);
    else if (conv == 'c') with_value(static_cast<int>(v & 0x7f ? v : 'q'));
    else if (wide) with_value(static_cast<long long>(v));
    else with_value(static_cast<int>(v));

    ASSERT_EQ(a, b) << fmt << " v=" << v << " size=" << size;
    ASSERT_EQ(0, std::memcmp(ours, theirs, std::min<uint64_t>(size, sizeof ours)))
        << fmt << " v=" << v << " size=" << size << "\nours:   " << std::string(ours, std::min<uint64_t>(size, a))
        << "\ntheirs: " << std::string(theirs, std::min<uint64_t>(size, b));
  }
}

}  // namespace
