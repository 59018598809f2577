// The option words of a test loader's multiboot command line:
//   PROGRAM word word ... -- kernel command line
// Each word is name=value; values are decimal or 0x hex numbers or words.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_test {

// True when w is "name=..."; value then points behind the '='.
inline bool word_is(const char* w, const char* name, const char** value) {
  while (*name && *w == *name) ++w, ++name;
  if (*name || *w != '=') return false;
  *value = w + 1;
  return true;
}

inline bool text_is(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Decimal, or hex after 0x; stops at the first character that is no digit.
inline uint64_t number(const char* s) {
  uint64_t v = 0;
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
  for (;; ++s) {
    unsigned d;
    if (*s >= '0' && *s <= '9') d = *s - '0';
    else if (*s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
    else if (*s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
    else break;
    if (d >= base) break;
    v = v * base + d;
  }
  return v;
}

// Copies a string, cut to fit capacity with its terminator; returns its length.
inline size_t copy_text(char* to, const char* from, size_t capacity) {
  size_t n = 0;
  while (from[n] && n + 1 < capacity) to[n] = from[n], ++n;
  to[n] = 0;
  return n;
}

// Splits a copy of cmdline (cut to fit text) into words, skips the first (the
// program's own file name) and calls on_word for each word before "--".
// Returns what follows "--", or "" when there is none.
template <size_t N, class OnWord>
const char* parse_option_words(const char* cmdline, char (&text)[N], OnWord on_word) {
  copy_text(text, cmdline, N);
  char* p = text;
  while (*p && *p != ' ') ++p;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* w = p;
    while (*p && *p != ' ') ++p;
    if (*p) *p++ = 0;
    if (text_is(w, "--")) return p;
    on_word(static_cast<const char*>(w));
  }
  return "";
}

}  // namespace boot_test
