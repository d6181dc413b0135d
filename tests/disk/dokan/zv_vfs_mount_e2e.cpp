// `Fendo ... mount` without its file-system library: the two error lines,
// exit code 2, and no task started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fendo_process.h"
#include "support/temp_home.h"

namespace {

TEST(DriveStartE2E, WithoutTheLibraryNothingStarts) {
  zvtest::TempHome home;
  // A Fendo without libdokan1.so beside it (it looks in its own folder).
  const std::string alone = home.path("bin/Fendo");
  std::filesystem::create_directories(home.path("bin"));
  std::filesystem::copy_file(FENDO_BIN, alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home.path("mnt"));

  zvtest::FendoProcess fendo(alone, {"127.0.0.1:1", "ann", "pw", "mount", home.path("mnt")}, home.path("run"));
  EXPECT_EQ(fendo.wait_exit(), 2) << fendo.err();
  const std::string err = fendo.err();
  const size_t missing = err.find("Can't load dokan1.dll");
  ASSERT_NE(missing, std::string::npos) << err;
  EXPECT_NE(err.find("Unable to init Dokan, err=2", missing), std::string::npos) << err;
  EXPECT_EQ(err.find("Mounting"), std::string::npos) << "no drive task";
  EXPECT_EQ(err.find("DB_OPEN"), std::string::npos) << "no database opened";
}

}  // namespace
