// Fendo's log line and time texts.
//
// Every diagnostic is one line
//   "[%s] %04llu %-5s [%s:%d:%s] " + message + "\n"
// (local time with milliseconds, thread id modulo 10000, TRACE or ERROR,
// source file, line, function), written to standard output (its buffer
// flushed within 100 ms, at once for ERROR) and again to standard error.
// Secrets (token_sid, password, sessionId, zelvanSessionId, cookies, the
// web server's stop secret) are masked in every line before it is written.
//
// Plain lines without the prefix (log_plain) go to standard output only.
#pragma once
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

enum LogLevel { LOG_LEVEL_TRACE = 0, LOG_LEVEL_ERROR = 1 };

// Longest message a log line carries; a longer one is cut and ends with
// "... (N bytes)".
constexpr size_t LOG_MESSAGE_MAX = 65536;

void log_line(int level, const char* src_file, int src_line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void log_plain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A text of whole lines without the prefix, to both outputs as log lines go.
void log_text(const std::string& text);

#define LOG_TRACE(...) ::log_line(LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_ERROR(...) ::log_line(LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a helper split out of a longer step: its lines name the step.
#define LOG_TRACE_IN(func, ...) ::log_line(LOG_LEVEL_TRACE, __FILE__, __LINE__, (func), __VA_ARGS__)
#define LOG_ERROR_IN(func, ...) ::log_line(LOG_LEVEL_ERROR, __FILE__, __LINE__, (func), __VA_ARGS__)

// Sends the lines elsewhere: a library that runs inside another program's
// process writes them to a file of its own (out) and not to the program's
// streams (err null: nowhere). Call before any other thread logs. Lines
// sent elsewhere are written through the file's buffer and flushed by its
// owner: no helper thread is started in the other program, which may unload
// the library at any time.
void log_set_outputs(FILE* out, FILE* err);

// printf into a string.
std::string vformat(const char* fmt, va_list ap);

// The prefix of a line as written now ("[time] tttt LEVEL [file:line:func] ").
std::string log_prefix(int level, const char* src_file, int src_line, const char* func);

// Replaces the values of secret parameters in a text by "***".
std::string mask_secrets(const std::string& text);

// File name part of a compile-time source path (after the last "/" or "\").
const char* log_source_name(const char* path);

// Calling thread's id modulo 10000, as printed in the thread field.
uint64_t log_thread_id();

// --- time texts --------------------------------------------------------

// Seconds part in local time through strftime(date_fmt); above 993,254,399 s
// the result is final_fmt applied to the date text (and the millisecond
// remainder when final_fmt is longer than two characters); at or below it,
// the plain decimal millisecond number.
std::string format_time_ms(uint64_t ms, const char* date_fmt, const char* final_fmt);
std::string time_str(uint64_t ms);       // "%Y-%m-%d %H:%M:%S.mmm"
std::string file_time_str(uint64_t ms);  // "%Y-%m-%d %H-%M-%S"
uint64_t now_ms();                       // UTC milliseconds since 1970
std::string now_time_str();              // time_str(now_ms())
std::string now_str();                   // local "%Y-%m-%d %H:%M:%S"
uint64_t now_sec();                      // seconds since 1970, UTC
uint32_t tick_count();                   // milliseconds since boot, wraps
// Sleeps through the clock seam (ends early on shutdown); returns ms.
uint64_t sleep_ms(uint64_t ms);

// --- per-run log files --------------------------------------------------

// "<config dir>/fendo_<word>_<login>@<host>_<secs>.log"; word is "sync",
// "lock", "unlock", "plink", "plink2", or "[tag]" for a requested switch.
std::string run_log_path(const std::string& config_dir, const std::string& word,
                         const std::string& login, const std::string& host, uint64_t secs);
// Re-opens standard output on a file (created or truncated). 0 or errno;
// on failure standard output stays where it was.
int reopen_stdout(const std::string& path);

// Gives standard output a buffer of LOG_STDOUT_BUFFER bytes (a file or a
// pipe; a terminal stays line by line): the log's lines then go out in one
// write call per buffer rather than per 4 KiB. Call before anything is
// written to standard output (a program's main does).
constexpr size_t LOG_STDOUT_BUFFER = 64 * 1024;
void log_large_stdout_buffer();
// Writes what standard output holds in its buffer (lines reach it within
// 100 ms by themselves, ERROR lines at once).
void log_flush();
// Rotation while the program runs: once standard output's file holds more
// than limit bytes (counted as lines are written, whatever the tasks do),
// the line that passed it calls rotate, which moves standard output to a
// new file (0) or leaves it (an error: tried again after as many bytes
// more). Only a regular file rotates; limit 0 switches it off.
void log_rotate_by_size(uint64_t limit, std::function<int()> rotate);
