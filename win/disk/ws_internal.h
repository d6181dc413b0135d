// What the parts of the local web server share (ws.cpp: server and gate,
// ws_routes.cpp: the "/zvd6/" routes and database pages, ws_sockets.cpp:
// WebSocket connections). All callbacks run on CivetWeb's worker threads.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct Account;
struct mg_connection;
struct mg_request_info;

// --- routes -------------------------------------------------------------

// 1 (or an HTTP status) when the handler answered, 0 to leave the request
// to the server (which then refuses it: nothing under "/zvd6/" is served).
using ws_route_handler = int (*)(mg_connection* conn, const mg_request_info* ri, const char* prefix,
                                 Account& account, Account& account2);
struct ws_route {
  const char* prefix;  // null ends the table
  ws_route_handler handler;
};
extern const ws_route WS_ROUTES[];
extern const size_t WS_ROUTE_ROWS;  // the end row included

// The first row whose prefix begins the request's path gets it.
int zvd6_api(mg_connection* conn, const mg_request_info* ri, const ws_route* table, size_t rows, Account& account);

// --- gate -------------------------------------------------------------

// Host "127.0.0.1" or "localhost" (any letter case), with the port the
// request came to when a port is named.
bool ws_host_is_local(const char* header, int server_port);
// An Upgrade header that asks for WebSocket: the word in any letter case,
// anywhere in it, as CivetWeb takes it.
bool ws_upgrade_asked(std::string_view upgrade);
// An Origin of a page served from this machine: http(s) or ws(s) on
// 127.0.0.1, localhost or [::1], any port. "null" (sandboxed frames, files)
// is not local.
bool ws_origin_is_local(std::string_view origin);

// An error reply as CivetWeb forms them ("Error <status>: <reason>" and the
// message); the status.
int ws_refuse(mg_connection* conn, int status, const char* message);

// --- stop ---------------------------------------------------------------

// True when secret is the running server's stop secret (compared in
// constant time).
bool ws_stop_secret_ok(const char* secret);

// --- WebSocket connections ---------------------------------------------

// A slot of the connection table for an upgrade the gate lets through;
// false when WS_MAX_SOCKETS connections are open or being opened. The
// connection's end gives it back (ws_release_socket through CivetWeb's
// connection_close callback, which runs for every connection).
bool ws_reserve_socket(mg_connection* conn);
void ws_release_socket(const mg_connection* conn);

void websocket_ready(mg_connection* conn, void* cbdata);
int websocket_data(mg_connection* conn, int bits, char* data, size_t len, void* cbdata);
// The end of a WebSocket connection (CivetWeb's WebSocket close handler,
// which runs before the connection's handle is released).
void connection_close(const mg_connection* conn, void* cbdata);

// The messages, as JSON texts.
std::string ws_join_message(const Account& account, std::string_view user_agent);
std::string ws_reply_message(const Account& account);

// Runs the drive's retry hook (or logs that there is none).
void ws_retry_postponed();

// --- HTML ---------------------------------------------------------------

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);
