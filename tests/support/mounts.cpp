/*
 * Answers questions about mounts by reading the kernel's mount table afresh on each call; the
 * waiting function polls that lookup.
 */
#include "support/mounts.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zvtest {

bool fuse_usable() { return access("/dev/fuse", R_OK | W_OK) == 0; }

std::string mount_type_at(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mp, word;
    f >> id >> parent >> dev >> root >> mp;
    if (mp != point) continue;
    // The number of optional words before "-" varies. In "36 35 0:45 / /mnt rw shared:1 - ext4
    // ..." the type is ext4.
    while (f >> word && word != "-") {
    }
    f >> found;  // later lines are mounted on top of earlier ones
  }
  return found;
}

bool wait_mount_type(const std::string& point, const std::string& type, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Checked before the clock, so even a zero deadline gets one look.
    if (mount_type_at(point) == type) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zvtest
