// The whole unpack (decode + place + relocate) against the library's decode
// of the same blocks alone, on a 30 MB kernel-like payload with about
// 200,000 relocations.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <vector>

#include "boot/extract/heap.h"
#include "boot/extract/unpack.h"
#include "boot/support/memory.h"
#include "tests/unit/extract/payload_fixture.h"

namespace {

constexpr uint64_t kernel_span = 0x1e00000;  // 30 MiB

struct workload {
  std::vector<uint8_t> raw, payload;
  guarded_memory out{kernel_span + 0x400000, output_area};
  workload() {
    // The image runs on 2 MiB identity pages; give the host the same TLB reach.
    madvise(out.data(), out.size(), MADV_HUGEPAGE);
    // Code-like bytes: a vocabulary of short "instructions" drawn with a
    // skewed distribution compresses roughly like a kernel's text and data.
    std::mt19937_64 rng(42);
    std::vector<std::vector<uint8_t>> words(4096);
    for (auto& w : words) {
      w.resize(2 + rng() % 7);
      for (auto& b : w) b = static_cast<uint8_t>(rng());
    }
    std::geometric_distribution<int> pick(0.004);
    fixture_kernel k;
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
      k.segments.push_back(std::move(s));
      offset += size;
      paddr += size;
    }
    std::uniform_int_distribution<int64_t> field(0, kernel_span - 8);
    auto entry = [&] { return static_cast<int32_t>(0x81000000ll + field(rng)); };
    for (int i = 0; i < 77000; ++i) k.rel32.push_back(entry());
    for (int i = 0; i < 12800; ++i) k.inverse32.push_back(entry());
    for (int i = 0; i < 118900; ++i) k.rel64.push_back(entry());
    // The packer writes every list sorted by address.
    for (auto* list : {&k.rel32, &k.inverse32, &k.rel64}) std::sort(list->begin(), list->end());
    raw = fixture_raw(k);
    payload = fixture_frames(raw);
  }
};

workload& w() {
  static workload instance;
  return instance;
}

void BM_DecodeAlone(benchmark::State& state) {
  workload& wl = w();
  for (auto _ : state) {
    const uint8_t* in = wl.payload.data() + 4;
    uint8_t* out = wl.out.data();
    uint64_t left = wl.raw.size();
    while (left) {
      uint32_t c;
      memcpy(&c, in, 4);
      int n = static_cast<int>(left < 0x800000 ? left : 0x800000);
      int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in + 4),
                                    reinterpret_cast<char*>(out), static_cast<int>(c), n);
      if (got != n) state.SkipWithError("decode");
      in += 4 + c;
      out += n;
      left -= n;
    }
    benchmark::DoNotOptimize(wl.out.data()[0]);
  }
  state.SetBytesProcessed(state.iterations() * wl.raw.size());
}

void BM_WholeUnpack(benchmark::State& state) {
  workload& wl = w();
  for (auto _ : state) {
    fixture_install(wl.payload, static_cast<uint32_t>(wl.raw.size()), kernel_span);
    uint64_t r = payload_unpack_and_relocate(wl.out.address(), 0x3000000, record_report);
    if (r == ~0ull) state.SkipWithError("unpack");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * wl.raw.size());
}

// Decode and place only: what the relocation pass costs on top.
void BM_NoRelocation(benchmark::State& state) {
  workload& wl = w();
  for (auto _ : state) {
    fixture_install(wl.payload, static_cast<uint32_t>(wl.raw.size()), kernel_span);
    uint64_t r = payload_unpack_and_relocate(wl.out.address(), 0x1000000, record_report);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NoRelocation)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WholeUnpack)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
