/*
 * Keeps an in-memory table of failing items, each with its change key, failure count and next try
 * time. A failure lengthens the item's wait, a check reads it, and success or a new change key
 * drops the count.
 */
#include "sync_backoff.h"

#include <algorithm>

#include "platform/clock.h"

uint64_t sync_backoff_wait_ms(uint32_t failures) {
  // Failure 1 gives 3000 ms, failure 2 gives 6000, failure 11 gives 3072000; from 12 on the
  // maximum applies. The limit of 30 keeps the shift within 64 bits.
  const uint32_t doublings = std::min<uint32_t>(failures > 0 ? failures - 1 : 0, 30);
  return std::min<uint64_t>(SYNC_BACKOFF_FIRST_MS << doublings, SYNC_BACKOFF_MAX_MS);
}

// Other results, such as 0 or 404, give false.
bool transfer_failure_may_pass(int result) {
  if (result == -1 || result == 11 || result == 429) return true;
  if (result >= 500 && result < 600) return true;
  // libcurl's codes: the network, a time-out, an empty reply, an abort.
  return result > 0 && result < 100;
}

bool item_backoff::waiting(const std::string& item, const std::string& change_key, uint64_t* left_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = items_.find(item);
  if (it == items_.end()) return false;
  if (it->second.change_key != change_key) {
    items_.erase(it);  // changed since: tried at once
    return false;
  }
  const uint64_t now = zv::mono_ms();
  // The entry outlives its wait, so another failure with the same key goes on doubling.
  if (now >= it->second.next_try_ms) return false;
  if (left_ms) *left_ms = it->second.next_try_ms - now;
  return true;
}

uint64_t item_backoff::failed(const std::string& item, const std::string& change_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entry& e = items_[item];
  // A changed key restarts the count, making this failure the first.
  if (e.change_key != change_key) e = entry{change_key, 0, 0};
  ++e.failures;
  const uint64_t wait = zv::scaled_ms(sync_backoff_wait_ms(e.failures));
  e.next_try_ms = zv::mono_ms() + wait;
  return wait;
}

void item_backoff::succeeded(const std::string& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.erase(item);
}

uint32_t item_backoff::failures(const std::string& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = items_.find(item);
  return it == items_.end() ? 0 : it->second.failures;
}

void item_backoff::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.clear();
}
