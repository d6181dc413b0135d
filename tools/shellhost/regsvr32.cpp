// regsvr32.exe: stands in for the system's registration tool. It loads an
// in-process server library and calls its DllRegisterServer (or, with /u,
// DllUnregisterServer), then prints the result.
//
//   regsvr32.exe [/u] [/s] LIBRARY
//
// Exit codes: 0 done, 1 bad arguments, 3 the library does not load, 4 it
// lacks the entry point, 5 the entry point failed. /s prints nothing of its
// own (what the library prints still shows).
// The name is the one the extension accepts as its host.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/com_runtime.h"

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "/u") == 0 || std::strcmp(a, "-u") == 0) {
      unregister = true;
    } else if (std::strcmp(a, "/s") == 0 || std::strcmp(a, "-s") == 0) {
      silent = true;
    } else if (library.empty()) {
      library = a;  // paths start with "/" too: only the exact words above are options
    } else {
      std::fprintf(stderr, "usage: regsvr32.exe [/u] [/s] LIBRARY\n");
      return 1;
    }
  }
  if (library.empty()) {
    std::fprintf(stderr, "usage: regsvr32.exe [/u] [/s] LIBRARY\n");
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";

  HRESULT hr = S_OK;
  std::string error;
  auto server = load_inproc_server(library, &hr, &error);
  if (!server) {
    if (!silent) std::fprintf(stderr, "The module %s failed to load (0x%08X): %s\n", library.c_str(),
                              static_cast<unsigned>(hr), error.c_str());
    return 3;
  }
  DllRegisterServerFn fn = unregister ? server->unregister_server : server->register_server;
  if (fn == nullptr) {
    if (!silent) std::fprintf(stderr, "The entry point %s was not found in %s.\n", entry, library.c_str());
    unload_inproc_server(*server);
    return 4;
  }
  hr = fn();
  std::fflush(stdout);
  unload_inproc_server(*server);
  if (FAILED(hr)) {
    if (!silent) std::fprintf(stderr, "%s in %s failed. Return code was: 0x%08X\n", entry, library.c_str(),
                              static_cast<unsigned>(hr));
    return 5;
  }
  if (!silent) std::printf("%s in %s succeeded (0x%08X).\n", entry, library.c_str(), static_cast<unsigned>(hr));
  return 0;
}
