// The up-sync task: start-up waits, the endpoint fendo_sync_up_ipc and the
// pass loop over the queued rows.
#include "sync_up.h"

#include <atomic>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "crash_guard.h"
#include "file_info_db.h"
#include "ipc.h"
#include "log_line.h"
#include "notify.h"
#include "platform/clock.h"
#include "pull.h"

namespace {

using ull = unsigned long long;

constexpr int32_t kLocalUpdate = 4;
constexpr int32_t kRemoteUpdate = 3;
constexpr int32_t kSyncNow = 6;

// Up-sync thread only.
struct up_state {
  std::string db_path;
  uint64_t pass_counter = 0;
  UrpcEndpoint endpoint;
};
up_state g_up;
std::atomic<int> g_base_port{-1};

int32_t on_local_update(const char*, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SYNC_UP: local update fired [%s].", args);
  return kLocalUpdate;
}

int32_t on_remote_update(const char*, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SYNC_UP: remote update fired [%s].", args);
  return kRemoteUpdate;
}

int32_t on_sync_now(const char*, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SYNC_UP: sync_now fired [%s] - FIXME, OBSOLETE", args);
  return kSyncNow;
}

int32_t on_stop(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("STOP: [%s] [%s]", cmd, args);
  return URPC_LEAVE;
}

void open_endpoint(const Account& account) {
  UrpcEndpoint& ep = g_up.endpoint;
  if (ep.socket == 0 && ep.name.empty()) {
    urpc_endpoint_fill(ep, FENDO_SYNC_UP_IPC, account,
                       {{"local_update", on_local_update},
                        {"remote_update", on_remote_update},
                        {"sync_now", on_sync_now},
                        {"stop", on_stop},
                        {"TIMEOUT", on_timeout},
                        {nullptr, UrpcHandler()}});
    if (int base = g_base_port.load(); base >= 0) ep.base_port = base;
    // The receive time-out paces the passes: a wait like any other.
    ep.timeout_ms = static_cast<uint32_t>(zv::scaled_ms(ep.timeout_ms));
  }
  init_event_socket(ep);
}

// One walk over the queued rows.
void walk_queue(Account& a) {
  uint64_t count = 0, size = 0;
  to_upload(&count, &size);
  if (count != 0) NotifyListStart(a.server, count, 0, size, 0);
  int result = 0;
  for_each_event(
      [&a](uint64_t index, const fs_event& row, const char*) {
        fs_event ev = row;
        a.upload_busy.store(1);
        const int r = events_iterator1(index, ev, a);
        a.upload_busy.store(0);
        return r;
      },
      ev_filter::queued, 0, nullptr, &result);
  if (count != 0) NotifyListStop(a.server);
}

}  // namespace

void set_sync_up_endpoint_base(int base_port) { g_base_port.store(base_port); }

db_env* sync_up_db(Account& account) {
  // The process's one connection: db_open hands out the open one.
  return db_open(account_path(account.server, account.login, "/files.mdb"), &account, "SyncUpTask");
}

void SyncUpTaskStop(void*, int32_t status) {
  LOG_TRACE("SYNC_UP task %s\n", status == TASK_CANCELED ? "CANCELED" : "STOPPED");
}

int sync_up_loop(Account& a) {
  for (;;) {
    if (!is_sync_paused() && a.pull_busy.load() == 0) walk_queue(a);
    db_checkpoint();
    const uint64_t counter = g_up.pass_counter;
    open_endpoint(a);
    if (counter == 0) {
      ++g_up.pass_counter;
      continue;
    }
    const int32_t rc = wait_for_event(g_up.endpoint, &a);
    ++g_up.pass_counter;
    if (rc == URPC_LEAVE) return 1;
  }
}

void SyncUpTask(task_record* record) {
  crash_guard guard;
  crash_guard_init(&guard);
  install_crash_handlers(&guard);
  Account* account = record ? static_cast<Account*>(record->context) : nullptr;
  if (account == nullptr) {
    LOG_ERROR("SyncUpTask: account unknown!");
    return;
  }
  Account& a = *account;
  try {
    a.upsync_thread.store(current_thread_id());
    g_up.pass_counter = 0;
    // Every start-up wait cut by shutdown ends the task.
    bool stopped = !zv::wait_ms(SYNC_UP_START_WAIT_MS);
    g_up.db_path = account_path(a.server, a.login, "/files.mdb");
    db_env* db = stopped ? nullptr : db_open(g_up.db_path, &a, "SyncUpTask");
    uint64_t max_version = 0;
    if (db != nullptr) {
      uint64_t local_max = 0;
      max_version = get_max_snapshot_version(db, &local_max);
      for (uint64_t n = 1; !stopped && max_version == 0 && local_max == 0 && a.first_scan_ms.load() == 0; ++n) {
        LOG_TRACE("Unknown max snapshot version (%s)", g_up.db_path.c_str());
        if (!zv::wait_ms(SYNC_UP_VERSION_WAIT_MS + 1000 * n))
          stopped = true;
        else
          max_version = get_max_snapshot_version(db, &local_max);
      }
    }
    LOG_TRACE("Max version=%llu", ull(max_version));
    while (!stopped && load_max_version(a.server, a.login, nullptr, nullptr, nullptr) == 0 &&
           a.first_scan_ms.load() == 0) {
      LOG_TRACE("Waiting for snapshot pull");
      if (!zv::wait_ms(SYNC_UP_SNAPSHOT_WAIT_MS)) stopped = true;
    }
    int rc = 1;
    if (!stopped) {
      LOG_TRACE("Starting sync_up loop");
      rc = sync_up_loop(a);
    }
    LOG_TRACE("SyncUp loop exit");
    LOG_TRACE("SyncUpTask (1): exit code %i", rc);
    if (g_up.endpoint.socket != 0) urpc_close(g_up.endpoint);
    zv::wait_ms(SYNC_UP_EXIT_WAIT_MS);
    g_up.db_path.clear();
  } catch (...) {
    LOG_ERROR("SyncUpTask: exception!");
  }
  fflush(stdout);
}
