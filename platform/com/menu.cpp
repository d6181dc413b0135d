/*
 * Keeps menus as plain heap records: InsertMenuItem copies the fields its mask selects into a new
 * item, and nothing is drawn.
 */
#include "platform/com/menu.h"

#include <sys/stat.h>

#include <new>

#include "platform/win_errors.h"

HBITMAP load_bitmap(const std::string& file, int width, int height) {
  struct stat st {};
  if (file.empty() || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return new (std::nothrow) Bitmap{file, width, height};
}

void DeleteObject(HBITMAP bitmap) { delete bitmap; }

HMENU CreatePopupMenu() { return new (std::nothrow) Menu; }

void DestroyMenu(HMENU menu) { delete menu; }

int InsertMenuItem(HMENU menu, UINT item, int by_position, const MENUITEMINFO* info) {
  if (menu == nullptr || info == nullptr) {
    zv::set_last_error(zv::ERROR_INVALID_PARAMETER);
    return 0;
  }
  Menu::Item it;
  if (info->fMask & (MIIM_FTYPE | MIIM_TYPE)) it.type = info->fType;
  if (info->fMask & MIIM_STATE) it.state = info->fState;
  if (info->fMask & MIIM_ID) it.id = info->wID;
  // MIIM_STRING brings text for any kind of item, MIIM_TYPE only when the type set above is no
  // separator.
  const bool has_text = (info->fMask & MIIM_STRING) || ((info->fMask & MIIM_TYPE) && !(it.type & MFT_SEPARATOR));
  if (has_text && info->dwTypeData) it.text = info->dwTypeData;
  // Only the file name is copied, so the caller still owns the bitmap and may delete it
  // afterwards.
  if ((info->fMask & MIIM_BITMAP) && info->hbmpItem) it.bitmap = info->hbmpItem->file;

  auto& items = menu->items;
  // Appending is the default: with three items, position 1 inserts before the second, while 3 or 7
  // appends.
  size_t at = items.size();
  if (by_position) {
    if (item < items.size()) at = item;
  } else {
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].id == item) {
        at = i;
        break;
      }
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(it));
  return 1;
}
