#include "platform/dynlib.h"

#include <dlfcn.h>

#include "platform/paths.h"

namespace zv {

void* load_library(const std::string& windows_name) {
  std::string base = windows_name;
  const std::string suffix = ".dll";
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  const std::string file = "lib" + base + ".so";
  // The program's own folder first, as Windows looks there first; the
  // search path of the loader after that (or a library already loaded).
  const std::string folder = program_dir();
  if (!folder.empty())
    if (void* own = dlopen((folder + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return own;
  return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

std::string library_error() {
  const char* e = dlerror();
  return e ? e : "";
}

}  // namespace zv
