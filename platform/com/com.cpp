/*
 * Holds the interface ids, the text form of GUIDs and the lookup behind a table-driven
 * QueryInterface. QISearch compares the wanted id with the rows of an object's table, lets the
 * matching row convert the object pointer, and adds the reference that the caller must later
 * release.
 */
#include "platform/com/com.h"

#include <cstdio>
#include <cstring>

#include "platform/unicode.h"

const IID IID_IUnknown = {0x87fec634, 0x05f7, 0x4b7e, {0x9a, 0x42, 0xed, 0x3f, 0x74, 0x70, 0xbb, 0x16}};
const IID IID_IClassFactory = {0xfbb3e147, 0x6312, 0x42e6, {0x95, 0x8e, 0x4c, 0xd9, 0xd2, 0xea, 0x27, 0xd2}};
const IID IID_IShellExtInit = {0xae849ed2, 0x2ddb, 0x4ab7, {0x9c, 0xc8, 0x4f, 0xff, 0x1c, 0xed, 0x01, 0x54}};
const IID IID_IContextMenu = {0x5b04ec4a, 0xfa02, 0x4fb4, {0xb7, 0x12, 0xf3, 0xa4, 0x3a, 0x61, 0x45, 0xe0}};
const IID IID_IShellIconOverlayIdentifier = {0xd9454e66, 0xdf01, 0x4b18,
                                             {0x98, 0xe0, 0x45, 0x03, 0xd9, 0x53, 0x69, 0x6d}};
const IID IID_IDataObject = {0x0b114aba, 0x377a, 0x451d, {0x97, 0xa3, 0x06, 0x9b, 0xaf, 0x33, 0xb5, 0x51}};

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::string guid_to_string(const GUID& g) {
  // The text has 38 characters, so with its end mark it needs 39 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {

// Reads n hex digits at text[pos].
bool read_hex(const std::string& text, size_t pos, size_t n, uint64_t* out) {
  // Each digit shifts the value by 4 bits: "1F" gives 1 * 16 + 15 = 31. The range is not checked
  // here; the length test in guid_from_string guarantees it.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = zv::hex_digit_value(text[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

}  // namespace

bool guid_from_string(const std::string& text, GUID* out) {
  // {8-4-4-4-12}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return false;
  // Filled locally, so *out keeps its old value when a later digit turns out to be bad.
  GUID g{};
  uint64_t v = 0;
  if (!read_hex(text, 1, 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!read_hex(text, 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!read_hex(text, 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // Positions of the last eight bytes' digit pairs. The step from 22 to 25 passes over the dash at
  // 24, and the last pair ends at 36, just before the brace.
  const size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!read_hex(text, at[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

HRESULT QISearch(void* self, const QITAB* table, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The first row is needed even for IUnknown, so an empty table answers nothing.
  if (table == nullptr || table[0].iid == nullptr) return E_NOINTERFACE;
  IUnknown* found = nullptr;
  // An object with several interfaces contains several IUnknown bases. Answering from the first
  // row each time gives callers the same pointer, which they may compare to tell whether two
  // interfaces belong to one object.
  if (iid == IID_IUnknown) {
    found = table[0].cast(self);
  } else {
    for (const QITAB* row = table; row->iid; ++row) {
      if (*row->iid == iid) {
        // The cast may shift the address to the base class in question. It starts from a void
        // pointer, so self must be the address of the very Object type named in the table.
        found = row->cast(self);
        break;
      }
    }
  }
  if (found == nullptr) return E_NOINTERFACE;
  found->AddRef();
  *out = found;
  return S_OK;
}
