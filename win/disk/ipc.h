// Local UDP messaging (URPC): request endpoints with command tables, and the
// client side that sends to an endpoint or to the desktop application.
//
// Every datagram is one short text sent to 127.0.0.1. An endpoint binds the
// first free port of 100 from its base, publishes "<name>" (port) and
// "<name>_pid" (process id) in the per-account settings, and dispatches each
// received datagram to the first row of its table whose word matches.
// Receive time-outs arrive as the word "TIMEOUT" and pace the task's loop.
//
// Datagram forms:
//   notification    "[source] name payload" (no brackets when the source is
//                   empty), sent by send_ipc;
//   request (text)  "word arguments", one line;
//   request (len)   byte 0 = L < 32, bytes 1..L the word, one separator
//                   byte, then the arguments up to the datagram's end.
// Datagrams come from any local process: they are parsed by length into
// owned texts, never into fixed buffers. Every endpoint takes a datagram
// only from a socket of the same user (platform/udp_peer.h); others are
// logged and dropped without a reply. A datagram that no row names is
// logged ("Unknown URPC command") and not answered.
//
// Threads: an endpoint is opened, read and answered only by its own task's
// thread. send_ipc may be called from any thread; each thread has its own
// send socket, opened on its first send and renewed after a send error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/udp_socket.h"

struct Account;

// Handler results as the loops read them.
constexpr int32_t URPC_NOTHING = 0;   // nothing to do; ignored or unknown datagrams
constexpr int32_t URPC_LEAVE = 1;     // leave the loop
constexpr int32_t URPC_TIMEOUT = 5;   // receive time-out, or the endpoint could not be opened

// Open result when no port of the range is free.
constexpr int URPC_NO_PORT = 32;
constexpr int URPC_PORT_RANGE = 100;
constexpr size_t URPC_RECV_BUFFER = 70000;
// Waits after a failed open and after a receive error.
constexpr uint64_t URPC_OPEN_RETRY_MS = 4000;
constexpr uint64_t URPC_RECV_ERROR_MS = 60000;
// Receive time-out of the per-thread send socket.
constexpr uint32_t URPC_SEND_SOCKET_TIMEOUT_MS = 5000;

// Endpoint names, base ports and receive time-outs.
constexpr const char* FENDO_RPC = "fendo_rpc";
constexpr const char* FENDO_PULL_IPC = "fendo_pull_ipc";
constexpr const char* FENDO_EDIT_IPC = "fendo_edit_ipc";
constexpr const char* FENDO_SYNC_IPC = "fendo_sync_ipc";
constexpr const char* FENDO_ENUM_IPC = "fendo_enum_ipc";
constexpr const char* FENDO_SYNC_UP_IPC = "fendo_sync_up_ipc";
// Addressed by the up-sync side, served by no task: lookups fail.
constexpr const char* FENDO_WRITE_IPC = "fendo_write_ipc";

struct UrpcEndpointSpec {
  const char* name;
  int base_port;
  uint32_t timeout_ms;
};
constexpr UrpcEndpointSpec URPC_ENDPOINTS[] = {
    {FENDO_RPC, 20142, 3600000},      {FENDO_PULL_IPC, 20156, 7200000}, {FENDO_EDIT_IPC, 20256, 3600000},
    {FENDO_SYNC_IPC, 20356, 30000},   {FENDO_ENUM_IPC, 20456, 3600000}, {FENDO_SYNC_UP_IPC, 20656, 5000},
};

// Called as handler (command word, sender, arguments, argument length, user
// data). The arguments are zero-terminated after args_len bytes but may hold
// zero bytes themselves (length-prefixed form). The sender is all zero for
// a receive time-out.
using UrpcHandler =
    std::function<int32_t(const char* command, const zv::UdpAddr& sender, const char* args, size_t args_len,
                          void* user_data)>;

// One row of a command table. A row with a NULL name ends the table; a
// matching row with an empty handler is passed over.
struct UrpcCommand {
  const char* name;
  UrpcHandler handler;
};

