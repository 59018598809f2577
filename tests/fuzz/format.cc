// The bounded formatter on formats derived from the input. A small
// interpreter walks the format as the formatter will and picks, for each
// conversion, arguments of exactly the types it will read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/support/format.h"
#include "tests/common/guarded_memory.h"

namespace {

enum class kind { none, i32, i64, ptr, text, wide_text };

constexpr int max_conversions = 3;

struct conversion_args {
  int stars = 0;
  int star[2] = {0, 0};
  kind value = kind::none;
};

struct plan {
  int count = 0;
  conversion_args conv[max_conversions];
  int32_t number = 0;
  int64_t number64 = 0;
  void* pointer = nullptr;
  const char* text = nullptr;
  const char16_t* wide = nullptr;
  char* out = nullptr;
  uint64_t out_size = 0;
  const char* format = nullptr;
};

// Walks one conversion the way the formatter parses it. Returns the
// position after it, or null where the formatter would stop.
const char* interpret(const char* f, conversion_args* c, const uint8_t*& entropy, const uint8_t* entropy_end) {
  auto next_int = [&]() -> int {
    if (entropy == entropy_end) return 0;
    return static_cast<int8_t>(*entropy++);
  };
  while (*f && std::strchr("-+ #0", *f)) ++f;
  if (*f == '*') {
    c->star[c->stars++] = next_int();
    ++f;
  } else {
    while (*f >= '0' && *f <= '9') ++f;
  }
  if (*f == '.') {
    ++f;
    if (*f == '*') {
      c->star[c->stars++] = next_int();
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') ++f;
    }
  }
  int l = 0, h = 0;
  if (*f == 'h' || *f == 'l') {
    const char q = *f++;
    const int n = (*f == q) ? (++f, 2) : 1;
    (q == 'l' ? l : h) = n;
  }
  switch (*f) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      c->value = l ? kind::i64 : kind::i32;
      break;
    case 'c':
      c->value = kind::i32;
      break;
    case 'p':
      c->value = kind::ptr;
      break;
    case 's':
      c->value = (l == 1) ? kind::wide_text : kind::text;
      break;
    default:
      return nullptr;
  }
  return f + 1;
}

template <typename... A>
int call(const plan& p, A... args) {
  return format_to_buffer_varargs(p.out, p.out_size, p.format, args...);
}

template <int K, typename... A>
int invoke(const plan& p, A... args);

template <int K, typename... A>
int with_value(const plan& p, A... args) {
  switch (p.conv[K].value) {
    case kind::i32: return invoke<K + 1>(p, args..., p.number);
    case kind::i64: return invoke<K + 1>(p, args..., static_cast<long long>(p.number64));
    case kind::ptr: return invoke<K + 1>(p, args..., p.pointer);
    case kind::text: return invoke<K + 1>(p, args..., p.text);
    case kind::wide_text: return invoke<K + 1>(p, args..., p.wide);
    case kind::none: break;
  }
  return call(p, args...);
}

template <int K, typename... A>
int invoke(const plan& p, A... args) {
  if constexpr (K >= max_conversions) {
    return call(p, args...);
  } else {
    if (K >= p.count) return call(p, args...);
    const conversion_args& c = p.conv[K];
    switch (c.stars) {
      case 1: return with_value<K>(p, args..., c.star[0]);
      case 2: return with_value<K>(p, args..., c.star[0], c.star[1]);
      default: return with_value<K>(p, args...);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Layout: [out size][format length][format...][argument entropy...]
  const uint64_t out_size = data[0] % 64 == 63 ? 0 : data[0] % 300;
  const size_t fmt_len = data[1] % 64;
  data += 2;
  size -= 2;
  if (fmt_len > size) return 0;
  char format[72] = {};
  std::memcpy(format, data, fmt_len);
  const uint8_t* entropy = data + fmt_len;
  const uint8_t* entropy_end = data + size;

  plan p;
  // Cut the format after the last conversion we can supply arguments for.
  for (char* f = format; *f;) {
    if (*f != '%') { ++f; continue; }
    if (f[1] == '%') { f += 2; continue; }
    if (p.count == max_conversions) { *f = 0; break; }
    const char* next = interpret(f + 1, &p.conv[p.count], entropy, entropy_end);
    if (!next) break;  // the formatter stops here as well
    ++p.count;
    f = const_cast<char*>(next);
  }

  // Argument values and texts from the remaining bytes; the texts end at guard pages.
  uint64_t raw = 0;
  for (int i = 0; i < 8 && entropy < entropy_end; ++i) raw = raw << 8 | *entropy++;
  p.number = static_cast<int32_t>(raw);
  p.number64 = static_cast<int64_t>(raw);
  p.pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(raw));
  const size_t rest = static_cast<size_t>(entropy_end - entropy);
  guarded_memory text(rest + 1);
  std::memcpy(text.data(), entropy, rest);
  text.data()[rest] = 0;
  const size_t units = rest / 2;
  guarded_memory wide((units + 1) * 2);
  std::memcpy(wide.data(), entropy, units * 2);
  std::memset(wide.data() + units * 2, 0, 2);
  const bool null_text = (raw & 0xff) == 0x55;
  p.text = null_text ? nullptr : text.chars();
  p.wide = null_text ? nullptr : reinterpret_cast<const char16_t*>(wide.data());
  p.format = format;

  // Guard bytes before the output, a guard page right after it.
  constexpr size_t lead = 8;
  guarded_memory out(out_size + lead);
  std::memset(out.data(), 0xa5, out_size + lead);
  p.out = out.chars() + lead;
  p.out_size = out_size;
  const int n = invoke<0>(p);
  for (size_t i = 0; i < lead; ++i)
    if (out.data()[i] != 0xa5) abort();

  // The same text into a large buffer: same length, and the small result is
  // a NUL-terminated prefix of it.
  static char big[1 << 16];
  p.out = big;
  p.out_size = sizeof big;
  const int full = invoke<0>(p);
  if (full != n) abort();
  if (out_size > 0) {
    const char* small = out.chars() + lead;
    const size_t kept = strnlen(small, out_size);
    if (kept == out_size) abort();  // not terminated
    const uint64_t full_len = static_cast<uint32_t>(full);
    if (full_len < sizeof big && std::memcmp(small, big, kept) != 0) abort();
  }
  return 0;
}
