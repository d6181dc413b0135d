// The package file: its signature over the other entries, the entry names
// it refuses, and unpacking.
#include "urireg/package_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "support/temp_home.h"
#include "support/uri_package.h"

namespace {

using urireg::HRESULT;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A zip with the entries as given (names unchecked); `link` marks one entry
// as a symbolic link.
bool write_zip(const std::string& path, const Entries& entries, const std::string& link = "") {
  int err = 0;
  // ZIP_TRUNCATE drops what an earlier case left in the file, so the archive holds just the given
  // entries.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, bytes] : entries) {
    // The 0 means libzip does not own the buffer. It reads the bytes in zip_close, so entries must
    // live until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) return zip_discard(z), false;
    // Unix keeps the file mode in the upper sixteen bits of the external attributes, hence the
    // shift. A link's target is the entry's content.
    if (name == link)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  return zip_close(z) == 0;
}

// Replaces or adds one entry of an existing zip, keeping the rest.
bool put_entry(const std::string& path, const std::string& name, const std::string* bytes) {
  // Without ZIP_CREATE the archive must exist already. Null bytes delete the entry; otherwise
  // ZIP_FL_OVERWRITE replaces one of the same name or adds a new one.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  if (!z) return false;
  if (bytes) {
    zip_source_t* src = zip_source_buffer(z, bytes->data(), bytes->size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  } else {
    zip_delete(z, static_cast<zip_uint64_t>(zip_name_locate(z, name.c_str(), 0)));
  }
  return zip_close(z) == 0;
}

// home is declared before path because members are initialised in that order and path asks home
// for its place. GoogleTest builds a new fixture for each test, so each one gets its own folder
// and key.
struct PackageFileTest : ::testing::Test {
  zvtest::TempHome home;
  zvtest::PackageKey key = zvtest::make_package_key();
  std::string path = home.path("zv.msix");
  std::vector<std::string> trusted;

  void SetUp() override {
    // The list mixes blanks, a comma, a semicolon and a word that is no key; one usable key has to
    // remain.
    trusted = urireg::parse_trusted_keys("  ,junk; " + key.public_b64() + "\n");
    ASSERT_EQ(trusted.size(), 1u);
    ASSERT_TRUE(zvtest::write_package(path, zvtest::manifest_xml({}),
                                      {{"Assets/logo.png", "png bytes"}, {"Assets/", ""}}, &key));
  }
  // Opens the file anew on each call, so a change made on disk since the last call is seen. A
  // failure to open is returned in place of a verdict on the signature.
  HRESULT verify() {
    urireg::PackageFile pf;
    if (HRESULT hr = pf.open(path); hr != 0) return hr;
    return pf.verify(trusted);
  }
};

TEST_F(PackageFileTest, SignatureCoversEveryOtherEntry) {
  EXPECT_EQ(verify(), urireg::S_OK);
  // The lambdas hold these by reference and libzip reads them when the archive is closed, so they
  // are declared outside the table.
  const std::string changed = "other bytes", extra = "x";
  struct Case {
    const char* name;
    std::function<bool()> change;
    HRESULT hr;
  };
  const Case cases[] = {
      {"changed content", [&] { return put_entry(path, "Assets/logo.png", &changed); }, urireg::TRUST_E_BAD_DIGEST},
      {"added entry", [&] { return put_entry(path, "Assets/extra.png", &extra); }, urireg::TRUST_E_BAD_DIGEST},
      {"removed entry", [&] { return put_entry(path, "Assets/logo.png", nullptr); }, urireg::TRUST_E_BAD_DIGEST},
      {"changed manifest",
       [&] {
         const std::string m = zvtest::manifest_xml({.version = "9.9.9.9"});
         return put_entry(path, "AppxManifest.xml", &m);
       },
       urireg::TRUST_E_BAD_DIGEST},
      {"no signature", [&] { return put_entry(path, urireg::kSignatureEntry, nullptr); }, urireg::TRUST_E_NOSIGNATURE},
      {"garbled signature",
       [&] {
         const std::string s = "ed25519 nope nope\n";
         return put_entry(path, urireg::kSignatureEntry, &s);
       },
       urireg::TRUST_E_NOSIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Packs and signs afresh, because the case before has changed the file. Without this a later
    // row could fail for an earlier row's change.
    ASSERT_TRUE(zvtest::write_package(path, zvtest::manifest_xml({}), {{"Assets/logo.png", "png bytes"}}, &key));
    ASSERT_TRUE(c.change());
    EXPECT_EQ(verify(), c.hr);
  }
}

TEST_F(PackageFileTest, KeyMustBeTrusted) {
  // The package is still signed correctly, but by a key missing from the list, so the code differs
  // from that for changed content. An empty list accepts no key.
  trusted = urireg::parse_trusted_keys(zvtest::make_package_key().public_b64());
  EXPECT_EQ(verify(), urireg::CERT_E_UNTRUSTEDROOT);
  trusted.clear();
  EXPECT_EQ(verify(), urireg::CERT_E_UNTRUSTEDROOT);
  // Signing again with another key replaces the signature.
  const zvtest::PackageKey other = zvtest::make_package_key();
  ASSERT_EQ(urireg::sign_package(path, other.secret_key), 0);
  trusted = urireg::parse_trusted_keys(other.public_b64());
  EXPECT_EQ(verify(), urireg::S_OK);
}

// Bytes this process has read so far ("rchar" of /proc/self/io).
uint64_t bytes_read() {
  // The file holds pairs such as "rchar: 1234", which the loop reads one by one. rchar counts what
  // read calls return, even from the page cache, so a cached archive does not hide a read. If the
  // file cannot be read the result is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// With a trusted key, checking the signature means hashing every entry: a
// signature that no message can match is refused before any is read.
TEST_F(PackageFileTest, ASignatureThatCannotMatchCostsNoReadOfTheEntries) {
  // 8 times 2^20 is 8388608 bytes. The limit further down is an eighth of it, 1048576, which
  // leaves room for opening the archive and reading its small entries.
  constexpr size_t kBig = 8u << 20;
  ASSERT_TRUE(zvtest::write_package(path, zvtest::manifest_xml({}), {{"big.bin", zvtest::random_bytes(kBig, 7)}}, &key));
  std::string text;
  {
    urireg::PackageFile pf;
    ASSERT_EQ(pf.open(path), 0);
    // Shows that the package is good as written, so the refusals below come from the spoiled
    // signature.
    ASSERT_EQ(pf.verify(trusted), urireg::S_OK);
  }
  {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    zip_file_t* f = zip_fopen(z, urireg::kSignatureEntry, 0);
    ASSERT_NE(f, nullptr);
    char buf[512];
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    zip_fclose(f);
    zip_discard(z);
    ASSERT_GT(n, 0);
    text.assign(buf, static_cast<size_t>(n));
  }
  // The signature is the last field, after the last blank. The text up to that blank is kept as it
  // is, so the entry still names the trusted key.
  const size_t last = text.rfind(' ');
  ASSERT_NE(last, std::string::npos);
  std::string b64 = text.substr(last + 1);
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  unsigned char sig[crypto_sign_BYTES];
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(sig, sizeof sig, b64.data(), b64.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(len, sizeof sig);

  struct Case {
    const char* name;
    std::function<void(unsigned char*)> spoil;
  };
  // An Ed25519 signature is R, 32 bytes, then S, 32 bytes with the lowest first. Setting the top
  // four bits of byte 63 makes S at least 15 times 2^252, while the group's order is just above
  // 2^252. R as zeros encodes a point of order four. In the last row S is 0, which is below the
  // order, so R is the unfit half.
  const Case cases[] = {
      {"S not below the group's order", [](unsigned char* s) { s[63] |= 0xF0; }},
      {"R of small order", [](unsigned char* s) { std::fill(s, s + 32, 0); }},
      {"all zero", [](unsigned char* s) { std::fill(s, s + crypto_sign_BYTES, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char bad[crypto_sign_BYTES];
    // spoil works in place, so it gets a copy and the good signature stays whole for the next row.
    std::copy(sig, sig + sizeof sig, bad);
    c.spoil(bad);
    char out[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, bad, sizeof bad, sodium_base64_VARIANT_ORIGINAL);
    const std::string entry = text.substr(0, last + 1) + out + "\n";
    ASSERT_TRUE(put_entry(path, urireg::kSignatureEntry, &entry));
    const uint64_t before = bytes_read();
    EXPECT_EQ(verify(), urireg::TRUST_E_BAD_DIGEST);
    EXPECT_LT(bytes_read() - before, kBig / 8) << "the entries were read";
  }
}

TEST_F(PackageFileTest, RefusesEntriesThatCouldLeaveTheFolder) {
  const std::string m = zvtest::manifest_xml({});
  // Each row carries a proper manifest, so the other names are the reason for the refusal. In the
  // last row "a" would have to be a file and a folder at once.
  const std::vector<Entries> refused = {
      {{"AppxManifest.xml", m}, {"../evil", "x"}},
      {{"AppxManifest.xml", m}, {"/etc/evil", "x"}},
      {{"AppxManifest.xml", m}, {"a/../../evil", "x"}},
      {{"AppxManifest.xml", m}, {"a\\..\\evil", "x"}},
      {{"AppxManifest.xml", m}, {"./a", "x"}},
      {{"AppxManifest.xml", m}, {"a//b", "x"}},
      {{"AppxManifest.xml", m}, {"a\nb", "x"}},
      {{"AppxManifest.xml", m}, {"a", "x"}, {"a/", ""}},
  };
  for (const Entries& e : refused) {
    ASSERT_TRUE(write_zip(path, e));
    urireg::PackageFile pf;
    // The refusal comes from open, before unpack could write anything.
    EXPECT_EQ(pf.open(path), urireg::E_INVALID_DATA) << e.back().first;
  }
  ASSERT_TRUE(write_zip(path, {{"AppxManifest.xml", m}, {"link", "/etc/passwd"}}, "link"));
  urireg::PackageFile pf;
  EXPECT_EQ(pf.open(path), urireg::E_INVALID_DATA);

  urireg::PackageFile missing, not_zip;
  EXPECT_EQ(missing.open(home.path("none.msix")), urireg::E_FILE_NOT_FOUND);
  ASSERT_TRUE(zvtest::write_file(home.path("text.msix"), "plain text"));
  EXPECT_EQ(not_zip.open(home.path("text.msix")), urireg::E_INVALID_DATA);
}

TEST_F(PackageFileTest, UnpacksEverythingButTheSignature) {
  const std::string dir = home.path("out");
  // The test creates the target folder itself before it calls unpack; the Assets folder inside it
  // is left to unpack.
  std::filesystem::create_directories(dir);
  urireg::PackageFile pf;
  ASSERT_EQ(pf.open(path), 0);
  std::string xml;
  ASSERT_EQ(pf.read_manifest(&xml), 0);
  EXPECT_EQ(xml, zvtest::manifest_xml({}));
  ASSERT_EQ(pf.unpack(dir), 0);
  EXPECT_EQ(zvtest::read_file_text(dir + "/AppxManifest.xml"), xml);
  EXPECT_EQ(zvtest::read_file_text(dir + "/Assets/logo.png"), "png bytes");
  EXPECT_FALSE(zvtest::path_exists(dir + "/" + urireg::kSignatureEntry));
  size_t count = 0;
  // Counts regular files, not folders: the manifest and the logo make 2. A signature unpacked
  // under another name would show up here.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) count += e.is_regular_file();
  EXPECT_EQ(count, 2u);
}

}  // namespace
