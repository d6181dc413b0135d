// Convergence after kill -9, with both sides changing: a drive of N small
// files in ten folders; in each trial the portal renames, moves, changes
// (sometimes keeping the original time), deletes and adds items, and at the
// same time the folder gets new files, edits (two of the same size within
// one second among them), renames, moves and deletes, while the Fendo
// daemon pulls and carries them; the daemon is killed (SIGKILL) at a
// random moment. Both sides change a little more while it is down; started
// again, the daemon must end with the folder and the portal's drive equal,
// every path and byte, and stay so after one more pull.
//
// Nothing written may be lost: every content either side writes is unique
// and tracked by its MD5 until the side that wrote it replaces or deletes
// it; at the end each tracked content must be found in the folder (a
// conflict copy counts), on the portal or in the trash.
//
//   kill_converge [--trials T] [--files N] [--seed S] [--portal-only]
//
// Defaults: 30 trials, 300 files, both sides. Prints one line per trial
// (changes made, when the kill came, seconds to converge, contents lost)
// and "T of T converged, L contents lost"; the exit code is 1 when a trial
// did not converge within 90 s or anything was lost (its differences and
// the run's log folder are printed). The waits of the daemon are scaled
// down (ZV_WAIT_SCALE=0.01) as in the end-to-end tests.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "ipc.h"
#include "md5.h"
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
  bool local = true;  // the folder changes too
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Hashes of every file below a folder (links and the rest left out).
void hashes_below(const std::string& root, std::set<std::string>* out) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out->insert(md5_hex(read_all(it->path().string())));
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class Run {
 public:
  Run(const Options& o) : o_(o), rng_(o.seed) {}

  bool setup() {
    setenv("ZV_WAIT_SCALE", "0.01", 1);
    const std::string seed = home_.path("seed");
    for (size_t i = 0; i < o_.files; ++i) {
      zvtest::write_file(seed + "/dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt",
                         content(i));
      live_[md5_hex(content(i))] = "seeded " + std::to_string(i);
    }
    emu_ = std::make_unique<zvtest::PortalEmu>(zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(seed));
    if (!emu_->ok()) {
      std::fprintf(stderr, "emulator: %s\n", emu_->error().c_str());
      return false;
    }
    zvtest::emu_account(*emu_, "ann", "pw");
    // Conflict copies carry the user's name and go up like any file (a copy
    // named by the login would stay local by the name rules).
    write_account_str(emu_->server(), "ann", "/.userInfo", R"({"name":"Ann"})");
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
      if (o_.local && std::uniform_int_distribution<int>(0, 1)(rng_) == 0)
        local_change(t, made);
      else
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
    if (o_.local)
      for (int k = 0; k < 2; ++k) local_change(t, n + 2 + k);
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
    // Each content lost counts once, in the trial that lost it.
    std::vector<std::string> lost;
    for (const std::string& what : lost_contents())
      if (lost_seen_.insert(what).second) lost.push_back(what);
    lost_ += lost.size();
    converged_ += diff.empty() ? 1 : 0;
    std::printf("trial %2d: %2d changes, killed after %4d ms, converged in %5.2f s, %zu lost%s\n", t + 1,
                n + (o_.local ? 4 : 2), kill_after, took, lost.size(), diff.empty() && lost.empty() ? "" : " -- FAILED");
    for (const std::string& what : lost) std::printf("  lost: %s\n", what.c_str());
    if (!diff.empty() || !lost.empty()) {
      std::printf("%s(log: %s)\n", diff.c_str(), home_.path("run" + std::to_string(runs_)).c_str());
    }
    std::fflush(stdout);
    return diff.empty() && lost.empty();
  }

  int converged() const { return converged_; }
  size_t lost() const { return lost_; }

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

  // The tracked contents found neither in the folder, nor on the portal,
  // nor in the trash.
  std::vector<std::string> lost_contents() {
    std::set<std::string> found;
    hashes_below(folder_, &found);
    if (const char* data = std::getenv("XDG_DATA_HOME")) hashes_below(std::string(data) + "/Trash/files", &found);
    for (const auto& item : emu_->tree()) found.insert(item.value("md5", ""));
    std::vector<std::string> out;
    for (const auto& [hash, what] : live_)
      if (!found.count(hash)) out.push_back(what);
    return out;
  }

  // The side that replaces or deletes a content of its own view lets go of it.
  void drop_local(const std::string& full) {
    std::error_code ec;
    if (fs::is_regular_file(full, ec)) live_.erase(md5_hex(read_all(full)));
  }
  void drop_portal(const std::string& path) {
    for (const auto& item : emu_->tree())
      if (item.value("path", "") == path || item.value("path", "").rfind(path + "/", 0) == 0)
        live_.erase(item.value("md5", ""));
  }
  void write_local(const std::string& full, const std::string& text, const std::string& what) {
    drop_local(full);
    std::error_code ec;
    fs::create_directories(fs::path(full).parent_path(), ec);
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
    live_[md5_hex(text)] = what;
  }
  void put_portal(const std::string& path, const std::string& text, const std::string& what, uint64_t ots = 0) {
    drop_portal(path);
    emu_->put(path, text, "", ots);
    live_[md5_hex(text)] = what;
  }

  // One change of the folder, of a kind drawn at random.
  void local_change(int t, int k) {
    std::vector<std::string> files, folders;
    for (const auto& [path, entry] : zvtest::local_tree(folder_)) {
      // Not the daemon's own temporary files.
      if (path.find("/.") != std::string::npos) continue;
      if (entry.kind == zvtest::TreeEntry::kFile) files.push_back(path);
      if (entry.kind == zvtest::TreeEntry::kFolder) folders.push_back(path);
    }
    if (files.empty() || folders.empty()) return;
    const std::string tag = std::to_string(t) + "_" + std::to_string(k);
    auto pick = [this](const std::vector<std::string>& v) {
      return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
    };
    const std::string file = pick(files);
    const std::string folder = pick(folders);
    std::error_code ec;
    switch (std::uniform_int_distribution<int>(0, 5)(rng_)) {
      case 0:  // a new file
        write_local(folder_ + folder + "/local" + tag + ".txt", "made here in trial " + tag + "\n",
                    "made here " + tag);
        break;
      case 1:  // an edit
        write_local(folder_ + file, "edited here in trial " + tag + "\n", "edited here " + tag);
        break;
      case 2: {  // two edits of one size within a second
        write_local(folder_ + file, "edit A " + tag + "\n", "edit A " + tag);
        write_local(folder_ + file, "edit B " + tag + "\n", "edit B " + tag);
        break;
      }
      case 3:  // renamed in its folder
        fs::rename(folder_ + file, folder_ + fs::path(file).parent_path().string() + "/lr" + tag + ".txt", ec);
        break;
      case 4:  // moved to another folder
        fs::rename(folder_ + file, folder_ + folder + "/lm" + tag + ".txt", ec);
        break;
      default:  // deleted
        drop_local(folder_ + file);
        fs::remove(folder_ + file, ec);
        break;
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
        put_portal(file, "changed in trial " + tag + "\n", "changed on the portal " + tag);
        break;
      case 3:  // new content at the same original time, then a rename
        put_portal(file, "same time, other bytes " + tag + "\n", "same time on the portal " + tag, ots);
        emu_->rename(file, renamed);
        break;
      case 4:  // a rename, then new content at the same time
        emu_->rename(file, renamed);
        put_portal(renamed, "renamed, then changed " + tag + "\n", "renamed and changed on the portal " + tag, ots);
        break;
      case 5:  // a folder renamed
        if (folder.find('/', 1) == std::string::npos) emu_->rename(folder, folder + "_f" + tag);
        break;
      case 6:
        drop_portal(file);
        emu_->remove(file);
        break;
      default:
        put_portal(folder + "/n" + tag + ".txt", "new in trial " + tag + "\n", "new on the portal " + tag);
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
  // Contents that must survive, by MD5.
  std::map<std::string, std::string> live_;
  int converged_ = 0;
  size_t lost_ = 0;
  std::set<std::string> lost_seen_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--portal-only") {
      o.local = false;
      --i;
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (key == "--trials" && value) o.trials = std::atoi(value);
    else if (key == "--files" && value) o.files = std::strtoull(value, nullptr, 10);
    else if (key == "--seed" && value) o.seed = std::strtoull(value, nullptr, 10);
    else {
      std::fprintf(stderr, "usage: kill_converge [--trials T] [--files N] [--seed S] [--portal-only]\n");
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
  std::printf("kill_converge: %d of %d converged, %zu contents lost\n", run.converged(), o.trials, run.lost());
  return passed == o.trials ? 0 : 1;
}
