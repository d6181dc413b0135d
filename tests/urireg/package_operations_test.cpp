// The package services on this system: the store, the desktop entry and
// the scheme's default, in a temporary home.
#include "urireg/package_operations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.h"
#include "support/uri_package.h"
#include "urireg/desktop_entry.h"

namespace {

using zvtest::default_full_name;

using namespace urireg;
namespace fs = std::filesystem;

// Checks the path and naming helpers on their own, then runs a real FreedesktopPackageOperations
// inside a temporary home. The PackageStore fixture signs a package file with a key it has
// trusted, and each test changes the manifest fields, writes the file again and hands it to
// add_package. The results are then read back from three places that must agree: the store folder,
// the desktop entry and the mimeapps list. A changed field has no effect until write has run,
// because the operations read the package file and not the fields.
TEST(PackagePaths, FileUrisAndAbsolutePaths) {
  struct Case {
    const char* path;
    HRESULT hr;
    const char* uri;
  };
  // Slashes stay, while a space, '#', '?' and '%' are escaped, since the last three have a meaning
  // of their own in a URI. A non-ASCII letter is escaped byte by byte: the two UTF-8 bytes C3 A4
  // become %C3%A4.
  const Case cases[] = {
      {"/opt/zv/app.msix", S_OK, "file:///opt/zv/app.msix"},
      {"/opt/Zelvan Desktop/a#b?c%d", S_OK, "file:///opt/Zelvan%20Desktop/a%23b%3Fc%25d"},
      {"/home/\xC3\xA4", S_OK, "file:///home/%C3%A4"},
      {"relative/app.msix", E_INVALIDARG, ""},
      {"C:\\app.msix", E_INVALIDARG, ""},
      {"", E_INVALIDARG, ""},
  };
  for (const Case& c : cases) {
    // Starts empty for each case, so a refused path must leave the output untouched as well as
    // return E_INVALIDARG.
    std::string uri;
    EXPECT_EQ(path_to_file_uri(c.path, &uri), c.hr) << c.path;
    EXPECT_EQ(uri, c.uri) << c.path;
  }
}

TEST(PackagePaths, FullNameCarriesThePublisherId) {
  EXPECT_EQ(publisher_id("CN=Zelvan Test"), "khx90zbxex2e4");
  ManifestIdentity id;
  id.name = "Zelvan.Desktop";
  id.publisher = "CN=Zelvan Test";
  id.version = {1, 2, 3, 4};
  id.architecture = "neutral";
  // The version parts are joined with dots. The two underscores before the publisher id enclose
  // the resource id, which is empty here.
  EXPECT_EQ(package_full_name(id), "Zelvan.Desktop_1.2.3.4_neutral__khx90zbxex2e4");
}

// home has to stay the first member: members are initialised in declaration order, and root and
// package are built from it.
struct PackageStore : ::testing::Test {
  zvtest::TempHome home;
  zvtest::PackageKey key = zvtest::make_package_key();
  FreedesktopPackageOperations ops;
  std::string root = home.path("opt/zelvora");
  std::string package = home.path("zv.msix");
  zvtest::ManifestFields fields;

