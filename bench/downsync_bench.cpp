// Down-sync: a drive of N small files and one large file, from the portal
// emulator on loopback into an empty folder by the Fendo daemon (pull,
// down-sync, downloads), against the same tree copied by `rclone copy` from
// `rclone serve http` (the per-file floor of HTTP here) and from
// `rclone serve webdav` (whose client paces its calls), all on loopback, in
// turns, in the same run.
//
//   downsync_bench [--files N] [--file-size BYTES] [--big-mib M] [--per-folder F] [--rounds R] [--idle-s S]
//                  [--webdav 0|1] [--connections C]
//
// Defaults: 2,000 files of 4 KiB in folders of 100, one 100 MiB file, three
// rounds (medians of an odd count). Fendo's time runs from its start to the
// moment the whole tree is in the folder (every file at its size, no
// temporary file left), split into the fixed waits before its first
// download and the transfer time after it; its peak memory is the process's
// high-water resident size and its CPU time the process's user and system
// time at that moment and once it has settled: the full scan after the
// first pull has ended and its log has been still for 3 s (the daemon has
// walked the changes its downloads made). The harness follows Fendo's
// standard error (never rotated) by offset, and looks at the folder only
// once the log has counted as many downloads as there are files. Each Fendo
// round has a fresh home, so each one downloads the whole drive. After the
// last round, Fendo's CPU over S seconds of idle (default 120) from there
// is measured before it is stopped.
// The rclone reference from `rclone serve http` runs twice per round: with
// its default four transfers at once and with one (`--transfers 1`), as
// Fendo's down-sync places one file after another. rclone's CPU time is
// its client's (its process's user and system time: the per-file cost of
// HTTP, file creation and writing on this machine); the server's CPU is
// printed apart, and so is the client's peak resident memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "config.h"
#include "credentials.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A log this long without a new line: the daemon has nothing left to do.
constexpr double kQuietS = 3;
constexpr double kSettleMaxS = 600;

// The files in place at their size; `done` when that is all of them and no
// temporary ".part" file is left.
size_t files_in_place(const std::string& dest, const std::vector<std::pair<std::string, uint64_t>>& files,
                      bool* done) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& [rel, size] : files)
    if (fs::file_size(dest + "/" + rel, ec) == size && !ec) ++n;
  bool part = false;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".part") part = true;
  *done = n == files.size() && !part && !ec;
  return n;
}

// Reads a growing log from where it stopped last, counting a marker.
class LogFollower {
 public:
  LogFollower(std::string path, std::string marker) : path_(std::move(path)), marker_(std::move(marker)) {}
  ~LogFollower() {
    if (fd_ >= 0) close(fd_);
  }
  // Reads what was added; the markers seen so far.
  size_t poll() {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return count_;
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      tail_.append(buf, static_cast<size_t>(n));
      size_t pos = 0;
      while ((pos = tail_.find(marker_, pos)) != std::string::npos) {
        ++count_;
        pos += marker_.size();
      }
      // Keeps only what may start a marker cut by the end of the read.
      if (tail_.size() >= marker_.size()) tail_.erase(0, tail_.size() - (marker_.size() - 1));
    }
    return count_;
  }

 private:
  std::string path_, marker_, tail_;
  int fd_ = -1;
  size_t count_ = 0;
};

