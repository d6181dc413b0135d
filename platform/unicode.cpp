#include "platform/unicode.h"

#include <cstdlib>
#include <utf8proc.h>

namespace zv {
namespace {

bool map_utf8(const std::string& text, int options, std::string* out) {
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &dst,
                                    static_cast<utf8proc_option_t>(options));
  if (n < 0) {
    *out = text;
    return false;
  }
  out->assign(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return true;
}

int form_options(NormForm form) {
  return UTF8PROC_STABLE | (form == NormForm::NFC ? UTF8PROC_COMPOSE : UTF8PROC_DECOMPOSE);
}

bool utf16_to_utf8(const std::u16string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    utf8proc_int32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return true;
}

bool utf8_to_utf16(const std::string& in, std::u16string* out) {
  out->clear();
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(in.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

bool normalize_utf8(NormForm form, const std::string& text, std::string* out) {
  return map_utf8(text, form_options(form), out);
}

bool is_normalized_utf8(NormForm form, const std::string& text) {
  std::string n;
  return normalize_utf8(form, text, &n) && n == text;
}

bool normalize_utf16(NormForm form, const std::u16string& text, std::u16string* out) {
  std::string u8, n8;
  if (!utf16_to_utf8(text, &u8) || !normalize_utf8(form, u8, &n8) || !utf8_to_utf16(n8, out)) {
    *out = text;
    return false;
  }
  return true;
}

bool casefold_utf8(const std::string& text, std::string* out) {
  return map_utf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD, out);
}

}  // namespace zv
