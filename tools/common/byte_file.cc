#include "tools/common/byte_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace tools {

bytes read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
  struct stat st;
  if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    fail("cannot read %s: it is a directory, not a file", path.c_str());
  }
  // A device such as /dev/zero never ends; pipes are read to their end.
  if (::fstat(fileno(f), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    std::fclose(f);
    fail("cannot read %s: it is a device, not a file", path.c_str());
  }
  bytes data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  const bool bad = std::ferror(f);
  const int error = errno;
  std::fclose(f);
  if (bad) fail("cannot read %s: %s", path.c_str(), std::strerror(error));
  return data;
}

}  // namespace tools
