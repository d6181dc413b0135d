// The engine's command-line rules: switch forms, names, values, the ASCII
// accessor, appended switches and the argument vector they make.
#include "launcher/engine/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

engine::CommandLine parse(const Strings& args) {
  std::vector<const char*> argv{"/opt/zv/Zelvora"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return engine::CommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(EngineCommandLine, ParsesSwitchesAndArguments) {
  struct Case {
    Strings args;
    std::map<std::string, std::string> switches;
    Strings rest;  // the arguments
    Strings argv;  // the vector after the program
  };
  const Case cases[] = {
      {{}, {}, {}, {}},
      // Names are lower-cased, values kept; "-x" is a switch too.
      {{"--Lang=DE", "-v=1"}, {{"lang", "DE"}, {"v", "1"}}, {}, {"--lang=DE", "--v=1"}},
      // The value is split at the first "=" only.
      {{"--protocolhandler=zv://h/p?a=1&b=2"}, {{"protocolhandler", "zv://h/p?a=1&b=2"}}, {},
       {"--protocolhandler=zv://h/p?a=1&b=2"}},
      // The last value wins; every occurrence stays in the vector.
      {{"--lang=fr", "--lang=de"}, {{"lang", "de"}}, {}, {"--lang=fr", "--lang=de"}},
      // Switches come before the arguments in the vector.
      {{"a.txt", "--no-sandbox", "b"}, {{"no-sandbox", ""}}, {"a.txt", "b"}, {"--no-sandbox", "a.txt", "b"}},
      // "--" ends the switches; an argument that looks like one stays behind "--".
      {{"--one", "--", "--two", "x"}, {{"one", ""}}, {"--two", "x"}, {"--one", "--", "--two", "x"}},
      // A lone "-" and "--=x" are arguments.
      {{"-", "--=x"}, {}, {"-", "--=x"}, {"--", "-", "--=x"}},
      // Everything after --single-argument is one argument.
      {{"--single-argument", "zv://a b", "--type=renderer"}, {{"single-argument", ""}}, {"zv://a b --type=renderer"},
       {"--single-argument", "zv://a b --type=renderer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const engine::CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.GetSwitches(), c.switches);
    EXPECT_EQ(cl.GetArgs(), c.rest);
    Strings argv = cl.argv();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "/opt/zv/Zelvora");
    EXPECT_EQ(Strings(argv.begin() + 1, argv.end()), c.argv);
  }
}

TEST(EngineCommandLine, AsciiAccessorYieldsEmptyForOtherBytes) {
  const engine::CommandLine cl = parse({"--protocolhandler=zv://h/\xC3\xA4", "--Type=renderer", "--empty="});
  EXPECT_EQ(cl.GetSwitchValueASCII("protocolhandler"), "");
  EXPECT_EQ(cl.GetSwitchValueNative("protocolhandler"), "zv://h/\xC3\xA4");
  EXPECT_EQ(cl.GetSwitchValueASCII("TYPE"), "renderer");
  EXPECT_TRUE(cl.HasSwitch("empty"));
  EXPECT_EQ(cl.GetSwitchValueASCII("empty"), "");
  EXPECT_FALSE(cl.HasSwitch("missing"));
  EXPECT_EQ(cl.GetSwitchValueASCII("missing"), "");
}

TEST(EngineCommandLine, AppendedSwitchReplacesValueAndGoesBeforeArguments) {
  engine::CommandLine cl = parse({"--lang=fr", "file.txt"});
  cl.AppendSwitchNative("lang", "de");
  cl.AppendSwitch("no-first-run");
  cl.AppendSwitchNative("Log-File", "/home/a b/zelvora.log");
  EXPECT_EQ(cl.GetSwitchValueASCII("lang"), "de");
  EXPECT_EQ(cl.argv(), (Strings{"/opt/zv/Zelvora", "--lang=fr", "--lang=de", "--no-first-run",
                                "--log-file=/home/a b/zelvora.log", "file.txt"}));
}

TEST(EngineCommandLine, ProcessWideLineIsMadeOnce) {
  engine::CommandLine::Reset();
  const char* first[] = {"Zelvora", "--a"};
  const char* second[] = {"Zelvora", "--b"};
  EXPECT_TRUE(engine::CommandLine::Init(2, first));
  EXPECT_FALSE(engine::CommandLine::Init(2, second));
  EXPECT_TRUE(engine::CommandLine::ForCurrentProcess()->HasSwitch("a"));
  EXPECT_FALSE(engine::CommandLine::ForCurrentProcess()->HasSwitch("b"));
  engine::CommandLine::Reset();
}

}  // namespace
