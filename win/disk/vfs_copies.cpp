/*
 * Keeps one table, keyed by path, of what stands against dropping or replacing a cached file:
 * changes still to be sent, operations put off, open handles and running transfers. The first two
 * survive a restart as JSON in the account's file; the rest lives in memory only. Changes are made
 * to the table first and then saved as a whole, so loading an account comes before any mark that
 * has to last. One plain mutex guards it all, and the drive's hooks are copied out under it and
 * called after it is released.
 */
#include "vfs_copies.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "config.h"
#include "log_line.h"

namespace {

using json = nlohmann::json;

// An entry exists only while it has something to say: code that clears a field then erases the
// entry if empty() holds, and most writers create it on first use through operator[].
struct copy_entry {
  bool unsent = false;
  // Has meaning only while unsent is set; readers check unsent first, so an old value left here
  // does no harm.
  vfs_base base;
  uint32_t opens = 0;
  // A writer is counted in opens as well, so this is a part of opens and not an addition to it.
  uint32_t writers = 0;
  bool busy = false;
  std::optional<vfs_postponed_op> held;
  // Drawn from g_numbers whenever an operation is put here, so that vfs_release_op_if can tell
  // this one from a later one at the same path. Not cleared on release; held is tested first.
  uint64_t held_number = 0;

  // Decides what goes into the file. Opens, writers and busy belong to this process and would be
  // wrong after a restart.
  bool durable() const { return unsent || held.has_value(); }
  bool empty() const { return !unsent && !held && opens == 0 && writers == 0 && !busy; }
};

std::mutex g_mutex;  // guards everything below
std::string g_server, g_login;  // whose file the table mirrors; empty: none
std::map<std::string, copy_entry> g_table;
// Not reset by a load or a forget, so a number handed out before either can't match an operation
// read in later.
uint64_t g_numbers = 0;
std::string g_cache_dir;
vfs_drive_hooks g_drive;
// Atomic because it is read and written without g_mutex.
std::atomic<uint64_t> g_last_fs_event{0};

// Compares whole path components: "/a/b" is below "/a", but "/ab" is not, since the character
// after the prefix must be a separator.
bool at_or_below(const std::string& key, const std::string& path) {
  if (key == path) return true;
  // The root already ends in the separator, so the general test would look for a second one: for
  // "/a" it would find 'a' at index 1 and fail.
  if (path == "/") return !key.empty() && key[0] == '/';
  return key.size() > path.size() && key.compare(0, path.size(), path) == 0 && key[path.size()] == '/';
}

json op_json(const vfs_postponed_op& op) {
  return json{{"operation", op.operation}, {"reason", op.reason},      {"cache_path", op.cache_path},
              {"new_cache_path", op.new_cache_path}, {"mtime", op.mtime}, {"size", op.size},
              {"is_folder", op.is_folder}, {"id", op.id},               {"etag", op.etag},
              {"closed_ms", op.closed_ms}};
}

// Gives nothing for a non-object or an operation other than the three known ones, which leaves the
// entry without a held operation. Other missing fields take their defaults.
std::optional<vfs_postponed_op> op_of(const json& j) {
  if (!j.is_object()) return std::nullopt;
  vfs_postponed_op op;
  op.operation = j.value("operation", 0);
  if (op.operation != VFS_OP_RENAME && op.operation != VFS_OP_DELETE && op.operation != VFS_OP_PORTAL_DELETE)
    return std::nullopt;
  op.reason = j.value("reason", "");
  op.cache_path = j.value("cache_path", "");
  op.new_cache_path = j.value("new_cache_path", "");
  op.mtime = j.value("mtime", uint64_t{0});
  op.size = j.value("size", uint64_t{0});
  op.is_folder = j.value("is_folder", false);
  op.id = j.value("id", "");
  op.etag = j.value("etag", "");
  op.closed_ms = j.value("closed_ms", uint64_t{0});
  return op;
}

// The file's text: every unsent path as a plain string (what earlier
// versions of the list held, so they still send them), each followed by
// an object with what is known of it; held operations as objects.
std::string file_text() {
  json list = json::array();
  for (const auto& [path, e] : g_table) {
    if (!e.durable()) continue;
    // Only unsent paths get the plain string. One that merely has an operation held must not be
    // taken for an upload by a reader that knows strings alone.
    if (e.unsent) list.push_back(path);
    json o{{"path", path}};
    if (e.unsent) {
      o["unsent"] = true;
      // An unknown base is written by leaving both keys out, and read_list takes a missing
      // base_version to mean just that.
      if (e.base.known) {
        o["base_version"] = e.base.version;
        o["base_etag"] = e.base.etag;
      }
    }
    if (e.held) o["held"] = op_json(*e.held);
    list.push_back(std::move(o));
  }
  return list.dump();
}

// Merges into out and does not clear it, so entries that already carry open counts keep them. A
// string and an object for the same path end up in one entry.
void read_list(const std::string& text, std::map<std::string, copy_entry>& out, const std::string& where) {
  if (text.empty()) return;
  // With exceptions turned off, broken text gives a discarded value, which is not an array and so
  // takes the error branch below.
  const json list = json::parse(text, nullptr, false);
  if (!list.is_array()) {
    // Kept as it is: the next save replaces it, the log names it.
    LOG_ERROR("Pending uploads unreadable (%s)", where.c_str());
    return;
  }
  for (const json& item : list) {
    if (item.is_string()) {
      copy_entry& e = out[item.get<std::string>()];
      // A string knows nothing of the base, so it must not wipe one that an object earlier in the
      // list has already supplied.
      if (!e.unsent) {
        e.unsent = true;
        e.base.known = false;
      }
      continue;
    }
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) continue;
    copy_entry& e = out[item["path"].get<std::string>()];
    if (item.value("unsent", false)) {
      e.unsent = true;
      // A negative or fractional version fails this test and the base counts as unknown; the path
      // still stays unsent.
      if (item.contains("base_version") && item["base_version"].is_number_unsigned()) {
        e.base.version = item["base_version"].get<uint64_t>();
        e.base.etag = item.value("base_etag", "");
        e.base.known = true;
      } else {
        e.base = vfs_base{};
        e.base.known = false;
      }
    }
    if (item.contains("held")) {
      e.held = op_of(item["held"]);
      if (e.held) e.held_number = ++g_numbers;
    }
  }
}

