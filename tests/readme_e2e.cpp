// The README's commands, run as it writes them (support/readme_commands.h):
// the demo, the demo's account reached from another shell (publish, the
// emulator again on the demo's drive, the daemon, the pull word by hand,
// the web server, the extension's hosts), the launcher and the URI helper.
// The drive's mount is in readme_fuse.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "support/readme_commands.h"
#include "support/temp_home.h"
#include "support/uri_package.h"

namespace {

namespace fs = std::filesystem;
using zvtest::FendoRun;
using zvtest::ReadmePlaces;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first number after `lead` in the text; 0 when there is none.
int number_after(const std::string& text, const std::string& lead) {
  const std::regex re(lead + "([0-9]+)");
  std::smatch m;
  return std::regex_search(text, m, re) ? std::stoi(m[1]) : 0;
}

// Polls until the background command's standard output holds a number
// after `lead`.
int wait_number(zvtest::FendoProcess& p, const std::string& lead, std::chrono::seconds deadline) {
  int n = 0;
  zvtest::wait_until([&] { return (n = number_after(p.out(), lead)) > 0 || !p.running(); }, deadline);
  return n;
}

// Every command of the README is run by one of these tests (or is the
// script that runs them).
TEST(ReadmeCommands, EveryCommandIsRunByATest) {
  const std::vector<zvtest::ReadmeCommand> commands = zvtest::readme_commands();
  ASSERT_GE(commands.size(), zvtest::kReadmeKeys.size());
  for (const zvtest::ReadmeCommand& c : commands) {
    int keys = 0;
    for (const char* key : zvtest::kReadmeKeys) keys += has(c.text, key);
    EXPECT_EQ(keys, 1) << "README.md:" << c.line << ": " << c.text;
  }
  for (const char* key : zvtest::kReadmeKeys) zvtest::readme_command(key);
}

// The demo, then its account from another shell: while it runs, after it
// with the emulator again on the drive it left.
TEST(ReadmeCommands, DemoThenItsAccountByHand) {
  zvtest::TempHome home;
  ReadmePlaces places;
  places.demo = home.path("demo");
  setenv("DEMO_DIR", places.demo.c_str(), 1);
  setenv("BUILD_DIR", ZV_BUILD_DIR, 1);
  setenv("ZV_WAIT_SCALE", "0.1", 1);

  // ./scripts/demo.sh: it builds what it runs, starts the emulator and
  // the daemon, and shows the drive arriving in the folder.
  auto demo = zvtest::start_readme(zvtest::kReadmeDemo, places, home.path("run/demo"));
  places.port = wait_number(*demo, "Portal emulator +http://127\\.0\\.0\\.1:", std::chrono::seconds(240));
  ASSERT_GT(places.port, 0) << demo->out() << demo->err();
  const std::string drive = places.demo + "/Drive";
  ASSERT_TRUE(zvtest::wait_until([&] { return demo->out().find("[folder] /README.txt") != std::string::npos; },
                                 std::chrono::seconds(60)))
      << demo->out();
  EXPECT_TRUE(fs::exists(drive + "/Documents/Notes 2026.txt"));

  // pub, beside the demo's daemon.
  FendoRun r = zvtest::run_readme(zvtest::kReadmePub, places);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nhttp://127.0.0.1:" + std::to_string(places.port) + "/pub/")) << r.out;
  EXPECT_EQ(r.err, "") << "2>/dev/null keeps the log's second copy out";

  // Ctrl-C: the demo stops its daemon and the emulator; the folder stays.
  demo->stop(SIGINT);
  EXPECT_EQ(demo->wait_exit(std::chrono::seconds(60)), 0) << demo->out() << demo->err();
  EXPECT_TRUE(has(demo->out(), "demo: stopped")) << demo->out();
  EXPECT_TRUE(fs::exists(drive + "/README.txt"));

  // The emulator again, on the drive the demo left: the published file is there.
  auto emu = zvtest::start_readme(zvtest::kReadmeEmulator, places, home.path("run/emu"));
  places.port = wait_number(*emu, "listening on ", std::chrono::seconds(30));
  ASSERT_GT(places.port, 0) << emu->err();
  const std::string tree_url = "http://127.0.0.1:" + std::to_string(places.port) + "/_emu/tree";
  FendoRun tree = zvtest::run_program("/usr/bin/curl", {"-s", tree_url});
  EXPECT_TRUE(has(tree.out, "\"path\":\"/Docs/README.md\"")) << tree.out;

  // The daemon as the demo runs it, then a change on the portal's side
  // that reaches it by the pull word sent by hand.
  auto daemon = zvtest::start_readme(zvtest::kReadmeSyncd, places, home.path("run/syncd"));
  // Its first pull is over before the change is made.
  ASSERT_TRUE(daemon->wait_output("Snapshot res=", std::chrono::seconds(60))) << daemon->out();
  ASSERT_TRUE(zvtest::wait_until([&] { return fs::exists(drive + "/Docs/README.md"); })) << daemon->out();
  r = zvtest::run_readme(zvtest::kReadmePut, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(zvtest::wait_until([&] {
    r = zvtest::run_readme(zvtest::kReadmeIpcList, places);
    return (places.pull_port = number_after(r.out, "fdneo_pull_ipc port=")) >= 100;
  })) << r.out;
  r = zvtest::run_readme(zvtest::kReadmePull, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(daemon->wait_output("PULL: [pull]", std::chrono::seconds(30))) << "the word was taken";
  EXPECT_TRUE(zvtest::wait_until([&] { return zvtest::read_file_text(drive + "/Documents/hello.txt") == "Hello"; }))
      << daemon->out();
  daemon->stop(SIGINT);
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();

  // The web server alone, and its database page.
  auto ws = zvtest::start_readme(zvtest::kReadmeWs, places, home.path("run/ws"));
  places.ws_port = wait_number(*ws, "bound to port=", std::chrono::seconds(30));
  ASSERT_GT(places.ws_port, 0) << ws->out();
  r = zvtest::run_readme(zvtest::kReadmeWsPage, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "/Documents/hello.txt")) << r.out;
  ws->stop(SIGINT);  // Ctrl-C ends it
  EXPECT_TRUE(zvtest::wait_until([&] { return !ws->running(); }, std::chrono::seconds(10)));

  // The extension's hosts on the demo's folder.
  r = zvtest::run_readme(zvtest::kReadmeRegister, places);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "succeeded (0x00000000)")) << r.out;
  r = zvtest::run_readme(zvtest::kReadmeOverlays, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, drive + "/README.txt\t00ZelvanShellExt_1\t")) << r.out;
  r = zvtest::run_readme(zvtest::kReadmeMenu, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\tzvlink\t")) << r.out;
  r = zvtest::run_readme(zvtest::kReadmeUnregister, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "DllUnregisterServer")) << r.out;

  emu->stop(SIGINT);
  EXPECT_EQ(emu->wait_exit(), 0);
  for (const char* v : {"DEMO_DIR", "BUILD_DIR", "ZV_WAIT_SCALE"}) unsetenv(v);
}

// The launcher and the URI helper, in a home laid out as the demo's.
TEST(ReadmeCommands, LauncherAndUriHelper) {
  zvtest::TempHome home;
  ReadmePlaces places;
  places.demo = home.root();  // its home/ and tmp/ are the demo's
  places.package = home.path("Zelvora.msix");
  places.external_root = home.path("opt/zelvora");
  fs::create_directories(places.external_root);

  FendoRun r = zvtest::run_readme(zvtest::kReadmeLauncher, places);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string record = zvtest::read_file_text(home.path("engine.jsonl"));
  EXPECT_TRUE(has(record, "\"--lang=de\"")) << record;

  const zvtest::PackageKey key = zvtest::make_package_key();
  zvtest::trust_package_key(key);
  ASSERT_TRUE(zvtest::write_package(places.package, zvtest::manifest_xml({}), {}, &key));
  r = zvtest::run_readme(zvtest::kReadmeUriRegister, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("outcome=registered ", 0), 0u) << r.out;
  r = zvtest::run_readme(zvtest::kReadmeUriUnregister, places);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("outcome=removed ", 0), 0u) << r.out;
}

}  // namespace
