// The engine's command line: the program, the argument vector and a table of
// switches, with the engine's switch rules.
//
// Parsing an argument vector:
// - "--name" and "-name" are switches, "--name=value" carries a value (split
//   at the first "="); names are kept in lower case; one value per name, the
//   last one given wins, while every occurrence stays in the vector;
// - "--" ends the switches: everything after it is an argument;
// - "--single-argument" ends them too, and everything after it (joined by
//   blanks) is one argument, so a link with blanks or dashes stays whole;
// - anything else is an argument. In the vector the switches come first, in
//   their order, then the arguments (behind "--" when one of them looks like
//   a switch).
//
// Values are bytes (UTF-8 on this system); GetSwitchValueASCII yields the
// empty text for a value holding any byte outside ASCII.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace engine {

class CommandLine {
 public:
  CommandLine() = default;
  CommandLine(int argc, const char* const* argv);

  // The process-wide command line: Init creates it from the process's
  // arguments and returns false (changing nothing) when it exists already.
  static bool Init(int argc, const char* const* argv);
  static CommandLine* ForCurrentProcess();
  // Tests only: drops the process-wide command line.
  static void Reset();

  bool HasSwitch(const std::string& name) const;
  std::string GetSwitchValueASCII(const std::string& name) const;
  std::string GetSwitchValueNative(const std::string& name) const;

  // Sets the switch (replacing an earlier value in the table) and inserts it
  // in its long form just before the arguments; an earlier occurrence stays.
  void AppendSwitch(const std::string& name);
  void AppendSwitchNative(const std::string& name, const std::string& value);

  const std::string& GetProgram() const { return program_; }
  const std::vector<std::string>& GetArgs() const { return args_; }
  const std::map<std::string, std::string>& GetSwitches() const { return switches_; }
  // Program, switches, then the arguments.
  std::vector<std::string> argv() const;

 private:
  void set_switch(const std::string& name, const std::string& value, bool has_value);

  std::string program_;
  std::vector<std::string> switch_args_;  // "--name" or "--name=value", in order
  std::vector<std::string> args_;
  std::map<std::string, std::string> switches_;
};

}  // namespace engine
