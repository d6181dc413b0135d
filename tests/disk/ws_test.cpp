// The local web server against real HTTP clients: the request gate, files
// of the folder, the route table, the stop with its secret, and the port
// walk with what it publishes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "ipc.h"
#include "main.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/web_client.h"
#include "ws.h"

namespace {

using zvtest::contains;
using zvtest::HttpReply;

// Starts the server on a folder with a plain file, a script and two folders named zvd6. Their
// files say "hidden", so a test can tell from the body whether one was served.
struct WebGate : zvtest::WebServerTest {
  void SetUp() override {
    WebServerTest::SetUp();
    ASSERT_TRUE(zvtest::write_file(folder + "/t.txt", "hello"));
    ASSERT_TRUE(zvtest::write_file(folder + "/zvd6/x.txt", "hidden"));
    ASSERT_TRUE(zvtest::write_file(folder + "/a/zvd6/x.txt", "hidden"));
    ASSERT_TRUE(zvtest::write_file(folder + "/run.cgi", "#!/bin/sh\necho ran\n"));
    ASSERT_TRUE(start());
  }
  // Built on demand, because the port is known only once the server has started.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port); }
};

// The Host header is right in each case, so the User-Agent alone causes the refusal, and it comes
// before any distinction between a file and a route.
TEST_F(WebGate, UserAgentWithoutTheWordGetsNotFound2) {
  const struct {
    const char* name;
    std::vector<std::string> ua;
  } cases[] = {
      {"none", {}},
      {"lower case", {"User-Agent: zelvan/1.0"}},
      {"browser", {"User-Agent: Mozilla/5.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* target : {"/t.txt", "/zvd6/", "/zvd6/stop/", "/zvd6/db/"}) {
      std::vector<std::string> headers = {host()};
      headers.insert(headers.end(), c.ua.begin(), c.ua.end());
      const HttpReply r = zvtest::http_request(port, target, headers);
      // The (2) sets this reply apart from the ordinary 404, whose text is checked in the route
      // table.
      EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found (2)") << target;
      EXPECT_EQ(r.body, "Error 404: Not Found (2)\nFile not found (2)");
    }
  }
  EXPECT_FALSE(ended(std::chrono::milliseconds(50))) << "no route ran: the stop did not happen";
}

TEST_F(WebGate, HostMustBeLoopbackWithTheBoundPort) {
  const std::string ua = std::string("User-Agent: ") + zvtest::kWebUserAgent;
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + std::to_string(port), 200},
      {"Host: localhost:" + std::to_string(port), 200},
      {"Host: LOCALHOST:" + std::to_string(port), 200},
      {"Host: 127.0.0.1", 200},  // no port named: the name alone decides
      {"Host: evil.example:" + std::to_string(port), 403},
      {"Host: evil.example", 403},
      {"Host: 127.0.0.1:" + std::to_string(port + 1), 403},
      {"Host: 127.0.0.1.evil.example:" + std::to_string(port), 403},
      {"Host: [::1]:" + std::to_string(port), 403},
      {"", 403},  // no Host at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> headers = {ua};
    // The empty entry adds no line, so that request goes out without a Host header.
    if (!c.host.empty()) headers.push_back(c.host);
    EXPECT_EQ(zvtest::http_request(port, "/zvd6/", headers).status, c.status);
  }
}

