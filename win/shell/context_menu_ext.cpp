/*
 * Builds and runs the context menu of one selected item. Initialize stores the path and refreshes
 * the accounts; QueryContextMenu then finds the path's account and database record, picks the
 * commands from them and notes each inserted offset in inserted_. InvokeCommand maps a text verb
 * straight to its command and passes a numeric one to run_offset, which checks it against
 * inserted_. The calls therefore have to come in that order on the same object. Account data is
 * read under config_lock.
 */
#include "context_menu_ext.h"

#include <cstring>

#include "file_state.h"
#include "fileprop.h"
#include "platform/com/message_box.h"
#include "platform/win_errors.h"
#include "shell_module.h"
#include "shell_strings.h"

namespace {

constexpr const char* kVerbAction = "zvaction";

// StrCmpIW for the ASCII verbs.
bool equals_ci(const char16_t* wide, const char* ascii) {
  for (; *wide && *ascii; ++wide, ++ascii) {
    char16_t a = *wide;
    char b = *ascii;
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    // The byte goes through unsigned char so that 0xE9 widens to 0x00E9; a signed char would widen
    // to 0xFFE9.
    if (a != static_cast<char16_t>(static_cast<unsigned char>(b))) return false;
  }
  // Both texts must end together: "zvopen" does not match "zvopenx".
  return *wide == 0 && *ascii == 0;
}

bool equals_ci(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == 0 && *b == 0;
}

HRESULT insert_separator(HMENU menu, UINT position) {
  MENUITEMINFO mii;
  mii.fMask = MIIM_TYPE;
  mii.fType = MFT_SEPARATOR;
  // The 1 makes position count menu items instead of naming a command id.
  if (!InsertMenuItem(menu, position, 1, &mii)) return HRESULT_FROM_WIN32(zv::get_last_error());
  return S_OK;
}

// StringCchCopyW into the caller's buffer of size units: a text that does
// not fit is refused (an empty text and the error), never cut.
HRESULT copy_wide(const char* ascii, char* buffer, UINT size) {
  constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);
  // A size of 0 is refused first, since even the empty text written below needs one unit.
  if (buffer == nullptr || size == 0) return E_INVALIDARG;
  auto* out = reinterpret_cast<char16_t*>(buffer);
  const size_t n = std::strlen(ascii);
  // The terminator needs a unit too: "zvopen" has 6 characters and fits from size 7 on.
  if (n + 1 > size) {
    out[0] = 0;
    return kInsufficientBuffer;
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(static_cast<unsigned char>(ascii[i]));
  out[n] = 0;
  return S_OK;
}

}  // namespace

void insert_menu_item(HMENU menu, UINT position, UINT id, int string_id, HBITMAP bitmap) {
  const std::string text = load_string(string_id);
  MENUITEMINFO mii;
  mii.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_STATE | (bitmap ? MIIM_BITMAP : 0);
  mii.fType = MFT_STRING;
  mii.fState = 0;
  mii.wID = id;
  mii.dwTypeData = text.c_str();
  mii.hbmpItem = bitmap;
  InsertMenuItem(menu, position, 1, &mii);
}

HBITMAP icon_to_menu_bitmap(const std::string& icon_file, int width, int height) {
  return load_bitmap(icon_file, width, height);
}

FileContextMenuExt::~FileContextMenuExt() { DeleteObject(bitmap_); }

HRESULT FileContextMenuExt::QueryInterface(const IID& iid, void** out) {
  static const QITAB table[] = {QITABENT(FileContextMenuExt, IContextMenu),
                                QITABENT(FileContextMenuExt, IShellExtInit), QITABEND};
  return QISearch(this, table, iid, out);
}

HRESULT FileContextMenuExt::Initialize(const char*, IDataObject* data, HKEY) {
  if (data == nullptr) return E_INVALIDARG;
  if (!is_explorer_host()) return E_FAIL;
  shell_log_flush("Initialize context menu\n");
  // Cleared before the checks below, so a reused object whose new selection is refused does not
  // keep the earlier path.
  selected_.clear();
  std::vector<std::string> paths;
  if (FAILED(data->GetData(CF_HDROP, &paths))) return E_FAIL;
  // Exactly one item is handled; a selection of several gets no menu from this object.
  if (paths.size() != 1 || paths[0].empty() || paths[0].size() > MAX_SELECTED_PATH) return E_FAIL;
  selected_ = paths[0];
  open_settings_key();
  fileprop_init_dirs_locked();
  std::lock_guard lk(config_lock());
  find_tab_for_path(selected_);
  return S_OK;
}

