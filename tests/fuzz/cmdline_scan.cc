// Command-line scanners, splitter and option parsers on arbitrary bytes.
// The scanners get a line with no NUL that fills its whole 64 KiB window,
// whose end is a guard page; the splitter a writable NUL-terminated copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/support/cmdline.h"
#include "boot/support/number.h"
#include "tests/common/guarded_memory.h"

namespace {

constexpr size_t window = 0x10000;

bool separator(uint8_t c) { return c != 0 && c <= 0x20; }

void check_scanners(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t skew = data[0] & 15;
  // Most runs end the line with a NUL; some fill the whole window without one.
  const bool fill_window = (data[0] & 0xe0) == 0xe0;
  size_t name_len = data[1] % 12;
  data += 2;
  size -= 2;
  if (name_len > size) return;
  char name[16] = {};
  std::memcpy(name, data, name_len);
  data += name_len;
  size -= name_len;
  name_len = std::strlen(name);

  static guarded_memory region(window);  // page aligned: the window ends at the guard
  static size_t dirty = window;          // bytes that may differ from the 'x' filler
  char* line = region.chars() + skew;
  const size_t room = window - skew;
  const size_t n = size < room ? size : room;
  std::memset(region.chars(), 'x', dirty);
  std::memcpy(line, data, n);
  dirty = skew + n;
  if (!fill_window && n < room) line[dirty++ - skew] = 0;
  const uint64_t address = reinterpret_cast<uint64_t>(line);

  char buf[33];
  std::memset(buf, 0x5a, sizeof buf);
  const int size_arg = static_cast<int>(data[0 % (size ? size : 1)] % 33);
  const int len = cmdline_value_scan(address, name, buf, size ? size_arg : 32);
  if (len < -1 || len > static_cast<int>(window)) abort();

  const int pos = cmdline_flag_scan(address, name);
  if (pos < 0 || pos > static_cast<int>(room)) abort();
  if (pos > 0) {
    // A whole-word match: preceded by a separator or the line start,
    // followed by a separator or a NUL.
    const size_t i = static_cast<size_t>(pos - 1);
    if (i > 0 && !separator(static_cast<uint8_t>(line[i - 1]))) abort();
    if (name_len == 0 || i + name_len >= room) abort();
    if (std::memcmp(line + i, name, name_len) != 0) abort();
    const uint8_t after = static_cast<uint8_t>(line[i + name_len]);
    if (after != 0 && !separator(after)) abort();
  }
}

void check_splitter(const uint8_t* data, size_t size) {
  guarded_memory copy(size + 1);  // the NUL is the last byte before the guard
  char* s = copy.chars();
  std::memcpy(s, data, size);
  s[size] = 0;
  const char* end = s + size;

  // Parsers that read up to a NUL: they must stop at it.
  char* e = nullptr;
  (void)size_with_suffix_parse(s, &e);
  if (e < s || e > end) abort();
  uint64_t v;
  (void)unsigned_parse_strict(s, data[0] % 17, &v);
  (void)unsigned_parse_auto_base(s, &e, data[0] % 17);
  if (e < s || e > end) abort();
  (void)comma_list_contains(s, size > 3 ? "abc" : "");

  char* p = whitespace_advance(s);
  while (*p != 0) {
    char *param = nullptr, *value = nullptr;
    char* next = next_param_split(p, &param, &value);
    if (next <= p || next > end) abort();  // always progresses, stays inside
    if (param < s || param > end) abort();
    if (value && (value < s || value > end)) abort();
    p = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_scanners(data, size);
  if (size > 0) check_splitter(data, size);
  return 0;
}
