/*
 * Wraps POSIX links and extended attributes in calls that report errors in two styles: the link
 * functions hand out Win32 codes, while the attribute functions return -1 with errno set once
 * their arguments pass the check. getxattr goes through getxattr_at with dirfd -1, so both share
 * one lookup order and one size limit. No state is kept here between calls.
 */
#include "file_win_links.h"

#include <cerrno>
#include <unistd.h>

#include "file_win.h"
#include "log_line.h"
#include "platform/socket_startup.h"
#include "platform/win_errors.h"
#include "platform/xattr.h"

int utf8_symlink(const char* target, const char* link) {
  if (!target || !link) {
    LOG_ERROR("unknown exception");
    return 1;
  }
  if (symlink(target, link) == 0) return 0;
  if (errno == EEXIST) return zv::ERROR_ALREADY_EXISTS;
  const int err = zv::win_error_from_errno(errno);
  LOG_ERROR("err=%i", err);
  return err;
}

std::string utf8_readlink(const char* path, int* kind, int* err) {
  if (kind) *kind = 0;
  if (err) *err = 0;
  if (!path) {
    if (err) *err = zv::ERROR_INVALID_PARAMETER;
    return std::string();
  }
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(path, buf.data(), buf.size());
    if (n < 0) {
      if (err) *err = errno == EINVAL ? zv::ERROR_NOT_A_REPARSE_POINT : zv::win_error_from_errno(errno);
      return std::string();
    }
    // A full buffer cannot be told from a cut target, so only a shorter result is accepted: a
    // 256-byte target fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);  // the target may have been cut: read again
  }
  if (kind) *kind = LINK_KIND_SYMLINK;
  return buf;
}

int setxattr(const char* path, const char* name, const std::string& value) {
  if (!path || !name) {
    log_plain("MBTWC8 error=%i\n", zv::ERROR_INVALID_PARAMETER);
    return zv::ERROR_INVALID_PARAMETER;
  }
  if (int e = zv::xattr_set(path, name, value)) {
    errno = e;
    return -1;
  }
  return 0;
}

int getxattr(const char* path, const char* name, std::string* out, size_t max) {
  return getxattr_at(-1, nullptr, path, name, out, max);
}

int getxattr_at(int dirfd, const char* entry, const char* path, const char* name, std::string* out, size_t max) {
  if (!path || !name || !out) {
    errno = EINVAL;
    return -1;
  }
  std::string value;
  int e = zv::xattr_get_at(dirfd, entry, path, name, &value);
  // ENOENT alone moves on to the next lookup: entry, then path, then the NFD path. Another error
  // ends the search, and a failed NFD read leaves ENOENT as the answer.
  if (e == ENOENT && dirfd >= 0) e = zv::xattr_get(path, name, &value);
  if (e == ENOENT) {
    const std::string nfd = utf8_normalize_nfd(path);
    if (nfd != path && zv::xattr_get(nfd, name, &value) == 0) e = 0;
  }
  if (e) {
    errno = e;
    return -1;
  }
  if (value.size() > max) value.resize(max);
  *out = std::move(value);
  return static_cast<int>(out->size());
}

int wsa_init() { return zv::socket_startup(); }
