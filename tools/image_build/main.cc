// image_build --wrapper wrapper.elf [--setup setup.elf] --out bootimage
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "tools/image_build/build.h"

namespace {

// Exit status 2 marks a bad command line; main returns 1 when reading, building or writing fails.
int usage() {
  std::fprintf(stderr, "usage: image_build --wrapper wrapper.elf [--setup setup.elf] --out bootimage\n");
  return 2;
}

// The build date of the version text; SOURCE_DATE_EPOCH keeps builds reproducible.
std::string build_date() {
  std::time_t t = std::time(nullptr);
  // Text without leading digits makes strtoll return 0, which dates the build to the start of
  // 1970.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) t = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // %e pads the day with a space, so an epoch of 0 gives "Thu Jan  1 00:00:00 UTC 1970".
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S UTC %Y", &tm);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wrapper, setup, out;
  for (int i = 1; i < argc; ++i) {
    std::string* slot = nullptr;
    if (!std::strcmp(argv[i], "--wrapper")) slot = &wrapper;
    else if (!std::strcmp(argv[i], "--setup")) slot = &setup;
    else if (!std::strcmp(argv[i], "--out")) slot = &out;
    // Refuses an unknown option and also an option that comes last, which has no value to take.
    if (!slot || i + 1 == argc) return usage();
    *slot = argv[++i];
  }
  if (wrapper.empty() || out.empty()) return usage();
  try {
    tools::elf_file wrapper_elf(tools::read_file(wrapper), wrapper);
    std::unique_ptr<tools::elf_file> setup_elf;
    if (!setup.empty()) setup_elf = std::make_unique<tools::elf_file>(tools::read_file(setup), setup);
    tools::build_inputs in;
    in.wrapper = &wrapper_elf;
    // Stays null without --setup; both ELF objects must outlive build_image, since the inputs hold
    // plain pointers.
    in.setup = setup_elf.get();
    in.version_date = build_date();
    tools::bytes image = tools::build_image(in);
    tools::write_file(out, image);
    std::printf("image_build: %s, 0x%zx bytes\n", out.c_str(), image.size());
  } catch (const tools::tool_error& e) {
    std::fprintf(stderr, "image_build: error: %s\n", e.what());
    // Removes whatever stands at the output path, including an image from an earlier run, so a
    // failed build leaves no file that looks current.
    std::remove(out.c_str());
    return 1;
  }
  return 0;
}
