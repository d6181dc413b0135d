// WebSocket connections over a real server and CivetWeb's client: the join
// message to everyone, the reply to each text, the table's bound, clients
// that vanish, and a stop with connections open.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/web_client.h"
#include "vfs_copies.h"
#include "ws.h"
#include "ws_internal.h"

namespace {

using zvtest::contains;
using zvtest::WsClient;

// Runs the server with a drive hook that counts the retries asked for, so a test can tell which
// frames triggered one.
struct WebSockets : zvtest::WebServerTest {
  // Atomic, because the hook may run on a server thread while the test thread polls the value.
  std::atomic<int> retries{0};

  void SetUp() override {
    WebServerTest::SetUp();
    // The hook is set before the server starts, so the first text received already finds it.
    vfs_drive_hooks hooks;
    hooks.retry_postponed = [this] { ++retries; };
    vfs_set_drive(hooks);
    ASSERT_TRUE(start());
  }
  void TearDown() override {
    WebServerTest::TearDown();
    // The hook captures this fixture, so it must not stay registered once the test object is gone.
    // It is cleared after the base TearDown has run.
    vfs_clear_drive();
  }
  // The retry runs after the reply went out.
  bool wait_retries(int n) {
    // Polls for up to 1000 * 5 ms, about five seconds. The final comparison is for equality, so a
    // count already past n fails too.
    for (int i = 0; i < 1000 && retries < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return retries == n;
  }
  std::unique_ptr<WsClient> connect(const std::string& ua = zvtest::kWebUserAgent, const std::string& origin = "") {
    return std::make_unique<WsClient>(port, "/", ua, origin);
  }
  // With exceptions off, bad JSON yields a discarded value, which the caller can test with
  // is_discarded().
  static nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }
};

// Follows the message counts on two connections: a join raises the count on both, a reply on the
// sender's alone.
TEST_F(WebSockets, JoinGoesToEveryoneAndTheReplyToTheSender) {
  auto first = connect();
  ASSERT_TRUE(first->connected()) << first->error();
  ASSERT_TRUE(first->wait_messages(1));
  // The field order and the User-Agent's quotes as backquotes.
  EXPECT_EQ(first->messages()[0],
            "{\"action\":\"ws_joined\",\"status\":\"success\",\"login\":\"bob\",\"portal\":\"p.example\",\"dir\":\"" +
                folder + "\",\"is_elastic\":false,\"ua\":\"Zelvan.Test/1.0 (`quoted`)\"}");

  auto second = connect("Zelvan second");
  ASSERT_TRUE(second->connected()) << second->error();
  // The first client now has its own join and the second's; waiting on both sides keeps the checks
  // below from racing the delivery.
  ASSERT_TRUE(first->wait_messages(2));
  ASSERT_TRUE(second->wait_messages(1));
  EXPECT_EQ(parse(first->messages()[1])["ua"], "Zelvan second");
  EXPECT_EQ(second->messages().size(), 1u) << "the second hears only its own join";

  // Frame type 1 is a WebSocket text and 2 a binary frame. The reply has a host field that the
  // join lacks, and no ua.
  ASSERT_GT(second->send(1, "whatever"), 0);
  ASSERT_TRUE(second->wait_messages(2));
  EXPECT_EQ(second->messages()[1], "{\"action\":\"ws_reply\",\"status\":\"success\",\"login\":\"bob\",\"portal\":"
                                   "\"p.example\",\"host\":\"p.example\",\"dir\":\"" +
                                       folder + "\",\"is_elastic\":false}");
  EXPECT_TRUE(wait_retries(1));
  // An empty text is a message too.
  ASSERT_GE(first->send(1, ""), 0);
  // Third for this client: its own join, the second's join, then this reply at index 2.
  ASSERT_TRUE(first->wait_messages(3));
  EXPECT_EQ(parse(first->messages()[2])["action"], "ws_reply");
  EXPECT_TRUE(wait_retries(2));
  // Still its own join and its own reply, so the first client's reply was not sent to everyone.
  EXPECT_EQ(second->messages().size(), 2u) << "a reply goes to its sender only";
}

// The binary frame goes first on the same connection, so the reply to the text shows that the
// binary was passed over without closing anything.
TEST_F(WebSockets, OtherFramesGetNoReplyAndKeepTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c->connected());
  ASSERT_TRUE(c->wait_messages(1));
  ASSERT_GT(c->send(2, "binary"), 0);
  ASSERT_GT(c->send(1, "text"), 0);
  ASSERT_TRUE(c->wait_messages(2));
  EXPECT_EQ(c->messages().size(), 2u);
  EXPECT_EQ(parse(c->messages()[1])["action"], "ws_reply");
  EXPECT_TRUE(wait_retries(1)) << "only the text asked for the retry";
}

