// Item state lookup: an item's local and remote records in its account's
// files database, and the names the overlays leave alone. Callers hold
// config_lock (the record and its connection are used under it).
#pragma once
#include <string>

#include "file_info_db.h"
#include "fileprop.h"

enum class record_lookup {
  found,        // the key has a row; parts filled (a side may lack its file_info)
  not_found,    // no row, or the path is no item of the account
  no_database,  // no connection, or the database could not be read
};

// The records of the path's key in the account's database (fileprop.h's
// item_key); each outcome but found writes its reason to the log.
record_lookup find_file_record(TabAccount& tab, const std::string& path, item_parts* parts);

// True for names the overlays leave alone: "." and "..", shortcuts and
// backups (".lnk", ".bak"), names with "'", "&", "~", "{", "}", "?" or a
// hidden part ("/."), a "_" before the first "@" of the base name, "...",
// "desktop.ini", "Thumbs.db", and "Группа" not followed by a blank. The
// tests read the part of the path below the account's root, so where the
// folder itself lies does not matter.
bool is_ignored_path(const TabAccount& tab, const std::string& path);

// Why the cached copy of an on-demand account's item must stay ("" when
// it may go): the copy is judged against its record's remote side
// (vfs_sync.h's cached_copy_must_stay); "no record" when the database has
// no row for it. cache_path lies in the account's cache folder.
std::string cached_item_must_stay(TabAccount& tab, const std::string& cache_path);

bool is_existing_dir_utf8(const std::string& path);
// Exists and is not a folder.
bool is_existing_file_utf8(const std::string& path);
