#include "process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utf8proc.h>
#include <vector>

#include "encoding.h"
#include "log_line.h"
#include "md5.h"
#include "platform/paths.h"

namespace {

constexpr int kEnumDepth = 1000;
// Seven days and one millisecond, in 100-ns units.
constexpr uint64_t kLogMaxAge = 6048000009999ULL;
// Longest base name kept in a preview file name, in UTF-16 units (exclusive).
constexpr size_t kMaxBaseUnits = 160;
constexpr size_t kMaxFileName = 255;

uint64_t to_100ns(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Per user, never a shared name under /tmp.
std::string cache_root_dir() { return zv::cache_home() + "/zv_disk_cache"; }

struct DirEntry {
  std::string name;
  bool is_dir;  // a real folder, not a link to one
};

// A folder of the walk, open while its entries are reported.
struct held_folder {
  const std::string& path;
  bool nofollow;
  int fd = -1;
  int get() {
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    return fd;
  }
  void let_go() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~held_folder() { let_go(); }
};

// Reads a whole folder, so that nothing of it stays open while the walk goes
// deeper (the folder's own descriptor stays with `held`). `nofollow` refuses
// a folder that is itself a link.
bool read_dir(held_folder& held, std::vector<DirEntry>& out, int& err) {
  const int fd = held.get();
  if (fd < 0) {
    err = errno;
    return false;
  }
  const int list_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (!d) {
    err = errno;
    if (list_fd >= 0) close(list_fd);
    return false;
  }
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({e->d_name, is_dir});
  }
  closedir(d);
  // In name order rather than the directory's hash order: a scan queues a
  // row per item, and rows in path order land on the same few pages of the
  // queue's path index instead of on a different page each.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool walk(const std::string& folder, bool nofollow, const enum_entry_callback& on_file,
          const enum_entry_callback& on_folder, int budget) {
  if (budget < 0) return true;
  std::vector<DirEntry> entries;
  int err = 0;
  held_folder held{folder, nofollow};
  if (!read_dir(held, entries, err)) {
    log_plain("Enum directory failed, err=%i, dir=%s\r\n", err, folder.c_str());
    return false;
  }
  for (const DirEntry& e : entries) {
    const std::string child = folder + "/" + e.name;
    if (e.is_dir) {
      held.let_go();
      walk(child, true, on_file, on_folder, budget - 1);
      if (on_folder) on_folder(enum_entry{child, e.name.c_str(), &held});
    } else if (on_file) {
      on_file(enum_entry{child, e.name.c_str(), &held});
    }
    // Standard output goes out with the log's own flush (within 100 ms): a
    // flush per entry was a write per item of a scan.
  }
  return true;
}

}  // namespace

std::string get_config_dir() { return zv::app_data_dir(); }

std::string utf8_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    if (n <= 0 || cp < 0) {
      out += static_cast<char>(*p);  // not UTF-8: keep the byte
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return out;
}

std::string get_cache_root() {
  const std::string root = cache_root_dir();
  if (zv::make_dirs(root, 0700) != 0) return std::string();
  return root + "/";
}

std::string get_cache_file_path(std::string_view path, std::string_view server, std::string_view login,
                                std::string_view version) {
  const std::string root = get_cache_root();
  if (root.empty()) return root;
  std::string rel(path);
  for (char& c : rel)
    if (c == '/') c = '\\';
  if (!rel.empty() && rel[0] == '\\') rel.erase(0, 1);
  if (rel.empty()) return root;

  const size_t slash = rel.rfind('\\');
  const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  size_t base_units = base.size();

  zv::MD5_CTX ctx;
  zv::MD5_Init(&ctx);
  zv::MD5_Update(&ctx, server.data(), server.size());
  zv::MD5_Update(&ctx, login.data(), login.size());
  if (const auto wide = utf8_to_wide(rel)) {
    std::string le;
    le.reserve(wide->size() * 2);
    for (char16_t u : *wide) {
      le += static_cast<char>(u & 0xFF);
      le += static_cast<char>(u >> 8);
    }
    zv::MD5_Update(&ctx, le.data(), le.size());
    base_units = utf8_to_wide(base)->size();
  } else {
    // Not UTF-8 (possible on Linux): the name's own bytes keep it distinct.
    zv::MD5_Update(&ctx, rel.data(), rel.size());
  }
  if (!version.empty()) zv::MD5_Update(&ctx, version.data(), version.size());
  uint8_t digest[16];
  zv::MD5_Final(digest, &ctx);

  std::string name = "_" + md5_hex_digest(digest) + "_";
  if (base_units < kMaxBaseUnits && name.size() + base.size() <= kMaxFileName) name += base;
  return root + name;
}

bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

int get_vfs_cache_dir(std::string& dir, std::string_view host, std::string_view login) {
  if (!dir.empty()) return 0;
  if (!plain_name(host) || !plain_name(login)) return EINVAL;
  const std::string folder = cache_root_dir() + "/" + std::string(login) + "@" + std::string(host);
  if (const int err = zv::make_dirs(folder, 0700)) return err;  // the root too
  dir = folder;
  return 0;
}

int enum_entry::dirfd() const { return static_cast<held_folder*>(folder)->get(); }

bool enum_directory(const std::string& folder, const enum_callback& on_file, const enum_callback& on_folder) {
  return enum_directory_depth(folder, on_file, on_folder, kEnumDepth);
}

bool enum_directory_depth(const std::string& folder, const enum_callback& on_file, const enum_callback& on_folder,
                          int budget) {
  // The folder itself may be a link (a synchronised folder placed
  // elsewhere); nothing below it is followed.
  const auto by_path = [](const enum_callback& cb) {
    return cb ? enum_entry_callback([&cb](const enum_entry& e) { cb(e.path); }) : enum_entry_callback();
  };
  return walk(folder, false, by_path(on_file), by_path(on_folder), budget);
}

bool enum_directory_at(const std::string& folder, const enum_entry_callback& on_file,
                       const enum_entry_callback& on_folder) {
  return walk(folder, false, on_file, on_folder, kEnumDepth);
}

void delete_old_logs(const std::string& folder) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  delete_old_logs_at(folder, to_100ns(now));
}

void delete_old_logs_at(const std::string& folder, uint64_t now_100ns) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() >= 10 && name.substr(0, 6) == "fendo_" && name.substr(name.size() - 4) == ".log")
      names.emplace_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t written = to_100ns(st.st_mtim);
    // A file dated in the future (clock change) is young, not ancient.
    const uint64_t age = now_100ns > written ? now_100ns - written : 0;
    if (age <= kLogMaxAge) continue;
    log_plain("Delete old log: (%llu) %s -", static_cast<unsigned long long>(age / 10000), name.c_str());
    const int result = unlink(path.c_str()) == 0 ? 0 : errno;
    log_plain(" %i\n", result);
  }
}

std::string get_os_version() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return std::string("Linux ") + u.release;
}
