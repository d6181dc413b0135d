// Small helpers of the portal emulator: form texts, drive paths, hashes,
// random tokens and a stop signal that wakes every wait of the emulator.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace portal {

// A parsed "a=b&c=d" text ("+" is a blank, %XX a byte). A key given twice
// keeps its first value.
using Form = std::map<std::string, std::string>;
Form parse_form(std::string_view text);
std::string form_value(const Form& form, const std::string& key);
std::string url_decode(std::string_view text);
// Percent-encodes everything except letters, digits and "-._~".
std::string url_encode(std::string_view text);
// The part of a request target after "?", or the empty text.
std::string query_of(const std::string& target);

// A drive path is "/"-prefixed UTF-8 without a trailing "/", without empty,
// "." or ".." segments, without control characters and without "\".
bool valid_drive_path(const std::string& path);
bool valid_utf8(std::string_view text);
std::string path_name(const std::string& path);    // last segment
std::string path_parent(const std::string& path);  // "" for a top-level path
// True when path lies strictly below folder.
bool path_below(const std::string& path, const std::string& folder);

bool parse_u64(std::string_view text, uint64_t& out);
bool parse_i64(std::string_view text, int64_t& out);

uint64_t now_ms();
std::string random_hex(size_t bytes);

// Streaming MD5 (the etag of a file's content).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, size_t len);
  // Takes over the state of another hash (a mark to go back to).
  void copy_from(const Md5& other);
  std::string hex();  // ends the hash
 private:
  void* ctx_;
};
std::string md5_hex(std::string_view data);
std::string sha256(std::string_view data);

// Counts the requests of the connection the calling thread serves: the
// server's task queue calls begin_connection() before each new connection,
// the server begin_request() before each request it routes.
void begin_connection();
void begin_request();
bool connection_reused();  // an earlier request came on this connection

// Process-wide stop: set once when the emulator shuts down; waits end early.
void request_stop();
bool stop_requested();
// Sleeps ms; false when the stop came first.
bool wait_ms(uint64_t ms);

}  // namespace portal
