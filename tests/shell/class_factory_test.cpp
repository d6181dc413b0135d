// The extension library as a host loads it: every class id gives a factory
// and the factory the class's interfaces; refusals leave nothing alive, and
// the library can be unloaded once every reference is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shell_ids.h"
#include "support/shell_ext.h"
#include "support/temp_home.h"

namespace {

struct ClassCase {
  CLSID clsid;
  std::vector<const IID*> answers;  // interfaces the object gives
  const IID* first;                 // the one that also answers IUnknown
  int overlay;                      // 0 for the menu
};

std::vector<ClassCase> all_classes() {
  std::vector<ClassCase> out{
      {CLSID_FileContextMenuExt, {&IID_IShellExtInit, &IID_IContextMenu}, &IID_IContextMenu, 0}};
  for (int i = 1; i <= OVERLAY_COUNT; ++i)
    out.push_back(
        {CLSID_FileIconOverlayExt[i], {&IID_IShellIconOverlayIdentifier}, &IID_IShellIconOverlayIdentifier, i});
  return out;
}

struct ClassServer : ::testing::Test {
  zvtest::TempHome home;
  zvtest::LoadedShellExt ext;

  IClassFactory* factory(const CLSID& clsid) {
    IClassFactory* f = nullptr;
    EXPECT_EQ(ext->get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    return f;
  }
};

TEST_F(ClassServer, EveryClassGivesItsInterfacesAndCountsBackToZero) {
  ASSERT_TRUE(ext.ok());
  ASSERT_EQ(ext->can_unload_now(), S_OK);
  for (const ClassCase& c : all_classes()) {
    SCOPED_TRACE(guid_to_string(c.clsid));
    IClassFactory* f = factory(c.clsid);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ext->can_unload_now(), S_FALSE);

    IUnknown* object = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, *c.answers[0], reinterpret_cast<void**>(&object)), S_OK);
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(ext->can_unload_now(), S_FALSE);  // the object still lives

    // Each interface the class answers, IUnknown as its first one, and no other.
    for (const IID* iid : c.answers) {
      void* p = nullptr;
      EXPECT_EQ(object->QueryInterface(*iid, &p), S_OK);
      ASSERT_NE(p, nullptr);
      static_cast<IUnknown*>(p)->Release();
    }
    void* unknown = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, &unknown), S_OK);
    void* first = nullptr;
    ASSERT_EQ(object->QueryInterface(*c.first, &first), S_OK);
    EXPECT_EQ(unknown, first);
    static_cast<IUnknown*>(unknown)->Release();
    static_cast<IUnknown*>(first)->Release();
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    if (c.overlay > 0) {
      auto* overlay = static_cast<IShellIconOverlayIdentifier*>(static_cast<void*>(object));
      char icon[4096];
      int index = 0;
      DWORD flags = 0;
      ASSERT_EQ(overlay->GetOverlayInfo(icon, sizeof icon, &index, &flags), S_OK);
      EXPECT_EQ(index, c.overlay);
      EXPECT_EQ(flags, ISIOI_ICONFILE | ISIOI_ICONINDEX);
      const std::string file = icon;
      EXPECT_EQ(file.substr(file.rfind('/') + 1), std::to_string(OVERLAY_NAMES[c.overlay].icon_id) + ".svg");
      struct stat st {};
      EXPECT_EQ(stat(icon, &st), 0) << "icon not installed beside the library: " << icon;
      char small[8];
      EXPECT_EQ(overlay->GetOverlayInfo(small, sizeof small, &index, &flags), HRESULT_FROM_WIN32(122));
      int priority = -1;
      EXPECT_EQ(overlay->GetPriority(&priority), S_OK);
      EXPECT_EQ(priority, 0);
    }

    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(ext->can_unload_now(), S_OK);
  }
}

TEST_F(ClassServer, RefusalsLeaveNothingAlive) {
  ASSERT_TRUE(ext.ok());
  // A class this library does not serve: the out pointer is not touched.
  const CLSID other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(ext->get_class_object(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));

  // A factory asked for an interface it lacks is destroyed at once.
  out = nullptr;
  EXPECT_EQ(ext->get_class_object(CLSID_FileIconOverlayExt[3], IID_IContextMenu, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ext->can_unload_now(), S_OK);

  for (const ClassCase& c : all_classes()) {
    SCOPED_TRACE(guid_to_string(c.clsid));
    IClassFactory* f = factory(c.clsid);
    ASSERT_NE(f, nullptr);
    // Aggregation is refused.
    IUnknown* outer = f;
    out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(f->CreateInstance(outer, *c.answers[0], &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    // An object asked for an interface it lacks is destroyed at once.
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(ext->can_unload_now(), S_OK);
  }
}

TEST_F(ClassServer, LockServerHoldsTheLibraryUntilUnlocked) {
  ASSERT_TRUE(ext.ok());
  IClassFactory* f = factory(CLSID_FileContextMenuExt);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LockServer(1), S_OK);
  EXPECT_EQ(f->Release(), 0u);
  EXPECT_EQ(ext->can_unload_now(), S_FALSE);
  f = factory(CLSID_FileContextMenuExt);
  EXPECT_EQ(f->LockServer(0), S_OK);
  f->Release();
  EXPECT_EQ(ext->can_unload_now(), S_OK);
}

TEST_F(ClassServer, AnotherHostProgramGetsInertObjects) {
  ASSERT_TRUE(ext.ok());
  // The test program is neither the file manager nor the registration tool.
  IClassFactory* f = factory(CLSID_FileIconOverlayExt[4]);
  IShellIconOverlayIdentifier* overlay = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&overlay)), S_OK);
  f->Release();
  EXPECT_EQ(overlay->IsMemberOf(home.path("Documents/Zelvora/new.txt").c_str(), FILE_ATTRIBUTE_NORMAL), S_FALSE);
  overlay->Release();

  f = factory(CLSID_FileContextMenuExt);
  IShellExtInit* init = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
  f->Release();
  auto* selection = new DataObject({home.path("a.txt")});
  EXPECT_EQ(init->Initialize(nullptr, selection, nullptr), E_FAIL);
  selection->Release();
  init->Release();
  EXPECT_EQ(ext->can_unload_now(), S_OK);
}

}  // namespace
