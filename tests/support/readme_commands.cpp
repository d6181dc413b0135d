/*
 * Turns a command shown in README.md into a bash script and runs it, to its end or in the
 * background. A lookup reads the README again, collects the lines of its code blocks and picks the
 * one holding the key; the placeholders are replaced only after that, and the result goes under a
 * cd and, where needed, the two export lines. Nothing is cached between calls. The folder strings
 * are built during static initialization, so call these functions from running tests, not from
 * another file's static initializers.
 */
#include "support/readme_commands.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zvtest {
namespace {

#ifdef ZV_SOURCE_DIR
const std::string kSourceDir = ZV_SOURCE_DIR;
#else
// Relative to the current folder, so without the define the tests have to start at the
// repository's root.
const std::string kSourceDir = ".";
#endif
#ifdef ZV_BUILD_DIR
const std::string kBuildDir = ZV_BUILD_DIR;
#else
const std::string kBuildDir = "build";
#endif

// Counts spaces only, so a tab ends the indentation. A line of nothing but spaces gives its full
// length, which keeps substr(indent) in range.
size_t indent_of(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

bool is_script(const std::string& command) { return command.rfind("./scripts/", 0) == 0; }

}  // namespace

const char* const kReadmeDemo = "./scripts/demo.sh";
const char* const kReadmeTests = "./scripts/test.sh";
const char* const kReadmeExportHome = "export HOME=";
const char* const kReadmeExportXdg = "export XDG_CONFIG_HOME=";
const char* const kReadmeEmulator = "zv_portal --state";
const char* const kReadmeSyncd = " syncd ";
const char* const kReadmePub = " pub ";
const char* const kReadmeMkdirDrive = "mkdir -p ";
const char* const kReadmeMount = " mount ";
const char* const kReadmePut = "/_emu/put";
const char* const kReadmeIpcList = " ipc_list";
const char* const kReadmePull = "printf pull";
const char* const kReadmeWs = " ws ";
const char* const kReadmeWsPage = "/zvd6/db/";
// Keys are matched against the README's raw text, before build/ or PORT is replaced, so they spell
// placeholders as the README does.
const char* const kReadmeRegister = "regsvr32.exe build/";
const char* const kReadmeOverlays = "explorer.exe --all ";
const char* const kReadmeMenu = "explorer.exe --menu ";
const char* const kReadmeUnregister = "regsvr32.exe /u ";
const char* const kReadmeLauncher = "build/launcher/Zelvora";
const char* const kReadmeUriRegister = "ZelvoraUriRegistrar register ";
const char* const kReadmeUriUnregister = "ZelvoraUriRegistrar unregister ";
const std::vector<const char*> kReadmeKeys = {
    kReadmeDemo,      kReadmeTests,    kReadmeExportHome, kReadmeExportXdg,   kReadmeEmulator,
    kReadmeSyncd,     kReadmePub,      kReadmeMkdirDrive, kReadmeMount,       kReadmePut,
    kReadmeIpcList,   kReadmePull,     kReadmeWs,         kReadmeWsPage,      kReadmeRegister,
    kReadmeOverlays,  kReadmeMenu,     kReadmeUnregister, kReadmeLauncher,    kReadmeUriRegister,
    kReadmeUriUnregister};

// An unreadable README gives an empty list, which readme_command then reports as a count of 0.
std::vector<ReadmeCommand> readme_commands() {
  std::ifstream in(kSourceDir + "/README.md");
  std::vector<ReadmeCommand> out;
  std::string line;
  int number = 0;
  bool after_blank = false, in_block = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.find_first_not_of(' ') == std::string::npos) {
      after_blank = true;
      continue;
    }
    // A code block: indented four spaces past the text it follows (a list
    // item's text is indented two), after a blank line.
    const size_t indent = indent_of(line);
    // After a blank line, a line indented 6 opens a block and the next one at 6 continues it; a
    // line at 2 closes it. Without the blank line, text indented 4 or more is just a wrapped
    // paragraph.
    in_block = indent >= 4 && (in_block || after_blank);
    after_blank = false;
    if (in_block) out.push_back({line.substr(indent), number});
  }
  return out;
}

std::string readme_command(const char* key) {
  std::string found;
  int count = 0;
  for (const ReadmeCommand& c : readme_commands())
    if (c.text.find(key) != std::string::npos) {
      found = c.text;
      ++count;
    }
  // The test goes on after this failure, with an empty string for no match or the last match for
  // several.
  EXPECT_EQ(count, 1) << "README commands holding \"" << key << "\"";
  return found;
}

std::string readme_placed(const std::string& text, const ReadmePlaces& p) {
  // Longest first where one holds another.
  const std::pair<std::string, std::string> places[] = {
      {"$PWD/build/demo", p.demo},
      {"build/demo", p.demo},
      {"build/", kBuildDir + "/"},
      {"EXTERNAL-ROOT", p.external_root},
      {"PACKAGE", p.package},
      {"PORT", std::to_string(p.port)},
      {"40080", std::to_string(p.ws_port)},
      {"20156", std::to_string(p.pull_port)},
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [from, to] : places) {
      if (text.compare(i, from.size(), from) != 0) continue;
      out += to;
      // Steps over the matched text only; the replacement isn't scanned again, so a build folder
      // whose own path holds "build/" is inserted once.
      i += from.size();
      replaced = true;
      break;
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string readme_script(const char* key, const ReadmePlaces& places, bool exec) {
  const std::string command = readme_command(key);
  // The single quotes allow spaces in the path but not a quote character. Exit code 99 tells a
  // failed cd from the command's own failure.
  std::string script = "cd '" + kSourceDir + "' || exit 99\n";
  if (!is_script(command))
    script += readme_placed(readme_command(kReadmeExportHome), places) + "\n" +
              readme_placed(readme_command(kReadmeExportXdg), places) + "\n";
  // exec covers only the first simple command of the line, so it suits commands without a
  // pipeline; the exported variables carry over to the program.
  return script + (exec ? "exec " : "") + readme_placed(command, places) + "\n";
}

FendoRun run_readme(const char* key, const ReadmePlaces& places, std::chrono::milliseconds deadline) {
  return run_program("/bin/bash", {"-c", readme_script(key, places)}, deadline);
}

std::unique_ptr<FendoProcess> start_readme(const char* key, const ReadmePlaces& places, const std::string& dir) {
  return std::make_unique<FendoProcess>("/bin/bash", std::vector<std::string>{"-c", readme_script(key, places, true)},
                                        dir);
}

}  // namespace zvtest
