// Convergence after kill -9: a drive of N small files in ten folders; in
// each trial the portal renames, moves, changes (sometimes keeping the
// original time), deletes and adds items while the Fendo daemon pulls, and
// the daemon is killed (SIGKILL) at a random moment. The portal changes a
// little more while it is down; started again, the daemon must end with
// the portal's drive, every path and byte, and stay there after one more
// pull.
//
//   kill_converge [--trials T] [--files N] [--seed S]
//
// Defaults: 30 trials, 300 files. Prints one line per trial (changes made,
// when the kill came, seconds to converge) and "T passed, F failed"; the
// exit code is 1 when a trial did not converge within 90 s (its differences
// and the run's log folder are printed). The waits of the daemon are scaled
// down (ZV_WAIT_SCALE=0.01) as in the end-to-end tests.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "ipc.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "support/udp_recorder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int trials = 30;
  size_t files = 300;
  uint64_t seed = 1;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class Run {
 public:
  Run(const Options& o) : o_(o), rng_(o.seed) {}

  bool setup() {
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    const std::string seed = home_.path("seed");
    for (size_t i = 0; i < o_.files; ++i)
      zvtest::write_file(seed + "/dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt",
                         content(i));
    emu_ = std::make_unique<zvtest::PortalEmu>(zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(seed));
    if (!emu_->ok()) {
      std::fprintf(stderr, "emulator: %s\n", emu_->error().c_str());
      return false;
    }
    zvtest::emu_account(*emu_, "ann", "pw");
    if (!app_.ok()) return false;
    app_.become_desktop_app();
    fs::create_directories(folder_);
    start();
    return converge(std::chrono::seconds(120)).empty();
  }

  // One trial; true when the folder converged.
  bool trial(int t) {
    std::uniform_int_distribution<int> kill_ms(50, 2500), changes_n(4, 14), pause_ms(0, 300);
    const int n = changes_n(rng_);
    const int kill_after = kill_ms(rng_);
    const auto begin = Clock::now();
    bool killed = false;
    int made = 0;
    for (; made < n; ++made) {
      change(t, made);
      pull();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng_)));
      if (!killed && seconds_since(begin) * 1000 >= kill_after) {
        fendo_->stop(SIGKILL);
        fendo_->wait_exit();
        killed = true;
      }
    }
    if (!killed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after / 4));
      fendo_->stop(SIGKILL);
      fendo_->wait_exit();
    }
    for (int k = 0; k < 2; ++k) change(t, n + k);  // while it is down
    const auto restart = Clock::now();
    start();
    pull();
    std::string diff = converge(std::chrono::seconds(90));
    const double took = seconds_since(restart);
    if (diff.empty()) {
      pull();  // one more pass changes nothing
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      diff = zvtest::tree_diff(zvtest::portal_tree(*emu_), zvtest::local_tree(folder_));
    }
    std::printf("trial %2d: %2d changes, killed after %4d ms, converged in %5.2f s%s\n", t + 1, n + 2, kill_after,
                took, diff.empty() ? "" : " -- FAILED");
    if (!diff.empty()) std::printf("%s(log: %s)\n", diff.c_str(), home_.path("run" + std::to_string(runs_)).c_str());
    std::fflush(stdout);
    return diff.empty();
  }

  void finish() {
    if (fendo_) {
      fendo_->stop(SIGTERM);
      fendo_->wait_exit();
    }
  }

 private:
  std::string content(size_t i) { return "content of file " + std::to_string(i) + "\n"; }

  void start() {
    fendo_ = std::make_unique<zvtest::FendoProcess>(
        std::vector<std::string>{emu_->server(), "ann", "pw", "syncd", folder_},
        home_.path("run" + std::to_string(++runs_)));
  }

  void pull() {
    for (int i = 0; i < 500; ++i) {
      const int port = get_endpoint_port(emu_->server(), "ann", FENDO_PULL_IPC);
      if (port >= 100 && get_endpoint_pid(emu_->server(), "ann", FENDO_PULL_IPC) == fendo_->pid()) {
        app_.send_to(port, "pull 1");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string converge(std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      const std::string diff = zvtest::tree_diff(zvtest::portal_tree(*emu_), zvtest::local_tree(folder_));
      if (diff.empty() || Clock::now() > end) return diff;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // One change of the portal's drive, of a kind drawn at random.
  void change(int t, int k) {
    std::vector<std::string> files, folders;
    for (const auto& item : emu_->tree()) {
      const std::string path = item.value("path", "");
      (item.value("isDirectory", false) ? folders : files).push_back(path);
    }
    if (files.empty() || folders.empty()) return;
    const std::string tag = std::to_string(t) + "_" + std::to_string(k);
    auto pick = [this](const std::vector<std::string>& v) {
      return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
    };
    const std::string file = pick(files);
    const std::string folder = pick(folders);
    const std::string renamed = fs::path(file).parent_path().string() + "/r" + tag + ".txt";
    const uint64_t ots = std::stoull(emu_->item(file).value("originalTimestamp", "0"));
    switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
      case 0:  // rename in place
        emu_->rename(file, renamed);
        break;
      case 1:  // move to another folder
        emu_->rename(file, folder + "/m" + tag + ".txt");
        break;
      case 2:  // new content, new time
        emu_->put(file, "changed in trial " + tag + "\n");
        break;
      case 3:  // new content at the same original time, then a rename
        emu_->put(file, "same time, other bytes " + tag + "\n", "", ots);
        emu_->rename(file, renamed);
        break;
      case 4:  // a rename, then new content at the same time
        emu_->rename(file, renamed);
        emu_->put(renamed, "renamed, then changed " + tag + "\n", "", ots);
        break;
      case 5:  // a folder renamed
        if (folder.find('/', 1) == std::string::npos) emu_->rename(folder, folder + "_f" + tag);
        break;
      case 6:
        emu_->remove(file);
        break;
      default:
        emu_->put(folder + "/n" + tag + ".txt", "new in trial " + tag + "\n");
        break;
    }
  }

  Options o_;
  std::mt19937_64 rng_;
  zvtest::TempHome home_;
  std::string folder_ = home_.path("Drive");
  std::unique_ptr<zvtest::PortalEmu> emu_;
  zvtest::UdpRecorder app_;
  std::unique_ptr<zvtest::FendoProcess> fendo_;
  int runs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--trials") o.trials = std::atoi(argv[i + 1]);
    else if (key == "--files") o.files = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--seed") o.seed = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: kill_converge [--trials T] [--files N] [--seed S]\n");
      return 2;
    }
  }
  Run run(o);
  if (!run.setup()) {
    std::fprintf(stderr, "the first sync did not converge\n");
    return 1;
  }
  int passed = 0;
  for (int t = 0; t < o.trials; ++t) passed += run.trial(t) ? 1 : 0;
  run.finish();
  std::printf("kill_converge: %d passed, %d failed\n", passed, o.trials - passed);
  return passed == o.trials ? 0 : 1;
}
