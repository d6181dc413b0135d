// Starting another program (the CreateProcess and ShellExecute stand-ins):
// an argument vector, never a shell, so no part of a file name can become a
// command or an option of a shell.
//
// A program gets the caller's standard input, output and error and no other
// descriptor of the caller's.
//
// No helper here starts a thread: a library that calls them (the
// file-manager extension) may be unloaded while the program still runs.
#pragma once
#include <spawn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// Starts argv[0] (searched on PATH when it holds no "/") with the arguments
// and returns at once. The program is started through a short-lived
// intermediate process, so it belongs to init and never waits to be reaped
// by the caller. 0, or an errno value (EINVAL for an empty vector, the
// exec's error when the program cannot be started).
int spawn_detached(const std::vector<std::string>& argv);

// Starts the program and waits for its end, at most timeout_ms (0: without
// limit). 0 with its exit code in *exit_code (128 + the signal's number
// when a signal ended it); ETIMEDOUT when it did not end in time: it is then
// asked to stop (SIGTERM, SIGKILL a few seconds later) and reaped; else the
// start's errno value.
int spawn_wait(const std::vector<std::string>& argv, uint64_t timeout_ms, int* exit_code);

// Opens a document or a link with the user's default program for it
// ("xdg-open TARGET"; the ShellExecute "open" verb). 0 or an errno value.
int shell_open(const std::string& target);

// Makes a spawn start its program with no signal blocked and SIGINT and
// SIGTERM at their default action, whatever the caller's thread blocks (the
// daemon blocks its stop signals in every thread).
void spawn_default_signals(posix_spawnattr_t* attr);

}  // namespace zv
