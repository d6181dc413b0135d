// The launcher's settings store, application-data paths and service hosts.
#include "launcher/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/paths.h"
#include "platform/registry.h"
#include "support/temp_home.h"

namespace {

// Checks the settings reader and writer, the folder for application data and the list of service
// hosts. The fixture works in a temporary home and drops the remembered state before and after
// each test, since the data folder is worked out once and then kept. Its store helper writes
// straight to the registry layer, past the product's writer, so that tests can plant quoted or
// malformed values for the reader to meet.
struct LauncherSettings : ::testing::Test {
  zvtest::TempHome home;
  void SetUp() override { zelvora::forget_settings_state(); }
  void TearDown() override { zelvora::forget_settings_state(); }

  static void store(const std::string& name, const std::string& text) {
    ASSERT_EQ(zv::reg_set_string(zv::RegHive::HKCU, zelvora::kSettingsKey, name, text), 0);
  }
};

TEST_F(LauncherSettings, ReaderRemovesOnlyAMatchingPairOfQuotes) {
  struct Case {
    const char* stored;
    const char* read;
  };
  // Quotes go only as a pair around the whole text, and only one pair: "a"b" in quotes reads as
  // a"b. A lone quote is one character, not a pair, and stays.
  const Case cases[] = {
      {"\"de\"", "de"}, {"de", "de"}, {"\"\"", ""}, {"\"", "\""},
      // An opening quote without its closing one keeps every character.
      {"\"de", "\"de"}, {"de\"", "de\""}, {"\"a\"b\"", "a\"b"},
  };
  for (const Case& c : cases) {
    store("lang", c.stored);
    EXPECT_EQ(zelvora::RG_GetString("lang"), c.read) << c.stored;
    EXPECT_EQ(zelvora::RG_GetLang("lang"), c.read) << c.stored;
  }
}

TEST_F(LauncherSettings, MissingOrOtherTypesReadEmptyWithoutMessages) {
  ASSERT_EQ(zv::reg_set_dword(zv::RegHive::HKCU, zelvora::kSettingsKey, "ipc_port", 20500), 0);
  // The byte 0xFF never occurs in UTF-8, so this value is stored but cannot be read as text.
  store("bad", "a\xFF");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zelvora::RG_GetString("missing"), "");
  EXPECT_EQ(zelvora::RG_GetString("ipc_port"), "");
  EXPECT_EQ(zelvora::RG_GetString("bad"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LauncherSettings, OpenMakesTheFourKeys) {
  EXPECT_EQ(zelvora::RG_Open(), 0);
  for (const char* key : {"Software\\Zelvan\\Desktop", "Software\\Zelvan\\Desktop\\3.0",
                          "Software\\Zelvan\\Desktop\\FileStorage", "Software\\Zelvan\\Desktop\\Authentication"})
    EXPECT_EQ(zv::reg_open_key(zv::RegHive::HKCU, key), 0) << key;
}

// Unlike a missing value, which reads empty in silence, a store that cannot be opened also leaves
// a message naming the setting.
TEST_F(LauncherSettings, UnreadableStoreIsReportedAndReadsEmpty) {
  // A folder where the store's file belongs: the store cannot be opened.
  ASSERT_EQ(zv::make_dirs(zv::registry_path(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zelvora::RG_GetString("lang"), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("err1="), std::string::npos) << err;
  EXPECT_NE(err.find("name=lang"), std::string::npos) << err;
}

TEST_F(LauncherSettings, WriterStoresPlainTextAndRefusesBadInput) {
  EXPECT_EQ(zelvora::RG_SetString("zvd_two_windows_mode", "1"), 0);
  std::string raw;
  // Reading below the product's reader shows that the writer adds no quotes, which the reader
  // would have hidden.
  ASSERT_EQ(zv::reg_get_string(zv::RegHive::HKCU, zelvora::kSettingsKey, "zvd_two_windows_mode", &raw), 0);
  EXPECT_EQ(raw, "1");
  EXPECT_EQ(zelvora::RG_GetString("zvd_two_windows_mode"), "1");

  EXPECT_EQ(zelvora::RG_SetString("lang", "a\xFF"), 87);
  EXPECT_EQ(zelvora::RG_SetString(std::string(260, 'n'), "x"), 87);
  // 259 characters is the longest name accepted; 260 is refused with 87, the same result as for
  // text that is not UTF-8.
  EXPECT_EQ(zelvora::RG_SetString(std::string(259, 'n'), "x"), 0);
  // The refused write left nothing behind.
  EXPECT_EQ(zelvora::RG_GetString("lang"), "");
}

TEST_F(LauncherSettings, AppDataPathsHangOffTheProductFolder) {
  const std::string base = home.path("home/.config/Zelvan/Desktop/3.0");
  EXPECT_TRUE(zelvora::app_data_known());
  EXPECT_EQ(zelvora::app_data_path(""), base);
  EXPECT_EQ(zelvora::app_data_path("chromium"), base + "/chromium");
  EXPECT_EQ(zelvora::app_data_path("zelvora.log"), base + "/zelvora.log");
  // Worked out once: a later change of the environment is not seen.
  setenv("XDG_CONFIG_HOME", home.path("other").c_str(), 1);
  EXPECT_EQ(zelvora::app_data_path("chromium"), base + "/chromium");
}

TEST_F(LauncherSettings, RelativeHomeLeavesTheBaseUnknown) {
  for (const char* var : {"XDG_CONFIG_HOME", "HOME"}) {
    // The folder is kept once worked out, so without this the second round would only see the
    // first round's answer.
    zelvora::forget_settings_state();
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", home.path("home").c_str(), 1);
    // Set last, so it overrides the good values above. In the first round HOME is still absolute,
    // which shows that a relative XDG_CONFIG_HOME is not passed over in favour of HOME.
    setenv(var, "relative/dir", 1);
    EXPECT_FALSE(zelvora::app_data_known()) << var;
    EXPECT_EQ(zelvora::app_data_path("chromium"), "") << var;
  }
}

TEST(LauncherServiceHosts, FirstTwoEntriesCanBeReplaced) {
  const std::vector<std::string> before = zelvora::service_hosts();
  ASSERT_EQ(before.size(), static_cast<size_t>(zelvora::kServiceHostCount));
  zelvora::set_service_host0("auth.test");
  zelvora::set_service_host1("www.test");
  std::vector<std::string> after = zelvora::service_hosts();
  EXPECT_EQ(after[0], "auth.test");
  EXPECT_EQ(after[1], "www.test");
  EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()),
            std::vector<std::string>(before.begin() + 2, before.end()));
  // The list belongs to the whole process, so the old entries go back for the tests that follow.
  zelvora::set_service_host0(before[0]);
  zelvora::set_service_host1(before[1]);
}

}  // namespace
