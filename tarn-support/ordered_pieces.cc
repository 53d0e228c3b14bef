// pieces_in_order: two makers, one taker, a ring of finished pieces.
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
  // the one being taken, make it, put it in its slot.
  void make_pieces(unsigned worker, const PieceWork& work) {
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
      }
      ready_.notify_one();
      text = std::string();
    }
  }

  // The taker's loop, on the calling thread. Returns the pieces taken.
  std::size_t take_pieces(const PieceWork& work) {
    std::size_t taken = 0;
    for (std::size_t piece = 0; piece < count_; ++piece) {
      std::string text;
      {
        std::unique_lock lock(mutex_);
        auto& slot = slots_[piece % slots_.size()];
        ready_.wait(lock, [&] { return stopped_ || slot.has_value(); });
        if (stopped_) break;
        text = std::move(*slot);
        slot.reset();
      }
      bool go_on = false;
      try {
        go_on = work.take(text);
      } catch (...) {
        stop(std::current_exception());
        break;
      }
      {
        std::lock_guard lock(mutex_);
        ++next_to_take_;
        if (spare_.size() < 2) spare_.push_back(std::move(text));
      }
      space_.notify_all();
      if (!go_on) {
        stop(nullptr);
        break;
      }
      ++taken;
    }
    return taken;
  }

  void stop(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      stopped_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
  }

  std::exception_ptr failure() const { return failure_; }

 private:
  std::mutex mutex_;
  std::condition_variable space_;  // a slot came free, or the work stopped
  std::condition_variable ready_;  // a piece was made, or the work stopped
  const std::size_t count_;
  std::vector<std::optional<std::string>> slots_;
  std::vector<std::string> spare_;  // taken pieces' buffers, to be filled again
  std::size_t next_to_make_ = 0;
  std::size_t next_to_take_ = 0;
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
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < 2; ++worker) {
    try {
      workers.emplace_back([&ring, &work, worker] { ring.make_pieces(worker, work); });
    } catch (const std::system_error&) {
      break;  // one worker, or none: see below
    }
  }
  if (workers.empty()) return one_after_the_other(count, work);
  const std::size_t taken = ring.take_pieces(work);
  ring.stop(nullptr);
  for (std::thread& worker : workers) worker.join();
  if (ring.failure()) std::rethrow_exception(ring.failure());
  return taken;
}

}  // namespace tarn_support
