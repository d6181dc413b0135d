// A temporary home for one test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and TMPDIR point into a fresh folder that is removed (with
// everything in it) when the fixture ends. Tests run as separate processes,
// so changing the environment here touches no other test.
#pragma once
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zvtest {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
  std::string saved_[5];
  bool had_[5] = {};
};

// Writes a file (creating parent folders); returns false on failure.
bool write_file(const std::string& path, const std::string& content);
// Reads a whole file; empty when missing.
std::string read_file_text(const std::string& path);
// Removes a tree without following links.
void remove_tree(const std::string& path);
// Whether anything (a link too) stands at the path.
bool path_exists(const std::string& path);
// n bytes from a seeded generator: a transfer that loses, doubles or shifts
// a piece of them cannot come out equal.
std::string random_bytes(size_t n, uint64_t seed);
// Sets access and modification time to whole seconds of ms; false on failure.
bool set_mtime_ms(const std::string& path, uint64_t ms);
// Asks done() every 100 ms until it holds (true) or the deadline passes
// (false): the end-to-end tests' wait for an effect.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace zvtest
