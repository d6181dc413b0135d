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

  const std::string bad = "a\xff" "b";
  EXPECT_FALSE(zv::normalize_utf8(zv::NormForm::NFC, bad, &out));
  EXPECT_EQ(out, bad);

  std::u16string u16out;
  ASSERT_TRUE(zv::normalize_utf16(zv::NormForm::NFC, u"Gru\u0308\U0001F600", &u16out));
  EXPECT_EQ(u16out, u"Gr\u00fc\U0001F600");
  const std::u16string lone(1, static_cast<char16_t>(0xD800));
  EXPECT_FALSE(zv::normalize_utf16(zv::NormForm::NFD, lone, &u16out));
  EXPECT_EQ(u16out, lone);

  ASSERT_TRUE(zv::casefold_utf8("Software\\ÄRGER", &out));
  EXPECT_EQ(out, "software\\ärger");
}

}  // namespace
