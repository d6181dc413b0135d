// The context menu's commands, each on the menu object's selected path:
// - through the shell: send to (a copy into the account's folder), the
//   portal pages (open, discuss, share) handed to the desktop application
//   as "zv://v3/open/<portal URL>" links, opened with the user's handler
//   of the scheme;
// - by starting Fendo in a command mode (plink, lock, unlock), from
//   "<folder above the library's folder>/Fendo/Fendo", with an argument
//   vector;
// - by a request to the account's running Fendo (fendo_rpc): free space,
//   always keep.
//
// Commands take config_lock only to copy what they need of the account and
// the item (command_target), or for free space to judge one cached copy, and
// release it before they start Fendo, wait, send, delete or call the shell. A command whose path belongs to no account, or
// whose item has no records (or no id where it needs one), does nothing.
//
// Sound forms: parts of links are percent-encoded; the public link reaches
// the clipboard only from a "/.lastlink" that a successful run of the mode
// wrote (the old one is removed first, the wait is bounded); the cached copy
// of free space is deleted by the extension only where Fendo did not do it,
// and only files whose content is on the portal (cached_copy_must_stay).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/com.h"

// Command offsets in the menu (the menu's first id plus the offset is the
// item's id).
enum menu_offset : UINT {
  MENU_SEND_TO = 1,
  MENU_LINK = 2,
  MENU_DISCUSS = 3,
  MENU_NOTHING = 4,  // never inserted; accepted, does nothing
  MENU_SHARE = 5,
  MENU_OPEN = 6,
  MENU_LOCK = 9,
  MENU_UNLOCK = 10,
  MENU_FREE_SPACE = 11,
  MENU_ALWAYS_KEEP = 12,
};
// Offsets reserved whenever items are added.
constexpr UINT MENU_OFFSETS = 13;

// How long the public link waits for Fendo's plink mode, and how long the
// drive's requests wait for fendo_rpc's answer.
constexpr uint64_t MENU_LINK_WAIT_MS = 120000;
constexpr uint32_t MENU_RPC_WAIT_MS = 5000;
// The longest link handed to the shell.
constexpr size_t MENU_MAX_LINK = 3000;

// What a command needs of the account and the item, copied under config_lock.
struct command_target {
  std::string host_key;
  std::string tab_host;
  std::string login;
  std::string folder;       // synchronised folder, or the cache folder (on-demand)
  std::string mount_point;  // on-demand
  std::string root;
  std::string discuss_path;
  std::string user_lib_path;
  std::string url_suffix;
  bool on_demand = false;
  bool intranet = false;  // the desktop application's mode: Fendo's password word "@1"
  // The item (with_records only).
  bool is_dir = false;
  std::string id;  // the remote record's "id"
};

// The account of the path and, with_records, the item's records: none when
// the path belongs to no account, or its records (either side) are missing.
std::optional<command_target> command_target_for(const std::string& path, bool with_records);

// --- utilities --------------------------------------------------------------

// The object id of an item id: after its first "|f", else after its first
// "|s", else the item number Fendo's own portal pages use (after the second
// "|", without the kind letter); empty when there is none.
std::string id_digits(const std::string& id);
// The path with "\" turned into "/", cut at its last "/" (empty without one).
std::string dir_of_path(const std::string& path);
// Fendo's program: the folder "Fendo" beside the library's folder.
std::string fendo_program_path();
// Fendo in a command mode (plink, lock, unlock) for the item: the program,
// the tab host, the login, the saved password's word ("@1" in intranet
// mode, else "@2"), the mode and the item's id.
std::vector<std::string> fendo_command(const command_target& t, const char* mode);
// A command line as text, for the record of what was started: arguments
// holding a blank or a double quote are quoted as Windows command lines are.
std::string command_line_text(const std::vector<std::string>& argv);

// The portal page links (without the length check).
std::string open_folder_link(const command_target& t, const std::string& path);
std::string open_file_link(const command_target& t, const std::string& object_id);
std::string discuss_link(const command_target& t, const std::string& object_id);
std::string share_link(const command_target& t, const std::string& object_id);
// The datagram path of free space and always keep: the path after the
// mount point; empty when it does not begin with it.
std::string drive_request_path(const command_target& t, const std::string& path);

// --- the commands ------------------------------------------------------------

void cmd_send_to(const std::string& path);
// owner: the window of the invoke information (owner of a message box).
void cmd_public_link(const std::string& path, HWND owner);
void cmd_lock(const std::string& path, HWND owner);
void cmd_unlock(const std::string& path, HWND owner);
void cmd_open(const std::string& path);
void cmd_discuss(const std::string& path);
void cmd_share(const std::string& path);
void cmd_free_space(const std::string& path);
void cmd_always_keep(const std::string& path);

// The links' opener (default: zv::shell_open). Returns the previous one;
// an empty function restores the default.
using link_opener_fn = std::function<int(const std::string& link)>;
link_opener_fn set_menu_link_opener(link_opener_fn opener);
