// image_inspect [--check] [--wrapper wrapper.elf] bootimage
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/image_inspect/inspect.h"

// Exits 2 on bad arguments, 1 on a tool_error or, with --check, on a broken relation, and 0
// otherwise.
int main(int argc, char** argv) {
  bool check = false;
  std::string wrapper, image;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--check")) check = true;
    else if (!std::strcmp(argv[i], "--wrapper") && i + 1 < argc) wrapper = argv[++i];
    else if (argv[i][0] != '-' && image.empty()) image = argv[i];
    else image.clear(), i = argc;
  }
  // An unknown option, a second image or a trailing --wrapper without its value clears image and
  // ends the loop, so those cases land here too.
  if (image.empty()) {
    std::fprintf(stderr, "usage: image_inspect [--check] [--wrapper wrapper.elf] bootimage\n");
    return 2;
  }
  try {
    std::unique_ptr<tools::elf_file> w;
    if (!wrapper.empty()) w = std::make_unique<tools::elf_file>(tools::read_file(wrapper), wrapper);
    tools::image_view v = tools::read_image(tools::read_file(image), w.get());
    std::fputs(tools::describe_image(v).c_str(), stdout);
    // The dump is already on stdout by now, so a failed check still shows the values behind its
    // messages, which go to stderr.
    if (check) {
      std::vector<std::string> bad = tools::check_image(v, w.get());
      for (const std::string& b : bad) std::fprintf(stderr, "image_inspect: %s: %s\n", image.c_str(), b.c_str());
      if (!bad.empty()) return 1;
      std::printf("check: every relation holds\n");
    }
  } catch (const tools::tool_error& e) {
    std::fprintf(stderr, "image_inspect: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
