#include "folderlist.h"

#include <cstdint>
#include <mutex>

#include "account.h"
#include "config.h"
#include "file_info_db.h"
#include "log_line.h"
#include "path_rules.h"
#include "subscr.h"

namespace {

constexpr const char kFileSuffix[] = "/folderlist.json";

// A name that may be listed: "/x..." at the top level, not hidden, not
// ending in "/" nor in a lead byte 0xD0..0xD3 (a name cut inside a
// character).
bool listable_name(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path[1] == '.') return false;
  const unsigned char last = static_cast<unsigned char>(path.back());
  if (last == '/' || (last >= 0xD0 && last <= 0xD3)) return false;
  return path.find('/', 1) == std::string_view::npos;
}

}  // namespace

int folder_list_iterator(db_env*, std::string_view path, std::string_view state, const Account& account,
                         std::string& text) {
  if (text.size() > FOLDER_LIST_LIMIT) return 0;
  if (!listable_name(path)) return 0;
  item_parts parts;
  FI_Split(state, &parts);
  if (!parts.remote_info || !parts.local_info) return 0;
  const file_info& r = *parts.remote_info;
  if (r.is_dir != 1 || r.is_deleted || r.is_renamed) return 0;
  const std::string p(path);
  const bool shared = r.is_symlink != 0 || r.is_shared == 1;
  const bool synced = !utf8_IsBlacklisted(account, (account.sync_dir + p).c_str());
  if (text.size() > 1) text += ',';
  text += "['" + escape_quotes(p) + "',";
  text += shared ? "true," : "false,";
  text += synced ? "true]" : "false]";
  return 0;
}

std::string build_folder_list(const Account& account, db_env* db) {
  std::string text = "[";
  db_for_each(
      db, DB_FILES, std::nullopt, 0,
      [&](db_env* e, int, uint64_t, std::string_view path, std::string_view state) {
        return folder_list_iterator(e, path, state, account, text);
      },
      nullptr);
  text += ']';
  return text;
}

void cache_folder_list(const Account& account, db_env* db) {
  LOG_TRACE("%s @ %s", account.login.c_str(), account.server.c_str());
  // The list is built from every record: not again while no row and no
  // ignored path changed since the last build of the same file (the pull
  // and the down-sync ask after every pass).
  static std::mutex last_mutex;
  static std::string last_key;
  const std::string key = account_path(account.server, account.login, kFileSuffix) + " " +
                          std::to_string(db ? db->serial : 0) + " " +
                          std::to_string(db_change_count(db)) + " " +
                          std::to_string(ignore_list_generation(account));
  std::lock_guard lk(last_mutex);
  if (key == last_key) return;
  const std::string text = build_folder_list(account, db);
  LOG_TRACE("%s", text.c_str());
  const std::string file = account_path(account.server, account.login, kFileSuffix);
  LOG_TRACE("%s", file.c_str());
  const std::string current = read_file(file.c_str());
  if (!current.empty() && current == text) {
    last_key = key;
    return;
  }
  // Through a temporary file: a reader never sees half a list.
  const int rc = write_account_str(account.server, account.login, kFileSuffix, text);
  if (rc != 0) LOG_ERROR("Failed to create %s, ior=%i", file.c_str(), rc);
  else last_key = key;
}
