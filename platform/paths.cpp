/*
 * Works out the per-user folders from the environment, finds the folder of the executable and
 * creates chains of folders. An unset variable and an empty one count the same: both lead to the
 * fallback. Nothing is cached, so a changed variable shows at the next call.
 */
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

// "/home/u//" becomes "/home/u", while a lone "/" stays, as the last character is never removed.
std::string strip_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string home_dir() {
  std::string h = env_or_empty("HOME");
  if (!h.empty()) return strip_trailing_slash(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string config_home() {
  std::string v = env_or_empty("XDG_CONFIG_HOME");
  return v.empty() ? home_dir() + "/.config" : strip_trailing_slash(v);
}

std::string data_home() {
  std::string v = env_or_empty("XDG_DATA_HOME");
  return v.empty() ? home_dir() + "/.local/share" : strip_trailing_slash(v);
}

std::string cache_home() {
  std::string v = env_or_empty("XDG_CACHE_HOME");
  return v.empty() ? home_dir() + "/.cache" : strip_trailing_slash(v);
}

std::string temp_dir() {
  std::string v = env_or_empty("TMPDIR");
  return v.empty() ? std::string("/tmp") : strip_trailing_slash(v);
}

std::string app_data_dir() { return config_home() + "/Zelvan/Desktop/3.0"; }

std::string program_dir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  // readlink() writes no terminating null, so the length has to come from n.
  const std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}

int make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ENOENT;
  std::string cur;
  size_t pos = 0;
  // Each round takes a longer prefix: "/a/b" gives "/a", then "/a/b", where find() returns npos
  // and the loop ends.
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // mkdir() reports EEXIST for a plain file too, so success is decided here: the path must lead to
  // a folder, links followed.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace zv
