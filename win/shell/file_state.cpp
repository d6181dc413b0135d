/*
 * Looks up what an account's database holds about an item, tells which names are to be ignored,
 * and decides whether a cached copy has to stay. find_file_record opens the database if needed,
 * turns the path into a key and reads the row; cached_item_must_stay relies on it once the drive's
 * unsent list has been checked.
 */
#include "file_state.h"

#include <sys/stat.h>

#include "path_rules.h"
#include "shell_module.h"
#include "vfs_sync.h"

namespace {

// Longest key looked up, in bytes.
constexpr size_t kMaxKey = 100000;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

record_lookup find_file_record(TabAccount& tab, const std::string& path, item_parts* parts) {
  *parts = item_parts{};
  if (!reopen_db_if_missing(tab)) {
    shell_log_flush("DB not opened\n");
    return record_lookup::no_database;
  }
  std::optional<std::string> key = item_key(tab, path);
  if (!key) {
    shell_log_flush("filename is too short (%s)\n", path.c_str());
    return record_lookup::not_found;
  }
  if (key->size() >= kMaxKey) return record_lookup::not_found;
  int err = 0;
  const bool found = FI_Read(tab.db.get(), *key, parts, &err).has_value();
  // Tested before found, so a failed read is reported as no_database and not as a missing item.
  if (err != 0) {
    shell_log_flush("db_get_ro (%s) error=%i (src=FI_find)\n", key->c_str(), err);
    *parts = item_parts{};
    return record_lookup::no_database;
  }
  if (!found) {
    shell_log_flush("filename is not found (%s) [%s]\n", key->c_str(), tab.tab_host.c_str());
    return record_lookup::not_found;
  }
  return record_lookup::found;
}

bool is_ignored_path(const TabAccount& tab, const std::string& path) {
  const std::string base = path_basename(path.c_str());
  if (path == "." || path == ".." || base == "." || base == "..") return true;
  if (path.size() < 4) return false;
  const bool below_root =
      !tab.root.empty() && path.size() >= tab.root.size() && path.compare(0, tab.root.size(), tab.root) == 0;
  // Cutting at root.size() - 1 keeps the slash: root "/d/Z/" and path "/d/Z/.x" give "/.x", which
  // the "/." test below catches.
  const std::string rel = below_root ? path.substr(tab.root.size() - 1) : path;
  if (ends_with_ci(rel.c_str(), ".lnk") || ends_with_ci(rel.c_str(), ".bak")) return true;
  for (const char* part : {"'", "&", "~", "{", "}", "?", "/.", "\\."})
    if (contains(rel, part)) return true;
  const size_t at = base.find('@');
  const size_t underscore = base.find('_');
  // Without a "_" underscore is npos, the largest value, so the comparison is false.
  if (at != std::string::npos && underscore < at) return true;
  for (const char* part : {"...", "desktop.ini", "Thumbs.db"})
    if (contains(rel, part)) return true;
  return contains(rel, "Группа") && !contains(rel, "Группа ");
}

std::string cached_item_must_stay(TabAccount& tab, const std::string& cache_path) {
  const std::string& folder = tab.folder;
  // The slash after the folder must match too: with folder "/c/ann" the path "/c/anna/x" is
  // outside.
  if (folder.empty() || cache_path.size() <= folder.size() + 1 || cache_path.compare(0, folder.size(), folder) != 0 ||
      cache_path[folder.size()] != '/' || tab.mount_point.empty())
    return "outside the cache";
  // What the drive has not sent yet (its list in the account's folder)
  // stays, whatever the record says.
  const std::string rel = cache_path.substr(folder.size());
  for (const std::string& path : vfs_unsent_paths_in_file(tab.host_key, tab.login))
    if (path == rel) return "not sent yet";
  item_parts parts;
  // Records are found by the path on the drive: with folder "/c/ann" and mount point "/m",
  // "/c/ann/a/b.txt" is looked up as "/m/a/b.txt".
  if (find_file_record(tab, tab.mount_point + rel, &parts) != record_lookup::found)
    return "no record";
  return cached_copy_must_stay(parts.remote_info ? &*parts.remote_info : nullptr, cache_path);
}

bool is_existing_dir_utf8(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_existing_file_utf8(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
