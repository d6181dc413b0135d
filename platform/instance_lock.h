// One process at a time for a piece of state: an exclusive lock on a file
// (flock), held for the rest of the process's life. The kernel lets go of
// it however the process ends (kill -9 too), so a process that died never
// blocks the next one; nothing has to be cleaned up.
//
// The holder writes its process id into the file once it holds the lock,
// so a refused start can name the running one. The descriptor is not
// inherited by programs the process starts.
#pragma once
#include <string>

namespace zv {

// Takes the lock of the file (made 0600, with its missing folders 0700) and
// writes this process's id into it. 0 when this process holds it (also when
// it already did); EWOULDBLOCK when another process holds it, with *holder
// the id it wrote (0 when none can be read); another errno value when the
// file cannot be opened or locked.
int hold_instance_lock(const std::string& path, int* holder);

}  // namespace zv
