// Where the engine's log lines land: the product folder's debug.log, the
// current folder when that cannot be opened, nowhere without a known
// application-data folder.
#include "launcher/engine/engine_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/paths.h"
#include "support/temp_home.h"

namespace {

// Gives each test its own home and a separate current folder, so the place where debug.log appears
// shows which choice was made. home must stay the first member, as product and work are built from
// it. The product folder is only named here; tests that need it create it.
struct EngineLog : ::testing::Test {
  zvtest::TempHome home;
  std::string product = home.path("home/.config/Zelvan/Desktop/3.0");
  std::string work = home.path("work");
  char saved_cwd[PATH_MAX] = {};

  void SetUp() override {
    // The current folder belongs to the whole process, so it is kept here and restored in
    // TearDown.
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    ASSERT_EQ(zv::make_dirs(work), 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
    engine::InitLogging(engine::LoggingSettings{});
  }
  void TearDown() override {
    // An open log file would outlast the test, and the next one's lines could land in this test's
    // folder. The settings are reset too, as one test raises the verbose level.
    engine::CloseLogFile();
    engine::InitLogging(engine::LoggingSettings{});
    (void)!chdir(saved_cwd);
  }
};

TEST_F(EngineLog, LinesGoToDebugLogInTheProductFolder) {
  ASSERT_EQ(zv::make_dirs(product), 0);
  ENGINE_LOG_INFO("hello %d", 42);
  ENGINE_LOG_INFO("%s", std::string(5000, 'x').c_str());  // never cut
  const std::string log = zvtest::read_file_text(product + "/debug.log");
  EXPECT_NE(log.find(":INFO:engine_log_test.cpp("), std::string::npos) << log;
  EXPECT_NE(log.find("] hello 42\n"), std::string::npos) << log;
  // The newline straight after the 5000th x shows that the end of the long line was written too.
  EXPECT_NE(log.find(std::string(5000, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(engine::LogFileName(), product + "/debug.log");
  EXPECT_FALSE(zvtest::path_exists(work + "/debug.log"));
}

TEST_F(EngineLog, MissingProductFolderFallsBackToTheCurrentFolder) {
  ENGINE_LOG_INFO("first line");
  EXPECT_FALSE(zvtest::path_exists(product));  // not created
  EXPECT_NE(zvtest::read_file_text(work + "/debug.log").find("] first line\n"), std::string::npos);
  EXPECT_EQ(engine::LogFileName(), work + "/debug.log");
}

TEST_F(EngineLog, UnknownApplicationDataFolderWritesNothing) {
  // Without XDG_CONFIG_HOME the folder would come from HOME, and a relative HOME does not give
  // one. The current folder is still writable, so a wrong fallback would show up there.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "relative", 1);
  EXPECT_FALSE(engine::OpenDefaultLogFile());
  ENGINE_LOG_INFO("lost");
  EXPECT_FALSE(zvtest::path_exists(work + "/debug.log"));
}

TEST_F(EngineLog, VerboseLinesNeedTheVerboseLevel) {
  ASSERT_EQ(zv::make_dirs(product), 0);
  ENGINE_VLOG(1, "About to load main DLL.");
  EXPECT_FALSE(zvtest::path_exists(product + "/debug.log"));  // nothing logged, nothing opened
  engine::LoggingSettings verbose;
  // Level 1 lets ENGINE_VLOG(1) through and still drops ENGINE_VLOG(2).
  verbose.vlog_level = 1;
  engine::InitLogging(verbose);
  ENGINE_VLOG(1, "About to load main DLL.");
  ENGINE_VLOG(2, "too chatty");
  const std::string log = zvtest::read_file_text(product + "/debug.log");
  EXPECT_NE(log.find(":VERBOSE:"), std::string::npos) << log;
  EXPECT_NE(log.find("] About to load main DLL.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("too chatty"), std::string::npos);
}

}  // namespace
