#include "fs_enum.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "binn.h"
#include "config.h"
#include "crash_guard.h"
#include "file_info_db.h"
#include "file_status.h"
#include "fs_event2_db.h"
#include "ipc.h"
#include "file_win_links.h"
#include "local_change.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "shell.h"
#include "platform/clock.h"
#include "process.h"
#include "pull.h"
#include "subscr.h"
#include "sync_rules.h"

namespace {

using ull = unsigned long long;

constexpr int kOpenFailed = 14;  // SQLite's "unable to open"

std::atomic<int> g_base_port{-1};

// Scan thread only.
UrpcEndpoint g_endpoint;

int32_t on_scan_now(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("SCAN_NOW: [%s] [%s]", cmd, args);
  return 3;
}

int32_t on_stop(const char* cmd, const zv::UdpAddr&, const char* args, size_t, void*) {
  LOG_TRACE("STOP: [%s] [%s]", cmd, args);
  return URPC_LEAVE;
}

void open_endpoint(const Account& account) {
  if (g_endpoint.socket == 0) {
    urpc_endpoint_fill(g_endpoint, FENDO_ENUM_IPC, account,
                       {{"scan_now", on_scan_now}, {"stop", on_stop}, {"TIMEOUT", on_timeout}, {nullptr, UrpcHandler()}});
    if (int base = g_base_port.load(); base >= 0) g_endpoint.base_port = base;
    // The hour is waited in short receives, so that shutdown ends it.
    g_endpoint.timeout_ms = static_cast<uint32_t>(ENUM_RECEIVE_SLICE_MS);
  }
  init_event_socket(g_endpoint);
}

// One datagram, or the (scaled) wait without one: the handler's answer,
// URPC_TIMEOUT for the wait, URPC_LEAVE at shutdown.
int32_t wait_for_word(Account* account, uint64_t wait_ms) {
  const uint64_t deadline = zv::mono_ms() + zv::scaled_ms(wait_ms);
  for (;;) {
    const int32_t rc = wait_for_event(g_endpoint, account);
    if (rc != URPC_TIMEOUT) return rc;
    if (is_shutting_down() || zv::stop_requested()) return URPC_LEAVE;
    if (zv::mono_ms() >= deadline) return URPC_TIMEOUT;
  }
}

}  // namespace

bool scan_known_as_is(const Account& a, db_env* db, const std::string& rel, const std::string& full,
                      const item_parts& parts) {
  if (!parts.remote_info) return false;
  const file_info& R = *parts.remote_info;
  if (R.is_renamed || R.is_deleted || R.version < SYNC_MIN_VERSION) return false;
  if (R.is_dir) return true;
  // Against what the disk held at the last sync.
  return !local_file_changed(a, db, rel, full, R, parts.local_info ? &*parts.local_info : nullptr);
}

void scan_link_once(const Account& a, db_env* db, const std::string& rel, const std::string& full,
                    const zv::file_stamp& stamp) {
  const std::optional<local_stat_row> row = db_stat_get(db, rel);
  if (row && row->stamp == stamp) return;  // reported when it was made
  int kind = 0, err = 0;
  const std::string target = utf8_readlink(full.c_str(), &kind, &err);
  LOG_ERROR("Symbolic link (%s) -> (%s) is not synchronised: links are never followed", rel.c_str(), target.c_str());
  nlohmann::ordered_json j;
  j["isDirectory"] = false;
  j["size"] = 0;
  j["originalTimestamp"] = std::to_string(stamp.mtime_ns / 1000000000ULL * 1000);
  j["path"] = rel;
  j["name"] = path_basename(rel.c_str());
  j["status"] = "denied";
  j["message"] = "Symbolic links are not synchronised";
  NotifyFileSkip(a.server, NOTIFY_KIND_UPLOAD, rel, now_ms(), notify_json_text(j));
  ShellNotify(full, 'I', 26);
  local_stat_row kept;
  kept.stamp = stamp;
  kept.taken_ms = now_ms();
  db_stat_put(db, rel, kept);
}

