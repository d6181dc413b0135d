// Unicode normalisation and case folding over utf8proc.
//
// Names on disk may be stored composed (NFC) or decomposed (NFD, as copied
// from some systems); names from the portal are compared in NFC. Texts that
// are not valid UTF-8 (Linux names are bytes) are never changed: the
// functions report them and hand the input back untouched.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zv {

enum class NormForm { NFC = 1, NFD = 2 };  // numbered as Windows numbers them

// Normalises into out. Returns false (out = text unchanged) when the text is
// not valid UTF-8.
bool normalize_utf8(NormForm form, const std::string& text, std::string* out);
bool is_normalized_utf8(NormForm form, const std::string& text);

// Unicode case folding (for case-insensitive names). Returns false for
// invalid UTF-8.
bool casefold_utf8(const std::string& text, std::string* out);

// UTF-8 <-> UTF-16 (char16_t wherever something counts UTF-16 units). Strict:
// invalid UTF-8 (overlong forms, surrogates, values above U+10FFFF, cut
// sequences) or unpaired UTF-16 surrogates give nullopt.
std::optional<std::u16string> utf8_to_wide(std::string_view text);
std::optional<std::string> wide_to_utf8(std::u16string_view text);

// The well-formed UTF-8 sequence at text[i]: its length, and its code point
// in *out (optional); 0 when there is none there (an overlong form, a
// surrogate, a value above U+10FFFF, a cut sequence).
size_t decode_utf8(std::string_view text, size_t i, char32_t* out);

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The value of an ASCII hexadecimal digit (either case), -1 for any other
// character.
constexpr int hex_digit_value(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace zv
