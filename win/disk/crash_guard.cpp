/*
 * Turns a fatal signal or a terminate into one text report and process exit code 1.
 * install_crash_handlers does ahead of time what a signal handler must not do: it builds the path,
 * loads the unwinder and allocates the thread's signal stack. Both handlers pass
 * enter_report_or_exit, which admits a single thread, then call write_minidump and leave through
 * _exit. The handlers are shared by the process, but the signal stack belongs to one thread, so
 * each thread has to call the install itself.
 */
#include "crash_guard.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/paths.h"

namespace {

// Prepared at install time; the handler only reads them.
char g_dump_path[4096];
// False until a path is complete, and again while it is being replaced; write_minidump writes
// nothing then.
std::atomic<bool> g_path_ready{false};
// Thread id of the thread writing the report, 0 while none is.
std::atomic<long> g_dumping_tid{0};
// Filled only after enter_report_or_exit, so one thread at most writes it and no lock is needed.
char g_terminate_note[512];

// SIGABRT brings plain abort() calls in too. on_terminate ends in _exit, so it does not raise a
// second report through this signal.
const int kFatalSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGABRT};

// An alternate signal stack per thread, released when the thread ends.
struct AltStack {
  char* mem = nullptr;
  ~AltStack() {
    if (!mem) return;
    // The kernel must be told to drop the stack before the memory is freed, or a later signal on
    // this thread would run on freed memory.
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    std::free(mem);
  }
};
thread_local AltStack t_alt_stack;
constexpr size_t kAltStackSize = 128 * 1024;

// --- async-signal-safe text output ---------------------------------------

