/*
 * Makes the shell extension's COM objects in two steps: shell_get_class_object turns a class id
 * into a factory, and the factory's CreateInstance builds the menu handler or an overlay handler.
 * Both steps end in hand_out, which leaves the caller holding the only reference. A server lock
 * adds to the same count as the live objects, so shell_can_unload_now answers S_FALSE while either
 * remains.
 */
#include "class_factory.h"

#include <new>

#include "context_menu_ext.h"
#include "overlay_ext.h"
#include "platform/com/menu.h"
#include "shell_ids.h"
#include "shell_module.h"

namespace {

// The new object answers for the interface and is released once, so a
// failed QueryInterface destroys it at once.
template <class Object>
HRESULT hand_out(Object* object, const IID& iid, void** out) {
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

}  // namespace

HRESULT Factory::QueryInterface(const IID& iid, void** out) {
  static const QITAB table[] = {QITABENT(Factory, IClassFactory), QITABEND};
  return QISearch(this, table, iid, out);
}

HRESULT Factory::LockServer(int lock) {
  object_count_add(lock ? 1 : -1);
  return S_OK;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  if (out) *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  HBITMAP bitmap = icon_to_menu_bitmap(module_icon_file(MENU_ICON_ID), SMALL_ICON_SIZE, SMALL_ICON_SIZE);
  auto* object = new (std::nothrow) FileContextMenuExt(bitmap);
  // The constructor takes over the bitmap, so it is deleted here only when no object was made;
  // after a failed QueryInterface the object's destructor deletes it.
  if (object == nullptr) DeleteObject(bitmap);
  return hand_out(object, iid, out);
}

HRESULT ClassFactory2::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  if (out) *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  return hand_out(new (std::nothrow) FileIconOverlayExt(index_), iid, out);
}

HRESULT shell_get_class_object(const CLSID& clsid, const IID& iid, void** out) {
  if (clsid == CLSID_FileContextMenuExt) return hand_out(new (std::nothrow) ClassFactory, iid, out);
  for (int index = 1; index <= OVERLAY_COUNT; ++index)
    if (clsid == CLSID_FileIconOverlayExt[index]) return hand_out(new (std::nothrow) ClassFactory2(index), iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT shell_can_unload_now() { return object_count() > 0 ? S_FALSE : S_OK; }