// Under g_mutex: the account's table is loaded.
bool have_file() { return !g_login.empty(); }

// Under g_mutex: the durable part written; 0 or the error.
int save() {
  // With no account loaded there is nowhere to write, and that counts as success: the change then
  // lives in memory only.
  if (!have_file()) return 0;
  return write_account_str(g_server, g_login, VFS_COPIES_FILE, file_text());
}

// Under g_mutex.
void tidy(std::map<std::string, copy_entry>::iterator it) {
  // Erasing makes the iterator invalid, so callers do this as their last use of it.
  if (it != g_table.end() && it->second.empty()) g_table.erase(it);
}

// Rewrites a full cache path after a rename. With cache folder "/c", from "/a" and to "/b",
// "/c/a/x" becomes "/c/b/x", while "/c/ab" is returned unchanged.
std::string moved_cache_path(const std::string& cache_path, const std::string& from, const std::string& to) {
  if (g_cache_dir.empty()) return cache_path;
  const std::string old_full = g_cache_dir + from;
  if (cache_path == old_full) return g_cache_dir + to;
  if (cache_path.size() > old_full.size() && cache_path.compare(0, old_full.size(), old_full) == 0 &&
      cache_path[old_full.size()] == '/')
    return g_cache_dir + to + cache_path.substr(old_full.size());
  return cache_path;
}

}  // namespace

// --- the table ------------------------------------------------------------------------

void vfs_copies_load(const std::string& server, const std::string& login) {
  std::lock_guard<std::mutex> lk(g_mutex);
  // Loading the account that is already loaded keeps the table in memory and does not read the
  // file again.
  if (g_server == server && g_login == login) return;
  // Opens and transfers are this process's; the file holds the rest.
  std::map<std::string, copy_entry> table;
  // Files open now will still be closed, and transfers ended, after the switch, so their counts
  // must be found then. Unsent marks and held operations belong to the former account and are left
  // behind.
  for (auto& [path, e] : g_table)
    if (e.opens || e.writers || e.busy) {
      copy_entry& kept = table[path];
      kept.opens = e.opens;
      kept.writers = e.writers;
      kept.busy = e.busy;
    }
  g_server = server;
  g_login = login;
  read_list(read_account_file(server, login, VFS_COPIES_FILE), table, account_path(server, login, VFS_COPIES_FILE));
  g_table = std::move(table);
}

