// The two class factories and the class-object exports' work: the menu
// class gets a ClassFactory, overlay class n a ClassFactory2 holding n.
// Factories and objects count themselves in object_count (shell_module.h)
// from creation to their last Release.
#pragma once
#include "platform/com/com.h"
#include "shell_module.h"

// What both factories share: their interface and the server lock.
class Factory : public ComObject<IClassFactory>, private CountedObject {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override;
  HRESULT LockServer(int lock) override;
};

class ClassFactory final : public Factory {
 public:
  // A FileContextMenuExt with the menu item's bitmap (none when its icon is
  // missing).
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
};

class ClassFactory2 final : public Factory {
 public:
  explicit ClassFactory2(int index) : index_(index) {}
  // A FileIconOverlayExt with the factory's overlay index.
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;

 private:
  int index_;
};

// DllGetClassObject: a new factory for one of the nine classes, asked for
// the interface; CLASS_E_CLASSNOTAVAILABLE (out untouched) for other ids.
HRESULT shell_get_class_object(const CLSID& clsid, const IID& iid, void** out);
// DllCanUnloadNow: S_FALSE while anything is counted, else S_OK.
HRESULT shell_can_unload_now();
