// Small encoders and decoders shared by the program: Base64, URL
// percent-encoding of form values, the UTF-8 byte-order mark, and UTF-8 <->
// UTF-16 conversion (char16_t wherever something counts UTF-16 units).
#pragma once
#include <optional>
#include <string>
#include <string_view>

// Standard alphabet with "=" padding; 4 * ceil(n / 3) characters.
std::string base64_encode(std::string_view bytes);

// Decodes a padded Base64 text. Fails (nullopt) when the length is not a
// multiple of 4, a character lies outside the alphabet, or "=" appears
// anywhere but among the last two characters (the second of them only after
// the first). The empty text decodes to the empty result.
std::optional<std::string> base64_decode(std::string_view text);

// ASCII letters, digits and "-._~" pass; a blank becomes "%20"; every other
// byte becomes "%XX" (upper-case hex).
std::string url_encode(std::string_view text);
// The same with "/" kept: a path for a URL.
std::string url_encode_path(std::string_view path);

// The text after a leading UTF-8 byte-order mark (EF BB BF), printing the
// plain line "Skip BOM"; the text itself when it has none.
std::string_view skip_bom(std::string_view text);

// Strict conversions: invalid UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut sequences) or unpaired UTF-16 surrogates give nullopt.
std::optional<std::u16string> utf8_to_wide(std::string_view text);
std::optional<std::string> wide_to_utf8(std::u16string_view text);

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
