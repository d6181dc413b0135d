// Whether a folder can be synchronised by this process: a folder (links
// followed), listed and entered, and watched for changes. Asked before the
// daemon logs in, so that a folder it could never work on is reported as
// what it is and not, much later, as a watch that ended.
#pragma once
#include <string>

namespace zv {

enum folder_problem {
  FOLDER_OK = 0,
  FOLDER_MISSING,      // nothing at the path
  FOLDER_NOT_FOLDER,   // a file, or anything else that is no folder
  FOLDER_UNREADABLE,   // cannot be listed or entered
  FOLDER_UNWATCHABLE,  // no change watch (inotify) can be set on it
};

// The first problem found, in the order above; *err (optional) the errno
// value behind it (0 for FOLDER_OK and FOLDER_NOT_FOLDER).
folder_problem check_folder(const std::string& path, int* err = nullptr);

}  // namespace zv
