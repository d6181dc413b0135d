// main_entry: Fendo's process entry. fendo_main (run by the executable's
// main) picks the mode by the verb, the fifth argument:
//
//   argv: program, server, login, password, verb, the verb's arguments...
//
// and runs it inside the exception guard; main_main is the daemon (verb
// "syncd") with the argument-count rules for shorter command lines. The
// daemon's start-up refuses unsafe or unusable synchronised folders before
// anything is started; every refusal ends the process with its code.
#pragma once
#include <string>

struct Account;

// Exit codes of the entry besides the modes' own.
constexpr int FENDO_EXIT_USAGE = 22;
constexpr int FENDO_EXIT_NOT_BUILT = 38;  // a verb whose mode is not part of this build
constexpr int FENDO_EXIT_EXCEPTION = -1;
// Another Fendo runs for the account (syncd, mount, ws): this one ended at
// once and changed nothing.
constexpr int FENDO_EXIT_ACCOUNT_BUSY = 70;
// The synchronised folder is no folder (a file), cannot be read (listed and
// entered), or cannot be watched (or is no whole path): found before any
// login. A missing one ends the start with 2.
constexpr int FENDO_EXIT_NOT_A_FOLDER = 71;
constexpr int FENDO_EXIT_FOLDER_UNREADABLE = 72;
constexpr int FENDO_EXIT_FOLDER_UNWATCHABLE = 73;
// The portal refused the password (the desktop application was told).
constexpr int FENDO_EXIT_LOGIN_REFUSED = 74;
// The daemon's directory watch ended by itself (its change queue
// overflowed, or the folder went): changes may have been missed, a new
// start scans the folder again.
constexpr int FENDO_EXIT_WATCH_ENDED = 75;
// The server answered the login as no portal does.
constexpr int FENDO_EXIT_NOT_PORTAL = 76;

int fendo_main(int argc, char** argv);

// A server text the requests can be built from: a host name or IPv4
// address (letters, digits, "-", "." and "_", or UTF-8), optionally ":" and
// a port of 1 to 65535. fendo_main refuses any other (usage code 22) before
// a mode runs.
bool server_text_ok(const std::string& server);

// Overwrites the password argument (argv[3], when there is one) in place,
// so that the process's command line (/proc/PID/cmdline) no longer shows it.
// Run on the process's own argv after the arguments were copied.
void hide_password_argument(int argc, char** argv);

// Logs "EXIT:<code>" (ERROR), flushes and ends the process through exit.
[[noreturn]] void abort_exit(int code);

int main_main(int argc, char** argv);
// The on-demand drive (`mount`); its own files hold it (dokan/).
int mount_main(int argc, const char* const* argv);
// "dbc": the files database's problem count, clamped to 1..255 when there
// are problems (an exit code keeps 8 bits: 256 problems must not read as 0).
int dbc_main(int argc, const char* const* argv);
// "msync <path>": marks the record synchronised after an upload. Always 0.
int msync_main(int argc, const char* const* argv);
// "test_conflict <id or /path>": restores the local side of the records.
// Always 0.
int test_conflict_main(int argc, const char* const* argv);

// The start-up checks of the synchronised folder, in main_main's order.
// A link to an existing folder is accepted; 22 for a link without a target
// or to a volume, 2 when its target is no existing folder. 0 otherwise.
int check_sync_dir_link(const std::string& dir);
// When the folder's device is not configured, the folder is moved aside and
// made again empty (backup_unavailable_sync_dir). 0, or 22 when that failed.
int check_sync_dir_device(Account& account);
// Moves the folder to "<folder> <date time>" and makes it again, empty. The
// records describe the folder that moved aside, so the files database is
// reset at its preparation: the next passes download the drive again and
// nothing missing is taken for a local delete. 0, or 22.
int backup_unavailable_sync_dir(Account& account);
// Logs whether the folder can keep the files' metadata streams.
void check_sync_dir_streams(const std::string& dir);
