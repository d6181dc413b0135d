// The engine's logging: leveled lines to a log file and/or standard error.
//
// A line reads "[pid:tid:MMDD/HHMMSS.mmm:LEVEL:file(line)] message". The log
// file is opened on the first line that goes to a file (OpenDefaultLogFile),
// so a process that logs nothing creates no file. Verbose lines (VLOG) are
// written only up to the verbose level the caller set (the engine's "v"
// switch). Lines from several threads never interleave.
#pragma once
#include <string>

namespace engine {

enum LogDestination : unsigned { LOG_NONE = 0, LOG_TO_FILE = 1, LOG_TO_STDERR = 2 };
enum LogSeverity : int { LOG_VERBOSE = -1, LOG_INFO = 0, LOG_WARNING = 1, LOG_ERROR = 2 };

struct LoggingSettings {
  unsigned destination = LOG_TO_FILE;
  std::string log_file;  // empty: the default name (OpenDefaultLogFile)
  int min_level = LOG_INFO;
  int vlog_level = 0;
};

void InitLogging(const LoggingSettings& settings);

// Opens the log file when lines go to a file and none is open. Without a
// name set, the name is "<application-data folder>/debug.log"; when that
// cannot be opened, "debug.log" in the current folder. A process whose
// application-data folder is unknown (no absolute per-user folder) opens
// nothing and never falls back to the current folder. True when a file is
// open or none is wanted.
bool OpenDefaultLogFile();
// The name the log file has (or will have); empty when none is known yet.
std::string LogFileName();
// Closes the file; the next line opens it again. Tests only.
void CloseLogFile();

// One line at the level; dropped below the minimum level.
void LogMessage(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A verbose line, written when the verbose level is at least `verbosity`.
void VerboseMessage(int verbosity, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace engine

#define ENGINE_LOG_INFO(...) ::engine::LogMessage(::engine::LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define ENGINE_LOG_ERROR(...) ::engine::LogMessage(::engine::LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define ENGINE_VLOG(v, ...) ::engine::VerboseMessage((v), __FILE__, __LINE__, __VA_ARGS__)