  void SetUp() override {
    zvtest::trust_package_key(key);
    fs::create_directories(root);
    write(fields);
  }
  // A null k means the fixture's trusted key, not an unsigned package. The logo's content is the
  // version text, so a test can tell from the installed file which version was unpacked. A failed
  // ASSERT_TRUE leaves only this function.
  void write(const zvtest::ManifestFields& s, const zvtest::PackageKey* k = nullptr) {
    ASSERT_TRUE(
        zvtest::write_package(package, zvtest::manifest_xml(s), {{"Assets/logo.png", s.version}}, k ? k : &key));
  }
  // The default name differs in case from the manifest's "Zelvan.Desktop", so these lookups also
  // check that names match without regard to case. Finding nothing is S_OK with an empty optional,
  // not an error.
  std::optional<InstalledPackage> find(const std::string& name = "zelvan.DESKTOP") {
    PackageIdentity id;
    id.name = name;
    std::optional<InstalledPackage> out;
    EXPECT_EQ(ops.find_installed_package(id, &out), S_OK);
    return out;
  }
  std::string entry_path(const std::string& full) const { return applications_dir() + "/" + desktop_file_id(full); }
};

TEST_F(PackageStore, AddInstallsTheHandlerAndRemoveTakesItAllBack) {
  EXPECT_FALSE(find());
  ASSERT_EQ(ops.add_package(package, root), S_OK);

  const auto found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Zelvan.Desktop");
  EXPECT_EQ(found->publisher, "CN=Zelvan Test");
  EXPECT_EQ(version_text(found->version), "1.2.3.4");
  EXPECT_EQ(found->full_name, default_full_name());
  EXPECT_EQ(found->installed_path, package_store_dir() + "/" + default_full_name());
  EXPECT_EQ(zvtest::read_file_text(found->installed_path + "/Assets/logo.png"), "1.2.3.4");

  const std::string entry = zvtest::read_file_text(entry_path(default_full_name()));
  // The executable comes from the external root, not from the store folder, and the URI
  // placeholder is written as %u, the desktop entry code for a single URL. The newlines at both
  // ends make the search match a whole line.
  EXPECT_NE(entry.find("\nExec=" + root + "/Zelvora --protocolhandler=%u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/zv;\n"), std::string::npos) << entry;
  EXPECT_NE(zvtest::read_file_text(mimeapps_path())
                .find("x-scheme-handler/zv=" + desktop_file_id(default_full_name()) + "\n"),
            std::string::npos);

  UriHandlerManifest details;
  ASSERT_EQ(ops.read_installed_manifest_details(*found, &details), S_OK);
  EXPECT_EQ(details.hosts, std::vector<std::string>{"portal.zelvan.test"});

  ASSERT_EQ(ops.remove_package(default_full_name()), S_OK);
  EXPECT_FALSE(find());
  EXPECT_FALSE(zvtest::path_exists(entry_path(default_full_name())));
  // The association was the only one in this home, so the list file itself has to go, not just its
  // line.
  EXPECT_FALSE(zvtest::path_exists(mimeapps_path()));
  EXPECT_FALSE(zvtest::path_exists(home.path("home/.local/share/Zelvan")));
  // At this level a second removal is an error. The registrar turns it into a success by searching
  // first and not calling remove_package when nothing is found.
  EXPECT_EQ(ops.remove_package(default_full_name()), E_FILE_NOT_FOUND);
}

TEST_F(PackageStore, NewerVersionReplacesTheOlderOne) {
  ASSERT_EQ(ops.add_package(package, root), S_OK);
  // The version is part of the full name, so the store folder and the desktop entry both get new
  // names. add_package has to clear the old ones itself, as no remove_package call is made here.
  fields.version = "1.2.4.0";
  write(fields);
  ASSERT_EQ(ops.add_package(package, root), S_OK);
  const auto found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->full_name, default_full_name("1.2.4.0"));
  EXPECT_FALSE(zvtest::path_exists(package_store_dir() + "/" + default_full_name()));
  EXPECT_FALSE(zvtest::path_exists(entry_path(default_full_name())));
  const std::string list = zvtest::read_file_text(mimeapps_path());
  EXPECT_NE(list.find("x-scheme-handler/zv=" + desktop_file_id(default_full_name("1.2.4.0"))),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find(desktop_file_id(default_full_name())), std::string::npos) << list;
}

TEST_F(PackageStore, SameFullNameIsReplacedInPlace) {
  ASSERT_EQ(ops.add_package(package, root), S_OK);
  // Hosts and parameters are not part of the full name, so this package lands on the same folder
  // and the same desktop entry as the first.
  fields.hosts = {"other.test"};
  fields.parameters = "--protocolhandler=%1 --second";
  write(fields);
  ASSERT_EQ(ops.add_package(package, root), S_OK);
  const auto found = find();
  ASSERT_TRUE(found);
  UriHandlerManifest details;
  ASSERT_EQ(ops.read_installed_manifest_details(*found, &details), S_OK);
  EXPECT_EQ(details.hosts, std::vector<std::string>{"other.test"});
  EXPECT_NE(zvtest::read_file_text(entry_path(default_full_name())).find("--protocolhandler=%u --second\n"),
            std::string::npos);
  // Nothing of the swap is left in the store.
  size_t folders = 0;
  // Each directory adds 1, so a leftover temporary folder beside the package would make the count
  // 2.
  for (const auto& e : fs::directory_iterator(package_store_dir())) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);
}

