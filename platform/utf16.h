// UTF-8 <-> UTF-16 (char16_t wherever something counts UTF-16 units). Plain
// code without other dependencies, so the Dokan-style library compiles it
// too.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Strict conversions: invalid UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut sequences) or unpaired UTF-16 surrogates give nullopt.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zv
