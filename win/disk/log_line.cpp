#include "log_line.h"

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace {


// Names whose values never reach a log line.
const char* const kSecretKeys[] = {"token_sid", "password", "sessionId", "zelvanSessionId", "sessid",
                                   "PHPSESSID", "Stop-Secret"};

bool is_value_end(char c) {
  return c == '&' || c == '"' || c == '\'' || c == ' ' || c == '\n' || c == '\r' || c == ',' || c == '}' ||
         c == ';' || c == '\t' || c == ')' || c == ']';
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Masks "key=value" and "\"key\":\"value\"" (with optional blanks).
void mask_key(std::string& s, const std::string& key) {
  size_t pos = 0;
  while ((pos = s.find(key, pos)) != std::string::npos) {
    size_t after = pos + key.size();
    if (pos > 0 && is_name_char(s[pos - 1])) { pos = after; continue; }
    size_t v = after;
    if (v < s.size() && s[v] == '"') ++v;  // closing quote of a JSON name
    while (v < s.size() && s[v] == ' ') ++v;
    if (v >= s.size() || (s[v] != '=' && s[v] != ':')) { pos = after; continue; }
    ++v;
    while (v < s.size() && s[v] == ' ') ++v;
    bool quoted = v < s.size() && s[v] == '"';
    if (quoted) ++v;
    size_t end = v;
    if (quoted) {
      while (end < s.size() && s[end] != '"') end += (s[end] == '\\' && end + 1 < s.size()) ? 2 : 1;
      if (end > s.size()) end = s.size();
    } else {
      while (end < s.size() && !is_value_end(s[end])) ++end;
    }
    if (end > v) s.replace(v, end - v, "***");
    pos = v + 3;
  }
}

// Masks the rest of a "Cookie:" / "Set-Cookie:" header line.
void mask_cookie_headers(std::string& s) {
  for (const char* h : {"Cookie:", "cookie:"}) {
    size_t pos = 0;
    while ((pos = s.find(h, pos)) != std::string::npos) {
      size_t v = pos + std::strlen(h);
      size_t end = s.find_first_of("\r\n", v);
      if (end == std::string::npos) end = s.size();
      if (end > v) s.replace(v, end - v, " ***");
      pos = v + 4;
    }
  }
}

// Crash tests stop the process at a chosen step: with ZV_KILL_AT set, it
// kills itself (SIGKILL, nothing cleaned up) right after writing the first
// log line whose message holds that text.
const char* kill_at() {
  static const char* const text = [] {
    const char* v = std::getenv("ZV_KILL_AT");
    return v && *v ? v : nullptr;
  }();
  return text;
}

// A line never carries a whole reply or page: the message is cut after
// LOG_MESSAGE_MAX bytes and says how long it was.
void cap_message(std::string& msg) {
  if (msg.size() <= LOG_MESSAGE_MAX) return;
  const size_t was = msg.size();
  msg.resize(LOG_MESSAGE_MAX);
  msg += "... (" + std::to_string(was) + " bytes)";
}

// Set once by log_set_outputs; until then the process's own streams.
std::atomic<bool> g_redirected{false};
std::atomic<FILE*> g_out{nullptr};
std::atomic<FILE*> g_err{nullptr};

FILE* out_stream() { return g_redirected.load() ? g_out.load() : stdout; }
FILE* err_stream() { return g_redirected.load() ? g_err.load() : stderr; }

// Standard output is written through its buffer and flushed by a helper
// thread within kFlushMs of a line, or at once for an ERROR line: a flush
// per line was a write call per line on the hot paths. Standard error has
// no buffer of its own, so its copies gather here and go out the same way
// (one write per flush instead of one per line).
constexpr int kFlushMs = 100;
constexpr size_t kErrBufferMax = 64 * 1024;

struct stdout_state {
  std::mutex mutex;
  std::condition_variable wake;
  bool dirty = false;
  bool flusher = false;
  // Log rotation: bytes in standard output's file and the file maker.
  uint64_t bytes = 0;
  uint64_t limit = 0;
  std::function<int()> rotate;
  bool rotating = false;
  std::string err_lines;  // standard error's copies not yet written
  std::string err_spare;  // empty; its room takes the lines after the next write
};

// Held while standard error's gathered lines are written, so that two
// writers keep their order.
std::mutex& err_write_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

stdout_state& out_state() {
  static auto* s = new stdout_state();  // never destroyed: the flusher outlives main
  return *s;
}

// Set once a copy was gathered: until then a flush touches nothing (a
// library inside another program allocates nothing it cannot free).
std::atomic<bool> g_err_gathered{false};

// Writes standard error's gathered lines.
void flush_err_lines() {
  if (!g_err_gathered.load()) return;
  stdout_state& s = out_state();
  std::lock_guard wl(err_write_mutex());
  std::string lines;
  {
    std::lock_guard lk(s.mutex);
    lines.swap(s.err_lines);
    // The next lines go into the room the last write left, not into a text
    // grown (and copied) step by step again.
    s.err_lines.swap(s.err_spare);
  }
  FILE* err = err_stream();
  if (!lines.empty() && err != nullptr) {
    fwrite(lines.data(), 1, lines.size(), err);
    fflush(err);
  }
  lines.clear();
  std::lock_guard lk(s.mutex);
  if (lines.capacity() > s.err_spare.capacity()) s.err_spare.swap(lines);
}

void flusher_loop() {
  // Signals are for the threads that wait for them, never for this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  stdout_state& s = out_state();
  std::unique_lock lk(s.mutex);
  for (;;) {
    s.wake.wait(lk, [&] { return s.dirty; });
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kFlushMs));
    lk.lock();
    s.dirty = false;
    lk.unlock();
    if (FILE* out = out_stream()) fflush(out);
    flush_err_lines();
    lk.lock();
  }
}

