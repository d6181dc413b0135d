/*
 * Checks the encryption of small secrets under a key file that belongs to the user. The first
 * protect creates the key and later calls reuse it, while unprotect needs the key to be there
 * already. The tests damage the blob or swap the key between the two calls, and require an error
 * code with the output left as it was.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win_errors.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

TEST(Protect, RoundTripWithAPrivateKey) {
  zvtest::TempHome home;
  // The explicit length keeps the embedded zero byte; built from the pointer alone the string
  // would end after "p".
  const std::string secret("p\0ssw\xc3\xb6rd", 9);
  std::string blob, blob2, plain;
  ASSERT_EQ(zv::protect(secret, &blob), 0);
  ASSERT_EQ(zv::protect(secret, &blob2), 0);
  EXPECT_NE(blob, blob2);  // fresh nonce each time
  EXPECT_EQ(blob.find("ssw"), std::string::npos);
  ASSERT_EQ(zv::unprotect(blob, &plain), 0);
  EXPECT_EQ(plain, secret);

  std::string empty_blob;
  ASSERT_EQ(zv::protect("", &empty_blob), 0);
  ASSERT_EQ(zv::unprotect(empty_blob, &plain), 0);
  EXPECT_EQ(plain, "");

  struct stat st {};
  ASSERT_EQ(stat(zv::protect_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(Protect, DamagedBlobsAndWrongKeysFail) {
  zvtest::TempHome home;
  std::string blob, plain = "untouched";
  ASSERT_EQ(zv::protect("secret", &blob), 0);

  std::string flipped = blob;
  // One changed bit at the very end must be noticed, so the blob has to be authenticated and not
  // merely decrypted.
  flipped.back() ^= 1;
  std::string other_version = blob;
  other_version[0] = 2;
  for (const std::string& bad : {flipped, other_version, blob.substr(0, blob.size() - 1), blob.substr(0, 20),
                                 std::string()}) {
    EXPECT_EQ(zv::unprotect(bad, &plain), zv::ERROR_INVALID_DATA);
    EXPECT_EQ(plain, "untouched");
  }

  // Another user's key (a new key file) cannot open it.
  ASSERT_EQ(unlink(zv::protect_key_path().c_str()), 0);
  // With the key gone the error differs from that of a bad blob. The protect below then makes a
  // new key, and the same blob fails as invalid data.
  EXPECT_EQ(zv::unprotect(blob, &plain), zv::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(zvtest::read_file_text(zv::protect_key_path()).size());  // unprotect makes no key
  std::string fresh;
  ASSERT_EQ(zv::protect("x", &fresh), 0);
  EXPECT_EQ(zv::unprotect(blob, &plain), zv::ERROR_INVALID_DATA);

  // A damaged key file is reported, not replaced.
  ASSERT_TRUE(zvtest::write_file(zv::protect_key_path(), "short"));
  // Replacing the short key would make blobs written under the lost one unreadable for good.
  EXPECT_EQ(zv::protect("x", &fresh), zv::ERROR_INVALID_DATA);
  EXPECT_EQ(zvtest::read_file_text(zv::protect_key_path()), "short");
}

// Two processes that protect at once for the first time agree on one key.
TEST(Protect, FirstUseInTwoProcessesMakesOneKey) {
  zvtest::TempHome home;
  auto writer = [&](const std::string& out) {
    // The name is captured by copy, because the parameter is gone by the time the child runs the
    // returned function. It serves as both the secret and the file name.
    return [&home, out] {
      std::string blob;
      if (zv::protect(out, &blob) != 0) return 1;
      return zvtest::write_file(home.path(out), blob) ? 0 : 2;
    };
  };
  int a = zvtest::start_child(writer("a.blob"));
  int b = zvtest::start_child(writer("b.blob"));
  ASSERT_EQ(zvtest::wait_child(a), 0);
  ASSERT_EQ(zvtest::wait_child(b), 0);
  std::string plain;
  // The parent reads both blobs with the one key on disk; had each child kept its own key, one of
  // the two would fail.
  ASSERT_EQ(zv::unprotect(zvtest::read_file_text(home.path("a.blob")), &plain), 0);
  EXPECT_EQ(plain, "a.blob");
  ASSERT_EQ(zv::unprotect(zvtest::read_file_text(home.path("b.blob")), &plain), 0);
  EXPECT_EQ(plain, "b.blob");
}

}  // namespace
