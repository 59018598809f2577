// payload_pack --kernel K.elf --out-payload payload.bin --out-asm payload.S --out-raw raw.bin
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/payload_pack/pack.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: payload_pack --kernel K.elf --out-payload payload.bin --out-asm payload.S "
               "--out-raw raw.bin\n");
  return 2;
}

}  // namespace

// Packing finishes in memory before the first output is written. The exit status is 2 for bad
// arguments and 1 for a tool_error.
int main(int argc, char** argv) {
  std::string kernel, out_payload, out_asm, out_raw;
  for (int i = 1; i < argc; ++i) {
    std::string* slot = nullptr;
    if (!std::strcmp(argv[i], "--kernel")) slot = &kernel;
    else if (!std::strcmp(argv[i], "--out-payload")) slot = &out_payload;
    else if (!std::strcmp(argv[i], "--out-asm")) slot = &out_asm;
    else if (!std::strcmp(argv[i], "--out-raw")) slot = &out_raw;
    // Catches an unknown option and an option that comes last without its value. A repeated option
    // keeps its last value.
    if (!slot || i + 1 == argc) return usage();
    *slot = argv[++i];
  }
  if (kernel.empty() || out_payload.empty() || out_asm.empty() || out_raw.empty()) return usage();
  try {
    tools::elf_file elf(tools::read_file(kernel), kernel);
    tools::packed_kernel packed = tools::pack_kernel(elf);
    tools::write_file(out_payload, packed.payload);
    tools::write_file(out_raw, packed.raw);
    // The path ends up in an .incbin directive, which the assembler may resolve from another
    // working directory, so it is made absolute.
    const std::string text =
        tools::payload_assembly(packed, std::filesystem::absolute(out_payload).lexically_normal().string());
    tools::write_file(out_asm, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::printf("payload_pack: %zu relocations (64-bit %zu, inverse %zu, 32-bit %zu); raw 0x%x, packed 0x%x\n",
                packed.lists.r64.size() + packed.lists.inverse.size() + packed.lists.r32.size(),
                packed.lists.r64.size(), packed.lists.inverse.size(), packed.lists.r32.size(),
                packed.constants.unpacked_size, packed.constants.packed_size);
  } catch (const tools::tool_error& e) {
    std::fprintf(stderr, "payload_pack: error: %s\n", e.what());
    // Removes all three outputs, including ones left by an earlier run, so a build step cannot
    // pick up a partial or stale set after a failure.
    for (const std::string* out : {&out_payload, &out_asm, &out_raw}) std::remove(out->c_str());
    return 1;
  }
  return 0;
}
