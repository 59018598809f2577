// Takes fixed-width values off the front of a fuzz input; once the input is
// used up, what is missing reads as zero bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct input_reader {
  const uint8_t* p;
  size_t left;
  template <typename T>
  T take() {
    T v{};
    size_t n = left < sizeof v ? left : sizeof v;
    memcpy(&v, p, n);
    p += n;
    left -= n;
    return v;
  }
};
