/*
 * Turns errno values into HRESULTs and finds a message for a code, trying exact codes before whole
 * ranges.
 */
#include "urireg/hresult.h"

#include <cstring>

#include "platform/win_errors.h"

namespace urireg {

HRESULT hresult_from_errno(int e) {
  return e == 0 ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(zv::win_error_from_errno(e)));
}

std::string hresult_message(HRESULT hr) {
  struct Text {
    HRESULT hr;
    const char* text;
  };
  // Codes made here that no errno stands for.
  static const Text kTexts[] = {
      {E_POINTER, "Invalid pointer"},
      {E_OUTOFMEMORY, "Out of memory"},
      {E_PATH_NOT_FOUND, "The path was not found"},
      {E_INVALID_DATA, "The data is invalid"},
      {TRUST_E_NOSIGNATURE, "The package has no signature that can be read"},
      {TRUST_E_BAD_DIGEST, "The signature does not match the package"},
      {CERT_E_UNTRUSTEDROOT, "The package's key is not among the trusted keys (package_trusted_keys)"},
      {XML_E_DTD_PROHIBITED, "The manifest holds a document type declaration"},
  };
  // The table must come first: XML_E_DTD_PROHIBITED, 0xC00CEE3D, also passes the masked
  // XML_E_READER test below and would get the general text.
  for (const Text& t : kTexts)
    if (t.hr == hr) return t.text;
  const uint32_t code = static_cast<uint32_t>(hr);
  // The upper half 0x8007 marks a wrapped Win32 error: 0x80070002 carries 2 in its low 16 bits. If
  // no errno matches, the search goes on.
  if ((code & 0xFFFF0000u) == 0x80070000u)
    if (const int e = zv::errno_from_win_error(static_cast<int>(code & 0xFFFFu)); e != 0) return std::strerror(e);
  if ((code & 0xFFFFF000u) == static_cast<uint32_t>(XML_E_READER)) return "The manifest is not well-formed XML";
  return std::string();
}

}  // namespace urireg
