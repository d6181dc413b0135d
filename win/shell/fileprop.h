// Settings and account discovery: which portal accounts the user has and
// where each keeps its files, learnt from what the desktop application and
// Fendo leave behind (the tab list "tabs.txt" in the config dir, else the
// current account in the registry; the per-account status value; the small
// files in the account directory "<config dir>/<login>@<host>").
//
// Invariants
// - One account table per process: TabAccount records keyed by the host
//   without port, in key order; a lookup of a missing key makes a record
//   with the defaults; records are never removed (a change of the
//   configuration resets them and discovery fills again those still
//   listed).
// - Everything here runs under config_lock (shell_module.h), which callers
//   hold; the records, their connections and the change state are touched
//   under it only.
// - The files database of an account is only ever opened read-only: the
//   extension never writes, creates or checkpoints it, so it never holds
//   Fendo up. A missing or unreadable database leaves the record without a
//   connection (no overlays for it); a database that appears later is
//   opened at the next lookup.
// - Texts read from files and settings are whole (no fixed buffers) and lose
//   their trailing CR/LF before use.
// - Paths are UTF-8 with "/" separators. A record's root is its folder (or
//   mount point) with one "/" after it; a path belongs to the first record
//   in table order whose root is a byte-exact prefix of it and shorter than
//   it (item_of_path); an empty root matches nothing.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdb.h"

struct TabAccount {
  std::string host_key;       // portal host without port; the key in the table
  std::string login;
  std::string folder;         // synchronised folder; for an on-demand account its cache folder
  std::string mount_point;    // on-demand: the drive's mount point, from "/.mountPoint"
  std::string root;           // mount point (on-demand) or folder, then "/"; empty: no root
  std::string discuss_path;   // "/.pathToDiscuss"
  std::string user_lib_path;  // "/.pathToUserLib" without its last character
  std::string extranet;       // "/.extranet": "1" = extranet user
  std::string proto;          // "/.proto": "http" or "https"
  std::string url_suffix;     // "s" for "https", else empty
  std::string db_base;        // "<account dir>/files.mdb"; the file is that plus ".db3"
  bool lock_enabled = false;
  bool publink_enabled = true;
  std::string tab_host;       // may carry ":port"; used in links and Fendo command lines
  int32_t order = 0;          // index of the tab line (0 for the registry account)
  std::unique_ptr<db_env> db; // read-only connection, or none
  bool on_demand = false;     // disk status "elastic"
  uint64_t db_retry_sec = 0;  // when the database last failed to open (0: never)
  bool listed = false;        // named by the last discovery (a removed account keeps its record)
};

// --- registry readers (the current user's settings key) ------------------

void open_settings_key();
// A text value without its first and last characters (the quotes the
// desktop application writes); empty when missing or shorter than two.
std::string settings_get_wide(const std::string& name);
// RG_GetString's text (one pair of surrounding quotes removed), logged.
std::string settings_get_utf8(const std::string& name);
bool settings_is_intranet();
// "address" (intranet) or "address2", after "://", without one trailing "/".
std::string settings_get_address();
// "login" (intranet) or "login2".
std::string settings_get_login();
std::string read_disk_status(const std::string& login, const std::string& host);

// --- per-account settings -------------------------------------------------

// The per-account setting for the host (cut at ":") and login; empty when
// missing.
std::string dom_data_for_host(const std::string& host, const std::string& login, const std::string& name);
bool read_lock_enabled(const std::string& host, const std::string& login);
bool read_publink_enabled(const std::string& host, const std::string& login);
// The port of the account's running Fendo RPC endpoint; below 100 means
// none (an error number).
int fendo_rpc_port(const std::string& host, const std::string& login);

// --- discovery -------------------------------------------------------------

// Fills the table from "tabs.txt", else from the registry account.
void fileprop_init_dirs();
// The same when the host is the file manager, under config_lock.
void fileprop_init_dirs_locked();
// Sets up (or refreshes) the record of one account.
TabAccount* init_tab_account(const std::string& tab_host, const std::string& login, int32_t order);
// A read-only connection to "<base>.db3" that answers the record lookups;
// null when the file cannot be opened or is not a files database (*rc:
// SQLite's result).
std::unique_ptr<db_env> db_open_ro(const std::string& base, int* rc = nullptr);
// Opens the record's database when it has no connection and the file now
// exists (a file that failed to open is tried again a second later); true
// when a connection is there.
bool reopen_db_if_missing(TabAccount& tab);
// Closes and forgets the record's connection.
void reset_tab_account(TabAccount& tab);
// True when the configuration identity changed (then every record was reset
// and discovery ran again). Checked at most once a second after a change.
bool check_config_changed();
// The identity of the configuration as found now: "tabs.txt:<mtime>", else
// "<login>@<address>" of the registry account, else empty.
std::string config_identity();

// The identity stored by the last discovery.
const std::string& stored_config_identity();

// The table (for tests and the change check); records stay where they are.
std::map<std::string, TabAccount>& tab_accounts();
// Closes every connection and empties the table and the change state (the
// library's unload, and tests).
void forget_accounts();

// --- paths ------------------------------------------------------------------

// The record whose root holds the path (see above), or null.
TabAccount* item_of_path(const std::string& path);
// The change check, a log line, then item_of_path: the account of a
// selected item.
TabAccount* find_tab_for_path(const std::string& path);
// The item's key in the account's files database: "/" + the path below the
// folder (mount point for an on-demand account), in Unicode form C; none
// when the path is not longer than that prefix.
std::optional<std::string> item_key(const TabAccount& tab, const std::string& path);
// Where the on-demand drive keeps the cached copy of the path; empty for
// other accounts and for a path with a ".." segment.
std::string cache_path_for(const std::string& path, const TabAccount& tab);

// --- the tab list -----------------------------------------------------------------

// One accepted line of "tabs.txt": the tab's host (may carry ":port"), the
// login from its query, and its order among the accepted lines.
struct TabLine {
  std::string host;
  std::string login;
  int32_t order = 0;
};
// The accepted lines of the text: each line is cut at its first "#" and
// loses its line end; lines of the central account host, lines that do not
// begin with "h" or lack "://", and lines whose host or login could not
// name the account's directory are skipped.
std::vector<TabLine> parse_tabs(std::string_view text);

// --- URL utilities (tab lines) ------------------------------------------------

std::string url_query_part(const std::string& url);
// The first "name=" piece between "&" separators, percent-decoded.
std::string url_query_value(const std::string& query, const std::string& name);
std::string url_query_param(const std::string& url, const std::string& name);
std::string url_host(const std::string& url);
