// RPC round trips: the file manager asks the status letter of each file it
// shows, one datagram each. A client sends "file_sync_status <path>" for
// random paths of a files database of N records and waits for each reply;
// the reference is a bare UDP echo on the same loopback in the same run.
// Both run with `extra` more UDP sockets open on the machine, since every
// datagram's sender is looked up in the kernel's socket table.
//
//   rpc_bench [--records N] [--requests R] [--extra-sockets S]
//
// The endpoint's log goes to a file in the temporary home.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "file_info_db.h"
#include "ipc.h"
#include "main_rpc.h"
#include "platform/paths.h"
#include "platform/udp_peer.h"
#include "platform/udp_socket.h"
#include "sdb.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string record_path(size_t i) { return "/dir" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt"; }

void put(db_env* db, const std::string& path, size_t n) {
  const std::string id = "st1|2|n" + std::to_string(n);
  binn_handle h = FI_Create(5000, 4000, 10, 0, 0, 0, 0, 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, id.c_str(), "e",
                            "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "id=1", 0);
  const std::string part = binn_bytes(h.get());
  db_put2(db, DB_FILES, path, FI_MakeState(&part, &part), id.c_str(), 0, 0, "bench");
  db_put2(db, DB_IDS, id, path, "", 0, 0, "bench");
}

// Sends each request and waits for its reply; requests per second.
double round_trips(int port, const std::vector<std::string>& requests, size_t* answered) {
  int fd = 0;
  zv::udp_open(&fd);
  zv::udp_bind_loopback(fd, 0);
  zv::udp_set_recv_timeout(fd, 2000);
  std::vector<char> buf(70000);
  *answered = 0;
  const auto t = Clock::now();
  for (const std::string& r : requests) {
    if (zv::udp_send_loopback(fd, r.data(), r.size(), port) != 0) break;
    size_t got = 0;
    zv::UdpAddr from;
    if (zv::udp_recv(fd, buf.data(), buf.size(), &got, &from) != 0) break;
    ++*answered;
  }
  const double s = seconds_since(t);
  zv::udp_close(fd);
  return static_cast<double>(*answered) / s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 10000, requests = 20000, extra = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--records")) records = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--requests")) requests = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--extra-sockets")) extra = std::strtoul(argv[i + 1], nullptr, 10);
  }
  zvtest::TempHome home;
  const std::string log = home.path("bench.log");
  fflush(stdout);
  const int saved_out = dup(1), saved_err = dup(2);
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(log_fd, 1);
  dup2(log_fd, 2);
  close(log_fd);

  std::vector<int> others;
  for (size_t i = 0; i < extra; ++i) {
    int fd = 0;
    if (zv::udp_open(&fd) == 0 && zv::udp_bind_loopback(fd, 0) == 0) others.push_back(fd);
  }

  auto account = account_new("p.example", "bob", "pw");
  account->sync_dir = home.path("sync");
  const std::string file = account_path("p.example", "bob", "/files.mdb");
  zv::make_dirs(file.substr(0, file.rfind('/')));
  db_env* db = db_open(file, account.get(), "bench");
  db_begin_transaction(db);
  for (size_t i = 0; i < records; ++i) put(db, record_path(i), i);
  db_commit_transaction(db);

  std::mt19937 rng(7);
  std::vector<std::string> asks;
  for (size_t i = 0; i < requests; ++i)
    asks.push_back("file_sync_status " + account->sync_dir + record_path(rng() % records));

  // The reference: a bare echo.
  int echo = 0;
  zv::udp_open(&echo);
  zv::udp_bind_loopback(echo, 0);
  zv::udp_set_recv_timeout(echo, 500);
  const int echo_port = zv::udp_local_port(echo);
  std::atomic<bool> echo_run{true};
  std::thread echo_thread([&] {
    std::vector<char> buf(70000);
    while (echo_run) {
      size_t got = 0;
      zv::UdpAddr from;
      if (zv::udp_recv(echo, buf.data(), buf.size(), &got, &from) == 0) zv::udp_send(echo, buf.data(), got, from);
    }
  });
  size_t echo_answered = 0;
  const double echo_rate = round_trips(echo_port, asks, &echo_answered);
  echo_run = false;
  echo_thread.join();
  zv::udp_close(echo);

  // The owner lookup alone, both ways.
  int probe_fd = 0;
  zv::udp_open(&probe_fd);
  zv::udp_bind_loopback(probe_fd, 0);
  const zv::UdpAddr probe{zv::LOOPBACK_IP, static_cast<uint16_t>(zv::udp_local_port(probe_fd))};
  const zv::UdpAddr self{zv::LOOPBACK_IP, 1};
  double lookup_us[2] = {};
  for (bool tables : {false, true}) {
    zv::udp_peer_tables_only(tables);
    const size_t lookups = tables ? 200 : 20000;
    const auto t = Clock::now();
    for (size_t i = 0; i < lookups; ++i)
      if (!zv::udp_sender_is_own_user(probe, self)) return 2;
    lookup_us[tables] = seconds_since(t) * 1e6 / static_cast<double>(lookups);
  }
  zv::udp_peer_tables_only(false);
  zv::udp_close(probe_fd);

  task_record record;
  record.context = account.get();
  std::thread server([&] { IpcServer(&record); });
  int port = 0;
  for (int i = 0; i < 1000 && !(port >= 100 && ipc_server_running()); ++i) {
    port = get_endpoint_port(account->server, account->login, FENDO_RPC);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t rpc_answered = 0;
  const double rpc_rate = round_trips(port, asks, &rpc_answered);
  int fd = 0;
  zv::udp_open(&fd);
  zv::udp_send_loopback(fd, "stop", 4, port);
  server.join();
  zv::udp_close(fd);
  db_env_close();
  for (int o : others) zv::udp_close(o);

  fflush(stdout);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  printf("records %zu, requests %zu, other UDP sockets open %zu\n", records, requests, others.size());
  printf("bare UDP echo:          %8.0f round trips/s (%zu answered)\n", echo_rate, echo_answered);
  printf("file_sync_status (RPC): %8.0f round trips/s (%zu answered)\n", rpc_rate, rpc_answered);
  printf("sender owner lookup:    %8.1f us each (socket diagnostics), %.1f us (socket tables)\n", lookup_us[0],
         lookup_us[1]);
  printf("ratio echo/RPC: %.1fx\n", rpc_rate > 0 ? echo_rate / rpc_rate : 0.0);
  return rpc_answered == requests ? 0 : 1;
}
