#include "crash_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "support/temp_home.h"

namespace {

void guard_this_thread() {
  crash_guard guard;
  crash_guard_init(&guard);
  install_crash_handlers(&guard);
}

// Opaque to the optimiser, so that the faults below stay real faults.
volatile bool g_keep_going = true;

// Real faults, kept away from the sanitizers so that the signal is what ends
// the process in every build.
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_through_null() {
  volatile int* volatile p = nullptr;
  *p = 42;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int recurse_forever(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!g_keep_going) return 0;
  return recurse_forever(depth + 1) + frame[0];
}

void throw_up() {
  if (g_keep_going) throw std::runtime_error("boom in a task");
}
void throw_through_noexcept() noexcept { throw_up(); }

std::string report() { return zvtest::read_file_text(zv::app_data_dir() + "/crashdump.dmp"); }

struct CrashCase {
  const char* name;
  void (*crash)();
  const char* reason;  // expected in the report
};

const CrashCase kCrashes[] = {
    {"null write", [] { write_through_null(); }, "reason: SIGSEGV (11)"},
    {"stack overflow", [] { recurse_forever(0); }, "reason: SIGSEGV (11)"},
    {"abort", [] { std::abort(); }, "reason: SIGABRT"},
    {"floating point", [] { raise(SIGFPE); }, "reason: SIGFPE"},
    {"illegal instruction", [] { raise(SIGILL); }, "reason: SIGILL"},
    {"bus error", [] { raise(SIGBUS); }, "reason: SIGBUS"},
    {"terminate", [] { throw_through_noexcept(); }, "reason: terminate\nnote: boom in a task"},
};

TEST(CrashGuardDeathTest, EachFatalEventLeavesAReportAndExitCodeOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's temporary home
  for (const CrashCase& c : kCrashes) {
    zvtest::TempHome home;
    ASSERT_TRUE(report().empty());
    EXPECT_EXIT(
        {
          guard_this_thread();
          c.crash();
        },
        testing::ExitedWithCode(1), "crash report written to .*crashdump.dmp")
        << c.name;
    const std::string text = report();
    EXPECT_EQ(text.rfind("Fendo crash report\n", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("\nbacktrace:\n"), std::string::npos) << c.name;
  }
}

TEST(CrashGuardDeathTest, CrashOnATaskThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's temporary home
  zvtest::TempHome home;
  EXPECT_EXIT(
      {
        std::thread task([] {
          guard_this_thread();
          write_through_null();
        });
        task.join();
        std::exit(0);  // never reached
      },
      testing::ExitedWithCode(1), "fatal SIGSEGV");
  EXPECT_NE(report().find("SIGSEGV"), std::string::npos);
}

}  // namespace
