// Prints the setup's page fields and the text screen from dumps taken out of
// a guest: bios_page_report PAGE_FILE [TEXT_FILE]. TEXT_FILE holds guest
// memory from 0xB0000 (0x10000 bytes).
#include <stdio.h>

#include <vector>

#include "tests/boot/bios/page_report.h"

namespace {

struct stdout_out {
  void put_char(char c) { fputc(c, stdout); }
  void put(const char* s) { fputs(s, stdout); }
  void put_hex(uint64_t v) { printf("0x%llx", static_cast<unsigned long long>(v)); }
  void line_hex(const char* key, uint64_t v) { printf("%s=0x%llx\n", key, static_cast<unsigned long long>(v)); }
};

bool read_file(const char* path, std::vector<uint8_t>& out, size_t size) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  out.assign(size, 0);
  size_t n = fread(out.data(), 1, size, f);
  fclose(f);
  return n == size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PAGE_FILE [TEXT_FILE]\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> page_bytes;
  if (!read_file(argv[1], page_bytes, sizeof(bootabi::boot_param_page))) {
    fprintf(stderr, "%s: not a whole page\n", argv[1]);
    return 2;
  }
  bootabi::boot_param_page page;
  __builtin_memcpy(&page, page_bytes.data(), sizeof page);
  stdout_out out;
  page_report::fields(page, out);
  if (argc > 2) {
    std::vector<uint8_t> text;
    if (!read_file(argv[2], text, 0x10000)) {
      fprintf(stderr, "%s: short text dump\n", argv[2]);
      return 2;
    }
    long at = page_report::text_offset(page);
    // 60 rows of at most 255 cells fit in the 32 KiB of either text window.
    if (at >= 0) page_report::screen(page, text.data() + at, out);
  }
  return 0;
}
