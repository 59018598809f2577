// Shared by the module tests: a fresh kernel per test, the module files of
// the build, and a check that the services saw no misuse and no leak.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace module_test {

inline std::string module_path(const std::string& file) {
  return std::string(KERNEL_MODULE_DIR) + "/" + file + ".module";
}

inline std::vector<uint8_t> module_image(const std::string& file) {
  std::ifstream in(module_path(file), std::ios::binary);
  EXPECT_TRUE(in) << "module file missing: " << module_path(file);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

inline std::string log_text() {
  std::string out;
  for (const auto& r : kernel::log())
    out += "  <" + std::to_string(r.level) + "> " + (r.subject.empty() ? "" : r.subject + ": ") + r.text;
  return out;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::reset(); }
  void TearDown() override {
    std::vector<std::string> p = kernel::problems();
    EXPECT_TRUE(p.empty()) << "kernel problems:\n" << joined(p) << "log:\n" << log_text();
  }
};

}  // namespace module_test
