// Printing (recorded with its level) and the string routines.
#include <cstdio>
#include <cstring>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// Splits a leading level marker off the format.
int level_of(const char** fmt) {
  const char* f = *fmt;
  // A marker is the byte 1 plus a level character: "\0016up" gives level 6 and leaves "up". The
  // test of f[1] keeps a lone marker byte from moving the pointer past the terminator.
  if (f[0] == '\001' && f[1]) {
    char c = f[1];
    *fmt = f + 2;
    if (c >= '0' && c <= '7') return c - '0';
    if (c == 'c') return kLevelCont;
    *fmt = f;  // not a marker: printed as it stands
  }
  return kLevelDefault;
}

// A null device or a device without a name gets a placeholder, so the message is still recorded.
void device_print(int level, const struct device* dev, const char* fmt, va_list ap) {
  std::string text = vformat(fmt, ap);
  record_log(level, dev ? (dev_name(dev) ? dev_name(dev) : "(no name)") : "(NULL device *)", text);
}

void netdev_print(int level, const struct net_device* dev, const char* fmt, va_list ap) {
  std::string text = vformat(fmt, ap);
  record_log(level, dev ? dev->name : "(NULL net_device)", text);
}

}  // namespace

namespace svc {

int _printk(const char* fmt, ...) {
  // Must run before the formatting, because it moves fmt past the marker.
  int level = level_of(&fmt);
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  record_log(level, "", text);
  // The length of the formatted text, without the level marker.
  return int(text.size());
}

// Stamps out one variadic function per export, each with a fixed level and a shared printer; a
// lower number is more severe.
#define KERNEL_DEVICE_PRINTER(fn, level, type, printer) \
  void fn(const type* dev, const char* fmt, ...) {      \
    va_list ap;                                         \
    va_start(ap, fmt);                                  \
    printer(level, dev, fmt, ap);                       \
    va_end(ap);                                         \
  }
KERNEL_DEVICE_PRINTER(_dev_err, 3, struct device, device_print)
KERNEL_DEVICE_PRINTER(_dev_warn, 4, struct device, device_print)
KERNEL_DEVICE_PRINTER(_dev_info, 6, struct device, device_print)
KERNEL_DEVICE_PRINTER(netdev_err, 3, struct net_device, netdev_print)
KERNEL_DEVICE_PRINTER(netdev_warn, 4, struct net_device, netdev_print)
KERNEL_DEVICE_PRINTER(netdev_notice, 5, struct net_device, netdev_print)
#undef KERNEL_DEVICE_PRINTER

int sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Uses the C library's formatting, not the log's vformat. No size is passed, so the caller's
  // buffer must hold the text and its terminator.
  int n = std::vsprintf(buf, fmt, ap);
  va_end(ap);
  return n;
}

int sscanf(const char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsscanf(buf, fmt, ap);
  va_end(ap);
  return n;
}

// The leading :: picks the C library's function; without it this one would call itself.
size_t strnlen(const char* s, size_t count) { return ::strnlen(s, count); }

// Returns the copied length without the terminator, or -E2BIG on truncation. A count of 0 or above
// INT32_MAX leaves dest untouched.
ssize_t sized_strscpy(char* dest, const char* src, size_t count) {
  if (count == 0 || count > size_t(INT32_MAX)) return -E2BIG;
  size_t n = ::strnlen(src, count);
  // No terminator within count bytes: "abcd" with count 4 stores "abc" plus a terminator. strnlen
  // never reads src beyond count.
  if (n == count) {
    std::memcpy(dest, src, count - 1);
    dest[count - 1] = 0;
    return -E2BIG;
  }
  std::memcpy(dest, src, n + 1);
  return ssize_t(n);
}

}  // namespace svc

}  // namespace kernel
