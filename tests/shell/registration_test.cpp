// Registration of the extension library in a temporary registry store: the
// keys written and read back, the earlier identifier names removed, and
// unregistration removing exactly what the library wrote.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "platform/registry.h"
#include "registration.h"
#include "shell_ids.h"
#include "support/shell_ext.h"
#include "support/temp_home.h"

namespace {

using zv::RegHive;

// A failed read comes back as "<missing>", so an absent value and one holding an empty string look
// different when a check fails.
std::string value_of(RegHive root, const std::string& key, const std::string& name = "") {
  std::string v;
  return zv::reg_get_string(root, key, name, &v) == 0 ? v : "<missing>";
}

// A nonzero result of any kind counts as absent, not just a key that was not found.
bool exists(RegHive root, const std::string& key) { return zv::reg_open_key(root, key) == 0; }

std::string clsid_key(const CLSID& c) { return "CLSID\\" + guid_to_string(c); }

// Members are built in the order written, so the temporary home exists before the library is
// loaded and goes away after it is unloaded. The tests register through ext and then check the
// store with the helpers above.
struct Registration : ::testing::Test {
  zvtest::TempHome home;
  zvtest::LoadedShellExt ext;
  // The registered path is compared as text, so links and relative parts are resolved first; if
  // realpath fails, the path is used as it was given.
  std::string library = [] {
    char real[PATH_MAX];
    return std::string(realpath(SHELLEXT_LIB, real) ? real : SHELLEXT_LIB);
  }();

  void expect_registered() {
    EXPECT_EQ(value_of(RegHive::HKCR, clsid_key(CLSID_FileContextMenuExt)), MENU_CLASS_NAME);
    EXPECT_EQ(value_of(RegHive::HKCR, clsid_key(CLSID_FileContextMenuExt) + "\\InprocServer32"), library);
    EXPECT_EQ(value_of(RegHive::HKCR, clsid_key(CLSID_FileContextMenuExt) + "\\InprocServer32", "ThreadingModel"),
              "Apartment");
    for (const char* type : {"*", "Directory"})
      EXPECT_EQ(value_of(RegHive::HKCR, menu_handler_key(type)), MENU_HANDLER_NAME) << type;
    // The overlay tables are read from 1 to OVERLAY_COUNT inclusive, so they need OVERLAY_COUNT +
    // 1 entries; entry 0 is not checked.
    for (int i = 1; i <= OVERLAY_COUNT; ++i) {
      SCOPED_TRACE(i);
      const CLSID& c = CLSID_FileIconOverlayExt[i];
      EXPECT_EQ(value_of(RegHive::HKCR, clsid_key(c)), OVERLAY_NAMES[i].class_name);
      EXPECT_EQ(value_of(RegHive::HKCR, clsid_key(c) + "\\InprocServer32"), library);
      EXPECT_EQ(value_of(RegHive::HKCR, clsid_key(c) + "\\InprocServer32", "ThreadingModel"), "Apartment");
      // An overlay is reached in two hops: its identifier under HKLM holds the class id, whose key
      // under HKCR names the library.
      EXPECT_EQ(value_of(RegHive::HKLM, overlay_identifier_key(OVERLAY_NAMES[i].identifier)), guid_to_string(c));
    }
  }
};

TEST_F(Registration, RoundTripWritesReadsAndRemovesEveryKey) {
  ASSERT_TRUE(ext.ok());
  ASSERT_NE(ext->register_server, nullptr);
  // Identifiers of the earlier naming (two blanks), under both roots.
  for (int i = 1; i <= OVERLAY_COUNT; ++i)
    for (RegHive root : {RegHive::HKLM, RegHive::HKCU})
      ASSERT_EQ(zv::reg_set_string(root, overlay_identifier_key(OVERLAY_NAMES[i].legacy_identifier), "", "{old}"), 0);
  // Entries that belong to others.
  const std::string other_handler = "*\\shellex\\ContextMenuHandlers\\{00000000-0000-0000-0000-000000000001}";
  // The library registers a handler for "*" as well, so an unregistration that cleared the whole
  // branch of that type would fail the check at the end.
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCR, other_handler, "", "Other.Menu"), 0);
  // The name starts with two blanks like the earlier identifiers, so a cleanup that went by that
  // prefix alone would take it away.
  ASSERT_EQ(zv::reg_set_string(RegHive::HKLM, overlay_identifier_key("  OtherOverlay"), "", "{other}"), 0);

  EXPECT_EQ(ext->register_server(), S_OK);
  expect_registered();
  for (int i = 1; i <= OVERLAY_COUNT; ++i)
    for (RegHive root : {RegHive::HKLM, RegHive::HKCU})
      EXPECT_FALSE(exists(root, overlay_identifier_key(OVERLAY_NAMES[i].legacy_identifier))) << i;

  // Registering again gives the same keys.
  EXPECT_EQ(ext->register_server(), S_OK);
  expect_registered();

  EXPECT_EQ(ext->unregister_server(), S_OK);
  EXPECT_FALSE(exists(RegHive::HKCR, clsid_key(CLSID_FileContextMenuExt)));
  for (const char* type : {"*", "Directory"}) EXPECT_FALSE(exists(RegHive::HKCR, menu_handler_key(type))) << type;
  for (int i = 1; i <= OVERLAY_COUNT; ++i) {
    EXPECT_FALSE(exists(RegHive::HKCR, clsid_key(CLSID_FileIconOverlayExt[i]))) << i;
    for (RegHive root : {RegHive::HKLM, RegHive::HKCU})
      EXPECT_FALSE(exists(root, overlay_identifier_key(OVERLAY_NAMES[i].identifier))) << i;
  }
  EXPECT_EQ(value_of(RegHive::HKCR, other_handler), "Other.Menu");
  EXPECT_EQ(value_of(RegHive::HKLM, overlay_identifier_key("  OtherOverlay")), "{other}");
  // A second unregistration finds nothing to do.
  EXPECT_EQ(ext->unregister_server(), S_OK);
}