HRESULT FileContextMenuExt::QueryContextMenu(HMENU menu, UINT index, UINT first_id, UINT last_id, UINT flags) {
  // Reset before the early returns, so run_offset no longer accepts offsets from an earlier menu.
  inserted_.reset();
  if ((flags & CMF_DEFAULTONLY) || !is_explorer_host()) return MAKE_HRESULT(0, 0, 0);
  // Every offset's id must fit the host's range, or none is added.
  if (last_id < first_id || last_id - first_id < MENU_OFFSETS - 1) {
    // The subtraction is unsigned, hence the order test before it. With first_id 100 the host must
    // allow ids up to 100 + MENU_OFFSETS - 1.
    shell_log_flush("QCM: id range %u..%u too small\n", first_id, last_id);
    return MAKE_HRESULT(0, 0, 0);
  }
  // Held to the end of the method: tab points into the shared account table, and its database
  // connection is used below.
  std::lock_guard lk(config_lock());
  TabAccount* tab = find_tab_for_path(selected_);
  shell_log_flush("Query context menu (%p) %s%s\n", static_cast<void*>(tab),
                  tab && tab->on_demand ? tab->mount_point.c_str() : "",
                  tab && !tab->on_demand ? tab->folder.c_str() : "");
  if (tab == nullptr) {
    insert_menu_item(menu, index, first_id + MENU_SEND_TO, IDS_SEND_TO, bitmap_);
    inserted_.set(MENU_SEND_TO);
    // The code part tells the host how many ids from first_id on are taken. Offsets are fixed per
    // command, so the whole range is claimed even for one item.
    return MAKE_HRESULT(0, 0, MENU_OFFSETS);
  }
  item_parts parts;
  if (find_file_record(*tab, selected_, &parts) != record_lookup::found || !parts.local_info || !parts.remote_info) {
    shell_log_flush("QCM (%p) file not found: %s\n", static_cast<void*>(tab), selected_.c_str());
    return MAKE_HRESULT(0, 0, 0);
  }
  const file_info& local = *parts.local_info;
  const file_info& remote = *parts.remote_info;
  const bool folder = local.is_dir != 0;
  const bool link = local.is_symlink || remote.is_symlink;
  const bool same_version = local.version == remote.version;
  item_strings strings;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &strings);
  shell_log_flush("%i %i %i %s\n", folder ? 1 : 0, link ? 1 : 0, same_version ? 1 : 0, selected_.c_str());

  if (HRESULT hr = insert_separator(menu, index); FAILED(hr)) return hr;
  // With index 5 the separator sits at 5 and the first command at 6. Each add moves position on,
  // so the closing separator follows the last command.
  UINT position = index + 1;
  HBITMAP bitmap = bitmap_;
  // Keeps the menu and inserted_ in step; a command put in without this bit would be refused by
  // run_offset.
  auto add = [&](UINT offset, int string_id) {
    insert_menu_item(menu, position++, first_id + offset, string_id, bitmap);
    bitmap = nullptr;  // only the first item after the separator
    inserted_.set(offset);
  };
  if (read_publink_enabled(tab->tab_host, tab->login) && same_version && !strings.id.empty())
    add(MENU_LINK, IDS_PUBLIC_LINK);
  if (folder) {
    // A "1" anywhere in the account's extranet text hides the share command.
    if (tab->extranet.find('1') == std::string::npos) add(MENU_SHARE, IDS_SHARE);
    add(MENU_OPEN, IDS_OPEN);
  } else {
    add(MENU_DISCUSS, IDS_DISCUSS);
    add(MENU_OPEN, IDS_OPEN);
    if (read_lock_enabled(tab->tab_host, tab->login)) {
      // Unlocked means a zero locked_ts on both sides. An item locked on either side gets the
      // unlock command when one side allows it, and otherwise neither command.
      if (local.locked_ts == 0 && remote.locked_ts == 0)
        add(MENU_LOCK, IDS_LOCK);
      else if (local.can_unlock || remote.can_unlock)
        add(MENU_UNLOCK, IDS_UNLOCK);
    }
  }
  if (tab->on_demand) {
    const std::string cache = cache_path_for(selected_, *tab);
    // An empty cache path leaves both flags false, so freeing space is not offered.
    const bool cached_folder = !cache.empty() && is_existing_dir_utf8(cache);
    const bool cached_file = !cache.empty() && !cached_folder && is_existing_file_utf8(cache);
    shell_log_flush("%i %i %s\n", cached_folder ? 1 : 0, cached_file ? 1 : 0, cache.c_str());
    // A file is offered only when its copy is on the portal; freeing a
    // folder deletes only such copies.
    std::string why;
    // An empty answer means the copy may go; any text is the reason it stays and ends up in the
    // log.
    if (cached_file) why = cached_item_must_stay(*tab, cache);
    if (cached_folder || (cached_file && why.empty()))
      add(MENU_FREE_SPACE, IDS_FREE_SPACE);
    else if (cached_file)
      shell_log_flush("no free space: %s\n", why.c_str());
    if (folder) add(MENU_ALWAYS_KEEP, IDS_ALWAYS_KEEP);
  }
  if (HRESULT hr = insert_separator(menu, position); FAILED(hr)) return hr;
  shell_log_sync();
  return MAKE_HRESULT(0, 0, MENU_OFFSETS);
}

