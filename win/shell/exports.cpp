// The library's exports: the only symbols the host sees.
#include "class_factory.h"
#include "fileprop.h"
#include "platform/registry.h"
#include "registration.h"
#include "shell_module.h"

#define SHELL_EXPORT extern "C" __attribute__((visibility("default")))

// The host calls it after loading the library (attach) and before unloading
// it (detach, once nothing is left alive).
SHELL_EXPORT int DllMain(HINSTANCE module, DWORD reason, void*) {
  if (reason == DLL_PROCESS_DETACH) {
    {
      std::lock_guard lk(config_lock());
      forget_accounts();
    }
    shell_module_detach();
    zv::reg_close_all();
    return 1;
  }
  if (reason != DLL_PROCESS_ATTACH) return 1;
  if (shell_module_attach(module, host_program_path()) == 0) return 0;
  // The host's own streams stay the host's.
  route_fendo_log_lines();
  return 1;
}

SHELL_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  return shell_get_class_object(clsid, iid, out);
}

SHELL_EXPORT HRESULT DllCanUnloadNow() { return shell_can_unload_now(); }

SHELL_EXPORT HRESULT DllRegisterServer() { return shell_register_server(); }

SHELL_EXPORT HRESULT DllUnregisterServer() { return shell_unregister_server(); }
