// The down-sync task: endpoint, start-up waits, the pass loop and one pass.
#include "sync.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>

#include "account.h"
#include "config.h"
#include "download.h"
#include "download_prefetch.h"
#include "folderlist.h"
#include "fs_event2_db.h"
#include "ipc.h"
#include "http.h"
#include "log_line.h"
#include "messages.h"
#include "notify.h"
#include "platform/clock.h"
#include "postponed.h"
#include "pull.h"
#include "subscr.h"
#include "sync_internal.h"
#include "vfs_copies.h"

namespace {

using ull = unsigned long long;

constexpr int kOpenFailed = 14;  // SQLite's "unable to open"
constexpr uint64_t kCountingBaseMs = 100;
constexpr uint64_t kWorkingBaseMs = 1000;
constexpr uint64_t kErrorBaseMs = 5000;
constexpr uint64_t kPendingExtraMs = 300;
constexpr uint32_t kErrorSpreadMs = 6000;

down_sync_state g_state;
std::atomic<int> g_base_port{-1};
std::atomic<uint64_t> g_passes_done{0};
// The account's "/.zvd_st_*" files and the totals last written to them
// (down-sync thread).
std::string g_written_totals;

int32_t on_local_update(const char*, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SYNC: local update fired [%s].", args);
  ++pending_count;
  return 4;
}

int32_t on_remote_update(const char*, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SYNC: remote update fired [%s].", args);
  return 3;
}

int32_t on_sync_now(const char*, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SYNC: sync_now fired [%s] - FIXME, OBSOLETE", args);
  return 6;
}

int32_t on_stop(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("STOP: [%s] [%s]", cmd, args);
  return URPC_LEAVE;
}

std::vector<UrpcCommand> sync_table() {
  return {{"local_update", on_local_update},
          {"remote_update", on_remote_update},
          {"sync_now", on_sync_now},
          {"stop", on_stop},
          {"TIMEOUT", on_timeout},
          {nullptr, UrpcHandler()}};
}

void fill_endpoint(const Account& account) {
  UrpcEndpoint& ep = g_state.sync_endpoint;
  urpc_endpoint_fill(ep, FENDO_SYNC_IPC, account, sync_table());
  if (int base = g_base_port.load(); base >= 0) ep.base_port = base;
  // The receive time-out is a wait like any other: tests shorten it.
  ep.timeout_ms = static_cast<uint32_t>(zv::scaled_ms(ep.timeout_ms));
}

void open_endpoint(const Account& account) {
  if (g_state.sync_endpoint.socket == 0) fill_endpoint(account);
  init_event_socket(g_state.sync_endpoint);
}

uint32_t random_u32() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<uint32_t>(rng());
}

std::string disk_errors_text(int32_t errors) {
  std::string text = get_message(309);
  if (const size_t at = text.find("%i"); at != std::string::npos) text.replace(at, 2, std::to_string(errors));
  return text;
}

// Step 9 of a working pass: closes the list this pass opened and reports
// the drive's state.
void report_pass_end(const Account& a, bool announced) {
  if (!is_list_started()) return;
  if (announced) {
    NotifyListStop(a.server);
    Notify(a.server, "disk_stop", "");
  }
  touch_last_sync_tick();
  NotifyDisk(a.server, g_state.error_count != 0 ? disk_errors_text(g_state.error_count) : get_message(306));
  if (is_sync_paused()) NotifyDisk(a.server, get_message(307));
}

// What a pass's decisions read besides the time: the records, the ignored
// paths, the level and the last local change. The decisions that depend on
// the time alone only ever turn to doing nothing (a local edit growing old
// enough to be an edit), or are counted as work (a local delete waiting for
// its new place), so an equal key means an equal, empty pass.
std::string quiet_pass_key(const Account& a, db_env* db) {
  return std::to_string(db->serial) + " " + std::to_string(db_change_count(db)) + " " +
         std::to_string(ignore_list_generation(a)) + " " + std::to_string(a.api_level.load()) + " " +
         std::to_string(get_last_fs_event_time());
}

}  // namespace

down_sync_state& down_sync() { return g_state; }

uint64_t sync_sleep_ms(bool counting_pass, size_t postponed, int32_t* error_count, uint64_t pending, uint32_t rnd) {
  uint64_t base = counting_pass ? kCountingBaseMs : kWorkingBaseMs;
  if (postponed != 0) {
    *error_count = 0;
  } else if (*error_count != 0) {
    base = kErrorBaseMs;
  }
  const uint64_t errors = *error_count > 0 ? static_cast<uint64_t>(*error_count) : 0;
  const uint64_t delay = base + (rnd % kErrorSpreadMs + 1) * errors + (pending != 0 ? kPendingExtraMs : 0);
  return std::min(delay, SYNC_MAX_SLEEP_MS);
}

bool counting() {
  if (is_shutting_down()) {
    LOG_TRACE("SHUTDOWN (%llu)", ull(g_state.pass_counter));
    return true;
  }
  if (is_sync_paused()) {
    LOG_TRACE("PAUSE (%llu)", ull(g_state.pass_counter));
    return true;
  }
  return g_state.pass_counter % 2 == 0;
}

