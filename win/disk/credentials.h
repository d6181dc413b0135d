// Registry values of the current user's key, saved passwords and the sealed
// per-domain values (DomData).
//
// All values live under HKCU "Software\Zelvan\Desktop\3.0" in the registry
// store. The desktop application, the shell extension and other programs
// read and write the same values, so the formats here are shared:
//   - saved passwords "sa" / "sa2": Base64 of a protected blob whose
//     plaintext is the password as UTF-16LE (asked for as "password" and
//     "password2");
//   - DomData value "v_<domain>_<key>": a plain text, or "$s$" + Base64 of
//     a libsodium secret box (tag + ciphertext) under the key
//     BLAKE2b-256(domain) and the nonce BLAKE2b-256(key)[0..24) with its
//     first four bytes replaced by a volume serial (little-endian).
// A missing or unreadable value reads as the empty text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// The key every value here lives under.
extern const char* const ZV_REGISTRY_KEY;

// Fixed volume serials a reader tries after the real volumes; the same in
// every program that opens DomData values.
constexpr uint32_t DOMDATA_FALLBACK_SERIAL_1 = 0x5A56D15Cu;
constexpr uint32_t DOMDATA_FALLBACK_SERIAL_2 = 0x00C0FFEEu;

// Longest plaintext a DomData value may hold: a sealed text must fit the
// 259 characters other readers accept.
constexpr size_t DOMDATA_MAX_PLAIN = 176;

// Value of the key; "password" and "password2" are answered from the saved
// passwords "sa" and "sa2". Missing or not a text: the empty text.
std::string RG_Get(const std::string& name);
// Writes a text value; prints "RG_Set error %i\n" and returns the error on
// failure, 0 on success.
int RG_Set(const std::string& name, const std::string& text);
// RG_Get with one pair of surrounding double quotes removed (a value of at
// least two characters that starts with a double quote loses its first and
// last character).
std::string RG_GetString(const std::string& name);
std::string RG_GetRawString(const std::string& name);

// Opens a saved password: Base64 -> protected blob -> UTF-16LE -> UTF-8.
// Any failure gives the empty text.
std::string unprotect_b64(const std::string& b64);
// The writer's side (the desktop application saves passwords this way):
// Base64 of the protected UTF-16LE password, or the empty text on failure.
std::string protect_b64(const std::string& password);

std::string GetDomData(const std::string& domain, const std::string& key);
std::string GetUserDomData(const std::string& domain, const std::string& login, const std::string& name);
// Writes the sealed value. 0, or an error: 87 when the value is longer than
// DOMDATA_MAX_PLAIN bytes (nothing is written, never a cut value), or the
// registry store's error.
int SetDomData(const std::string& domain, const std::string& key, const std::string& value);
int SetUserDomData(const std::string& domain, const std::string& login, const std::string& name,
                   const std::string& value);

// "$s$" + Base64 of the secret box sealed with the given volume serial
// (the writer uses the current directory's volume).
std::string EncryptDomDataWithSerial(const std::string& value, const std::string& domain, const std::string& key,
                                     uint32_t serial);
std::string EncryptDomData(const std::string& value, const std::string& domain, const std::string& key);
// Opens a value: plain texts pass unchanged; a sealed text that cannot be
// opened gives the empty text after a diagnostic line.
std::string DecryptDomData(const std::string& text, const std::string& domain, const std::string& key);