// Any local user can reach 127.0.0.1: only this user's programs are served.
// Another user's connection is closed as it is taken: no reply at all.
TEST_F(WebGate, AnotherUsersConnectionIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A process that gives up root through setuid cannot take it back, so this happens in a child
  // and the test process keeps its user.
  const int code = zvtest::run_in_child([&] {
    if (setuid(65534) != 0) return 1;
    const HttpReply r = get("/t.txt");
    // Status 0 with an empty body stands for no reply. The exit code is 1 if the user could not be
    // changed and 2 if the server answered.
    return r.status == 0 && r.body.empty() ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  // The server must still serve its own user after having refused the other one.
  EXPECT_EQ(get("/t.txt").status, 200);
}

// Another user's socket on 127.0.0.2 that takes the port of one of this
// user's connections is still another user's; this user's own socket on
// that address is served.
TEST_F(WebGate, ThePeersOwnAddressDecides) {
  // Connects to the server from a chosen loopback address and port, where port 0 lets the system
  // pick one. Returns a descriptor the caller must close, or -1.
  const auto connect_from = [&](uint32_t from_ip, uint16_t from_port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from_ip);
    a.sin_port = htons(from_port);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Also covers a failed socket(): setsockopt on -1 fails without effect, so checking fd here is
    // early enough.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  // Sends one request and returns the three status digits, or an empty string if the connection
  // gave no reply.
  const auto status_of = [&](int fd) {
    const std::string req = "GET /t.txt HTTP/1.0\r\n" + host() + "\r\nUser-Agent: " + zvtest::kWebUserAgent +
                            "\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return std::string();
    char buf[64] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    // "HTTP/1.1 " takes nine characters, so the digits begin at offset 9 and the reply must be
    // longer than twelve.
    return n > 12 ? std::string(buf + 9, 3) : std::string();
  };
  const int own = connect_from(0x7F000002, 0);
  ASSERT_GE(own, 0);
  EXPECT_EQ(status_of(own), "200");
  close(own);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A connection of this user, held open: its port is known to every user.
  const int held = connect_from(0x7F000001, 0);
  ASSERT_GE(held, 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The child binds this same port on 127.0.0.2. Looking up the owner by port alone would find the
  // held connection of this user and serve the stranger.
  const uint16_t taken = ntohs(mine.sin_port);
  const int code = zvtest::run_in_child([&] {
    if (setuid(65534) != 0) return 1;
    const int fd = connect_from(0x7F000002, taken);
    // A connection that could not be made has its own code, so it does not pass for a refusal by
    // the server.
    if (fd < 0) return 3;
    const std::string status = status_of(fd);
    close(fd);
    return status.empty() ? 0 : 2;  // closed without a reply
  });
  // Closed only after the child has finished, since the case needs both connections to exist at
  // the same time.
  close(held);
  EXPECT_EQ(code, 0);
}

TEST_F(WebGate, ServesTheFolderWithoutListingScriptsOrZvd6Paths) {
  HttpReply r = get("/t.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  // No cross-origin reads for a page that asks.
  r = get("/t.txt", {"Origin: http://evil.example"});
  EXPECT_EQ(r.status, 200);
  // The file is still sent, but without this header a browser does not let a page of another
  // origin read it.
  EXPECT_EQ(r.header("access-control-allow-origin"), "");
  // A script is a file like any other, never run.
  r = get("/run.cgi");
  EXPECT_EQ(r.status, 200);
  // The source text itself comes back; had the script been run, the body would hold just its
  // output.
  EXPECT_EQ(r.body, "#!/bin/sh\necho ran\n");
  EXPECT_EQ(get("/").status, 403) << "no directory listing";
  EXPECT_EQ(get("/a/").status, 403);
  // A folder named zvd6 is never served; a route path answers instead.
  EXPECT_EQ(get("/a/zvd6/x.txt").status, 404);
  // %7A is the letter z, so the name must be compared after the path is decoded.
  EXPECT_EQ(get("/a/%7Avd6/x.txt").status, 404);
  // folder/zvd6/x.txt exists on disk, yet the index page answers, as the route prefix wins over
  // the file.
  r = get("/zvd6/x.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "<a href=\"/zvd6/db/\">")) << r.body;
  EXPECT_FALSE(contains(r.body, "hidden"));
  // A backslash is a name byte here, never a separator.
  EXPECT_EQ(get("/a%5Czvd6%5Cx.txt").status, 404);
}

// An unknown name below the prefix falls back to the index, while TIMEOUT, which the index lists,
// gives a 404. The tables are empty because this fixture stores no records.
TEST_F(WebGate, RouteTable) {
  const struct {
    const char* target;
    int status;
    const char* has;
  } cases[] = {
      {"/zvd6/", 200, "<a href=\"/zvd6/TIMEOUT/\">/zvd6/TIMEOUT/</a><br/>\n<a href=\"/zvd6/\">/zvd6/</a><br/>\n"},
      {"/zvd6/foo", 200, "<a href=\"/zvd6/dbns/\">"},
      {"/zvd6/TIMEOUT/", 404, "File not found"},
      {"/zvd6/db/", 200, "<table></table>"},
      {"/zvd6/dbns/", 200, "<table></table>"},
      {"/zvd6/dbid/x", 200, "<font color=\"red\">Not found</font>"},
      {"/zvd6/preview/Docs/notes.txt", 200, "/Docs/notes.txt"},
      {"/zvd6/stop/", 403, "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.body, c.has)) << r.body;
  }
  const HttpReply text = get("/zvd6/preview/Docs/notes.txt");
  // "/Docs/notes.txt" is 5 + 10 = 15 bytes long. No such file is made here, so the path itself is
  // the body.
  EXPECT_EQ(text.header("content-length"), "15");
  EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
  const HttpReply index = get("/zvd6/");
  EXPECT_EQ(index.status_line, "HTTP/1.0 200 OK");
  EXPECT_TRUE(contains(index.body, "<title>Fendo/24.0.27.91</title>"));
  // A new route prefix in the index adds a line and changes this count.
  EXPECT_EQ(std::count(index.body.begin(), index.body.end(), '\n'), 9) << "two head lines, seven prefixes";
}

// Tries the stop without a secret and with near misses, then with the right one, and starts again
// to compare the two secrets.
TEST_F(WebGate, StopNeedsTheSecretOfThisStart) {
  const std::string secret = get_account_setting(account->server, account->login, WS_SECRET_SETTING);
  ASSERT_EQ(secret.size(), 64u);
  // One character less, one more, and the right length with other content: the comparison must
  // cover the whole value, not a common beginning.
  for (const std::string& wrong : {std::string(), std::string("0"), secret.substr(1), secret + "0",
                                   std::string(64, 'a')}) {
    SCOPED_TRACE(wrong);
    std::vector<std::string> extra;
    if (!wrong.empty()) extra.push_back(std::string(WS_STOP_SECRET_HEADER) + ": " + wrong);
    EXPECT_EQ(get("/zvd6/stop/", extra).status, 403);
  }
  // Waits a moment before deciding, as a stop set off by one of the requests above might take
  // effect late.
  EXPECT_FALSE(ended(std::chrono::milliseconds(50)));
  EXPECT_EQ(get("/t.txt").status, 200);

  const HttpReply r = get("/zvd6/stop/", {std::string(WS_STOP_SECRET_HEADER) + ": " + secret});
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // The client gets its full, empty reply although the request ends the server.
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(ended());
  EXPECT_FALSE(ws_is_running());
  EXPECT_EQ(get("/t.txt").status, 0) << "nothing listens any more";
  // The next start makes another secret.
  ASSERT_TRUE(start());
  EXPECT_NE(get_account_setting(account->server, account->login, WS_SECRET_SETTING), secret);
}

// Goes through Shutdown() instead of a hand-made request, so the program must find the secret and
// send it by itself.
TEST_F(WebGate, ShutdownStopsItThroughTheRoute) {
  const std::string secret = get_account_setting(account->server, account->login, WS_SECRET_SETTING);
  // An empty secret would make the search of the log below meaningless.
  ASSERT_FALSE(secret.empty());
  const std::string out = zvtest::captured_stdout([&] { EXPECT_EQ(Shutdown(*account, env), 0); });
  EXPECT_TRUE(contains(out, "WS stopped by HTTP-command")) << out;
  EXPECT_FALSE(contains(out, secret)) << "the secret is never logged";
  EXPECT_TRUE(contains(out, "OK, size=0 (...)")) << out;
  EXPECT_TRUE(ended());
  // Shutdown affects state outside the fixture, so both flags are put back to 0 for the tests that
  // run after this one.
  set_shutting_down(0);
  set_sync_paused(0);
}

// Consecutive TCP ports, held by bound sockets (nothing listens).
struct HeldPorts {
  // Owned by this object and closed in the destructor, so the ports stay taken as long as it
  // lives.
  std::vector<int> fds;
  // Stays 0 if no free run was found; the tests check this before using it.
  int base = 0;
  // Looks for count + 1 free ports in a row and keeps the first count, so the port right after
  // them was free a moment ago.
  explicit HeldPorts(int count) {
    std::random_device rd;
    // The upper end stays below 32768, where Linux by default begins to hand out ports for
    // outgoing connections.
    std::uniform_int_distribution<int> pick(12000, 30000);
    for (int attempt = 0; attempt < 200 && base == 0; ++attempt) {
      const int b = pick(rd);
      // Skips a run that would touch the range. With a count of 3, starts from 20098 to 20799 are
      // passed over, as 20098 + 3 is already above 20100.
      if (b + count > 20100 && b < 20800) continue;  // the programs' own UDP ranges
      for (int i = 0; i < count + 1; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(b + i));
        // Binding without listening is enough to make another bind to the same address and port
        // fail.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          close(fd);
          break;
        }
        fds.push_back(fd);
      }
      // One more than asked was free: it is let go for the server.
      if (static_cast<int>(fds.size()) == count + 1) {
        base = b;
        close(fds.back());
        fds.pop_back();
      } else {
        // An incomplete run is given up as a whole, so the next attempt begins with an empty list
        // and a new random start.
        for (int fd : fds) close(fd);
        fds.clear();
      }
    }
  }
  ~HeldPorts() {
    for (int fd : fds) close(fd);
  }
};

// Starts no server in SetUp, so a test can choose the listening address and take ports beforehand.
struct WebPorts : zvtest::WebServerTest {};

TEST_F(WebPorts, TakenPortsAreWalkedAndTheBoundOnePublished) {
  HeldPorts held(3);
  ASSERT_NE(held.base, 0);
  std::string out = zvtest::captured_stdout([&] { ASSERT_TRUE(start("127.0.0.1:" + std::to_string(held.base))); });
  // The three ports from base on are taken, so the walk must end on the fourth, base + 3.
  const int want = held.base + 3;
  EXPECT_EQ(port, want);
  EXPECT_EQ(get_http_port(), want);
  // The port setting is published along with the process id of its owner, which here is the test
  // itself.
  EXPECT_EQ(get_endpoint_pid(account->server, account->login, WS_PORT_SETTING), getpid());
  EXPECT_TRUE(app.wait_text("[p.example] fendo_http_port " + std::to_string(want) + " bob"));
  EXPECT_FALSE(contains(out, "Cant't bind")) << "a taken port is no error";
  EXPECT_TRUE(contains(out, "bound to port=" + std::to_string(want) + ", is_ssl=0")) << out;
  EXPECT_EQ(get("/zvd6/").status, 200);
}

// Both ports are announced and both answer, but a single value is kept as the port, and the second
// entry sets it last.
TEST_F(WebPorts, TwoEntriesAreBothPublishedAndTheLastIsThePort) {
  const int a = zvtest::unused_port(), b = zvtest::unused_port();
  ASSERT_TRUE(start("127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b)));
  EXPECT_TRUE(app.wait_text("[p.example] fendo_http_port " + std::to_string(a) + " bob"));
  EXPECT_TRUE(app.wait_text("[p.example] fendo_http_port " + std::to_string(b) + " bob"));
  EXPECT_EQ(get_http_port(), b);
  EXPECT_EQ(zvtest::http_get(a, "/zvd6/").status, 200);
  EXPECT_EQ(zvtest::http_get(b, "/zvd6/").status, 200);
}

TEST_F(WebPorts, NothingStartsOrIsPublishedWhenNoPortBindsOrTheAddressIsNotLoopback) {
  // Takes as many ports as the walk may try. The one after them is left free, so a walk one step
  // too long would start the server and fail the test.
  HeldPorts all(WS_PORT_WALK);
  ASSERT_NE(all.base, 0);
  for (const std::string& listening : {"127.0.0.1:" + std::to_string(all.base), std::string("0.0.0.0:0"),
                                       std::string("192.168.1.1:8080"), std::string("8443s"),
                                       std::string("[::1]:0"), std::string("")}) {
    SCOPED_TRACE(listening);
    std::string out = zvtest::captured_stdout([&] { EXPECT_FALSE(start(listening)); });
    EXPECT_TRUE(contains(out, "Failed to start web-server")) << out;
    // A failed start must also report its end, or whoever waits for the server would wait in vain.
    EXPECT_TRUE(ended());
    stop();
    EXPECT_FALSE(ws_is_running());
    EXPECT_EQ(get_account_setting(account->server, account->login, WS_PORT_SETTING), "");
  }
  // Checked once after the loop, so it covers the failed starts together.
  EXPECT_FALSE(app.wait_count(1, std::chrono::milliseconds(100))) << "no fendo_http_port notice";
}

// The bind failure is logged with the system's own error: here no socket
// can be made at all (no descriptor left).
TEST_F(WebPorts, TheBindFailureNamesTheRealError) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string out = zvtest::captured_stdout([&] {
    // The lowest free descriptor becomes the limit: the next socket fails.
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If 0 to 8 are open, probe was 9, and a
    // limit of 9 leaves no number for the next socket.
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool started = start("127.0.0.1:0");
    // Restored before anything is checked, as later code needs descriptors again. The hard limit
    // was not lowered, so raising the soft one takes no privilege.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(started);
  });
  // EMFILE must come through from the failed socket call; a general message or a later errno would
  // hide the cause.
  EXPECT_TRUE(contains(out, "cannot bind to 127.0.0.1:0: " + std::to_string(EMFILE) + " (" + strerror(EMFILE) + ")"))
      << out;
  EXPECT_TRUE(contains(out, "Failed to start web-server")) << out;
}

}  // namespace
