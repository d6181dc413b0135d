// The class-server layer: the small part of the component object model that
// the file-manager extension and the two programs hosting it use.
//
// - An in-process server is a shared library exporting DllMain (the host
//   calls it after loading, there is no loader callback on this platform),
//   DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
//   DllUnregisterServer (com_runtime.h loads such a library).
// - Interfaces are abstract classes whose virtual functions sit in the
//   order of their slots; host and server are built by the same compiler, so
//   the tables match. Objects count their references and delete themselves;
//   nobody deletes them through an interface.
// - The interface ids are this layer's own values; class ids belong to each
//   server.
// - Texts cross the interfaces as UTF-8 (file names on this platform are
//   bytes), except where a caller asks for UTF-16 by type (the "W" kinds of
//   GetCommandString, the wide verb of CMINVOKECOMMANDINFOEX): char16_t.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using UINT_PTR = uintptr_t;
using HWND = void*;
using HINSTANCE = void*;
using HKEY = void*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MAKE_HRESULT(unsigned severity, unsigned facility, unsigned code) {
  return static_cast<HRESULT>((severity << 31) | (facility << 16) | (code & 0xFFFFu));
}
constexpr unsigned HRESULT_CODE(HRESULT hr) { return static_cast<unsigned>(hr) & 0xFFFFu; }
// A Win32 error number as an HRESULT (0 and negative values pass as they are).
constexpr HRESULT HRESULT_FROM_WIN32(int err) {
  return err <= 0 ? err : static_cast<HRESULT>((static_cast<unsigned>(err) & 0xFFFFu) | 0x80070000u);
}

// DllMain reasons.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits.
std::string guid_to_string(const GUID& g);
// Reads that form (either letter case); false for anything else.
bool guid_from_string(const std::string& text, GUID* out);

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IShellExtInit;
extern const IID IID_IContextMenu;
extern const IID IID_IShellIconOverlayIdentifier;
extern const IID IID_IDataObject;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The selection the file manager hands to a menu handler.
constexpr UINT CF_HDROP = 15;
class IDataObject : public IUnknown {
 public:
  // The selected paths in the given format; DV_E_FORMATETC when the object
  // holds none in that format.
  virtual HRESULT GetData(UINT format, std::vector<std::string>* paths) = 0;

 protected:
  ~IDataObject() = default;
};

class IShellExtInit : public IUnknown {
 public:
  // folder: the folder shown (may be null); key: the type's key (unused here).
  virtual HRESULT Initialize(const char* folder, IDataObject* data, HKEY key) = 0;

 protected:
  ~IShellExtInit() = default;
};

class Menu;
using HMENU = Menu*;

// QueryContextMenu flags.
constexpr UINT CMF_NORMAL = 0x0;
constexpr UINT CMF_DEFAULTONLY = 0x1;
constexpr UINT CMF_EXTENDEDVERBS = 0x100;
// GetCommandString kinds; the W kinds write char16_t units.
constexpr UINT GCS_VERBA = 0x0;
constexpr UINT GCS_HELPTEXTA = 0x1;
constexpr UINT GCS_VALIDATEA = 0x2;
constexpr UINT GCS_VERBW = 0x4;
constexpr UINT GCS_HELPTEXTW = 0x5;
constexpr UINT GCS_VALIDATEW = 0x6;
constexpr UINT CMIC_MASK_UNICODE = 0x4000;

// A verb is a text or a command offset carried in the pointer's low word.
inline const char* MAKEINTRESOURCEA(unsigned offset) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(static_cast<uint16_t>(offset)));
}
inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  const char* lpVerb;
  const char* lpParameters;
  const char* lpDirectory;
  int nShow;
  DWORD dwHotKey;
  void* hIcon;
};

// The longer form, told apart by its cbSize.
struct CMINVOKECOMMANDINFOEX : CMINVOKECOMMANDINFO {
  const char* lpTitle;
  const char16_t* lpVerbW;
  const char16_t* lpParametersW;
  const char16_t* lpDirectoryW;
  const char16_t* lpTitleW;
};

class IContextMenu : public IUnknown {
 public:
  virtual HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first_id, UINT last_id, UINT flags) = 0;
  // info points to a CMINVOKECOMMANDINFO or, by its cbSize, a CMINVOKECOMMANDINFOEX.
  virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT GetCommandString(UINT_PTR offset, UINT kind, UINT* reserved, char* name, UINT size) = 0;

 protected:
  ~IContextMenu() = default;
};

// GetOverlayInfo flags.
constexpr DWORD ISIOI_ICONFILE = 0x1;
constexpr DWORD ISIOI_ICONINDEX = 0x2;

class IShellIconOverlayIdentifier : public IUnknown {
 public:
  // S_OK when the overlay applies to the path, S_FALSE when not.
  virtual HRESULT IsMemberOf(const char* path, DWORD attributes) = 0;
  // The icon file (UTF-8, into a buffer of size bytes), its index and flags.
  virtual HRESULT GetOverlayInfo(char* icon_file, int size, int* index, DWORD* flags) = 0;
  // 0 (highest) .. 100.
  virtual HRESULT GetPriority(int* priority) = 0;

 protected:
  ~IShellIconOverlayIdentifier() = default;
};

// File attributes the file manager passes to IsMemberOf.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Table-driven QueryInterface: one row per interface an object answers,
// the first row also answering IUnknown; the table ends with a null iid.
struct QITAB {
  const IID* iid;
  IUnknown* (*cast)(void* self);
};
template <class Object, class Interface>
IUnknown* qi_cast(void* self) {
  return static_cast<Interface*>(static_cast<Object*>(self));
}
#define QITABENT(Object, Interface) \
  QITAB { &IID_##Interface, &qi_cast<Object, Interface> }
#define QITABEND \
  QITAB { nullptr, nullptr }

// The row's interface with one reference added, or E_NOINTERFACE with *out
// null; E_POINTER for a null out.
HRESULT QISearch(void* self, const QITAB* table, const IID& iid, void** out);

// Reference counting for a class that implements the interfaces: made with
// one reference, deleted by its last Release.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// The exports of an in-process server.
using DllMainFn = int (*)(HINSTANCE module, DWORD reason, void* reserved);
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
