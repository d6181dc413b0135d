// The real Zelvora binary, installed into a folder of its own with the
// recording stand-in of the engine's main library beside it: the engine's
// command line, the protocol-URL hand-over with and without a running
// instance, the library's place, exit codes, working folder and log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/engine/main_dll.h"
#include "platform/registry.h"
#include "support/fendo_process.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char* kSettingsKey = "Software\\Zelvan\\Desktop\\3.0";

// Runs a step in another current folder and comes back.
class InFolder {
 public:
  // The failures are reported with EXPECT because the ASSERT macros return from the function,
  // which a constructor does not allow.
  explicit InFolder(const std::string& dir) {
    EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  // Runs on an early return from a failed ASSERT as well, so later tests do not start in the wrong
  // folder. The negation uses the result, as a plain cast to void does not quiet the compiler's
  // unused-result warning.
  ~InFolder() { (void)!chdir(saved_); }

 private:
  char saved_[PATH_MAX] = {};
};

struct ZelvoraE2E : ::testing::Test {
  // Members are initialised in the order they are declared: home must come before the paths built
  // from it, and install before bin.
  zvtest::TempHome home;
  zvtest::UdpRecorder app;
  std::string install = home.path("opt/zelvora");
  std::string bin = install + "/Zelvora";
  std::string base = home.path("home/.config/Zelvan/Desktop/3.0");
  std::string record = home.path("record.jsonl");
  std::string work = home.path("work");

  void SetUp() override {
    ASSERT_TRUE(app.ok());
    app.become_desktop_app();
    fs::create_directories(install);
    fs::create_directories(work);
    fs::copy_file(ZELVORA_BIN, bin);
    place_library(install);
    setenv("ZV_ENGINE_RECORD", record.c_str(), 1);
  }
  // The variables live in the test process itself, so a lingering or failing engine set up by one
  // test would otherwise carry over into the next.
  void TearDown() override {
    unsetenv("ZV_ENGINE_RECORD");
    unsetenv("ZV_ENGINE_LINGER");
    unsetenv("ZV_ENGINE_EXIT");
  }

  static void place_library(const std::string& dir) {
    fs::create_directories(dir);
    // Overwriting lets a test place the library again in a folder that already has one.
    fs::copy_file(ENGINE_STUB_LIB, dir + "/libchrome.so", fs::copy_options::overwrite_existing);
  }
  zvtest::FendoRun run(const Strings& args) { return zvtest::run_program(bin, args); }

