/*
 * Carries out menu commands on a selected path by starting Fendo, opening portal links, asking the
 * on-demand drive over RPC, or copying and deleting files itself. Most commands first take a
 * command_target, a plain copy of the account and item made under config_lock, and then work from
 * that copy with the lock released, because processes, requests and file walks can take long. A
 * command that finds no account, record or id ends without acting. Nothing is returned to the
 * caller: outcomes go to the log, and some failures also to a message box. The only state kept
 * here is the replaceable link opener, which has its own mutex.
 */
#include "menu_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "config.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_state.h"
#include "fileprop.h"
#include "ipc.h"
#include "main_rpc.h"
#include "platform/clipboard.h"
#include "platform/com/message_box.h"
#include "platform/spawn.h"
#include "platform/trash.h"
#include "plink.h"
#include "shell_module.h"
#include "vfs_sync.h"

namespace {

// Guards g_opener alone and is separate from config_lock. An empty g_opener means links go to
// zv::shell_open.
std::mutex g_opener_mutex;
link_opener_fn g_opener;

// Returns 0 on success, else an error number. The opener is copied under the mutex and called
// after it is released, so an opener that itself calls set_menu_link_opener does not deadlock.
int open_link(const std::string& link) {
  link_opener_fn opener;
  {
    std::lock_guard lk(g_opener_mutex);
    opener = g_opener;
  }
  return opener ? opener(link) : zv::shell_open(link);
}

// Copies values instead of keeping a pointer, because a configuration change may reset the record
// once config_lock is released. The caller must hold that lock, also for the settings read. The id
// and is_dir are left for command_target_for to fill.
command_target copy_of(const TabAccount& tab) {
  command_target t;
  t.host_key = tab.host_key;
  t.tab_host = tab.tab_host;
  t.login = tab.login;
  t.folder = tab.folder;
  t.mount_point = tab.mount_point;
  t.root = tab.root;
  t.discuss_path = tab.discuss_path;
  t.user_lib_path = tab.user_lib_path;
  t.url_suffix = tab.url_suffix;
  t.on_demand = tab.on_demand;
  t.intranet = settings_is_intranet();
  return t;
}

// The item's target with its id, copied under config_lock; none (logged)
// when it has no id.
std::optional<command_target> item_with_id(const std::string& path, const char* what) {
  // A path without an account or a complete record also gives none, but without a log line; only
  // an empty id is logged, after the lock is released.
  std::optional<command_target> t;
  {
    std::lock_guard lk(config_lock());
    t = command_target_for(path, true);
  }
  if (t && t->id.empty()) {
    shell_log_flush("%s: no id (%s)\n", what, path.c_str());
    return std::nullopt;
  }
  return t;
}

// The on-demand account of the path, copied under config_lock.
std::optional<command_target> drive_target(const std::string& path) {
  std::lock_guard lk(config_lock());
  // Asks for no records, so the id and is_dir are not filled in; the drive's requests need only
  // the path and the account.
  std::optional<command_target> t = command_target_for(path, false);
  if (t && !t->on_demand) t.reset();
  return t;
}

// The page link, when it fits, goes to the shell's opener.
void open_page(const std::string& link) {
  // A link of exactly MENU_MAX_LINK bytes still opens. A longer one is dropped whole, since a
  // shortened link would lead to another page.
  if (link.size() > MENU_MAX_LINK) {
    shell_log_flush("link too long (%zu), not opened\n", link.size());
    return;
  }
  shell_log_flush("open: %s\n", link.c_str());
  if (const int err = open_link(link)) shell_log_flush("open failed, err=%i\n", err);
}

// An empty result tells the caller to stop: a link built without the object id would name no
// object.
std::string object_id_or_log(const command_target& t, const char* what) {
  std::string object = id_digits(t.id);
  if (object.empty()) shell_log_flush("%s: no object id in [%s]\n", what, t.id.c_str());
  return object;
}

// Keeps the last command line as text under the account, with a suffix such as "/.lock_cmd" for
// each kind of command. The text is a record only; the process itself is started from argv.
void record_command(const command_target& t, const char* suffix, const std::vector<std::string>& argv) {
  write_account_str(t.host_key, t.login, suffix, command_line_text(argv));
}

// Starts Fendo without waiting, so success means only that the process began, not that the lock or
// unlock worked. The mode is both Fendo's argument and the label in the log. The command is
// recorded only after a successful start.
void start_fendo(const std::string& path, HWND owner, const char* mode, const char* suffix) {
  const std::optional<command_target> t = item_with_id(path, mode);
  if (!t) return;
  const std::vector<std::string> argv = fendo_command(*t, mode);
  const int err = zv::spawn_detached(argv);
  if (err != 0) {
    shell_log_flush("CreateProcess %s failed, err=%i\n", argv[0].c_str(), err);
    MessageBox(owner, (" err=" + std::to_string(err)).c_str(), "CreateProcess", MB_OK);
    return;
  }
  shell_log_flush("started: %s\n", command_line_text(argv).c_str());
  record_command(*t, suffix, argv);
}

// Sends the drive's request to the account's running Fendo; its answer,
// or empty when none came (no Fendo running, or no answer in time).
std::string drive_request(const command_target& t, const char* word, const std::string& path) {
  const std::string arg = drive_request_path(t, path);
  if (arg.empty()) return std::string();
  // Only the port lookup needs config_lock. The request runs outside it, as it may wait up to
  // MENU_RPC_WAIT_MS and would hold up everything else that needs the lock.
  int port = 0;
  {
    std::lock_guard lk(config_lock());
    port = fendo_rpc_port(t.tab_host, t.login);
  }
  if (port < 100) {
    shell_log_flush("%s: no fendo_rpc for %s@%s (%i)\n", word, t.login.c_str(), t.host_key.c_str(), port);
    return std::string();
  }
  std::string reply;
  const int err = urpc_request(port, word, arg, MENU_RPC_WAIT_MS, &reply);
  shell_log_flush("%s %s -> %i: err=%i, reply=[%s]\n", word, arg.c_str(), port, err, reply.c_str());
  return err == 0 ? reply : std::string();
}

// Why the account's cached copy must stay ("" when it may go), looked up
// under config_lock: the walk and the deletions run without it, so the
// host's overlays are not held up by a large folder.
std::string copy_must_stay(const std::string& host_key, const std::string& file) {
  // The account is looked up again by key for every file, as the table may have changed between
  // two deletions. It uses find, not operator[], which would create a record for a missing
  // account; a missing account gives a reason, so the file stays.
  std::lock_guard lk(config_lock());
  auto& table = tab_accounts();
  const auto it = table.find(host_key);
  return it == table.end() ? std::string("no account") : cached_item_must_stay(it->second, file);
}

// Deletes a cached copy whose content is on the portal; keeps (and logs)
// the others. True when it went.
bool delete_cached_file(const std::string& host_key, const std::string& file) {
  const std::string why = copy_must_stay(host_key, file);
  if (!why.empty()) {
    shell_log_flush("Kept in cache (%s): %s\n", why.c_str(), file.c_str());
    return false;
  }
  // A file that is already gone counts as deleted, so ENOENT is not logged as a failure.
  if (std::remove(file.c_str()) != 0 && errno != ENOENT) {
    shell_log_flush("Delete failed, err=%i (%s)\n", errno, file.c_str());
    return false;
  }
  return true;
}

// The cached copy of a file, or every cached file below a folder, then the
// folders that became empty (the folder itself too).
void delete_cached_copies(const std::string& host_key, const std::string& cache) {
  std::error_code ec;
  // A link is never followed out of the cache.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(cache, ec))) {
    shell_log_flush("Kept in cache (a link): %s\n", cache.c_str());
    return;
  }
  if (!is_existing_dir_utf8(cache)) {
    delete_cached_file(host_key, cache);
    return;
  }
  // Holds the top folder first and each subfolder after its parent, since the walk meets a folder
  // before its contents.
  std::vector<std::string> dirs{cache};
  for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Looks at the entry itself, not at what a link points to, so links below the folder are
    // neither deleted nor entered. A folder holding one therefore stays as well.
    const std::filesystem::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (std::filesystem::is_directory(st))
      dirs.push_back(it->path().string());
    else if (std::filesystem::is_regular_file(st))
      delete_cached_file(host_key, it->path().string());
  }
  if (ec) shell_log_flush("walk of %s failed, err=%i\n", cache.c_str(), ec.value());
  // Deepest first; a folder that still holds a kept copy stays.
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) rmdir(d->c_str());
}

}  // namespace