void vfs_copies_forget() {
  // Only memory is cleared; the file keeps its marks. Open counts go too, which is why a later
  // close has to cope with a missing entry.
  std::lock_guard<std::mutex> lk(g_mutex);
  g_server.clear();
  g_login.clear();
  g_table.clear();
}

int vfs_copy_mark_unsent(const std::string& path, const vfs_base& base) {
  std::lock_guard<std::mutex> lk(g_mutex);
  copy_entry& e = g_table[path];
  // The first mark wins: further writes to an unsent file still build on the version it was first
  // based on, so the base given here is ignored.
  if (e.unsent) return 0;
  e.unsent = true;
  e.base = base;
  LOG_TRACE("Not sent yet, based on %llu (%s)", static_cast<unsigned long long>(base.version), path.c_str());
  const int err = save();
  // A mark that didn't reach the file would be lost on restart, so it is taken back and the caller
  // gets the error. The entry itself stays if it is open, busy or has an operation held.
  if (err != 0) {
    e.unsent = false;
    tidy(g_table.find(path));
  }
  return err;
}

bool vfs_copy_unsent(const std::string& path, vfs_base* base) {
  // The caller's base is filled in only when the answer is true, and may be null if just the
  // answer is wanted.
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  if (it == g_table.end() || !it->second.unsent) return false;
  if (base) *base = it->second.base;
  return true;
}

std::vector<std::string> vfs_unsent_paths() {
  std::lock_guard<std::mutex> lk(g_mutex);
  std::vector<std::string> out;
  for (const auto& [path, e] : g_table)
    if (e.unsent) out.push_back(path);
  return out;
}

void vfs_copy_sent(const std::string& path, const vfs_base& now, bool in_step) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  if (it == g_table.end() || !it->second.unsent) return;
  // An open writer may still change the file, so the mark goes only when the sent content matches
  // and nobody is writing. Say version 5 was the base and 6 was just sent: with a writer left, the
  // path stays unsent, now based on 6.
  if (in_step && it->second.writers == 0) {
    it->second.unsent = false;
    it->second.base = vfs_base{};
    LOG_TRACE("Sent (%s)", path.c_str());
  } else {
    // Written again meanwhile: what is still to come builds on what went.
    it->second.base = now;
  }
  save();
  tidy(it);
}

void vfs_copy_rebase(const std::string& path, const vfs_base& now) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  // An equal base returns early and spares a rewrite of the file.
  if (it == g_table.end() || !it->second.unsent || it->second.base == now) return;
  it->second.base = now;
  save();
}

void vfs_copy_drop(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  bool changed = false;
  for (auto it = g_table.begin(); it != g_table.end();) {
    // Takes in the path and what lies below it, but clears unsent marks only. Held operations,
    // opens and transfers stay, and keep their entries alive.
    if (!at_or_below(it->first, path) || !it->second.unsent) {
      ++it;
      continue;
    }
    it->second.unsent = false;
    it->second.base = vfs_base{};
    changed = true;
    if (it->second.empty())
      it = g_table.erase(it);
    else
      ++it;
  }
  if (changed) save();
}

void vfs_copy_moved_aside(const std::string& path, const std::string& copy) {
  std::lock_guard<std::mutex> lk(g_mutex);
  auto it = g_table.find(path);
  if (it != g_table.end() && it->second.unsent) {
    it->second.unsent = false;
    it->second.base = vfs_base{};
    tidy(it);
  }
  // Both changes are made before the single save below, so the file shows the mark moving from one
  // path to the other in one step. If that save fails, the mark still stands in memory.
  copy_entry& c = g_table[copy];
  c.unsent = true;
  c.base = vfs_base{};
  LOG_TRACE("Not sent yet, a conflict copy (%s) of (%s)", copy.c_str(), path.c_str());
  if (const int err = save()) LOG_ERROR("Can't keep the mark of (%s), err=%i", copy.c_str(), err);
}

