// Zelvora's process entry. In order:
//  1. the browser process (no "type" switch) moves to its executable's folder;
//  2. the engine's set-up (termination on out-of-memory, its logging);
//  3. the engine's command line with the product's switches
//     (InitProcessCommandLine);
//  4. a "protocolhandler" URL is handed to the desktop application as the
//     datagram "[] ZvProtocolUrl <url>"; when an instance already runs for
//     the user-data folder, the process ends here with 0;
//  5. the crash-report handler process types are not part of this build;
//  6. the engine's main library is loaded and its ChromeMain runs with the
//     command line; a "utility" process ends itself with its result.
// Before anything, a process whose application-data folder is unknown ends
// with a message and ZELVORA_EXIT_NO_APP_DATA, writing nothing.
#pragma once

namespace zelvora {

constexpr int ZELVORA_EXIT_NO_APP_DATA = 1;
constexpr int ZELVORA_EXIT_NOT_BUILT = 38;

int zelvora_main(int argc, char** argv);

}  // namespace zelvora
