// The down-sync's pass state, shared by the modules of the down-sync (the
// pass loop, the per-item decisions, the local renames). Touched by the
// down-sync thread only.
#pragma once
#include <cstdint>
#include <string>

#include "ipc.h"
#include "sdb.h"
#include "sync.h"

struct down_sync_state {
  uint64_t pass_counter = 0;  // even = counting pass
  UrpcEndpoint sync_endpoint;
  int64_t last_scan_request_s = 0;
  bool scan_requested = false;
  sync_pass_counts counts;
  uint64_t pass_start_ms = 0;
  int32_t error_count = 0;
  std::string db_path;
  db_env* current_db = nullptr;
};

down_sync_state& down_sync();
