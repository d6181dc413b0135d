// The up-sync task: start-up waits, the endpoint fendo_sync_up_ipc and the
// pass loop over the queued rows.
#include "sync_up.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "crash_guard.h"
#include "file_win.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "http.h"
#include "ipc.h"
#include "log_line.h"
#include "notify.h"
#include "platform/clock.h"
#include "pull.h"
#include "path_rules.h"
#include "sync_backoff.h"
#include "sync_up_send.h"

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

// Items whose transfer failed for a reason that may pass (the walk and
// its senders).
item_backoff g_backoff;
thread_local int t_transient = 0;
// The walk's senders (null: every upload on the walk's thread), and
// whether the row the walk judges now went to them.
thread_local up_senders* t_senders = nullptr;
thread_local bool t_sent = false;

// What a new change of the item alters: the local entry's exact stamp.
std::string change_key(const Account& a, const std::string& path) {
  zv::file_stamp st;
  if (zv::read_stamp((a.sync_dir + path).c_str(), &st) != 0) return "gone";
  return std::to_string(st.kind) + ":" + std::to_string(st.mtime_ns) + ":" + std::to_string(st.ctime_ns) + ":" +
         std::to_string(st.size) + ":" + std::to_string(st.ino);
}

// A sender takes a plain file whose folder the portal holds: nothing else
// is made on the portal on the way (a folder made twice at once would be
// two folders), and the row writes no status after its upload.
bool goes_to_sender(db_env* db, const std::string& path, const std::string& full) {
  zv::file_stamp st;
  if (zv::read_stamp(full.c_str(), &st) != 0 || st.kind != zv::file_stamp::file) return false;
  if (is_ignored_name(path.c_str())) return false;
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos || cut == 0) return true;
  int err = 0;
  const std::optional<std::string> state = db_get_ro(db, DB_FILES, path.substr(0, cut), &err);
  item_parts parts;
  if (state) FI_Split(*state, &parts);
  const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
  return R && R->is_dir && !R->is_deleted && !R->is_renamed;
}

// One walk over the queued rows. A row whose item waits after failed tries
// is left for a later pass, and so is every later row of the same item or
// of an item above or below it (their order holds: a move after a failed
// one may take the name it frees); all other rows go on. So is a row that
// touches an upload in flight on a sender (its own row among them).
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
            if (up_paths_related(p, h)) return true;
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
        if (t_senders != nullptr && t_senders->holds(path, param)) {
          LOG_TRACE("<%llu> (%s) waits for an upload in flight before it", ull(ev.ev_id), path.c_str());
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
        t_sent = false;
        int r = 0;
        {
          upload_yield_to_down_sync(a);
          upload_busy_hold busy(a);
          r = events_iterator1(index, ev, a);
        }
        if (t_sent) return r;  // its sender settles its back-off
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

void sync_up::upload_row(Account& a, db_env* db, const std::string& path, const std::string& full, uint64_t ev_id,
                         const std::string& judged) {
  up_senders* senders = t_senders;
  if (senders == nullptr || !goes_to_sender(db, path, full)) {
    upload(a, db, path, full, ev_id);
    return;
  }
  t_sent = true;  // not queued (shutdown): the row stays pending
  const std::string key = change_key(a, path);
  // A pull pass waits for upload_busy; the senders wait for the pull: the
  // walk counts not while it waits for room among them.
  const int busy = upload_busy_let_go(a);
  senders->send(path, [&a, db, path, full, ev_id, key, judged, senders] {
    // The walk judged the row on the record it read then; a pull may have
    // stored a change of the item (a move, a delete, a new version) before
    // this sender took it up. The judgement holds only for that record.
    int err = 0;
    if (db_get_ro(db, DB_FILES, path, &err).value_or(std::string()) != judged) {
      LOG_TRACE("<%llu> (%s) its record changed since the walk judged it: judged again", ull(ev_id), path.c_str());
      senders->rejudge();
      return;
    }
    t_transient = 0;
    upload(a, db, path, full, ev_id);
    if (t_transient == 0) {
      g_backoff.succeeded(path);
      return;
    }
    const uint64_t wait = g_backoff.failed(path, key);
    LOG_TRACE("<%llu> (%s) failed (%i) %u time(s), next try in %llu ms", ull(ev_id), path.c_str(), t_transient,
              g_backoff.failures(path), ull(wait));
  });
  upload_busy_take_back(a, busy);
}

db_env* sync_up_db(Account& account) {
  // The process's one connection: db_open hands out the open one.
  return db_open(account_path(account.server, account.login, "/files.mdb"), &account, "SyncUpTask");
}

void SyncUpTaskStop(void*, int32_t status) {
  LOG_TRACE("SYNC_UP task %s\n", status == TASK_CANCELED ? "CANCELED" : "STOPPED");
}

int sync_up_loop(Account& a) {
  const int connections = up_connections_setting();
  // Joined when the loop ends, before the task's state goes.
  std::unique_ptr<up_senders> senders;
  if (connections > 1) senders = std::make_unique<up_senders>(a, connections);
  struct senders_scope {
    explicit senders_scope(up_senders* s) { t_senders = s; }
    ~senders_scope() { t_senders = nullptr; }
  } scope(senders.get());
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
