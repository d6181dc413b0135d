/*
 * Keeps the clipboard text in a file. Writing fills a temporary file in the same folder and
 * renames it over the old one, so a reader finds the old text or the new, never a half-written
 * one.
 */
#include "platform/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/paths.h"

namespace zv {

std::string clipboard_file() { return app_data_dir() + "/clipboard.txt"; }

int clipboard_set_text(const std::string& text) {
  std::string dir = app_data_dir();
  if (int err = make_dirs(dir, 0700)) return err;
  std::string path = clipboard_file();
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Closing can still report a failed write; the rename is then skipped and the old text stays.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int err = errno;
    unlink(tmp.c_str());
    return err;
  }
  return 0;
}

std::string clipboard_get_text() {
  std::string out;
  FILE* f = std::fopen(clipboard_file().c_str(), "rbe");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace zv
