/*
 * Talks to a web server on the loopback address and turns its answers into values a test can
 * check. http_get builds on http_request and that on http_exchange: the text goes out whole, the
 * reply is read to its end and then split into status, headers and body. WsClient leaves its
 * socket to CivetWeb, whose callbacks store messages and the closed flag under the mutex that the
 * waiting calls share. WebServerTest runs ws() on a thread, learns the port from the account's
 * settings, and joins the thread before the base fixture is torn down.
 */
#include "support/web_client.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "config.h"
#include "ipc.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "ws.h"
#include "ws_internal.h"

namespace zvtest {

namespace {

// Limits each wait for more bytes, not the whole reply, so a server that keeps sending can take
// longer than ten seconds in total.
constexpr int kReadTimeoutMs = 10000;

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send may take part of the text, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the server has closed would raise SIGPIPE and end the test process.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the end of the stream, or only the head when head_only.
std::string read_reply(int fd, bool head_only) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadTimeoutMs) <= 0) break;
    // The head is read one byte at a time so that WebSocket frames sent right behind it stay in
    // the socket for the test to read.
    const ssize_t n = recv(fd, buf, head_only ? 1 : sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (head_only && got.size() >= 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return got;
}

// A reply without the blank line after its head, such as an empty or cut one, gives a default
// HttpReply.
HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  const std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  // "HTTP/1.1 " is nine characters, so atoi starts at the code and stops at the blank after it:
  // "HTTP/1.1 404 Not Found" gives 404.
  if (r.status_line.size() > 12) r.status = std::atoi(r.status_line.c_str() + 9);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // Names are stored in lower case, so tests look up "content-type". A name that comes twice
    // keeps its last value.
    r.headers[name] = line.substr(v);
  }
  return r;
}

std::string request_text(const std::string& target, const std::vector<std::string>& headers) {
  std::string text = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "\r\n";
}

}  // namespace

// A failed connection or send gives the same default reply as an unreadable answer. A request
// without "Connection: close" may wait out the read timeout if the server keeps the connection
// open.
HttpReply http_exchange(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return HttpReply{};
  HttpReply r;
  if (send_all(fd, request)) r = parse_reply(read_reply(fd, false));
  close(fd);
  return r;
}

HttpReply http_request(int port, const std::string& target, const std::vector<std::string>& headers) {
  return http_exchange(port, request_text(target, headers));
}

HttpReply http_get(int port, const std::string& target, const std::vector<std::string>& extra) {
  std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port),
                                      std::string("User-Agent: ") + kWebUserAgent, "Connection: close"};
  // Extra lines are appended, not merged: a second Host here is sent besides the first. A test
  // that needs to replace a default header uses http_request.
  headers.insert(headers.end(), extra.begin(), extra.end());
  return http_request(port, target, headers);
}

WsClient::WsClient(int port, const std::string& path, const std::string& user_agent, const std::string& origin) {
  mg_init_library(0);
  char err[256] = "";
  // CivetWeb's client sends no User-Agent of its own: the line rides on the
  // extensions header it writes.
  const std::string ext = user_agent.empty() ? std::string() : "x\r\nUser-Agent: " + user_agent;
  // With the user agent "T" the extensions header's value is "x", and the line break in ext makes
  // "User-Agent: T" a header line of its own.
  conn_ = mg_connect_websocket_client_extensions("127.0.0.1", port, 0, err, sizeof err, path.c_str(),
                                                 origin.empty() ? nullptr : origin.c_str(),
                                                 ext.empty() ? nullptr : ext.c_str(), on_data, on_close, this);
  error_ = err;
}

WsClient::~WsClient() { close(); }

int WsClient::send(int opcode, const std::string& data) {
  return conn_ ? mg_websocket_client_write(conn_, opcode, data.data(), data.size()) : -1;
}

std::vector<std::string> WsClient::messages() const {
  std::lock_guard lk(mutex_);
  return messages_;
}

// Counts the messages since the connection was made, not since this call, so it returns at once
// when enough have already arrived.
bool WsClient::wait_messages(size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, deadline, [&] { return messages_.size() >= count; });
}

