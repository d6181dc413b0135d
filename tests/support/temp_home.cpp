/*
 * Gives a test its own folder tree by redirecting environment variables, and offers the file, time
 * and polling helpers that go with it. The TempHome constructor saves each variable before
 * overwriting it, and the destructor restores them before deleting the tree. The free functions
 * keep no state and also work on paths outside the temporary home.
 */
#include "support/temp_home.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/paths.h"

namespace zvtest {
namespace {
// The index ties this list to dirs, saved_ and had_: a new variable needs a place in each of them,
// and the loops' count of 5 has to follow.
const char* const kVars[5] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"};
}

TempHome::TempHome() {
  // Read before the loop replaces TMPDIR; a TempHome made inside another therefore lands in the
  // outer one's tmp folder and has to end first.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp wrote the real name over the X's in tmpl, so the copy is taken after the call.
  root_ = tmpl;
  const std::string dirs[5] = {root_ + "/home", root_ + "/home/.config", root_ + "/home/.local/share",
                               root_ + "/home/.cache", root_ + "/tmp"};
  for (int i = 0; i < 5; ++i) {
    const char* old = std::getenv(kVars[i]);
    // Remembers unset apart from set but empty, so that the destructor can unset the variable
    // again.
    had_[i] = old != nullptr;
    if (old) saved_[i] = old;
    zv::make_dirs(dirs[i], 0700);
    setenv(kVars[i], dirs[i].c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (int i = 0; i < 5; ++i) {
    if (had_[i]) setenv(kVars[i], saved_[i].c_str(), 1);
    else unsetenv(kVars[i]);
  }
  remove_tree(root_);
}

bool write_file(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  std::error_code ec;
  // The error code is not checked here: a folder that could not be made shows up as the failed
  // open below.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << content;
  return static_cast<bool>(f);
}

std::string read_file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links
}

bool path_exists(const std::string& path) {
  // lstat looks at the link itself, so a link with a missing target still counts as existing.
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0;
}

bool set_mtime_ms(const std::string& path, uint64_t ms) {
  // Integer division drops the milliseconds: 1999 becomes second 1.
  const time_t s = static_cast<time_t>(ms / 1000);
  const timespec times[2] = {{s, 0}, {s, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  // Each generator value fills up to 8 bytes, lowest byte first: n = 10 takes two values and uses
  // 2 bytes of the second. The same seed repeats the same bytes on any byte order.
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // done() runs before the first clock check and once more after each sleep, so a zero deadline
  // still asks once and a slow done() can overrun the deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace zvtest