bool scan_left_out(const Account& a, const std::string& rel, const std::string& full, uint64_t mt, int api,
                   const ignore_view* ignore) {
  return has_invalid_chars(rel.c_str(), api) || is_temp_name(rel.c_str()) || is_excluded(rel.c_str(), api) ||
         is_link_file(full.c_str()) || (ignore ? ignore->ignored(full.c_str()) : utf8_IsBlacklisted(a, full.c_str())) ||
         scan_queue_check(rel.c_str(), mt) != 0;
}

bool scan_stream(const Account& a, const std::string& full, uint64_t* version, std::string* id, std::string* name,
                 int dirfd, const char* entry) {
  const std::string owner = fs_account_text(a.login.c_str(), a.host.c_str());
  uint64_t stream_mt = 0;
  std::string md5;
  *version = 0;
  // One read of the stream serves the checks and the texts.
  const std::optional<std::string> record = FS_get_attr_binn_at(dirfd, entry, full.c_str());
  if (FS_version_mt_hash_of(record, owner.c_str(), version, &stream_mt, &md5) != 0) {
    *version = 0;
    return false;
  }
  if (const char* v = binn_object_str(record->data(), record->size(), "id")) *id = v;
  if (const char* v = binn_object_str(record->data(), record->size(), "name")) *name = v;
  return true;
}

void set_enum_endpoint_base(int base_port) { g_base_port.store(base_port); }

void EnumTaskStop(void*, int32_t status) {
  LOG_TRACE("SCAN task %s\n", status == TASK_CANCELED ? "CANCELED" : "STOPPED");
}

void ed_add_item(int is_dir, const std::string& full_path, scan_context* ctx, int dirfd, const char* name) {
  if (name == nullptr) dirfd = -1;
  Account& a = *ctx->account;
  ++ctx->items;
  if (full_path.size() <= a.sync_dir.size() || full_path.compare(0, a.sync_dir.size(), a.sync_dir) != 0) return;
  std::string rel = full_path.substr(a.sync_dir.size());
  if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');

  // The entry itself: a link is never followed.
  zv::file_stamp stamp;
  const int stat_err =
      dirfd >= 0 ? zv::read_stamp_at(dirfd, name, &stamp) : zv::read_stamp(full_path.c_str(), &stamp);
  if (stat_err == ENOENT) return;  // gone since the folder was listed
  const uint64_t mt = stamp.mtime_ns / 1000000000ULL * 1000;
  const uint64_t size = stamp.size;
  if (ctx->db == nullptr) {
    ctx->db = db_open(ctx->db_path, ctx->account, "ed_add_item");
    if (ctx->db == nullptr) {
      LOG_ERROR("Can't open DB, err=%i", kOpenFailed);
      return;
    }
  }
  if (stamp.kind == zv::file_stamp::link) {
    if (ctx->records) ctx->records->end_read();
    scan_link_once(a, ctx->db, rel, full_path, stamp);
    return;
  }
  int err = 0;
  // The scan's own reads pay where items have no record (each one found
  // ends the shared read before its change test, which reads through the
  // process's connection): after a found record the next read goes
  // through that connection too.
  const bool own = ctx->records && !ctx->last_found;
  const std::optional<std::string> state =
      own ? ctx->records->get(ctx->db, rel, &err) : db_get(ctx->db, DB_FILES, rel, &err);
  ctx->last_found = state.has_value();
  if (state && own) ctx->records->end_read();
  if (ctx->items % ENUM_PAUSE_EVERY == 0) {
    // Nobody waits through the pause for the rows gathered so far, nor for
    // the scan's reads.
    if (ctx->records) ctx->records->end_read();
    if (ctx->writer) ctx->writer->flush();
    zv::wait_ms(ENUM_PAUSE_MS);
    if (ctx->ignore) ctx->ignore->refresh();
  }
  if (err != 0) LOG_TRACE("db_get ERR=%i", err);
  item_parts parts;
  if (state) {
    // The change test may read the whole file.
    if (ctx->writer) ctx->writer->end_read();
    FI_Split(*state, &parts);
    if (scan_known_as_is(a, ctx->db, rel, full_path, parts)) return;
  }
  // The level was read once for the scan (fs_scan_loop).
  if (scan_left_out(a, rel, full_path, mt, a.api_level.load(), ctx->ignore)) return;

  const int flags = is_dir ? EV_ItemIsDir : EV_ItemIsFile;
  const std::string descr = fs_event_flags_str(flags);
  uint64_t version = 0;
  std::string id, stream_name;
  scan_stream(a, full_path, &version, &id, &stream_name, dirfd, name);
  LOG_TRACE("Metadata from xattr (enum): [%s]:%llu (%s)(%s)", id.empty() ? "-" : id.c_str(), ull(version),
            stream_name.empty() ? "-" : stream_name.c_str(), rel.c_str());
  if (ctx->reconcile && !id.empty() && (!parts.remote_blob || FI_GetString(*parts.remote_blob, "id") != id)) {
    // Perhaps an item moved while nobody watched: held back until the
    // records have been walked.
    LOG_TRACE("Held for the records (%s) [%s]", rel.c_str(), id.c_str());
    ctx->found_by_id[id] = ctx->found.size();
    ctx->found.push_back({rel, is_dir != 0, mt, size, version, id, false});
    return;
  }
  uint64_t ev_id = 0;
  const int reg = register_event(now_ms(), rel.c_str(), flags, descr.c_str(), is_dir != 0, true, mt, size, "",
                                 id.c_str(), version, &ev_id, "", "", "F", "ed_add_item");
  const file_info* R = parts.remote_info ? &*parts.remote_info : nullptr;
  LOG_TRACE("reg=%i, ev_id=<%llu>, mt=%llu, o=%llu, r=%i, d=%i (%s)", reg, ull(ev_id), ull(mt),
            ull(R ? R->original_ts : 0), R ? R->is_renamed : 0, R ? R->is_deleted : 0, rel.c_str());
}

