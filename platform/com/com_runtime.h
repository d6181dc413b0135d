// The host's side of the class-server layer: loading an in-process server
// library and creating objects of the classes registered in the registry
// store (HKCR "CLSID\{class id}\InprocServer32", default value = the
// library's path).
//
// A host loads a library once per process (dlopen, local symbols, so two
// servers never share their state), then calls its DllMain with
// DLL_PROCESS_ATTACH; a library whose DllMain answers 0 is unloaded at once
// and counts as not loadable. Libraries are unloaded only when their
// DllCanUnloadNow answers S_OK.
//
// Not thread-safe: hosts create their objects on one thread.
#pragma once
#include <memory>
#include <string>

#include "platform/com/com.h"

// Win32 errors of loading, as HRESULT_FROM_WIN32 gives them to callers.
constexpr int ERROR_MOD_NOT_FOUND = 126;
constexpr int ERROR_PROC_NOT_FOUND = 127;
constexpr int ERROR_DLL_INIT_FAILED = 1114;

struct InprocServer {
  std::string path;
  void* handle = nullptr;
  DllMainFn main = nullptr;
  DllGetClassObjectFn get_class_object = nullptr;
  DllCanUnloadNowFn can_unload_now = nullptr;
  DllRegisterServerFn register_server = nullptr;    // may be missing
  DllRegisterServerFn unregister_server = nullptr;  // may be missing
};

// Loads the library and runs its DllMain. On failure null with *hr set
// (126 not loadable, 127 an export of the four required missing, 1114
// DllMain refused) and *error the loader's text.
std::unique_ptr<InprocServer> load_inproc_server(const std::string& path, HRESULT* hr, std::string* error);
// Asks DllCanUnloadNow; on S_OK runs DllMain(detach), unloads and returns
// true. The record stays usable when false is returned.
bool unload_inproc_server(InprocServer& server);

// The library registered for the class: 0 or the registry store's error.
int registered_server_path(const CLSID& clsid, std::string* path);

// Creates an object of a registered class and asks it for the interface:
// the server is loaded on first use and kept for the process.
// REGDB_E_CLASSNOTREG when the class has no library registered; the load
// errors above; otherwise the factory's answer.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** out);
// Unloads the libraries CoCreateInstance loaded that answer S_OK to
// DllCanUnloadNow; returns how many stay loaded.
int CoFreeUnusedLibraries();

// A selection of paths (the file manager's drop list) with its own
// reference count; made with one reference.
class DataObject final : public ComObject<IDataObject> {
 public:
  explicit DataObject(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  HRESULT QueryInterface(const IID& iid, void** out) override;
  HRESULT GetData(UINT format, std::vector<std::string>* paths) override;

 private:
  std::vector<std::string> paths_;
};
