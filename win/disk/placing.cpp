/*
 * Holds a mutex-guarded, in-memory register of renames and folder creations under way or just
 * done, against which the watcher's take calls match notices. One map counts the notices still
 * expected, by temp and target or, for a folder, by an empty temp and its path; the other keeps a
 * placed file's stamp by target. A file goes through begin, the rename, then done or abandon,
 * while a folder has no done step. Old rows leave during later begin and take calls, as no timer
 * runs.
 */
#include "placing.h"

#include <mutex>
#include <unordered_map>

#include "platform/clock.h"

namespace {

struct entry {
  uint64_t done_ms = 0;  // 0 while placing
  int count = 0;         // placings of the same pair not yet seen
};

std::mutex g_mutex;
std::unordered_map<std::string, entry> g_entries;  // key: temp "\n" target
struct placed_entry {
  zv::file_stamp stamp;
  uint64_t done_ms = 0;
};
std::unordered_map<std::string, placed_entry> g_placed;  // key: target
uint64_t g_last_prune_ms = 0;

std::string key_of(const std::string& temp, const std::string& target) { return temp + '\n' + target; }

void prune_locked(uint64_t now) {
  // The maps are walked at most once a second, so a row can outlast PLACING_KEEP_MS: done at 5000,
  // it survives a walk at 34500, a call at 35200 walks nothing, and one at 35500 drops it.
  if (now - g_last_prune_ms < 1000) return;
  g_last_prune_ms = now;
  for (auto it = g_entries.begin(); it != g_entries.end();) {
    // A zero done_ms means the rename may still be running, however long it takes, so such a row
    // never expires.
    if (it->second.done_ms != 0 && now - it->second.done_ms >= PLACING_KEEP_MS) it = g_entries.erase(it);
    else ++it;
  }
  for (auto it = g_placed.begin(); it != g_placed.end();) {
    if (now - it->second.done_ms >= PLACING_KEEP_MS) it = g_placed.erase(it);
    else ++it;
  }
}

// Takes one expected notice off; after two begins of a pair the first call leaves count 1. The
// iterator may be invalid afterwards.
void drop_one_locked(std::unordered_map<std::string, entry>::iterator it) {
  if (--it->second.count <= 0) g_entries.erase(it);
}

}  // namespace

void placing_begin(const std::string& temp, const std::string& target) {
  std::lock_guard<std::mutex> lk(g_mutex);
  prune_locked(zv::mono_ms());
  entry& e = g_entries[key_of(temp, target)];
  // A repeated pair counts as under way again, which also shields its earlier unseen notices from
  // pruning.
  e.done_ms = 0;
  ++e.count;
}

void placing_abandon(const std::string& temp, const std::string& target) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_entries.find(key_of(temp, target));
  if (it != g_entries.end()) drop_one_locked(it);
}

void placing_done(const std::string& temp, const std::string& target, const zv::file_stamp* placed) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const uint64_t now = zv::mono_ms();
  const auto it = g_entries.find(key_of(temp, target));
  // The watcher may have taken the entry already; it is not made again, since no further notice
  // would claim it.
  if (it != g_entries.end()) it->second.done_ms = now;
  if (placed && placed->kind == zv::file_stamp::file) g_placed[target] = placed_entry{*placed, now};
  else g_placed.erase(target);
}

bool placing_take_own_move(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lk(g_mutex);
  prune_locked(zv::mono_ms());
  const auto it = g_entries.find(key_of(from, to));
  if (it == g_entries.end()) return false;
  drop_one_locked(it);
  // Its own notice was seen: the folder was watched, no listing names it.
  g_placed.erase(to);
  return true;
}

bool placing_take_own_listing(const std::string& target, const zv::file_stamp& now) {
  std::lock_guard<std::mutex> lk(g_mutex);
  prune_locked(zv::mono_ms());
  const auto it = g_placed.find(target);
  if (it == g_placed.end()) return false;
  // The stamp goes whether or not it matches, so one placing answers one listing.
  const bool same = it->second.stamp == now;
  g_placed.erase(it);
  return same;
}

namespace {
thread_local bool t_dirs_scope = false;
// A folder's key: no temporary file has an empty name.
std::string dir_key(const std::string& dir) { return key_of(std::string(), dir); }
}  // namespace

// The previous flag is kept so that an inner scope's end leaves an outer one active.
placing_dirs_scope::placing_dirs_scope() : outer_(t_dirs_scope) { t_dirs_scope = true; }
placing_dirs_scope::~placing_dirs_scope() { t_dirs_scope = outer_; }

bool placing_dirs_active() { return t_dirs_scope; }

void placing_dir_begin(const std::string& dir) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const uint64_t now = zv::mono_ms();
  prune_locked(now);
  entry& e = g_entries[dir_key(dir)];
  // The keep time starts at registration, since nothing reports a folder as done.
  e.done_ms = now;
  ++e.count;
}

void placing_dir_abandon(const std::string& dir) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_entries.find(dir_key(dir));
  if (it != g_entries.end()) drop_one_locked(it);
}

bool placing_take_own_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(g_mutex);
  prune_locked(zv::mono_ms());
  const auto it = g_entries.find(dir_key(dir));
  if (it == g_entries.end()) return false;
  drop_one_locked(it);
  return true;
}

size_t placing_entries() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_entries.size() + g_placed.size();
}
