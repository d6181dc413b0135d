// folderlist: the drive's top-level folders as a small text, each with a
// shared flag and a synchronised flag, built from the files database alone:
//   ['/Docs',true,true],['/Mine',false,false]  between "[" and "]"
// Paths are escaped with escape_quotes (backslash before ' " and \).
// Published as "<account dir>/folderlist.json" (rewritten only when it
// changes, through a temporary file renamed into place), as the reply of
// the RPC word folder_list and to the down-sync.
#pragma once
#include <string>
#include <string_view>

#include "sdb.h"

struct Account;
struct item_parts;

// Entries stop being added once the text is longer than this.
constexpr size_t FOLDER_LIST_LIMIT = 69999;

// Row callback of both: appends the row's entry to text when the row is a
// live top-level folder with both parts. Always 0.
int folder_list_iterator(db_env* db, std::string_view path, std::string_view state, const Account& account,
                         std::string& text);

std::string build_folder_list(const Account& account, db_env* db);
// Rewrites folderlist.json when its content differs; failures are logged.
void cache_folder_list(const Account& account, db_env* db);
