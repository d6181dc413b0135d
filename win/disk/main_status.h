// main_status: the sync-status letter of one item, which the RPC word
// file_sync_status answers and the file manager shows as an overlay.
// Everything here only reads the files database.
//
//   T unknown, or not (yet) in step     I not known and excluded by name
//   F shared or linked, not in step     S in step       Z in step, shared
//   O drive: not cached                 C O, shared     A drive: cached
//   D A, shared     B locked on the portal     E read-only   Y E, shared
//
// A folder in step takes the letter its first record (in path order)
// gives: 'T' when that record lacks a side, 'E'/'Y' when it is read-only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "file_info_db.h"

struct Account;
struct db_env;

// The rules over a known item (both parts present); *letter starts as 'T'.
// remote_record: the serialised remote item_record (its "id" and
// "cmd_params" keys are read). mode 1: the on-demand drive.
void item_sync_status(const std::string& path, std::string_view remote_record, const file_info& remote,
                      const file_info& local, char* letter, int mode, db_env* db);
// Refines a folder's letter from the first record below it ("<folder>/" as
// an exact byte prefix). Returns the rows walked (0 or 1).
uint64_t check_dir_status(const std::string& folder, char* letter, db_env* db);
// The row step of check_dir_status: the letter after one item state; the
// answer (the letter) stops the walk.
int dir_status_iterator(std::string_view state, char* letter);

// The letter of a path argument as the RPC word receives it (with or
// without the root in front), with its log lines.
char file_sync_status_letter(Account& account, db_env* db, const std::string& arg);
