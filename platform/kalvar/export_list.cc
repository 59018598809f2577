// Writes the export list of the kalvar framework's exports: the checksums
// the framework layer publishes, in the form the module-completing tool reads.
#include <cstdio>

#include "modules/api/kapi_crc.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kalvar_export_list_tool FILE\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
#define KALVAR_FUNC(owner, ret, name, args) \
  std::fprintf(f, "0x%08x\t%s\t%s\n", kapi_crc32(#ret " " #name #args), #name, #owner);
#include "modules/api/kalvar_exports.def"
#undef KALVAR_FUNC
  return std::fclose(f) == 0 ? 0 : 1;
}
