#include "bench_tree.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "log_line.h"
#include "support/portal_emu.h"
#include "support/ports.h"
#include "support/tree_snapshot.h"

extern char** environ;

namespace fs = std::filesystem;

namespace bench {

namespace {

bool write_random(const std::string& path, size_t size, std::mt19937_64& rng) {
  std::ofstream f(path, std::ios::binary);
  std::vector<uint64_t> block(8192);
  while (size > 0 && f) {
    for (auto& v : block) v = rng();
    const size_t n = std::min(size, block.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
  return static_cast<bool>(f);
}

}  // namespace

double wait_log_still(const std::string& path, double quiet_s, double max_s) {
  std::error_code ec;
  uintmax_t size = 0;
  const double start = now_s();
  double still_since = start;
  while (now_s() - still_since < quiet_s && now_s() - start < max_s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uintmax_t now_size = std::filesystem::file_size(path, ec);
    if (now_size != size) {
      size = now_size;
      still_since = now_s();
    }
  }
  return now_s() - start;
}

double cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rclone_run(const std::string& from, const std::string& to, const std::string& kind, int port) {
  const double start = now_s();
  const int rc = zvtest::run_program({"rclone", "copy", from, to, "--" + kind + "-url",
                                      "http://127.0.0.1:" + std::to_string(port), "--config", "/dev/null"});
  const double took = now_s() - start;
  return rc == 0 ? took : -1;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--files") o.files = v;
    else if (k == "--file-size") o.file_size = v;
    else if (k == "--big-mib") o.big_mib = v;
    else if (k == "--per-folder") o.per_folder = std::max(1ULL, v);
    else if (k == "--rounds") o.rounds = static_cast<int>(std::max(1ULL, v));
    else if (k == "--idle-s") o.idle_s = static_cast<int>(v);
    else if (k == "--webdav") o.webdav = v != 0;
    else {
      fprintf(stderr,
              "usage: %s [--files N] [--file-size BYTES] [--big-mib M] [--per-folder F] [--rounds R] [--idle-s S] "
              "[--webdav 0|1]\n",
              argv[0]);
      return false;
    }
  }
  return true;
}

int start(int argc, char** argv, const char* what, Options& o, const std::string& dir,
          std::vector<std::pair<std::string, uint64_t>>& files) {
  if (!parse_options(argc, argv, o)) return 2;
  printf("%s of %zu files of %zu bytes (folders of %zu) and one of %zu MiB, over loopback\n", what, o.files,
         o.file_size, o.per_folder, o.big_mib);
  if (!make_tree(dir, o.files, o.file_size, o.big_mib, files, o.per_folder)) {
    fprintf(stderr, "cannot write the tree\n");
    return 1;
  }
  return 0;
}

double now_s() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool make_tree(const std::string& dir, size_t count, size_t file_size, size_t big_mib,
               std::vector<std::pair<std::string, uint64_t>>& files, size_t per_folder) {
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < count; ++i) {
    const std::string rel = "dir" + std::to_string(i / per_folder) + "/file" + std::to_string(i) + ".bin";
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    if (!write_random(dir + "/" + rel, file_size, rng)) return false;
    files.emplace_back(rel, file_size);
  }
  if (big_mib > 0) {
    fs::create_directories(dir + "/big");
    if (!write_random(dir + "/big/large file.bin", big_mib << 20, rng)) return false;
    files.emplace_back("big/large file.bin", big_mib << 20);
  }
  return true;
}

RcloneServer::RcloneServer(const std::string& dir, int port, bool read_only, const std::string& kind)
    : port_(port) {
  std::vector<std::string> args = {"rclone", "serve", kind, dir, "--addr", "127.0.0.1:" + std::to_string(port),
                                   "--config", "/dev/null"};
  if (read_only) args.push_back("--read-only");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "rclone", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

RcloneServer::~RcloneServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool RcloneServer::ready() const {
  for (int i = 0; pid_ > 0 && i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

QuietOutput::QuietOutput(const std::string& log) {
  log_flush();
  fflush(stdout);
  fflush(stderr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int null = open("/dev/null", O_WRONLY);
  dup2(fd, 1);
  dup2(null, 2);
  close(fd);
  close(null);
}

QuietOutput::~QuietOutput() {
  // The log's own buffer first: its lines belong in the log file.
  log_flush();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
}

double rclone_copy(const std::string& seed, const std::string& dest) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  const int port = zvtest::unused_port();
  bench::RcloneServer server(dest, port, false);
  if (!server.ready()) {
    fprintf(stderr, "rclone serve webdav did not start\n");
    return -1;
  }
  const double took = rclone_run(seed, ":webdav:", "webdav", port);
  if (took < 0) return -1;
  const std::string diff = zvtest::tree_diff(zvtest::local_tree(seed), zvtest::local_tree(dest));
  if (!diff.empty()) {
    fprintf(stderr, "rclone: the copy differs from the tree:\n%s", diff.c_str());
    return -1;
  }
  return took;
}

}  // namespace bench
