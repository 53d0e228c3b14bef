// The list that keeps released values alive until the process exits.
#include "release.h"

namespace tarn_support::detail {

std::vector<std::shared_ptr<void>>& kept_until_exit() {
  // Allocated once and never destroyed: what it holds outlives every
  // static destructor and is returned by the exit itself.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  return *kept;
}

}  // namespace tarn_support::detail
