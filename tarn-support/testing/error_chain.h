// For tests that check how deep an error's chain of causes goes.
#pragma once

#include "error.h"

namespace tarn_support {

// Number of links below `error` (its causes).
inline int cause_count(const Error& error) {
  int count = 0;
  for (const Error* link = error.cause.get(); link; link = link->cause.get()) ++count;
  return count;
}

}  // namespace tarn_support
