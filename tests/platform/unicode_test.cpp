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

  ASSERT_TRUE(zv::casefold_utf8("Software\\ÄRGER", &out));
  EXPECT_EQ(out, "software\\ärger");
}

}  // namespace
