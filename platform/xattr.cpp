#include "platform/xattr.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zv {
namespace {

constexpr char kPrefix[] = "user.";
constexpr int kRaceRetries = 8;  // the value may grow between size query and read

std::string attr_name(const std::string& name) { return kPrefix + name; }

// Asks the size, then the value; a value that grew in between is asked
// again. get(buffer, size) answers as getxattr does (null: the size only).
template <class Get>
int read_sized(Get get, std::string* value) {
  for (int i = 0; i < kRaceRetries; ++i) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno;
    std::string buf(static_cast<size_t>(size), '\0');
    const ssize_t n = size == 0 ? 0 : get(buf.data(), buf.size());
    if (n < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    buf.resize(static_cast<size_t>(n));
    *value = std::move(buf);
    return 0;
  }
  return ERANGE;
}

}  // namespace

int xattr_get(const std::string& path, const std::string& name, std::string* value) {
  const std::string full = attr_name(name);
  return read_sized([&](char* buf, size_t size) { return getxattr(path.c_str(), full.c_str(), buf, size); }, value);
}

namespace {

// getxattrat (Linux 6.13), which the C library does not wrap yet.
#if defined(SYS_getxattrat)
constexpr long kGetxattrat = SYS_getxattrat;
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr long kGetxattrat = 464;
#else
constexpr long kGetxattrat = -1;
#endif
struct xattr_args_v0 {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
std::atomic<bool> g_at_missing{kGetxattrat < 0};

// The size of the value, or -1 with errno; value null asks only the size.
ssize_t get_at(int dirfd, const char* entry, const char* name, char* value, size_t size) {
  xattr_args_v0 args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
  return static_cast<ssize_t>(syscall(kGetxattrat, dirfd, entry, 0, name, &args, sizeof args));
}

}  // namespace

int xattr_get_at(int dirfd, const char* entry, const std::string& path, const std::string& name, std::string* value) {
  if (dirfd < 0 || entry == nullptr || g_at_missing.load(std::memory_order_relaxed)) return xattr_get(path, name, value);
  const std::string full = attr_name(name);
  const int rc =
      read_sized([&](char* buf, size_t size) { return get_at(dirfd, entry, full.c_str(), buf, size); }, value);
  if (rc == ENOSYS || rc == EPERM) {
    // Not on this kernel (or refused by a filter on system calls).
    g_at_missing.store(true);
    return xattr_get(path, name, value);
  }
  return rc;
}

int xattr_set(const std::string& path, const std::string& name, const std::string& value) {
  // setxattr() stores the whole value or fails; it never keeps part of it.
  if (setxattr(path.c_str(), attr_name(name).c_str(), value.data(), value.size(), 0) != 0) return errno;
  return 0;
}

int xattr_remove(const std::string& path, const std::string& name) {
  if (removexattr(path.c_str(), attr_name(name).c_str()) != 0) return errno;
  return 0;
}

int xattr_list(const std::string& path, std::vector<std::string>* names) {
  for (int i = 0; i < kRaceRetries; ++i) {
    ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno;
    std::string buf(static_cast<size_t>(size), '\0');
    ssize_t n = size == 0 ? 0 : listxattr(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    std::vector<std::string> out;
    const size_t plen = sizeof kPrefix - 1;
    for (size_t pos = 0; pos < static_cast<size_t>(n);) {
      size_t end = buf.find('\0', pos);
      if (end == std::string::npos || end > static_cast<size_t>(n)) end = static_cast<size_t>(n);
      std::string entry = buf.substr(pos, end - pos);
      if (entry.compare(0, plen, kPrefix) == 0) out.push_back(entry.substr(plen));
      pos = end + 1;
    }
    *names = std::move(out);
    return 0;
  }
  return ERANGE;
}

bool xattr_supported(const std::string& dir) {
  const std::string probe = attr_name("com.zelvan.probe");
  if (setxattr(dir.c_str(), probe.c_str(), "1", 1, 0) != 0) return false;
  removexattr(dir.c_str(), probe.c_str());
  return true;
}

}  // namespace zv
