// Clients of the local web server for tests, and a fixture that runs it.
//
// http_request sends one request, byte for byte as the test writes its
// headers (so a wrong Host, a missing User-Agent or a forged upgrade can be
// sent), and reads the reply to the end of the stream. WsClient speaks
// WebSocket through CivetWeb's own client and keeps every message it
// receives. WebServerTest runs ws() for a synchronised folder in the
// temporary home on a free port, with a recorder as the desktop
// application.
//
//   WebServerTest: start(); auto r = get("/zvd6/"); EXPECT_EQ(r.status, 200);
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files_db.h"
#include "support/portal_emu.h"

struct mg_connection;

namespace zvtest {

constexpr const char* kWebUserAgent = "Zelvan.Test/1.0 (\"quoted\")";

// Sends the text to 127.0.0.1:port and reads until the server closes.
HttpReply http_exchange(int port, const std::string& request);
// "GET target HTTP/1.1" with the given header lines (each "Name: value";
// none added).
HttpReply http_request(int port, const std::string& target, const std::vector<std::string>& headers);
// A GET as the desktop application sends it: Host 127.0.0.1:port, the
// test User-Agent, plus extra lines.
HttpReply http_get(int port, const std::string& target, const std::vector<std::string>& extra = {});

// A WebSocket connection made with CivetWeb's client.
class WsClient {
 public:
  // Connects to ws://127.0.0.1:port/path with the User-Agent (empty: none)
  // and Origin (empty: none).
  WsClient(int port, const std::string& path = "/", const std::string& user_agent = kWebUserAgent,
           const std::string& origin = "");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const { return conn_ != nullptr; }
  const std::string& error() const { return error_; }
  // Sends one frame (1 text, 2 binary, 9 ping, ...); the bytes written.
  int send(int opcode, const std::string& data);
  // Text messages received so far, in order.
  std::vector<std::string> messages() const;
  bool wait_messages(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool wait_closed(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool closed() const;
  void close();

 private:
  static int on_data(mg_connection* conn, int bits, char* data, size_t len, void* self);
  static void on_close(const mg_connection* conn, void* self);

  mg_connection* conn_ = nullptr;
  std::string error_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> messages_;
  bool closed_ = false;
};

// A raw socket that completed a WebSocket handshake (or was refused): for
// clients that vanish without a closing frame.
struct RawWs {
  int fd = -1;
  HttpReply reply;  // the handshake's reply head (status 101 when accepted)
  ~RawWs();
  void vanish();  // closes the socket without a word
};
// upgrade: the Upgrade header's value.
RawWs raw_ws_open(int port, const std::vector<std::string>& headers, const std::string& upgrade = "websocket");

// A synchronised folder ("sync") and the web server running for it.
class WebServerTest : public FolderDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs ws() on a thread and waits until its port is published; false
  // when it ended without (then the thread has ended too).
  bool start(const std::string& listening = "127.0.0.1:0");
  // Asks the running server to stop (as the stop route does) and waits for
  // ws() to return.
  void stop();
  // ws() has returned.
  bool ended(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  HttpReply get(const std::string& target, const std::vector<std::string>& extra = {}) {
    return http_get(port, target, extra);
  }

  int port = 0;
  std::string folder;

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
};

}  // namespace zvtest
