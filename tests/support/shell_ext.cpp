/*
 * Feeds the extension its inputs, loads it in-process and runs its host programs as child
 * processes. The write functions put files where the extension looks for them, and
 * explorer_overlays turns the text printed by the explorer program into a map keyed by path. Tests
 * of the linked-in modules use ShellExtTest instead, which brackets each test with the
 * configuration lock and a cleared account table.
 */
#include "support/shell_ext.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config.h"
#include "fileprop.h"
#include "process.h"
#include "shell_module.h"

namespace zvtest {

#ifdef SHELLEXT_LIB
const char* const kShellExtLib = SHELLEXT_LIB;
const char* const kExplorerBin = EXPLORER_BIN;
const char* const kRegsvr32Bin = REGSVR32_BIN;
#else
const char* const kShellExtLib = "";
const char* const kExplorerBin = "";
const char* const kRegsvr32Bin = "";
#endif

bool write_tabs(const std::vector<std::string>& lines) {
  std::string text;
  // Each line gets its own newline, the last one too; an empty list writes an empty file.
  for (const std::string& l : lines) text += l + "\n";
  return write_file(get_config_dir() + "/tabs.txt", text);
}

bool write_account_file(const std::string& host, const std::string& login, const std::string& suffix,
                        const std::string& text) {
  return write_file(account_path(host, login, suffix), text);
}

LoadedShellExt::LoadedShellExt() {
  HRESULT hr = S_OK;
  std::string error;
  server_ = load_inproc_server(kShellExtLib, &hr, &error);
  // A constructor cannot use the ASSERT macros, so a failed load is recorded and the test goes on;
  // check ok() before using operator->.
  EXPECT_TRUE(server_) << error;
}

LoadedShellExt::~LoadedShellExt() {
  if (server_) unload_inproc_server(*server_);
}

FendoRun run_regsvr32(const std::vector<std::string>& args) { return run_program(kRegsvr32Bin, args); }
FendoRun run_explorer(const std::vector<std::string>& args) { return run_program(kExplorerBin, args); }

std::map<std::string, OverlayLine> explorer_overlays(const std::vector<std::string>& paths, FendoRun* run) {
  std::vector<std::string> args{"--all"};
  args.insert(args.end(), paths.begin(), paths.end());
  FendoRun r = run_explorer(args);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::map<std::string, OverlayLine> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cols;
    size_t pos = 0;
    // Cuts at each tab; the text after the last tab is added below, so "/a\tx\ty\tz" gives four
    // columns and a trailing tab gives an empty last one.
    for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1) cols.push_back(line.substr(pos, tab - pos));
    cols.push_back(line.substr(pos));
    // Lines with another number of columns are skipped, and a path printed twice keeps its later
    // line.
    if (cols.size() == 4) out[cols[0]] = OverlayLine{cols[1], cols[2], cols[3]};
  }
  for (const std::string& p : paths) EXPECT_EQ(out.count(p), 1u) << "no line for " << p << "\n" << r.out;
  // Moved out last, because the failure messages above still read r.out.
  if (run) *run = std::move(r);
  return out;
}

void ShellExtTest::SetUp() {
  ASSERT_EQ(shell_module_attach(nullptr, "/opt/filemanager/explorer.exe"), 1);
  ASSERT_TRUE(is_explorer_host());
  // Taken before the account table is cleared; TearDown clears it again before unlocking, so both
  // changes happen under the lock.
  lock = std::unique_lock(config_lock());
  forget_accounts();
}

void ShellExtTest::TearDown() {
  forget_accounts();
  lock.unlock();
}

}  // namespace zvtest