sync_pass_counts sync_last_counts() { return g_state.counts; }
uint64_t sync_passes_done() { return g_passes_done.load(); }
void set_sync_pass_counter(uint64_t value) { g_state.pass_counter = value; }
void set_sync_pass_start(uint64_t ms) { g_state.pass_start_ms = ms; }
void set_sync_endpoint_base(int base_port) { g_base_port.store(base_port); }

void SyncTaskFree() {
  LOG_TRACE("STF");
  g_state.db_path.clear();
  g_state.current_db = nullptr;
}

int SyncTaskTick(Account* account, const std::string& db_path) {
  Account& a = *account;
  down_sync_state& s = g_state;
  if (is_shutting_down()) return 1;
  if (a.upload_busy.load() != 0 || a.pull_busy.load() == 1) {
    if (a.upload_busy.load() != 0) {
      uint64_t none = 0;
      a.down_sync_waiting_since.compare_exchange_strong(none, zv::mono_ms());
    }
    // A busy tick does not take a pass's turn (the loop counts it back):
    // a working pass still follows the counting pass that noted what it
    // will fetch ahead.
    --s.pass_counter;
    return zv::wait_ms(SYNC_STEP_MS) ? 0 : 1;
  }
  a.down_sync_waiting_since.store(0);

  db_env* db = db_open(db_path, account, "SyncTaskTick");
  if (db == nullptr) {
    log_plain("Can't open DB, err=%i\n", kOpenFailed);
    return kOpenFailed;
  }
  s.current_db = db;
  cache_folder_list(a, db);

  bool announced = false;
  const bool working = !counting();
  dl_prefetcher* ahead = dl_prefetch_current();
  if (working) {
    announced = s.counts.downloads != 0;
    if (announced) {
      Notify(a.server, "disk_start", "");
      NotifyListStart(a.server, 0, s.counts.downloads, 0, s.counts.download_bytes);
    }
    s.pass_start_ms = now_ms();
    set_down_sync_pass_start(s.pass_start_ms);
  }
  s.counts = sync_pass_counts();
  s.error_count = 0;
  if (s.pass_counter % 2 == 0) pending_count = 0;

  s.records_unsettled = 0;
  get_api_level(a);
  // Read before the walk: a change made during it moves the key.
  const std::string key = quiet_pass_key(a, db);
  const uint64_t walk_ms = zv::mono_ms();
  const bool skip = !s.quiet_key.empty() && key == s.quiet_key && walk_ms - s.quiet_walk_ms < SYNC_FULL_WALK_MS;
  uint64_t rows = 0;
  if (skip) {
    LOG_TRACE("Nothing changed since pass %llu found nothing to do: no walk", ull(s.quiet_pass));
    s.counts = s.quiet_counts;
  } else {
    // A working pass commits the marks of placed files in batches.
    std::optional<db_batch_scope> batch;
    if (!counting()) batch.emplace(db);
    dl_listing_scope listings;
    if (ahead && working) ahead->begin_pass(s.db_path + ".db3");
    else if (ahead) ahead->collect_start();
    rows = db_for_each(
        db, DB_FILES, std::nullopt, 0,
        [account](db_env* env, int kind, uint64_t index, std::string_view path, std::string_view value) {
          return sync_iterator(env, kind, index, path, value, account);
        },
        nullptr);
    if (ahead && working) ahead->end_pass();
  }

  s.error_count = get_error_count();
  const uint64_t items = s.counts.downloads + s.counts.remote_deletes + s.counts.remote_renames;
  if (!skip) {
    const bool quiet = s.records_unsettled == 0 && items == 0 && pending_count.load() == 0 &&
                       s.counts.work_left == 0 && postponed_op_count() == 0 && !is_shutting_down();
    s.quiet_key = quiet ? key : std::string();
    s.quiet_counts = s.counts;
    s.quiet_walk_ms = walk_ms;
    s.quiet_pass = s.pass_counter;
  }
  if (s.error_count != 0)
    LOG_ERROR("errs: %i / total files: %llu (%llu)", s.error_count, ull(rows), ull(items));
  const uint64_t pending = pending_count.load();
  if (counting()) {
    const size_t postponed = postponed_op_count();
    if (items + pending + postponed != 0)
      LOG_TRACE("%llu items to sync, %llu+%llu postponed", ull(items), ull(pending), ull(postponed));
  } else {
    report_pass_end(a, announced);
  }
  if (announced) NotifyStop(a.server);

  db_checkpoint(db);
  s.current_db = nullptr;
  fflush(stdout);
  // Written when they change: a pass with nothing new writes no file.
  const std::string totals = account_path(a.server, a.login, "/.zvd_st_size") + " " +
                             std::to_string(s.counts.bytes_total) + " " + std::to_string(s.counts.files_total);
  if (totals != g_written_totals) {
    write_account_u64(a.server, a.login, "/.zvd_st_size", s.counts.bytes_total);
    write_account_u64(a.server, a.login, "/.zvd_st_files", s.counts.files_total);
    g_written_totals = totals;
  }

  int result = 0;
  const bool work = items != 0 || pending != 0 || s.counts.work_left != 0;
  const bool bound = s.sync_endpoint.port != 0;
  const bool counting_pass = counting();
  if (bound && (work || counting_pass)) {
    const uint64_t ms = sync_sleep_ms(counting_pass, postponed_op_count(), &s.error_count, pending, random_u32());
    if (!zv::wait_ms(ms)) result = 1;
  } else {
    const int64_t now = static_cast<int64_t>(now_sec());
    if (now - s.last_scan_request_s > SYNC_SCAN_REQUEST_GAP_S && !s.scan_requested) {
      send_to_endpoint(a.server, a.login, FENDO_ENUM_IPC, "scan_now", "");
      s.last_scan_request_s = now;
      s.scan_requested = true;
    }
    open_endpoint(a);
    if (static_cast<uint32_t>(s.pass_counter) != 0 && wait_for_event(s.sync_endpoint, account) == URPC_LEAVE)
      result = 1;
    if (s.pass_counter % 2 == 0) ++s.pass_counter;
  }
  if (result != 0) LOG_TRACE("rc=%i", result);
  g_passes_done.fetch_add(1);
  return result;
}

