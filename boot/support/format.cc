// The bounded formatter: integer, character and string conversions, UTF-16
// text printed as UTF-8, and decimal output without 64-bit division.
#include "boot/support/format.h"

#include "boot/support/string.h"

namespace {

// The first five come from the format text. The formatter clears those that do not apply to a
// conversion, so the print routines can act on whatever is still set.
enum : unsigned {
  flag_left = 0x01,
  flag_plus = 0x02,
  flag_space = 0x04,
  flag_special = 0x08,
  flag_zero = 0x10,
  flag_signed = 0x20,  // set by the formatter for "d" and "i"
  flag_small = 0x40,   // set by the formatter for "x" and "p"
  flag_wide = 0x80,    // set by the formatter for UTF-16 text
};

enum class qualifier { none, h, hh, l, ll };

// Widths and precisions are read as 32-bit values but computed in 64 bits,
// so that subtracting a length never overflows.
constexpr int64_t precision_none = -1;
constexpr int64_t text_unbounded = 0x7fffffff;

// The output position counts every character; only those below size are stored.
struct output {
  // With size 0 the buffer is never touched, so a call can be made just to learn the length.
  char* buffer;
  uint64_t size;
  uint64_t pos;

  void put(char c) {
    if (pos < size) buffer[pos] = c;
    ++pos;
  }
  void repeat(char c, int64_t n) {
    // Stops storing once the buffer is full and adds the rest in one step, so a huge width costs
    // no long loop. A zero or negative n does nothing, which lets callers pass a padding that came
    // out below zero.
    for (; n > 0 && pos < size; --n) put(c);
    if (n > 0) pos += static_cast<uint64_t>(n);  // counted, not stored
  }
  // A multi-byte UTF-8 sequence is stored only whole and with a byte to
  // spare for the NUL, so the text is never cut inside it.
  void put_sequence(const char* bytes, unsigned n) {
    // With size 8 and pos 5, three bytes would leave no room for the NUL, so the text is ended at
    // 5. pos still moves to 8, which keeps later characters from being stored after the gap.
    if (pos + n < size) {
      for (unsigned i = 0; i < n; ++i) buffer[pos + i] = bytes[i];
    } else if (pos < size) {
      buffer[pos] = 0;
    }
    pos += n;
  }
};

inline bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 bytes of s that fit the budget whole, stopping at the 0 unit.
int64_t utf16_measure(const uint16_t* s, int64_t budget) {
  int64_t total = 0;
  while (total < budget && *s != 0) {  // never reads past the budget
    const uint32_t u = *s;
    // An unpaired surrogate also costs three bytes, because it is printed as U+FFFD.
    int64_t cost = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    unsigned units = 1;
    if (is_high_surrogate(u)) {
      // A pair needs four bytes and cannot fit in the three left, so s[1] is not read. An unpaired
      // high surrogate at this point is left out too.
      if (total + 3 == budget) break;
      if (is_low_surrogate(s[1])) {
        cost = 4;
        units = 2;
      }
    }
    if (total + cost > budget) break;
    total += cost;
    s += units;
  }
  return total;
}

// Prints exactly the bytes utf16_measure counted.
void utf16_print(output& out, const uint16_t* s, int64_t bytes) {
  // The count must reach exactly 0, so the costs here and in utf16_measure have to agree for every
  // unit; otherwise the loop would run on past the measured text.
  while (bytes > 0) {
    uint32_t cp = *s++;
    if (is_high_surrogate(cp)) {
      if (is_low_surrogate(*s)) {
        // D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        cp = 0x10000 + (cp - 0xD800) * 0x400 + (*s - 0xDC00);
        ++s;
      } else {
        cp = 0xFFFD;
      }
    } else if (is_low_surrogate(cp)) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.put(static_cast<char>(cp));
      bytes -= 1;
      continue;
    }
    char seq[4];
    unsigned n;
    if (cp < 0x800) {
      seq[0] = static_cast<char>(0xC0 | (cp >> 6));
      n = 2;
    } else if (cp < 0x10000) {
      seq[0] = static_cast<char>(0xE0 | (cp >> 12));
      seq[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      n = 3;
    } else {
      seq[0] = static_cast<char>(0xF0 | (cp >> 18));
      seq[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      seq[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      n = 4;
    }
    // The last byte has the same form in every length: U+20AC becomes E2 82 AC, with AC written
    // here.
    seq[n - 1] = static_cast<char>(0x80 | (cp & 0x3F));
    out.put_sequence(seq, n);
    bytes -= n;
  }
}

// Writes the decimal digits of v right to left, ending at end; returns the
// first digit. v = a3*2^48 + a2*2^32 + a1*2^16 + a0, and each group of four
// digits is a 32-bit sum over the pieces.
char* decimal_digits(char* end, uint64_t v) {
  const uint32_t a0 = v & 0xffff, a1 = (v >> 16) & 0xffff;
  const uint32_t a2 = (v >> 32) & 0xffff, a3 = static_cast<uint32_t>(v >> 48);
  char* p = end;
  // The factors are the four-digit groups of the powers: 2^16 is 6|5536, 2^32 is 42|9496|7296 and
  // 2^48 is 281|4749|7671|0656. Each call writes one group and carries the rest into the next. The
  // largest sum here is 65535 * 13489, well below 2^32. For v = 65536 the groups are 5536 and
  // 0006, and the leading zeros are then skipped.
  uint32_t c = digits4_split_write(p, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  p -= 4;
  c = digits4_split_write(p, c + 6 * a1 + 9496 * a2 + 7671 * a3);
  p -= 4;
  c = digits4_split_write(p, c + 42 * a2 + 4749 * a3);
  p -= 4;
  c = digits4_split_write(p, c + 281 * a3);
  p -= 4;
  digits4_write(p, c);
  p -= 4;
  while (p < end && *p == '0') ++p;
  return p;
}

struct conversion {
  unsigned flags = 0;
  int64_t width = 0;
  int64_t precision = precision_none;
};

void print_integer(output& out, conversion& cv, uint64_t value, unsigned base) {
  char sign = 0;
  if (cv.flags & flag_signed) {
    if (static_cast<int64_t>(value) < 0) {
      // Unsigned negation also handles the most negative value, whose magnitude 2^63 does not fit
      // in int64_t.
      value = 0 - value;
      sign = '-';
    } else if (cv.flags & flag_plus) {
      sign = '+';
    } else if (cv.flags & flag_space) {
      sign = ' ';
    }
    if (sign) --cv.width;
  }

  char area[22];  // a 64-bit value in octal
  char* const end = area + sizeof area;
  char* digits = end;
  // Zero produces no digits here. The default precision of 1 supplies its "0" below, while an
  // explicit precision of 0 prints no digit.
  if (value != 0) {
    if (base == 10) {
      digits = decimal_digits(end, value);
    } else if (base == 16) {
      // Setting bit 0x20 turns "A" into "a" and leaves "0" to "9" unchanged, since they already
      // have it.
      const char small = (cv.flags & flag_small) ? 0x20 : 0;
      for (; value; value >>= 4) *--digits = static_cast<char>("0123456789ABCDEF"[value & 15] | small);
    } else {
      for (; value; value >>= 3) *--digits = static_cast<char>('0' + (value & 7));
    }
  }
  const int64_t len = end - digits;

  int64_t precision = cv.precision < 0 ? 1 : cv.precision;
  if (precision < len) precision = len;
  if (cv.flags & flag_special) {
    if (base == 8) {
      // Octal marks itself with one leading zero, added only if the precision does not already
      // give one: 8 prints as "010". The flag is then cleared because below it means a "0x"
      // prefix.
      if (precision == len) ++precision;
      cv.flags &= ~flag_special;
    } else if (base == 16 && precision > 0) {
      // The prefix takes two columns. A zero value keeps it and prints as "0x0", unless the
      // precision is 0.
      cv.width -= 2;
    } else {
      cv.flags &= ~flag_special;
    }
  }
  // Zero fill is done as extra precision, so the zeros land after the sign or prefix. For "%05d"
  // and -42 the sign leaves width 4, precision becomes 4, and the result is "-0042".
  if ((cv.flags & flag_zero) && precision < cv.width) precision = cv.width;

  int64_t width = cv.width - precision;
  if (!(cv.flags & flag_left)) {
    out.repeat(' ', width);
    width = 0;
  }
  if (sign) out.put(sign);
  if (cv.flags & flag_special) {
    out.put('0');
    out.put(static_cast<char>('X' | ((cv.flags & flag_small) ? 0x20 : 0)));
  }
  out.repeat('0', precision - len);
  for (char* p = digits; p < end; ++p) out.put(*p);
  out.repeat(' ', width);
}

void print_text(output& out, const conversion& cv, const void* text) {
  int64_t width = cv.width;
  const int64_t budget = cv.precision < 0 ? text_unbounded : cv.precision;
  bool wide = (cv.flags & flag_wide) != 0;
  if (!text) {
    // "(null)" has six characters and is shown only when the precision lets all of them through.
    // The substitute is plain bytes, so the wide flag must not apply to it.
    text = (cv.precision < 0 || cv.precision >= 6) ? "(null)" : "";
    wide = false;
  }
  int64_t len;
  if (wide)
    len = utf16_measure(static_cast<const uint16_t*>(text), budget);
  else
    len = static_cast<int64_t>(string_length_bounded(static_cast<const char*>(text),
                                                     static_cast<uint64_t>(budget)));
  // The length is measured before anything is printed because right-aligned text needs its padding
  // first. Width counts bytes of output, not characters.
  width -= len;
  if (!(cv.flags & flag_left)) {
    out.repeat(' ', width);
    width = 0;
  }
  if (wide) {
    utf16_print(out, static_cast<const uint16_t*>(text), len);
  } else {
    const char* s = static_cast<const char*>(text);
    for (int64_t i = 0; i < len; ++i) out.put(s[i]);
  }
  out.repeat(' ', width);
}

void print_char(output& out, const conversion& cv, char c) {
  int64_t width = cv.width - 1;
  if (!(cv.flags & flag_left)) {
    out.repeat(' ', width);
    width = 0;
  }
  out.put(c);  // also a NUL, which is counted like any other character
  out.repeat(' ', width);
}

}  // namespace

extern "C" {

// Writes exactly four digits before end, leading zeros included: 42 becomes "0042". Higher digits
// are dropped.
void digits4_write(char* end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// 123456 writes "3456" and returns 12, the carry for the group to the left.
uint32_t digits4_split_write(char* end, uint32_t value) {
  digits4_write(end, value % 10000);
  return value / 10000;
}

// Takes the list by pointer so that an argument used for "*" is also consumed for the caller. With
// no digits the result is 0, so "%.d" means precision 0.
int format_number_field_read(const char** format, va_list* args) {
  const char* f = *format;
  if (*f == '*') {
    *format = f + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  for (; *f >= '0' && *f <= '9'; ++f) value = value * 10 + static_cast<uint32_t>(*f - '0');
  *format = f;
  return static_cast<int>(value);
}

int format_to_buffer(char* buffer, uint64_t size, const char* format, va_list args) {
  va_list ap;
  // Inside this function args may be a decayed array pointer, whose address is not a va_list*. The
  // local copy has the right type for format_number_field_read.
  va_copy(ap, args);
  output out{buffer, size, 0};
  const char* f = format;

  while (*f != 0) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.put('%');
      ++f;
      continue;
    }

    conversion cv;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08x" reads as the
    // zero flag and width 8.
    for (;; ++f) {
      if (*f == '-') cv.flags |= flag_left;
      else if (*f == '+') cv.flags |= flag_plus;
      else if (*f == ' ') cv.flags |= flag_space;
      else if (*f == '#') cv.flags |= flag_special;
      else if (*f == '0') cv.flags |= flag_zero;
      else break;
    }

    cv.width = format_number_field_read(&f, &ap);
    if (cv.width < 0) {
      // A negative "*" width means left alignment; in 64 bits even the lowest int can be negated.
      cv.flags |= flag_left;
      cv.width = -cv.width;
    }
    if (cv.flags & flag_left) cv.flags &= ~flag_zero;

    if (*f == '.') {
      ++f;
      cv.precision = format_number_field_read(&f, &ap);
      // An explicit precision turns zero fill off; a negative one counts as not given and leaves
      // it on.
      if (cv.precision >= 0)
        cv.flags &= ~flag_zero;
      else
        cv.precision = precision_none;
    }

    qualifier q = qualifier::none;
    if (*f == 'h' || *f == 'l') {
      const char letter = *f++;
      const bool twice = *f == letter;
      if (twice) ++f;
      q = letter == 'h' ? (twice ? qualifier::hh : qualifier::h) : (twice ? qualifier::ll : qualifier::l);
    }
    const bool wide64 = q == qualifier::l || q == qualifier::ll;

    unsigned base = 10;
    switch (*f) {
      case 'c': {
        cv.flags &= flag_left;
        const int arg = va_arg(ap, int);
        if (q == qualifier::l) {
          // The single unit gets a 0 after it so it can go through the text path, where a unit of
          // 0 prints nothing but padding.
          const uint16_t unit[2] = {static_cast<uint16_t>(arg), 0};
          cv.flags |= flag_wide;
          print_text(out, cv, unit);
        } else {
          print_char(out, cv, static_cast<char>(arg));
        }
        ++f;
        continue;
      }
      case 's':
        cv.flags &= flag_left;
        if (q == qualifier::l) cv.flags |= flag_wide;
        if (cv.flags & flag_wide)
          print_text(out, cv, va_arg(ap, const uint16_t*));
        else
          print_text(out, cv, va_arg(ap, const char*));
        ++f;
        continue;
      case 'd':
      case 'i': {
        cv.flags = (cv.flags & ~flag_special) | flag_signed;
        int64_t v;
        if (wide64) {
          v = va_arg(ap, long long);
        } else {
          const int arg = va_arg(ap, int);
          // Short types arrive promoted to int and are narrowed again: "%hhd" with 200 prints -56.
          v = q == qualifier::h ? static_cast<short>(arg)
              : q == qualifier::hh ? static_cast<signed char>(arg)
                                   : arg;
        }
        print_integer(out, cv, static_cast<uint64_t>(v), 10);
        ++f;
        continue;
      }
      case 'p':
        cv.flags |= flag_small;
        // Pointers get all sixteen digits, so 0x1000 prints as 0000000000001000; "0x" appears only
        // with "#".
        if (cv.precision < 0) cv.precision = 16;
        print_integer(out, cv, reinterpret_cast<uint64_t>(va_arg(ap, void*)), 16);
        ++f;
        continue;
      case 'u':
        cv.flags &= ~flag_special;
        break;
      case 'o':
        base = 8;
        break;
      case 'x':
        cv.flags |= flag_small;
        base = 16;
        break;
      case 'X':
        base = 16;
        break;
      default:
        // Outside the table (the NUL included): the text ends here.
        goto done;
    }
    {
      uint64_t v;
      if (wide64) {
        v = va_arg(ap, unsigned long long);
      } else {
        const unsigned arg = va_arg(ap, unsigned);
        v = q == qualifier::h ? static_cast<uint16_t>(arg)
            : q == qualifier::hh ? static_cast<uint8_t>(arg)
                                 : arg;
      }
      print_integer(out, cv, v, base);
      ++f;
    }
  }

done:
  // With size 4, "abcdef" leaves "abc" and a NUL, yet 6 is returned, so a result of size or more
  // tells the caller that text was cut.
  if (size > 0) buffer[out.pos < size ? out.pos : size - 1] = 0;
  va_end(ap);
  return static_cast<int>(static_cast<uint32_t>(out.pos));
}

int format_to_buffer_varargs(char* buffer, uint64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = format_to_buffer(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // extern "C"
