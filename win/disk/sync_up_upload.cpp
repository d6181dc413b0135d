// The up-sync's upload dispatch, the scan of a folder new on the portal,
// and the notice of a name the portal refuses.
#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "file_win.h"
#include "fs_enum.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "process.h"
#include "shell.h"
#include "sync_up.h"

namespace {

using ull = unsigned long long;

constexpr int kOpenFailed = 14;  // SQLite's "unable to open"
constexpr int kGone = 2;

}  // namespace

void sync_up::ed_add_item(int is_dir, const std::string& full, scan_context* ctx) {
  Account& a = *ctx->account;
  ++ctx->items;
  if (full.size() <= a.sync_dir.size() || full.compare(0, a.sync_dir.size(), a.sync_dir) != 0) return;
  const std::string rel = full.substr(a.sync_dir.size());
  uint64_t mt = 0;
  int64_t size = 0;
  const int err = get_mtime_size(full.c_str(), &mt, &size);
  if (err == kGone) {
    LOG_TRACE("(%s) gone", full.c_str());
    return;
  }
  if (mt == 0) {
    LOG_TRACE("(%s) unawailable (err=%i)", full.c_str(), err);
    return;
  }
  if (ctx->db == nullptr) {
    ctx->db = db_open(ctx->db_path, ctx->account, "ed_add_item");
    if (ctx->db == nullptr) {
      LOG_ERROR("Can't open DB, err=%i", kOpenFailed);
      return;
    }
  }
  int db_err = 0;
  const std::optional<std::string> state = db_get(ctx->db, DB_FILES, rel, &db_err);
  if (db_err != 0) LOG_TRACE("db_get ERR=%i", db_err);
  item_parts parts;
  if (state) FI_Split(*state, &parts);
  if (scan_known_as_is(parts, mt)) {
    if (parts.local_info && parts.local_info->version == parts.remote_info->version) ShellNotify(full, 'S', 32);
    return;
  }
  const int api = get_api_level(a);
  if (is_office_temp_file(full.c_str()) || is_short_name(full.c_str()) || scan_left_out(a, rel, full, mt, api)) return;

  const int flags = is_dir ? EV_ItemIsDir : EV_ItemIsFile;
  uint64_t version = 0;
  std::string id, name;
  scan_stream(a, full, &version, &id, &name);
  LOG_TRACE("Metadata from xattr (scan): [%s]:%llu (%s)", id.empty() ? "-" : id.c_str(), ull(version),
            name.empty() ? "-" : name.c_str());
  uint64_t ev_id = 0;
  const int reg = register_event(now_ms(), rel.c_str(), flags, fs_event_flags_str(flags).c_str(), is_dir != 0, true,
                                 mt, size > 0 ? static_cast<uint64_t>(size) : 0, "", id.c_str(), version, &ev_id, "",
                                 "", "S", "ed_add_item");
  LOG_TRACE("reg=%i, ev_id=<%llu>", reg, ull(ev_id));
}

int notify_forbidden_name(Account& a, const std::string& path, const std::string& full) {
  const int api = get_api_level(a);
  const std::string base = path_basename(path.c_str());
  if (!has_invalid_chars(path.c_str(), api) || is_temp_name(full.c_str()) || !has_invalid_chars(base.c_str(), api))
    return 0;
  const bool is_dir = utf8_IsDirectory(full.c_str());
  const int64_t size = is_dir ? 0 : utf8_FileSize(full.c_str());
  const std::string user = std::to_string(a.user_id.load());
  nlohmann::ordered_json j;
  j["isDirectory"] = is_dir;
  j["size"] = size > 0 ? size : 0;
  j["originalTimestamp"] = std::to_string(now_sec() * 1000);
  j["createdBy"] = user;
  j["modifiedBy"] = user;
  j["path"] = path;
  j["name"] = base;
  j["status"] = "denied";
  j["message"] = "File/Directory name should not have [disabled chars]";
  std::string record = notify_json_text(j);
  // The desktop application's reader takes no single quote.
  for (char& c : record)
    if (c == '\'') c = '`';
  NotifyFileSkip(a.server, NOTIFY_KIND_UPLOAD, path, now_ms(), record);
  return 0;
}

int scan_dir(Account& a, const std::string& full) {
  scan_context ctx;
  ctx.account = &a;
  ctx.db_path = account_path(a.server, a.login, "/files.mdb");
  enum_directory(
      full, [&](const std::string& p) { sync_up::ed_add_item(0, p, &ctx); },
      [&](const std::string& p) { sync_up::ed_add_item(1, p, &ctx); });
  LOG_TRACE("Scan done (%llu items)", ull(ctx.items));
  return 0;
}

int upload(Account&, db_env*, const std::string& path, const std::string&, uint64_t ev_id) {
  LOG_TRACE("Upload <%llu> (%s) waits for the write chain, left pending", ull(ev_id), path.c_str());
  return 0;
}