void vfs_copies_move(const std::string& from, const std::string& to) {
  if (from == to) return;
  std::lock_guard<std::mutex> lk(g_mutex);
  // Entries are collected first and put back last. Inserting during the scan could make it meet
  // them again, when the target sorts later and lies below the source, and the clearing of the
  // target would wipe them.
  std::vector<std::pair<std::string, copy_entry>> moved;
  // Stays false when only open counts or busy marks move, and then the file is not rewritten.
  bool durable = false;
  for (auto it = g_table.begin(); it != g_table.end();) {
    if (!at_or_below(it->first, from)) {
      ++it;
      continue;
    }
    copy_entry e = std::move(it->second);
    // The item's own held operation is the rename being done, or one it
    // overtakes; those of items below it move along.
    if (it->first == from && e.held) {
      // The file may still list this operation, so dropping it calls for a save even if nothing
      // else durable moves.
      e.held.reset();
      durable = true;
    }
    if (e.held) {
      // Held operations store full cache paths, which must follow the folder or they would point
      // at its old place.
      e.held->cache_path = moved_cache_path(e.held->cache_path, from, to);
      e.held->new_cache_path = moved_cache_path(e.held->new_cache_path, from, to);
      // A held rename that this one carried out along the way.
      if (e.held->operation == VFS_OP_RENAME && e.held->cache_path == e.held->new_cache_path) e.held.reset();
    }
    durable = durable || e.durable();
    // The tail keeps its leading separator: "/a/x" moved from "/a" to "/b" gives "/b" plus "/x".
    // For the item itself the tail is empty.
    moved.emplace_back(to + it->first.substr(from.size()), std::move(e));
    it = g_table.erase(it);
  }
  // What the rename replaced at the target is gone with it.
  for (auto it = g_table.begin(); it != g_table.end();) {
    // Entries at the target that are merely open or busy are passed over, as those handles and
    // transfers still exist.
    if (!at_or_below(it->first, to) || (!it->second.unsent && !it->second.held)) {
      ++it;
      continue;
    }
    durable = true;
    it->second.unsent = false;
    it->second.held.reset();
    if (it->second.empty())
      it = g_table.erase(it);
    else
      ++it;
  }
  for (auto& [path, e] : moved) {
    // May find an entry left at the target by its open handles, so counts are added up: 1 open
    // moved onto 2 makes 3. The durable fields are simply replaced, having been cleared there
    // above.
    copy_entry& t = g_table[path];
    t.unsent = e.unsent;
    t.base = e.base;
    t.held = std::move(e.held);
    // A moved operation gets a fresh number, so one taken from vfs_held_ops before the move no
    // longer releases it.
    t.held_number = t.held ? ++g_numbers : 0;
    t.opens += e.opens;
    t.writers += e.writers;
    t.busy = t.busy || e.busy;
  }
  if (durable) save();
}

void vfs_copy_opened(const std::string& path, int delta, bool writer) {
  std::lock_guard<std::mutex> lk(g_mutex);
  auto it = g_table.find(path);
  // Only the sign of delta matters: anything above zero adds one open, and zero or less takes one
  // away.
  if (delta > 0) {
    copy_entry& e = g_table[path];
    ++e.opens;
    if (writer) ++e.writers;
    return;
  }
  if (it == g_table.end()) return;
  // The counts are unsigned and would wrap below zero, so a close with no matching open is
  // ignored.
  if (it->second.opens) --it->second.opens;
  if (writer && it->second.writers) --it->second.writers;
  tidy(it);
}

size_t vfs_copy_writers(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  return it == g_table.end() ? 0 : it->second.writers;
}

bool vfs_copy_is_open(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  return it != g_table.end() && it->second.opens != 0;
}

// A try-lock for each path that doesn't wait. Whoever gets true must call vfs_copy_end_transfer;
// whoever gets false must not, as that would clear the mark of the transfer still running.
bool vfs_copy_begin_transfer(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  copy_entry& e = g_table[path];
  if (e.busy) return false;
  e.busy = true;
  return true;
}