namespace {

// Whether the folder the path lay in (its nearest one still there) changed
// since the scan began: the item went while the watcher ran. Kernel times
// are coarse, so a change just before the start counts too; such a change
// left out here is carried by the next full scan, never lost.
bool gone_while_watched(const std::string& root, const std::string& path, uint64_t started_ns) {
  constexpr uint64_t kCoarseNs = 20ULL * 1000000ULL;
  for (std::string folder = path_dirname(path.c_str());; folder = path_dirname(folder.c_str())) {
    zv::file_stamp st;
    if (zv::read_stamp((root + folder).c_str(), &st) == 0)
      return st.kind == zv::file_stamp::folder && st.mtime_ns + kCoarseNs >= started_ns;
    if (folder.empty()) return false;
  }
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A record whose local item is gone.
struct gone_record {
  std::string path;
  bool is_dir = false;
  std::string id;
  uint64_t version = 0;        // the local side's
  bool portal_newer = false;   // the portal changed it since the local side took it
  bool queued = false;         // a queued row carries its delete or move already
};

}  // namespace

uint64_t reconcile_records(Account& a, scan_context& ctx) {
  db_env* db = ctx.db ? ctx.db : db_open(ctx.db_path, &a, "reconcile_records");
  if (db == nullptr) return 0;
  const int api = a.api_level.load();
  std::vector<gone_record> gone;
  ctx.left_to_watcher = 0;
  std::set<std::string> left_ids;  // of the gone items left to the watcher
  // Portal items the disk never held as the portal has them: a folder
  // above one is never deleted whole.
  std::vector<std::string> portal_only;
  db_for_each(
      db, DB_FILES, std::nullopt, 0,
      [&](db_env*, int, uint64_t, std::string_view key, std::string_view value) {
        const std::string path(key);
        if (!is_safe_record_path(path)) return 0;
        item_parts parts;
        FI_Split(value, &parts);
        if (!parts.remote_info || !parts.remote_blob) return 0;
        const file_info& R = *parts.remote_info;
        if (R.is_deleted || R.is_renamed || R.version < SYNC_MIN_VERSION) return 0;
        const file_info* L = parts.local_info ? &*parts.local_info : nullptr;
        // A download that failed for good marks the local side with its
        // reason: the file never came here, so its absence is no delete.
        const std::string reason = L ? fi_permissions(*L) : std::string();
        const bool never_came = reason == "NF" || reason == "AD" || reason == "ERR";
        const bool held = L && !L->is_deleted && !L->is_renamed && L->version != 0 && !never_came;
        if (!held || R.version > L->version) portal_only.push_back(path);
        if (!held) return 0;
        const std::string full = a.sync_dir + path;
        zv::file_stamp st;
        const int e = zv::read_stamp(full.c_str(), &st);
        if (e != ENOENT && e != ENOTDIR) return 0;
        if (gone_while_watched(a.sync_dir, path, ctx.started_ns)) {
          LOG_TRACE("Gone during the scan: the watcher carries it (%s)", path.c_str());
          ++ctx.left_to_watcher;
          left_ids.insert(FI_GetString(*parts.remote_blob, "id"));
          return 0;
        }
        if (has_invalid_chars(path.c_str(), api) || is_temp_name(path.c_str()) || is_excluded(path.c_str(), api) ||
            is_ignored_name(path.c_str()) || utf8_IsBlacklisted(a, full.c_str()))
          return 0;
        const std::string id = FI_GetString(*parts.remote_blob, "id");
        // Still on the disk under another of its names (a move of the
        // portal's the down-sync has yet to make here): not gone.
        bool elsewhere = false;
        if (!id.empty())
          for_each_name_of_id(db, id.c_str(), [&](db_env*, int, uint64_t, std::string_view, std::string_view other) {
            zv::file_stamp os;
            if (other != path && zv::read_stamp((a.sync_dir + std::string(other)).c_str(), &os) == 0) elsewhere = true;
            return 0;
          });
        if (elsewhere) {
          LOG_TRACE("Gone here, but on the disk under another name: not deleted (%s)", path.c_str());
          return 0;
        }
        gone.push_back({path, R.is_dir != 0, id, L->version, R.version > L->version,
                        is_queued_gone(path.c_str()) != 0});
        return 0;
      },
      nullptr);

  std::map<std::string, size_t> found_at;
  for (size_t i = 0; i < ctx.found.size(); ++i) found_at[ctx.found[i].rel] = i;
  uint64_t queued = 0;
  auto queue = [&](const char* what, const std::string& path, int flags, bool is_dir, bool exist, uint64_t mt,
                   uint64_t size, const std::string& id, uint64_t version, const char* action,
                   const std::string& param) {
    uint64_t ev_id = 0;
    const int reg = register_event(now_ms(), path.c_str(), flags, fs_event_flags_str(flags).c_str(), is_dir, exist,
                                   mt, size, "", id.c_str(), version, &ev_id, action, param.c_str(), "F",
                                   "reconcile_records");
    LOG_TRACE("%s (%s)%s%s [%s] reg=%i", what, path.c_str(), param.empty() ? "" : " from ", param.c_str(),
              id.c_str(), reg);
    ++queued;
  };

  // Moves queued so far, in order: a record below a moved folder is where
  // the folder's move puts it.
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::string> deleted_folders;  // deleted here: what was moved out of them goes first
  std::vector<std::string> carried_folders;  // a queued row carries them whole
  std::vector<const gone_record*> deletes;
  for (const gone_record& g : gone) {
    std::string at = g.path;
    for (const auto& [from, to] : moves)
      if (at == from || below(at, from)) at = to + at.substr(from.size());
    if (at != g.path) {
      zv::file_stamp st;
      if (zv::read_stamp((a.sync_dir + at).c_str(), &st) == 0) {
        // Moved with its folder.
        if (auto f = found_at.find(at); f != found_at.end()) ctx.found[f->second].taken = true;
        continue;
      }
    }
    const auto by_id = g.id.empty() ? ctx.found_by_id.end() : ctx.found_by_id.find(g.id);
    scan_found_item* moved = by_id != ctx.found_by_id.end() ? &ctx.found[by_id->second] : nullptr;
    bool carried = g.queued;
    for (const std::string& f : carried_folders) carried = carried || below(at, f);
    if (carried) {
      // A queued row carries it (and what is below it): nothing more here,
      // also not for its new place.
      if (moved) moved->taken = true;
      if (g.is_dir) carried_folders.push_back(at);
      continue;
    }
    if (moved && !moved->taken && moved->rel != at && moved->is_dir == g.is_dir) {
      moved->taken = true;
      const int kind = moved->is_dir ? EV_ItemIsDir : EV_ItemIsFile;
      queue("Moved while not watched", moved->rel, EV_ItemRenamed | kind, moved->is_dir, true, moved->mt,
            moved->size, moved->id, moved->version, "RENAME_FROM", at);
      if (g.is_dir) moves.emplace_back(at, moved->rel);
      continue;
    }
    bool covered = false;
    for (const std::string& f : deleted_folders) covered = covered || below(at, f);
    if (covered) continue;
    if (g.portal_newer) {
      LOG_TRACE("Gone here, but the portal changed it since: not deleted (%s)", g.path.c_str());
      continue;
    }
    if (g.is_dir) {
      bool keep = false;
      for (const std::string& p : portal_only) keep = keep || below(p, g.path);
      if (keep) {
        LOG_TRACE("Gone here, but the portal holds items below it the disk never had: not deleted whole (%s)",
                  g.path.c_str());
        continue;
      }
      // A delete of the folder takes everything below it off the portal:
      // only when nothing of it lies on the disk anywhere.
      std::string still;
      db_for_each(
          db, DB_FILES, std::string_view(g.path + "/"), 0,
          [&](db_env*, int, uint64_t, std::string_view, std::string_view value) {
            item_parts parts;
            FI_Split(value, &parts);
            const std::string id = parts.remote_blob ? FI_GetString(*parts.remote_blob, "id") : std::string();
            if (id.empty()) return 0;
            if (const auto f = ctx.found_by_id.find(id); f != ctx.found_by_id.end()) still = ctx.found[f->second].rel;
            for_each_name_of_id(db, id.c_str(), [&](db_env*, int, uint64_t, std::string_view, std::string_view other) {
              zv::file_stamp os;
              if (zv::read_stamp((a.sync_dir + std::string(other)).c_str(), &os) == 0) still = std::string(other);
              return 0;
            });
            return still.empty() ? 0 : 1;
          },
          nullptr);
      if (!still.empty()) {
        LOG_TRACE("Gone here, but an item of it lies on the disk at (%s): not deleted whole (%s)", still.c_str(),
                  g.path.c_str());
        continue;
      }
      deleted_folders.push_back(at);
    }
    deletes.push_back(&g);
  }
  // After the moves, so that an item moved out of a deleted folder goes
  // first.
  for (const gone_record* g : deletes) {
    std::string at = g->path;
    for (const auto& [from, to] : moves)
      if (at == from || below(at, from)) at = to + at.substr(from.size());
    queue("Deleted while not watched", at, EV_ItemRemoved | (g->is_dir ? EV_ItemIsDir : EV_ItemIsFile), g->is_dir,
          false, 0, 0, g->id, g->version, "", std::string());
  }
  // What no record claims is new.
  for (const scan_found_item& f : ctx.found) {
    if (f.taken) continue;
    if (ctx.rechecks < ENUM_HOLD_RECHECKS && left_ids.count(f.id) != 0) {
      LOG_TRACE("Held for the next scan: its stream names an item gone from a folder in use (%s) [%s]",
                f.rel.c_str(), f.id.c_str());
      continue;
    }
    const int kind = f.is_dir ? EV_ItemIsDir : EV_ItemIsFile;
    queue("New", f.rel, kind, f.is_dir, true, f.mt, f.size, f.id, f.version, "", std::string());
  }
  ctx.found.clear();
  ctx.found_by_id.clear();
  return queued;
}

void scan_file_cb(const std::string& path, scan_context* ctx) { ed_add_item(0, path, ctx); }
void scan_dir_cb(const std::string& path, scan_context* ctx) { ed_add_item(1, path, ctx); }

uint64_t scan_folder(Account& account, scan_context& ctx) {
  ctx.items = 0;
  ctx.last_found = false;
  get_api_level(account);
  LOG_TRACE("EnumDir");
  {
    ev_scan_writer writer(account, ENUM_WRITER_CACHE_KIB);
    ctx.writer = &writer;
    db_snapshot_reader records;
    ctx.records = &records;
    ignore_view ignore(account);
    ctx.ignore = &ignore;
    ctx.started_ns = now_ms() * 1000000ULL;
    // Each item is reached relative to its folder: a stat and a stream read
    // by the whole path looked up every folder above it again.
    const bool listed = enum_directory_at(
        account.sync_dir, [&](const enum_entry& e) { ed_add_item(0, e.path, &ctx, e.dirfd(), e.name); },
        [&](const enum_entry& e) { ed_add_item(1, e.path, &ctx, e.dirfd(), e.name); });
    writer.end_read();
    records.end_read();
    // Only a folder that could be listed tells what went.
    if (ctx.reconcile && listed && !is_shutting_down()) {
      const uint64_t n = reconcile_records(account, ctx);
      LOG_TRACE("Records reconciled: %llu rows", ull(n));
    }
    ctx.found.clear();
    ctx.found_by_id.clear();
    ctx.writer = nullptr;
    ctx.ignore = nullptr;
    ctx.records = nullptr;
  }
  return ctx.items;
}

int fs_scan_loop(Account* account) {
  LOG_TRACE("Started");
  scan_context ctx;
  ctx.account = account;
  ctx.db_path = account_path(account->server, account->login, "/files.mdb");
  // The records are walked by the process's first scan (what went while it
  // did not run, or after a watch that overflowed) and by the hourly ones
  // (folders the watch could not cover), not by the scans the down-sync
  // asks for after each of its runs, while its own moves are under way.
  // A reconciliation that left a gone item to the watcher is made again
  // soon: the item may have gone while nobody watched.
  bool reconciled = false;
  uint64_t recheck_ms = 0;
  for (bool first = true;; first = false) {
    open_endpoint(*account);
    int32_t why = URPC_TIMEOUT;
    if (!(first && first_scan_requested() != 0) &&
        (why = wait_for_word(account, recheck_ms ? recheck_ms : ENUM_WAIT_MS)) == URPC_LEAVE)
      break;
    bool stopped = false;
    while (load_max_version(account->server, account->login, nullptr, nullptr, nullptr) == 0) {
      LOG_TRACE("Waiting for snapshot pull");
      if (!zv::wait_ms(ENUM_SNAPSHOT_WAIT_MS)) {
        stopped = true;
        break;
      }
    }
    // Rows are queued only into an open queue: none is dropped.
    while (!stopped && !db_available("fs_scan_loop")) {
      if (!zv::wait_ms(ENUM_QUEUE_WAIT_MS)) stopped = true;
    }
    if (stopped || is_shutting_down()) break;
    ctx.reconcile = !reconciled || why == URPC_TIMEOUT;
    reconciled = true;
    scan_folder(*account, ctx);
    if (ctx.reconcile) {
      reconciled = ctx.left_to_watcher == 0;
      ctx.rechecks = reconciled ? 0 : ctx.rechecks + 1;
      recheck_ms = reconciled ? 0 : std::min(ENUM_WAIT_MS, recheck_ms ? recheck_ms * 2 : ENUM_RECHECK_MS);
    }
    ctx.db = nullptr;
    LOG_TRACE("DONE (%llu items)", ull(ctx.items));
  }
  if (g_endpoint.socket != 0) urpc_close(g_endpoint);
  LOG_TRACE("FS scan loop exit");
  return 0;
}

void EnumTask(task_record* record) {
  LOG_TRACE("Started");
  crash_guard guard;
  crash_guard_init(&guard);
  install_crash_handlers(&guard);
  Account* account = record ? static_cast<Account*>(record->context) : nullptr;
  if (account == nullptr) {
    LOG_ERROR("EnumTask: account unknown!");
    return;
  }
  try {
    const int rc = fs_scan_loop(account);
    LOG_TRACE("EnumTask: exit code %i", rc);
    zv::wait_ms(ENUM_EXIT_WAIT_MS);
  } catch (...) {
    LOG_ERROR("EnumTask: exception!");
  }
}
