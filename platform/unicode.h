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

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zv
