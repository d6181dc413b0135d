/*
 * Checks the MD5 code against fixed digests and against OpenSSL, from memory and from files. Data
 * goes through the one-call form and through Init, Update and Final, and both ways must give the
 * same hex text. The file tests add empty, large and deeply nested files, and the error numbers
 * for paths that cannot be read.
 */
#include "md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "support/temp_home.h"

namespace {

// Reference digest from OpenSSL, to check the block and padding edges.
std::string openssl_md5(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  // The hex text comes from the tested library's own formatter, so only the 16 digest bytes are
  // independent here; the formatting is covered by the literal digests.
  return md5_hex_digest(out);
}

TEST(Md5, Rfc1321Vectors) {
  struct Case { const char* in; const char* hex; };
  // The 62-byte row has no room for the length in its first block, so padding takes a second one;
  // the 80-byte row is one full block and 16 bytes.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.hex) << '"' << c.in << '"';
}

// Lengths around the padding edges (55 fits the length in one block, 56 does
// not) and the block size, fed whole and in uneven pieces.
TEST(Md5, BlockEdgesAndSplitUpdates) {
  // The fixed seed makes data and piece sizes the same in every run.
  std::mt19937 rng(7);
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 65537u}) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string want = openssl_md5(data);
    EXPECT_EQ(md5_hex(data), want) << len;

    zv::MD5_CTX ctx;
    zv::MD5_Init(&ctx);
    size_t pos = 0;
    while (pos < len) {
      // Pieces are 1 to 70 bytes long, so some can stay inside a 64-byte block and others can
      // cross its end; the last is cut to what remains.
      size_t step = std::min<size_t>(len - pos, 1 + rng() % 70);
      zv::MD5_Update(&ctx, data.data() + pos, step);
      pos += step;
    }
    uint8_t digest[16];
    zv::MD5_Final(digest, &ctx);
    EXPECT_EQ(md5_hex_digest(digest), want) << len << " in pieces";
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&ctx);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof ctx, [](uint8_t b) { return b == 0; })) << "context wiped";
  }
}

TEST(Md5File, DigestsOfFiles) {
  zvtest::TempHome home;
  std::string hex = "unset";
  ASSERT_TRUE(zvtest::write_file(home.path("empty"), ""));
  EXPECT_EQ(md5_file(home.path("empty"), hex), 0);
  EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");

  std::string big(200000, '\0');
  // The factor 31 is odd, so the bytes run through all 256 values before they repeat.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  ASSERT_TRUE(zvtest::write_file(home.path("big.bin"), big));
  EXPECT_EQ(md5_file(home.path("big.bin"), hex), 0);
  EXPECT_EQ(hex, openssl_md5(big));

  // Longer than the classic 260-character limit.
  std::string deep = home.root();
  while (deep.size() < 300) deep += "/folder_with_a_long_name";
  ASSERT_TRUE(zvtest::write_file(deep + "/f.txt", "abc"));
  EXPECT_EQ(md5_file(deep + "/f.txt", hex), 0);
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5File, FailuresGiveWin32Numbers) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("file"), "x"));
  struct Case { std::string path; int err; const char* line; };
  const Case cases[] = {
      {home.path("missing"), 2, "md5_file: failed to open "},
      {home.path("file/below"), 3, "md5_file: failed to open "},
      {home.root(), 5, "md5_file: failed to open "},  // a folder is no file
  };
  for (const auto& c : cases) {
    // The preset text shows that a failure leaves the caller's string untouched.
    std::string hex = "keep";
    testing::internal::CaptureStdout();
    EXPECT_EQ(md5_file(c.path, hex), c.err) << c.path;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(hex, "keep");
  }
}

}  // namespace
