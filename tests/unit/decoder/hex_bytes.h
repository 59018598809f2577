#pragma once
// Instruction bytes written as text in the test tables: "0f 0b" is two
// bytes, "\"xen\"" three literal characters.
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
    } else if (*p == '"') {
      for (++p; *p && *p != '"'; ++p) out.push_back(static_cast<uint8_t>(*p));
      if (*p) ++p;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
      p += 2;
    }
  }
  return out;
}
