// Text pieces of the exports: folded-stack frames, texts made valid UTF-8,
// and the buffer that collects output for an ExportSink. (JSON strings are
// the JSON writer's, json_writer.h.)
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "export.h"

namespace tarn_profile::export_internal {

// `text` when it is valid UTF-8; otherwise its lossy form, kept in
// `scratch`.
std::string_view valid_utf8(std::string_view text, std::string& scratch);

// Appends `text` as one frame of a folded stack. The format has no quoting,
// so the characters that would end the frame or the line are replaced: ';'
// by ':', control characters (newlines among them) by a space; invalid
// UTF-8 becomes U+FFFD.
void append_folded_frame(std::string& out, std::string_view text);

// Collects output and hands it to the sink in pieces of about 1 MiB.
class SinkBuffer {
 public:
  explicit SinkBuffer(const ExportSink& sink);

  // The text to append to; call `maybe_flush` after each record.
  std::string& text() { return text_; }
  std::expected<void, ExportError> maybe_flush() {
    if (text_.size() < flush_size) return {};
    return flush();
  }
  std::expected<void, ExportError> flush();

 private:
  static constexpr std::size_t flush_size = std::size_t{1} << 20;
  const ExportSink& sink_;
  std::string text_;
};

}  // namespace tarn_profile::export_internal
