// Making an output in pieces on two threads while it is written in order.
//
// A large text output (an export of every sample) costs formatting and
// writing in about equal parts. `pieces_in_order` makes the pieces on two
// threads, the calling one and a helper. Whichever finishes a piece also
// takes (writes) every piece that is ready in order, unless the other is
// doing so; so the writing overlaps the formatting, no third thread competes
// for the two cores, and the output is the same as if one thread had made
// it. At most `window` pieces are made ahead of the next one to take, which
// bounds the memory held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarn_support {

struct PieceWork {
  // Appends piece `piece` to `text` (which arrives empty). `worker` is 0 or
  // 1, so a worker can keep its own state between pieces.
  std::function<void(unsigned worker, std::size_t piece, std::string& text)> make;
  // Takes the pieces in order, one at a time (on either thread); returns
  // false to stop: no piece is taken after that and the workers stop once
  // their current piece is done.
  std::function<bool(std::string_view text)> take;
};

// Makes pieces [0, count) and hands each to `work.take` in order. Without
// `two_threads` (or when no thread can be started) the calling thread makes
// and takes them one after the other. Returns the number of pieces taken
// whose `take` returned true. An exception thrown by `make` or `take` stops
// the work and is rethrown here once the workers have finished.
std::size_t pieces_in_order(std::size_t count, bool two_threads, const PieceWork& work, std::size_t window = 6);

}  // namespace tarn_support
