// image_build: linked boot wrapper + real-mode setup -> bootimage.
#include <cstdio>
#include <string>

#include "tools/common/cli.h"
#include "tools/common/output_files.h"
#include "tools/image_build/build.h"

int main(int argc, char** argv) {
  const tools::tool_usage usage{"image_build",
                                "image_build --wrapper wrapper.elf --setup setup.elf --out bootimage",
                                "unexpected operand"};
  CLI::App app{"Builds the boot image file (PE32+ and boot-protocol headers, .compat, loader header, CRC) from the "
               "linked boot wrapper and the real-mode setup.",
               "image_build"};
  std::string wrapper, setup, out;
  app.add_option("--wrapper", wrapper, "the linked boot wrapper: the protected-mode part, linked at 0, with the "
                                       "payload inside (ELF64)")
      ->type_name("FILE")->required();
  app.add_option("--setup", setup, "the linked real-mode setup (ELF32, linked at 0); without it a BIOS loader "
                                   "could not start the image")
      ->type_name("FILE")->required();
  app.add_option("--out", out, "writes the image here")->type_name("FILE")->required();
  tools::describe_tool(app, usage,
                       "image_build --wrapper build/image/wrapper.elf --setup build/boot/setup/setup.elf "
                       "--out bootimage");
  return tools::run_tool(app, usage, argc, argv, [&] {
    tools::output_files outputs({wrapper, setup}, {out});
    tools::elf_file wrapper_elf(tools::read_file(wrapper), wrapper);
    tools::elf_file setup_elf(tools::read_file(setup), setup);
    tools::build_inputs in;
    in.wrapper = &wrapper_elf;
    in.setup = &setup_elf;
    tools::bytes image = tools::build_image(in);
    outputs.write(out, image);
    outputs.commit();
    std::printf("image_build: %s, 0x%zx bytes\n", out.c_str(), image.size());
  });
}
