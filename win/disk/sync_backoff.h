// sync_backoff: the wait of one item after a failure that may pass (no
// reply, the portal's 5xx or 429, a folder that could not be made because
// of them). Such a failure never finishes the item's work: it stays
// pending and is tried again after a wait of its own, doubling from
// SYNC_BACKOFF_FIRST_MS up to SYNC_BACKOFF_MAX_MS, while every other item
// goes on. A success forgets the item; a new change of it (another change
// key: the local file's stamp, the portal's version) ends the wait at once.
//
// Threads: any; one mutex per table.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

constexpr uint64_t SYNC_BACKOFF_FIRST_MS = 3000;
constexpr uint64_t SYNC_BACKOFF_MAX_MS = 3600000;

class item_backoff {
 public:
  // True while the item waits (left_ms: the rest). An item whose change key
  // is not the one of its last failure is forgotten and does not wait.
  bool waiting(const std::string& item, const std::string& change_key, uint64_t* left_ms = nullptr);
  // One more failure: the wait before the next try (scaled), which doubles
  // with each failure of the same change key.
  uint64_t failed(const std::string& item, const std::string& change_key);
  void succeeded(const std::string& item);
  // The failures in a row of the item (0: none).
  uint32_t failures(const std::string& item);
  void clear();

 private:
  struct entry {
    std::string change_key;
    uint32_t failures = 0;
    uint64_t next_try_ms = 0;  // monotonic
  };
  std::mutex mutex_;
  std::map<std::string, entry> items_;
};

// The wait after the n-th failure in a row (n from 1), before scaling.
uint64_t sync_backoff_wait_ms(uint32_t failures);

// Results of a transfer that may pass: no reply or a transport failure
// (libcurl's codes), the portal's 5xx and 429, a reply not accepted after
// its retries (11), no connection handle (-1).
bool transfer_failure_may_pass(int result);
