// Outputs that never destroy a user's file: an output naming an input (the
// same file, whatever the spelling) or another output is refused; each
// output is written to a temporary file beside it and renamed into place
// only when every output is complete; on failure only the temporary files
// this tool created are removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/byte_file.h"

namespace tools {

class output_files {
 public:
  // inputs: every file the tool reads. Refuses (usage_error) outputs that
  // name one of them or each other.
  output_files(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);
  ~output_files();
  output_files(const output_files&) = delete;
  output_files& operator=(const output_files&) = delete;

  // A new empty temporary file beside the output, renamed onto it by
  // commit(); for writers that take a path (a linker).
  std::string staging_path(const std::string& output);
  // Writes data to the output's temporary file.
  void write(const std::string& output, const uint8_t* data, size_t size);
  void write(const std::string& output, const bytes& data) { write(output, data.data(), data.size()); }
  void write(const std::string& output, const std::string& text) {
    write(output, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // A temporary file beside the output for intermediate steps; always
  // removed, never renamed.
  std::string scratch_path(const std::string& output, const std::string& suffix);

  // Renames every staged output into place.
  void commit();

 private:
  struct staged {
    std::string output, target, temp;
  };
  const staged& stage(const std::string& output);
  std::string make_temp(const std::string& beside, const std::string& suffix);

  std::vector<std::string> outputs_;
  std::vector<staged> staged_;
  std::vector<std::string> scratch_;
};

}  // namespace tools
