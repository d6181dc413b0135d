/*
 * Loads class-server libraries with dlopen, binds their exports by name and creates COM objects
 * through them. CoCreateInstance turns a class id into a library path through the registry, looks
 * that path up in a process-wide map and loads the library only when no live handle is there.
 * CoFreeUnusedLibraries walks the same map but leaves the emptied records in it, so a null handle
 * means unloaded and a later creation loads the library again.
 */
#include "platform/com/com_runtime.h"

#include <dlfcn.h>

#include <map>

#include "platform/registry.h"

namespace {

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Libraries loaded by CoCreateInstance, by path.
std::map<std::string, std::unique_ptr<InprocServer>>& loaded() {
  static std::map<std::string, std::unique_ptr<InprocServer>> servers;
  return servers;
}

}  // namespace

std::unique_ptr<InprocServer> load_inproc_server(const std::string& path, HRESULT* hr, std::string* error) {
  auto fail = [&](int win_error, std::string text) -> std::unique_ptr<InprocServer> {
    // HRESULT_FROM_WIN32 adds the failure bit and the Win32 facility, so 126 becomes 0x8007007E,
    // for which FAILED is true.
    if (hr) *hr = HRESULT_FROM_WIN32(win_error);
    if (error) *error = std::move(text);
    return nullptr;
  };
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(ERROR_MOD_NOT_FOUND, why ? why : "cannot load " + path);
  }
  auto server = std::make_unique<InprocServer>();
  server->path = path;
  server->handle = handle;
  server->main = symbol<DllMainFn>(handle, "DllMain");
  server->get_class_object = symbol<DllGetClassObjectFn>(handle, "DllGetClassObject");
  server->can_unload_now = symbol<DllCanUnloadNowFn>(handle, "DllCanUnloadNow");
  server->register_server = symbol<DllRegisterServerFn>(handle, "DllRegisterServer");
  server->unregister_server = symbol<DllRegisterServerFn>(handle, "DllUnregisterServer");
  // dlsym gives null for a missing export; the two registration functions are not tested here, so
  // callers must check them before use.
  if (!server->main || !server->get_class_object || !server->can_unload_now) {
    dlclose(handle);
    return fail(ERROR_PROC_NOT_FOUND, path + " lacks DllMain, DllGetClassObject or DllCanUnloadNow");
  }
  if (server->main(handle, DLL_PROCESS_ATTACH, nullptr) == 0) {
    dlclose(handle);
    return fail(ERROR_DLL_INIT_FAILED, path + ": DllMain refused to load");
  }
  if (hr) *hr = S_OK;
  return server;
}

bool unload_inproc_server(InprocServer& server) {
  if (server.handle == nullptr) return true;
  if (server.can_unload_now() != S_OK) return false;
  // The detach call has to come before dlclose, since the function pointers lead into the
  // library's code; the null handle then marks them as dead.
  server.main(server.handle, DLL_PROCESS_DETACH, nullptr);
  dlclose(server.handle);
  server.handle = nullptr;
  return true;
}

int registered_server_path(const CLSID& clsid, std::string* path) {
  return zv::reg_get_string(zv::RegHive::HKCR, "CLSID\\" + guid_to_string(clsid) + "\\InprocServer32", "", path);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::string path;
  if (registered_server_path(clsid, &path) != 0 || path.empty()) return REGDB_E_CLASSNOTREG;
  auto& servers = loaded();
  auto it = servers.find(path);
  if (it == servers.end() || it->second->handle == nullptr) {
    HRESULT hr = S_OK;
    auto server = load_inproc_server(path, &hr, nullptr);
    if (!server) return hr;
    // Replaces an emptied record of the same path or adds a new one; a failed load stores nothing,
    // so the next call tries again.
    it = servers.insert_or_assign(path, std::move(server)).first;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = it->second->get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  factory->Release();
  return hr;
}

int CoFreeUnusedLibraries() {
  int kept = 0;
  for (auto& [path, server] : loaded())
    if (!unload_inproc_server(*server)) ++kept;
  return kept;
}

HRESULT DataObject::QueryInterface(const IID& iid, void** out) {
  static const QITAB table[] = {QITABENT(DataObject, IDataObject), QITABEND};
  return QISearch(this, table, iid, out);
}

HRESULT DataObject::GetData(UINT format, std::vector<std::string>* paths) {
  if (paths == nullptr) return E_POINTER;
  // An empty selection is answered like an unsupported format, and *paths keeps its old content.
  if (format != CF_HDROP || paths_.empty()) return DV_E_FORMATETC;
  *paths = paths_;
  return S_OK;
}
