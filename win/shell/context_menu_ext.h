// FileContextMenuExt: the context-menu handler registered for all files and
// for folders. Initialize takes the one selected path and finds its account;
// the menu items and their commands are not built yet (QueryContextMenu adds
// none).
#pragma once
#include <string>

#include "platform/com/com.h"
#include "platform/com/menu.h"
#include "shell_module.h"

class FileContextMenuExt final : public ComObject<IShellExtInit, IContextMenu>, private CountedObject {
 public:
  // A new object with one reference, counted in object_count; it owns the
  // bitmap (may be null).
  explicit FileContextMenuExt(HBITMAP menu_bitmap) : bitmap_(menu_bitmap) {}
  ~FileContextMenuExt() override;

  HRESULT QueryInterface(const IID& iid, void** out) override;

  HRESULT Initialize(const char* folder, IDataObject* data, HKEY key) override;

  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first_id, UINT last_id, UINT flags) override;
  HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
  HRESULT GetCommandString(UINT_PTR offset, UINT kind, UINT* reserved, char* name, UINT size) override;

  const std::string& selected_path() const { return selected_; }
  HBITMAP menu_bitmap() const { return bitmap_; }

 private:
  std::string selected_;
  HBITMAP bitmap_ = nullptr;
};

// The longest selected path taken, in bytes.
constexpr size_t MAX_SELECTED_PATH = 4096;