HRESULT FileContextMenuExt::run_offset(UINT offset, HWND owner) {
  // The bound is tested before inserted_.test, which throws for a position outside the bitset;
  // InvokeCommand can pass any value up to 0xFFFF.
  const bool known = offset == MENU_NOTHING || (offset < MENU_OFFSETS && inserted_.test(offset));
  if (!known) {
    shell_log_flush("InvokeCommand: unknown verb %u\n", offset);
    MessageBox(owner, "unknown verb", "InvokeCommand", MB_OK);
    return E_FAIL;
  }
  switch (offset) {
    case MENU_SEND_TO: cmd_send_to(selected_); break;
    case MENU_LINK: cmd_public_link(selected_, owner); break;
    case MENU_DISCUSS: cmd_discuss(selected_); break;
    case MENU_SHARE: cmd_share(selected_); break;
    case MENU_OPEN: cmd_open(selected_); break;
    case MENU_LOCK: cmd_lock(selected_, owner); break;
    case MENU_UNLOCK: cmd_unlock(selected_, owner); break;
    case MENU_FREE_SPACE: cmd_free_space(selected_); break;
    case MENU_ALWAYS_KEEP: cmd_always_keep(selected_); break;
    default: break;  // MENU_NOTHING
  }
  return S_OK;
}

HRESULT FileContextMenuExt::InvokeCommand(CMINVOKECOMMANDINFO* info) {
  if (info == nullptr) return E_INVALIDARG;
  // lpVerbW exists only in the larger structure, so size and flag are both checked before the
  // cast.
  if (info->cbSize == sizeof(CMINVOKECOMMANDINFOEX) && (info->fMask & CMIC_MASK_UNICODE)) {
    const auto* ex = static_cast<CMINVOKECOMMANDINFOEX*>(info);
    // A verb field holds either a pointer to text or a number that fits in 16 bits. A number skips
    // the comparisons and goes on to run_offset.
    if (ex->lpVerbW != nullptr && !IS_INTRESOURCE(ex->lpVerbW)) {
      if (equals_ci(ex->lpVerbW, kVerbAction)) {
        cmd_send_to(selected_);
      } else if (equals_ci(ex->lpVerbW, "zvlink")) {
        cmd_public_link(selected_, info->hwnd);
      } else if (equals_ci(ex->lpVerbW, "zvopen")) {
        cmd_open(selected_);
      } else if (equals_ci(ex->lpVerbW, "zvdiscuss")) {
        cmd_discuss(selected_);
      } else {
        return E_FAIL;
      }
      return S_OK;
    }
  } else if (info->lpVerb != nullptr && !IS_INTRESOURCE(info->lpVerb)) {
    if (!equals_ci(info->lpVerb, kVerbAction)) return E_FAIL;
    cmd_send_to(selected_);
    return S_OK;
  }
  // A verb value of 3 becomes offset 3, and a null one offset 0.
  return run_offset(static_cast<UINT>(reinterpret_cast<uintptr_t>(info->lpVerb) & 0xFFFFu), info->hwnd);
}

HRESULT FileContextMenuExt::GetCommandString(UINT_PTR offset, UINT kind, UINT*, char* name, UINT size) {
  struct Row {
    UINT_PTR offset;
    const char* verb;
    const char* help;
  };
  static const Row kRows[] = {
      {MENU_SEND_TO, "ZvAction", "Zelvora"},
      {MENU_LINK, "zvlink", "zvlink"},
      {MENU_DISCUSS, "zvdiscuss", "zvdicsuss"},
      {MENU_OPEN, "zvopen", "zvopen"},
  };
  for (const Row& row : kRows) {
    if (row.offset != offset) continue;
    if (kind == GCS_VERBW) return copy_wide(row.verb, name, size);
    if (kind == GCS_HELPTEXTW) return copy_wide(row.help, name, size);
    // A listed offset asked for another kind succeeds with name left untouched.
    return S_OK;
  }
  return E_INVALIDARG;
}