TEST_F(Registration, UnregistrationLeavesWhatAnotherLibraryOrClassHolds) {
  ASSERT_TRUE(ext.ok());
  ASSERT_EQ(ext->register_server(), S_OK);
  // Overlay 2 was registered again by another copy of the library; the
  // identifier of overlay 5 now names another class.
  const std::string server2 = clsid_key(CLSID_FileIconOverlayExt[2]) + "\\InprocServer32";
  // Only the server path changes; the class key and identifier 2 stay as the registration wrote
  // them.
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCR, server2, "", "/opt/other/ZelvanShellExt.so"), 0);
  const std::string id5 = overlay_identifier_key(OVERLAY_NAMES[5].identifier);
  ASSERT_EQ(zv::reg_set_string(RegHive::HKLM, id5, "", "{11111111-2222-3333-4444-555555555555}"), 0);

  // Keys left in place for another owner do not count as a failure, so the result is still S_OK.
  EXPECT_EQ(ext->unregister_server(), S_OK);
  EXPECT_EQ(value_of(RegHive::HKCR, server2), "/opt/other/ZelvanShellExt.so");
  // Identifier 2 still names the class that the other copy serves, so removing it would cut off
  // that copy's overlay.
  EXPECT_TRUE(exists(RegHive::HKLM, overlay_identifier_key(OVERLAY_NAMES[2].identifier)));
  EXPECT_EQ(value_of(RegHive::HKLM, id5), "{11111111-2222-3333-4444-555555555555}");
  // Class 5 still points to this library, so it goes even though its identifier now belongs to
  // another class and stays.
  EXPECT_FALSE(exists(RegHive::HKCR, clsid_key(CLSID_FileIconOverlayExt[5])));
  EXPECT_FALSE(exists(RegHive::HKCR, clsid_key(CLSID_FileIconOverlayExt[1])));
}

TEST_F(Registration, AFileTypeRegistersUnderItsProgramId) {
  // The default value of the type's key decides where the handler goes: ".txt" holds "txtfile", so
  // the handler is looked up under "txtfile" and not under ".txt".
  ASSERT_EQ(zv::reg_set_string(RegHive::HKCR, ".txt", "", "txtfile"), 0);
  EXPECT_EQ(register_context_menu_handler(".txt"), S_OK);
  EXPECT_EQ(value_of(RegHive::HKCR, menu_handler_key("txtfile")), MENU_HANDLER_NAME);
  EXPECT_EQ(register_context_menu_handler(".odt"), S_OK);  // no program id: the type itself
  EXPECT_EQ(value_of(RegHive::HKCR, menu_handler_key(".odt")), MENU_HANDLER_NAME);
  EXPECT_EQ(register_context_menu_handler(""), E_INVALIDARG);
}

}  // namespace
