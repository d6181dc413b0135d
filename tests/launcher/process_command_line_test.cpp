// The product's additions to the engine's command line that do not show on
// the command line: service hosts, the window-mode setting, the feature
// list rule and the once-per-process rule. The switches themselves are
// checked end to end (zelvora_e2e).
#include "launcher/process_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/engine/command_line.h"
#include "launcher/settings.h"
#include "platform/registry.h"
#include "support/temp_home.h"

namespace {

struct ProcessCommandLine : ::testing::Test {
  zvtest::TempHome home;
  std::vector<std::string> hosts_before = zelvora::service_hosts();

  void SetUp() override {
    engine::CommandLine::Reset();
    zelvora::forget_settings_state();
  }
  void TearDown() override {
    engine::CommandLine::Reset();
    zelvora::forget_settings_state();
    zelvora::set_service_host0(hosts_before[0]);
    zelvora::set_service_host1(hosts_before[1]);
  }

  static bool init(std::vector<std::string> args) {
    args.insert(args.begin(), "Zelvora");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return zelvora::InitProcessCommandLine(static_cast<int>(argv.size()), argv.data());
  }
  static std::string window_mode() {
    std::string v = "<none>";
    zv::reg_get_string(zv::RegHive::HKCU, zelvora::kSettingsKey, "zvd_two_windows_mode", &v);
    return v;
  }
};

TEST_F(ProcessCommandLine, FeatureListGainsTheRootStoreOnce) {
  EXPECT_EQ(zelvora::with_root_store_feature(""), "ChromeRootStoreUsed");
  EXPECT_EQ(zelvora::with_root_store_feature("A,B"), "A,B,ChromeRootStoreUsed");
  EXPECT_EQ(zelvora::with_root_store_feature("ChromeRootStoreUsed,A"), "ChromeRootStoreUsed,A");
  // A plain substring test: a longer name holding the text counts.
  EXPECT_EQ(zelvora::with_root_store_feature("XChromeRootStoreUsedY"), "XChromeRootStoreUsedY");
}

TEST_F(ProcessCommandLine, SecondCallChangesNothing) {
  EXPECT_TRUE(init({"--lang=fr"}));
  const std::vector<std::string> first = engine::CommandLine::ForCurrentProcess()->argv();
  EXPECT_FALSE(init({"--lang=fr"}));
  EXPECT_EQ(engine::CommandLine::ForCurrentProcess()->argv(), first);
}

TEST_F(ProcessCommandLine, ZvrnetReplacesTheFirstTwoServiceHosts) {
  ASSERT_TRUE(init({"--zvrnet=auth.example.test"}));
  const std::vector<std::string> hosts = zelvora::service_hosts();
  EXPECT_EQ(hosts[0], "auth.example.test");
  EXPECT_EQ(hosts[1], "auth.example.test");
  EXPECT_EQ(hosts[2], hosts_before[2]);
  EXPECT_TRUE(engine::CommandLine::ForCurrentProcess()->HasSwitch("zvrnet"));

  engine::CommandLine::Reset();
  zelvora::set_service_host0(hosts_before[0]);
  zelvora::set_service_host1(hosts_before[1]);
  ASSERT_TRUE(init({"--zvrnet="}));
  EXPECT_EQ(zelvora::service_hosts(), hosts_before);
}

TEST_F(ProcessCommandLine, OneAndTwoWriteTheWindowMode) {
  struct Case {
    std::vector<std::string> args;
    const char* mode;
  };
  const Case cases[] = {
      {{}, "<none>"},
      {{"--one"}, "0"},
      {{"--two"}, "1"},
      {{"--two", "--one"}, "1"},  // "one" is applied first, whatever the order given
      // The crash-report handlers read and write no setting.
      {{"--type=crashpad-handler", "--one"}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    zv::reg_delete_value(zv::RegHive::HKCU, zelvora::kSettingsKey, "zvd_two_windows_mode");
    engine::CommandLine::Reset();
    ASSERT_TRUE(init(c.args));
    EXPECT_EQ(window_mode(), c.mode);
  }
}

}  // namespace
