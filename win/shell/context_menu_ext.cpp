#include "context_menu_ext.h"

#include "fileprop.h"
#include "shell_module.h"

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
  selected_.clear();
  std::vector<std::string> paths;
  if (FAILED(data->GetData(CF_HDROP, &paths))) return E_FAIL;
  if (paths.size() != 1 || paths[0].empty() || paths[0].size() > MAX_SELECTED_PATH) return E_FAIL;
  selected_ = paths[0];
  open_settings_key();
  fileprop_init_dirs_locked();
  std::lock_guard lk(config_lock());
  find_tab_for_path(selected_);
  return S_OK;
}

HRESULT FileContextMenuExt::QueryContextMenu(HMENU, UINT, UINT, UINT, UINT) {
  return MAKE_HRESULT(0, 0, 0);
}

HRESULT FileContextMenuExt::InvokeCommand(CMINVOKECOMMANDINFO*) { return E_FAIL; }

HRESULT FileContextMenuExt::GetCommandString(UINT_PTR, UINT, UINT*, char*, UINT) { return E_INVALIDARG; }
