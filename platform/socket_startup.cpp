/*
 * The first call ignores SIGPIPE process-wide; later calls leave the handler alone.
 */
#include "platform/socket_startup.h"

#include <csignal>
#include <mutex>

namespace zv {

int socket_startup() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
  return 0;
}

}  // namespace zv
