/*
 * Splits an argument vector into a table of lower-case switches and an ordered list of arguments,
 * and joins them back into a vector. The constructor and the Append methods record switches
 * through set_switch, which feeds both the table that the lookups read and the ordered list that
 * argv() replays. ForCurrentProcess yields null before Init and after Reset.
 */
#include "launcher/engine/command_line.h"

#include <memory>

namespace engine {
namespace {

std::unique_ptr<CommandLine> g_current;

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Length of the switch prefix ("--" or "-"), 0 for an argument.
size_t switch_prefix(const std::string& arg) {
  // A bare "--" or "-" fails both tests and yields 0.
  if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) return 2;
  if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') return 1;
  return 0;
}

}  // namespace

CommandLine::CommandLine(int argc, const char* const* argv) {
  if (argc > 0 && argv[0]) program_ = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (arg == "--") {
      for (++i; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
      break;
    }
    const size_t prefix = switch_prefix(arg);
    const size_t eq = arg.find('=', prefix);
    // For "--Foo=a=b" prefix is 2 and eq is 5, so the name is "foo" and the value "a=b". "--=x"
    // leaves an empty name and is kept whole as an argument.
    const std::string name = prefix ? ascii_lower(arg.substr(prefix, eq == std::string::npos ? eq : eq - prefix)) : "";
    if (name.empty()) {
      args_.push_back(arg);
      continue;
    }
    if (name == "single-argument" && eq == std::string::npos) {
      set_switch(name, "", false);
      std::string rest;
      for (int k = i + 1; k < argc; ++k) {
        if (k > i + 1) rest += ' ';
        rest += argv[k] ? argv[k] : "";
      }
      // With nothing behind the switch no argument is added, not even an empty one.
      if (i + 1 < argc) args_.push_back(rest);
      break;
    }
    if (eq == std::string::npos) set_switch(name, "", false);
    else set_switch(name, arg.substr(eq + 1), true);
  }
}

bool CommandLine::Init(int argc, const char* const* argv) {
  if (g_current) return false;
  g_current = std::make_unique<CommandLine>(argc, argv);
  return true;
}

CommandLine* CommandLine::ForCurrentProcess() { return g_current.get(); }

void CommandLine::Reset() { g_current.reset(); }

bool CommandLine::HasSwitch(const std::string& name) const { return switches_.count(ascii_lower(name)) != 0; }

std::string CommandLine::GetSwitchValueNative(const std::string& name) const {
  auto it = switches_.find(ascii_lower(name));
  return it == switches_.end() ? std::string() : it->second;
}

std::string CommandLine::GetSwitchValueASCII(const std::string& name) const {
  std::string v = GetSwitchValueNative(name);
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
  // slip past the test.
  for (unsigned char c : v)
    if (c >= 0x80) return std::string();
  return v;
}

void CommandLine::AppendSwitch(const std::string& name) { set_switch(ascii_lower(name), "", false); }

void CommandLine::AppendSwitchNative(const std::string& name, const std::string& value) {
  // An empty value is listed as "--name", whereas a parsed "--name=" keeps its "=".
  set_switch(ascii_lower(name), value, !value.empty());
}

void CommandLine::set_switch(const std::string& name, const std::string& value, bool has_value) {
  switches_[name] = value;
  switch_args_.push_back(has_value ? "--" + name + "=" + value : "--" + name);
}

std::vector<std::string> CommandLine::argv() const {
  std::vector<std::string> out{program_};
  out.insert(out.end(), switch_args_.begin(), switch_args_.end());
  // An argument "-x" would otherwise come back as a switch when the vector is parsed again.
  bool needs_end = false;
  for (const std::string& a : args_) needs_end = needs_end || (!a.empty() && a[0] == '-');
  if (needs_end) out.emplace_back("--");
  out.insert(out.end(), args_.begin(), args_.end());
  return out;
}

}  // namespace engine
