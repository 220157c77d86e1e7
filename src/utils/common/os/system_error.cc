/*
 * Hands the calling thread's last system error to callers that want it.
 */
#include "utils/common/os/system_error.h"

namespace xrit {

void noteSystemError(SystemError* error) {
  if (error != nullptr) *error = lastSystemError();
}

}  // namespace xrit
