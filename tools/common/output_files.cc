#include "tools/common/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/common/cli.h"

namespace tools {
namespace fs = std::filesystem;
namespace {

struct file_id {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

file_id identify(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

// Where the output's bytes end up: through a symbolic link to its target,
// so the link stays a link, also one whose target does not exist yet.
std::string final_target(const std::string& path) {
  fs::path p = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) break;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p.string();
}

std::string spelled(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

output_files::output_files(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string& out = outputs[i];
    if (out.empty()) usage_fail("an output path is empty");
    // Refused before any work: the rename at the end would fail on these.
    const fs::path target = final_target(out);
    std::error_code ec;
    if (fs::is_directory(target, ec)) usage_fail("the output %s is a directory: name a file", out.c_str());
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec))
      fail("cannot write %s: its directory %s does not exist", out.c_str(), folder.c_str());
    const file_id o = identify(out);
    for (const std::string& in : inputs) {
      const file_id f = identify(in);
      if (o.exists && f.exists && o.dev == f.dev && o.ino == f.ino)
        usage_fail("the output %s is the input %s: refusing to overwrite an input", out.c_str(), in.c_str());
    }
    for (size_t j = 0; j < i; ++j) {
      const file_id e = identify(outputs[j]);
      // a link to a file not there yet names the file it will create
      const bool same = (o.exists && e.exists) ? (o.dev == e.dev && o.ino == e.ino)
                                               : spelled(final_target(out)) == spelled(final_target(outputs[j]));
      if (same) usage_fail("two outputs name the same file (%s and %s)", outputs[j].c_str(), out.c_str());
    }
    outputs_.push_back(out);
  }
}

output_files::~output_files() {
  for (const staged& s : staged_)
    if (!s.temp.empty()) ::unlink(s.temp.c_str());
  for (const std::string& s : scratch_) ::unlink(s.c_str());
}

std::string output_files::make_temp(const std::string& beside, const std::string& suffix) {
  std::string name = beside + ".tmp-XXXXXX" + suffix;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back(0);
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) fail("cannot create a temporary file beside %s: %s", beside.c_str(), std::strerror(errno));
  ::fchmod(fd, creation_mode());
  ::close(fd);
  return buf.data();
}

const output_files::staged& output_files::stage(const std::string& output) {
  bool known = false;
  for (const std::string& o : outputs_) known = known || o == output;
  if (!known) fail("internal: %s is not a declared output", output.c_str());
  for (const staged& s : staged_)
    if (s.output == output) return s;
  staged s{output, final_target(output), ""};
  s.temp = make_temp(s.target, "");
  staged_.push_back(s);
  return staged_.back();
}

std::string output_files::staging_path(const std::string& output) { return stage(output).temp; }

void output_files::write(const std::string& output, const uint8_t* data, size_t size) {
  const staged& s = stage(output);
  FILE* f = std::fopen(s.temp.c_str(), "wb");
  if (!f) fail("cannot write %s: %s", s.temp.c_str(), std::strerror(errno));
  bool ok = std::fwrite(data, 1, size, f) == size;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) fail("cannot write %s (for %s): %s", s.temp.c_str(), output.c_str(), std::strerror(errno));
}

std::string output_files::scratch_path(const std::string& output, const std::string& suffix) {
  scratch_.push_back(make_temp(final_target(output), suffix));
  return scratch_.back();
}

void output_files::commit() {
  for (staged& s : staged_) {
    if (::rename(s.temp.c_str(), s.target.c_str()) != 0)
      fail("cannot put %s in place: %s", s.target.c_str(), std::strerror(errno));
    s.temp.clear();
  }
}

}  // namespace tools
