// Small encoders and decoders shared by the program: Base64, URL
// percent-encoding of form values, the UTF-8 byte-order mark; UTF-8 <->
// UTF-16 conversion comes from the platform layer.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode.h"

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

// The reverse for texts of URLs: "%" and two hex digits (either case) become
// that byte; a "%" without two hex digits after it stays as it is; "+"
// stays "+".
std::string percent_decode(std::string_view text);

// The text after a leading UTF-8 byte-order mark (EF BB BF), printing the
// plain line "Skip BOM"; the text itself when it has none.
std::string_view skip_bom(std::string_view text);

// UTF-16 conversion and UTF-8 encoding of code points live in the platform
// layer (the programs share them).
using zv::append_utf8;
using zv::utf8_to_wide;
using zv::wide_to_utf8;

// A JSON text that cannot be read because of bytes that are no UTF-8, or of
// an escaped surrogate without its partner: the text with each such piece
// replaced by U+FFFD (JSON_MENDED), so that the rest can be read; nullopt
// when there is nothing to replace.
constexpr std::string_view JSON_MENDED = "\xEF\xBF\xBD";
std::optional<std::string> mend_json_utf8(std::string_view text);
