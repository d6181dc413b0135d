/*
 * Takes a process from main to the engine's ChromeMain, or ends it earlier with an exit code of
 * its own. InitProcessCommandLine builds the process-wide command line, and the logging set-up,
 * the URL hand-over and the process-type checks all read it, so none of them can move above that
 * call. The "type" switch, empty for the browser process, decides which steps a process takes.
 */
#include "launcher/launcher_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "launcher/engine/command_line.h"
#include "launcher/engine/engine_log.h"
#include "launcher/engine/main_dll.h"
#include "launcher/engine/process_singleton.h"
#include "launcher/ipc_send.h"
#include "launcher/process_command_line.h"
#include "launcher/settings.h"
#include "launcher/user_data_dir.h"

namespace zelvora {
namespace {

[[noreturn]] void out_of_memory() {
  fputs("Zelvora: out of memory\n", stderr);
  abort();
}

// The browser process works in its executable's folder; a failure leaves
// the inherited folder.
void set_working_directory(int argc, char** argv) {
  // Parses the arguments separately, because this runs before the process-wide command line
  // exists.
  if (engine::CommandLine(argc, argv).HasSwitch("type")) return;
  const std::string dir = engine::ExecutableDir();
  if (!dir.empty()) (void)!chdir(dir.c_str());
}

void init_engine_logging(const engine::CommandLine& cl) {
  engine::LoggingSettings settings;
  settings.destination = engine::LOG_TO_FILE;
  settings.min_level = engine::LOG_INFO;
  // A missing "v" gives an empty text, which atoi turns into 0; --v=2 gives 2.
  settings.vlog_level = std::atoi(cl.GetSwitchValueASCII("v").c_str());
  engine::InitLogging(settings);
}

// True when the URL went to a running instance and this process is done.
bool hand_over_protocol_url(const engine::CommandLine& cl) {
  const std::string url = cl.GetSwitchValueASCII("protocolhandler");
  if (url.empty()) return false;
  // The URL is sent before the search for a running instance, so a start that finds none goes on
  // with the URL already sent.
  send_ipc_text(("ZvProtocolUrl " + url).c_str());
  std::string user_data;
  return GetDefaultUserDataDirectory(&user_data) && engine::FindRunningChromeWindow(user_data) != 0;
}

}  // namespace

int zelvora_main(int argc, char** argv) {
  if (!app_data_known()) {
    fputs("Zelvora: the application-data folder is unknown: HOME or XDG_CONFIG_HOME must name an absolute folder\n",
          stderr);
    return ZELVORA_EXIT_NO_APP_DATA;
  }
  set_working_directory(argc, argv);
  std::set_new_handler(out_of_memory);

  InitProcessCommandLine(argc, argv);
  const engine::CommandLine& cl = *engine::CommandLine::ForCurrentProcess();
  init_engine_logging(cl);

  if (hand_over_protocol_url(cl)) return 0;

  const std::string type = cl.GetSwitchValueASCII("type");
  if (type == "crashpad-handler" || type == "fallback-handler") {
    fprintf(stderr, "Zelvora: the %s process is not part of this build\n", type.c_str());
    return ZELVORA_EXIT_NOT_BUILT;
  }

  ENGINE_VLOG(1, "About to load main DLL.");
  std::string error;
  const int rc = engine::LaunchMainDll(cl.argv(), type.empty(), &error);
  // The error text, not rc, marks a failed load, since rc may also be the engine's own result.
  if (!error.empty()) {
    fprintf(stderr, "Zelvora: cannot load the engine's main library: %s\n", error.c_str());
    return rc;
  }
  if (type == "utility") {
    // _exit skips exit handlers and static destructors and does not flush stdio, so buffered
    // output is written out first.
    fflush(nullptr);
    _exit(rc);
  }
  return rc;
}

}  // namespace zelvora
