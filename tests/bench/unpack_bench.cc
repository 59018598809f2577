// The whole unpack (decode + place + relocate) against the library's decode
// of the same blocks alone, on a 30 MB kernel-like payload with about
// 200,000 relocations. Both run on the same memory, backed by 2 MiB pages
// where the host allows it (the image runs on its own 2 MiB identity map),
// in paired rounds back to back, so the machine's load drifts over both
// alike. The first round's unpack is checked against a plain reference.
//
//   unpack_bench [--rounds N]
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "boot/extract/unpack.h"
#include "tests/unit/extract/payload_fixture.h"

namespace {

constexpr uint64_t kernel_span = 0x1e00000;  // 30 MiB
constexpr uint64_t huge_page = 0x200000;
constexpr uint64_t virtual_base = 0x3000000;

// Memory for the runs, with the kind of page that backs it.
struct bench_memory {
  uint8_t* data = nullptr;
  size_t size = 0;
  std::string pages;

  explicit bench_memory(size_t want) {
    size = (want + huge_page - 1) / huge_page * huge_page;
#if defined(MAP_HUGETLB)
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (m != MAP_FAILED) {
      data = static_cast<uint8_t*>(m);
      pages = "2 MiB (reserved huge pages, MAP_HUGETLB)";
      memset(data, 0, size);
      return;
    }
#endif
    // An aligned area the kernel may back with transparent huge pages.
    void* m2 = mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m2 == MAP_FAILED) {
      perror("mmap");
      exit(1);
    }
    data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m2) + huge_page - 1) & ~(huge_page - 1));
    const bool advised = madvise(data, size, MADV_HUGEPAGE) == 0;
    memset(data, 0, size);
    const size_t huge = huge_bytes();
    if (huge >= size)
      pages = "2 MiB (transparent huge pages, madvise)";
    else
      pages = "4 KiB: only " + std::to_string(huge >> 20) + " of " + std::to_string(size >> 20) +
              " MiB on 2 MiB pages (madvise " + (advised ? "accepted" : "refused") + ")";
  }

  // Bytes of this area that /proc/self/smaps reports on transparent huge pages.
  size_t huge_bytes() const {
    FILE* f = fopen("/proc/self/smaps", "r");
    if (!f) return 0;
    char line[256];
    size_t total = 0;
    bool inside = false;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(data), hi = lo + size;
    while (fgets(line, sizeof line, f)) {
      unsigned long a, b;
      if (sscanf(line, "%lx-%lx ", &a, &b) == 2 && strchr(line, '-') < strchr(line, ' ')) {
        inside = a < hi && b > lo;
        continue;
      }
      unsigned long kb;
      if (inside && sscanf(line, "AnonHugePages: %lu kB", &kb) == 1) total += kb * 1024;
    }
    fclose(f);
    return total;
  }
};

struct workload {
  fixture_kernel kernel;
  std::vector<uint8_t> raw, payload;
  size_t relocations = 0;

  workload() {
    // Code-like bytes: a vocabulary of short "instructions" drawn with a
    // skewed distribution compresses roughly like a kernel's text and data.
    std::mt19937_64 rng(42);
    std::vector<std::vector<uint8_t>> words(4096);
    for (auto& w : words) {
      w.resize(2 + rng() % 7);
      for (auto& b : w) b = static_cast<uint8_t>(rng());
    }
    std::geometric_distribution<int> pick(0.004);
    const uint64_t sizes[] = {0x1000000, 0x600000, 0x400000, 0x3f0000};
    uint64_t offset = 0x200000, paddr = 0x1000000;
    for (uint64_t size : sizes) {
      fixture_segment s;
      s.offset = offset;
      s.paddr = paddr;
      s.bytes.reserve(size);
      while (s.bytes.size() < size) {
        const auto& w = words[pick(rng) % words.size()];
        s.bytes.insert(s.bytes.end(), w.begin(), w.end());
      }
      s.bytes.resize(size);
      kernel.segments.push_back(std::move(s));
      offset += size;
      paddr += size;
    }
    // Every field in an 8-byte slot of its own, as a kernel's fields never
    // share bytes: 32-bit ones anywhere in theirs, 64-bit ones aligned.
    std::vector<int64_t> slots(kernel_span / 8);
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<int64_t>(i) * 8;
    std::shuffle(slots.begin(), slots.end(), rng);
    size_t next = 0;
    auto entry = [&](bool wide) {
      return static_cast<int32_t>(0x81000000ll + slots[next++] + (wide ? 0 : static_cast<int64_t>(rng() % 5)));
    };
    for (int i = 0; i < 77000; ++i) kernel.rel32.push_back(entry(false));
    for (int i = 0; i < 12800; ++i) kernel.inverse32.push_back(entry(false));
    for (int i = 0; i < 118900; ++i) kernel.rel64.push_back(entry(true));
    // The packer writes every list sorted by address.
    for (auto* list : {&kernel.rel32, &kernel.inverse32, &kernel.rel64}) std::sort(list->begin(), list->end());
    relocations = kernel.rel32.size() + kernel.inverse32.size() + kernel.rel64.size();
    raw = fixture_raw(kernel);
    payload = fixture_frames(raw);
  }

