// The setup's small formatter: no size limit (callers give room), 32-bit
// argument slots, and unknown conversions printed as they stand.
#include "boot/setup/setup.h"

namespace {
// Turns a printf-style format and its arguments into text. format_engine parses flags, width,
// precision and qualifier in that order, writes characters and strings itself, and passes numbers
// to format_number, which returns the new end of the output. The two variadic functions wrap it.
// Neither layer checks the room left in the buffer.
enum : int {
  flag_zeropad = 1,
  flag_sign = 2,
  flag_plus = 4,
  flag_space = 8,
  flag_left = 16,
  flag_small = 32,
  flag_special = 64,
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int read_decimal(const char** s) {
  int v = 0;
  while (is_digit(**s)) v = v * 10 + (*(*s)++ - '0');
  return v;
}
}  // namespace

char* format_number(char* dst, uint32_t value, int base, int width, int precision, int flags) {
  static const char digits[] = "0123456789ABCDEF";
  // Eleven octal digits are enough for 32 bits, so bases 8, 10 and 16 fit. Base 2 would need 32.
  char tmp[12];
  // Setting bit 0x20 makes the letters lower case and leaves the digits alone, because their codes
  // already contain it.
  char locase = (flags & flag_small) ? 0x20 : 0;
  // Zeros added on the right would change the number, so left alignment cancels zero padding.
  if (flags & flag_left) flags &= ~flag_zeropad;
  char pad = (flags & flag_zeropad) ? '0' : ' ';
  char sign = 0;
  if (flags & flag_sign) {
    if (static_cast<int32_t>(value) < 0) {
      sign = '-';
      // Unsigned negation also works for the smallest value: 0x80000000 stays as it is and prints
      // as 2147483648 after the sign.
      value = 0u - value;
    } else if (flags & flag_plus) {
      sign = '+';
    } else if (flags & flag_space) {
      sign = ' ';
    }
    if (sign) --width;
  }
  if (flags & flag_special) {
    if (base == 16)
      width -= 2;
    else if (base == 8)
      --width;
  }
  int n = 0;
  // The division loop would yield no digit for zero.
  if (value == 0) {
    tmp[n++] = '0';
  } else {
    while (value) {
      tmp[n++] = static_cast<char>(digits[value % static_cast<unsigned>(base)] | locase);
      value /= static_cast<unsigned>(base);
    }
  }
  if (n > precision) precision = n;
  // Width now holds just the padding. For 0x2A with %#08x, 8 loses 2 for the prefix and 2 for the
  // digits, and the remaining 4 zeros go after the prefix, giving 0x0000002a minus nothing but
  // those four: 0x00002a.
  width -= precision;
  if (!(flags & (flag_zeropad | flag_left)))
    while (width-- > 0) *dst++ = ' ';
  if (sign) *dst++ = sign;
  if (flags & flag_special) {
    if (base == 8) {
      *dst++ = '0';
    } else if (base == 16) {
      *dst++ = '0';
      *dst++ = static_cast<char>('X' | locase);
    }
  }
  // Zero padding has to follow the sign and prefix, whereas the spaces above go before them. Once
  // a padding loop has run, width is negative and the later loops add nothing.
  if (!(flags & flag_left))
    while (width-- > 0) *dst++ = pad;
  while (n < precision--) *dst++ = '0';
  while (n-- > 0) *dst++ = tmp[n];
  while (width-- > 0) *dst++ = ' ';
  return dst;
}

int format_engine(char* buffer, const char* fmt, va_list args) {
  char* str = buffer;
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      *str++ = *fmt;
      continue;
    }
    int flags = 0;
    for (;;) {
      ++fmt;
      if (*fmt == '-') flags |= flag_left;
      else if (*fmt == '+') flags |= flag_plus;
      else if (*fmt == ' ') flags |= flag_space;
      else if (*fmt == '#') flags |= flag_special;
      else if (*fmt == '0') flags |= flag_zeropad;
      else break;
    }
    int width = -1;
    if (is_digit(*fmt)) {
      width = read_decimal(&fmt);
    } else if (*fmt == '*') {
      ++fmt;
      width = va_arg(args, int);
      // A negative width argument means left alignment with its absolute value.
      if (width < 0) {
        width = -width;
        flags |= flag_left;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (is_digit(*fmt)) {
        precision = read_decimal(&fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
      } else {
        precision = 0;
      }
      // A negative argument counts as 0, so -1 keeps its meaning of no precision given.
      if (precision < 0) precision = 0;
    }
    char qualifier = 0;
    // One letter is consumed. Only h changes the result, since the argument slots have 32 bits.
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    int base = 10;
    switch (*fmt) {
      case 'c':
        if (!(flags & flag_left))
          while (--width > 0) *str++ = ' ';
        *str++ = static_cast<char>(va_arg(args, int));
        while (--width > 0) *str++ = ' ';
        continue;
      case 's': {
        const char* s = va_arg(args, const char*);
        // The precision caps the scan, so a string with a given precision needs no terminator
        // within that many bytes.
        int len = static_cast<int>(
            rm_string_length_bounded(s, precision < 0 ? static_cast<size_t>(-1) : precision));
        if (!(flags & flag_left))
          while (len < width--) *str++ = ' ';
        for (int i = 0; i < len; ++i) *str++ = *s++;
        while (len < width--) *str++ = ' ';
        continue;
      }
      case 'p':
        // Without a width, pointers print as eight digits: 0x1F becomes 0000001F, in upper case
        // because flag_small is not set.
        if (width == -1) {
          width = 8;
          flags |= flag_zeropad;
        }
        str = format_number(str,
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*))),
                            16, width, precision, flags);
        continue;
      case 'n':
        *va_arg(args, int*) = static_cast<int>(str - buffer);
        continue;
      case '%':
        *str++ = '%';
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
        flags |= flag_small;
        [[fallthrough]];
      case 'X':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= flag_sign;
        break;
      case 'u':
        break;
      default:
        *str++ = '%';
        // After a lone percent sign at the end, fmt steps back so that the loop's increment lands
        // on the terminator and not beyond it.
        if (*fmt)
          *str++ = *fmt;
        else
          --fmt;
        continue;
    }
    uint32_t num = va_arg(args, uint32_t);
    // Narrows to 16 bits according to sign: 0x1FFFF prints as -1 with %hd and as 65535 with %hu.
    if (qualifier == 'h')
      num = (flags & flag_sign) ? static_cast<uint32_t>(static_cast<int16_t>(num))
                                : static_cast<uint16_t>(num);
    str = format_number(str, num, base, width, precision, flags);
  }
  *str = 0;
  return static_cast<int>(str - buffer);
}

int rm_format_to_buffer(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_engine(buffer, format, args);
  va_end(args);
  return n;
}

// Formats the whole text into the one shared buffer before printing, so the expanded text must fit
// there, and the next call overwrites it.
int console_format_print(const char* format, ...) {
  char* buf = rm_state().format_buffer;
  va_list args;
  va_start(args, format);
  int n = format_engine(buf, format, args);
  va_end(args);
  console_put_text(buf);
  return n;
}
