#include "platform/trash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs_ops.h"
#include "platform/paths.h"

namespace zv {
namespace {

constexpr int kMaxNameAttempts = 10000;
constexpr char kInfoSuffix[] = ".trashinfo";
// Room for ".trashinfo" and a ".NNNNN" collision suffix within NAME_MAX.
constexpr size_t kMaxTrashName = NAME_MAX - (sizeof kInfoSuffix - 1) - 6;

std::string parent_of(const std::string& p) {
  size_t cut = p.rfind('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return p.substr(0, cut);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Device of the path or, when it does not exist yet, of its nearest
// existing ancestor.
int device_of_nearest(std::string p, dev_t* dev) {
  for (;;) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) {
      *dev = st.st_dev;
      return 0;
    }
    if (errno != ENOENT || p == "/" || p == ".") return errno;
    p = parent_of(p);
  }
}

// A trash folder must be a real folder of ours, never a link to elsewhere.
int ensure_private_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != geteuid()) return EACCES;
  return 0;
}

int prepare_trash(const std::string& trash, bool home) {
  if (home) {
    if (int e = make_dirs(parent_of(trash), 0700)) return e;
  }
  for (const std::string& d : {trash, trash + "/files", trash + "/info"})
    if (int e = ensure_private_dir(d)) return e;
  return 0;
}

// Cuts a long name at a UTF-8 character boundary; the full name stays in
// the info file's Path= line.
std::string trash_base_name(const std::string& base) {
  if (base.size() <= kMaxTrashName) return base;
  size_t cut = kMaxTrashName;
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  return base.substr(0, cut);
}

std::string deletion_date() {
  time_t t = time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  return buf;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

bool lexists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string home_trash_dir() { return data_home() + "/Trash"; }

std::string trash_url_encode(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string volume_top_dir(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::string();
  std::string cur = real;
  std::free(real);
  struct stat st {};
  if (stat(cur.c_str(), &st) != 0) return std::string();
  const dev_t dev = st.st_dev;
  while (cur != "/") {
    std::string up = parent_of(cur);
    if (stat(up.c_str(), &st) != 0 || st.st_dev != dev) return cur;
    cur = up;
  }
  return cur;
}

int trash_item(const std::string& path_in, std::string* trashed_as) {
  std::string path = path_in;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return EINVAL;
  struct stat item {};
  if (lstat(path.c_str(), &item) != 0) return errno;

  // The item's own name in its real parent folder (the item itself is not
  // resolved: a link is trashed as a link).
  const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") return EINVAL;
  char* real_parent = realpath(parent_of(path).c_str(), nullptr);
  if (!real_parent) return errno;
  const std::string parent = real_parent;
  std::free(real_parent);
  const std::string abs = join(parent, base);

  // Home trash when the item is on its volume, else the volume's own trash.
  std::string trash = home_trash_dir();
  std::string info_path_value = abs;
  dev_t home_dev = 0;
  const bool home = device_of_nearest(trash, &home_dev) == 0 && home_dev == item.st_dev;
  if (!home) {
    std::string top = volume_top_dir(parent);
    if (top.empty()) return errno ? errno : EIO;
    trash = join(top, ".Trash-" + std::to_string(geteuid()));
    info_path_value = top == "/" ? abs.substr(1) : abs.substr(top.size() + 1);
  }
  if (int e = prepare_trash(trash, home)) return e;
  if (abs == trash || abs.compare(0, trash.size() + 1, trash + "/") == 0) return EINVAL;  // inside the trash

  const std::string stem = trash_base_name(base);
  const std::string content =
      "[Trash Info]\nPath=" + trash_url_encode(info_path_value) + "\nDeletionDate=" + deletion_date() + "\n";
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string name = n == 1 ? stem : stem + "." + std::to_string(n);
    const std::string info = trash + "/info/" + name + kInfoSuffix;
    const std::string dest = trash + "/files/" + name;
    int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    if (lexists(dest)) {  // an item without its info file: keep it, take another name
      close(fd);
      unlink(info.c_str());
      continue;
    }
    bool ok = write_all(fd, content);
    int err = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok) {
      if (int e = rename_noreplace(abs.c_str(), dest.c_str())) {
        ok = false;
        err = e;
      }
    }
    if (!ok && err == EEXIST) {  // the name was taken meanwhile: next one
      unlink(info.c_str());
      continue;
    }
    if (!ok) {
      unlink(info.c_str());
      return err ? err : EIO;
    }
    if (trashed_as) *trashed_as = dest;
    return 0;
  }
  return EEXIST;
}

}  // namespace zv