// --- target ------------------------------------------------------------------

std::optional<command_target> command_target_for(const std::string& path, bool with_records) {
  TabAccount* tab = find_tab_for_path(path);
  if (tab == nullptr) return std::nullopt;
  command_target t = copy_of(*tab);
  if (!with_records) return t;
  item_parts parts;
  if (find_file_record(*tab, path, &parts) != record_lookup::found || !parts.local_info || !parts.remote_info)
    return std::nullopt;
  t.is_dir = parts.local_info->is_dir != 0;
  item_strings remote;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &remote);
  t.id = remote.id;
  return t;
}

// --- utilities -----------------------------------------------------------------

std::string id_digits(const std::string& id) {
  for (const char* kind : {"|f", "|s"}) {
    const size_t at = id.find(kind);
    if (at != std::string::npos) return id.substr(at + 2);
  }
  return item_number(id);
}

// Works on text alone and accepts both separators: "C:\a\b" gives "C:/a". A path without a
// separator, or one directly below "/", gives an empty string.
std::string dir_of_path(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Goes up two levels from the module: "/opt/x/shell/lib.so" gives "/opt/x/shell", then "/opt/x",
// and so "/opt/x/Fendo/Fendo".
std::string fendo_program_path() {
  const std::string module_dir = dir_of_path(module_path());
  return dir_of_path(module_dir) + "/Fendo/Fendo";
}

// The arguments are positional, so their order is part of the agreement with Fendo. The host keeps
// its port here, unlike host_key. Each value is its own argument and needs no quoting.
std::vector<std::string> fendo_command(const command_target& t, const char* mode) {
  return {fendo_program_path(), t.tab_host, t.login, t.intranet ? "@1" : "@2", mode, t.id};
}

// Quotes an argument only when it is empty or holds a space, tab or quote; an empty one becomes ""
// so that it still counts as an argument.
std::string command_line_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      out += arg;
      continue;
    }
    // Backslashes before a quote are doubled, the quote escaped.
    out += '"';
    // Length of the backslash run not yet written, because its form depends on what follows: n
    // stay n before an ordinary character and become 2n+1 before a quote, the last one escaping
    // it.
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

