// The module's host check and its log: a new file per load in the user's
// temporary folder, private to the user, opening with the attach line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <set>

#include "shell_module.h"
#include "support/shell_ext.h"
#include "support/temp_home.h"

namespace {

TEST(HostCheck, OnlyTheListedProgramNamesAreHosts) {
  struct Case {
    const char* path;
    bool host;
  } cases[] = {
      {"/opt/fm/explorer.exe", true},   {"C:\\Windows\\Explorer.EXE", true}, {"/x/Explorer.exe", true},
      {"/x/EXPLORER.EXE", true},        {"/x/regsvr32.exe", true},           {"/x/explorer.EXE", false},
      {"/x/Explorer.Exe", false},       {"/x/REGSVR32.EXE", false},          {"/x/regsvr32", false},
      {"/usr/bin/nautilus", false},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_path_is_explorer(c.path), c.host) << c.path;
}

// A folder that cannot be opened gives an empty set, the same as a folder without logs.
std::set<std::string> logs_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The prefix and the suffix take 7 characters together, so "zv_.tmp" is left out and
      // "zv_a.tmp", with 8, is taken.
      if (name.rfind("zv_", 0) == 0 && name.size() > 7 && name.substr(name.size() - 4) == ".tmp") out.insert(name);
    }
    closedir(d);
  }
  return out;
}

TEST(ShellLog, EachLoadWritesANewPrivateLog) {
  zvtest::TempHome home;
  const std::string tmp = home.path("tmp");
  std::set<std::string> seen;
  for (int load = 0; load < 2; ++load) {
    auto ext = std::make_unique<zvtest::LoadedShellExt>();
    ASSERT_TRUE(ext->ok());
    std::set<std::string> now = logs_in(tmp);
    // Logs of earlier loads stay in the folder, so the expected count is 1 on the first pass and 2
    // on the second.
    ASSERT_EQ(now.size(), seen.size() + 1u) << "one new log per load";
    std::string fresh;
    for (const std::string& n : now)
      if (!seen.count(n)) fresh = n;
    seen = now;
    struct stat st {};
    ASSERT_EQ(stat((tmp + "/" + fresh).c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The test program is no host: the flag is 0.
    const std::string text = zvtest::read_file_text(tmp + "/" + fresh);
    EXPECT_NE(text.find("] DLL_PROCESS_ATTACH, 12.2.1.63, into "), std::string::npos) << text;
    EXPECT_NE(text.find("unit_tests, 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[", 0), 0u);
    // The detach line is written during unloading, so the library has to be released before the
    // file is read again.
    ext.reset();  // unloaded: the log is closed
    EXPECT_NE(zvtest::read_file_text(tmp + "/" + fresh).find("] DLL_PROCESS_DETACH\n"), std::string::npos);
  }
}

}  // namespace
