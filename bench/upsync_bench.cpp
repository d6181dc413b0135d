// Up-sync: N small files and one large file made in the synchronised folder
// while the Fendo daemon runs, carried to the portal emulator on loopback
// (watcher, up-sync, uploads), against two references on loopback, in
// turns, in the same run: a sequential loop of WebDAV requests on one
// kept-alive connection to `rclone serve webdav` (a MKCOL per folder and a
// PUT per file: the floor of one connection), and `rclone copy` of the same
// tree to `rclone serve webdav` (whose client paces its calls). rclone's
// figures are its client's; its server's CPU is printed apart.
//
//   upsync_bench [--files N] [--file-size BYTES] [--big-mib M] [--rounds R] [--idle-s S] [--webdav 0|1]
//                [--connections C]
//
// Defaults: 2,000 files of 4 KiB in folders of 100, one 100 MiB file, three
// rounds (medians of an odd count). Each Fendo round has a fresh emulator
// and home: the daemon starts on an empty drive, and once its up-sync runs
// the tree is copied into the folder. Fendo's time runs from the start of
// that copy to the moment the portal lists every file at its size; its CPU
// time is the process's user and system time then, less what it had used
// before the copy. The portal's drive is then compared with the tree, every
// path and byte. After the last round, once Fendo's log has been still for
// 3 s (it has also taken in the portal's listing of what it sent), its CPU
// over S seconds of idle (default 60) is measured before it is stopped.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "credentials.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace fs = std::filesystem;

