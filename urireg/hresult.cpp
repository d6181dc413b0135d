#include "urireg/hresult.h"

#include "platform/win_errors.h"

namespace urireg {

HRESULT hresult_from_errno(int e) {
  return e == 0 ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(zv::win_error_from_errno(e)));
}

}  // namespace urireg
