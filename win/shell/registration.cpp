/*
 * Writes and removes the registry entries through which the file manager finds the menu handler
 * and the overlays. shell_register_server and shell_unregister_server do the whole job and both
 * start from module_path, because the library's path is what gets written as the server and what
 * later tells its own entries from another copy's. Registration writes a class before the entry
 * that refers to it; unregistration compares what is stored before it deletes. The registry calls
 * return Win32 codes, with 0 for success.
 */
#include "registration.h"

#include <cstdio>

#include "platform/win_errors.h"
#include "shell_ids.h"
#include "shell_module.h"

namespace {

using zv::RegHive;

// Registration and unregistration both walk this list, so a type dropped from it would leave its
// old entry behind when unregistering.
constexpr const char* kHandlerTypes[] = {"*", "Directory"};

std::string clsid_key(const CLSID& clsid) { return "CLSID\\" + guid_to_string(clsid); }

// The key's default value, empty when missing.
std::string default_value(RegHive root, const std::string& key) {
  std::string v;
  if (zv::reg_get_string(root, key, "", &v) != 0) return std::string();
  return v;
}

// Deletes the key when it is missing or its default value is the one this
// library writes.
void delete_if_ours(RegHive root, const std::string& key, const std::string& ours) {
  if (zv::reg_open_key(root, key) != 0) return;
  // A value that cannot be read comes back empty, differs from ours and so keeps the key.
  if (default_value(root, key) != ours) {
    std::printf("Key %s holds another value, kept.\n", key.c_str());
    return;
  }
  delete_key_recursive(root, key);
}

// True when the class is registered with another library (another copy of
// this one): its entries are that library's.
bool served_by_other(const CLSID& clsid, const std::string& module) {
  const std::string server = default_value(RegHive::HKCR, clsid_key(clsid) + "\\InprocServer32");
  // A class without a server value counts as not served by another, so leftovers of a partial
  // registration can still be removed. The comparison is of exact text: "/opt/a/ext.so" registered
  // and "/opt/b/ext.so" running gives true.
  return !server.empty() && server != module;
}

}  // namespace

std::string menu_handler_key(const std::string& type) {
  return type + "\\shellex\\ContextMenuHandlers\\" + guid_to_string(CLSID_FileContextMenuExt);
}

// The name goes in unchanged, leading blanks included; trimming it would address a different key.
std::string overlay_identifier_key(const std::string& name) { return std::string(OVERLAY_IDENTIFIERS_KEY) + "\\" + name; }

HRESULT RegisterInprocServer(const std::string& module, const CLSID& clsid, const std::string& class_name) {
  // An empty path must not be stored, since served_by_other reads an empty server as none.
  if (module.empty()) return E_INVALIDARG;
  const std::string key = clsid_key(clsid);
  // The three writes stop at the first failure, and values already written stay.
  if (int err = zv::reg_set_string(RegHive::HKCR, key, "", class_name)) return HRESULT_FROM_WIN32(err);
  if (int err = zv::reg_set_string(RegHive::HKCR, key + "\\InprocServer32", "", module)) return HRESULT_FROM_WIN32(err);
  if (int err = zv::reg_set_string(RegHive::HKCR, key + "\\InprocServer32", "ThreadingModel", "Apartment"))
    return HRESULT_FROM_WIN32(err);
  return S_OK;
}

HRESULT read_hkcr_default_value(const std::string& key, std::string* out) {
  return HRESULT_FROM_WIN32(zv::reg_get_string(RegHive::HKCR, key, "", out));
}

HRESULT register_context_menu_handler(const std::string& type) {
  if (type.empty()) return E_INVALIDARG;
  std::string t = type;
  std::string prog_id;
  // For a file extension the handler belongs under the class it points to: if ".abc" has the
  // default value "abcfile", the key starts with "abcfile\shellex". Without such a value the
  // extension itself is used, and "*" or "Directory" pass unchanged.
  if (t[0] == '.' && SUCCEEDED(read_hkcr_default_value(t, &prog_id)) && !prog_id.empty()) t = prog_id;
  return HRESULT_FROM_WIN32(zv::reg_set_string(RegHive::HKCR, menu_handler_key(t), "", MENU_HANDLER_NAME));
}

HRESULT register_overlay_identifier(const CLSID& clsid, const std::string& name) {
  const std::string key = overlay_identifier_key(name);
  const std::string id = guid_to_string(clsid);
  const int err = zv::reg_set_string(RegHive::HKLM, key, "", id);
  if (err == 0) return S_OK;
  // Reached only when the HKLM write failed; its error is dropped and the result is that of the
  // HKCU write.
  return HRESULT_FROM_WIN32(zv::reg_set_string(RegHive::HKCU, key, "", id));
}

