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
  // Records of this pass that needed more than a look (a download, a
  // delete either way, a rename) or were not looked at (a pause): a pass
  // with none found nothing to do.
  uint64_t records_unsettled = 0;
  // What the last pass that found nothing to do read (empty: none), its
  // totals and when it walked: while nothing it read changes, the walk
  // would find nothing again.
  std::string quiet_key;
  sync_pass_counts quiet_counts;
  uint64_t quiet_walk_ms = 0;
  uint64_t quiet_pass = 0;
};

down_sync_state& down_sync();
