/*
 * Decodes and encodes form texts, checks and splits drive paths, parses decimal numbers, and wraps
 * OpenSSL's digests and random bytes. parse_form cuts a text at its separators before url_decode
 * sees the pieces, and valid_drive_path runs valid_utf8 before it looks at single segments. Two
 * pieces of state outlast a call: a per-thread request counter behind connection_reused(), and one
 * stop flag whose mutex and condition variable are shared by request_stop, stop_requested and
 * wait_ms.
 */
#include "portal_util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace portal {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_stop = false;
}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" without two hex digits behind it stays as it is: "%4" and "%zz" come out unchanged,
    // while "%41" becomes "A".
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

Form parse_form(std::string_view text) {
  Form form;
  size_t pos = 0;
  // After the last pair pos is size + 1, which ends the loop. "a=1&&b" gives "a=1" and "b" with an
  // empty value; the empty pair between them is skipped.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Splitting at the first "=" before decoding keeps an encoded "%3D" inside its key or value;
      // "a=b=c" gives the value "b=c".
      std::string key = url_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
      form.emplace(std::move(key), std::move(value));
    }
    pos = amp + 1;
  }
  return form;
}

// A missing key and a key with an empty value look the same to the caller.
std::string form_value(const Form& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

std::string query_of(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n counts the bytes after the lead byte and cp collects the code point, 6 bits from each. C3
    // A9 starts with cp = 3 and ends with 3 * 64 + 0x29 = 0xE9.
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool valid_drive_path(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  if (!valid_utf8(path)) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string path_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string path_parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Testing for "/" right after the prefix keeps "/ab" from counting as below "/a".
bool path_below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool parse_u64(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap: at v = 1844674407370955161 a 5 still fits and a
    // 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // Written only on success, so a caller's default survives a malformed text.
  out = v;
  return true;
}

bool parse_i64(std::string_view text, int64_t& out) {
  bool neg = !text.empty() && text[0] == '-';
  uint64_t v;
  if (!parse_u64(neg ? text.substr(1) : text, v)) return false;
  // The same limit holds for both signs, so INT64_MIN is refused and the negation below cannot
  // overflow.
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 init failed");
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::update(const void* data, size_t len) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

void Md5::copy_from(const Md5& other) {
  if (EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) != 1)
    throw std::runtime_error("MD5 copy failed");
}

std::string Md5::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // After this the hash takes no more data until copy_from() gives it a live state again.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return to_hex(out, len);
}

std::string md5_hex(std::string_view data) {
  Md5 h;
  h.update(data.data(), data.size());
  return h.hex();
}

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  // These are the 32 raw bytes, not hex as in md5_hex(), and they may contain zeros.
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {
// Needs no lock, but is right only while one thread serves a connection from its first request to
// its last.
thread_local int t_connection_requests = 0;
}

void begin_connection() { t_connection_requests = 0; }

void begin_request() { ++t_connection_requests; }

bool connection_reused() { return t_connection_requests > 1; }

void request_stop() {
  {
    // Setting the flag under the mutex keeps a waiter that has just tested it from missing the
    // wake-up.
    std::lock_guard<std::mutex> lock(g_stop_mu);
    g_stop = true;
  }
  g_stop_cv.notify_all();
}

bool stop_requested() {
  std::lock_guard<std::mutex> lock(g_stop_mu);
  return g_stop;
}

bool wait_ms(uint64_t ms) {
  std::unique_lock<std::mutex> lock(g_stop_mu);
  // wait_for returns the flag's value, so a wait begun after the stop ends at once with false.
  return !g_stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stop; });
}

}  // namespace portal