// Rotates standard output once it has grown past the limit; the line that
// crossed it is already in the old file.
uint64_t stdout_file_size() {
  struct stat st {};
  return fstat(fileno(stdout), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

void maybe_rotate(stdout_state& s, std::unique_lock<std::mutex>& lk) {
  if (s.limit == 0 || s.bytes <= s.limit || s.rotating || !s.rotate) return;
  s.rotating = true;  // the rotation's own lines do not rotate again
  std::function<int()> rotate = s.rotate;
  const uint64_t written = s.bytes;
  lk.unlock();
  fflush(stdout);
  const int rc = rotate();
  const uint64_t now = stdout_file_size();
  lk.lock();
  s.rotating = false;
  // A failed move is tried again after as many bytes more.
  s.bytes = rc == 0 ? now : written;
  if (rc != 0) s.limit += s.limit;
}

// The line to standard output and, with to_err, its copy to standard
// error's gathered lines.
void write_stdout(const std::string& line, bool flush_now, bool to_err = false) {
  FILE* out = out_stream();
  const bool gather = to_err && err_stream() != nullptr;
  if (out == nullptr && !gather) return;
  if (out != nullptr) fwrite(line.data(), 1, line.size(), out);
  stdout_state& s = out_state();
  std::unique_lock lk(s.mutex);
  bool err_full = false;
  if (gather) {
    g_err_gathered.store(true);
    s.err_lines += line;
    err_full = s.err_lines.size() >= kErrBufferMax;
  }
  if (out != nullptr) {
    s.bytes += line.size();
    maybe_rotate(s, lk);
  }
  if (flush_now || err_full) {
    lk.unlock();
    if (flush_now && out != nullptr) fflush(out);
    flush_err_lines();
    return;
  }
  // Inside a host program (log_set_outputs) the file's owner flushes it;
  // standard error's copy goes at once, since no thread of ours would.
  if (g_redirected.load()) {
    lk.unlock();
    if (gather) flush_err_lines();
    return;
  }
  if (!s.flusher) {
    s.flusher = true;
    std::thread(flusher_loop).detach();
    std::atexit(flush_err_lines);  // what the flusher has not written yet
  }
  if (!s.dirty) {
    s.dirty = true;
    s.wake.notify_one();
  }
}

// The date and time of the prefix change once a second: each thread keeps
// the date text of its last second. A plain buffer, not a string: lines
// logged at exit (after the thread's objects are destroyed) still read it.
const char* prefix_date(uint64_t secs) {
  thread_local uint64_t last = UINT64_MAX;
  thread_local char text[64];
  if (secs != last) {
    last = secs;
    snprintf(text, sizeof text, "%s", format_time_ms(secs * 1000, "%Y-%m-%d %H:%M:%S", "%s").c_str());
  }
  return text;
}

}  // namespace

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* log_source_name(const char* path) {
  if (!path) return "";
  const char* a = std::strrchr(path, '/');
  const char* b = std::strrchr(path, '\\');
  const char* last = a > b ? a : b;
  return last ? last + 1 : path;
}

uint64_t log_thread_id() {
  thread_local const uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid)) % 10000;
  return id;
}

namespace {

// Appends the decimal digits of v, at least width of them (zero-padded).
void append_decimal(std::string& out, uint64_t v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) out += digits[--n];
}

// The prefix of a line written now: a line per step on the hot paths, so it
// is put together by hand rather than by printf.
void append_prefix(std::string& out, int level, const char* src_file, int src_line, const char* func) {
  const uint64_t ms = now_ms();
  const uint64_t secs = ms / 1000;
  const char* level_text = level == LOG_LEVEL_ERROR ? "ERROR" : "TRACE";
  if (secs <= 993254399ULL) {
    char buf[512];
    snprintf(buf, sizeof buf, "[%s] %04llu %-5s [%s:%d:%s] ", now_time_str().c_str(),
             static_cast<unsigned long long>(log_thread_id()), level_text, log_source_name(src_file), src_line,
             func ? func : "");
    out += buf;
    return;
  }
  out += '[';
  out += prefix_date(secs);
  out += '.';
  append_decimal(out, ms % 1000, 3);
  out += "] ";
  append_decimal(out, log_thread_id(), 4);
  out += ' ';
  out += level_text;
  out += " [";
  out += log_source_name(src_file);
  out += ':';
  if (src_line < 0) {
    out += '-';
    append_decimal(out, static_cast<uint64_t>(-static_cast<int64_t>(src_line)), 1);
  } else {
    append_decimal(out, static_cast<uint64_t>(src_line), 1);
  }
  out += ':';
  out += func ? func : "";
  out += "] ";
}