namespace {

// Given up after this long without a new file on the portal.
constexpr double kStallS = 120;
// A log this long without a new line: the daemon is idle.
constexpr double kQuietS = 3;

// Files the portal lists at their size.
size_t files_on_portal(zvtest::PortalEmu& emu, const std::map<std::string, uint64_t>& want) {
  size_t n = 0;
  for (const auto& e : emu.tree("demo")) {
    if (e.value("isDirectory", false)) continue;
    const auto it = want.find(e.value("path", ""));
    if (it != want.end() && e.value("size", uint64_t{0}) == it->second) ++n;
  }
  return n;
}

struct FendoRound {
  double seconds = -1;
  double cpu = 0;
  double idle_cpu = -1;  // share of one core while idle, when measured
  double settle = 0;     // from the portal's last file to a still log
};

FendoRound run_fendo(const std::string& tree, const std::vector<std::pair<std::string, uint64_t>>& files,
                     int idle_s, int connections) {
  FendoRound r;
  zvtest::TempHome home;
  if (connections > 0) RG_Set("upload_connections", std::to_string(connections));
  fs::create_directories(home.path("empty"));
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"demo:demo"}).with_seed(home.path("empty")));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return r;
  }
  zvtest::emu_account(emu, "demo", "demo");
  const std::string dest = home.path("Drive");
  fs::create_directories(dest);
  zvtest::FendoProcess fendo({emu.server(), "demo", "demo", "syncd", dest}, home.path("run"));
  if (!fendo.started() || !fendo.wait_output("Starting sync_up loop", std::chrono::seconds(60))) {
    fprintf(stderr, "Fendo's up-sync did not start; its log: %s\n", home.path("run").c_str());
    return r;
  }
  std::map<std::string, uint64_t> want;
  for (const auto& [rel, size] : files) want["/" + rel] = size;

  const double cpu0 = bench::cpu_s(fendo.pid());
  const double start = bench::now_s();
  std::error_code ec;
  fs::copy(tree, dest, fs::copy_options::recursive, ec);
  if (ec) {
    fprintf(stderr, "copy into the folder: %s\n", ec.message().c_str());
    return r;
  }
  size_t last = 0;
  double last_progress = bench::now_s();
  while (bench::now_s() - last_progress < kStallS && fendo.running()) {
    const size_t n = files_on_portal(emu, want);
    if (n == want.size()) {
      r.seconds = bench::now_s() - start;
      r.cpu = bench::cpu_s(fendo.pid()) - cpu0;
      break;
    }
    if (n != last) {
      last = n;
      last_progress = bench::now_s();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (r.seconds >= 0 && idle_s > 0) {
    // Converged: the daemon has also taken in the portal's listing of what
    // it sent (its log stays still for a few seconds).
    r.settle = bench::wait_log_still(home.path("run/fendo.out"), kQuietS, kStallS);
    const double c0 = bench::cpu_s(fendo.pid()), t0 = bench::now_s();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    r.idle_cpu = (bench::cpu_s(fendo.pid()) - c0) / (bench::now_s() - t0);
  }
  fendo.stop(SIGTERM);
  fendo.wait_exit(std::chrono::seconds(120));
  if (r.seconds >= 0) {
    const std::string diff = zvtest::tree_diff(zvtest::local_tree(tree), zvtest::portal_tree(emu, "demo"));
    if (!diff.empty()) {
      fprintf(stderr, "Fendo: the portal differs from the folder:\n%s", diff.c_str());
      r.seconds = -1;
    }
  } else {
    fprintf(stderr, "Fendo did not carry the tree up (%zu of %zu files); its log: %s\n", last, want.size(),
            home.path("run").c_str());
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  zvtest::TempHome base;
  const std::string tree = base.path("tree");
  std::vector<std::pair<std::string, uint64_t>> files;
  if (int code = bench::start(argc, argv, "up-sync", o, tree, files)) return code;

  std::vector<double> fendo_s, cpu, webdav_s, webdav_cpu, webdav_server, put_s, put_cpu, put_server;
  double idle = -1, settle = 0, webdav_peak = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    const FendoRound f = run_fendo(tree, files, round == o.rounds ? o.idle_s : 0, o.connections);
    bench::RunStats wc;
    double ws = 0, ps = 0;
    // --webdav 0 leaves the slow reference out (its figures print as 0).
    const double w = o.webdav ? bench::rclone_copy(tree, base.path("webdav_dest"), &wc, &ws) : 0;
    const bench::RunStats p = bench::put_loop(tree, files, base.path("put_dest"), &ps);
    printf("round %d: Fendo %.2f s (CPU %.2f s), PUT loop %.2f s (CPU %.2f s, server %.2f s), rclone webdav %.2f s "
           "(client CPU %.2f s, peak %.1f MiB; server CPU %.2f s)\n",
           round, f.seconds, f.cpu, p.seconds, p.cpu, ps, w, wc.cpu, wc.peak_mib, ws);
    fflush(stdout);
    if (f.seconds < 0 || w < 0 || p.seconds < 0) return 1;
    fendo_s.push_back(f.seconds);
    cpu.push_back(f.cpu);
    webdav_s.push_back(w);
    webdav_cpu.push_back(wc.cpu);
    webdav_server.push_back(ws);
    webdav_peak = std::max(webdav_peak, wc.peak_mib);
    put_s.push_back(p.seconds);
    put_cpu.push_back(p.cpu);
    put_server.push_back(ps);
    if (f.idle_cpu >= 0) {
      idle = f.idle_cpu;
      settle = f.settle;
    }
  }
  using bench::median;
  const double fm = median(fendo_s), wm = median(webdav_s), pm = median(put_s);
  printf("median: Fendo %.2f s, PUT loop on one connection %.2f s, rclone webdav %.2f s\n", fm, pm, wm);
  if (o.webdav)
    printf("ratio: %.2fx the PUT loop, %.2fx rclone copy to WebDAV\n", fm / pm, fm / wm);
  else
    printf("ratio: %.2fx the PUT loop\n", fm / pm);
  const double total_mib =
      (static_cast<double>(o.files * o.file_size) + static_cast<double>(o.big_mib << 20)) / 1048576.0;
  printf("Fendo: %.0f files/s, %.1f MiB/s, CPU %.2f s (%.2f ms per file)\n",
         static_cast<double>(files.size()) / fm, total_mib / fm, median(cpu),
         median(cpu) * 1000.0 / static_cast<double>(files.size()));
  printf("PUT loop: CPU %.2f s (%.2f ms per file), its server %.2f s\n", median(put_cpu),
         median(put_cpu) * 1000.0 / static_cast<double>(files.size()), median(put_server));
  printf("rclone copy to WebDAV: client CPU %.2f s (%.2f ms per file), peak %.1f MiB; its server %.2f s\n",
         median(webdav_cpu), median(webdav_cpu) * 1000.0 / static_cast<double>(files.size()), webdav_peak,
         median(webdav_server));
  if (idle >= 0)
    printf("Fendo idle after converging (its log still %.0f s, %.1f s after the last file): %.2f %% of one core over %d s\n",
           kQuietS, settle, idle * 100.0, o.idle_s);
  return 0;
}
