/*
 * Text converters that take a view and build a new string, except for skip_bom, which returns a
 * view into the caller's text. The lookup tables are constants, so calls need no setup and no
 * order. The decoders deal with bad input differently: base64_decode rejects the whole text,
 * percent_decode lets a malformed piece through unchanged, and mend_json_utf8 replaces the pieces
 * it finds broken.
 */
#include "encoding.h"

#include <array>
#include <cstdint>

#include "log_line.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse alphabet, -1 outside it. Built at compile time, so no thread
// fills it at run time.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kReverse = make_reverse();

}  // namespace


// Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
// giving 19, 22, 5, 46 and so "TWFu".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes may be left. The missing low bits are zero and "=" fills the group: "M" gives
  // "TQ==", "Ma" gives "TWE=".
  const size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  if (n % 4) return std::nullopt;
  size_t pad = 0;
  // A nonzero multiple of 4 is at least 4, so looking back two characters stays inside the text.
  if (n && text[n - 1] == '=') {
    pad = 1;
    if (text[n - 2] == '=') pad = 2;
  }
  std::string out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t pos = i + k;
      if (pos >= n - pad) {
        v <<= 6;  // padding of the final group
        continue;
      }
      // The cast stops bytes from 0x80 up becoming negative indexes where char is signed.
      const int8_t d = kReverse[static_cast<unsigned char>(text[pos])];
      if (d < 0) return std::nullopt;  // outside the alphabet, "=" in the middle included
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  // Padding was decoded as zero bits, so its bytes are cut off here: "TQ==" yields 4D 00 00 and
  // keeps only 4D.
  out.resize(out.size() - pad);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text before either is read, so "%4" at the end is copied as
    // is. Output is not scanned again: "%2541" becomes "%41".
    const int hi = text[i] == '%' && i + 2 < text.size() ? zv::hex_digit_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? zv::hex_digit_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += ch;
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string url_encode(std::string_view text) { return percent_encode(text, false); }

std::string url_encode_path(std::string_view path) { return percent_encode(path, true); }

std::string_view skip_bom(std::string_view text) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    log_plain("Skip BOM\n");
    return text.substr(3);
  }
  return text;
}

namespace {

// Value of four hex digits, 0 to 0xFFFF, or -1. The length check lets callers pass a position near
// or past the end.
int hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = t[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

}  // namespace

std::optional<std::string> mend_json_utf8(std::string_view t) {
  std::string out;
  bool mended = false;
  bool in_string = false;
  size_t i = 0;
  // The first bad piece copies everything before it into out, so i must advance only afterwards. A
  // text without damage is never copied.
  auto replace = [&](size_t bad) {
    if (!mended) {
      out.assign(t.substr(0, i));
      mended = true;
    }
    out += JSON_MENDED;
    i += bad;
  };
  while (i < t.size()) {
    const char c = t[i];
    size_t take = 1;
    if (in_string && c == '\\' && i + 1 < t.size()) {
      take = 2;
      if (t[i + 1] == 'u') {
        const int u = hex4(t, i + 2);
        take = u < 0 ? 2 : 6;
        if (u >= 0xD800 && u <= 0xDBFF) {
          const bool escape_follows = i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u';
          const int low = escape_follows ? hex4(t, i + 8) : -1;
          if (low < 0xDC00 || low > 0xDFFF) {
            replace(6);
            continue;
          }
          take = 12;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          replace(6);
          continue;
        }
      }
    } else if (c == '"') {
      in_string = !in_string;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t cp = 0;
      take = zv::decode_utf8(t, i, &cp);
      if (take == 0) {
        // One byte at a time, so two stray bytes give two replacement characters and reading
        // resumes at the next possible start.
        replace(1);
        continue;
      }
    }
    if (mended) out.append(t.substr(i, take));
    i += take;
  }
  if (!mended) return std::nullopt;
  return out;
}
