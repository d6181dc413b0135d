// Libraries loaded at run time by name (LoadLibraryW / GetProcAddress).
// A Windows library name "<name>.dll" is the shared library "lib<name>.so",
// looked for first in the program's own folder (as Windows does), then as
// the run-time loader searches (the system's folders, or a library of that
// name already loaded).
#pragma once
#include <string>

namespace zv {

// The loaded library, or null (library_error() says why).
void* load_library(const std::string& windows_name);
// An export of the library, or null when it has none.
void* library_symbol(void* library, const char* name);
// Why the last load failed.
std::string library_error();

}  // namespace zv
