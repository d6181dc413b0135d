// Crash guard: every task thread installs it first thing. A fatal signal
// (SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGABRT) or std::terminate writes a
// crash report to "<config dir>/crashdump.dmp" (overwritten by each crash)
// and ends the whole process with exit code 1, after at most one report.
//
// The signal path runs only async-signal-safe calls: the report's path is
// prepared at install time, backtrace() is primed then, and the report is
// written with open/write/backtrace_symbols_fd before _exit(1). Each thread
// that installs the guard gets its own alternate signal stack, so a stack
// overflow still produces a report.
#pragma once
#include <string>

struct crash_guard {
  bool installed = false;
};

void crash_guard_init(crash_guard* guard);
// Process-wide handlers (installed once) plus this thread's signal stack.
void install_crash_handlers(crash_guard* guard);

// std::terminate handler: report, then exit code 1.
[[noreturn]] void on_terminate();
// Signal handler (sigaction with SA_SIGINFO): report, then exit code 1.
[[noreturn]] void on_fatal_signal(int sig, void* info, void* context);

// Writes the crash report for a signal (0 for a terminate) with a note (may
// be empty). Async-signal-safe; does nothing when no path was prepared or the
// file cannot be created.
void write_minidump(int sig, const void* info, const char* note);

// Where the report goes (as prepared by the last install).
std::string crash_dump_path();