TEST_F(WebSockets, DriveModeTellsTheMountPoint) {
  // The account changes while the server is already running: the join message must take its values
  // at the moment of joining, not at the start.
  account->mode = 1;
  account->mount_point = home.path("Drive");
  auto c = connect();
  ASSERT_TRUE(c->wait_messages(1));
  const nlohmann::json j = parse(c->messages()[0]);
  EXPECT_EQ(j["dir"], account->mount_point);
  EXPECT_EQ(j["is_elastic"], true);
}

// Calls the two message builders directly, without a connection. The login would end the string
// and the object early if it were pasted in unescaped.
TEST_F(WebSockets, MessagesAreJsonWhateverTheTexts) {
  account->login = "bob\"}\\";
  const nlohmann::json j = parse(ws_join_message(*account, "Zelvan \\ \"x\"\n"));
  // Must be fatal, since the lookups below need a real JSON object.
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["login"], "bob\"}\\");
  // Double quotes become backquotes, while the backslash and the line break survive through JSON
  // escaping.
  EXPECT_EQ(j["ua"], "Zelvan \\ `x`\n");
  EXPECT_FALSE(parse(ws_reply_message(*account)).is_discarded());
}

TEST_F(WebSockets, UpgradeRefusedWithoutTheWordOrFromAForeignOrigin) {
  EXPECT_FALSE(connect("")->connected());
  // The word is matched with its case, so the lower-case form is refused like an empty header.
  EXPECT_FALSE(connect("zelvan")->connected());
  // The third entry begins with the loopback address but is another host, so comparing a prefix
  // would let it in. Browsers send "null" for opaque origins.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1.evil.example", "file://"}) {
    SCOPED_TRACE(origin);
    auto c = connect(zvtest::kWebUserAgent, origin);
    EXPECT_FALSE(c->connected());
    // The client class tells only that it did not connect; the raw handshake shows the status,
    // 403.
    const zvtest::RawWs raw = zvtest::raw_ws_open(port, {"Host: 127.0.0.1:" + std::to_string(port),
                                                         std::string("User-Agent: ") + zvtest::kWebUserAgent,
                                                         std::string("Origin: ") + origin});
    EXPECT_EQ(raw.reply.status, 403);
  }
  // The server upgrades whatever else the header names: checked the same.
  for (const char* upgrade : {"foo, websocket", "WebSocketX", "h2c, WEBSOCKET"}) {
    SCOPED_TRACE(upgrade);
    // The foreign origin is kept while the Upgrade value varies, so the refusal must not hinge on
    // that header being exactly "websocket".
    const zvtest::RawWs raw = zvtest::raw_ws_open(port,
                                                  {"Host: 127.0.0.1:" + std::to_string(port),
                                                   std::string("User-Agent: ") + zvtest::kWebUserAgent,
                                                   "Origin: http://evil.example"},
                                                  upgrade);
    EXPECT_EQ(raw.reply.status, 403);
  }
  // A loopback origin may use any port and either http or https. Here [::1] is accepted, unlike in
  // the Host header.
  for (const char* origin : {"http://127.0.0.1:1234", "http://localhost", "https://[::1]:8443"}) {
    SCOPED_TRACE(origin);
    auto c = connect(zvtest::kWebUserAgent, origin);
    EXPECT_TRUE(c->connected()) << c->error();
  }
}