TEST_F(PackageStore, RefusedPackagesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string root;
    HRESULT hr;
  };
  // Each setup writes the package file anew, and the cases share one home, so a case that
  // installed something would spoil those after it. The manifest changes are made on a copy of
  // fields. Apart from the first case the key is trusted, so the refusal comes from the root or
  // the manifest.
  const Case cases[] = {
      {"untrusted key", [&] { const auto other = zvtest::make_package_key(); write(fields, &other); }, root,
       CERT_E_UNTRUSTEDROOT},
      {"missing external root", [&] { write(fields); }, home.path("none"), E_PATH_NOT_FOUND},
      {"relative external root", [&] { write(fields); }, "opt/zelvora", E_INVALIDARG},
      {"executable outside the root", [&] { auto s = fields; s.executable = "..\\..\\bin\\sh"; write(s); }, root,
       E_INVALID_DATA},
      {"handler name that is no scheme", [&] { auto s = fields; s.handler = "z v"; write(s); }, root, E_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(ops.add_package(package, c.root), c.hr);
    EXPECT_FALSE(find());
    EXPECT_FALSE(zvtest::path_exists(applications_dir()));
    EXPECT_FALSE(zvtest::path_exists(mimeapps_path()));
    // The store folder may have been created on the way but must then be empty. The existence test
    // comes first because fs::is_empty throws on a missing path.
    EXPECT_TRUE(!zvtest::path_exists(package_store_dir()) || fs::is_empty(package_store_dir()));
  }
}

TEST_F(PackageStore, InstalledManifestFallsBackToTheStoreFolder) {
  ASSERT_EQ(ops.add_package(package, root), S_OK);
  InstalledPackage p = *find();
  UriHandlerManifest details;
  // Neither an empty path nor one without a manifest stops the read: the store folder is then
  // found from full_name, which p still holds.
  p.installed_path = "";
  EXPECT_EQ(ops.read_installed_manifest_details(p, &details), S_OK);
  p.installed_path = home.path("elsewhere");
  EXPECT_EQ(ops.read_installed_manifest_details(p, &details), S_OK);
  // The store folder itself unreadable: its own failure, no second try.
  p.installed_path = package_store_dir() + "/" + p.full_name;
  fs::remove(p.installed_path + "/AppxManifest.xml");
  EXPECT_EQ(ops.read_installed_manifest_details(p, &details), E_FILE_NOT_FOUND);

  std::string path;
  // The full name is used as a single folder name, so an empty name, ".." and a name with a slash
  // are refused with the same code as a package that is not there.
  EXPECT_EQ(staged_package_path("", &path), E_PATH_NOT_FOUND);
  EXPECT_EQ(staged_package_path("..", &path), E_PATH_NOT_FOUND);
  EXPECT_EQ(staged_package_path("a/b", &path), E_PATH_NOT_FOUND);
  EXPECT_EQ(staged_package_path("Zelvan.Desktop_9.9.9.9_neutral__x", &path), E_PATH_NOT_FOUND);
  // Succeeds although AppxManifest.xml was deleted above: the lookup needs the folder, not a
  // readable manifest.
  ASSERT_EQ(staged_package_path(p.full_name, &path), S_OK);
  EXPECT_EQ(path, p.installed_path);
}

TEST_F(PackageStore, IdentityAndDetailsOfThePackageFile) {
  PackageIdentity id;
  ASSERT_EQ(ops.read_package_identity(package, &id), S_OK);
  EXPECT_EQ(id.name, "Zelvan.Desktop");
  EXPECT_EQ(id.application_id, "App");
  EXPECT_EQ(id.full_name, default_full_name());
  // A relative path is an invalid argument even though a file of that name was written in the
  // home. A missing file at an absolute path gets its own code below.
  EXPECT_EQ(ops.read_package_identity("zv.msix", &id), E_INVALIDARG);
  EXPECT_EQ(ops.read_package_identity(package, nullptr), E_INVALIDARG);
  EXPECT_EQ(ops.read_package_identity(home.path("none.msix"), &id), E_FILE_NOT_FOUND);
  UriHandlerManifest details;
  ASSERT_EQ(ops.read_package_manifest_details(package, &details), S_OK);
  EXPECT_EQ(details.handler_name, "zv");
  EXPECT_EQ(ops.verify_package_signature(package), S_OK);
}

}  // namespace
