// The file-manager extension in tests: what the desktop application leaves
// for it (the tab list, account files), the library loaded as a host loads
// it, and its two host programs (REGSVR32_BIN, EXPLORER_BIN) run with the
// test's environment.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com_runtime.h"
#include "support/fendo_process.h"
#include "support/temp_home.h"

namespace zvtest {

// Writes "<config dir>/tabs.txt" with the lines.
bool write_tabs(const std::vector<std::string>& lines);
// Writes the account file "<config dir>/<login>@<host><suffix>".
bool write_account_file(const std::string& host, const std::string& login, const std::string& suffix,
                        const std::string& text);

// The extension library (SHELLEXT_LIB) loaded and attached; null with a
// test failure when it does not load. Unloaded (when it answers S_OK to
// DllCanUnloadNow) at the end of the test.
class LoadedShellExt {
 public:
  LoadedShellExt();
  ~LoadedShellExt();
  LoadedShellExt(const LoadedShellExt&) = delete;
  LoadedShellExt& operator=(const LoadedShellExt&) = delete;
  InprocServer* operator->() { return server_.get(); }
  bool ok() const { return server_ != nullptr; }

 private:
  std::unique_ptr<InprocServer> server_;
};

// One line of explorer.exe: the overlay shown ("-" for none), its icon
// file, and every identifier that claims the path ("-" for none).
struct OverlayLine {
  std::string shown, icon, all;
};

// explorer.exe --all with the paths; each path's line (a test failure when
// the program fails or leaves a path out). run gets the whole run.
std::map<std::string, OverlayLine> explorer_overlays(const std::vector<std::string>& paths,
                                                     FendoRun* run = nullptr);
FendoRun run_regsvr32(const std::vector<std::string>& args);
FendoRun run_explorer(const std::vector<std::string>& args);

// The extension's modules in the test program, as the file manager's: the
// module attached once per process with a host path the host check
// accepts; each test starts and ends with an empty account table and holds
// config_lock throughout, as the extension's callers do.
class ShellExtTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempHome home;
  std::unique_lock<std::recursive_mutex> lock;
};

}  // namespace zvtest
