/*
 * Checks the text the log writes and the clock's interruptible waits. Log calls run with the
 * output streams captured, or with standard output moved to files, and the resulting text is
 * compared with exact strings or a pattern. Time zone, rotation rule, stop flag and wait scale
 * belong to the whole process, so a test that depends on one sets it first, and the rotation and
 * clock tests put theirs back.
 */
#include "log_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/clock.h"

namespace {

// The expected texts are wall-clock times, so the zone is fixed before the test body runs; tzset()
// makes the C library take up the changed TZ.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(UtcZone, TimeTextsAroundTheDateThreshold) {
  // The threshold is inclusive: 993254400000 ms prints as a date, while one millisecond less comes
  // back as the bare number.
  EXPECT_EQ(time_str(993254400000ULL), "2001-06-23 00:00:00.000");
  EXPECT_EQ(time_str(993254399999ULL), "993254399999");
  EXPECT_EQ(time_str(1700000000123ULL), "2023-11-14 22:13:20.123");
  EXPECT_EQ(file_time_str(1700000000123ULL), "2023-11-14 22-13-20");
  EXPECT_EQ(file_time_str(1700000000123ULL).find(':'), std::string::npos);
}

TEST_F(UtcZone, LogLineFormatOnBothStreams) {
  log_flush();  // lines of earlier tests in this process are not this line's
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Must stay directly above the log call, since it works out that call's line number for the
  // comparison below.
  int line = __LINE__ + 1;
  LOG_ERROR("value=%d text=%s", 42, "x");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  std::regex re(R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] (\d{4}) (ERROR|TRACE) \[log_line_test\.cpp:(\d+):(\w+)\] value=42 text=x\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, re)) << out;
  EXPECT_EQ(m[3], "ERROR");
  EXPECT_EQ(std::stoi(m[4]), line);
  // The macro logs the enclosing function, and GoogleTest puts a TEST body into a method called
  // TestBody.
  EXPECT_EQ(m[5], "TestBody");
  char tid[8];
  snprintf(tid, sizeof tid, "%04llu", static_cast<unsigned long long>(log_thread_id()));
  EXPECT_EQ(m[2], tid);
  EXPECT_TRUE(std::regex_match(err, re)) << err;
}

TEST(LogLine, TraceLevelIsPaddedToFiveColumns) {
  std::string p = log_prefix(LOG_LEVEL_TRACE, "/a/b\\c.cpp", 7, "fn");
  EXPECT_NE(p.find(" TRACE [c.cpp:7:fn] "), std::string::npos) << p;
  // Either slash ends a folder, whichever comes last: "x\y/z.cpp" gives "z.cpp".
  EXPECT_STREQ(log_source_name("x\\y/z.cpp"), "z.cpp");
  EXPECT_STREQ(log_source_name("plain.cpp"), "plain.cpp");
}

TEST(LogLine, SecretsAreMasked) {
  struct Case { const char* in; const char* out; };
  // A masked parameter ends at "&", a JSON value at its closing quote, and a header at the line
  // end, so "; a=b" goes too. A longer name that merely contains a secret's name keeps its value.
  const Case cases[] = {
      {"GET /x?action=Snapshot&token_sid=abc123&y=1", "GET /x?action=Snapshot&token_sid=***&y=1"},
      {"login=bob&password=p%40ss", "login=bob&password=***"},
      {R"({"sessionId":"s1","zelvanSessionId": "z2","n":1})", R"({"sessionId":"***","zelvanSessionId": "***","n":1})"},
      {"Cookie: PHPSESSID=zzz; a=b", "Cookie: ***"},
      {"X-Fendo-Stop-Secret: 0a1b2c\r\nHost: x", "X-Fendo-Stop-Secret: ***\r\nHost: x"},
      {"my_token_sid_x=keep", "my_token_sid_x=keep"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

TEST(LogLine, PasswordNeverReachesTheStreams) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LOG_TRACE("body=login=u&password=hunter2");
  log_plain("password=hunter2\n");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
}

// The log moves to a new file once it holds more than its limit, as lines
// are written; nothing is lost between the two files, and a pipe or a
// terminal never rotates.
TEST(LogLine, StandardOutputRotatesBySizeAsLinesAreWritten) {
  char dir_template[] = "/tmp/zvlogXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto file = [&](int n) { return dir + "/" + std::to_string(n) + ".log"; };
  // Text still buffered would otherwise land in 0.log and upset the size checks.
  fflush(stdout);
  const int saved = dup(fileno(stdout));
  ASSERT_EQ(reopen_stdout(file(0)), 0);
  int rotations = 0;
  // The counter goes up before the name is built, so the first move opens 1.log. The callback
  // holds references to locals, hence its removal before the test returns.
  log_rotate_by_size(2000, [&] { return reopen_stdout(file(++rotations)); });
  for (int i = 0; i < 40; ++i) LOG_TRACE("line %02d %s", i, std::string(60, 'x').c_str());
  log_rotate_by_size(0, nullptr);
  // Buffered lines must reach the last file before dup2 points the descriptor back at the old
  // output.
  log_flush();
  dup2(saved, fileno(stdout));
  close(saved);

  auto text = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // About 4,800 bytes of lines: two moves, each file just past the limit.
  EXPECT_EQ(rotations, 2);
  std::string all;
  for (int n = 0; n <= rotations; ++n) {
    const std::string t = text(file(n));
    // The last file holds only the remainder: at about 120 bytes a line, moves come after some 17
    // and 34 lines, leaving about 6.
    if (n < rotations) {
      EXPECT_GT(t.size(), 2000u) << n;
      EXPECT_LT(t.size(), 2200u) << n;  // the line that passed the limit stays in the old file
    }
    all += t;
  }
  for (int i = 0; i < 40; ++i) {
    char tag[16];
    snprintf(tag, sizeof tag, "line %02d ", i);
    const size_t at = all.find(tag);
    EXPECT_NE(at, std::string::npos) << tag;
    // A second hit would mean a line was written to both files.
    EXPECT_EQ(all.find(tag, at + 1), std::string::npos) << tag;
  }
  std::filesystem::remove_all(dir);
}

TEST(LogLine, RunLogPath) {
  EXPECT_EQ(run_log_path("/c", "sync", "bob", "host.example", 1700000000ULL),
            "/c/fendo_sync_bob@host.example_1700000000.log");
  EXPECT_EQ(run_log_path("/c", "[ui]", "bob", "h", 5), "/c/fendo_[ui]_bob@h_5.log");
}

TEST(Clock, StopEndsWaitsEarly) {
  zv::reset_stop_for_tests();
  uint64_t start = zv::mono_ms();
  std::thread t([] { zv::pause_ms(50); zv::request_stop(); });
  // False means the stop cut the wait short, here after about 50 ms instead of a minute.
  EXPECT_FALSE(zv::wait_ms(60000));
  t.join();
  EXPECT_LT(zv::mono_ms() - start, 10000u);
  EXPECT_FALSE(zv::wait_ms(10));  // stays stopped
  zv::reset_stop_for_tests();
  EXPECT_TRUE(zv::wait_ms(1));
}

TEST(Clock, ScaleShortensWaits) {
  zv::reset_stop_for_tests();
  zv::set_wait_scale(0.001);
  uint64_t start = zv::mono_ms();
  EXPECT_TRUE(zv::wait_ms(20000));  // 20 ms at this scale
  EXPECT_LT(zv::mono_ms() - start, 5000u);
  // Later waits in this process would otherwise stay a thousand times shorter.
  zv::set_wait_scale(1.0);
}

}  // namespace
