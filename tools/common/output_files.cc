#include "tools/common/output_files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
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

// Temporary files removed when the tool is interrupted or killed (SIGINT,
// SIGTERM, SIGHUP) as well: the handler may only unlink fixed buffers.
constexpr int kMaxTemps = 32;
struct temp_slot {
  char path[PATH_MAX];
  volatile sig_atomic_t live;
};
temp_slot temp_slots[kMaxTemps];

extern "C" void remove_temps_and_die(int sig) {
  for (temp_slot& t : temp_slots)
    if (t.live) ::unlink(t.path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void watch_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa {};
  sa.sa_handler = remove_temps_and_die;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

// The slot is filled before it counts, so the handler never reads half a path.
void track_temp(const std::string& path) {
  watch_signals();
  if (path.size() >= PATH_MAX) return;
  for (temp_slot& t : temp_slots) {
    if (t.live) continue;
    std::memcpy(t.path, path.c_str(), path.size() + 1);
    t.live = 1;
    return;
  }
}

void untrack_temp(const std::string& path) {
  for (temp_slot& t : temp_slots)
    if (t.live && path == t.path) t.live = 0;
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
  for (const staged& s : staged_) {
    if (s.temp.empty()) continue;
    ::unlink(s.temp.c_str());
    untrack_temp(s.temp);
  }
  for (const std::string& s : scratch_) {
    ::unlink(s.c_str());
    untrack_temp(s);
  }
}

std::string output_files::make_temp(const std::string& beside, const std::string& suffix) {
  std::string name = beside + ".tmp-XXXXXX" + suffix;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back(0);
  watch_signals();
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) fail("cannot create a temporary file beside %s: %s", beside.c_str(), std::strerror(errno));
  track_temp(buf.data());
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
    untrack_temp(s.temp);
    s.temp.clear();
  }
}

}  // namespace tools
