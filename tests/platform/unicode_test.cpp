/*
 * Checks the text conversions on fixed byte strings: normal forms and case folding within UTF-8,
 * then the way to UTF-16 and back, where malformed input has to give no value.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace {

const std::string kNfc = "Gr\xc3\xbc\xc3\x9f";     // "Grüß"
const std::string kNfd = "Gru\xcc\x88\xc3\x9f";    // u + combining diaeresis

TEST(Unicode, NormalisesBothWaysAndLeavesBadBytes) {
  std::string out;
  ASSERT_TRUE(zv::normalize_utf8(zv::NormForm::NFC, kNfd, &out));
  EXPECT_EQ(out, kNfc);
  ASSERT_TRUE(zv::normalize_utf8(zv::NormForm::NFD, kNfc, &out));
  EXPECT_EQ(out, kNfd);
  EXPECT_TRUE(zv::is_normalized_utf8(zv::NormForm::NFC, kNfc));
  EXPECT_FALSE(zv::is_normalized_utf8(zv::NormForm::NFC, kNfd));

  // The literal is split because a hex escape would take the "b" as another digit. On failure the
  // output is the input unchanged, not the result of the call before.
  const std::string bad = "a\xff" "b";
  EXPECT_FALSE(zv::normalize_utf8(zv::NormForm::NFC, bad, &out));
  EXPECT_EQ(out, bad);

  ASSERT_TRUE(zv::casefold_utf8("Software\\ÄRGER", &out));
  EXPECT_EQ(out, "software\\ärger");
}

TEST(Utf16, RoundTripCountsUnits) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x96\x87 \xF0\x9F\x98\x80";  // Grüße 文 😀
  auto wide = zv::utf8_to_wide(text);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, u"Gr\u00fc\u00dfe \u6587 \U0001F600");
  // Eight characters of one unit each, spaces included, and a surrogate pair: 8 + 2 = 10.
  EXPECT_EQ(wide->size(), 10u);  // the emoji takes two units
  EXPECT_EQ(zv::wide_to_utf8(*wide), text);
  EXPECT_EQ(zv::utf8_to_wide(""), std::u16string());
}

TEST(Utf16, InvalidInputFails) {
  // In order: two overlong forms, an encoded surrogate, a value above U+10FFFF, a cut sequence, a
  // lone continuation byte and a byte UTF-8 never uses.
  const char* bad8[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "a\xFF"};
  for (const char* b : bad8) EXPECT_FALSE(zv::utf8_to_wide(b).has_value()) << b;
  const char16_t hi = 0xD83D, lo = 0xDE00;
  const std::u16string bad16[] = {std::u16string(1, hi), std::u16string(1, lo) + u"x", u"a" + std::u16string(1, hi) + u"b",
                                  std::u16string(1, lo) + std::u16string(1, hi)};
  for (const auto& b : bad16) EXPECT_FALSE(zv::wide_to_utf8(b).has_value());
}

}  // namespace