void vfs_copy_end_transfer(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  auto it = g_table.find(path);
  if (it == g_table.end()) return;
  it->second.busy = false;
  tidy(it);
}

// Gives the reason why the path, or something below it, has to be kept, or an empty string if
// there is none. Held operations are not weighed here.
std::string vfs_copy_keep(const std::string& path, bool open_counts) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const char* why = nullptr;
  // Returns true only for unsent, which ends the search at once. Weaker reasons are noted in why:
  // writers replace what was found before, the others only fill a blank. With "/a/x" busy and
  // "/a/y" being written, "/a" reports "open for writing".
  auto weigh = [&](const copy_entry& e) {
    if (e.unsent) return true;
    if (e.writers) why = "open for writing";
    else if (e.busy && !why) why = "transfer running";
    else if (open_counts && e.opens && !why) why = "open on the drive";
    return false;
  };
  // Looked up apart from the items below, because the keys need not be adjacent: "/a-b" sorts
  // between "/a" and "/a/x".
  const auto own = g_table.find(path);
  if (own != g_table.end() && weigh(own->second)) return "not sent yet";
  // What lies below a folder: the keys that begin with its path and "/".
  const std::string folder = path == "/" ? path : path + "/";
  // In a sorted map the keys sharing this prefix form one run, so the walk starts at its first and
  // stops at the first key without it.
  for (auto it = g_table.lower_bound(folder);
       it != g_table.end() && it->first.compare(0, folder.size(), folder) == 0; ++it)
    if (weigh(it->second)) return "not sent yet";
  return why ? why : "";
}

// --- held operations ------------------------------------------------------------------

void vfs_hold_op(const std::string& path, const vfs_postponed_op& op) {
  std::lock_guard<std::mutex> lk(g_mutex);
  copy_entry& e = g_table[path];
  // One operation is held for a path at a time; a newer one replaces the older and takes a new
  // number.
  e.held = op;
  e.held_number = ++g_numbers;
  save();
}

std::optional<vfs_postponed_op> vfs_held_op(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  if (it == g_table.end()) return std::nullopt;
  return it->second.held;
}

// Releases whatever is held at the moment, whichever operation it is, and returns how many that
// was: 1 or 0.
size_t vfs_release_op(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  if (it == g_table.end() || !it->second.held) return 0;
  it->second.held.reset();
  save();
  tidy(it);
  return 1;
}

// A snapshot to work through without the lock. Each operation comes with its number, to be given
// back to vfs_release_op_if once it is done.
std::vector<std::pair<std::string, std::pair<vfs_postponed_op, uint64_t>>> vfs_held_ops() {
  std::lock_guard<std::mutex> lk(g_mutex);
  std::vector<std::pair<std::string, std::pair<vfs_postponed_op, uint64_t>>> out;
  for (const auto& [path, e] : g_table)
    if (e.held) out.push_back({path, {*e.held, e.held_number}});
  return out;
}

bool vfs_release_op_if(const std::string& path, uint64_t number) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  // Suppose operation 4 was listed and carried out while number 5 took its place: releasing 4 then
  // returns false and 5 stays held.
  if (it == g_table.end() || !it->second.held || it->second.held_number != number) return false;
  it->second.held.reset();
  save();
  tidy(it);
  return true;
}

int vfs_held_closed(const std::string& path, uint64_t now_ms) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto it = g_table.find(path);
  if (it == g_table.end() || !it->second.held) return 0;
  // Changed in memory only; it reaches the file with the next save. The number stays the same, so
  // a snapshot taken earlier can still release the operation.
  it->second.held->closed_ms = now_ms;
  LOG_TRACE("Closed (%s) %llu", path.c_str(), static_cast<unsigned long long>(now_ms));
  return 0;
}

