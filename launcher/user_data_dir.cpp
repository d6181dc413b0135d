/*
 * Names the "chromium" folder under the application-data base, and leaves *path untouched when
 * that base is unknown.
 */
#include "launcher/user_data_dir.h"

#include "launcher/engine/engine_log.h"
#include "launcher/settings.h"

namespace zelvora {

bool GetDefaultUserDataDirectory(std::string* path) {
  const std::string dir = app_data_path("chromium");
  if (dir.empty()) return false;
  ENGINE_LOG_INFO("*** GetDefaultUserDataDirectory: %s", dir.c_str());
  *path = dir;
  return true;
}

}  // namespace zelvora