  // The relocated kernel as the plain order (decode, move, relocate) leaves it.
  std::vector<uint8_t> reference() const {
    std::vector<uint8_t> m(kernel_span, 0);
    for (const fixture_segment& s : kernel.segments) memcpy(&m[s.paddr - 0x1000000], s.bytes.data(), s.bytes.size());
    const uint64_t delta = virtual_base - 0x1000000;
    auto at = [&](int32_t e) { return &m[static_cast<uint64_t>(static_cast<int64_t>(e) + 0x7f000000)]; };
    for (int32_t e : kernel.rel32) {
      uint32_t v;
      memcpy(&v, at(e), 4);
      v += static_cast<uint32_t>(delta);
      memcpy(at(e), &v, 4);
    }
    for (int32_t e : kernel.inverse32) {
      uint32_t v;
      memcpy(&v, at(e), 4);
      v -= static_cast<uint32_t>(delta);
      memcpy(at(e), &v, 4);
    }
    for (int32_t e : kernel.rel64) {
      uint64_t v;
      memcpy(&v, at(e), 8);
      v += delta;
      memcpy(at(e), &v, 8);
    }
    return m;
  }
};

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void decode_alone(const workload& wl, uint8_t* out) {
  const uint8_t* in = wl.payload.data() + 4;
  uint64_t left = wl.raw.size();
  while (left) {
    uint32_t c;
    memcpy(&c, in, 4);
    int n = static_cast<int>(left < 0x800000 ? left : 0x800000);
    if (LZ4_decompress_safe(reinterpret_cast<const char*>(in + 4), reinterpret_cast<char*>(out), static_cast<int>(c),
                            n) != n) {
      fprintf(stderr, "decode alone failed\n");
      exit(1);
    }
    in += 4 + c;
    out += n;
    left -= n;
  }
}

void whole_unpack(const workload& wl, uint8_t* out, uint64_t base) {
  fixture_install(wl.payload, static_cast<uint32_t>(wl.raw.size()), kernel_span);
  if (payload_unpack_and_relocate(reinterpret_cast<uint64_t>(out), base, record_report) != 0x7a) {
    fprintf(stderr, "unpack failed: %s\n", reported.empty() ? "" : reported[0].c_str());
    exit(1);
  }
}

