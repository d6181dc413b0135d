// FileIconOverlayExt: one icon overlay identifier, made eight times with an
// overlay index 1..8, each with its own icon:
//   1 in step on both sides        5 locked
//   2 shared or symbolic link      6 on-demand, only online
//   3 read-only on either side     7 on-demand, cached copy
//   4 not in step / no record      8 never shown
// IsMemberOf decides from the account's mode, the on-demand cache and the
// item's records, holding config_lock for the whole call, and logs one line
// with the steps it took and its time.
#pragma once
#include <string>

#include "platform/com/com.h"
#include "shell_module.h"

class FileIconOverlayExt final : public ComObject<IShellIconOverlayIdentifier>, private CountedObject {
 public:
  // A new object with one reference, counted in object_count.
  explicit FileIconOverlayExt(int index) : index_(index) {}

  HRESULT QueryInterface(const IID& iid, void** out) override;
  HRESULT IsMemberOf(const char* path, DWORD attributes) override;
  HRESULT GetOverlayInfo(char* icon_file, int size, int* index, DWORD* flags) override;
  HRESULT GetPriority(int* priority) override;

 private:
  int index_;
};

// The decision of overlay index for the path (config_lock held): S_OK or
// S_FALSE, with the steps appended to trace.
HRESULT overlay_decision(int index, const std::string& path, std::string* trace);