void put(int fd, const char* s) {
  // write may take fewer bytes than asked, so the loop continues from where it stopped. An error
  // ends the output quietly, as nothing could be reported from here.
  size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void put_uint(int fd, unsigned long long v, int base) {
  char buf[32];
  int i = sizeof buf - 1;
  buf[i] = 0;
  // Digits are filled in from the end of the buffer: 255 in base 16 gives "ff", then "0x" goes in
  // front. The loop runs at least once, so 0 prints as "0". The longest 64-bit number has 20
  // decimal digits, which fits.
  do {
    buf[--i] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v && i > 0);
  if (base == 16) {
    buf[--i] = 'x';
    buf[--i] = '0';
  }
  put(fd, buf + i);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

long current_tid() { return static_cast<long>(syscall(SYS_gettid)); }

// One report per process: a second crash on another thread waits for the
// first to end the process; a crash inside the report ends it at once.
void enter_report_or_exit() {
  const long me = current_tid();
  long none = 0;
  // A failed exchange puts the current holder's id into none. If thread 41 is reporting and 42
  // crashes, 42 sees 41 and waits; if 41 crashes again, it sees its own id and exits.
  if (g_dumping_tid.compare_exchange_strong(none, me)) return;
  if (none == me) _exit(1);
  // pause returns after any handled signal, hence the loop.
  for (;;) pause();
}

void signal_entry(int sig, siginfo_t* info, void* context) { on_fatal_signal(sig, info, context); }

void install_process_handlers() {
  struct sigaction sa {};
  sa.sa_sigaction = signal_entry;
  // SA_ONSTACK moves the handler to the thread's alternate stack, without which a stack overflow
  // would leave it no room to run.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // No other signals are blocked during the handler, so a different fatal signal inside the report
  // reaches enter_report_or_exit again.
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

void crash_guard_init(crash_guard* guard) {
  if (guard) *guard = crash_guard{};
}

void install_crash_handlers(crash_guard* guard) {
  // The report's path, computed here because the handler cannot build texts.
  const std::string dir = zv::app_data_dir();
  zv::make_dirs(dir, 0700);
  const std::string path = dir + "/crashdump.dmp";
  {
    static std::mutex path_mutex;
    std::lock_guard<std::mutex> lock(path_mutex);
    // An unchanged path is left alone, so repeated installs do not lower the ready flag. A path
    // longer than 4095 bytes is not taken, and the earlier one, if any, stays in use.
    if (path.size() < sizeof g_dump_path && std::strcmp(path.c_str(), g_dump_path) != 0) {
      g_path_ready.store(false);
      std::memcpy(g_dump_path, path.c_str(), path.size() + 1);
      g_path_ready.store(true);
    }
  }

  // backtrace() loads its unwinder on first use, which is not safe inside a
  // signal handler: do it now.
  void* frames[4];
  backtrace(frames, 4);

  // A second install on the same thread keeps its stack. If allocation fails, the thread's
  // handlers run on its normal stack.
  if (!t_alt_stack.mem) {
    if (char* mem = static_cast<char*>(std::malloc(kAltStackSize))) {
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = kAltStackSize;
      if (sigaltstack(&ss, nullptr) == 0) t_alt_stack.mem = mem;
      else std::free(mem);
    }
  }

  static std::once_flag once;
  std::call_once(once, install_process_handlers);
  std::set_terminate(on_terminate);
  if (guard) guard->installed = true;
}

std::string crash_dump_path() { return g_path_ready.load() ? std::string(g_dump_path) : std::string(); }

void write_minidump(int sig, const void* info, const char* note) {
  if (!g_path_ready.load()) return;
  const int fd = open(g_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  put(fd, "Fendo crash report\nreason: ");
  if (sig) {
    put(fd, signal_name(sig));
    put(fd, " (");
    put_uint(fd, static_cast<unsigned>(sig), 10);
    put(fd, ")\n");
    if (info) {
      const siginfo_t* si = static_cast<const siginfo_t*>(info);
      put(fd, "code: ");
      // Negative codes print as large unsigned numbers: -6 appears as 18446744073709551610.
      put_uint(fd, static_cast<unsigned long long>(static_cast<long long>(si->si_code)), 10);
      put(fd, "\naddress: ");
      put_uint(fd, reinterpret_cast<unsigned long long>(si->si_addr), 16);
      put(fd, "\n");
    }
  } else {
    put(fd, "terminate\n");
  }
  if (note && *note) {
    put(fd, "note: ");
    put(fd, note);
    put(fd, "\n");
  }
  put(fd, "pid: ");
  put_uint(fd, static_cast<unsigned long long>(getpid()), 10);
  put(fd, "\nthread: ");
  put_uint(fd, static_cast<unsigned long long>(current_tid()), 10);
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  put(fd, "\ntime: ");
  put_uint(fd, static_cast<unsigned long long>(ts.tv_sec), 10);
  put(fd, "\nbacktrace:\n");
  void* frames[64];
  const int n = backtrace(frames, 64);
  // Writes straight to the descriptor; backtrace_symbols would allocate memory, which may hang if
  // the crash happened inside malloc.
  backtrace_symbols_fd(frames, n, fd);
  close(fd);
}

void on_fatal_signal(int sig, void* info, void*) {
  enter_report_or_exit();
  write_minidump(sig, info, nullptr);
  put(STDERR_FILENO, "Fendo: fatal ");
  put(STDERR_FILENO, signal_name(sig));
  put(STDERR_FILENO, ", crash report written to ");
  put(STDERR_FILENO, g_dump_path);
  put(STDERR_FILENO, "\n");
  // _exit skips exit handlers and static destructors, which might wait for locks the crashed
  // thread holds.
  _exit(1);
}

void on_terminate() {
  enter_report_or_exit();
  // Not a signal context: the pending exception's text may be fetched.
  g_terminate_note[0] = 0;
  try {
    // Without an active exception, as when a joinable std::thread is destroyed, the note stays
    // empty and the report has no note line.
    if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::strncpy(g_terminate_note, ex.what(), sizeof g_terminate_note - 1);
    // strncpy adds no terminator when the text fills the space; longer texts are cut to 511 bytes.
    g_terminate_note[sizeof g_terminate_note - 1] = 0;
  } catch (...) {
    std::strcpy(g_terminate_note, "unknown exception");
  }
  write_minidump(0, nullptr, g_terminate_note);
  put(STDERR_FILENO, "Fendo: terminate, crash report written to ");
  put(STDERR_FILENO, g_dump_path);
  put(STDERR_FILENO, "\n");
  _exit(1);
}