// One request endpoint. Move-only: the socket is closed when the record
// goes (endpoints normally live for the whole process).
struct UrpcEndpoint {
  int32_t socket = 0;  // 0 = not open
  int32_t base_port = 0;  // first port of the range; 0 = any free port (tests)
  int32_t port = 0;
  uint32_t timeout_ms = 0;
  uint32_t received = 0;
  int32_t last_error = 0;  // 0, a Winsock error or 32
  std::vector<UrpcCommand> table;
  size_t rows = 0;  // rows to look at, end row included
  std::string name;
  std::string server;
  std::string login;
  uint8_t mode = 0;

  UrpcEndpoint() = default;
  UrpcEndpoint(const UrpcEndpoint&) = delete;
  UrpcEndpoint& operator=(const UrpcEndpoint&) = delete;
  UrpcEndpoint(UrpcEndpoint&& other) noexcept;
  UrpcEndpoint& operator=(UrpcEndpoint&& other) noexcept;
  ~UrpcEndpoint();
};

// A closed endpoint of the fixed table (name, base port, time-out), with the
// account's server, login and mode and the given command table. An unknown
// name gets base port 0 and no time-out.
void urpc_endpoint_fill(UrpcEndpoint& ep, const char* name, const Account& account,
                        std::vector<UrpcCommand> table);

// Opens the endpoint once; the outcome is in socket and last_error.
void init_event_socket(UrpcEndpoint& ep);
// Closes the endpoint's socket (socket becomes 0).
void urpc_close(UrpcEndpoint& ep);

// One receive and dispatch over the endpoint's table.
int32_t wait_for_event(UrpcEndpoint& ep, void* user_data);

using UrpcDispatcher = int32_t (*)(const char* datagram, size_t len, const zv::UdpAddr& sender,
                                   const UrpcCommand* table, size_t rows, void* user_data);
// The RPC server's loop: receive and dispatch until a handler answers
// non-zero (that answer is returned), the socket fails with 10022 (1), or a
// pause after a receive error is cut short by shutdown (1).
int32_t handle_events(int socket, UrpcDispatcher dispatcher, const UrpcCommand* table, size_t rows,
                      void* user_data);

// Parses one datagram and calls the matching row's handler; its result, or
// 0 for ignored and unknown datagrams.
int32_t dispatch_datagram(const char* datagram, size_t len, const zv::UdpAddr& sender, const UrpcCommand* table,
                          size_t rows, void* user_data);

// Sends the text back to the sender through the endpoint's socket. 0, 5 for
// a NULL text or sender, or the Winsock error of the send.
int send_reply(const char* text, int socket, const zv::UdpAddr* sender);
// The same for a text given with its length (it may hold zero bytes).
int send_reply(std::string_view text, int socket, const zv::UdpAddr* sender);

// Sends "[source] name payload" (no brackets for an empty source) to
// 127.0.0.1 at the port through the calling thread's socket. 0 or a Winsock
// error; a text longer than one datagram can carry is refused with 10040.
int send_ipc(const std::string& name, const std::string& payload, const std::string& source, int port);

// A request that wants its answer: sends "command payload" to 127.0.0.1 at
// the port from a socket of its own and waits for one reply from that port,
// at most timeout_ms. The socket stays open until the reply has come (or
// the time is up), which the endpoint's same-user check needs. 0 with the
// reply; 10060 when none came in time; else a Winsock error (10040 for a
// text that does not fit one datagram).
int urpc_request(int port, const std::string& command, const std::string& payload, uint32_t timeout_ms,
                 std::string* reply);

// The endpoint's published port, or an error below 100: 13 when the setting
// is missing, short or not a port number, else the stored number itself.
int get_endpoint_port(const std::string& server, const std::string& login, const std::string& name);
// The published process id, 0 when missing.
int get_endpoint_pid(const std::string& server, const std::string& login, const std::string& name);
// Sends "command payload" to the endpoint. 0, the lookup error below 100
// (nothing sent; 2 as well when the endpoint's published process has
// ended), or a Winsock error.
int send_to_endpoint(const std::string& server, const std::string& login, const std::string& name,
                     const std::string& command, const std::string& payload);
// As send_to_endpoint, but only to an endpoint of this process: 2 when the
// endpoint was published by another one.
int send_event_self(const std::string& server, const std::string& login, const std::string& name,
                    const std::string& command, const std::string& payload);

// The "ipc_list" command mode: logs the published ports of this account's
// endpoints. argv: program, server, login, ... Result 0 (22 without server
// and login).
int ipc_list_main(int argc, const char* const* argv);
