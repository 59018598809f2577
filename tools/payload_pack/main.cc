// payload_pack: kernel proper ELF -> compressed payload, its assembler
// carrier and the raw (uncompressed) payload.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/common/cli.h"
#include "tools/common/output_files.h"
#include "tools/payload_pack/pack.h"

int main(int argc, char** argv) {
  const tools::tool_usage usage{
      "payload_pack",
      "payload_pack --kernel kernel.elf --out-payload payload.bin --out-asm payload.S --out-raw payload_raw.bin",
      "unexpected operand"};
  CLI::App app{"Packs a kernel proper (ELF64 linked with --emit-relocs) for the boot image: its relocation table "
               "and an LZ4 legacy frame around ELF and table.",
               "payload_pack"};
  std::string kernel, out_payload, out_asm, out_raw;
  app.add_option("--kernel", kernel, "the kernel proper to pack (ELF64 x86-64 executable)")
      ->type_name("FILE")->required();
  app.add_option("--out-payload", out_payload, "writes the compressed payload (the image carries these bytes)")
      ->type_name("FILE")->required();
  app.add_option("--out-asm", out_asm, "writes the assembler source that brings the payload and its sizes into "
                                       "the boot wrapper (it includes --out-payload by its absolute path)")
      ->type_name("FILE")->required();
  app.add_option("--out-raw", out_raw, "writes the uncompressed payload: the ELF file followed by its relocation "
                                       "table (what the image unpacks; for checks)")
      ->type_name("FILE")->required();
  tools::describe_tool(app, usage,
                       "payload_pack --kernel kernel.elf --out-payload payload.bin --out-asm payload.S "
                       "--out-raw payload_raw.bin");
  return tools::run_tool(app, usage, argc, argv, [&] {
    tools::output_files out({kernel}, {out_payload, out_asm, out_raw});
    tools::elf_file elf(tools::read_file(kernel), kernel);
    tools::packed_kernel packed = tools::pack_kernel(elf);
    out.write(out_payload, packed.payload);
    out.write(out_raw, packed.raw);
    out.write(out_asm, tools::payload_assembly(
                           packed, std::filesystem::absolute(out_payload).lexically_normal().string()));
    out.commit();
    std::printf("payload_pack: %zu relocations (64-bit %zu, inverse %zu, 32-bit %zu); raw 0x%x, packed 0x%x\n",
                packed.lists.r64.size() + packed.lists.inverse.size() + packed.lists.r32.size(),
                packed.lists.r64.size(), packed.lists.inverse.size(), packed.lists.r32.size(),
                packed.constants.unpacked_size, packed.constants.packed_size);
  });
}
