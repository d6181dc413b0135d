/*
 * Decides, for one overlay index and one path, whether the file manager should draw that overlay,
 * and names the icon for it. IsMemberOf takes config_lock, runs overlay_decision and logs the
 * trace it built. overlay_decision narrows down in steps: host program, loaded accounts, the
 * account of the path, ignored paths, the account's mode and cache, and last the item's records,
 * judged by decide_found. A missing database or a missing side gives S_FALSE, while an item the
 * lookup does not find can still answer S_OK to index 4.
 */
#include "overlay_ext.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "file_state.h"
#include "fileprop.h"
#include "log_line.h"
#include "shell_ids.h"
#include "shell_module.h"

namespace {

// Longest decision trace kept, in bytes.
constexpr size_t kMaxTrace = 59999;

// Appends one step and its " | ".
void step(std::string* trace, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void step(std::string* trace, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  // The 3 counts the separator. A step that does not fit is dropped whole, never cut: with 59990
  // bytes held, a text of 6 bytes still goes in and one of 7 does not, though a shorter later step
  // may.
  if (trace->size() + text.size() + 3 <= kMaxTrace) *trace += text + " | ";
}

std::string permissions_of(const file_info& fi) { return fi_permissions(fi); }

// The table of an item found with both sides.
HRESULT decide_found(int index, bool on_demand, const file_info& L, const file_info& R, std::string* trace) {
  // A mark on either side is enough to count as linked. Each index is judged on its own, without
  // knowing the other answers, so one item can match several: a linked file whose versions differ
  // answers S_OK to both 2 and 4. In the returns below the comma runs step first and then yields
  // the HRESULT.
  const bool linked = L.is_shared || L.is_symlink || R.is_shared || R.is_symlink;
  const bool same_time = L.original_ts == R.original_ts;
  const bool same_version = L.version == R.version;
  switch (index) {
    case 1:
      if (linked) return step(trace, "is symlink"), S_FALSE;
      if (on_demand && !L.is_dir) return step(trace, "elastic file"), S_FALSE;
      // Needs equal versions, equal times and no lock on either side. With versions 7 and 7, equal
      // times and a lock set, index 1 says no and index 5 says yes. Directories fall through to
      // "not synced".
      if (!on_demand && !L.is_dir && same_version && same_time && L.locked_ts == 0 && R.locked_ts == 0)
        return step(trace, "synced"), S_OK;
      return step(trace, "not synced"), S_FALSE;
    case 2:
      if (linked) return step(trace, "symlink"), S_OK;
      return S_FALSE;
    case 3:
      // The local side is tested first, so when both sides are read-only the trace names only the
      // local one.
      if (permissions_of(L).find('R') != std::string::npos)
        return step(trace, "error - readonly (%s) local", permissions_of(L).c_str()), S_OK;
      if (permissions_of(R).find('R') != std::string::npos)
        return step(trace, "error - readonly (%s) remote", permissions_of(R).c_str()), S_OK;
      return step(trace, "not error"), S_FALSE;
    case 4:
      if (L.is_dir) return step(trace, "is directory"), S_FALSE;
      if (on_demand) return step(trace, "elastic, not loading"), S_FALSE;
      // Locks play no part here: a file in step but locked gets index 5, not this one. Either
      // difference alone, time or version, is enough for S_OK.
      if (same_time && same_version) return step(trace, "not syncing"), S_FALSE;
      return step(trace, "classic, will sync"), S_OK;
    case 5:
      if (L.is_dir) return step(trace, "not locking dir"), S_FALSE;
      if (L.locked_ts != 0 || R.locked_ts != 0) return step(trace, "file is locked"), S_OK;
      return step(trace, "not locked"), S_FALSE;
    case 6:
      // Only uncached items get this far, because overlay_decision has already turned away index 6
      // for a cached file and for accounts that are not on-demand.
      if (R.is_dir) return step(trace, "is directory (online)"), S_FALSE;
      return step(trace, "elastic online"), S_OK;
    case 8:
      return step(trace, "not keep"), S_FALSE;
    default:
      return step(trace, "<unknown state>"), S_FALSE;
  }
}

}  // namespace

HRESULT overlay_decision(int index, const std::string& path, std::string* trace) {
  // In any other host the answer is no before settings or accounts are touched, and the trace
  // stays empty.
  if (!is_explorer_host()) return S_FALSE;
  // While no account is loaded, every call tries the setup again, so accounts that appear later
  // are picked up. Once there are some, only a change of the configuration is looked for.
  if (tab_accounts().empty()) {
    open_settings_key();
    fileprop_init_dirs();
  } else {
    check_config_changed();
  }
  // Tested again because the calls above may have changed the list.
  if (tab_accounts().empty()) return S_FALSE;

  TabAccount* tab = item_of_path(path);
  if (tab == nullptr) return step(trace, "tab not found"), S_FALSE;
  if (is_ignored_path(*tab, path)) return step(trace, "ignored"), S_FALSE;

  if (tab->on_demand) {
    // On-demand accounts never show index 1; their cached files are marked by index 7 instead.
    if (index == 1) return step(trace, "no elastic sync"), S_FALSE;
    const std::string cache = cache_path_for(path, *tab);
    const bool cached_dir = is_existing_dir_utf8(cache);
    const bool cached_file = is_existing_file_utf8(cache);
    step(trace, "i=%i, ce=%i, cde=%i, cache path (%s,%s)", index, cached_file ? 1 : 0, cached_dir ? 1 : 0,
         cache.c_str(), path.c_str());
    if (index == 4 && cached_dir) return step(trace, "no [existing] dir sync"), S_FALSE;
    // An uncached item is not yet a yes: the records must still show that it is a file, so control
    // goes on to the lookup.
    if (index == 6) {
      if (cached_file) return step(trace, "cached item exists (online)"), S_FALSE;
      step(trace, "cached item not exists (%s) ", cache.c_str());
    }
    // Index 7 is settled by the cache alone, in both branches, and never reaches the records.
    if (index == 7) {
      if (cached_file) return step(trace, "cached file exists (cached)"), S_OK;
      return step(trace, "not cached"), S_FALSE;
    }
  } else {
    if (index == 6) return step(trace, "not online (classic)"), S_FALSE;
    if (index == 7) return step(trace, "not cached (classic)"), S_FALSE;
  }

  step(trace, "IsMemberOf(%i), (%s) [%s] (%s) %s", index, path.c_str(), tab->root.c_str(), stored_config_identity().c_str(),
       tab->tab_host.c_str());
  item_parts parts;
  const record_lookup found = find_file_record(*tab, path, &parts);
  if (found == record_lookup::found) {
    // Both sides must be present before the references below are taken, since decide_found reads
    // them without a test.
    if (!parts.local_info) return step(trace, "no local part"), S_FALSE;
    if (!parts.remote_info) return step(trace, "no remote part"), S_FALSE;
    const file_info& L = *parts.local_info;
    const file_info& R = *parts.remote_info;
    const bool linked = L.is_shared || L.is_symlink || R.is_shared || R.is_symlink;
    step(trace, "IsMemberOf, Found %i %i(%llu,%llu) %i (%s) %i", L.version == R.version ? 1 : 0,
         L.original_ts == R.original_ts ? 1 : 0, static_cast<unsigned long long>(R.original_ts),
         static_cast<unsigned long long>(L.original_ts), linked ? 1 : 0, path.c_str(), index);
    return decide_found(index, tab->on_demand, L, R, trace);
  }
  // Without a readable database nothing is known about the item: no
  // overlay, rather than every item shown as waiting to sync.
  if (found == record_lookup::no_database) return step(trace, "no database"), S_FALSE;

  // The first two numbers after the path are inverted: 0 means that a directory, or a file, exists
  // there, and 1 that it does not.
  step(trace, "IsMemberOf (%i), Not found file info (%s) %i %i %i", index, path.c_str(),
       is_existing_dir_utf8(path) ? 0 : 1, is_existing_file_utf8(path) ? 0 : 1, 0);
  switch (index) {
    case 1:
      return step(trace, "not found (synced)"), S_FALSE;
    case 2:
      return step(trace, "not found (unknown symlink state)"), S_FALSE;
    case 3:
      return step(trace, "not found (and no errors)"), S_FALSE;
    case 4:
      // The one yes for an item without a record: it counts as still waiting to sync.
      return step(trace, "not found (syncing)"), S_OK;
    case 6:
      return step(trace, "not found (and not online)"), S_FALSE;
    default:
      return step(trace, "<unknown state>"), S_FALSE;
  }
}

HRESULT FileIconOverlayExt::QueryInterface(const IID& iid, void** out) {
  static const QITAB table[] = {QITABENT(FileIconOverlayExt, IShellIconOverlayIdentifier), QITABEND};
  return QISearch(this, table, iid, out);
}

HRESULT FileIconOverlayExt::IsMemberOf(const char* path, DWORD) {
  if (path == nullptr) return E_INVALIDARG;
  // Held to the end of the call, because overlay_decision works on a TabAccount pointer and on
  // shared account data.
  std::lock_guard lk(config_lock());
  const uint64_t start = tick_count();
  const std::string p = path;
  std::string trace;
  HRESULT hr = S_FALSE;
  // No exception may leave through the COM interface into the host. After one, hr is still
  // S_FALSE, and the steps traced so far are logged below.
  try {
    hr = overlay_decision(index_, p, &trace);
  } catch (...) {
    shell_log_pid("EXCEPTION in IsMemberOf()\n");
  }
  // The sign after the index gives the answer, as in "5+" for a yes and "5-" for a no; the number
  // in braces is the elapsed tick count.
  shell_log("%i%c (%s) %s {%llu}\n", index_, hr == S_OK ? '+' : '-', p.c_str(), trace.c_str(),
            static_cast<unsigned long long>(static_cast<uint32_t>(tick_count() - start)));
  return hr;
}

HRESULT FileIconOverlayExt::GetOverlayInfo(char* icon_file, int size, int* index, DWORD* flags) {
  if (icon_file == nullptr || index == nullptr || flags == nullptr) return E_POINTER;
  const std::string file = module_icon_file(OVERLAY_NAMES[index_].icon_id);
  // size must also hold the terminating zero: a path of 40 bytes needs a size of at least 41. On
  // failure none of the outputs is written.
  if (size <= 0 || file.size() >= static_cast<size_t>(size)) return HRESULT_FROM_WIN32(122);
  std::memcpy(icon_file, file.c_str(), file.size() + 1);
  shell_log("GetOverlayInfo, %s, %i\n", file.c_str(), index_);
  *index = index_;
  *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
  return S_OK;
}

// All eight overlays report the same priority, so this value does not settle which one wins when
// several match.
HRESULT FileIconOverlayExt::GetPriority(int* priority) {
  if (priority == nullptr) return E_POINTER;
  *priority = 0;
  return S_OK;
}
