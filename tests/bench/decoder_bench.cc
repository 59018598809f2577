// Decodes per second over a mix of the swept encodings that both decoders
// accept: ours against Zydis' instruction decoder (no operands) on the same
// bytes in the same run.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "boot/guest/decoder.h"
#include "tests/unit/decoder/sweep.h"

namespace {

struct workload {
  std::vector<decoder_check::swept> items;
  ZydisDecoder d32{}, d64{};
  workload() {
    decoder_directories_fill();
    ZydisDecoderInit(&d32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisDecoderInit(&d64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    // Every 97th encoding (a prime stride mixes maps, prefixes and forms).
    decoder_check::sweep_encodings(
        [&](const decoder_check::swept& s) {
          decoded_instruction insn;
          ZydisDecodedInstruction z;
          if (decode_one_instruction(&insn, s.bytes, 15, s.mode) != 0) return;
          if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(s.mode ? &d64 : &d32, nullptr, s.bytes,
                                                          15, &z)))
            return;
          items.push_back(s);
        },
        97);
  }
};

workload& work() {
  static workload w;
  return w;
}

void BM_Decoder(benchmark::State& state) {
  workload& w = work();
  for (auto _ : state) {
    for (const auto& s : w.items) {
      decoded_instruction insn;
      int r = decode_one_instruction(&insn, s.bytes, 15, s.mode);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(insn.total_length);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.items.size()));
}

void BM_Zydis(benchmark::State& state) {
  workload& w = work();
  for (auto _ : state) {
    for (const auto& s : w.items) {
      ZydisDecodedInstruction z;
      ZyanStatus r =
          ZydisDecoderDecodeInstruction(s.mode ? &w.d64 : &w.d32, nullptr, s.bytes, 15, &z);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(z.length);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.items.size()));
}

}  // namespace

BENCHMARK(BM_Decoder)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Zydis)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
