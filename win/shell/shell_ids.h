// The extension's nine classes: one context-menu handler and eight icon
// overlays (one class made eight times, overlay index 1..8), with the names
// they are registered under and the icon each overlay shows.
#pragma once
#include "platform/com/com.h"

constexpr int OVERLAY_COUNT = 8;

extern const CLSID CLSID_FileContextMenuExt;
// Overlay class ids by index; [0] is unused.
extern const CLSID CLSID_FileIconOverlayExt[OVERLAY_COUNT + 1];

constexpr const char* MENU_CLASS_NAME = "ZelvanShellExt.FileContextMenuExt Class";
constexpr const char* MENU_HANDLER_NAME = "ZelvanShellExt.FileContextMenuExt";

struct OverlayName {
  const char* class_name;
  const char* identifier;  // three blanks first: the file manager reads the identifiers in name order
  const char* legacy_identifier;  // the earlier naming, removed at registration
  int icon_id;
};
// By index; [0] is unused.
extern const OverlayName OVERLAY_NAMES[OVERLAY_COUNT + 1];

// The menu item's icon.
constexpr int MENU_ICON_ID = 102;