int SyncTask(Account* account) {
  Account& a = *account;
  down_sync_state& s = g_state;
  s.pass_counter = 0;
  // A download that fails waits alone (its back-off); the pass goes on.
  http_set_item_backoff(true);
  open_endpoint(a);

  // Start-up waits: each one cut by shutdown ends the task.
  bool stopped = false;
  LOG_TRACE("Waiting 5s");
  if (!zv::wait_ms(SYNC_START_WAIT_MS)) stopped = true;
  s.db_path = account_path(a.server, a.login, "/files.mdb");
  db_env* db = stopped ? nullptr : db_open(s.db_path, account, "SyncTask");
  const int open_error = stopped || db != nullptr ? 0 : kOpenFailed;
  uint64_t max_version = 0;
  if (db != nullptr) {
    uint64_t local_max = 0;
    max_version = get_max_snapshot_version(db, &local_max);
    for (uint64_t wait = SYNC_VERSION_FIRST_WAIT_MS; max_version == 0 && local_max == 0; wait += SYNC_STEP_MS) {
      LOG_TRACE("Unknown max snapshot version");
      if (!zv::wait_ms(wait)) {
        stopped = true;
        break;
      }
      max_version = get_max_snapshot_version(db, &local_max);
    }
  }
  LOG_TRACE("Max version=%llu", ull(max_version));
  while (!stopped && load_max_version(a.server, a.login, nullptr, nullptr, nullptr) == 0) {
    LOG_TRACE("Waiting for snapshot pull");
    if (!zv::wait_ms(SYNC_STEP_MS)) stopped = true;
  }

  // Transfers on several connections: fetchers ahead of the pass, owned
  // by this task and joined before it ends.
  std::optional<dl_prefetcher> ahead;
  const int connections = dl_connections_setting();
  if (!stopped && a.mode == 0 && connections > 1) {
    ahead.emplace(a, connections - 1);
    dl_prefetch_set_current(&*ahead);
  }

  LOG_TRACE("Starting sync loop");
  int result = open_error != 0 ? open_error : (stopped ? 1 : 0);
  uint64_t busy_since = 0;  // (monotonic) since when the folder has not been quiet
  int anyway = 0;           // passes left to run although it is not (a counting and a working one)
  while (result == 0) {
    const uint64_t now = now_ms();
    const uint64_t last = get_last_fs_event_time();
    const bool paused = read_sync_pause();
    if (!paused && now - last <= SYNC_QUIET_MS) {
      if (busy_since == 0) busy_since = zv::mono_ms();
    } else {
      busy_since = 0;
    }
    const bool waited_enough = busy_since != 0 && zv::mono_ms() - busy_since >= zv::scaled_ms(SYNC_QUIET_MAX_WAIT_MS);
    if (waited_enough) {
      LOG_TRACE("The folder has not been quiet for %llu ms: a pass runs anyway", ull(zv::mono_ms() - busy_since));
      busy_since = 0;
      anyway = 2;
    }
    if (paused) anyway = 0;
    if (paused || (anyway == 0 && now - last <= SYNC_QUIET_MS)) {
      // Not waiting for the up-sync here: its changes need not make way.
      account->down_sync_waiting_since.store(0);
      s.error_count = 0;
      if (!zv::wait_ms(SYNC_STEP_MS)) result = 1;
      s.pass_counter = (s.pass_counter | 1) + 1;
      continue;
    }
    const uint64_t passes = g_passes_done.load();
    result = SyncTaskTick(account, s.db_path);
    if (anyway > 0 && g_passes_done.load() != passes) --anyway;
    ++s.pass_counter;
  }
  LOG_TRACE("Sync loop exit");
  dl_prefetch_set_current(nullptr);
  ahead.reset();
  LOG_TRACE("SyncTask (1): exit code %i", result);
  if (s.sync_endpoint.socket != 0) urpc_close(s.sync_endpoint);
  zv::wait_ms(SYNC_EXIT_WAIT_MS);
  s.db_path.clear();
  return 0;
}