// Counts what blocks the path: 1 if it has its own held operation, otherwise the number of folders
// above it that have one. With "/a" and "/a/b" both held, "/a/b/c" gives 2. Operations on items
// below the path don't count.
size_t vfs_held_ops_count(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const auto own = g_table.find(path);
  if (own != g_table.end() && own->second.held) {
    LOG_TRACE("Postponed on error: (%s) %s", path.c_str(), own->second.held->reason.c_str());
    return 1;
  }
  // Only the path's own ancestors block it: a folder's key is a prefix
  // that ends at a separator.
  size_t count = 0;
  for (const auto& [key, e] : g_table) {
    if (!e.held) continue;
    // The added separator keeps a held "/a" from blocking "/ab".
    const std::string folder = key + "/";
    if (path.compare(0, folder.size(), folder) != 0) continue;
    LOG_TRACE("Postponed on error: (%s)[%s] %s", path.c_str(), folder.c_str(), e.held->reason.c_str());
    ++count;
  }
  return count;
}

size_t vfs_held_count() {
  std::lock_guard<std::mutex> lk(g_mutex);
  size_t n = 0;
  for (const auto& [path, e] : g_table)
    if (e.held) ++n;
  return n;
}

std::vector<std::string> vfs_unsent_paths_in_file(const std::string& server, const std::string& login) {
  // Read into a local table, so the account need not be the loaded one and g_table is left alone.
  std::map<std::string, copy_entry> table;
  read_list(read_account_file(server, login, VFS_COPIES_FILE), table, account_path(server, login, VFS_COPIES_FILE));
  std::vector<std::string> out;
  // Goes by durable(), so paths that only have an operation held are listed along with the unsent
  // ones.
  for (const auto& [path, e] : table)
    if (e.durable()) out.push_back(path);
  return out;
}

// --- the drive's hooks ----------------------------------------------------------------

void vfs_set_drive(vfs_drive_hooks hooks) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_drive = std::move(hooks);
}

void vfs_clear_drive() { vfs_set_drive(vfs_drive_hooks{}); }

// Hands out a copy so that the callers below run hooks without g_mutex. A hook that called back
// into this table with the lock held would deadlock, as the mutex is not recursive. A call under
// way may thus still use hooks that were replaced meanwhile.
vfs_drive_hooks vfs_drive() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_drive;
}

bool vfs_drive_is_cached(const std::string& path) {
  const vfs_drive_hooks d = vfs_drive();
  // With no drive set the hook is empty and calling it would throw, so each wrapper tests it first
  // and falls back to a neutral answer.
  return d.is_cached ? d.is_cached(path) : false;
}

void vfs_drive_unmount(const std::string& mount_point) {
  const vfs_drive_hooks d = vfs_drive();
  if (d.unmount) d.unmount(mount_point);
}

void vfs_drive_retry_postponed() {
  const vfs_drive_hooks d = vfs_drive();
  if (d.retry_postponed) d.retry_postponed();
}

void vfs_drive_content_replaced(const std::string& path) {
  const vfs_drive_hooks d = vfs_drive();
  if (d.content_replaced) d.content_replaced(path);
}

int vfs_rename_in_cache(const std::string& old_path, const std::string& new_path, const std::string& id,
                        const std::string& etag) {
  const vfs_drive_hooks d = vfs_drive();
  // The hook's own result is passed on; without a hook the answer is 0.
  return d.rename_in_cache ? d.rename_in_cache(old_path, new_path, id, etag) : 0;
}

int vfs_delete_in_cache(const std::string& path) {
  const vfs_drive_hooks d = vfs_drive();
  return d.delete_in_cache ? d.delete_in_cache(path) : 0;
}

int vfs_invalidate(const std::string&) {
  LOG_TRACE("stub");
  return 0;
}

int vfs_new_item(const std::string& path) {
  LOG_TRACE("stub (%s)", path.c_str());
  return 0;
}

void vfs_set_cache_dir(const std::string& dir) {
  // Trailing separators are cut because moved_cache_path appends paths that start with one: "/c/"
  // and "/a" would give "/c//a" and match nothing. A lone "/" is kept.
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::lock_guard<std::mutex> lk(g_mutex);
  g_cache_dir = std::move(folder);
}

std::string vfs_cache_dir() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_cache_dir;
}

void set_last_fs_event_time(uint64_t ms) { g_last_fs_event.store(ms); }
uint64_t get_last_fs_event_time() { return g_last_fs_event.load(); }