size_t status_kib(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

struct FendoRound {
  double seconds = -1;
  double waits = 0;  // from the start to the first download
  double cpu = 0;
  size_t peak_kib = 0;
  double settle = 0;     // from the tree in place to the end of the full scan and a still log
  double cpu_settled = 0;
  double idle_cpu = -1;  // share of one core while idle, when measured
};

FendoRound run_fendo(zvtest::PortalEmu& emu, const std::string& seed,
                     const std::vector<std::pair<std::string, uint64_t>>& files, int idle_s, int connections) {
  FendoRound r;
  zvtest::TempHome home;  // fresh settings and account: the whole drive is downloaded
  zvtest::emu_account(emu, "demo", "demo");
  if (connections > 0) RG_Set("download_connections", std::to_string(connections));
  const std::string dest = home.path("Drive");
  fs::create_directories(dest);
  const double start = bench::now_s();
  zvtest::FendoProcess fendo({emu.server(), "demo", "demo", "syncd", dest}, home.path("run"));
  if (!fendo.started()) return r;
  LogFollower downloads(home.path("run/fendo.err"), "] Download result=0 ");
  LogFollower first(home.path("run/fendo.err"), "] DOWNLOAD: ");
  // Given up after a minute without a new download logged.
  size_t last_count = 0;
  double last_progress = start;
  while (bench::now_s() - last_progress < 60) {
    if (r.waits == 0 && first.poll() > 0) r.waits = bench::now_s() - start;
    const size_t count = downloads.poll();
    if (count >= files.size()) {
      bool done = false;
      files_in_place(dest, files, &done);
      if (done) {
        r.seconds = bench::now_s() - start;
        r.cpu = bench::cpu_s(fendo.pid());
        r.peak_kib = status_kib(fendo.pid(), "VmHWM:");
        break;
      }
    }
    if (count != last_count) {
      last_count = count;
      last_progress = bench::now_s();
    }
    if (!fendo.running()) break;  // ended by itself
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (r.seconds >= 0) {
    // Done: the full scan that follows the first pull has ended (it logs
    // nothing while it finds every item known) and the daemon has walked
    // the changes its own downloads made in the folder (its log stays
    // still for a few seconds).
    const double settle_start = bench::now_s();
    LogFollower scan_done(home.path("run/fendo.err"), "] DONE (");
    while (scan_done.poll() == 0 && bench::now_s() - settle_start < kSettleMaxS && fendo.running())
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bench::wait_log_still(home.path("run/fendo.err"), kQuietS, kSettleMaxS);
    r.settle = bench::now_s() - settle_start;
    r.cpu_settled = bench::cpu_s(fendo.pid());
  }
  if (r.seconds >= 0 && idle_s > 0) {
    const double c0 = bench::cpu_s(fendo.pid()), t0 = bench::now_s();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    r.idle_cpu = (bench::cpu_s(fendo.pid()) - c0) / (bench::now_s() - t0);
  }
  fendo.stop(SIGTERM);
  fendo.wait_exit(std::chrono::seconds(120));
  if (r.seconds >= 0) {
    const std::string diff = zvtest::tree_diff(zvtest::local_tree(seed), zvtest::local_tree(dest));
    if (!diff.empty()) {
      fprintf(stderr, "Fendo: the folder differs from the drive:\n%s", diff.c_str());
      r.seconds = -1;
    }
  } else {
    fprintf(stderr, "Fendo did not complete the tree; its log: %s\n", home.path("run/fendo.err").c_str());
  }
  return r;
}

struct RcloneRound {
  bench::RunStats client;
  double server_cpu = 0;
};

RcloneRound run_rclone(const bench::RcloneServer& server, const std::string& kind, const std::string& dest,
                       const std::vector<std::string>& extra = {}) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  RcloneRound r;
  const double server0 = bench::cpu_s(server.pid());
  r.client = bench::rclone_run_stats(":" + kind + ":", dest, kind, server.port(), extra);
  r.server_cpu = bench::cpu_s(server.pid()) - server0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  zvtest::TempHome base;
  const std::string seed = base.path("seed");
  std::vector<std::pair<std::string, uint64_t>> files;
  if (int code = bench::start(argc, argv, "down-sync", o, seed, files)) return code;
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"demo:demo"}).with_seed(seed));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return 1;
  }
  bench::RcloneServer http(seed, zvtest::unused_port(), true, "http");
  bench::RcloneServer webdav(seed, zvtest::unused_port(), true, "webdav");
  if (!http.ready() || !webdav.ready()) {
    fprintf(stderr, "rclone serve did not start\n");
    return 1;
  }

  std::vector<double> fendo_s, waits_s, cpu, cpu_settled, http_s, http_cpu, http_server, one_s, one_cpu, one_server,
      webdav_s;
  size_t peak = 0;
  double idle = -1, rclone_peak = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    const FendoRound f = run_fendo(emu, seed, files, round == o.rounds ? o.idle_s : 0, o.connections);
    const RcloneRound h = run_rclone(http, "http", base.path("rclone_dest"));
    const RcloneRound one = run_rclone(http, "http", base.path("rclone_dest"), {"--transfers", "1"});
    // The WebDAV client paces its calls: at 20,000 files and more it takes
    // minutes a round and says little; --webdav 0 leaves it out.
    const double w = o.webdav ? run_rclone(webdav, "webdav", base.path("rclone_dest")).client.seconds : 0;
    printf("round %d: Fendo %.2f s (waits %.2f s, transfers %.2f s, CPU %.2f s, peak resident %.1f MiB; "
           "settled %.1f s later, CPU %.2f s by then), rclone http %.2f s (client CPU %.2f s, peak %.1f MiB; "
           "server CPU %.2f s), rclone http --transfers 1 %.2f s (client CPU %.2f s, server CPU %.2f s), "
           "rclone webdav %.2f s\n",
           round, f.seconds, f.waits, f.seconds - f.waits, f.cpu, static_cast<double>(f.peak_kib) / 1024.0,
           f.settle, f.cpu_settled, h.client.seconds, h.client.cpu, h.client.peak_mib, h.server_cpu,
           one.client.seconds, one.client.cpu, one.server_cpu, w);
    fflush(stdout);
    if (f.seconds < 0 || h.client.seconds < 0 || one.client.seconds < 0 || w < 0) return 1;
    fendo_s.push_back(f.seconds);
    waits_s.push_back(f.waits);
    cpu.push_back(f.cpu);
    cpu_settled.push_back(f.cpu_settled);
    http_s.push_back(h.client.seconds);
    http_cpu.push_back(h.client.cpu);
    http_server.push_back(h.server_cpu);
    one_s.push_back(one.client.seconds);
    one_cpu.push_back(one.client.cpu);
    one_server.push_back(one.server_cpu);
    webdav_s.push_back(w);
    peak = std::max(peak, f.peak_kib);
    rclone_peak = std::max({rclone_peak, h.client.peak_mib, one.client.peak_mib});
    if (f.idle_cpu >= 0) idle = f.idle_cpu;
  }
  using bench::median;
  const double fm = median(fendo_s), wm = median(waits_s), hm = median(http_s), om = median(one_s),
               dm = median(webdav_s);
  const double transfers = fm - wm;
  const double n = static_cast<double>(files.size());
  printf("median: Fendo %.2f s (fixed waits %.2f s, transfers %.2f s), rclone http %.2f s, rclone http "
         "--transfers 1 %.2f s, rclone webdav %.2f s\n",
         fm, wm, transfers, hm, om, dm);
  printf("ratio to rclone http: %.2fx whole, %.2fx transfers only; to rclone http --transfers 1: %.2fx whole, "
         "%.2fx transfers only",
         fm / hm, transfers / hm, fm / om, transfers / om);
  if (o.webdav) printf("; to rclone webdav: %.2fx", fm / dm);
  printf("\n");
  const double total_mib = (static_cast<double>(o.files * o.file_size) + static_cast<double>(o.big_mib << 20)) / 1048576.0;
  printf("Fendo: %.0f files/s over the transfers, %.1f MiB/s, CPU %.2f s at the tree in place, %.2f s once "
         "settled (%.2f ms per file), peak resident %.1f MiB\n",
         n / transfers, total_mib / transfers, median(cpu), median(cpu_settled), median(cpu_settled) * 1000.0 / n,
         static_cast<double>(peak) / 1024.0);
  printf("rclone from serve http: client CPU %.2f s (%.2f ms per file), its server %.2f s (%.2f ms per file); "
         "with --transfers 1: client %.2f s (%.2f ms per file), server %.2f s; client peak resident %.1f MiB\n",
         median(http_cpu), median(http_cpu) * 1000.0 / n, median(http_server), median(http_server) * 1000.0 / n,
         median(one_cpu), median(one_cpu) * 1000.0 / n, median(one_server), rclone_peak);
  if (idle >= 0)
    printf("Fendo idle after converging (full scan ended, log still %.0f s): %.2f %% of one core over %d s\n", kQuietS,
           idle * 100.0, o.idle_s);
  return 0;
}
