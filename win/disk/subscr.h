// subscr: the ignore list "<account dir>/.zvd_ignored" (local paths that
// synchronisation leaves alone; Fendo only reads it) and the keep-local
// subscriptions "<account dir>/.zvd_elastic_keep" (items the user keeps on
// the device in drive mode).
//
// The ignore-list connection is one per process, opened on first use under
// the exclusive lock and kept until CloseGidb; queries run under the shared
// lock with the busy rule of db3. A query that fails is logged as ERROR and
// answers "ignored": the path is left alone rather than synchronised
// against the user's list. Each keep-local operation opens and closes a
// connection of its own.
#pragma once
#include <string>
#include <unordered_set>

#include "db3.h"

struct Account;

void InitGidb(const Account& account);
void CloseGidb();

// True when the full local path or its parent folder is listed (or when the
// query failed).
bool utf8_IsBlacklisted1(const Account& account, const char* path);
// True when the path or a folder above it, inside the synchronised folder,
// is listed; the synchronised folder itself is never looked up.
bool utf8_IsBlacklisted(const Account& account, const char* path);
// The ignore list as utf8_IsBlacklisted asks it, read when made and again
// only at refresh(): for a walk that asks about every item (the full scan
// reads it again at each of its pauses).
class ignore_view {
 public:
  explicit ignore_view(const Account& account);
  void refresh();
  bool ignored(const char* path) const;

 private:
  const Account& account_;
  bool readable_ = false;  // false: every item counts as listed, as a failed query answers
  uint64_t generation_ = UINT64_MAX;
  std::unordered_set<std::string> paths_;
};
// A number that moves whenever the ignore list's content may have changed
// (for callers that keep an answer built from it).
uint64_t ignore_list_generation(const Account& account);
// Row handler of the ignore-list query: adds one to the count in arg.
int DbExecCallback_count(void* arg, int argc, char** argv, char** names);

// Opens the keep-local database (made when missing). *rc: the open's result,
// or the table statement's error (the connection is handed out all the
// same). Null when the open failed.
db3_conn OpenElasticSubscriptionsDB(const Account& account, int* rc);
// Inserts (replacing) one path. 0 or SQLite's error.
int AddElasticSubscription(const Account& account, const char* path);
// Deletes the path's row and those of every folder above it up to the
// top-level one. The result of the path's own delete.
int DeleteElasticSubscription(const Account& account, const char* path);
// Hands every subscribed path to cb (one column, SQLite's order). 0 or
// SQLite's error (SQLITE_ABORT when cb stopped it).
int ForEachElasticSubscription(const Account& account, db3_row_fn cb, void* arg);
