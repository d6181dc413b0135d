// The up-sync task: start-up waits, the endpoint fendo_sync_up_ipc and the
// pass loop over the queued rows.
#include "sync_up.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "crash_guard.h"
#include "file_win.h"
#include "file_info_db.h"
#include "http.h"
#include "ipc.h"
#include "log_line.h"
#include "notify.h"
#include "platform/clock.h"
#include "pull.h"
#include "sync_backoff.h"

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

// Items whose transfer failed for a reason that may pass (up-sync thread
// only, like the rest of the walk).
item_backoff g_backoff;
thread_local int t_transient = 0;

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool related(const std::string& a, const std::string& b) { return a == b || below(a, b) || below(b, a); }

// What a new change of the item alters: the local entry's exact stamp.
std::string change_key(const Account& a, const std::string& path) {
  zv::file_stamp st;
  if (zv::read_stamp((a.sync_dir + path).c_str(), &st) != 0) return "gone";
  return std::to_string(st.kind) + ":" + std::to_string(st.mtime_ns) + ":" + std::to_string(st.ctime_ns) + ":" +
         std::to_string(st.size) + ":" + std::to_string(st.ino);
}

// One walk over the queued rows. A row whose item waits after failed tries
// is left for a later pass, and so is every later row of the same item or
// of an item above or below it (their order holds: a move after a failed
// one may take the name it frees); all other rows go on.
void walk_queue(Account& a) {
  uint64_t count = 0, size = 0;
  to_upload(&count, &size);
  if (count != 0) NotifyListStart(a.server, count, 0, size, 0);
  int result = 0;
  std::vector<std::string> held;
  for_each_event(
      [&a, &held](uint64_t index, const fs_event& row, const char*) {
        fs_event ev = row;
        std::string path = ev.pathname ? ev.pathname : "";
        utf8_normalize_nfc(path);
        std::string param;
        if (std::strcmp(ev.action ? ev.action : "", "RENAME_FROM") == 0) {
          param = ev.param ? ev.param : "";
          utf8_normalize_nfc(param);
        }
        const auto is_held = [&held](const std::string& p) {
          for (const std::string& h : held)
            if (related(p, h)) return true;
          return false;
        };
        const auto hold = [&] {
          held.push_back(path);
          if (!param.empty()) held.push_back(param);
        };
        if (is_held(path) || (!param.empty() && is_held(param))) {
          hold();
          return 0;
        }
        const std::string key = change_key(a, path);
        uint64_t left = 0;
        if (g_backoff.waiting(path, key, &left)) {
          LOG_TRACE("<%llu> (%s) waits %llu ms after failed tries", ull(ev.ev_id), path.c_str(), ull(left));
          hold();
          return 0;
        }
        t_transient = 0;
        a.upload_busy.store(1);
        const int r = events_iterator1(index, ev, a);
        a.upload_busy.store(0);
        if (t_transient != 0) {
          const uint64_t wait = g_backoff.failed(path, key);
          LOG_TRACE("<%llu> (%s) failed (%i) %u time(s), next try in %llu ms", ull(ev.ev_id), path.c_str(),
                    t_transient, g_backoff.failures(path), ull(wait));
          hold();
        } else {
          g_backoff.succeeded(path);
        }
        return r;
      },
      ev_filter::queued, 0, nullptr, &result);
  if (count != 0) NotifyListStop(a.server);
}

}  // namespace

void set_sync_up_endpoint_base(int base_port) { g_base_port.store(base_port); }

void sync_up::note_transient(const std::string& path, int code) {
  LOG_TRACE("Failure that may pass (%i), the item waits (%s)", code, path.c_str());
  t_transient = code ? code : -1;
}

void sync_up_backoff_clear() { g_backoff.clear(); }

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
    // A transfer that fails waits alone (its back-off); the walk goes on.
    http_set_item_backoff(true);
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