void mask_in_place(std::string& s) {
  for (const char* k : kSecretKeys) mask_key(s, k);
  mask_cookie_headers(s);
}

}  // namespace

std::string log_prefix(int level, const char* src_file, int src_line, const char* func) {
  std::string out;
  append_prefix(out, level, src_file, src_line, func);
  return out;
}

std::string mask_secrets(const std::string& text) {
  std::string s = text;
  mask_in_place(s);
  return s;
}

void log_line(int level, const char* src_file, int src_line, const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  mask_in_place(msg);
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  cap_message(msg);
  // One text for both copies (the time of the two writes differs by
  // microseconds at most).
  std::string line;
  line.reserve(160 + msg.size());
  append_prefix(line, level, src_file, src_line, func);
  line += msg;
  line += '\n';
  const char* k = kill_at();
  const bool killing = k && msg.find(k) != std::string::npos;
  write_stdout(line, level == LOG_LEVEL_ERROR || killing, true);
  if (killing) raise(SIGKILL);
}

void log_text(const std::string& text) { write_stdout(mask_secrets(text), false, true); }

void log_set_outputs(FILE* out, FILE* err) {
  if (FILE* old = out_stream()) fflush(old);
  flush_err_lines();
  g_out = out;
  g_err = err;
  g_redirected = true;
}

void log_plain(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = mask_secrets(vformat(fmt, ap));
  va_end(ap);
  write_stdout(msg, false);
}

void log_large_stdout_buffer() {
  // Standard output outlives main's objects: the buffer is never freed.
  static char* const buffer = new char[LOG_STDOUT_BUFFER];
  if (!isatty(fileno(stdout))) setvbuf(stdout, buffer, _IOFBF, LOG_STDOUT_BUFFER);
}

void log_flush() {
  if (FILE* out = out_stream()) fflush(out);
  flush_err_lines();
}

void log_rotate_by_size(uint64_t limit, std::function<int()> rotate) {
  stdout_state& s = out_state();
  struct stat st {};
  FILE* out = out_stream();
  const bool file = out == stdout && fstat(fileno(stdout), &st) == 0 && S_ISREG(st.st_mode);
  fflush(stdout);
  std::lock_guard lk(s.mutex);
  // Only a log file rotates: a pipe or a terminal belongs to whoever reads it.
  s.limit = file ? limit : 0;
  s.bytes = file ? static_cast<uint64_t>(st.st_size) : 0;
  s.rotate = file ? std::move(rotate) : nullptr;
}

std::string format_time_ms(uint64_t ms, const char* date_fmt, const char* final_fmt) {
  uint64_t secs = ms / 1000;
  char out[160];
  if (secs <= 993254399ULL) {
    snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(ms));
    return out;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm lt {};
  localtime_r(&t, &lt);
  char date[80];
  if (strftime(date, sizeof date, date_fmt, &lt) == 0) date[0] = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (std::strlen(final_fmt) > 2)
    snprintf(out, sizeof out, final_fmt, date, static_cast<unsigned long long>(ms % 1000));
  else
    snprintf(out, sizeof out, final_fmt, date);
#pragma GCC diagnostic pop
  return out;
}

std::string time_str(uint64_t ms) { return format_time_ms(ms, "%Y-%m-%d %H:%M:%S", "%s.%03llu"); }
std::string file_time_str(uint64_t ms) { return format_time_ms(ms, "%Y-%m-%d %H-%M-%S", "%s"); }
uint64_t now_ms() { return zv::wall_ms(); }
std::string now_time_str() { return time_str(now_ms()); }

std::string now_str() {
  time_t t = time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[80];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return buf;
}

uint64_t now_sec() { return static_cast<uint64_t>(time(nullptr)); }

uint32_t tick_count() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

uint64_t sleep_ms(uint64_t ms) {
  zv::wait_ms(ms);
  return ms;
}

std::string run_log_path(const std::string& config_dir, const std::string& word, const std::string& login,
                         const std::string& host, uint64_t secs) {
  return config_dir + "/fendo_" + word + "_" + login + "@" + host + "_" + std::to_string(secs) + ".log";
}

int reopen_stdout(const std::string& path) {
  // The new file is opened first and put in place with dup2, so a file that
  // cannot be made leaves standard output where it was (freopen would have
  // closed it).
  FILE* f = fopen(path.c_str(), "we");
  if (!f) return errno ? errno : EIO;
  fchmod(fileno(f), 0600);  // logs name the account's files: private
  fflush(stdout);
  const int rc = dup2(fileno(f), fileno(stdout)) < 0 ? errno : 0;
  fclose(f);
  return rc;
}