bool WsClient::wait_closed(std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, deadline, [&] { return closed_; });
}

bool WsClient::closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}

// Must be called without mutex_ held, because on_close needs it while this waits. Clearing conn_
// makes a second call, such as the destructor's, do nothing, and makes send return -1.
void WsClient::close() {
  if (!conn_) return;
  // A closing frame first: the server's answer ends the client's reader at
  // once, which mg_close_connection waits for (else up to its poll step).
  if (!closed()) {
    mg_websocket_client_write(conn_, 8, "", 0);
    wait_closed(std::chrono::seconds(2));
  }
  mg_close_connection(conn_);
  conn_ = nullptr;
}

int WsClient::on_data(mg_connection*, int bits, char* data, size_t len, void* self) {
  auto* c = static_cast<WsClient*>(self);
  // The low four bits are the frame's opcode: 0x81, a final text frame, gives 1 and is kept. Other
  // frames are dropped but still wake the waiters, which test their condition again. Returning 1
  // keeps the connection open.
  if ((bits & 0x0F) == 1) {
    std::lock_guard lk(c->mutex_);
    c->messages_.emplace_back(data, len);
  }
  c->changed_.notify_all();
  return 1;
}

void WsClient::on_close(const mg_connection*, void* self) {
  auto* c = static_cast<WsClient*>(self);
  {
    std::lock_guard lk(c->mutex_);
    c->closed_ = true;
  }
  c->changed_.notify_all();
}

RawWs::~RawWs() { vanish(); }

void RawWs::vanish() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The socket stays open whatever the server answered, so a test reads reply.status to learn
// whether the upgrade was accepted. A failed connection leaves fd at -1.
RawWs raw_ws_open(int port, const std::vector<std::string>& headers, const std::string& upgrade) {
  RawWs ws;
  ws.fd = connect_loopback(port);
  if (ws.fd < 0) return ws;
  std::vector<std::string> all = {"Upgrade: " + upgrade, "Connection: Upgrade",
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
  all.insert(all.end(), headers.begin(), headers.end());
  if (send_all(ws.fd, request_text("/", all))) ws.reply = parse_reply(read_reply(ws.fd, true));
  return ws;
}

void WebServerTest::SetUp() {
  FolderDbTest::SetUp();
  zv::set_wait_scale(0.01);
  folder = account->sync_dir;
  ASSERT_EQ(zv::make_dirs(folder), 0);
}

void WebServerTest::TearDown() {
  // The server thread uses *account, so it has to end before the base fixture goes.
  stop();
  FolderDbTest::TearDown();
}

bool WebServerTest::start(const std::string& listening) {
  // Assigning to a std::thread that is still joinable ends the program, so the finished thread is
  // joined first. If the earlier server is still running, this blocks.
  if (thread_.joinable()) thread_.join();  // an earlier run that ended
  // Clears the port of an earlier run, which the loop below would otherwise take for this one's.
  set_account_setting(account->server, account->login, WS_PORT_SETTING, "");
  {
    std::lock_guard lk(mutex_);
    running_ = true;
  }
  thread_ = std::thread([this, listening] {
    ws(*account, listening.c_str());
    {
      std::lock_guard lk(mutex_);
      running_ = false;
    }
    changed_.notify_all();
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    port = get_endpoint_port(account->server, account->login, WS_PORT_SETTING);
    if (port >= 100) return true;
    {
      std::unique_lock lk(mutex_);
      // Looks for the port about every 10 ms, and gives up at once when ws() returns. After ten
      // seconds it gives up with the thread still running, and stop() then joins it.
      if (changed_.wait_for(lk, std::chrono::milliseconds(10), [this] { return !running_; })) break;
    }
  }
  port = 0;
  return false;
}

// Waits without joining: the thread object stays joinable until stop() or the next start().
bool WebServerTest::ended(std::chrono::milliseconds deadline) {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, deadline, [this] { return !running_; });
}

void WebServerTest::stop() {
  if (!thread_.joinable()) return;
  ws_signal_stop();
  thread_.join();
}

}  // namespace zvtest