// The part below the base keeps its leading "/": folder "/home/u/Z" and path "/home/u/Z/Docs" give
// "/Docs" after user_lib_path. The base itself leaves nothing, and "/" is added instead. The path
// must already belong to this account, as only lengths are compared.
std::string open_folder_link(const command_target& t, const std::string& path) {
  const std::string& base = t.on_demand ? t.mount_point : t.folder;
  std::string rel = path.size() > base.size() ? path.substr(base.size()) : std::string();
  return "zv://v3/open/http" + t.url_suffix + "://" + t.tab_host + t.user_lib_path + zv::trash_url_encode(rel) +
         (rel.empty() ? "/" : "");
}

std::string open_file_link(const command_target& t, const std::string& object_id) {
  return "zv://v3/open/http" + t.url_suffix + "://" + t.tab_host +
         "/zelvan/tools/disk/focus.php?action=showObjectInGrid&objectId=" + url_encode(object_id);
}

std::string discuss_link(const command_target& t, const std::string& object_id) {
  return "zv://v3/open/http" + t.url_suffix + "://" + t.tab_host + t.discuss_path +
         "?WFILES[]=" + url_encode(object_id);
}

std::string share_link(const command_target& t, const std::string& object_id) {
  return "zv://v3/open/http" + t.url_suffix + "://" + t.tab_host +
         "/zelvan/tools/disk/focus.php?objectId=" + url_encode(object_id) + "&cmd=share&action=showObjectInGrid&ncc=1";
}

