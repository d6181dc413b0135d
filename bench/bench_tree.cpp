/*
 * Builds a tree of random files, copies it to a local rclone WebDAV server, and measures the wall
 * and CPU time spent. A copy is timed first and only then compared with its source, so the
 * comparison stays out of the figures, and a mismatch turns the result into a failure of -1
 * seconds. Child programs all start through one spawn helper; the server object owns its process
 * and ends it when it goes out of scope. Because starting a server does not wait for it, ready()
 * has to succeed before a client is pointed at its port.
 */
#include "bench_tree.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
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

// Fills the file from a 64 KiB block (8192 values of 8 bytes) that is drawn anew for each write. A
// 4096-byte file still uses up 8192 values of rng, so the bytes of each later file depend on how
// many blocks came before it.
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

// Polls the size every 200 ms and restarts the quiet period whenever it changes. The result
// includes that quiet period: a log that last grows 2 s in, with quiet_s 3, gives about 5.
// Reaching max_s ends the wait in the same way, so a caller that must tell the two apart has to
// compare the result with max_s.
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
  // The second field is the program name in parentheses and may itself hold spaces or ")", so
  // splitting starts after the last ")". The next field is then number 3, which is why the loop
  // counts from there to 14 and 15, the user and system ticks.
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The fields are in clock ticks: with 100 ticks a second, 150 user and 50 system ticks give 2.0
  // s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// args is taken by value because argv points into its strings, which must stay writable and alive
// until the spawn returns. It needs at least the program name. The caller owns the returned pid
// and has to wait for it, or the ended child stays a zombie.
pid_t spawn_quiet(std::vector<std::string> args, bool quiet_errors) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet_errors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

