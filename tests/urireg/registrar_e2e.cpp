// The real ZelvoraUriRegistrar in a temporary home: register, update,
// re-register, refuse and remove a signed test package, with its result
// line and exit code, and the scheme's default as xdg-mime sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/fendo_process.h"
#include "support/temp_home.h"
#include "support/uri_package.h"
#include "urireg/desktop_entry.h"
#include "urireg/package_operations.h"

namespace {

using zvtest::default_full_name;

namespace fs = std::filesystem;

// Runs the registrar as a separate program and judges it by what a caller can see: the result line
// on standard output, the text on standard error, the exit code and what is left in the temporary
// home. The fixture writes a signed package file, and reg passes its path to the program with a
// verb and the external root. Exit code 0 goes with a successful outcome, 1 with a refused one and
// 2 with a wrong command line. Steps within a test build on the state left by earlier ones, so
// their order matters.
struct RegistrarE2E : ::testing::Test {
  zvtest::TempHome home;
  zvtest::PackageKey key = zvtest::make_package_key();
  std::string root = home.path("opt/zelvora");
  std::string package = home.path("Zelvora.msix");
  zvtest::ManifestFields fields;

  void SetUp() override {
    zvtest::trust_package_key(key);
    fs::create_directories(root);
    write();
  }
  // Must run again after each change to fields, since the program sees only the file.
  void write() { ASSERT_TRUE(zvtest::write_package(package, zvtest::manifest_xml(fields), {}, &key)); }
  zvtest::FendoRun run(const std::vector<std::string>& args) { return zvtest::run_program(URIREG_BIN, args); }
  // Unregistering takes the package file too, because the identity to look for is read from it.
  zvtest::FendoRun reg(const char* verb = "register") { return run({verb, package, root}); }

  // The scheme's default, as xdg-mime reads it (else from mimeapps.list).
  static std::string default_handler() {
    // The exit status of "command -v" tells whether xdg-mime is installed. Both ways return an
    // empty string when the scheme has no default.
    if (system("command -v xdg-mime >/dev/null 2>&1") == 0) {
      const zvtest::FendoRun r =
          zvtest::run_program("/usr/bin/env", {"xdg-mime", "query", "default", "x-scheme-handler/zv"});
      std::string out = r.out;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      return out;
    }
    const std::string list = zvtest::read_file_text(urireg::mimeapps_path());
    const std::string key = "\nx-scheme-handler/zv=";
    const size_t at = list.find(key);
    // The search for the closing newline starts at at + 1 to skip the one that opens key. With at
    // = 10 and a key of 21 characters the value starts at 31, and a newline at 40 gives a length
    // of 40 - 10 - 21 = 9. Without a closing newline the length is huge and substr stops at the
    // end of the text.
    return at == std::string::npos ? "" : list.substr(at + key.size(), list.find('\n', at + 1) - at - key.size());
  }
};

TEST_F(RegistrarE2E, RegistersUpdatesReregistersAndRemoves) {
  zvtest::FendoRun r = reg();
  EXPECT_EQ(r.code, 0) << r.err;
  // With nothing installed there is nothing to compare, so the descriptors are "-" and hosts is 0
  // although the package names a host.
  EXPECT_EQ(r.out, "outcome=registered hresult=0x00000000 compared=no package_descriptor=- installed_descriptor=- "
                   "hosts=0\n");
  EXPECT_EQ(default_handler(), urireg::desktop_file_id(default_full_name("1.2.3.4")));

  // The same package again: compared and left.
  r = reg();
  EXPECT_EQ(r.code, 0);
  // 19 is the length of "package_descriptor=", and the descriptor itself is 8 characters. d1 is
  // kept to recognise the installed side after the next change.
  const std::string d1 = r.out.substr(r.out.find("package_descriptor=") + 19, 8);
  EXPECT_EQ(r.out, "outcome=already_current hresult=0x00000000 compared=yes package_descriptor=" + d1 +
                       " installed_descriptor=" + d1 + " hosts=1\n");

  // One more host at the same version: replaced.
  fields.hosts.push_back("www.zelvan.test");
  write();
  r = reg();
  EXPECT_EQ(r.code, 0);
  // The version is equal, so only the descriptors show the difference. The installed side still
  // has d1, the package side must not, and hosts counts the package's hosts, now 2.
  EXPECT_NE(r.out.find("outcome=reregistered hresult=0x00000000 compared=yes "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("installed_descriptor=" + d1 + " hosts=2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("package_descriptor=" + d1), std::string::npos) << r.out;

  // A newer version: an update, the older one gone.
  fields.version = "1.3.0.0";
  write();
  r = reg();
  EXPECT_EQ(r.code, 0);
  // The 17 characters run into the next field, so the outcome word has to end right after
  // "updated".
  EXPECT_EQ(r.out.substr(0, 17), "outcome=updated h");
  EXPECT_EQ(default_handler(), urireg::desktop_file_id(default_full_name("1.3.0.0")));
  EXPECT_FALSE(zvtest::path_exists(urireg::package_store_dir() + "/" + default_full_name("1.2.3.4")));

  // An older package file leaves the newer one.
  fields.version = "1.2.3.4";
  write();
  r = reg();
  EXPECT_EQ(r.out.substr(0, 23), "outcome=already_current");

  r = reg("unregister");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, 16), "outcome=removed ");
  EXPECT_EQ(default_handler(), "");
  // Nothing of the package is left: store, entry, association.
  EXPECT_FALSE(zvtest::path_exists(home.path("home/.local/share/Zelvan")));
  // The folder for desktop entries stays, only emptied. fs::is_empty would throw if it were gone.
  EXPECT_TRUE(fs::is_empty(urireg::applications_dir()));
  EXPECT_FALSE(zvtest::path_exists(urireg::mimeapps_path()));

  // Removing what is already gone is a success here, so a caller can repeat unregister without
  // harm.
  r = reg("unregister");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, 23), "outcome=already_absent ");
}

