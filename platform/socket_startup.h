// Socket start-up (the WSAStartup stand-in). BSD sockets need no start-up;
// what Winsock callers rely on is that a send to a closed peer returns an
// error instead of ending the process, so SIGPIPE is ignored once here.
#pragma once

namespace zv {

// Always 0. Safe to call before every socket, from any thread.
int socket_startup();

}  // namespace zv
