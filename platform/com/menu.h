// The menu a host hands to a context-menu handler: it records the items
// inserted, in place of the window system's popup menu, so that a host can
// list them and a test can check them. Item bitmaps name the picture file
// they were made from.
#pragma once
#include <string>
#include <vector>

#include "platform/com/com.h"

// A menu item picture: the file it shows, at a size in pixels.
struct Bitmap {
  std::string file;
  int width = 0;
  int height = 0;
};
using HBITMAP = Bitmap*;

// A picture of the file at that size; null when the file is missing. Freed
// with DeleteObject.
HBITMAP load_bitmap(const std::string& file, int width, int height);
void DeleteObject(HBITMAP bitmap);

// The size of small icons (menu items, list views).
constexpr int SMALL_ICON_SIZE = 16;

// MENUITEMINFO masks and kinds.
constexpr UINT MIIM_STATE = 0x1;
constexpr UINT MIIM_ID = 0x2;
constexpr UINT MIIM_TYPE = 0x10;
constexpr UINT MIIM_STRING = 0x40;
constexpr UINT MIIM_BITMAP = 0x80;
constexpr UINT MIIM_FTYPE = 0x100;
constexpr UINT MFT_STRING = 0x0;
constexpr UINT MFT_SEPARATOR = 0x800;

struct MENUITEMINFO {
  UINT fMask = 0;
  UINT fType = 0;
  UINT fState = 0;
  UINT wID = 0;
  const char* dwTypeData = nullptr;  // UTF-8 text (MIIM_STRING, or MIIM_TYPE with a string type)
  HBITMAP hbmpItem = nullptr;        // MIIM_BITMAP; the menu keeps a copy of what it names
};

class Menu {
 public:
  struct Item {
    UINT type = MFT_STRING;
    UINT state = 0;
    UINT id = 0;
    std::string text;
    std::string bitmap;  // the picture's file, empty without one
    bool separator() const { return (type & MFT_SEPARATOR) != 0; }
  };
  std::vector<Item> items;
};

HMENU CreatePopupMenu();
void DestroyMenu(HMENU menu);

// Inserts before the item at that position (by_position non-zero; a
// position past the end appends) or before the item with that id (appends
// when no item has it). Non-zero on success; 0 with the last error 87 for a
// null menu or info.
int InsertMenuItem(HMENU menu, UINT item, int by_position, const MENUITEMINFO* info);
