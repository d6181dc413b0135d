// Writes through the on-demand drive: `cp -r` of a tree of N small files
// and one large file into the mounted drive (`Fendo ... mount`, FUSE, the
// close-time uploads), timed until the portal emulator holds every file at
// its size, against the same tree copied by `rclone copy` to `rclone serve
// webdav` on loopback. The two run in turns, in the same run; each drive
// round starts from an empty drive and ends with a check of every byte.
//
//   drive_write_bench [--files N] [--file-size BYTES] [--big-mib M] [--rounds R]
//
// Defaults: 2,000 files of 4 KiB in folders of 100 and one 100 MiB file,
// three rounds. Needs FUSE.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_tree.h"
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

// Seconds from the start of `cp -r` until the portal holds the tree; -1 on
// a failure.
double run_drive(const std::string& seed, const std::vector<std::pair<std::string, uint64_t>>& files) {
  zvtest::TempHome home;
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"ann:pw"}));
  if (!emu.ok()) return -1;
  zvtest::emu_account(emu, "ann", "pw");
  const std::string point = home.path("mnt");
  fs::create_directories(point);
  zvtest::FendoProcess fendo({emu.server(), "ann", "pw", "mount", point}, home.path("run"));
  if (!zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) {
    fprintf(stderr, "the drive did not mount:\n%s\n", fendo.err().c_str());
    return -1;
  }
  const double start = bench::now_s();
  if (zvtest::run_program({"cp", "-r", seed, point + "/tree"}) != 0) return -1;
  const double copied = bench::now_s() - start;
  while (!portal_has(emu, files)) {
    if (bench::now_s() - start > 1800) return -1;
    usleep(100000);
  }
  const double took = bench::now_s() - start;
  printf("  drive: cp -r returned after %.2f s, the portal held all after %.2f s\n", copied, took);
  fendo.stop(SIGTERM);
  fendo.wait_exit();
  zvtest::Tree want;
  for (const auto& [path, entry] : zvtest::local_tree(seed)) want["/tree" + path] = entry;
  want["/tree"] = zvtest::TreeEntry{zvtest::TreeEntry::kFolder, ""};
  const std::string diff = zvtest::tree_diff(want, zvtest::portal_tree(emu));
  if (!diff.empty()) {
    fprintf(stderr, "the portal differs from the tree:\n%s", diff.c_str());
    return -1;
  }
  return took;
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
  std::vector<double> drive_s, rclone_s;
  for (int round = 1; round <= o.rounds; ++round) {
    const double d = run_drive(seed, files);
    const double r = bench::rclone_copy(seed, base.path("rclone_dest"));
    printf("round %d: drive %.2f s, rclone %.2f s\n", round, d, r);
    fflush(stdout);
    if (d < 0 || r < 0) return 1;
    drive_s.push_back(d);
    rclone_s.push_back(r);
  }
  const double dm = bench::median(drive_s), rm = bench::median(rclone_s);
  printf("median: drive %.2f s, rclone %.2f s, ratio %.2fx\n", dm, rm, dm / rm);
  return 0;
}
