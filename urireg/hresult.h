// HRESULT-style result codes of the registration helper: 0 (S_OK) for
// success, negative for failure; Win32 errors wrapped as 0x8007xxxx.
#pragma once
#include <cstdint>
#include <string>

namespace urireg {

using HRESULT = int32_t;

constexpr HRESULT hr(uint32_t code) { return static_cast<HRESULT>(code); }
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t win32) {
  return win32 == 0 ? 0 : hr(0x80070000u | (win32 & 0xFFFFu));
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_POINTER = hr(0x80004003u);
constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hr(0x80070057u);
constexpr HRESULT E_FILE_NOT_FOUND = hr(0x80070002u);   // ERROR_FILE_NOT_FOUND
constexpr HRESULT E_PATH_NOT_FOUND = hr(0x80070003u);   // ERROR_PATH_NOT_FOUND
constexpr HRESULT E_INVALID_DATA = hr(0x8007000Du);     // ERROR_INVALID_DATA

// Signature check results.
constexpr HRESULT TRUST_E_NOSIGNATURE = hr(0x800B0100u);
constexpr HRESULT TRUST_E_BAD_DIGEST = hr(0x80096010u);
constexpr HRESULT CERT_E_UNTRUSTEDROOT = hr(0x800B0109u);

// The XML reader's own failures: its error number in the low bits; a
// document type declaration is refused with XML_E_DTD_PROHIBITED.
constexpr HRESULT XML_E_READER = hr(0xC00CE000u);
constexpr HRESULT XML_E_DTD_PROHIBITED = hr(0xC00CEE3Du);

// The Win32 error for an errno value, as an HRESULT.
HRESULT hresult_from_errno(int e);

// The text that explains a code: the system's message for a Win32 error
// that stands for an errno value, a short text of ours for the codes this
// program makes itself; empty for S_OK and codes it does not know.
std::string hresult_message(HRESULT hr);

}  // namespace urireg
