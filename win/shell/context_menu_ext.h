// FileContextMenuExt: the context-menu handler registered for all files and
// for folders. Initialize takes the one selected path; QueryContextMenu
// adds the drive's commands that fit the item (menu_commands.h has the
// table); InvokeCommand runs one by its verb or offset; GetCommandString
// answers verbs and help texts.
//
// Only the ids this object inserted are accepted: QueryContextMenu adds an
// item only when its id fits the host's range, and InvokeCommand refuses an
// offset that the last QueryContextMenu did not insert ("unknown verb").
#pragma once
#include <bitset>
#include <string>

#include "menu_commands.h"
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
  // Runs the command of an offset; E_FAIL (after the message box) for one
  // not inserted.
  HRESULT run_offset(UINT offset, HWND owner);

  std::string selected_;
  HBITMAP bitmap_ = nullptr;
  std::bitset<MENU_OFFSETS> inserted_;
};

// The longest selected path taken, in bytes.
constexpr size_t MAX_SELECTED_PATH = 4096;

// Inserts a string item (the string resource's text) at the position, with
// the bitmap when one is given; the insert's result is not looked at.
void insert_menu_item(HMENU menu, UINT position, UINT id, int string_id, HBITMAP bitmap);
// The menu item's picture made from an icon of the module at the size;
// null when the icon is missing.
HBITMAP icon_to_menu_bitmap(const std::string& icon_file, int width, int height);
