// zv_portal: command line, server start and orderly stop.
//
//   zv_portal [--listen 127.0.0.1:PORT] [--tls CERT KEY] [--state DIR]
//             [--seed DIR] [--user LOGIN:PASSWORD]... [--page-size N]
//             [--api-level N] [--verbose]
//
// The first line on standard output is "listening on PORT"; nothing else
// goes there. SIGTERM or SIGINT stops the server.
#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "portal.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert, key;
  std::string state, seed;
  std::vector<std::pair<std::string, std::string>> users;
  size_t page_size = 500;
  int api_level = 920;
  bool verbose = false;
};

const char* const kUsage =
    "usage: zv_portal [--listen 127.0.0.1:PORT] [--tls CERT KEY] [--state DIR] [--seed DIR]\n"
    "                 [--user LOGIN:PASSWORD]... [--page-size N] [--api-level N] [--verbose]\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "zv_portal: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// 0 on success, else the exit code.
int parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) { return i + n < argc; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (a == "--listen" && need(1)) {
      std::string v = argv[++i];
      size_t colon = v.rfind(':');
      int64_t port;
      if (colon == std::string::npos || !portal::parse_i64(v.substr(colon + 1), port) || port < 0 || port > 65535)
        return usage_error("--listen wants 127.0.0.1:PORT");
      o.host = v.substr(0, colon);
      o.port = static_cast<int>(port);
      if (o.host != "127.0.0.1") return usage_error("the emulator listens on 127.0.0.1 only");
    } else if (a == "--tls" && need(2)) {
      o.cert = argv[++i];
      o.key = argv[++i];
    } else if (a == "--state" && need(1)) {
      o.state = argv[++i];
    } else if (a == "--seed" && need(1)) {
      o.seed = argv[++i];
    } else if (a == "--user" && need(1)) {
      std::string v = argv[++i];
      size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) return usage_error("--user wants LOGIN:PASSWORD");
      o.users.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    } else if (a == "--page-size" && need(1)) {
      uint64_t n;
      if (!portal::parse_u64(argv[++i], n) || n < 1 || n > 100000) return usage_error("bad --page-size");
      o.page_size = n;
    } else if (a == "--api-level" && need(1)) {
      uint64_t n;
      if (!portal::parse_u64(argv[++i], n) || n > 999999999) return usage_error("bad --api-level");
      o.api_level = static_cast<int>(n);
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      return usage_error("unknown or incomplete argument: " + a);
    }
  }
  if (o.users.empty()) o.users.emplace_back("demo", "demo");
  return 0;
}

// The server's thread pool, telling each thread when a new connection starts.
class ConnectionQueue : public httplib::ThreadPool {
 public:
  using ThreadPool::ThreadPool;
  void enqueue(std::function<void()> fn) override {
    ThreadPool::enqueue([fn = std::move(fn)] {
      portal::begin_connection();
      fn();
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = parse_args(argc, argv, o)) return rc < 0 ? 0 : rc;
  // Snapshot pages build large replies on pool threads: keep the heaps grown
  // instead of giving memory back and faulting it in again for every page.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);

  // Signals go to one thread that stops the server; a dropped client must
  // not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bool temp_state = o.state.empty();
  if (temp_state) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv_portal.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "zv_portal: cannot make a state folder in %s: %s\n", tmpl.c_str(), std::strerror(errno));
      return 1;
    }
    o.state = tmpl;
  }

  auto p = std::make_unique<portal::Portal>();
  std::string err;
  if (p->store.open(o.state, err)) {
    std::fprintf(stderr, "zv_portal: %s\n", err.c_str());
    return 1;
  }
  p->tls = !o.cert.empty();
  p->verbose = o.verbose;
  p->page_size = o.page_size;
  p->api_level = o.api_level;

  std::vector<int64_t> seed_uids;
  for (auto& [login, password] : o.users) {
    portal::User u;
    if (p->store.set_user(login, password, u)) {
      std::fprintf(stderr, "zv_portal: cannot add the user %s\n", login.c_str());
      return 1;
    }
    // A kept state is seeded once: a drive that has items keeps them.
    if (!o.seed.empty() && p->store.drive_empty(u.uid)) seed_uids.push_back(u.uid);
  }
  if (!seed_uids.empty() && p->store.seed(seed_uids, o.seed, err)) {
    std::fprintf(stderr, "zv_portal: seed: %s\n", err.c_str());
    return 1;
  }

  std::unique_ptr<httplib::Server> server;
  if (p->tls) {
    auto tls = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "zv_portal: cannot use the certificate %s with the key %s\n", o.cert.c_str(), o.key.c_str());
      return 1;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // A thread per connection for its keep-alive time: enough of them for
  // several clients with several connections each, and for delayed replies.
  server->new_task_queue = [] { return new ConnectionQueue(64); };
  server->set_keep_alive_max_count(100000);
  // Replies go out as header and body writes: without this each small reply
  // waits for the client's delayed acknowledgement.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_timeout(5);
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "zv_portal: request failed: %s\n", what.c_str());
    res.status = 500;
    res.set_content("{\"status\":\"error\",\"message\":\"Emulator failure\"}", "application/json");
  });
  if (o.verbose) {
    // Paths only: queries and bodies carry tokens and passwords.
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "zv_portal: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }
  server->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    portal::begin_request();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  portal::install_portal_routes(*server, *p);
  portal::install_control_routes(*server, *p);

  int port = o.port;
  if (port == 0) {
    port = server->bind_to_any_port(o.host);
  } else if (!server->bind_to_port(o.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "zv_portal: cannot listen on %s:%d\n", o.host.c_str(), o.port);
    return 1;
  }
  std::printf("listening on %d\n", port);
  std::fflush(stdout);

  std::atomic<bool> listen_ended{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    portal::request_stop();
    // A stop before the server's loop has started is lost: wait for it.
    while (!server->is_running() && !listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server->stop();
  });
  bool listened = server->listen_after_bind();
  listen_ended = true;
  if (!portal::stop_requested()) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  server.reset();
  p.reset();
  if (temp_state) {
    std::error_code ec;
    std::filesystem::remove_all(o.state, ec);
  }
  return listened || portal::stop_requested() ? 0 : 1;
}
