// The registry store: the stand-in for the Windows registry calls
// (RegCreateKeyEx, RegQueryValueEx, RegSetValueEx, RegDeleteValue,
// RegDeleteTree, RegEnumKeyEx, RegEnumValue).
//
// Invariants
// - One SQLite file per user, <config home>/Zelvan/registry.db (file 0600,
//   folder 0700), holding the hives HKCU, HKCR and HKLM.
// - Keys are paths of names separated by "\" ("Software\Zelvan\Desktop\3.0");
//   empty names (leading, trailing or doubled "\") are dropped. Key and value
//   names match case-insensitively (Unicode case folding) and keep the case
//   they were created with.
// - Values are typed: REG_SZ (UTF-8 text) or REG_DWORD.
// - Several processes and threads read and write at once: write-ahead log,
//   a busy time-out, and every write is one transaction that touches only the
//   rows it changes (never a read-modify-write of a whole key), so two
//   writers of different values both keep theirs.
// - Names and texts reach SQLite only as bound parameters.
// - Reads are served from a per-connection cache while the store's data
//   version shows no commit by another connection and this process wrote
//   nothing since: a setting read per request costs no query. A value
//   another process wrote is read at once (as a registry must: a caller
//   that waited for the writer expects it).
//
// Results are Win32 error numbers: 0, 2 (missing key or value), 5 (refused),
// 87 (invalid name), 1630 (value of another type), 1009 (damaged store),
// 1016 (store unreadable or unwritable), 112 (disk full). A damaged store is
// reported, never replaced.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zv {

enum class RegHive : int { HKCR = 0, HKCU = 1, HKLM = 2 };

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_DWORD = 4;

struct RegValue {
  std::string name;
  uint32_t type = REG_NONE;
  std::string text;    // REG_SZ
  uint32_t dword = 0;  // REG_DWORD
};

// <config home>/Zelvan/registry.db for the current environment.
std::string registry_path();

// Creates the key and its missing parents (RegCreateKeyEx).
int reg_create_key(RegHive hive, const std::string& key);
// 0 when the key exists, 2 when not (RegOpenKeyEx). The hive root exists.
int reg_open_key(RegHive hive, const std::string& key);

// Writes a value, creating the key and its parents.
int reg_set_string(RegHive hive, const std::string& key, const std::string& name, const std::string& text);
int reg_set_dword(RegHive hive, const std::string& key, const std::string& name, uint32_t value);

// Reads a value; out is left alone on failure.
int reg_get_string(RegHive hive, const std::string& key, const std::string& name, std::string* out);
int reg_get_dword(RegHive hive, const std::string& key, const std::string& name, uint32_t* out);
int reg_get_value(RegHive hive, const std::string& key, const std::string& name, RegValue* out);

// What the store holds, as a stamp: two equal stamps mean no value changed
// in between (no commit of another process, no write of this one). For
// callers that keep what they derived from several values.
struct RegStamp {
  uint64_t store = 0;
  int64_t version = -1;
  uint64_t writes = 0;
  bool operator==(const RegStamp& o) const { return store == o.store && version == o.version && writes == o.writes; }
  bool operator!=(const RegStamp& o) const { return !(*this == o); }
};
int reg_change_stamp(RegStamp* out);

int reg_delete_value(RegHive hive, const std::string& key, const std::string& name);
// Deletes the key with all its subkeys and values (RegDeleteTree + RegDeleteKey).
// The hive root cannot be deleted (5).
int reg_delete_key(RegHive hive, const std::string& key);

// Values of one key, in name order.
int reg_list_values(RegHive hive, const std::string& key, std::vector<RegValue>* out);
// Names of the direct subkeys, in name order.
int reg_list_subkeys(RegHive hive, const std::string& key, std::vector<std::string>* out);

// Closes this process's connections to the store (a library about to be
// unloaded), while no other thread uses the store; a later call opens
// again. Connections inherited from a parent process are forgotten, not
// closed.
void reg_close_all();

}  // namespace zv
