// The locks of the drive's transfers: a lock per path (with the folders
// above and the items below it), and the slots that bound the downloads
// running at once.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "zv_vfs.h"

namespace {

// Serialises work on related paths and bounds concurrent downloads, both by objects that acquire
// in the constructor and release in the destructor. A path lock waits on g_released until no other
// thread's entry in g_held conflicts, then records its paths under the same g_mutex. Entries are
// found again by thread id, so a lock must be destroyed on the thread that made it. Download slots
// use their own mutex and counter.
struct holder {
  std::thread::id thread;
  int count = 0;
};

std::mutex g_mutex;
std::condition_variable g_released;
std::multimap<std::string, holder> g_held;  // path -> its holder (one per thread)

bool related(const std::string& a, const std::string& b) {
  if (a == b || a == "/" || b == "/") return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  // The slash test keeps siblings apart: "/a/b" is a prefix of "/a/bc", but index 4 there is 'c',
  // so they don't conflict; "/a/b/c" has '/' at that index and does.
  return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '/';
}

// Under g_mutex: another thread holds a path related to one of these.
bool blocked(const std::vector<std::string>& paths) {
  const std::thread::id me = std::this_thread::get_id();
  for (const auto& [path, h] : g_held) {
    // A thread never waits for itself, so it may lock an item below a folder it already holds.
    if (h.thread == me) continue;
    for (const std::string& p : paths)
      if (related(path, p)) return true;
  }
  return false;
}

// Under g_mutex.
void take(const std::vector<std::string>& paths) {
  const std::thread::id me = std::this_thread::get_id();
  for (const std::string& p : paths) {
    bool found = false;
    auto range = g_held.equal_range(p);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.thread == me) {
        ++it->second.count;
        found = true;
      }
    if (!found) g_held.emplace(p, holder{me, 1});
  }
}

std::mutex g_slot_mutex;
std::condition_variable g_slot_free;
int g_slots_used = 0;

}  // namespace

vfs_path_lock::vfs_path_lock(const std::string& path) : paths_{path} {
  std::unique_lock<std::mutex> lk(g_mutex);
  g_released.wait(lk, [&] { return !blocked(paths_); });
  take(paths_);
  held_ = true;
}

vfs_path_lock::vfs_path_lock(const std::string& a, const std::string& b) : paths_{a, b} {
  std::unique_lock<std::mutex> lk(g_mutex);
  // Both paths are checked and taken in one step, so this constructor never holds one while
  // waiting for the other.
  g_released.wait(lk, [&] { return !blocked(paths_); });
  take(paths_);
  held_ = true;
}

vfs_path_lock::vfs_path_lock(const std::string& path, try_tag) : paths_{path} {
  std::lock_guard<std::mutex> lk(g_mutex);
  if (blocked(paths_)) return;
  take(paths_);
  held_ = true;
}

vfs_path_lock::~vfs_path_lock() {
  if (!held_) return;
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    const std::thread::id me = std::this_thread::get_id();
    // Mirrors take(): two equal paths raised the count to 2, and this loop lowers it twice.
    for (const std::string& p : paths_) {
      auto range = g_held.equal_range(p);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second.thread == me) {
          if (--it->second.count == 0) g_held.erase(it);
          break;
        }
    }
  }
  // Waiters want different paths, so waking just one could pick a thread that is still blocked.
  g_released.notify_all();
}

vfs_download_slot::vfs_download_slot() {
  std::unique_lock<std::mutex> lk(g_slot_mutex);
  g_slot_free.wait(lk, [] { return g_slots_used < VFS_DOWNLOAD_SLOTS; });
  ++g_slots_used;
}

vfs_download_slot::~vfs_download_slot() {
  {
    std::lock_guard<std::mutex> lk(g_slot_mutex);
    --g_slots_used;
  }
  g_slot_free.notify_one();
}
