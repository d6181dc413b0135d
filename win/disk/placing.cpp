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
uint64_t g_last_prune_ms = 0;

std::string key_of(const std::string& temp, const std::string& target) { return temp + '\n' + target; }

void prune_locked(uint64_t now) {
  if (now - g_last_prune_ms < 1000) return;
  g_last_prune_ms = now;
  for (auto it = g_entries.begin(); it != g_entries.end();) {
    if (it->second.done_ms != 0 && now - it->second.done_ms >= PLACING_KEEP_MS) it = g_entries.erase(it);
    else ++it;
  }
}

void drop_one_locked(std::unordered_map<std::string, entry>::iterator it) {
  if (--it->second.count <= 0) g_entries.erase(it);
}

}  // namespace

void placing_begin(const std::string& temp, const std::string& target) {
  std::lock_guard<std::mutex> lk(g_mutex);
  prune_locked(zv::mono_ms());
  entry& e = g_entries[key_of(temp, target)];
  e.done_ms = 0;
  ++e.count;
}

void placing_abandon(const std::string& temp, const std::string& target) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_entries.find(key_of(temp, target));
  if (it != g_entries.end()) drop_one_locked(it);
}

void placing_done(const std::string& temp, const std::string& target) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_entries.find(key_of(temp, target));
  if (it != g_entries.end()) it->second.done_ms = zv::mono_ms();
}

bool placing_take_own_move(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lk(g_mutex);
  prune_locked(zv::mono_ms());
  const auto it = g_entries.find(key_of(from, to));
  if (it == g_entries.end()) return false;
  drop_one_locked(it);
  return true;
}

size_t placing_entries() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_entries.size();
}
