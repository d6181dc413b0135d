// ws: the local HTTP and WebSocket server (over CivetWeb, HTTP only).
//
// It serves the desktop application and the program's own tools on
// 127.0.0.1 (default port 40080, walking up to 99 ports above a taken one):
// files of the synchronised folder (the drive's cache folder in drive mode),
// the control and diagnostic routes under "/zvd6/" (ws_routes.cpp) and
// WebSocket connections that tell the account, folder and mode
// (ws_sockets.cpp).
//
// Any local user can connect to 127.0.0.1, so every connection is judged
// as a worker takes it, before anything is read from it (connection_setup):
// one from another user's socket is cut at once, and so is one past
// WS_PEER_MAX_CONNECTIONS of one user; a request whose head has not come
// whole within WS_REQUEST_TIMEOUT_MS ends. No other user can hold a worker.
//
// Every request then passes the gate (begin_request): a User-Agent holding
// "Zelvan", a Host naming the loopback address or "localhost" (with the
// bound port when a port is given), a peer socket of this user, and for a
// WebSocket upgrade a local Origin (when one is given) and a free slot of
// the connection table. CGI, SSI, directory listing and CORS are off; no
// path holding "/zvd6/" is served from the folder, nor a file a link leads
// to outside it (links are followed, and refused when they leave).
//
// One server runs per process at a time. Each start makes a new stop
// secret, published in the per-account setting "fendo_http_secret" beside
// the port ("fendo_http") and process id ("fendo_http_pid"); the stop route
// stops the server only when the request carries it (header
// WS_STOP_SECRET_HEADER). The thread that runs ws() stops CivetWeb itself
// (its worker threads are joined before ws() returns) and then takes the
// published records away while they are still this process's.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct Account;
struct task_record;

constexpr const char* WS_DEFAULT_LISTENING = "127.0.0.1:40080";
// Ports tried for one listening entry: the given one and the 99 above it.
constexpr int WS_PORT_WALK = 100;
constexpr int WS_LISTEN_BACKLOG = 5;
// Open WebSocket connections at most; each holds one CivetWeb worker, so
// the pool has WS_HTTP_WORKERS more for plain requests (the stop route).
constexpr int WS_MAX_SOCKETS = 8;
constexpr int WS_HTTP_WORKERS = 4;
// Connections one user may hold at once (served or waiting for a worker);
// more are cut as they come.
constexpr int WS_PEER_MAX_CONNECTIONS = 16;
// A request's head must have come whole within this time (also the bound
// of a stalled read or write); an open WebSocket may stay quiet this long.
constexpr uint64_t WS_REQUEST_TIMEOUT_MS = 2000;
constexpr uint64_t WS_SOCKET_TIMEOUT_MS = 30000;
// Lines of refused connections a minute; the rest are counted.
constexpr int WS_REFUSAL_LINES = 10;
// Steps in which the ws mode asks a server that is still starting to stop.
constexpr uint64_t WS_STOP_RETRY_MS = 20;
// WsTask's pause before it starts the server, and the ws() loop's step.
constexpr uint64_t WS_TASK_START_DELAY_MS = 3000;
constexpr uint64_t WS_STOP_POLL_MS = 1000;
// Once the process is shutting down, the stop route has this long to come
// before the server stops by itself (never less than a second: the route's
// request is made with unscaled work before it).
constexpr uint64_t WS_SHUTDOWN_GRACE_MS = 5000;
constexpr uint64_t WS_SHUTDOWN_GRACE_MIN_MS = 1000;

// Per-account settings and the header of the stop route.
constexpr const char* WS_PORT_SETTING = "fendo_http";
constexpr const char* WS_SECRET_SETTING = "fendo_http_secret";
constexpr const char* WS_STOP_SECRET_HEADER = "X-Fendo-Stop-Secret";

// Runs the server for the account until the stop route (or, while the
// process shuts down, the grace time) ends it; always 0. listening: a
// CivetWeb listening text ("[127.0.0.1:]PORT", comma-separated), null for
// the default. Entries on any address but 127.0.0.1 and TLS entries are
// refused, and then the server does not start.
int ws(Account& account, const char* listening);

// Task body and stop operation for start_task (context = the Account).
void WsTask(task_record* record);
void WsTaskStop(void* context, int32_t status);

// Asks the running server of this process to stop (the stop route does,
// after its reply is written: once the server stops, CivetWeb writes
// nothing more). Nothing when none runs.
void ws_signal_stop();

bool ws_is_running();
// The last port the server reported after binding; 0 before.
int get_http_port();

// The "ws" command mode: program, server, login, password, "ws" and an
// optional listening text. It holds the account as the daemon does
// (FENDO_EXIT_ACCOUNT_BUSY while another Fendo runs for it) and stops in
// order on SIGINT, SIGTERM or SIGHUP as on its stop route: 0 after "EXIT".
// 22 (usage on standard error) without an account.
int ws_main(int argc, const char* const* argv);

