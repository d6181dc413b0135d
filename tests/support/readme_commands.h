// The commands README.md shows, for the tests that run them as the README
// writes them: only the placeholders it names change (PORT, the ports the
// programs report, PACKAGE and EXTERNAL-ROOT), and the folders `build/`
// and `build/demo/` become the test's build folder and demo home.
//
// Each command is found by a key, a text only it holds. kReadmeKeys lists
// every key a test runs; a test checks that each command of the README
// holds exactly one of them, so a command added to the README without a
// test fails.
//
//   zvtest::ReadmePlaces places{.demo = home.root(), .port = emu.port()};
//   zvtest::FendoRun r = zvtest::run_readme(zvtest::kReadmePub, places);
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fendo_process.h"

namespace zvtest {

struct ReadmeCommand {
  std::string text;  // without the code block's indentation
  int line = 0;      // in README.md, from 1
};

// Every line of README.md's indented code blocks.
std::vector<ReadmeCommand> readme_commands();

// Keys, one per command.
extern const char* const kReadmeDemo;        // ./scripts/demo.sh
extern const char* const kReadmeTests;       // ./scripts/test.sh: what runs these tests, never run by them
extern const char* const kReadmeExportHome;  // the demo's home: first line
extern const char* const kReadmeExportXdg;   // the demo's home: second line
extern const char* const kReadmeEmulator;    // zv_portal on the demo's drive
extern const char* const kReadmeSyncd;
extern const char* const kReadmePub;
extern const char* const kReadmeMkdirDrive;
extern const char* const kReadmeMount;
extern const char* const kReadmePut;     // a change on the emulator's side
extern const char* const kReadmeIpcList;
extern const char* const kReadmePull;    // the pull word by hand
extern const char* const kReadmeWs;
extern const char* const kReadmeWsPage;  // curl of the database page
extern const char* const kReadmeRegister;
extern const char* const kReadmeOverlays;
extern const char* const kReadmeMenu;
extern const char* const kReadmeUnregister;
extern const char* const kReadmeLauncher;
extern const char* const kReadmeUriRegister;
extern const char* const kReadmeUriUnregister;
extern const std::vector<const char*> kReadmeKeys;

// The one command that holds the key (a test failure when none or several do).
std::string readme_command(const char* key);

// What the placeholders become.
struct ReadmePlaces {
  std::string demo;     // build/demo (and $PWD/build/demo)
  int port = 0;         // PORT: the emulator
  int ws_port = 0;      // 40080: the web server
  int pull_port = 0;    // 20156: the pull endpoint
  std::string package;  // PACKAGE
  std::string external_root;  // EXTERNAL-ROOT
};
// The text with every placeholder replaced, in one pass.
std::string readme_placed(const std::string& text, const ReadmePlaces& places);

// The command as bash runs it at the repository's root, after the two
// lines that set the demo's home (unless it is one of the scripts).
// With exec, bash becomes the command's program, so that a signal reaches it.
std::string readme_script(const char* key, const ReadmePlaces& places, bool exec = false);

// Runs the command to its end.
FendoRun run_readme(const char* key, const ReadmePlaces& places,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60));
// Starts it in the background, bash replaced by the command's program
// (output in "<dir>/bash.out" and "<dir>/bash.err").
std::unique_ptr<FendoProcess> start_readme(const char* key, const ReadmePlaces& places, const std::string& dir);

}  // namespace zvtest