bool delete_key_recursive(RegHive root, const std::string& key) {
  const int err = zv::reg_delete_key(root, key);
  if (err == 0) return true;
  if (err == zv::ERROR_FILE_NOT_FOUND) {
    std::printf("Key not found.\n");
    return true;
  }
  std::printf("Error opening key.\n");
  return false;
}

int unregister_inproc_server(const CLSID& clsid, const std::string& module) {
  // A class kept for another library also returns 0, so a caller that must tell the two apart has
  // to ask served_by_other itself.
  if (served_by_other(clsid, module)) {
    std::printf("%s is served by another library, kept.\n", guid_to_string(clsid).c_str());
    return 0;
  }
  const int err = zv::reg_delete_key(RegHive::HKCR, clsid_key(clsid));
  return err == zv::ERROR_FILE_NOT_FOUND ? 0 : err;
}

void delete_legacy_overlay_keys() {
  // Indexes start at 1 because entry 0 of the tables is unused. Both hives are cleared, since an
  // identifier may sit in either.
  for (int index = 1; index <= OVERLAY_COUNT; ++index) {
    const std::string key = overlay_identifier_key(OVERLAY_NAMES[index].legacy_identifier);
    delete_key_recursive(RegHive::HKLM, key);
    delete_key_recursive(RegHive::HKCU, key);
  }
}

HRESULT shell_register_server() {
  const std::string module = module_path();
  if (module.empty()) {
    std::printf("GetModuleFileName failed, err=%i\n", zv::ERROR_FILE_NOT_FOUND);
    return HRESULT_FROM_WIN32(zv::ERROR_FILE_NOT_FOUND);
  }
  HRESULT hr = RegisterInprocServer(module, CLSID_FileContextMenuExt, MENU_CLASS_NAME);
  if (FAILED(hr)) {
    std::printf("RegisterInprocServer %s failed, err=%i\n", MENU_CLASS_NAME, static_cast<int>(HRESULT_CODE(hr)));
  } else {
    // Only after the class is in place, as these entries would otherwise name a class without a
    // server.
    for (const char* type : kHandlerTypes) register_context_menu_handler(type);
  }
  delete_legacy_overlay_keys();
  for (int index = 1; index <= OVERLAY_COUNT; ++index) {
    const OverlayName& name = OVERLAY_NAMES[index];
    hr = RegisterInprocServer(module, CLSID_FileIconOverlayExt[index], name.class_name);
    if (SUCCEEDED(hr))
      hr = register_overlay_identifier(CLSID_FileIconOverlayExt[index], name.identifier);
    else if (index == 1)
      std::printf("RegisterInprocServer %s failed, err=%i\n", name.class_name, static_cast<int>(HRESULT_CODE(hr)));
  }
  // Standard output may be buffered when it is not a terminal; this brings the messages out before
  // returning.
  std::fflush(stdout);
  return hr;
}

HRESULT shell_unregister_server() {
  const std::string module = module_path();
  if (module.empty()) return HRESULT_FROM_WIN32(zv::ERROR_FILE_NOT_FOUND);
  // Needed beside the result of the next call, which is 0 both for a removed class and for one
  // left to another library. The handler entries may go only in the first case.
  const bool menu_ours = !served_by_other(CLSID_FileContextMenuExt, module);
  if (unregister_inproc_server(CLSID_FileContextMenuExt, module) == 0 && menu_ours) {
    for (const char* type : kHandlerTypes) delete_if_ours(RegHive::HKCR, menu_handler_key(type), MENU_HANDLER_NAME);
  }
  for (int index = 1; index <= OVERLAY_COUNT; ++index) {
    const bool ours = !served_by_other(CLSID_FileIconOverlayExt[index], module);
    unregister_inproc_server(CLSID_FileIconOverlayExt[index], module);
    // When another library serves the class, its identifier must stay too, or that library's
    // overlay would no longer be loaded.
    if (!ours) continue;
    const std::string key = overlay_identifier_key(OVERLAY_NAMES[index].identifier);
    const std::string id = guid_to_string(CLSID_FileIconOverlayExt[index]);
    // Registration may have written to either hive, so both are tried; a missing key is passed
    // over silently.
    delete_if_ours(RegHive::HKLM, key, id);
    delete_if_ours(RegHive::HKCU, key, id);
  }
  std::fflush(stdout);
  return S_OK;
}