RunStats rclone_run_stats(const std::string& from, const std::string& to, const std::string& kind, int port,
                          const std::vector<std::string>& extra) {
  // The remote is described wholly by its URL option, and the empty config keeps the user's own
  // rclone settings out of the run.
  std::vector<std::string> args = {"rclone", "copy",     from,       to, "--" + kind + "-url",
                                   "http://127.0.0.1:" + std::to_string(port), "--config", "/dev/null"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunStats r;
  const double start = now_s();
  const pid_t pid = spawn_quiet(args);
  if (pid < 0) return r;
  int status = 0;
  rusage u{};
  // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up all children
  // waited for so far, earlier rounds and servers included.
  if (wait4(pid, &status, 0, &u) != pid) return r;
  const double took = now_s() - start;
  // Each early return leaves seconds at -1, which callers test as the failure mark.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.seconds = took;
  r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  r.peak_mib = static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
  return r;
}

double rclone_run(const std::string& from, const std::string& to, const std::string& kind, int port) {
  return rclone_run_stats(from, to, kind, port).seconds;
}

bool parse_options(int argc, char** argv, Options& o) {
  // Options come as name and value pairs, hence the step of two. per_folder is raised to at least
  // 1 because make_tree divides by it, and rounds to at least 1 so that there is something to take
  // a median of.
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
    else if (k == "--connections") o.connections = static_cast<int>(v);
    else {
      fprintf(stderr,
              "usage: %s [--files N] [--file-size BYTES] [--big-mib M] [--per-folder F] [--rounds R] [--idle-s S] "
              "[--webdav 0|1] [--connections C]\n",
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

// A steady clock does not jump when the system time is set, but its zero point is arbitrary, so
// only differences between two calls mean anything.
double now_s() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// Sorts its own copy, so the caller's order of rounds is kept. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3, not 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool make_tree(const std::string& dir, size_t count, size_t file_size, size_t big_mib,
               std::vector<std::pair<std::string, uint64_t>>& files, size_t per_folder) {
  // The fixed seed gives the same bytes on every run with the same sizes and counts, which keeps
  // runs comparable.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < count; ++i) {
    // With 100 files per folder, file 250 becomes "dir2/file250.bin".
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

// Returns as soon as the process is spawned, before it listens. A failed spawn leaves pid_ at -1,
// which makes ready() false at once and the destructor do nothing.
RcloneServer::RcloneServer(const std::string& dir, int port, bool read_only, const std::string& kind)
    : port_(port) {
  std::vector<std::string> args = {"rclone", "serve", kind, dir, "--addr", "127.0.0.1:" + std::to_string(port),
                                   "--config", "/dev/null"};
  if (read_only) args.push_back("--read-only");
  pid_ = spawn_quiet(args);
}

RcloneServer::~RcloneServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure it has let go of its folder and port before the
    // destructor returns.
    waitpid(pid_, nullptr, 0);
  }
}

bool RcloneServer::ready() const {
  // 200 tries 50 ms apart make up the 10 s limit. Each try takes a new socket, since the state of
  // one whose connect failed is unspecified.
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
  // Text still buffered from before must go out to the old streams; flushed after the dup2 calls
  // it would land in the log or be lost.
  log_flush();
  fflush(stdout);
  fflush(stderr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int null = open("/dev/null", O_WRONLY);
  // Descriptors 1 and 2 belong to the whole process, so output from other threads is redirected
  // too.
  dup2(fd, 1);
  dup2(null, 2);
  close(fd);
  close(null);
}

QuietOutput::~QuietOutput() {
  // The log's own buffer first: its lines belong in the log file.
  log_flush();
  // Has to come before descriptor 1 is restored, or the run's buffered lines would appear among
  // the figures.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
}

double rclone_copy(const std::string& seed, const std::string& dest, RunStats* client, double* server_cpu) {
  // rclone copy skips files that already match at the destination, so a leftover tree would make
  // the copy look faster than it is.
  fs::remove_all(dest);
  fs::create_directories(dest);
  const int port = zvtest::unused_port();
  bench::RcloneServer server(dest, port, false);
  if (!server.ready()) {
    fprintf(stderr, "rclone serve webdav did not start\n");
    return -1;
  }
  // Taken once the server is up, so that its startup cost is subtracted. The second reading must
  // happen while the server still runs, before its destructor.
  const double server0 = cpu_s(server.pid());
  const RunStats run = rclone_run_stats(seed, ":webdav:", "webdav", port);
  if (server_cpu) *server_cpu = cpu_s(server.pid()) - server0;
  if (client) *client = run;
  const double took = run.seconds;
  if (took < 0) return -1;
  const std::string diff = zvtest::tree_diff(zvtest::local_tree(seed), zvtest::local_tree(dest));
  if (!diff.empty()) {
    fprintf(stderr, "rclone: the copy differs from the tree:\n%s", diff.c_str());
    return -1;
  }
  return took;
}

namespace {

// Without a write callback libcurl prints response bodies to standard output; returning fewer
// bytes than it was given would abort the transfer.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

struct put_source {
  const std::string* bytes;
  size_t at = 0;
};

// libcurl calls this repeatedly until the body is sent; at moves on each time, and once it reaches
// the end the result is 0, which means end of data.
size_t read_body(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<put_source*>(user);
  const size_t len = std::min(size * n, src->bytes->size() - src->at);
  std::memcpy(buf, src->bytes->data() + src->at, len);
  src->at += len;
  return len;
}

// One WebDAV request on the kept handle; the HTTP status, 0 when it failed.
long webdav_request(CURL* h, const std::string& url, const char* method, const std::string* body) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  put_source src{body};
  // With a body, the upload option itself makes the request a PUT and method is not used.
  if (body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &src);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  }
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps its options between requests, so without this reset a PUT after a MKCOL would
  // go out as MKCOL.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  return status;
}

// Percent-encodes a relative path for a URL, keeping its "/".
std::string url_path(const std::string& rel) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : rel) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: a space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Counts the calling thread only. curl_easy_perform does its transfer on that thread, so the
// difference of two calls covers the client side of put_loop.
double thread_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

RunStats put_loop(const std::string& seed, const std::vector<std::pair<std::string, uint64_t>>& files,
                  const std::string& dest, double* server_cpu) {
  RunStats r;
  fs::remove_all(dest);
  fs::create_directories(dest);
  const int port = zvtest::unused_port();
  bench::RcloneServer server(dest, port, false);
  if (!server.ready()) {
    fprintf(stderr, "rclone serve webdav did not start\n");
    return r;
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) return r;
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::set<std::string> made;
  std::string body;
  bool ok = true;
  const double server0 = cpu_s(server.pid());
  const double cpu0 = thread_cpu_s();
  const double start = now_s();
  for (const auto& [rel, size] : files) {
    // The folders above the file, each made once.
    for (size_t slash = rel.find('/'); ok && slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      // Prefixes are taken from the left, so "a/b/c.bin" makes "a" and then "a/b"; MKCOL fails
      // with a conflict when the parent does not exist.
      const std::string folder = rel.substr(0, slash);
      if (!made.insert(folder).second) continue;
      const long status = webdav_request(h, base + url_path(folder) + "/", "MKCOL", nullptr);
      ok = status == 201 || status == 405;  // 405: it exists
    }
    std::ifstream in(seed + "/" + rel, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
    // A file that could not be read, or was read short, fails here instead of being uploaded
    // truncated.
    ok = ok && body.size() == size;
    const long status = ok ? webdav_request(h, base + url_path(rel), "PUT", &body) : 0;
    // 201 means the file was created, 204 that an existing one was replaced.
    ok = ok && (status == 201 || status == 204);
    if (!ok) {
      fprintf(stderr, "put loop: %s failed (HTTP %ld)\n", rel.c_str(), status);
      break;
    }
  }
  const double took = now_s() - start;
  const double cpu = thread_cpu_s() - cpu0;
  if (server_cpu) *server_cpu = cpu_s(server.pid()) - server0;
  curl_easy_cleanup(h);
  if (!ok) return r;
  const std::string diff = zvtest::tree_diff(zvtest::local_tree(seed), zvtest::local_tree(dest));
  if (!diff.empty()) {
    fprintf(stderr, "put loop: the copy differs from the tree:\n%s", diff.c_str());
    return r;
  }
  r.seconds = took;
  r.cpu = cpu;
  return r;
}

}  // namespace bench
