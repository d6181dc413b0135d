/*
 * Normalises and case-folds UTF-8 through utf8proc, and converts between UTF-8 and UTF-16 with a
 * strict decoder of its own. Normalising and folding share one helper that hands the input back
 * when utf8proc refuses it. The conversions work one code point at a time and give up at the first
 * malformed sequence instead of putting in a replacement character.
 */
#include "platform/unicode.h"

#include <algorithm>
#include <cstdlib>
#include <utf8proc.h>

namespace zv {
namespace {

bool map_utf8(const std::string& text, int options, std::string* out) {
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &dst,
                                    static_cast<utf8proc_option_t>(options));
  // A negative result is a utf8proc error code; dst is still null then, so there is nothing to
  // free.
  if (n < 0) {
    *out = text;
    return false;
  }
  out->assign(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  // utf8proc allocates the result with malloc, so it is released with free.
  std::free(dst);
  return true;
}

int form_options(NormForm form) {
  return UTF8PROC_STABLE | (form == NormForm::NFC ? UTF8PROC_COMPOSE : UTF8PROC_DECOMPOSE);
}

}  // namespace

bool normalize_utf8(NormForm form, const std::string& text, std::string* out) {
  // Plain ASCII is its own normal form: most paths, and each one a miss of
  // a file look-up tries again in the other form.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    *out = text;
    return true;
  }
  return map_utf8(text, form_options(form), out);
}

// Invalid UTF-8 counts as not normalised in either form.
bool is_normalized_utf8(NormForm form, const std::string& text) {
  std::string n;
  return normalize_utf8(form, text, &n) && n == text;
}

bool casefold_utf8(const std::string& text, std::string* out) {
  // Composes after folding, so a precomposed capital E acute and E followed by U+0301 both give
  // the same small letter.
  return map_utf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD, out);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: the upper bits (3) go into the lead byte, the low six (0x29) into the
    // continuation byte.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t decode_utf8(std::string_view text, size_t i, char32_t* out) {
  if (i >= text.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[i]);
  char32_t cp;
  size_t len;
  // Smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min;
  if (c < 0x80) { cp = c; len = 1; min = 0; }
  else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; min = 0x10000; }
  else return 0;
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (out) *out = cp;
  return len;
}

std::optional<std::u16string> utf8_to_wide(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes, so this is enough.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, &cp);
    if (len == 0) return std::nullopt;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits give D83D, the low ten DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::optional<std::string> wide_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right behind it; the pair is then consumed as
      // one code point.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace zv
