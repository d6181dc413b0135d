// The directory watcher's intake into the local change-event queue, and the
// daemon's watch on its main thread.
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "account.h"
#include "auth.h"
#include "download.h"
#include "file_status.h"
#include "fs_event2_db.h"
#include "fs_event2_win.h"
#include "ipc.h"
#include "log_line.h"
#include "path_rules.h"
#include "placing.h"
#include "platform/clock.h"
#include "platform/fs_ops.h"
#include "pull.h"
#include "sync_up.h"
#include "vfs_copies.h"

namespace {

using ull = unsigned long long;

constexpr int kMetadataStream = 5;
constexpr uint64_t kMonitorCheckpointGapMs = 1000;
// Notices this far apart end a burst: its rows are stored then.
constexpr uint64_t kMonitorQuietMs = 50;
constexpr int kIncompleteName = 4;
constexpr int kNoSyncDir = 2;
constexpr int kNoAccount = 1;
constexpr const char kStreamMark[] = ":com.rurovozudu.disk";

// Watch thread only.
std::deque<pending_fs_event> g_pending;
// The first half of the move whose second half comes next: set by a 0x800
// notice that is not a second half, cleared by every other notice.
bool g_half_open = false;
std::optional<pending_fs_event> g_first_half;

std::mutex g_probe_mutex;
monitor_probe_fn g_probe;

monitor_probe probe(const std::string& full, const std::string& account) {
  monitor_probe_fn fn;
  {
    std::lock_guard<std::mutex> lk(g_probe_mutex);
    fn = g_probe;
  }
  return fn ? fn(full, account) : monitor_probe_fs(full, account);
}

const char* or_dash(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

void remember(pending_fs_event ev) {
  g_pending.push_back(std::move(ev));
  if (g_pending.size() > PENDING_FS_EVENTS_MAX) g_pending.pop_front();
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The watch's idle step: stores the gathered rows at the end of a burst or
// once the oldest has waited EV_BATCH_MS, and wakes the up-sync for them;
// else says how long to wait.
uint64_t monitor_batch_idle(ev_scan_writer& batch, bool quiet, const Account& account) {
  if (batch.pending() == 0) return 0;
  const uint64_t waited = zv::mono_ms() - batch.pending_since_ms();
  if (quiet || waited >= EV_BATCH_MS) {
    batch.flush();
    send_event_self(account.server, account.login, FENDO_SYNC_UP_IPC, "local_update", "");
    return 0;
  }
  return std::min<uint64_t>(kMonitorQuietMs, EV_BATCH_MS - waited);
}

}  // namespace

monitor_probe monitor_probe_fs(const std::string& full, const std::string& account) {
  monitor_probe p;
  p.isdir = utf8_IsDirectory(full.c_str());
  p.exists = utf8_FileExists(full.c_str());
  int64_t size = 0;
  get_mtime_size(full.c_str(), &p.mtime, &size);
  p.size = p.isdir || size < 0 ? 0 : static_cast<uint64_t>(size);
  zv::file_stamp stamp;
  if (zv::read_stamp(full.c_str(), &stamp) == 0) {
    p.mtime_ns = stamp.mtime_ns;
    p.ctime_ns = stamp.ctime_ns;
    p.ino = stamp.ino;
    p.dev = stamp.dev;
  }
  if (!p.exists || account.empty()) return p;
  uint64_t mt = 0;
  std::string md5;
  if (FS_get_version_mt_hash_size(full.c_str(), account.c_str(), &p.stream_version, &mt, &md5, &p.stream_size) != 0) {
    p.stream_version = p.stream_size = 0;
    return p;
  }
  p.has_stream = true;
  FS_get_id_name(full.c_str(), &p.id, &p.name);
  return p;
}

void set_monitor_probe(monitor_probe_fn fn) {
  std::lock_guard<std::mutex> lk(g_probe_mutex);
  g_probe = std::move(fn);
}

std::vector<pending_fs_event> pending_fs_events() { return {g_pending.begin(), g_pending.end()}; }

void pending_fs_events_reset() {
  g_pending.clear();
  g_half_open = false;
  g_first_half.reset();
}

int EditFile(Account& account, const std::string& name, const std::string& full_path, int flags) {
  LOG_TRACE("EditFile %s (%s)", name.c_str(), full_path.c_str());
  if ((flags & (EV_ItemRenamed | EV_ItemModified)) == 0) return 0;
  const std::string base = path_basename(name.c_str());
  LOG_TRACE("%s", base.c_str());
  const std::string descr = fs_event_flags_str(flags);
  const char* command = nullptr;
  if (!base.empty() && base[0] == '.') {
    if (ends_with_ci(base.c_str(), ".part") || ends_with_ci(base.c_str(), ".wm")) return 0;
    LOG_TRACE("(control): %s %s", descr.c_str(), full_path.c_str());
    command = "edit_file";
  } else {
    if (base.find('.') == std::string::npos || has_invalid_chars(base.c_str(), get_api_level(account)) ||
        is_temp_name(base.c_str()))
      return 0;
    LOG_TRACE("(update): %s %s", descr.c_str(), full_path.c_str());
    command = "updated";
  }
  send_to_endpoint(account.server, account.login, FENDO_EDIT_IPC, command, full_path);
  return 0;
}

int fs_monitor_callback_ev(const char* path, int flags, Account* account) {
  const std::string full = path ? path : "";
  std::string descr = fs_event_flags_str(flags);
  // The halves of a move come one right after the other; nothing that is
  // dropped below may break the count.
  const bool rename_half = (flags & EV_ItemRenamed) != 0;
  const bool second_half = rename_half && g_half_open;
  g_half_open = rename_half && !second_half;
  std::optional<pending_fs_event> first_half;
  if (second_half) first_half = std::move(g_first_half);
  g_first_half.reset();

  if (account == nullptr) {
    LOG_ERROR("Unknown account");
    return kNoAccount;
  }
  Account& a = *account;
  if (a.sync_dir.empty()) {
    LOG_ERROR("Unknown sync dir");
    return kNoSyncDir;
  }

  pending_fs_event ev;
  ev.full_path = full;
  ev.flags = flags;
  const std::string& dir = a.sync_dir_slash.empty() ? a.sync_dir : a.sync_dir_slash;
  if (full.size() > dir.size() && full.compare(0, dir.size(), dir) == 0) {
    ev.name = full.substr(dir.size());
    if (ev.name[0] != '/') {
      LOG_ERROR("Incomplete name: (%s)", ev.name.c_str());
      return kIncompleteName;
    }
  } else {
    // The folder itself counts as outside.
    ev.external = true;
    ev.name = full;
  }
  if (full.find(kStreamMark) != std::string::npos) return kMetadataStream;

  // The down-sync's own work, told apart before any look at the disk or the
  // queue. Its temporary files carry a name that is never synchronised: a
  // notice of one is dropped (as the ignore list would after a probe), but
  // as the first half of a move it still pairs with the second. The second
  // half of its rename onto the target is its own notice, nothing else: a
  // user's change of the target is a notice of its own and goes on below.
  if (!ev.external && !second_half) {
    const size_t slash = ev.name.rfind('/');
    if (dl_is_partial_name(std::string_view(ev.name).substr(slash == std::string::npos ? 0 : slash + 1))) {
      if (rename_half) g_first_half = ev;
      return 0;
    }
  }
  if (second_half && first_half && placing_take_own_move(first_half->full_path, full)) return 0;
  // The creation of a folder the down-sync made (its mkdir), and only that.
  if (!ev.external && flags == EV_ItemCreated && placing_take_own_dir(full)) return 0;

  const uint64_t hr_time = now_ms();
  const std::string account_text = ev.external ? std::string() : fs_account_text(a.login.c_str(), a.host.c_str());
  const monitor_probe p = probe(full, account_text);
  ev.isdir = p.isdir;
  ev.exists = p.exists;
  if (rename_half && !second_half) g_first_half = ev;
  // A file the down-sync placed before this folder's watch existed, as the
  // folder's listing names it: unchanged since, it is ours.
  if (!ev.external && flags == EV_ItemCreated && !rename_half && p.exists && !p.isdir) {
    zv::file_stamp now;
    now.kind = zv::file_stamp::file;
    now.mtime_ns = p.mtime_ns;
    now.ctime_ns = p.ctime_ns;
    now.size = p.size;
    now.ino = p.ino;
    now.dev = p.dev;
    if (placing_take_own_listing(full, now)) {
      LOG_TRACE("Listed as placed: %s", ev.name.c_str());
      return 0;
    }
  }

  if (flags == EV_ItemRemoved && ev.exists) {
    if (!ev.external) LOG_TRACE("Skip 'move with overwrite' event: %s", full.c_str());
    return 0;
  }
  ev.mtime = p.mtime;
  ev.mtime_ns = p.mtime_ns;
  ev.ctime_ns = p.ctime_ns;
  ev.size = ev.isdir ? 0 : p.size;

  // A repeat of the newest notice. Time and kind must both match, the time
  // exactly: a later change within the same second that keeps the size is a
  // change.
  if (!ev.external && !g_pending.empty()) {
    const pending_fs_event& last = g_pending.back();
    if (last.full_path == full && last.flags == flags && last.size == ev.size && last.exists == ev.exists &&
        last.mtime == ev.mtime && last.mtime_ns == ev.mtime_ns && last.ctime_ns == ev.ctime_ns &&
        last.isdir == ev.isdir) {
      LOG_TRACE("DUP event: %s", full.c_str());
      return 0;
    }
  }

  std::string id;
  uint64_t version = 0, stream_size = 0;
  if (!ev.external) {
    std::string stream_name;
    if (ev.exists) {
      if (p.has_stream) {
        version = p.stream_version;
        stream_size = p.stream_size;
        id = p.id;
        stream_name = p.name;
      }
      LOG_TRACE("Metadata from xattr (event): [%s]:%llu (%s)", id.c_str(), ull(version), or_dash(stream_name));
    }
    LOG_TRACE("%s: %llu, 0x%x, %s (%s) e=%i d=%i m=%llu s=%llu [%s]:%llu", "LOCAL", ull(hr_time), flags,
              ev.name.c_str(), descr.c_str(), ev.exists, ev.isdir, ull(ev.mtime), ull(ev.size), or_dash(id),
              ull(version));
  }

  // Moves: only the second half of a pair is joined with its first.
  std::string action, param;
  if (rename_half && ev.exists) {
    if (first_half && !probe(first_half->full_path, std::string()).exists) {
      param = first_half->name;
      if (first_half->external && !ev.external) {
        action = "CREATE_FROM";
      } else if (!first_half->external && ev.external) {
        action = "DELETE_TO";
        param = full;
        ev.name = first_half->name;
      } else if (!first_half->external && !ev.external) {
        action = "RENAME_FROM";
      }
      if (!action.empty() && action != "CREATE_FROM") {
        ev.flags = EV_ItemRenamed;
        descr = fs_event_flags_str(ev.flags);
      }
    } else if (!ev.external) {
      LOG_TRACE("* RENAMED: (?) -> (%s)", ev.name.c_str());
    }
  }

  // The down-sync waits while the folder changes. Names that are never
  // synchronised do not count, nor the down-sync's own downloads put in
  // place (a move from such a name): it must not wait for itself.
  if (!ev.external && !is_ignored_name(ev.name.c_str()) && (param.empty() || !is_ignored_name(param.c_str())))
    set_last_fs_event_time(now_ms());

  if (starts_with(ev.name, "/.tmp/") || starts_with(ev.name, "\\.tmp\\")) {
    EditFile(a, ev.name, full, flags);
    return 0;
  }

  remember(ev);

  if (ev.external && action.empty()) return 0;
  if (is_ignored_name(ev.name.c_str()) && (param.empty() || is_ignored_name(param.c_str()))) {
    if ((flags & EV_ItemRemoved) && ev.name == "/.update") {
      const int res = request_pull(a);
      LOG_TRACE("force_snapshot_pull res=%i", res);
    } else {
      LOG_TRACE("Excluded: %s|%s", ev.name.c_str(), param.c_str());
    }
    return 0;
  }
  if (ev.exists && ev.mtime != 0 && ev.mtime == version && ev.size == stream_size && (ev.flags & EV_ItemModified) &&
      !(ev.flags & EV_ItemCreated)) {
    LOG_TRACE("Not modified (echo of xattr change?) %s", ev.name.c_str());
    return 0;
  }
  uint64_t ev_id = 0;
  const int reg = register_event(hr_time, ev.name.c_str(), ev.flags, descr.c_str(), ev.isdir, ev.exists, ev.mtime,
                                 ev.size, "", id.c_str(), version, &ev_id, action.c_str(), param.c_str(), "M",
                                 "fs_monitor_callback_ev");
  LOG_TRACE("reg=%i, ev_id=<%llu>, (%s) [%s]:%llu", reg, ull(ev_id), ev.name.c_str(), id.c_str(), ull(version));
  g_pending.back().ev_id = ev_id;
  // Folding the log into the file costs a sync of the disk: once a second
  // in a burst of changes, not once a row (the up-sync folds it after each
  // walk of the queue).
  static uint64_t last_checkpoint_ms = 0;
  if (const uint64_t now = zv::mono_ms(); now - last_checkpoint_ms >= kMonitorCheckpointGapMs) {
    db_checkpoint();
    last_checkpoint_ms = now;
  }
  return 0;
}

int monitor_and_up_sync(Account& account) {
  open_ev_db1(account);
  close_ev_db();
  const int opened = open_ev_db1(account);
  LOG_TRACE("OPEN DB res=%i", opened);
  int listed = 0;
  const uint64_t rows = for_each_event(events_iterator, ev_filter::with_action, 5, "***", &listed);
  LOG_TRACE("ITERATOR res=%i, cnt=%llu", listed, ull(rows));

  static task_record up_task;
  up_task.context = &account;
  try {
    start_task(&up_task, SyncUpTask, SyncUpTaskStop);
  } catch (const std::system_error& e) {
    LOG_ERROR("%s", e.what());
  }

  LOG_TRACE("SYNC DIR: %s", account.sync_dir.c_str());
  // The synchronised folder's own tree: the watches are per folder here, so
  // a move across its edge is a removal and an addition.
  if (account.sync_dir.empty() || account.sync_dir[0] != '/') {
    LOG_ERROR("Can't monitor this path: %s", account.sync_dir.c_str());
    close_ev_db();
    return MONITOR_BAD_PATH;
  }
  LOG_TRACE("MONITORING: %s", account.sync_dir.c_str());
  int mon = 0;
  {
    // The watcher's rows are stored a burst at a time, in one transaction,
    // never one commit per notice: when the notices pause for
    // kMonitorQuietMs, and at the latest EV_BATCH_MS after the first row of
    // the batch. A kill loses at most the batch not stored yet, whose
    // changes the next start's full scan finds again.
    ev_scan_writer batch(account);
    mon = MonitorDirectory(
        account.sync_dir,
        [](const char* p, int flags, void* user) { return fs_monitor_callback_ev(p, flags, static_cast<Account*>(user)); },
        &account, [&batch, &account](bool quiet) { return monitor_batch_idle(batch, quiet, account); });
  }
  LOG_TRACE("mon=%i", mon);
  close_ev_db();
  return mon;
}