  // The stand-in library's records, one JSON object per line.
  std::vector<nlohmann::json> records(const std::string& path = "") const {
    // Only lines closed by a line end are parsed, so a last line still being written is left out
    // rather than failing the parse. Empty text gives no records.
    std::vector<nlohmann::json> out;
    const std::string text = zvtest::read_file_text(path.empty() ? record : path);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    return out;
  }
  // The engine's argument vector after the program, from the one ChromeMain.
  Strings engine_args() const {
    // The first entry of argv is the program and is dropped. With no ChromeMain record the test is
    // marked failed and the list is empty, so callers that index the result rely on the engine
    // having run.
    const auto recs = records();
    for (const auto& r : recs)
      if (r["call"] == "ChromeMain") {
        Strings argv = r["argv"].get<Strings>();
        return Strings(argv.begin() + 1, argv.end());
      }
    ADD_FAILURE() << "ChromeMain did not run";
    return {};
  }
  // The feature switch has to stay first: the command-line test replaces entry 0 with the value it
  // expects.
  Strings product_switches() const {
    return {"--enable-features=ChromeRootStoreUsed", "--autoplay-policy=no-user-gesture-required", "--no-sandbox",
            "--no-first-run", "--enable-logging", "--log-file=" + base + "/zelvora.log"};
  }
  // Every datagram that reached the application up to now: a marker sent
  // after the run arrives behind anything the launcher sent.
  Strings datagrams_so_far() {
    // Call this only after the run has ended. Otherwise a datagram could arrive behind the marker,
    // and pop_back would remove that one instead.
    EXPECT_EQ(app.send_to(app.port(), "marker"), 0);
    EXPECT_TRUE(app.wait_text("marker"));
    Strings texts = app.texts();
    texts.pop_back();
    return texts;
  }
  static bool wait_path(const std::string& path) {
    // Gives up after 10 seconds, so a launcher that never creates the path fails the test instead
    // of hanging it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!zvtest::path_exists(path)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(ZelvoraE2E, EngineCommandLineCarriesTheProductSwitches) {
  struct Case {
    const char* name;
    Strings args;
    const char* lang;       // the setting, nullptr = unset
    Strings before;         // expected ahead of the product's switches
    Strings features;       // the enable-features value appended (empty = ChromeRootStoreUsed)
    Strings after;          // expected behind them
  };
  // In the last case the given --no-sandbox moves ahead of the URL and the product still adds its
  // own: one given switch, six product switches and the URL make 8 entries. A given switch is
  // never replaced, so --lang=fr stays and --lang=de follows it.
  const Case cases[] = {
      {"plain start", {}, nullptr, {}, {}, {}},
      {"quoted language", {}, "\"de\"", {"--lang=de"}, {}, {}},
      {"one-character language", {}, "d", {}, {}, {}},
      {"setting overrides the given language", {"--lang=fr"}, "de", {"--lang=fr", "--lang=de"}, {}, {}},
      {"two features", {"--enable-features=A,B"}, nullptr, {"--enable-features=A,B"},
       {"--enable-features=A,B,ChromeRootStoreUsed"}, {}},
      {"feature already there", {"--enable-features=X,ChromeRootStoreUsed"}, nullptr,
       {"--enable-features=X,ChromeRootStoreUsed"}, {"--enable-features=X,ChromeRootStoreUsed"}, {}},
      {"non-ASCII features read as empty", {"--enable-features=\xC3\x84"}, nullptr, {"--enable-features=\xC3\x84"},
       {}, {}},
      {"renderer gets the same", {"--type=renderer"}, "\"en\"", {"--type=renderer", "--lang=en"}, {}, {}},
      {"arguments stay last", {"zv://v3/x", "--no-sandbox"}, nullptr, {"--no-sandbox"}, {}, {"zv://v3/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    // The setting outlives a run, so a case without a language must delete what the case before it
    // stored.
    if (c.lang) ASSERT_EQ(zv::reg_set_string(zv::RegHive::HKCU, kSettingsKey, "lang", c.lang), 0);
    else zv::reg_delete_value(zv::RegHive::HKCU, kSettingsKey, "lang");
    const zvtest::FendoRun r = run(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    Strings want = c.before;
    Strings product = product_switches();
    // An empty list keeps the default, which holds ChromeRootStoreUsed alone.
    if (!c.features.empty()) product[0] = c.features[0];
    want.insert(want.end(), product.begin(), product.end());
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(engine_args(), want);
  }
}

TEST_F(ZelvoraE2E, CrashHandlerProcessesAreLeftAlone) {
  for (const char* type : {"crashpad-handler", "fallback-handler"}) {
    const zvtest::FendoRun r = run({std::string("--type=") + type, "--one"});
    EXPECT_EQ(r.code, 38) << type;
    EXPECT_NE(r.err.find("not part of this build"), std::string::npos) << r.err;
  }
  // No record means that the process ended before the engine's library did any work.
  EXPECT_TRUE(records().empty());
  std::string mode;
  // The value is not found, so --one was ignored along with the rest of the setup.
  EXPECT_EQ(zv::reg_get_string(zv::RegHive::HKCU, kSettingsKey, "zvd_two_windows_mode", &mode), 2);
}

TEST_F(ZelvoraE2E, WindowModeSwitchesWriteTheSetting) {
  ASSERT_EQ(run({"--one"}).code, 0);
  std::string mode;
  ASSERT_EQ(zv::reg_get_string(zv::RegHive::HKCU, kSettingsKey, "zvd_two_windows_mode", &mode), 0);
  EXPECT_EQ(mode, "0");
  std::remove(record.c_str());
  ASSERT_EQ(run({"--one", "--two"}).code, 0);
  ASSERT_EQ(zv::reg_get_string(zv::RegHive::HKCU, kSettingsKey, "zvd_two_windows_mode", &mode), 0);
  EXPECT_EQ(mode, "1");
  // The switches stay on the engine's command line.
  EXPECT_EQ(engine_args().size(), product_switches().size() + 2);
}

TEST_F(ZelvoraE2E, ProtocolUrlGoesToTheRunningInstance) {
  // Keeps the first instance alive while the second one runs. It is unset again below, before the
  // second process inherits the environment.
  setenv("ZV_ENGINE_LINGER", "1", 1);
  zvtest::FendoProcess running(bin, {}, home.path("running"));
  ASSERT_TRUE(running.started());
  // The second process recognises a running instance by this lock, so starting it any earlier
  // would be a race.
  ASSERT_TRUE(wait_path(base + "/chromium/SingletonLock"));
  unsetenv("ZV_ENGINE_LINGER");

  const std::string second = home.path("second.jsonl");
  // With a record file of its own, the second process proves by that file's absence that it never
  // reached the engine.
  setenv("ZV_ENGINE_RECORD", second.c_str(), 1);
  // The escapes and the ampersand would change if the URL were decoded or rebuilt on its way.
  const std::string url = "zv://v3/open/https%3A%2F%2Fportal.test%2Fdisk%2F?a=1&b=%20x";
  const zvtest::FendoRun r = run({"--protocolhandler=" + url});
  EXPECT_EQ(r.code, 0) << r.err;
  // Byte for byte, no line end.
  ASSERT_TRUE(app.wait_text("[] ZvProtocolUrl " + url));
  EXPECT_FALSE(zvtest::path_exists(second)) << "the engine was loaded a second time";
  EXPECT_NE(zvtest::read_file_text(base + "/debug.log").find("*** GetDefaultUserDataDirectory: " + base + "/chromium"),
            std::string::npos);

  running.stop(SIGTERM);
  EXPECT_EQ(running.wait_exit(), 0);
  // A normal end on SIGTERM takes the lock away, so the next start finds no instance.
  EXPECT_FALSE(zvtest::path_exists(base + "/chromium/SingletonLock"));
  EXPECT_EQ(records().size(), 2u);  // the first instance's ChromeMain and relaunch check
}

TEST_F(ZelvoraE2E, ProtocolUrlWithNoInstanceStartsTheEngineWithTheSwitch) {
  // A lock left by an instance that ended does not count.
  fs::create_directories(base + "/chromium");
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  // The host is the right one, so the process id alone decides. Linux gives out no id as high as
  // 999999999, so it can belong to no live process.
  ASSERT_EQ(symlink((std::string(host) + "-999999999").c_str(), (base + "/chromium/SingletonLock").c_str()), 0);

  const zvtest::FendoRun r = run({"--protocolhandler=zv://v3/x"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The URL is sent even though no instance runs, and the engine then starts with the switch as
  // well.
  EXPECT_EQ(datagrams_so_far(), Strings{"[] ZvProtocolUrl zv://v3/x"});
  const Strings args = engine_args();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "--protocolhandler=zv://v3/x");
  // The old link was replaced by a lock of the new process.
  EXPECT_EQ(records()[0]["singleton"], "taken");
}

TEST_F(ZelvoraE2E, EmptyOrNonAsciiUrlIsNotHandedOver) {
  for (const char* arg : {"--protocolhandler=", "--protocolhandler=zv://v3/\xC3\xA4"}) {
    std::remove(record.c_str());
    const zvtest::FendoRun r = run({arg});
    EXPECT_EQ(r.code, 0) << r.err;
    // The switch still reaches the engine unchanged, byte for byte.
    EXPECT_EQ(engine_args()[0], arg);
  }
  // Checked once behind the loop, so it covers both runs.
  EXPECT_EQ(datagrams_so_far(), Strings{});
}

TEST_F(ZelvoraE2E, PortBelowOneHundredSendsNothing) {
  // 50 is below 100, which turns sending off; the engine starts regardless.
  ASSERT_EQ(zv::reg_set_string(zv::RegHive::HKCU, kSettingsKey, "ipc_port", "50"), 0);
  EXPECT_EQ(run({"--protocolhandler=zv://v3/x"}).code, 0);
  EXPECT_EQ(datagrams_so_far(), Strings{});
  EXPECT_EQ(engine_args()[0], "--protocolhandler=zv://v3/x");
}

TEST_F(ZelvoraE2E, MainLibraryIsTakenFromTheVersionFolderFirst) {
  // A folder named after the engine's version, beside the binary, goes first. The test then
  // removes one library at a time: the versioned copy, the copy beside the binary, and at last
  // none, which ends with code 7.
  const std::string versioned = install + "/" + engine::kEngineVersion;
  place_library(versioned);
  ASSERT_EQ(run({}).code, 0);
  EXPECT_EQ(records()[0]["library"], versioned + "/libchrome.so");

  fs::remove(versioned + "/libchrome.so");
  std::remove(record.c_str());
  ASSERT_EQ(run({}).code, 0);
  EXPECT_EQ(records()[0]["library"], install + "/libchrome.so");
  // In a browser process the relaunch check follows ChromeMain, which makes it the second record.
  EXPECT_EQ(records()[1]["call"], "Relaunch");

  fs::remove(install + "/libchrome.so");
  const zvtest::FendoRun r = run({});
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("cannot load the engine's main library"), std::string::npos) << r.err;
}

TEST_F(ZelvoraE2E, ExitCodeIsTheEngines) {
  setenv("ZV_ENGINE_EXIT", "5", 1);
  EXPECT_EQ(run({}).code, 5);
  std::remove(record.c_str());
  // A utility process ends itself with the result; no relaunch check.
  EXPECT_EQ(run({"--type=utility"}).code, 5);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["call"], "ChromeMain");
}

TEST_F(ZelvoraE2E, BrowserProcessWorksInItsOwnFolder) {
  // Starting from a folder other than the installation shows whether the process changes it: the
  // browser moves to its install folder, while a renderer keeps the one it was given.
  InFolder in(work);
  ASSERT_EQ(run({}).code, 0);
  EXPECT_EQ(records()[0]["cwd"], install);
  std::remove(record.c_str());
  ASSERT_EQ(run({"--type=renderer"}).code, 0);
  EXPECT_EQ(records()[0]["cwd"], work);
}

TEST_F(ZelvoraE2E, LogFallsBackToTheExecutablesFolderWithoutTheProductFolder) {
  // The result depends on this: once the product folder exists, debug.log is written there, as the
  // running-instance test shows.
  ASSERT_FALSE(zvtest::path_exists(base));
  ASSERT_EQ(run({"--protocolhandler=zv://v3/x"}).code, 0);
  EXPECT_NE(zvtest::read_file_text(install + "/debug.log").find("*** GetDefaultUserDataDirectory: "),
            std::string::npos);
}

TEST_F(ZelvoraE2E, UnknownApplicationDataFolderIsRefused) {
  // A relative home would resolve against the current folder, so an empty work folder afterwards
  // shows that nothing was created from it.
  InFolder in(work);
  // This variable goes before HOME, so it must be unset for the relative HOME to count.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "relative/home", 1);
  const zvtest::FendoRun r = run({"--protocolhandler=zv://v3/x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("application-data folder is unknown"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_FALSE(zvtest::path_exists(install + "/debug.log"));
  EXPECT_FALSE(zvtest::path_exists(record));
  // The refusal comes before the hand-over: no log, no engine and no datagram.
  EXPECT_EQ(datagrams_so_far(), Strings{});
}

}  // namespace
