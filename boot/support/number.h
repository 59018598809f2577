#pragma once

#include <stdint.h>

extern "C" {
// Base 0: decimal, octal after "0", hexadecimal after "0x" + hex digit.
uint64_t unsigned_parse_auto_base(const char* s, char** end, unsigned base);
// 0 on success, -34 out of range, -22 invalid text; result written on success only.
int unsigned_parse_strict(const char* s, unsigned base, uint64_t* result);
}

inline constexpr int boot_erange = -34;
inline constexpr int boot_einval = -22;
