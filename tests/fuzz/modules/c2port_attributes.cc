// Fuzzes what user space writes to the C2 port class's attribute files: the
// real `core` module file is loaded once, with one port whose board leads to
// a C2 target model; every input is a sequence of reads and writes.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "modules/c2port/c2port.h"
#include "platform/c2target/c2target.h"
#include "platform/kernel/kernel.h"

// The build passes the module folder as bare tokens; spell it as a string.
#define FUZZ_STRINGIFY2(x) #x
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY2(x)

namespace {

using RegisterFn = c2port_handle* (*)(const char*, const c2port_line_ops*);

struct rig {
  c2target::Target target{1024};
  c2target::Board board{&target, 64, 16};
  device* dev = nullptr;
  std::vector<kernel::sysfs::AttributeInfo> files;
  rig() {
    kernel::reset();
    if (kernel::load_module_file(std::string(FUZZ_STRINGIFY(KERNEL_MODULE_DIR_RAW)) + "/core.module") != 0) __builtin_trap();
    auto reg = reinterpret_cast<RegisterFn>(kernel::find_export("c2port_device_register"));
    c2port_handle* h = reg("fuzz0", board.ops());
    if (IS_ERR_OR_NULL(h)) __builtin_trap();
    dev = h->dev;
    files = kernel::sysfs::attributes(dev);
  }
};

rig& the_rig() {
  static rig r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rig& r = the_rig();
  if (r.files.empty()) return 0;
  // Records: [file index][op][length][bytes...]
  size_t at = 0;
  while (at + 3 <= size) {
    const kernel::sysfs::AttributeInfo& f = r.files[data[at] % r.files.size()];
    uint8_t op = data[at + 1];
    size_t len = data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    std::string text(reinterpret_cast<const char*>(data + at), len);
    at += len;
    if (f.binary) {
      loff_t offset = static_cast<loff_t>(op) * 16;
      if (op & 1) {
        std::vector<u8> out;
        kernel::sysfs::read_binary(r.dev, f.name, offset, len, &out);
        if (out.size() > len) __builtin_trap();
      } else {
        kernel::sysfs::write_binary(r.dev, f.name, offset, std::vector<u8>(text.begin(), text.end()));
      }
    } else if (op & 1) {
      std::string out;
      kernel::sysfs::read(r.dev, f.name, &out);
    } else {
      kernel::sysfs::write(r.dev, f.name, text);
    }
  }
  // Whatever user space writes, the module misuses neither the services nor
  // the lines.
  if (!kernel::bugs().empty() || r.target.error_count() != 0) {
    for (const std::string& b : kernel::bugs()) fprintf(stderr, "kernel bug: %s\n", b.c_str());
    for (const std::string& e : r.target.errors()) fprintf(stderr, "line error: %s\n", e.c_str());
    __builtin_trap();
  }
  return 0;
}
