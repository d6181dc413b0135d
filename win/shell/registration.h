// Registration and unregistration: the registry entries that make the file
// manager load the extension (the registry store's HKCR, HKLM and HKCU):
//   HKCR CLSID\{id}                    default = class name
//   HKCR CLSID\{id}\InprocServer32     default = the library's path,
//                                      ThreadingModel = "Apartment"
//   HKCR <type>\shellex\ContextMenuHandlers\{menu id}
//                                      default = "ZelvanShellExt.FileContextMenuExt"
//                                      (types "*" and "Directory")
//   HKLM, else HKCU, OVERLAY_IDENTIFIERS_KEY\<identifier name>
//                                      default = the overlay's class id
// Messages go to standard output. Unregistration removes only entries that
// hold what this library writes: a class whose server is another library,
// or an identifier naming another class, stays.
#pragma once
#include <string>

#include "platform/com/com.h"
#include "platform/registry.h"

constexpr const char* OVERLAY_IDENTIFIERS_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";

HRESULT shell_register_server();
HRESULT shell_unregister_server();

HRESULT RegisterInprocServer(const std::string& module, const CLSID& clsid, const std::string& class_name);
HRESULT register_context_menu_handler(const std::string& type);
HRESULT register_overlay_identifier(const CLSID& clsid, const std::string& name);
HRESULT read_hkcr_default_value(const std::string& key, std::string* out);
// Deletes the key and everything under it; a missing key counts as deleted.
bool delete_key_recursive(zv::RegHive root, const std::string& key);
// 0, or the Win32 error of the delete; a class served by another library is
// left alone (0).
int unregister_inproc_server(const CLSID& clsid, const std::string& module);
void delete_legacy_overlay_keys();

// "<type>\shellex\ContextMenuHandlers\{menu id}" and the identifier key of a name.
std::string menu_handler_key(const std::string& type);
std::string overlay_identifier_key(const std::string& name);
