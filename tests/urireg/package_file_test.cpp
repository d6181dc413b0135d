// The package file: its signature over the other entries, the entry names
// it refuses, and unpacking.
#include "urireg/package_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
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
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) return zip_discard(z), false;
    if (name == link)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  return zip_close(z) == 0;
}

// Replaces or adds one entry of an existing zip, keeping the rest.
bool put_entry(const std::string& path, const std::string& name, const std::string* bytes) {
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

struct PackageFileTest : ::testing::Test {
  zvtest::TempHome home;
  zvtest::PackageKey key = zvtest::make_package_key();
  std::string path = home.path("zv.msix");
  std::vector<std::string> trusted;

  void SetUp() override {
    trusted = urireg::parse_trusted_keys("  ,junk; " + key.public_b64() + "\n");
    ASSERT_EQ(trusted.size(), 1u);
    ASSERT_TRUE(zvtest::write_package(path, zvtest::manifest_xml({}),
                                      {{"Assets/logo.png", "png bytes"}, {"Assets/", ""}}, &key));
  }
  HRESULT verify() {
    urireg::PackageFile pf;
    if (HRESULT hr = pf.open(path); hr != 0) return hr;
    return pf.verify(trusted);
  }
};

TEST_F(PackageFileTest, SignatureCoversEveryOtherEntry) {
  EXPECT_EQ(verify(), urireg::S_OK);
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
    ASSERT_TRUE(zvtest::write_package(path, zvtest::manifest_xml({}), {{"Assets/logo.png", "png bytes"}}, &key));
    ASSERT_TRUE(c.change());
    EXPECT_EQ(verify(), c.hr);
  }
}

TEST_F(PackageFileTest, KeyMustBeTrusted) {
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

TEST_F(PackageFileTest, RefusesEntriesThatCouldLeaveTheFolder) {
  const std::string m = zvtest::manifest_xml({});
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
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) count += e.is_regular_file();
  EXPECT_EQ(count, 2u);
}

}  // namespace
