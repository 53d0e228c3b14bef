// pieces_in_order: two workers that make pieces and take turns taking them,
// a ring of finished pieces.
#include "ordered_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn_support {
namespace {

class PieceRing {
 public:
  PieceRing(std::size_t count, std::size_t window) : count_(count), slots_(window) {}

  // A worker's loop: claim the next piece while it is within the window of
  // the next one to take, make it, put it in its slot; then, unless the
  // other worker is taking, take every piece that is ready in order.
  void run(unsigned worker, const PieceWork& work) {
    std::string text;
    for (;;) {
      std::size_t piece;
      {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stopped_ || next_to_make_ >= count_ || next_to_make_ < next_to_take_ + slots_.size(); });
        if (stopped_ || next_to_make_ >= count_) return;
        piece = next_to_make_++;
        if (!spare_.empty()) {
          text = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      text.clear();
      try {
        work.make(worker, piece, text);
      } catch (...) {
        stop(std::current_exception());
        return;
      }
      {
        std::lock_guard lock(mutex_);
        slots_[piece % slots_.size()] = std::move(text);
        if (taking_ || stopped_) continue;
        taking_ = true;
      }
      take_ready(work);
      text = std::string();
    }
  }

  // Takes pieces in order while the next one is ready. Takes never overlap:
  // `next_to_take_` moves on only once a take has returned, so the next
  // piece cannot be taken before then; `taking_` keeps the other worker
  // from coming here meanwhile.
  void take_ready(const PieceWork& work) {
    for (;;) {
      std::string text;
      {
        std::lock_guard lock(mutex_);
        auto& slot = slots_[next_to_take_ % slots_.size()];
        if (stopped_ || !slot) {
          taking_ = false;
          return;
        }
        text = std::move(*slot);
        slot.reset();
      }
      bool go_on = false;
      try {
        go_on = work.take(text);
      } catch (...) {
        stop(std::current_exception());
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ++next_to_take_;
        taken_ += go_on;
        if (spare_.size() < slots_.size()) spare_.push_back(std::move(text));
      }
      space_.notify_all();
      if (!go_on) {
        stop(nullptr);
        return;
      }
    }
  }

  void stop(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      stopped_ = true;
    }
    space_.notify_all();
  }

  std::exception_ptr failure() const { return failure_; }
  std::size_t taken() const { return taken_; }

 private:
  std::mutex mutex_;
  std::condition_variable space_;  // a piece was taken, or the work stopped
  const std::size_t count_;
  std::vector<std::optional<std::string>> slots_;
  std::vector<std::string> spare_;  // taken pieces' buffers, to be filled again
  std::size_t next_to_make_ = 0;
  std::size_t next_to_take_ = 0;
  std::size_t taken_ = 0;  // takes that returned true
  bool taking_ = false;    // a worker is in take_ready
  bool stopped_ = false;
  std::exception_ptr failure_;
};

std::size_t one_after_the_other(std::size_t count, const PieceWork& work) {
  std::string text;
  for (std::size_t piece = 0; piece < count; ++piece) {
    text.clear();
    work.make(0, piece, text);
    if (!work.take(text)) return piece;
  }
  return count;
}

}  // namespace

std::size_t pieces_in_order(std::size_t count, bool two_threads, const PieceWork& work, std::size_t window) {
  if (!two_threads || count < 2) return one_after_the_other(count, work);
  PieceRing ring(count, std::max<std::size_t>(window, 2));
  std::thread helper;
  try {
    helper = std::thread([&ring, &work] { ring.run(1, work); });
  } catch (const std::system_error&) {
    return one_after_the_other(count, work);
  }
  ring.run(0, work);
  helper.join();
  if (ring.failure()) std::rethrow_exception(ring.failure());
  return ring.taken();
}

}  // namespace tarn_support