TEST_F(WebSockets, AVanishedClientIsDroppedAndTheOthersGoOn) {
  auto stays = connect();
  ASSERT_TRUE(stays->wait_messages(1));
  {
    zvtest::RawWs gone = zvtest::raw_ws_open(port, {"Host: 127.0.0.1:" + std::to_string(port),
                                                    std::string("User-Agent: ") + zvtest::kWebUserAgent});
    ASSERT_EQ(gone.reply.status, 101);
    // The join seen by the other client proves that the raw connection was listed before it
    // vanishes.
    ASSERT_TRUE(stays->wait_messages(2));
    gone.vanish();
  }
  // Its slot comes back: a new client joins, the one that stayed hears it.
  auto next = connect();
  ASSERT_TRUE(next->wait_messages(1));
  // Third message: its own join, the vanished client's and the new one's. The reply to the text
  // below is the fourth.
  ASSERT_TRUE(stays->wait_messages(3));
  ASSERT_GT(stays->send(1, "x"), 0);
  ASSERT_TRUE(stays->wait_messages(4));
}

TEST_F(WebSockets, TheTableIsBoundedAndRequestsAndTheStopStillGetThrough) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < WS_MAX_SOCKETS; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Its own join says it is listed: the next one's join reaches it.
    ASSERT_TRUE(clients.back()->wait_messages(1)) << i;
  }
  // The first client hears its own join and that of each later one, which adds up to the table
  // size.
  ASSERT_TRUE(clients.front()->wait_messages(WS_MAX_SOCKETS));
  auto extra = connect();
  EXPECT_FALSE(extra->connected());
  const zvtest::RawWs raw = zvtest::raw_ws_open(port, {"Host: 127.0.0.1:" + std::to_string(port),
                                                       std::string("User-Agent: ") + zvtest::kWebUserAgent});
  // A full table gives 503, apart from the 403 of a refused origin.
  EXPECT_EQ(raw.reply.status, 503);
  // Plain requests still find a worker, several at once.
  std::vector<std::thread> gets;
  std::atomic<int> ok{0};
  // Twice as many requests as HTTP workers, so open sockets that used up those workers would make
  // some of them fail.
  for (int i = 0; i < 2 * WS_HTTP_WORKERS; ++i)
    gets.emplace_back([&] { ok += get("/zvd6/").status == 200; });
  for (auto& t : gets) t.join();
  EXPECT_EQ(ok, 2 * WS_HTTP_WORKERS);

  // A closed one frees its slot.
  clients.back()->close();
  clients.pop_back();
  std::unique_ptr<WsClient> again;
  // The server may notice the close a little later, so a refusal is tried again every 10 ms, up to
  // 1000 times.
  for (int i = 0; i < 1000 && !(again && again->connected()); ++i) {
    again = connect();
    if (!again->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(again && again->connected());

  // The stop ends the server with every connection open.
  const std::string secret = get_account_setting(account->server, account->login, WS_SECRET_SETTING);
  EXPECT_EQ(get("/zvd6/stop/", {std::string(WS_STOP_SECRET_HEADER) + ": " + secret}).status, 200);
  EXPECT_TRUE(ended());
  for (auto& c : clients) EXPECT_TRUE(c->wait_closed()) << "the server closed it";
}

// Joins, sends and disconnects overlap on purpose, so the table changes while messages are being
// sent to its members.
TEST_F(WebSockets, ManyClientsJoiningAndLeavingAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> joined{0};
  for (int t = 0; t < WS_MAX_SOCKETS; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        WsClient c(port);
        // Not every round has to succeed: a slot may still be held by a client that has just left,
        // so the check below asks for more than 0.
        if (c.connected() && c.wait_messages(1)) ++joined;
        if (c.connected()) c.send(1, "hi");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(joined, 0);
  // Everything is let go: a full table can be opened again.
  std::vector<std::unique_ptr<WsClient>> clients;
  // The clients are kept, so the whole table must be open at once. A slot that was never given
  // back leaves the list short after 1000 tries.
  for (int i = 0; i < WS_MAX_SOCKETS; ++i) {
    for (int tries = 0; tries < 1000; ++tries) {
      auto c = connect();
      if (c->connected()) {
        clients.push_back(std::move(c));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(clients.size(), static_cast<size_t>(WS_MAX_SOCKETS));
}

}  // namespace
