/*
 * Checks how credential values are stored in the registry and read back: quote stripping,
 * passwords kept as protected base64, and per-domain values sealed before storage. The tests write
 * through RG_Set or the DomData setters and compare the raw stored text with what the getters
 * return. A value that cannot be opened is expected to read as an empty string. The last test has
 * two processes write to one store and looks for lost values.
 */
#include "credentials.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encoding.h"
#include "platform/registry.h"
#include "support/temp_home.h"

namespace {

struct Credentials : ::testing::Test {
  zvtest::TempHome home;
};

TEST_F(Credentials, GetStringQuoteRules) {
  struct Case { const char* stored; const char* str; };
  // From two characters up, a leading quote costs the value its first and last character, whatever
  // the last one is: "x reads as empty, while a lone quote stays.
  const Case cases[] = {
      {"\"quoted\"", "quoted"}, {"\"", "\""}, {"\"\"", ""}, {"plain", "plain"}, {"\"x", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RG_Set("v", c.stored), 0);
    EXPECT_EQ(RG_GetString("v"), c.str) << c.stored;
    EXPECT_EQ(RG_GetRawString("v"), c.stored);
  }
  EXPECT_EQ(RG_GetString("missing"), "");
}

TEST_F(Credentials, SavedPasswordsOpenThroughTheProtectedBlob) {
  ASSERT_EQ(RG_Set("sa", protect_b64("pässwörd")), 0);
  ASSERT_EQ(RG_Set("sa2", "not base64!"), 0);
  EXPECT_EQ(RG_Get("password"), "pässwörd");
  EXPECT_EQ(RG_Get("password2"), "");
  // A blob protected under another user's key does not open.
  std::string other = protect_b64("x");
  // Without the key file that protected it, the blob must no longer open, as for another user.
  ASSERT_EQ(unlink((home.root() + "/home/.config/Zelvan/protect.key").c_str()), 0);
  EXPECT_EQ(unprotect_b64(other), "");
}

TEST_F(Credentials, DomDataRoundTripAndPlainValues) {
  ASSERT_EQ(SetUserDomData("portal.example", "bob", "lsv2", "1700000000123"), 0);
  // The entry name joins domain, key and user, so the name passed to DecryptDomData below is
  // lsv2_bob.
  std::string raw = RG_GetRawString("v_portal.example_lsv2_bob");
  EXPECT_EQ(raw.rfind("$s$", 0), 0u);
  EXPECT_EQ(raw.find("1700000000123"), std::string::npos);
  EXPECT_EQ(GetUserDomData("portal.example", "bob", "lsv2"), "1700000000123");
  // Another domain's key does not open it.
  EXPECT_EQ(DecryptDomData(raw, "other.example", "lsv2_bob"), "");

  // A value without the $s$ prefix is returned as stored.
  ASSERT_EQ(RG_Set("v_portal.example_flag", "true"), 0);
  EXPECT_EQ(GetDomData("portal.example", "flag"), "true");
  EXPECT_EQ(GetDomData("portal.example", "missing"), "");
}

TEST_F(Credentials, DamagedSealedValuesReadAsEmpty) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(DecryptDomData("$s$QUJD", "d", "k"), "");                        // 3 bytes
  EXPECT_EQ(DecryptDomData("$s$QUJDREVGR0hJSktMTU5P", "d", "k"), "");        // 15 bytes
  std::string sealed = EncryptDomData("value", "d", "k");
  std::string tampered = sealed;
  // Index 5 is the third base64 character after the three-character prefix; swapping it keeps the
  // text decodable, so the failure comes from decryption.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(DecryptDomData(tampered, "d", "k"), "");
  std::string out = testing::internal::GetCapturedStdout();
  // value_len counts the prefix: 3 + 4 base64 characters = 7, which decode to 3 bytes.
  EXPECT_NE(out.find("GetDomData decode failed: domain=d name=k value_len=7 decoded_len=3"), std::string::npos) << out;
  EXPECT_NE(out.find("GetDomData decrypt failed: domain=d name=k"), std::string::npos) << out;
}

TEST_F(Credentials, ForeignVolumeOpensOnlyThroughAFallbackSerial) {
  std::string foreign = EncryptDomDataWithSerial("v", "d", "k", 0x12345678u);
  std::string fallback1 = EncryptDomDataWithSerial("v1", "d", "k", DOMDATA_FALLBACK_SERIAL_1);
  std::string fallback2 = EncryptDomDataWithSerial("v2", "d", "k", DOMDATA_FALLBACK_SERIAL_2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(DecryptDomData(foreign, "d", "k"), "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(DecryptDomData(fallback1, "d", "k"), "v1");
  EXPECT_EQ(DecryptDomData(fallback2, "d", "k"), "v2");
}

TEST_F(Credentials, TooLongValueIsRefusedNotCut) {
  ASSERT_EQ(SetDomData("d", "k", "old"), 0);
  EXPECT_NE(SetDomData("d", "k", std::string(DOMDATA_MAX_PLAIN + 1, 'x')), 0);
  // The refused write must leave the earlier value in place.
  EXPECT_EQ(GetDomData("d", "k"), "old");
  ASSERT_EQ(SetDomData("d", "k", std::string(DOMDATA_MAX_PLAIN, 'x')), 0);
  EXPECT_LE(RG_GetRawString("v_d_k").size(), 259u);
  EXPECT_EQ(GetDomData("d", "k"), std::string(DOMDATA_MAX_PLAIN, 'x'));
}

TEST_F(Credentials, TwoProcessesWritingAtOnceKeepBothValues) {
  ASSERT_EQ(RG_Set("warmup", "1"), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int bad = 0;
    for (int i = 0; i < 100; ++i) bad += SetUserDomData("h", "child", "n" + std::to_string(i), "c") != 0;
    // _exit keeps the child out of the parent's checks and the test teardown; at most 100 failures
    // fit the 8-bit exit status.
    _exit(bad);
  }
  int bad = 0;
  for (int i = 0; i < 100; ++i) bad += SetUserDomData("h", "parent", "n" + std::to_string(i), "p") != 0;
  int status = 0;
  // The child must have finished before its values are read.
  waitpid(child, &status, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(GetUserDomData("h", "child", "n" + std::to_string(i)), "c");
    EXPECT_EQ(GetUserDomData("h", "parent", "n" + std::to_string(i)), "p");
  }
}

}  // namespace
