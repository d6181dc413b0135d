// Per-account files and settings, and the process-wide flags.
//
// Account directory: "<config dir>/<login>@<host>". Account files are named
// by a suffix starting with "/" (".sync", ".uid", ".proto", ...). Per-account
// settings are the sealed DomData values "<name>_<login>" of the host;
// per-domain settings the values "<name>" of the host. Everything takes the
// server text and the login so that callers without an Account can use it.
// A missing file or setting reads as the empty text.
#pragma once
#include <cstdint>
#include <string>

std::string account_path(const std::string& server, const std::string& login, const std::string& suffix);
std::string read_account_file(const std::string& server, const std::string& login, const std::string& suffix);
// The text without its trailing CR and LF characters: account files hold
// one line, which the programs writing them may end either way.
std::string trim_line_end(std::string text);
// Write the whole file through a temporary file renamed into place (the
// account directory is created 0700 when missing). 0 or an errno value; a
// failure is logged and the old content stays.
int write_account_int(const std::string& server, const std::string& login, const std::string& suffix, int32_t value);
int write_account_u64(const std::string& server, const std::string& login, const std::string& suffix,
                      uint64_t value);
int write_account_str(const std::string& server, const std::string& login, const std::string& suffix,
                      const std::string& text);

std::string get_account_setting(const std::string& server, const std::string& login, const std::string& name);
int set_account_setting(const std::string& server, const std::string& login, const std::string& name,
                        const std::string& value);
std::string get_domain_setting(const std::string& server, const std::string& key);

// "s", "" or the default: what goes between "http" and "://" in portal URLs.
std::string get_https_suffix(const std::string& server, const std::string& login, const std::string& dflt);

int save_max_version(const std::string& server, const std::string& login, uint64_t version, uint64_t count);
uint64_t load_max_version(const std::string& server, const std::string& login, uint64_t* count,
                          uint64_t* save_time, uint64_t* lspt);

// UDP port of the desktop application (registry "ipc_port", default 20141),
// read once.
int get_ipc_port();
// Tests only: the next get_ipc_port reads the registry again.
void forget_ipc_port();

int read_sync_pause();
int set_sync_paused(int flag);
int is_sync_paused();
int is_shutting_down();
// Sets the flag and returns the previous one; setting it also ends every
// interruptible wait of the process.
int set_shutting_down(int flag);
uint64_t get_last_sync_tick();
uint64_t touch_last_sync_tick();
uint64_t get_scan_generation();
