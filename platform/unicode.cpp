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

}  // namespace

bool normalize_utf8(NormForm form, const std::string& text, std::string* out) {
  return map_utf8(text, form_options(form), out);
}

bool is_normalized_utf8(NormForm form, const std::string& text) {
  std::string n;
  return normalize_utf8(form, text, &n) && n == text;
}

bool casefold_utf8(const std::string& text, std::string* out) {
  return map_utf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD, out);
}

}  // namespace zv