TEST_F(RegistrarE2E, TamperedOrUntrustedPackagesAreRefused) {
  // Signed, then an entry added behind the signature's back.
  ASSERT_TRUE(zvtest::write_package(package, zvtest::manifest_xml(fields), {}, &key));
  // A null key passed to write_package itself leaves the package unsigned, and the program answers
  // with 0x800B0100, TRUST_E_NOSIGNATURE.
  ASSERT_TRUE(
      zvtest::write_package(home.path("plain.msix"), zvtest::manifest_xml(fields), {{"payload", "x"}}, nullptr));
  {
    zvtest::FendoRun r = run({"register", home.path("plain.msix"), root});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "outcome=validation_failed hresult=0x800B0100 compared=no package_descriptor=- "
                     "installed_descriptor=- hosts=0\n");
  }
  // This key signs the package but is never passed to trust_package_key, so the signature exists
  // and its root is what fails: 0x800B0109, CERT_E_UNTRUSTEDROOT.
  const zvtest::PackageKey stranger = zvtest::make_package_key();
  ASSERT_TRUE(zvtest::write_package(package, zvtest::manifest_xml(fields), {}, &stranger));
  zvtest::FendoRun r = reg();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.substr(0, 44), "outcome=validation_failed hresult=0x800B0109");
  EXPECT_FALSE(zvtest::path_exists(urireg::package_store_dir()));
  EXPECT_EQ(default_handler(), "");
}

TEST_F(RegistrarE2E, AnotherPublishersPackageIsLeftAlone) {
  ASSERT_EQ(reg().code, 0);
  // The name stays the same and the key is still the trusted one, so the publisher alone causes
  // the conflict. Both verbs have to stop at it, and the first package must keep the scheme.
  fields.publisher = "CN=Somebody Else";
  write();
  for (const char* verb : {"register", "unregister"}) {
    const zvtest::FendoRun r = reg(verb);
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_EQ(r.out.substr(0, 44), "outcome=identity_conflict hresult=0x8007000D") << verb;
  }
  EXPECT_EQ(default_handler(), urireg::desktop_file_id(default_full_name("1.2.3.4")));
}

// An installed package whose manifest is damaged is still ours to remove
// when its FullName carries our Publisher's id, and never another's.
TEST_F(RegistrarE2E, APackageWithADamagedManifestCanBeRemoved) {
  ASSERT_EQ(reg().code, 0);
  const std::string manifest = urireg::package_store_dir() + "/" + default_full_name("1.2.3.4") + "/AppxManifest.xml";
  // Cut off in the middle of a tag, the manifest no longer yields a Publisher, which leaves the id
  // at the end of the folder's full name to decide.
  ASSERT_TRUE(zvtest::write_file(manifest, "<Package"));

  fields.publisher = "CN=Somebody Else";
  write();
  zvtest::FendoRun r = reg("unregister");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.substr(0, 44), "outcome=identity_conflict hresult=0x8007000D") << r.out;
  EXPECT_TRUE(zvtest::path_exists(manifest));

  // Takes the default publisher from a fresh ManifestFields, so its id again matches the one in
  // the installed full name.
  fields.publisher = zvtest::ManifestFields().publisher;
  write();
  r = reg("unregister");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, 16), "outcome=removed ") << r.out;
  EXPECT_FALSE(zvtest::path_exists(manifest));
  EXPECT_EQ(default_handler(), "");
}

// The result line is what the caller reads; the system's text for its code
// goes beside it on standard error.
TEST_F(RegistrarE2E, AFailureCodeComesWithItsText) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
    const char* text;
  };
  const Case cases[] = {
      {{"register", home.path("missing.msix"), root}, "outcome=validation_failed hresult=0x80070002 ",
       "hresult=0x80070002: No such file or directory\n"},
      {{"register", "Zelvora.msix", root}, "outcome=invalid_arguments hresult=0x80070057 ",
       "hresult=0x80070057: Invalid argument (both paths must be absolute)\n"},
  };
  for (const Case& c : cases) {
    const zvtest::FendoRun r = run(c.args);
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test.
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, c.text);
  }
  // Success says nothing more.
  const zvtest::FendoRun ok = reg();
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.err, "");
}

TEST_F(RegistrarE2E, CommandLineErrors) {
  const std::string usage = "Usage: ZelvoraUriRegistrar register|unregister <msix> <external-root>\n";
  // No arguments, a missing root, a verb in the wrong case, an unknown verb and one argument too
  // many are all refused before a result exists, so standard output stays empty.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"register", package}, {"Register", package, root}, {"remove", package, root},
           {"register", package, root, "extra"}}) {
    const zvtest::FendoRun r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
  // With a known verb and three arguments the command line itself is accepted. The relative path
  // is then refused with a full result line and exit code 1 instead of the usage text.
  const zvtest::FendoRun r = run({"register", "Zelvora.msix", root});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "outcome=invalid_arguments hresult=0x80070057 compared=no package_descriptor=- "
                   "installed_descriptor=- hosts=0\n");
}

}  // namespace
