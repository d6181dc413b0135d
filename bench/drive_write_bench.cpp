// Writes through the on-demand drive: `cp -r` of a tree of N small files
// and one large file into the mounted drive (`Fendo ... mount`, FUSE, the
// close-time uploads), timed until the portal emulator holds every file at
// its size, against the same tree copied by `rclone copy` to `rclone serve
// webdav` on loopback. The two run in turns, in the same run; each drive
// round starts from an empty drive and ends with a check of every byte.
// Then, on the same mount, files are written one by one (open, write,
// close) to time what a program meets: each close() (the upload runs
// before it returns), and the time from the close() call until the portal
// holds the file at its size; for 50 files of the small size and one of
// the large.
//
//   drive_write_bench [--files N] [--file-size BYTES] [--big-mib M] [--rounds R]
//
// Defaults: 2,000 files of 4 KiB in folders of 100 and one 100 MiB file,
// three rounds. Needs FUSE.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_tree.h"
#include "encoding.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/mounts.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace fs = std::filesystem;

namespace {

// Whether the emulator's drive holds every file at its size (below /tree).
bool portal_has(zvtest::PortalEmu& emu, const std::vector<std::pair<std::string, uint64_t>>& files) {
  std::map<std::string, uint64_t> sizes;
  for (const auto& item : emu.tree())
    if (!item.value("isDirectory", false)) sizes[item.value("path", "")] = item.value("size", uint64_t{0});
  for (const auto& [rel, size] : files) {
    const auto it = sizes.find("/tree/" + rel);
    if (it == sizes.end() || it->second != size) return false;
  }
  return true;
}

// The size the portal lists for a file, -1 while it has none.
int64_t portal_size(zvtest::PortalEmu& emu, const std::string& path) {
  const zvtest::HttpReply r = emu.get("/_emu/item?path=" + url_encode(path));
  if (r.status != 200) return -1;
  const nlohmann::json j = r.json();
  const auto size = j.find("size");
  if (size == j.end()) return -1;
  if (size->is_number_unsigned()) return static_cast<int64_t>(size->get<uint64_t>());
  if (size->is_string()) return std::strtoll(size->get<std::string>().c_str(), nullptr, 10);
  return -1;
}

// One file written through the drive: seconds of its writes, of its
// close(), and from the close() call until the portal holds it.
struct CloseTime {
  double write = -1, close = -1, held = -1;
};

CloseTime write_one(zvtest::PortalEmu& emu, const std::string& point, const std::string& rel,
                    const std::string& bytes) {
  CloseTime t;
  const int fd = open((point + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return t;
  const double t0 = bench::now_s();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 1 << 20));
    if (n <= 0) {
      close(fd);
      return t;
    }
    at += static_cast<size_t>(n);
  }
  const double t1 = bench::now_s();
  if (close(fd) != 0) return t;
  const double t2 = bench::now_s();
  while (portal_size(emu, rel) != static_cast<int64_t>(bytes.size())) {
    if (bench::now_s() - t1 > 600) return t;
    usleep(2000);
  }
  t.write = t1 - t0;
  t.close = t2 - t1;
  t.held = bench::now_s() - t1;
  return t;
}

struct DriveRound {
  double seconds = -1;  // cp -r until the portal holds the tree
  std::vector<double> small_close, small_held;
  CloseTime big;
};

// The close() times of kCloseFiles small files and one large one.
constexpr int kCloseFiles = 50;

bool close_times(zvtest::PortalEmu& emu, const std::string& point, size_t file_size, size_t big_mib, DriveRound& r) {
  if (mkdir((point + "/closes").c_str(), 0755) != 0) return false;
  for (int i = 0; i < kCloseFiles; ++i) {
    const CloseTime t = write_one(emu, point, "/closes/c" + std::to_string(i) + ".bin",
                                  zvtest::random_bytes(file_size, 1000 + static_cast<uint64_t>(i)));
    if (t.held < 0) return false;
    r.small_close.push_back(t.close);
    r.small_held.push_back(t.held);
  }
  if (big_mib > 0) {
    r.big = write_one(emu, point, "/closes/big.bin", zvtest::random_bytes(big_mib << 20, 999));
    if (r.big.held < 0) return false;
  }
  return true;
}

