#include "tools/common/byte_file.h"

#include <cerrno>
#include <cstdio>

namespace tools {

bytes read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
  bytes data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) fail("cannot read %s", path.c_str());
  return data;
}

}  // namespace tools
