// Handing large structures to the end of the process.
//
// A command that has printed its result has no use for, say, a profile
// report of ten million samples, but freeing it piece by piece (millions of
// small objects) takes longer than anything the process still has to do,
// and the exit returns all of its memory at once anyway. So such a value is
// moved here and never destroyed. It stays reachable, so leak checkers do
// not report it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn_support {

namespace detail {
std::vector<std::shared_ptr<void>>& kept_until_exit();
}

// Keeps `value` (moved in) alive, unfreed, until the process ends. Call from
// one thread at a time.
template <class T>
void release_at_exit(T&& value) {
  detail::kept_until_exit().push_back(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

}  // namespace tarn_support
