// The two class factories and the class-object exports' work: the menu
// class gets a ClassFactory, overlay class n a ClassFactory2 holding n.
// Factories and objects count themselves in object_count (shell_module.h)
// from creation to their last Release.
#pragma once
#include <atomic>

#include "platform/com/com.h"

class ClassFactory final : public IClassFactory {
 public:
  ClassFactory();
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // A FileContextMenuExt with the menu item's bitmap (none when its icon is
  // missing).
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
  HRESULT LockServer(int lock) override;

 private:
  ~ClassFactory();
  std::atomic<ULONG> refs_{1};
};

class ClassFactory2 final : public IClassFactory {
 public:
  explicit ClassFactory2(int index);
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // A FileIconOverlayExt with the factory's overlay index.
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
  HRESULT LockServer(int lock) override;

 private:
  ~ClassFactory2();
  std::atomic<ULONG> refs_{1};
  int index_;
};

// DllGetClassObject: a new factory for one of the nine classes, asked for
// the interface; CLASS_E_CLASSNOTAVAILABLE (out untouched) for other ids.
HRESULT shell_get_class_object(const CLSID& clsid, const IID& iid, void** out);
// DllCanUnloadNow: S_FALSE while anything is counted, else S_OK.
HRESULT shell_can_unload_now();
