// PieceBuffer: one string, reserved once, handed to the sink when full.
#include "piece_buffer.h"

namespace tarn_profile {

PieceBuffer::PieceBuffer(const TextSink& sink) : sink_(sink) { text_.reserve(flush_size + 4096); }

std::expected<void, int> PieceBuffer::flush() {
  if (text_.empty()) return {};
  if (auto written = sink_(text_); !written) return written;
  text_.clear();
  return {};
}

}  // namespace tarn_profile