struct series {
  std::vector<double> ms;
  double fastest() const { return *std::min_element(ms.begin(), ms.end()); }
  double median() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 60;
  const char* usage = "usage: unpack_bench [--rounds N]\n";
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      printf("Times the whole unpack (decode, place, relocate) against the lz4 library's decode alone\n"
             "on a generated 30 MB payload with about 200,000 relocations.\n%s"
             "  --rounds N, --rounds=N  paired rounds to run, 1 to 100000 (default 60)\n"
             "example: unpack_bench --rounds=20\n",
             usage);
      return 0;
    }
    // --rounds=N or --rounds N
    const char* value = nullptr;
    if (!strncmp(argv[i], "--rounds=", 9)) value = argv[i] + 9;
    else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) value = argv[++i];
    char* end = nullptr;
    const long n = value ? strtol(value, &end, 10) : 0;
    if (value && *value && *end == 0 && n > 0 && n <= 100000) {
      rounds = static_cast<int>(n);
      continue;
    }
    if (!strcmp(argv[i], "--rounds") || (value && !*value))
      fprintf(stderr, "unpack_bench: --rounds needs a number of paired rounds, from 1 to 100000\n");
    else if (value)
      fprintf(stderr, "unpack_bench: --rounds needs a number of paired rounds from 1 to 100000, not \"%s\"\n",
              value);
    else
      fprintf(stderr, "unpack_bench: unknown option %s\n", argv[i]);
    fputs(usage, stderr);
    return 2;
  }
  const workload wl;
  bench_memory mem(std::max<size_t>(wl.raw.size(), kernel_span) + 0x200000);
  bench_memory source(wl.raw.size());
  memcpy(source.data, wl.raw.data(), wl.raw.size());

  // The unpack must give the reference kernel before its time means anything.
  whole_unpack(wl, mem.data, virtual_base);
  const std::vector<uint8_t> want = wl.reference();
  for (const fixture_segment& s : wl.kernel.segments) {
    const uint64_t at = s.paddr - 0x1000000;
    if (memcmp(mem.data + at, want.data() + at, s.bytes.size()) != 0) {
      fprintf(stderr, "unpack differs from the reference in the segment at 0x%lx\n", static_cast<unsigned long>(at));
      return 1;
    }
  }

  // Paired rounds; the order within a pair alternates so neither side always
  // finds the other's bytes in the cache.
  series decode, whole, place, copy, ratio;
  for (int r = 0; r < rounds; ++r) {
    double t0, t1, t2, t3;
    if (r % 2 == 0) {
      t0 = now_ms();
      decode_alone(wl, mem.data);
      t1 = now_ms();
      whole_unpack(wl, mem.data, virtual_base);
      t2 = now_ms();
      decode.ms.push_back(t1 - t0);
      whole.ms.push_back(t2 - t1);
    } else {
      t0 = now_ms();
      whole_unpack(wl, mem.data, virtual_base);
      t1 = now_ms();
      decode_alone(wl, mem.data);
      t2 = now_ms();
      whole.ms.push_back(t1 - t0);
      decode.ms.push_back(t2 - t1);
    }
    ratio.ms.push_back(whole.ms.back() / decode.ms.back());
    // Context: decode and place without relocation, and a plain copy.
    t2 = now_ms();
    whole_unpack(wl, mem.data, 0x1000000);
    t3 = now_ms();
    place.ms.push_back(t3 - t2);
    t2 = now_ms();
    memcpy(mem.data, source.data, wl.raw.size());
    t3 = now_ms();
    copy.ms.push_back(t3 - t2);
  }

  const double mb = wl.raw.size() / 1e6;
  printf("payload: %zu bytes decoding to %zu bytes, %zu relocations\n", wl.payload.size(), wl.raw.size(),
         wl.relocations);
  printf("pages: %s\n", mem.pages.c_str());
  printf("paired rounds: %d (decode alone and whole unpack back to back, order alternating)\n", rounds);
  printf("decode alone:            fastest %7.3f ms  median %7.3f ms\n", decode.fastest(), decode.median());
  printf("whole unpack:            fastest %7.3f ms  median %7.3f ms\n", whole.fastest(), whole.median());
  printf("decode + place only:     fastest %7.3f ms  median %7.3f ms\n", place.fastest(), place.median());
  printf("ratio whole / decode:    fastest %.3fx  median %.3fx  (median of the per-round ratios %.3fx)\n",
         whole.fastest() / decode.fastest(), whole.median() / decode.median(), ratio.median());
  printf("decode-alone bandwidth:  %.0f MB/s (fastest round)\n", mb / decode.fastest() * 1e3);
  printf("memcpy bandwidth:        %.0f MB/s (fastest of %d copies of %zu bytes into the same memory)\n",
         mb / copy.fastest() * 1e3, rounds, wl.raw.size());
  return 0;
}