// Seconds from the start of `cp -r` until the portal holds the tree, and
// the close() times; seconds -1 on a failure.
DriveRound run_drive(const std::string& seed, const std::vector<std::pair<std::string, uint64_t>>& files,
                     size_t file_size, size_t big_mib) {
  DriveRound round;
  zvtest::TempHome home;
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"ann:pw"}));
  if (!emu.ok()) return round;
  zvtest::emu_account(emu, "ann", "pw");
  const std::string point = home.path("mnt");
  fs::create_directories(point);
  zvtest::FendoProcess fendo({emu.server(), "ann", "pw", "mount", point}, home.path("run"));
  if (!zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) {
    fprintf(stderr, "the drive did not mount:\n%s\n", fendo.err().c_str());
    return round;
  }
  const double start = bench::now_s();
  if (zvtest::run_program({"cp", "-r", seed, point + "/tree"}) != 0) return round;
  const double copied = bench::now_s() - start;
  while (!portal_has(emu, files)) {
    if (bench::now_s() - start > 1800) return round;
    usleep(100000);
  }
  const double took = bench::now_s() - start;
  printf("  drive: cp -r returned after %.2f s, the portal held all after %.2f s\n", copied, took);
  if (!close_times(emu, point, file_size, big_mib, round)) {
    fprintf(stderr, "a file written through the drive did not reach the portal\n");
    return round;
  }
  fendo.stop(SIGTERM);
  fendo.wait_exit();
  zvtest::Tree want;
  for (const auto& [path, entry] : zvtest::local_tree(seed)) want["/tree" + path] = entry;
  want["/tree"] = zvtest::TreeEntry{zvtest::TreeEntry::kFolder, ""};
  zvtest::Tree have = zvtest::portal_tree(emu);
  for (auto it = have.begin(); it != have.end();)
    it = it->first.rfind("/closes", 0) == 0 ? have.erase(it) : std::next(it);
  const std::string diff = zvtest::tree_diff(want, have);
  if (!diff.empty()) {
    fprintf(stderr, "the portal differs from the tree:\n%s", diff.c_str());
    return round;
  }
  round.seconds = took;
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  zvtest::TempHome base;
  const std::string seed = base.path("seed");
  std::vector<std::pair<std::string, uint64_t>> files;
  if (int code = bench::start(argc, argv, "cp -r into the drive", o, seed, files)) return code;
  if (!zvtest::fuse_usable()) {
    fprintf(stderr, "%s\n", zvtest::NO_FUSE);
    return 0;
  }
  std::vector<double> drive_s, rclone_s, small_close, small_held, big_close, big_held, big_write;
  for (int round = 1; round <= o.rounds; ++round) {
    const DriveRound d = run_drive(seed, files, o.file_size, o.big_mib);
    const double r = bench::rclone_copy(seed, base.path("rclone_dest"));
    printf("round %d: drive %.2f s, rclone %.2f s; close() of a %zu-byte file %.1f ms (median), held by the "
           "portal %.1f ms after the close() call; %zu MiB: written in %.2f s, close() %.2f s, held %.2f s after it\n",
           round, d.seconds, r, o.file_size, bench::median(d.small_close) * 1000.0,
           bench::median(d.small_held) * 1000.0, o.big_mib, d.big.write, d.big.close, d.big.held);
    fflush(stdout);
    if (d.seconds < 0 || r < 0) return 1;
    drive_s.push_back(d.seconds);
    rclone_s.push_back(r);
    small_close.insert(small_close.end(), d.small_close.begin(), d.small_close.end());
    small_held.insert(small_held.end(), d.small_held.begin(), d.small_held.end());
    big_write.push_back(d.big.write);
    big_close.push_back(d.big.close);
    big_held.push_back(d.big.held);
  }
  using bench::median;
  const double dm = median(drive_s), rm = median(rclone_s);
  printf("median: drive %.2f s, rclone %.2f s, ratio %.2fx\n", dm, rm, dm / rm);
  printf("close() of a %zu-byte file: %.1f ms (median of %zu), the portal holds it %.1f ms after the close() call\n",
         o.file_size, median(small_close) * 1000.0, small_close.size(), median(small_held) * 1000.0);
  if (o.big_mib > 0)
    printf("a %zu MiB file: written in %.2f s, close() %.2f s, the portal holds it %.2f s after the close() call\n",
           o.big_mib, median(big_write), median(big_close), median(big_held));
  return 0;
}
