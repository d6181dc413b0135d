#include "platform/dynlib.h"

#include <dlfcn.h>

namespace zv {

void* load_library(const std::string& windows_name) {
  std::string base = windows_name;
  const std::string suffix = ".dll";
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  return dlopen(("lib" + base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

std::string library_error() {
  const char* e = dlerror();
  return e ? e : "";
}

}  // namespace zv
