// Text output handed on in pieces: where a large output (an export, a
// listing of millions of samples) goes, and the buffer that collects it and
// hands it on in pieces of about 1 MiB, so that the output is never held
// whole.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tarn_profile {

// Called with consecutive pieces of an output; returns the errno of a
// failed write.
using TextSink = std::function<std::expected<void, int>(std::string_view)>;

class PieceBuffer {
 public:
  explicit PieceBuffer(const TextSink& sink);

  // The text to append to; call `maybe_flush` after each record.
  std::string& text() { return text_; }
  std::expected<void, int> maybe_flush() {
    if (text_.size() < flush_size) return {};
    return flush();
  }
  // Hands on what was collected (nothing when there is nothing).
  std::expected<void, int> flush();

 private:
  static constexpr std::size_t flush_size = std::size_t{1} << 20;
  const TextSink& sink_;
  std::string text_;
};

}  // namespace tarn_profile
