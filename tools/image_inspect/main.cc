// image_inspect: prints a built bootimage's headers and records; --check
// verifies the relations between them.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/common/cli.h"
#include "tools/image_inspect/inspect.h"

int main(int argc, char** argv) {
  const tools::tool_usage usage{"image_inspect", "image_inspect [--check] [--wrapper wrapper.elf] bootimage",
                                "two images given"};
  CLI::App app{"Prints the headers and records of a built boot image; with --check, verifies every relation "
               "between them that the image's starters rely on.",
               "image_inspect"};
  bool check = false;
  std::string wrapper, image;
  app.add_flag("--check", check, "verify the relations (exit 1 and one line per broken relation on standard "
                                 "error when one does not hold)");
  app.add_option("--wrapper", wrapper, "the linked boot wrapper the image was built from: finds the records by "
                                       "symbol and checks the entry offsets against its link map")
      ->type_name("FILE");
  app.add_option("bootimage", image, "the boot image to read")->type_name("FILE")->required();
  tools::describe_tool(app, usage, "image_inspect --check --wrapper build/image/wrapper.elf build/image/bootimage");
  int status = 0;
  const int rc = tools::run_tool(app, usage, argc, argv, [&] {
    std::unique_ptr<tools::elf_file> w;
    if (!wrapper.empty()) w = std::make_unique<tools::elf_file>(tools::read_file(wrapper), wrapper);
    tools::bytes file = tools::read_file(image);
    const std::string refusal = tools::not_a_boot_image(file);
    if (!refusal.empty()) tools::fail("%s: not a boot image: %s", image.c_str(), refusal.c_str());
    tools::image_view v = tools::read_image(std::move(file), w.get());
    std::fputs(tools::describe_image(v).c_str(), stdout);
    if (check) {
      std::vector<std::string> bad = tools::check_image(v, w.get());
      for (const std::string& b : bad) std::fprintf(stderr, "image_inspect: %s: %s\n", image.c_str(), b.c_str());
      if (!bad.empty()) status = 1;
      else std::printf("check: every relation holds\n");
    }
  });
  return rc != 0 ? rc : status;
}