// The "/" right after the mount point must match too, so "/mnt/Zel2/a" is not taken for
// "/mnt/Zel". "/mnt/Zel/a.txt" gives "/a.txt"; the mount point itself gives an empty string, which
// drive_request treats as nothing to send.
std::string drive_request_path(const command_target& t, const std::string& path) {
  if (t.mount_point.empty() || path.size() <= t.mount_point.size() ||
      path.compare(0, t.mount_point.size(), t.mount_point) != 0 || path[t.mount_point.size()] != '/')
    return std::string();
  return path.substr(t.mount_point.size());
}

// Swaps under the mutex and returns the former opener, so a caller can put it back later. An empty
// opener restores zv::shell_open.
link_opener_fn set_menu_link_opener(link_opener_fn opener) {
  std::lock_guard lk(g_opener_mutex);
  std::swap(g_opener, opener);
  return opener;
}

// --- the commands ------------------------------------------------------------------

void cmd_send_to(const std::string& path) {
  std::string destination, login, host;
  {
    std::lock_guard lk(config_lock());
    // Must come before the loop: it may reset the records and run discovery again, which would
    // change the fields that chosen is picked by.
    check_config_changed();
    const TabAccount* chosen = nullptr;
    bool first = true;
    for (const auto& [key, tab] : tab_accounts()) {
      if (first) shell_log("(copy1) %i %s\n", tab.order, tab.tab_host.c_str());
      first = false;
      shell_log("(copy) %i %s\n", tab.order, tab.tab_host.c_str());
      // An account no longer listed keeps its record, but gets nothing.
      if (tab.listed && (chosen == nullptr || tab.order < chosen->order)) chosen = &tab;
    }
    if (chosen == nullptr) return;
    destination = chosen->folder;
    login = chosen->login;
    host = chosen->host_key;
  }
  if (destination.empty()) return;
  // True when the path is the destination or one of its parents: "/home/u" holds "/home/u/Z". The
  // added "/" keeps "/home/u/Z" from matching a destination "/home/u/Z2". The 1 or 0 in the log
  // line is a looser substring test and decides nothing.
  const bool inside = path == destination || destination.rfind(path + "/", 0) == 0;
  shell_log_text("(COPY) The selected file is:\r\n" + path + "\r\n(" + login + "@" + host + ") [" + destination +
                 "], " + (destination.find(path) != std::string::npos ? "1" : "0") + "\n");
  // A folder is never copied into itself.
  if (inside) {
    MessageBox(nullptr, ("Cannot copy " + path + " into " + destination + ": the folder holds it").c_str(),
               "Send to Zelvora", MB_OK);
    return;
  }
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string chosen_name;
  // A path ending in "/" leaves no name and is refused with EINVAL before any copying. The name
  // used comes back in chosen_name and may differ from the original.
  const int err = name.empty() ? EINVAL : copy_to_free_name(path, destination, name, chosen_name);
  if (err != 0) {
    shell_log_flush("copy failed, err=%i\n", err);
    MessageBox(nullptr, ("Cannot copy " + path + " into " + destination + ": " + std::strerror(err)).c_str(),
               "Send to Zelvora", MB_OK);
    return;
  }
  shell_log_flush("copied to %s/%s\n", destination.c_str(), chosen_name.c_str());
}

