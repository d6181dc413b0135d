// The engine's user-data folder for this product:
// "<application-data base>/chromium".
#pragma once
#include <string>

namespace zelvora {

// Fills *path and logs "*** GetDefaultUserDataDirectory: <path>" at the
// engine's info level. The folder is not created. False only when the
// application-data base is unknown.
bool GetDefaultUserDataDirectory(std::string* path);

}  // namespace zelvora