// Runs Fendo in "plink" mode, waits for it to end and takes the link from the account's
// "/.lastlink". The old file is removed first, and the command stops if that fails, so that an
// earlier link cannot pass for the new one.
void cmd_public_link(const std::string& path, HWND owner) {
  const std::optional<command_target> t = item_with_id(path, "plink");
  if (!t) return;
  const std::string lastlink = account_path(t->host_key, t->login, "/.lastlink");
  // Only what this run writes may reach the clipboard.
  if (std::remove(lastlink.c_str()) != 0 && errno != ENOENT) {
    shell_log_flush("can't remove %s, err=%i\n", lastlink.c_str(), errno);
    return;
  }
  const std::vector<std::string> argv = fendo_command(*t, "plink");
  int code = -1;
  const int err = zv::spawn_wait(argv, MENU_LINK_WAIT_MS, &code);
  // A timeout does not return here: the process did start, so its command is still recorded, and
  // the check below then ends the command with whatever "/.lastlink" holds in the log.
  if (err == ETIMEDOUT) {
    shell_log_flush("plink: no end after %llu ms, stopped\n", static_cast<unsigned long long>(MENU_LINK_WAIT_MS));
  } else if (err != 0) {
    shell_log_flush("CreateProcess %s failed, err=%i\n", argv[0].c_str(), err);
    MessageBox(owner, (" err=" + std::to_string(err)).c_str(), "CreateProcess", MB_OK);
    return;
  }
  record_command(*t, "/.plink_cmd", argv);
  if (err != 0 || code != 0) {
    shell_log_flush("plink failed (%i): %s\n", err != 0 ? err : code,
                    trim_line_end(read_account_file(t->host_key, t->login, "/.lastlink")).c_str());
    return;
  }
  const std::string link = trim_line_end(read_account_file(t->host_key, t->login, "/.lastlink"));
  // Only the first line is used; without a line break, find gives npos and substr keeps the whole
  // text.
  const std::string first = link.substr(0, link.find('\n'));
  // Five characters or fewer cannot be a link, which also covers a missing or empty file, and the
  // clipboard keeps its content.
  if (first.size() <= 5) {
    shell_log_flush("plink: no link (%s)\n", first.c_str());
    return;
  }
  if (const int cerr = zv::clipboard_set_text(first)) {
    shell_log_flush("clipboard failed, err=%i\n", cerr);
    return;
  }
  shell_log_flush("link to the clipboard: %s\n", first.c_str());
}

void cmd_lock(const std::string& path, HWND owner) { start_fendo(path, owner, "lock", "/.lock_cmd"); }

void cmd_unlock(const std::string& path, HWND owner) { start_fendo(path, owner, "unlock", "/.unlock_cmd"); }

void cmd_open(const std::string& path) {
  const std::optional<command_target> t = item_with_id(path, "open");
  if (!t) return;
  // A folder is opened by its path, so its id is not in the link; item_with_id still requires one,
  // and a folder without an id opens nothing.
  if (t->is_dir) {
    open_page(open_folder_link(*t, path));
    return;
  }
  const std::string object = object_id_or_log(*t, "open");
  if (!object.empty()) open_page(open_file_link(*t, object));
}

void cmd_discuss(const std::string& path) {
  const std::optional<command_target> t = item_with_id(path, "discuss");
  // Folders are passed over without a log line; cmd_share, by contrast, takes files and folders
  // alike.
  if (!t || t->is_dir) return;
  const std::string object = object_id_or_log(*t, "discuss");
  if (!object.empty()) open_page(discuss_link(*t, object));
}

void cmd_share(const std::string& path) {
  const std::optional<command_target> t = item_with_id(path, "share");
  if (!t) return;
  const std::string object = object_id_or_log(*t, "share");
  if (!object.empty()) open_page(share_link(*t, object));
}

void cmd_free_space(const std::string& path) {
  const std::optional<command_target> t = drive_target(path);
  // Only the exact reply "OK" ends the command. Another answer, a timeout or no running Fendo
  // leads to deleting from the cache below, where each file is checked first.
  if (!t) return;
  // The drive frees its own cache, keeping what is open or not uploaded.
  if (drive_request(*t, "ZvrFreeUpSpace", path) == "OK") return;
  std::string cache;
  {
    std::lock_guard lk(config_lock());
    // Looked up again because the lock was released during the request and the account may be gone
    // by now.
    TabAccount* tab = item_of_path(path);
    if (tab == nullptr) return;
    cache = cache_path_for(path, *tab);
  }
  shell_log_flush("delete from cache: %s\n", cache.c_str());
  // The cache path is empty for a path with a ".." segment, and a file that was never cached has
  // no copy; in both cases there is nothing to delete.
  if (!cache.empty() && (is_existing_dir_utf8(cache) || is_existing_file_utf8(cache)))
    delete_cached_copies(t->host_key, cache);
}

void cmd_always_keep(const std::string& path) {
  const std::optional<command_target> t = drive_target(path);
  if (!t) return;
  // There is no fallback without the drive: when no Fendo answers, nothing changes, and the
  // outcome is seen only in the log line of drive_request.
  drive_request(*t, "ZvrAlwaysKeep", path);
}
